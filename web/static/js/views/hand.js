// The own hand and the draw button: cards as buttons in the chosen order,
// which of them can be played now (the server's word under any rule, the
// standard rules' hint from an older server; a mark and words, not colour only),
// a long hand overlapping, on rows if need be, so that every card keeps a
// tap target, arrow keys walking along it, and the focus after a deal or a
// draw. On a touch screen the first tap on a card raises it whole and the
// second plays it, so a tap on a half-covered neighbour plays nothing.
import { $, el } from '../dom.js';
import { handOrder } from '../deck.js';
import { handLayout } from '../layout.js';
import { drawAction } from '../texts.js';
import { isMyTurn, playableNow } from '../state.js';
import { cardElement } from '../cards.js';

export function mountHand(dispatch) {
  const hand = $('hand');
  // The pointer of the last press: a click from a finger or a pen raises first.
  let pointer = 'mouse';
  hand.addEventListener('pointerdown', (ev) => { pointer = ev.pointerType; });
  hand.addEventListener('click', (ev) => {
    const b = ev.target.closest('.card');
    if (!b || b.disabled) return;
    const touch = ev.detail > 0 && (pointer === 'touch' || pointer === 'pen');
    pointer = 'mouse';
    if (touch && hand.classList.contains('my-turn')) {
      // A quick second tap counts as a double click; it plays only the raised card.
      if (!b.classList.contains('raised')) {
        raise(b);
        return;
      }
    } else if (ev.detail > 1) {
      // The second click of a double click lands on whatever card took the
      // first one's place: never play it.
      return;
    }
    raise(null);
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
    const playable = $('hand').querySelectorAll('.card.playable').length;
    $('my-count').textContent = m.myIndex < 0 ? ''
      : `${m.myHand.length} ${m.myHand.length === 1 ? 'card' : 'cards'}${$('hand').classList.contains('hinted') ? ` · ${playable} playable` : ''}`;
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

// `canMove`: our turn with no question open; only then (and only when it is
// known) the cards show whether they can be played.
function renderCards(m, handSort, canMove) {
  const hand = $('hand');
  const focused = hand.contains(document.activeElement) ? Number(document.activeElement.dataset.pos) : -1;
  hand.replaceChildren();
  raise(null);
  const playing = m.state === 'playing';
  const playable = canMove ? playableNow(m) : null;
  const hint = !!playable;
  hand.classList.toggle('my-turn', canMove);
  hand.classList.toggle('hinted', hint);
  const order = handOrder(m.myHand, handSort);
  order.forEach((index, pos) => {
    const card = m.myHand[index];
    const can = hint ? playable.includes(index) : undefined;
    const b = cardElement(card, { asButton: true, playable: can });
    // data-index is the server's index (what a move names); data-pos the place on screen.
    b.dataset.index = String(index);
    b.dataset.pos = String(pos);
    // Each card its own layer, later ones on top: a lifted (raised or
    // focused) card would otherwise paint over the strip of the next.
    b.style.zIndex = String(pos + 1);
    if (!playing) b.disabled = true;
    if (hint) b.classList.add(can ? 'playable' : 'unplayable');
    if (can) b.append(mark('play-mark'));
    hand.append(b);
  });
  const cards = handCards();
  if (focused >= 0 && cards.length) cards[Math.min(focused, cards.length - 1)].focus();
}

function mark(cls) {
  const e = el('span', cls);
  e.setAttribute('aria-hidden', 'true');
  return e;
}

function handCards() {
  return [...$('hand').querySelectorAll('.card')];
}

// The one raised card (a first tap on a touch screen), or none.
function raise(card) {
  for (const c of $('hand').querySelectorAll('.card.raised')) if (c !== card) c.classList.remove('raised');
  card?.classList.add('raised');
  $('raise-hint').hidden = !card;
}

// Lays a long hand out so that every card keeps a strip wide enough to tap:
// overlapping on one row, or on rows that overlap too (handLayout). A row
// starts after a break element; cards of later rows slide under the row above.
function fitHand() {
  const hand = $('hand');
  const cards = handCards();
  for (const b of hand.querySelectorAll('.hand-break')) b.remove();
  if (!cards.length) return;
  const box = cards[0].getBoundingClientRect();
  const style = getComputedStyle(hand);
  // The gap of an uncrowded row (a crowded one has none).
  const gap = parseFloat(style.getPropertyValue('--hand-gap')) || 0;
  const width = hand.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
  // A pixel to spare, so that rounding never pushes a row's last card onto the next row.
  const { rows, perRow, overlap, rowOverlap } = handLayout(cards.length, box.width, box.height, gap, width - 1);
  hand.classList.toggle('crowded', overlap > 0 || rows > 1);
  hand.dataset.rows = String(rows);
  hand.style.setProperty('--overlap', `${(Math.ceil(overlap * 10) / 10).toFixed(1)}px`);
  hand.style.setProperty('--row-overlap', `${rowOverlap.toFixed(1)}px`);
  cards.forEach((c, i) => {
    const row = Math.floor(i / perRow);
    c.classList.toggle('row-start', i % perRow === 0);
    c.classList.toggle('lower-row', row > 0);
    if (i > 0 && i % perRow === 0) hand.insertBefore(el('span', 'hand-break'), c);
  });
}

// Arrow keys walk along the hand.
function onHandKey(ev) {
  const cards = handCards();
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
  const cards = handCards();
  const first = cards.find((c) => c.classList.contains('playable')) || cards[0];
  if (first) first.focus();
}

// After a draw: the card drawn (server index `index`), unless the player
// kept the focus on a draw button that may be pressed again.
export function focusDrawnCard(index) {
  const draw = $('draw-btn');
  if (!draw.disabled && document.activeElement === draw) return;
  const cards = handCards();
  const card = cards.find((c) => Number(c.dataset.index) === index) || cards[cards.length - 1];
  if (card) card.focus();
}
