// The connection as the player sees it: the status in the top bar, and the
// table made inert (nothing focusable, nothing clickable) under a note that
// says why while the socket is down or our seat is not ours.
import { $ } from '../dom.js';
import { isOnline } from '../state.js';

const STATUS_TEXT = { open: 'Online', connecting: 'Connecting…', reconnecting: 'Reconnecting…', closed: 'Disconnected' };

export function mountConnection(dispatch) {
  $('take-back-btn').addEventListener('click', () => dispatch({ type: 'takeBack' }));
  return function render(s) {
    const pill = $('conn-status');
    pill.dataset.status = s.status;
    pill.querySelector('.conn-text').textContent = STATUS_TEXT[s.status];
    const online = isOnline(s);
    const table = $('table');
    const inert = s.joined && !online;
    table.inert = inert;
    table.classList.toggle('offline', inert);
    table.dataset.online = String(online);
    const note = $('offline-note');
    note.hidden = !inert;
    $('take-back-btn').hidden = !s.takenOver;
    if (inert) {
      $('offline-text').textContent = s.takenOver ? 'This seat is now open in another tab or window.'
        : s.status === 'closed' ? 'Connection to the server was lost. Reload the page to reconnect.'
          : s.resuming && s.status === 'open' ? 'Taking your seat back…' : 'Connection lost — reconnecting…';
      note.dataset.kind = s.takenOver ? 'moved' : s.status;
    }
  };
}
