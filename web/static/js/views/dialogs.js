// The table's dialogs: the suit picker for an upper, the question the rules
// script asks us, "deal again?" before cutting a house rule short, and
// "leave?" while a game is being played. Each
// is open exactly while the state asks for it; closing one is an event.
import { $, el } from '../dom.js';
import { SUITS, SUIT_SYMBOL, SUIT_NAME, isRedSuit } from '../deck.js';
import { choiceKey, isOnline } from '../state.js';

export function mountDialogs(dispatch) {
  const suitDlg = $('suit-dialog');
  const choiceDlg = $('choice-dialog');
  const againDlg = $('again-dialog');
  suitDlg.addEventListener('close', () => dispatch({ type: 'suitClosed' }));
  // The question must be answered; Escape would only hide it.
  choiceDlg.addEventListener('cancel', (ev) => ev.preventDefault());
  againDlg.addEventListener('close', () => dispatch({ type: 'againClosed', deal: againDlg.returnValue === 'deal' }));
  const leaveDlg = $('leave-dialog');
  leaveDlg.addEventListener('close', () => dispatch({ type: 'leaveClosed', confirm: leaveDlg.returnValue === 'leave' }));

  const box = $('suit-options');
  for (const suit of SUITS) {
    const b = el('button', `suit-option ${isRedSuit(suit) ? 'red' : 'black'}`);
    b.type = 'button';
    b.dataset.suit = suit;
    b.setAttribute('aria-label', suit);
    const sym = el('span', 'suit-option-symbol', SUIT_SYMBOL[suit]);
    sym.setAttribute('aria-hidden', 'true');
    const name = el('span', '', SUIT_NAME[suit]);
    name.setAttribute('aria-hidden', 'true');
    b.append(sym, name);
    b.addEventListener('click', () => dispatch({ type: 'suitPicked', suit }));
    box.append(b);
  }
  box.addEventListener('keydown', onSuitKey);

  // The requests last opened, so a dialog the player closed is not opened
  // again for the same request.
  let suitShown = null;
  let againShown = null;
  let leaveShown = false;
  return function render(s) {
    if (s.leaveAsk !== leaveShown) {
      leaveShown = s.leaveAsk;
      if (s.leaveAsk) {
        leaveDlg.returnValue = '';
        if (!leaveDlg.open) leaveDlg.showModal();
        $('leave-stay-btn').focus();
      } else if (leaveDlg.open) {
        leaveDlg.close();
      }
    }
    if (s.suitPick !== suitShown) {
      suitShown = s.suitPick;
      if (s.suitPick) {
        if (!suitDlg.open) suitDlg.showModal();
        rove(box, box.firstChild);
      } else if (suitDlg.open) {
        suitDlg.close('picked');
      }
    }
    if (s.againAsk !== againShown) {
      againShown = s.againAsk;
      if (s.againAsk) {
        $('again-question').textContent = s.againAsk.question;
        againDlg.returnValue = '';
        if (!againDlg.open) againDlg.showModal();
        $('again-wait-btn').focus();
      } else if (againDlg.open) {
        againDlg.close();
      }
    }
    renderChoice(s, choiceDlg, dispatch);
  };
}

// The suit picker is one tab stop: arrow keys move between the suits
// (across and down its two columns), Home and End to the first and last.
const SUIT_COLUMNS = 2;

function rove(box, target) {
  for (const b of box.children) b.tabIndex = b === target ? 0 : -1;
  target.focus();
}

function onSuitKey(ev) {
  const box = ev.currentTarget;
  const options = [...box.children];
  const i = options.indexOf(document.activeElement);
  if (i < 0) return;
  const n = options.length;
  const step = { ArrowRight: 1, ArrowLeft: -1, ArrowDown: SUIT_COLUMNS, ArrowUp: -SUIT_COLUMNS }[ev.key];
  let j = -1;
  if (step) j = (i + step + n) % n;
  else if (ev.key === 'Home') j = 0;
  else if (ev.key === 'End') j = n - 1;
  if (j < 0) return;
  ev.preventDefault();
  rove(box, options[j]);
}

function renderChoice(s, dlg, dispatch) {
  const m = s.model;
  const pc = m?.pendingChoice;
  const mine = s.joined && pc && pc.playerId === s.me && m.state === 'playing' && isOnline(s) && choiceKey(pc) !== s.answered;
  if (!mine) {
    if (dlg.open) dlg.close();
    return;
  }
  const key = choiceKey(pc);
  if (dlg.open && dlg.dataset.key === key) return;
  dlg.dataset.key = key;
  $('choice-prompt').textContent = pc.prompt;
  const box = $('choice-options');
  box.replaceChildren();
  for (const opt of pc.options) {
    const b = el('button', 'btn btn-primary choice-option', opt);
    b.type = 'button';
    b.addEventListener('click', () => dispatch({ type: 'choose', option: opt }));
    box.append(b);
  }
  if (!dlg.open) dlg.showModal();
}
