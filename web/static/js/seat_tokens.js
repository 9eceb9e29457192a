// Seat tokens remembered in this browser (localStorage), one per table and
// player, so a reload, a reopened tab or the invite link opened again gives
// the same seat back. Nothing here is ever shown or logged.
// Seat tokens kept in this browser; the oldest are dropped beyond this.
export const MAX_STORED_SEATS = 20;

const PREFIX = 'zelmo.seat.';

function lockName(seat) {
  return `zelmo-seat:${seat.game}:${seat.player}`;
}

export class SeatStore {
  // storage: a Web Storage object (getItem/setItem/removeItem/key/length).
  constructor(storage) {
    this.storage = storage;
    this.held = new Set(); // lock names this tab holds
    this.lastSaved = 0;
  }

  static key(game, player) {
    return `${PREFIX}${game}.${player}`;
  }

  save(game, player, token, name) {
    // Strictly increasing, so that seats saved within one millisecond keep
    // their order and pruning never drops the one just saved.
    this.lastSaved = Math.max(Date.now(), this.lastSaved + 1);
    const record = { game, player, token, name, savedAt: this.lastSaved };
    try {
      this.storage.setItem(SeatStore.key(game, player), JSON.stringify(record));
    } catch {
      return; // storage full or disabled: the seat just will not survive a reload
    }
    this.prune();
  }

  get(game, player) {
    return this.read(SeatStore.key(game, player));
  }

  // The seats of one table, the most recently used first.
  forGame(game) {
    return this.all().filter((s) => s.game === game);
  }

  remove(game, player) {
    this.storage.removeItem(SeatStore.key(game, player));
  }

  all() {
    const out = [];
    for (let i = 0; i < this.storage.length; i++) {
      const k = this.storage.key(i);
      if (k && k.startsWith(PREFIX)) {
        const s = this.read(k);
        if (s) out.push(s);
      }
    }
    return out.sort((a, b) => b.savedAt - a.savedAt);
  }

  read(key) {
    let s;
    try {
      s = JSON.parse(this.storage.getItem(key) ?? 'null');
    } catch {
      s = null;
    }
    if (!s || typeof s.game !== 'string' || typeof s.player !== 'string' || typeof s.token !== 'string') return null;
    return { game: s.game, player: s.player, token: s.token, name: String(s.name ?? ''), savedAt: Number(s.savedAt) || 0 };
  }

  // The stored seat of table `game` that this tab should take: the one of
  // player `me`, else one that no other open tab holds (see hold), else null.
  async free(game, me) {
    const stored = this.forGame(game);
    const own = stored.find((s) => s.player === me);
    if (own || !stored.length) return own || null;
    if (!globalThis.navigator?.locks) return stored[0];
    const held = new Set(((await navigator.locks.query()).held || []).map((l) => l.name));
    return stored.find((s) => !held.has(lockName(s))) || null;
  }

  // {seat, held}: the stored seat of table `game` this tab should take
  // (see free), and when there is none, a stored seat that another open
  // tab holds: the same person, whom the page offers to move it here
  // rather than seat a second time.
  async find(game, me) {
    const seat = await this.free(game, me);
    return { seat, held: seat ? null : this.forGame(game)[0] || null };
  }

  // Marks `seat` as in use by this tab until the tab closes or reloads (a
  // Web Lock, released by the browser), so another tab leaves it alone.
  hold(seat) {
    const name = lockName(seat);
    if (!globalThis.navigator?.locks || this.held.has(name)) return;
    this.held.add(name);
    navigator.locks.request(name, () => new Promise(() => {})).catch(() => this.held.delete(name));
  }

  prune() {
    for (const s of this.all().slice(MAX_STORED_SEATS)) this.remove(s.game, s.player);
  }
}
