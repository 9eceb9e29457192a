// The own hand and the draw button: cards as buttons in the chosen order,
// the standard rules' playability hint, a long hand overlapping to fit its
// row, arrow keys walking along it, and the focus after a deal or a draw.
import { $ } from '../dom.js';
import { standardCanPlay, standardRulesApply, handOrder } from '../deck.js';
import { handOverlap } from '../layout.js';
import { drawAction } from '../texts.js';
import { isMyTurn } from '../state.js';
import { cardElement } from '../cards.js';

export function mountHand(dispatch) {
  const hand = $('hand');
  hand.addEventListener('click', (ev) => {
    const b = ev.target.closest('.card');
    // The second click of a double click lands on whatever card took the
    // first one's place: never play it.
    if (!b || ev.detail > 1) return;
    dispatch({ type: 'cardClick', index: Number(b.dataset.index) });
  });
  hand.addEventListener('keydown', onHandKey);
  new ResizeObserver(() => fitHand()).observe(hand);
  $('draw-btn').addEventListener('click', () => dispatch({ type: 'draw' }));
  $('sort-btn').addEventListener('click', () => dispatch({ type: 'sort' }));

  let drawn = { model: null, handSort: '' }; // what the cards were last built from
  return function render(s) {
    const m = s.model;
    if (!s.joined || !m) return;
    const myTurn = isMyTurn(m);
    const playing = m.state === 'playing';
    const blocked = !!m.pendingChoice;
    if (drawn.model !== m || drawn.handSort !== s.handSort) {
      renderCards(m, s.handSort, playing && myTurn && !blocked);
      drawn = { model: m, handSort: s.handSort };
    }
    // Nothing to show before the deal, or for a winner with an empty hand.
    $('my-area').hidden = m.state === 'waiting' || (m.state === 'ended' && m.myHand.length === 0);
    $('my-count').textContent = m.myIndex >= 0 ? `${m.myHand.length} ${m.myHand.length === 1 ? 'card' : 'cards'}` : '';
    const sort = $('sort-btn');
    sort.hidden = m.myHand.length < 3;
    sort.setAttribute('aria-pressed', String(s.handSort === 'suit'));
    sort.textContent = s.handSort === 'suit' ? 'As dealt' : 'Sort by suit';
    fitHand();

    const draw = $('draw-btn');
    // Penalty and skip belong to whoever moves; others just see the plain button.
    const act = myTurn ? drawAction(m) : { label: 'Draw a card', kind: 'draw' };
    draw.textContent = act.label;
    draw.dataset.kind = act.kind;
    draw.hidden = !playing;
    draw.disabled = !myTurn || blocked;
  };
}

// `canMove`: our turn with no question open; only then (and only under the
// standard rules) the cards show whether they can be played.
function renderCards(m, handSort, canMove) {
  const hand = $('hand');
  const focused = hand.contains(document.activeElement) ? Number(document.activeElement.dataset.pos) : -1;
  hand.replaceChildren();
  const playing = m.state === 'playing';
  const hint = canMove && standardRulesApply(m);
  hand.classList.toggle('my-turn', canMove);
  const order = handOrder(m.myHand, handSort);
  order.forEach((index, pos) => {
    const card = m.myHand[index];
    const b = cardElement(card, { asButton: true });
    // data-index is the server's index (what a move names); data-pos the place on screen.
    b.dataset.index = String(index);
    b.dataset.pos = String(pos);
    b.style.setProperty('--i', String(pos));
    b.style.setProperty('--n', String(order.length));
    if (!playing) b.disabled = true;
    if (hint) b.classList.add(standardCanPlay(card, m) ? 'playable' : 'unplayable');
    hand.append(b);
  });
  if (focused >= 0 && hand.children.length) hand.children[Math.min(focused, hand.children.length - 1)].focus();
}

// Lets a long hand overlap so that it stays on one row on screen.
function fitHand() {
  const hand = $('hand');
  const cards = hand.children;
  if (!cards.length) return;
  const cardWidth = cards[0].getBoundingClientRect().width;
  const style = getComputedStyle(hand);
  // The gap of an uncrowded row (a crowded one has none).
  const gap = parseFloat(style.getPropertyValue('--hand-gap')) || 0;
  const width = hand.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
  const { crowded, overlap } = handOverlap(cards.length, cardWidth, gap, width);
  hand.classList.toggle('crowded', crowded);
  hand.style.setProperty('--overlap', `${overlap.toFixed(1)}px`);
}

// Arrow keys walk along the hand.
function onHandKey(ev) {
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

// After a deal: the first card that can be played, else the first card.
export function focusDealtHand() {
  const cards = [...$('hand').querySelectorAll('.card')];
  const first = cards.find((c) => c.classList.contains('playable')) || cards[0];
  if (first) first.focus();
}

// After a draw: the card drawn (server index `index`), unless the player
// kept the focus on a draw button that may be pressed again.
export function focusDrawnCard(index) {
  const draw = $('draw-btn');
  if (!draw.disabled && document.activeElement === draw) return;
  const cards = [...$('hand').querySelectorAll('.card')];
  const card = cards.find((c) => Number(c.dataset.index) === index) || cards[cards.length - 1];
  if (card) card.focus();
}
