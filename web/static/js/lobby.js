// The lobby: name, create a table (alone or against bots), join by invite
// link or by code. It only gathers what the player wants; the app talks to
// the server.
import { $ } from './dom.js';
import { parseCode } from './model.js';
import { cardElement } from './cards.js';
import { detailsToggle } from './toasts.js';

export class Lobby {
  // actions: {create(bots), join(code)}; ui is the app's state.
  constructor(ui, actions) {
    this.ui = ui;
    this.actions = actions;
    const fan = $('hero-fan');
    [{ suit: 'hearts', value: 'ace' }, { suit: 'spades', value: 'upper' }, { suit: 'diamonds', value: '7' }, { suit: 'clubs', value: 'king' }]
      .forEach((c, i) => {
        const e = cardElement(c);
        e.style.setProperty('--i', String(i));
        e.removeAttribute('role');
        e.setAttribute('aria-hidden', 'true');
        fan.append(e);
      });
    $('name-input').value = sessionStorage.getItem('zelmo.name') || localStorage.getItem('zelmo.lastName') || '';
    $('lobby-form').addEventListener('submit', (ev) => {
      ev.preventDefault();
      if (this.ui.gameId && !this.ui.seatLost) this.join(this.ui.gameId);
      else if ($('code-input').value.trim()) $('code-btn').click();
      else $('create-btn').click();
    });
    $('create-btn').addEventListener('click', () => {
      if (this.readName()) this.actions.create(0);
    });
    $('bots-btn').addEventListener('click', () => {
      if (this.readName()) this.actions.create(Number($('bots-count').value) || 1);
    });
    $('code-btn').addEventListener('click', () => {
      const code = parseCode($('code-input').value);
      if (!code) {
        this.showError('Enter a table code or paste an invitation link.');
        $('code-input').focus();
        return;
      }
      this.join(code);
    });
  }

  join(code) {
    if (this.readName()) this.actions.join(code);
  }

  readName() {
    const name = $('name-input').value.trim();
    if (!name) {
      this.showError('Please enter your name first.');
      $('name-input').focus();
      return '';
    }
    this.hideError();
    this.ui.name = name;
    localStorage.setItem('zelmo.lastName', name);
    return name;
  }

  showError(text, detail = '') {
    const e = $('lobby-error');
    e.replaceChildren(text);
    if (detail) e.append(detailsToggle(detail));
    e.hidden = false;
  }

  hideError() {
    $('lobby-error').hidden = true;
  }

  // A note above the form (not an error): why we did not take the seat back.
  showNote(text) {
    const n = $('lobby-note');
    n.textContent = text;
    n.hidden = !text;
  }

  show() {
    $('lobby').hidden = false;
    $('table').hidden = true;
    $('table-code').hidden = true;
    this.render();
  }

  render() {
    const ui = this.ui;
    const invited = !!ui.gameId && !ui.joined;
    $('invite-box').hidden = !invited;
    $('invite-code').textContent = ui.gameId;
    $('join-btn').hidden = !invited;
    $('code-row').hidden = invited;
    $('bots-row').hidden = invited;
    const create = $('create-btn');
    // After losing a seat the server cannot give back, a new table is the likely way on.
    const createFirst = !invited || ui.seatLost;
    create.classList.toggle('btn-primary', createFirst);
    create.classList.toggle('btn-secondary', !createFirst);
    $('join-btn').classList.toggle('btn-primary', !createFirst);
    $('join-btn').classList.toggle('btn-secondary', createFirst);
    create.textContent = invited ? 'Create a new table instead' : 'Create a new table';
    for (const b of [$('join-btn'), create, $('code-btn'), $('bots-btn')]) b.disabled = ui.joining;
  }
}
