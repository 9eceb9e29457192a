// The table's dialogs: the suit picker for an upper, the question the rules
// script asks us, and "deal again?" before cutting a house rule short. Each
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

  // The requests last opened, so a dialog the player closed is not opened
  // again for the same request.
  let suitShown = null;
  let againShown = null;
  return function render(s) {
    if (s.suitPick !== suitShown) {
      suitShown = s.suitPick;
      if (s.suitPick) {
        if (!suitDlg.open) suitDlg.showModal();
        box.firstChild.focus();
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
