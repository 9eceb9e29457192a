// What a player does at the table: lay a card (with the suit picker for an
// upper), draw, answer a question, start or deal again (asking first when
// that would cut short the winner's house rule), add a bot, copy the link,
// sort the hand, walk the hand with the keyboard.
import { $, el } from './dom.js';
import { SUITS, SUIT_SYMBOL, SUIT_NAME, standardCanPlay, standardRulesApply, friendlyError, cardLabel } from './model.js';
import { isMyTurn, fitHand } from './table.js';

// A move waits for the server's answer this long at most before the hand
// takes clicks again (the answer normally comes within milliseconds).
const MOVE_TIMEOUT_MS = 5000;

export class Moves {
  // ctx: {ui, send(msg) -> bool, toast(text, kind), render(), proposal}
  constructor(ctx) {
    this.ctx = ctx;
    this.inFlight = false;
    this.inFlightTimer = 0;
    this.focusAfter = null; // {kind: 'deal'} | {kind: 'draw', handSize}
    $('hand').addEventListener('click', (ev) => {
      const b = ev.target.closest('.card');
      // The second click of a double click lands on whatever card took the
      // first one's place: never play it.
      if (!b || ev.detail > 1) return;
      this.onCardClick(Number(b.dataset.index));
    });
    $('hand').addEventListener('keydown', (ev) => this.onHandKey(ev));
    new ResizeObserver(() => fitHand()).observe($('hand'));
    $('draw-btn').addEventListener('click', () => this.draw());
    $('start-btn').addEventListener('click', () => this.start());
    $('again-btn').addEventListener('click', () => this.again());
    $('add-bot-btn').addEventListener('click', () => this.addBot());
    $('copy-btn').addEventListener('click', () => this.copyLink());
    $('sort-btn').addEventListener('click', () => {
      const ui = this.ctx.ui;
      ui.handSort = ui.handSort === 'suit' ? 'dealt' : 'suit';
      localStorage.setItem('zelmo.handSort', ui.handSort);
      this.ctx.render();
    });
    $('suit-dialog').addEventListener('close', () => { this.ctx.ui.pendingUpperIndex = -1; });
    // The question must be answered; Escape would only hide it.
    $('choice-dialog').addEventListener('cancel', (ev) => ev.preventDefault());
    $('again-dialog').addEventListener('close', () => {
      if ($('again-dialog').returnValue === 'deal') this.sendStart();
    });
  }

  // The server answered (an update or an error): the hand takes clicks again.
  settle() {
    this.inFlight = false;
    clearTimeout(this.inFlightTimer);
  }

  sendMove(msg) {
    if (this.inFlight) return false;
    if (!this.ctx.send(msg)) return false;
    this.inFlight = true;
    clearTimeout(this.inFlightTimer);
    this.inFlightTimer = setTimeout(() => this.settle(), MOVE_TIMEOUT_MS);
    return true;
  }

  onCardClick(index) {
    const { ui, toast } = this.ctx;
    const m = ui.model;
    if (!m || m.state !== 'playing' || this.inFlight) return;
    const card = m.myHand[index];
    if (!card) return;
    if (m.pendingChoice) {
      toast(friendlyError('resolve pending choice first').text, 'error');
      return;
    }
    // The basic server refuses silently, so we say why ourselves.
    if (m.protocol === 'basic') {
      if (!isMyTurn(m)) {
        toast(friendlyError('not your turn').text, 'error');
        return;
      }
      if (!standardCanPlay(card, m)) {
        toast(`The ${cardLabel(card)} can’t be played now.`, 'error');
        return;
      }
    }
    if (card.value === 'upper' && (!standardRulesApply(m) || standardCanPlay(card, m)) && isMyTurn(m)) {
      this.openSuitPicker(index);
      return;
    }
    this.play(index, '');
  }

  play(index, suit) {
    const { ui } = this.ctx;
    this.sendMove({
      type: 'play', game_id: ui.gameId, player_id: ui.me,
      card_indices: [index], card_idx: index, chosen_suit: suit,
    });
  }

  draw() {
    const { ui } = this.ctx;
    const m = ui.model;
    if (!m || !isMyTurn(m)) return;
    if (this.sendMove({ type: 'draw', game_id: ui.gameId, player_id: ui.me })) {
      this.focusAfter = { kind: 'draw', handSize: m.myHand.length };
    }
  }

  start() {
    this.sendStart();
  }

  sendStart() {
    const { ui } = this.ctx;
    if (this.ctx.send({ type: 'start', game_id: ui.gameId })) this.focusAfter = { kind: 'deal' };
  }

