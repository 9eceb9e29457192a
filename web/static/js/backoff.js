// When to try a dropped connection again.

// Milliseconds before reconnect attempt `attempt` (0 for the first): doubling
// from half a second up to `cap`, with random spread so that a restarted
// server is not hit by every browser at the same instant.
export function reconnectDelay(attempt, random = Math.random, cap = 10000) {
  const full = Math.min(cap, 500 * 2 ** Math.min(attempt, 20));
  return Math.round(full / 2 + random() * (full / 2));
}

// The longest pause between two tries of the page's own socket: a player
// back on the network waits at most this long for the table.
export const SOCKET_RETRY_CAP_MS = 5000;

// Milliseconds before the next try of the page's socket after `failures`
// tries in a row that reached no server: the first try after a working
// socket dropped goes at once, the back-off only starts when that fails.
export function socketRetryDelay(failures, random = Math.random) {
  return failures <= 0 ? 0 : reconnectDelay(failures - 1, random, SOCKET_RETRY_CAP_MS);
}
