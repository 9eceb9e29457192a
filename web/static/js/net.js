// One WebSocket to the serving host. Messages sent before the socket opens
// are queued; the server drops its registrations when we disconnect, so a
// lost connection is reported rather than silently resumed.

export class Connection {
  constructor({ onMessage, onStatus }) {
    this.onMessage = onMessage;
    this.onStatus = onStatus;
    this.queue = [];
    this.ws = null;
    this.open = false;
  }

  connect() {
    const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
    const ws = new WebSocket(`${scheme}://${location.host}/ws`);
    this.ws = ws;
    this.onStatus('connecting');
    ws.addEventListener('open', () => {
      this.open = true;
      this.onStatus('open');
      for (const m of this.queue.splice(0)) ws.send(m);
    });
    ws.addEventListener('message', (ev) => {
      if (typeof ev.data !== 'string') return;
      let msg;
      try {
        msg = JSON.parse(ev.data);
      } catch {
        return;
      }
      if (msg && typeof msg === 'object') this.onMessage(msg);
    });
    ws.addEventListener('close', () => {
      this.open = false;
      this.onStatus('closed');
    });
  }

  send(obj) {
    const text = JSON.stringify(obj);
    if (this.open) this.ws.send(text);
    else this.queue.push(text);
  }
}