  // "Play again" rebuilds the table at once, which ends the winner's chance
  // to add a house rule: ask first while that chance is still open.
  again() {
    const { ui, proposal } = this.ctx;
    const m = ui.model;
    let question = '';
    if (m && m.protocol === 'zelmo' && m.state === 'ended' && m.winner) {
      if (m.winner.id === ui.me) {
        if (proposal.hasUnadoptedRule()) question = 'Your proposed house rule is not adopted yet. Deal without it?';
      } else if (!ui.nextRules && !ui.presence.get(m.winner.id)?.bot) {
        question = `${m.winner.name} won and may still be writing a house rule for the next game. Deal now without waiting?`;
      }
    }
    if (!question) {
      this.sendStart();
      return;
    }
    $('again-question').textContent = question;
    const dlg = $('again-dialog');
    dlg.returnValue = '';
    dlg.showModal();
    $('again-wait-btn').focus();
  }

  addBot() {
    const { ui } = this.ctx;
    this.ctx.send({ type: 'add_bot', game_id: ui.gameId });
  }

  openSuitPicker(index) {
    const { ui } = this.ctx;
    ui.pendingUpperIndex = index;
    const box = $('suit-options');
    box.replaceChildren();
    for (const s of SUITS) {
      const b = el('button', `suit-option ${s === 'hearts' || s === 'diamonds' ? 'red' : 'black'}`);
      b.type = 'button';
      b.dataset.suit = s;
      b.setAttribute('aria-label', s);
      const sym = el('span', 'suit-option-symbol', SUIT_SYMBOL[s]);
      sym.setAttribute('aria-hidden', 'true');
      const name = el('span', '', SUIT_NAME[s]);
      name.setAttribute('aria-hidden', 'true');
      b.append(sym, name);
      b.addEventListener('click', () => {
        const i = ui.pendingUpperIndex;
        ui.pendingUpperIndex = -1;
        $('suit-dialog').close('picked');
        if (i >= 0) this.play(i, s);
      });
      box.append(b);
    }
    $('suit-dialog').showModal();
    box.firstChild.focus();
  }

  renderChoice() {
    const { ui } = this.ctx;
    const m = ui.model;
    const dlg = $('choice-dialog');
    const pc = m.pendingChoice;
    const mine = pc && pc.playerId === ui.me && m.state === 'playing' && ui.online;
    if (!mine) {
      if (dlg.open) dlg.close();
      return;
    }
    const key = `${pc.prompt}\u0000${pc.options.join('\u0000')}`;
    if (dlg.open && dlg.dataset.key === key) return;
    dlg.dataset.key = key;
    $('choice-prompt').textContent = pc.prompt;
    const box = $('choice-options');
    box.replaceChildren();
    for (const opt of pc.options) {
      const b = el('button', 'btn btn-primary choice-option', opt);
      b.type = 'button';
      b.addEventListener('click', () => {
        if (this.sendMove({ type: 'choice', game_id: ui.gameId, player_id: ui.me, choice: opt })) {
          ui.myAnswer = opt;
          dlg.close();
        }
      });
      box.append(b);
    }
    if (!dlg.open) dlg.showModal();
  }

  // Dialogs that act on the table close while the connection is down.
  closeDialogs() {
    for (const id of ['suit-dialog', 'choice-dialog', 'again-dialog']) if ($(id).open) $(id).close();
  }

  // Keeps the keyboard focus on something useful after the view changed
  // under it: the cards after a deal, the new card after a draw.
  placeFocus(prev) {
    const { ui } = this.ctx;
    const m = ui.model;
    const want = this.focusAfter;
    if (!want || !m) return;
    const cards = [...$('hand').querySelectorAll('.card')];
    if (want.kind === 'deal' && m.state === 'playing' && prev?.state !== 'playing') {
      this.focusAfter = null;
      const first = cards.find((c) => c.classList.contains('playable')) || cards[0];
      if (first) first.focus();
    } else if (want.kind === 'draw') {
      // The first update after a draw is its answer.
      this.focusAfter = null;
      if (m.myHand.length <= want.handSize) return;
      if (!$('draw-btn').disabled && document.activeElement === $('draw-btn')) return;
      const drawn = cards.find((c) => Number(c.dataset.index) === want.handSize) || cards[cards.length - 1];
      if (drawn) drawn.focus();
    }
  }

  // Arrow keys walk along the hand.
  onHandKey(ev) {
    const cards = [...$('hand').querySelectorAll('.card')];
    const i = cards.indexOf(document.activeElement);
    if (i < 0) return;
    let j = -1;
    if (ev.key === 'ArrowRight' || ev.key === 'ArrowDown') j = Math.min(cards.length - 1, i + 1);
    else if (ev.key === 'ArrowLeft' || ev.key === 'ArrowUp') j = Math.max(0, i - 1);
    else if (ev.key === 'Home') j = 0;
    else if (ev.key === 'End') j = cards.length - 1;
    if (j < 0) return;
    ev.preventDefault();
    cards[j].focus();
  }

  async copyLink() {
    const input = $('share-link');
    try {
      await navigator.clipboard.writeText(input.value);
    } catch {
      input.select();
      document.execCommand('copy');
    }
    $('copy-btn').textContent = 'Copied!';
    setTimeout(() => { $('copy-btn').textContent = 'Copy link'; }, 1800);
  }
}
