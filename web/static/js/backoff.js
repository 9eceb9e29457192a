// When to try a dropped connection again.

// Milliseconds before reconnect attempt `attempt` (0 for the first): doubling
// from half a second up to `cap`, with random spread so that a restarted
// server is not hit by every browser at the same instant.
export function reconnectDelay(attempt, random = Math.random, cap = 10000) {
  const full = Math.min(cap, 500 * 2 ** Math.min(attempt, 20));
  return Math.round(full / 2 + random() * (full / 2));
}
