// Card faces and backs as plain DOM, sized entirely by CSS (font-size of the
// card element), so the same markup serves the hand, the pile and dialogs.
import { el } from './dom.js';
import { SUIT_SYMBOL, VALUE_SHORT, VALUE_NAME, isRedSuit } from './deck.js';
import { cardAccessibleName } from './texts.js';

// Pip positions (x %, y %) inside the face area; pips below the middle are
// drawn upside down like on a printed card.
const PIPS = {
  '7': [[6, 8], [94, 8], [50, 29], [6, 50], [94, 50], [6, 92], [94, 92]],
  '8': [[6, 8], [94, 8], [50, 29], [6, 50], [94, 50], [50, 71], [6, 92], [94, 92]],
  '9': [[6, 8], [94, 8], [6, 36], [94, 36], [50, 50], [6, 64], [94, 64], [6, 92], [94, 92]],
  '10': [[6, 8], [94, 8], [50, 22], [6, 36], [94, 36], [6, 64], [94, 64], [50, 78], [6, 92], [94, 92]],
};

// The top-left corner is the card's one piece of text; the other corner,
// the court name and the wild tag are drawn by CSS from data attributes, so
// that what is visible as text is what starts the card's accessible name.
function corner(card, pos) {
  const c = el('span', `card-corner ${pos}`);
  const rank = VALUE_SHORT[card.value] ?? card.value;
  const suit = SUIT_SYMBOL[card.suit] ?? '?';
  if (pos === 'tl') c.append(el('span', 'card-rank', rank), el('span', 'card-suit', suit));
  else Object.assign(c.dataset, { rank, suit });
  c.setAttribute('aria-hidden', 'true');
  return c;
}

function face(card) {
  const f = el('span', 'card-face');
  f.setAttribute('aria-hidden', 'true');
  const sym = SUIT_SYMBOL[card.suit] ?? '?';
  const pips = PIPS[card.value];
  if (pips) {
    for (const [x, y] of pips) {
      const p = el('span', y > 55 ? 'pip flip' : 'pip', sym);
      p.style.left = `${x}%`;
      p.style.top = `${y}%`;
      f.append(p);
    }
  } else if (card.value === 'ace') {
    f.classList.add('face-ace');
    f.append(el('span', 'ace-pip', sym));
  } else {
    f.classList.add('face-court', `court-${card.value}`);
    const panel = el('span', 'court-panel');
    panel.append(el('span', 'court-mark', courtMark(card.value)));
    panel.append(el('span', 'court-suit', sym));
    const name = el('span', 'court-name');
    name.dataset.name = VALUE_NAME[card.value] ?? card.value;
    panel.append(name);
    f.append(panel);
  }
  return f;
}

function courtMark(value) {
  if (value === 'king') return '\u265A';
  if (value === 'upper') return '\u2191';
  return '\u2193';
}

// A card face. With `asButton` it is a real <button> so it can be played by
// click, Enter or Space. `name` prefixes the accessible name ("Top card: ");
// `playable` is passed on to it (see cardAccessibleName).
export function cardElement(card, { asButton = false, size = '', name = '', playable } = {}) {
  const e = el(asButton ? 'button' : 'div', `card ${isRedSuit(card.suit) ? 'red' : 'black'}${size ? ' ' + size : ''}`);
  if (asButton) e.type = 'button';
  else e.setAttribute('role', 'img');
  e.setAttribute('aria-label', name + cardAccessibleName(card, playable));
  e.dataset.suit = card.suit;
  e.dataset.value = card.value;
  e.append(corner(card, 'tl'), face(card), corner(card, 'br'));
  if (card.value === 'upper') e.append(el('span', 'wild-tag'));
  return e;
}

export function cardBack(size = '') {
  const e = el('div', `card back${size ? ' ' + size : ''}`);
  e.setAttribute('aria-hidden', 'true');
  e.append(el('span', 'back-emblem', 'Z'));
  return e;
}

export function suitBadge(suit) {
  const e = el('span', `suit-badge ${isRedSuit(suit) ? 'red' : 'black'}`, SUIT_SYMBOL[suit] ?? '?');
  e.setAttribute('aria-hidden', 'true');
  return e;
}
