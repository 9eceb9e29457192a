// One WebSocket to the serving host, asking for protocol version 2 and
// naming the table once it is known (so a cluster can route it to the
// instance that owns it). A dropped socket is opened again with back-off
// while the app says resuming makes sense; the app re-establishes its seat
// in `onOpen`. Nothing the player clicks is queued while the socket is down:
// only lobby messages that open a session may wait for the socket. Frames
// are handed on as text: protocol.js reads them.
import { reconnectDelay } from './backoff.js';
import { socketUrl } from './protocol.js';

export class Connection {
  // onMessage(text); onStatus('connecting' | 'open' | 'reconnecting' | 'closed');
  // onOpen(reconnected) after every successful open; shouldRetry() when the
  // socket closes: false ends in 'closed'.
  constructor({ onMessage, onStatus, onOpen = () => {}, shouldRetry = () => true }) {
    Object.assign(this, { onMessage, onStatus, onOpen, shouldRetry });
    this.queue = [];
    this.ws = null;
    this.open = false;
    this.game = '';
    this.attempt = 0;
    this.everOpened = false;
    this.retryTimer = 0;
    this.stopped = false;
    // Leaving the page closes the socket on purpose; a page brought back
    // from the back-forward cache opens a new one.
    addEventListener('pagehide', () => { this.stopped = true; });
    addEventListener('pageshow', (ev) => {
      if (ev.persisted && !this.open) this.connect();
    });
  }

  // `fresh`: a deliberate new socket (another table), not a recovery.
  connect(game = this.game, fresh = false) {
    clearTimeout(this.retryTimer);
    this.game = game;
    this.stopped = false;
    const ws = new WebSocket(socketUrl(location, this.game));
    this.ws = ws;
    this.onStatus(this.everOpened && !fresh ? 'reconnecting' : 'connecting');
    ws.addEventListener('open', () => {
      if (ws !== this.ws) return;
      this.open = true;
      this.attempt = 0;
      const again = this.everOpened;
      this.everOpened = true;
      this.onStatus('open');
      this.onOpen(again);
      for (const m of this.queue.splice(0)) ws.send(m);
    });
    ws.addEventListener('message', (ev) => {
      if (ws !== this.ws || typeof ev.data !== 'string') return;
      this.onMessage(ev.data);
    });
    ws.addEventListener('close', () => {
      if (ws !== this.ws) return;
      this.open = false;
      if (this.stopped) return;
      if (!this.shouldRetry()) {
        this.queue = [];
        this.onStatus('closed');
        return;
      }
      this.onStatus(this.everOpened ? 'reconnecting' : 'connecting');
      this.retryTimer = setTimeout(() => this.connect(), reconnectDelay(this.attempt++));
    });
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
