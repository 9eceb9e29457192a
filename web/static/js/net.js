// One WebSocket to the serving host, asking for protocol version 2 and
// naming the table once it is known (so a cluster can route it to the
// instance that owns it). A dropped socket is opened again while the app
// says resuming makes sense: at once after a socket that worked, with
// back-off only while tries keep failing; the app re-establishes its seat
// in `onOpen`. Nothing the player clicks is queued while the socket is down:
// only lobby messages that open a session may wait for the socket. Frames
// are handed on as text: protocol.js reads them.
//
// A browser cannot see the WebSocket pings of the server, and a stalled
// network (a dead Wi-Fi, a proxy that stops forwarding) leaves a socket
// "open" for minutes. So the page proves the socket itself: a version 2
// {"type":"ping"} every PING_EVERY_MS while the app wants it, and a socket
// that has brought nothing back PONG_WAIT_MS later is given up and replaced
// at once; so is every socket when the browser says it is `online` again.
// The late-answer rule holds only once this server has answered a ping (an
// older server that never does is not dropped for it).
import { socketRetryDelay } from './backoff.js';
import { out, socketUrl } from './protocol.js';

export const PING_EVERY_MS = 5000;
export const PONG_WAIT_MS = 3000;
// A socket that has not opened within this time is tried again.
export const OPEN_WAIT_MS = 5000;

function isPong(text) {
  return text.length < 40 && /^\{"type":"pong"\}\s*$/.test(text);
}

export class Connection {
  // onMessage(text); onStatus('connecting' | 'open' | 'reconnecting' | 'closed');
  // onOpen(reconnected) after every successful open; shouldRetry() when the
  // socket closes: false ends in 'closed'; heartbeat(): whether to ping now.
  constructor({ onMessage, onStatus, onOpen = () => {}, shouldRetry = () => true, heartbeat = () => true }) {
    Object.assign(this, { onMessage, onStatus, onOpen, shouldRetry, heartbeat });
    this.queue = [];
    this.ws = null;
    this.open = false;
    this.game = '';
    this.failures = 0; // tries in a row that reached no server
    this.everOpened = false;
    this.retryTimer = 0;
    this.openTimer = 0;
    this.pingTimer = 0;
    this.pongTimer = 0;
    this.pongSeen = false; // this server answers pings
    this.heard = false; // a frame came since the last ping
    this.stopped = false;
    // Leaving the page closes the socket on purpose; a page brought back
    // from the back-forward cache opens a new one.
    addEventListener('pagehide', () => { this.stopped = true; });
    addEventListener('pageshow', (ev) => {
      if (ev.persisted && !this.open) this.connect();
    });
    addEventListener('online', () => {
      if (!this.stopped) this.replace();
    });
  }

  // `fresh`: a deliberate new socket (another table), not a recovery.
  connect(game = this.game, fresh = false) {
    this.clearTimers();
    this.game = game;
    this.stopped = false;
    const ws = new WebSocket(socketUrl(location, this.game));
    this.ws = ws;
    this.onStatus(this.everOpened && !fresh ? 'reconnecting' : 'connecting');
    this.openTimer = setTimeout(() => {
      if (ws === this.ws && !this.open) this.drop(ws);
    }, OPEN_WAIT_MS);
    ws.addEventListener('open', () => {
      if (ws !== this.ws) return;
      clearTimeout(this.openTimer);
      this.open = true;
      const again = this.everOpened;
      this.everOpened = true;
      this.onStatus('open');
      this.onOpen(again);
      for (const m of this.queue.splice(0)) ws.send(m);
      this.schedulePing();
    });
    ws.addEventListener('message', (ev) => {
      if (ws !== this.ws || typeof ev.data !== 'string') return;
      // The server answered on this socket: a later drop is retried at once.
      this.failures = 0;
      this.heard = true;
      if (isPong(ev.data)) this.pongSeen = true;
      this.onMessage(ev.data);
    });
    ws.addEventListener('close', () => {
      if (ws === this.ws) this.lost();
    });
  }

  // The current socket is gone (closed, or given up): try again while the
  // app wants to.
  lost() {
    this.clearTimers();
    this.open = false;
    if (this.stopped) return;
    if (!this.shouldRetry()) {
      this.queue = [];
      this.onStatus('closed');
      return;
    }
    this.onStatus(this.everOpened ? 'reconnecting' : 'connecting');
    const delay = socketRetryDelay(this.failures++);
    this.retryTimer = setTimeout(() => this.connect(), delay);
  }

  // Gives up socket `ws` without waiting for its close (which a stalled
  // network delays for as long as it stalls).
  drop(ws) {
    this.ws = null;
    try {
      ws.close(4000, 'no answer');
    } catch { /* already closing */ }
    this.lost();
  }

  // A new socket now, in place of whatever there is (the network is back:
  // the tries that failed while it was gone say nothing about this one).
  replace() {
    if (!this.shouldRetry()) return;
    const old = this.ws;
    this.ws = null;
    this.open = false;
    try {
      old?.close(4000, 'network changed');
    } catch { /* already closing */ }
    this.failures = 0;
    this.connect();
  }

  schedulePing() {
    clearTimeout(this.pingTimer);
    this.pingTimer = setTimeout(() => this.ping(), PING_EVERY_MS);
  }

  ping() {
    const ws = this.ws;
    if (!ws || !this.open) return;
    if (this.heartbeat()) {
      this.heard = false;
      ws.send(JSON.stringify(out.ping()));
      clearTimeout(this.pongTimer);
      this.pongTimer = setTimeout(() => {
        if (ws === this.ws && !this.heard && this.pongSeen) this.drop(ws);
      }, PONG_WAIT_MS);
    }
    this.schedulePing();
  }

  clearTimers() {
    for (const t of [this.retryTimer, this.openTimer, this.pingTimer, this.pongTimer]) clearTimeout(t);
  }

  // Points the connection at table `game`. An open socket that named no
  // table (or another one) is replaced unless `keep` says it already
  // reached the right instance (it created the table).
  setGame(game, { keep = false } = {}) {
    if (game === this.game) return;
    this.game = game;
    if (keep || !this.ws) return;
    const old = this.ws;
    this.ws = null;
    this.open = false;
    old.close(1000, 'switching table');
    this.connect(game, true);
  }

  // Sends now, or (with queue) once the socket opens; otherwise a message
  // for a closed socket is dropped and false is returned.
  send(obj, { queue = false } = {}) {
    const text = JSON.stringify(obj);
    if (this.open) {
      this.ws.send(text);
      return true;
    }
    if (queue) this.queue.push(text);
    return false;
  }
}
