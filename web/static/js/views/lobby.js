// The lobby: name, create a table (alone or against bots), join by invite
// link or by code. It gathers what the player typed and dispatches it; the
// reducer decides what happens.
import { $, detailsToggle } from '../dom.js';
import { cardElement } from '../cards.js';

// `initialName`: what the name field starts with.
export function mountLobby(dispatch, initialName) {
  const fan = $('hero-fan');
  [{ suit: 'hearts', value: 'ace' }, { suit: 'spades', value: 'upper' }, { suit: 'diamonds', value: '7' }, { suit: 'clubs', value: 'king' }]
    .forEach((c, i) => {
      const e = cardElement(c);
      e.style.setProperty('--i', String(i));
      e.removeAttribute('role');
      e.setAttribute('aria-hidden', 'true');
      fan.append(e);
    });
  $('name-input').value = initialName;
  const name = () => $('name-input').value;
  $('lobby-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    dispatch({ type: 'lobbySubmit', name: name(), code: $('code-input').value });
  });
  $('create-btn').addEventListener('click', () => dispatch({ type: 'create', name: name(), bots: 0 }));
  $('bots-btn').addEventListener('click', () => dispatch({ type: 'create', name: name(), bots: Number($('bots-count').value) || 1 }));
  $('code-btn').addEventListener('click', () => dispatch({ type: 'join', name: name(), code: $('code-input').value }));
  $('next-cancel-btn').addEventListener('click', () => dispatch({ type: 'cancelNext' }));

  let shownSeq = 0;
  return function render(s) {
    $('lobby').hidden = s.joined;
    const invited = !!s.gameId && !s.joined;
    $('invite-box').hidden = !invited;
    $('invite-code').textContent = s.gameId;
    $('invite-box').querySelector('.invite-label').textContent = s.seatLost ? 'The table you were at' : 'You’re invited to table';
    $('join-btn').hidden = !invited;
    $('code-row').hidden = invited;
    $('bots-row').hidden = invited;
    const create = $('create-btn');
    // After losing a seat the server cannot give back, a new table is the likely way on.
    const createFirst = !invited || s.seatLost;
    create.classList.toggle('btn-primary', createFirst);
    create.classList.toggle('btn-secondary', !createFirst);
    $('join-btn').classList.toggle('btn-primary', !createFirst);
    $('join-btn').classList.toggle('btn-secondary', createFirst);
    create.textContent = invited && !s.seatLost ? 'Create a new table instead' : 'Create a new table';
    // Each button says what it does: after a lost seat, joining makes a
    // second seat; a seat open in another tab moves here; a table in the
    // middle of a game seats the visitor when it ends.
    const held = !!s.heldSeat && s.heldSeat.game === s.gameId;
    $('join-btn').textContent = held ? 'Play here' : s.nextGameWait ? 'Waiting for the next game…'
      : s.joinRefused ? 'Join the next game' : s.seatLost ? 'Join again as a new player' : 'Join table';
    $('next-cancel-btn').hidden = !s.nextGameWait;
    for (const b of [$('join-btn'), create, $('code-btn'), $('bots-btn')]) b.disabled = s.joining;
    // A note above the form (not an error): why we did not take the seat back.
    const note = $('lobby-note');
    note.textContent = s.lobby.note;
    note.hidden = !s.lobby.note;
    const { error, detail, seq } = s.lobby;
    if (seq !== shownSeq) {
      const e = $('lobby-error');
      e.replaceChildren(error);
      if (detail) e.append(detailsToggle(detail));
      e.hidden = !error;
      shownSeq = seq;
    }
  };
}
