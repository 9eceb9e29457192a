// The table view: seats with presence, whose turn, the last move, piles and
// indicators, waiting room, end of game, the own hand and the rule lists.
// Everything is drawn from `ui.model` (the last "update") plus the few
// things the app remembers in `ui`.
import { $, el } from './dom.js';
import {
  SUIT_SYMBOL, SUIT_NAME, MAX_SEATS, standardCanPlay, standardRulesApply, drawAction, cardLabel,
  avatarGlyph, presenceKind, PRESENCE_TEXT, handOrder, handOverlap, splitRuleText, summaryHead,
} from './model.js';
import { cardElement, cardBack, suitBadge } from './cards.js';

export function isMyTurn(m) {
  return m.state === 'playing' && m.myIndex >= 0 && m.currentIndex === m.myIndex;
}

export function playerName(m, id) {
  const p = m.players.find((x) => x.id === id);
  return p ? p.name : 'A player';
}

function isAway(ui, id) {
  return presenceKind(ui.presence.get(id)) === 'away';
}

export function showTable(ui) {
  $('lobby').hidden = true;
  $('table').hidden = false;
  const code = $('table-code');
  code.hidden = false;
  code.querySelector('code').textContent = ui.gameId;
  $('share-link').value = `${location.origin}/?game=${encodeURIComponent(ui.gameId)}`;
}

export function renderTable(ui) {
  const m = ui.model;
  const myTurn = isMyTurn(m);
  Object.assign($('table').dataset, {
    state: m.state,
    protocol: m.protocol,
    myTurn: String(myTurn),
    activeSuit: m.activeSuit,
    penalty: String(m.penalty),
    skip: String(m.skip),
    topSuit: m.top ? m.top.suit : '',
    topValue: m.top ? m.top.value : '',
    standardRules: String(standardRulesApply(m)),
    updates: String(ui.updates),
    seated: String(!!ui.seat),
  });
  document.body.classList.toggle('is-basic', m.protocol !== 'zelmo');
  // Visible from a background tab too.
  const asked = m.pendingChoice && m.pendingChoice.playerId === ui.me;
  document.title = m.state === 'playing' && (asked || (myTurn && !m.pendingChoice)) ? '● Your turn · Zelmo'
    : m.state === 'ended' ? 'Game over · Zelmo' : 'Zelmo';

  $('share-panel').hidden = m.state !== 'waiting';
  renderSeats(ui, m);
  renderBanner(ui, m, myTurn);
  const last = $('last-move');
  last.textContent = ui.lastMove;
  last.hidden = !ui.lastMove || m.state === 'waiting';
  renderPiles(ui, m);
  renderWaiting(ui, m);
  renderEnd(ui, m);
  renderHand(ui, m, myTurn);
  renderRules(ui, m);
}

function renderSeats(ui, m) {
  const list = $('seats');
  list.replaceChildren();
  m.players.forEach((p, i) => {
    const current = m.state === 'playing' && i === m.currentIndex;
    const kind = presenceKind(ui.presence.get(p.id));
    const li = el('li', 'seat' + (current ? ' current' : '') + (i === m.myIndex ? ' me' : '') +
      (m.winner && m.winner.id === p.id ? ' winner' : '') + (kind ? ` ${kind}` : ''));
    li.dataset.index = String(i);
    if (kind) li.dataset.presence = kind;
    if (current) li.setAttribute('aria-current', 'true');
    const avatar = el('span', 'avatar', kind === 'bot' ? null : avatarGlyph(p.name));
    if (kind === 'bot') avatar.append(botFace());
    avatar.setAttribute('aria-hidden', 'true');
    const name = el('span', 'seat-name', p.name || 'Player');
    if (i === m.myIndex) name.append(' ', el('span', 'you-tag', 'you'));
    const count = el('span', 'seat-count', m.state === 'waiting' ? 'Ready' : `${p.count} ${p.count === 1 ? 'card' : 'cards'}`);
    const line = el('span', 'seat-line');
    line.append(count);
    if (kind && i !== m.myIndex) {
      // Being online is the usual case: a dot says it; away and bot are spelled out.
      const tag = el('span', `presence-tag ${kind}`, PRESENCE_TEXT[kind]);
      if (kind === 'online') {
        tag.classList.add('dot-only');
        tag.title = PRESENCE_TEXT[kind];
        line.append(' ', tag);
      } else {
        line.append(' · ', tag);
      }
    }
    const info = el('span', 'seat-info');
    info.append(name, line);
    const fan = el('span', 'mini-fan');
    fan.setAttribute('aria-hidden', 'true');
    for (let k = 0; k < Math.min(p.count, 8); k++) fan.append(el('i'));
    li.append(avatar, info, fan);
    if (current) li.append(el('span', 'turn-tag', i === m.myIndex ? 'Your turn' : 'Turn'));
    list.append(li);
  });
  // Empty chairs while the table fills up.
  if (m.state === 'waiting') {
    for (let i = m.players.length; i < MAX_SEATS; i++) {
      const li = el('li', 'seat open');
      li.setAttribute('aria-label', 'Open seat');
      const avatar = el('span', 'avatar', '+');
      avatar.setAttribute('aria-hidden', 'true');
      const info = el('span', 'seat-info');
      info.append(el('span', 'seat-open-name', 'Open seat'), el('span', 'seat-count', ui.seat ? 'invite or add a bot' : 'share the link'));
      li.append(avatar, info);
      list.append(li);
    }
  }
}

const SVG = 'http://www.w3.org/2000/svg';

// A small robot head (drawn, so it does not depend on an emoji font).
function botFace() {
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('class', 'bot-face');
  const parts = [
    ['rect', { x: 4, y: 7, width: 16, height: 12, rx: 3 }],
    ['circle', { cx: 9, cy: 13, r: 1.8, class: 'eye' }],
    ['circle', { cx: 15, cy: 13, r: 1.8, class: 'eye' }],
    ['line', { x1: 12, y1: 3.5, x2: 12, y2: 7 }],
    ['circle', { cx: 12, cy: 3, r: 1.4 }],
  ];
  for (const [tag, attrs] of parts) {
    const e = document.createElementNS(SVG, tag);
    for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, String(v));
    svg.append(e);
  }
  return svg;
}

function renderBanner(ui, m, myTurn) {
  const b = $('turn-banner');
  b.hidden = m.state === 'ended';
  let text = '';
  let cls = '';
  if (m.state === 'waiting') {
    text = 'Waiting for players';
  } else if (m.state === 'ended') {
    text = m.winner ? (m.winner.id === ui.me ? 'You won!' : `${m.winner.name} won`) : 'Game over';
    cls = 'ended';
  } else if (m.pendingChoice) {
    if (m.pendingChoice.playerId === ui.me) {
      text = 'Make your decision';
      cls = 'mine';
    } else {
      const id = m.pendingChoice.playerId;
      text = isAway(ui, id) ? `${playerName(m, id)} is away — the server will answer for them` : `${playerName(m, id)} is deciding…`;
    }
  } else if (myTurn) {
    text = m.penalty > 0 ? `Your turn — lay a seven or draw ${m.penalty}` :
      m.skip ? 'Your turn — lay an ace or pass' : 'Your turn';
    cls = 'mine';
  } else {
    const p = m.players[m.currentIndex];
    if (p && isAway(ui, p.id)) {
      text = `${p.name} is away — the server will play for them`;
      cls = 'away';
    } else {
      text = p ? `${p.name}’s turn` : '';
    }
  }
  b.textContent = text;
  b.className = `turn-banner ${cls}`;
}

function renderPiles(ui, m) {
  $('play-area').hidden = m.state === 'waiting' && !m.top;
  const deck = $('deck-pile');
  if (!deck.firstChild) deck.append(cardBack(), cardBack(), cardBack());
  const topBox = $('top-card');
  const key = m.top ? `${m.top.suit}/${m.top.value}` : '';
  if (key !== ui.lastTopKey || !topBox.firstChild) {
    topBox.replaceChildren();
    if (m.top) {
      const c = cardElement(m.top, { size: 'large' });
      c.classList.add('just-played');
      topBox.append(c);
      topBox.setAttribute('aria-label', `Top card: ${cardLabel(m.top)}`);
    } else {
      topBox.append(el('div', 'card empty'));
      topBox.setAttribute('aria-label', 'No card on the pile yet');
    }
    ui.lastTopKey = key;
  }

  $('indicators').hidden = m.state === 'ended';
  const suitBox = $('suit-indicator');
  const val = suitBox.querySelector('.ind-value');
  const note = suitBox.querySelector('.ind-note');
  val.replaceChildren();
  if (m.activeSuit) {
    if (SUIT_SYMBOL[m.activeSuit]) val.append(suitBadge(m.activeSuit));
    val.append(el('span', 'ind-suit-name', SUIT_NAME[m.activeSuit] || m.activeSuit));
  } else {
    val.textContent = '—';
  }
  const changed = !!(m.top && m.activeSuit && m.activeSuit !== m.top.suit);
  suitBox.classList.toggle('changed', changed);
  note.textContent = changed ? `named by an upper — not ${SUIT_NAME[m.top.suit] || m.top.suit}` : 'or match the top value';
  suitBox.dataset.suit = m.activeSuit;
  suitBox.setAttribute('aria-label', m.activeSuit ? `Suit to play: ${m.activeSuit}${changed ? ' (changed)' : ''}` : 'No suit yet');

  const pen = $('penalty-indicator');
  pen.hidden = !(m.penalty > 0 && m.state === 'playing');
  pen.querySelector('.ind-big').textContent = `+${m.penalty}`;
  pen.setAttribute('aria-label', `Draw penalty of ${m.penalty} cards`);
  $('skip-indicator').hidden = !(m.skip && m.state === 'playing');
}

function renderWaiting(ui, m) {
  const panel = $('waiting-panel');
  panel.hidden = m.state !== 'waiting';
  if (panel.hidden) return;
  const n = m.players.length;
  $('start-btn').disabled = n < 2 || ui.botPlan > 0;
  const bot = $('add-bot-btn');
  // Bots exist only on servers that gave us a seat token.
  bot.hidden = !ui.seat;
  bot.disabled = n >= MAX_SEATS || ui.botPlan > 0;
  $('waiting-text').textContent = ui.botPlan > 0 ? 'Seating the bots…' : n < 2
    ? (ui.seat ? 'Waiting for one more player — share the link or add a bot.' : 'Waiting for at least one more player to join…')
    : `${n} players seated${n < MAX_SEATS ? ' — more may join, or start now' : ''}.`;
}

function renderEnd(ui, m) {
  const panel = $('end-panel');
  panel.hidden = m.state !== 'ended';
  if (panel.hidden) return;
  const iWon = m.winner && m.winner.id === ui.me;
  $('winner-banner').textContent = m.winner ? (iWon ? 'You win!' : `${m.winner.name} wins!`) : 'Game over';
  $('end-sub').textContent = m.protocol === 'zelmo' && iWon
    ? 'Propose a house rule below, or deal again.' : 'Deal again when everyone is ready.';
}

function renderHand(ui, m, myTurn) {
  const hand = $('hand');
  const focused = hand.contains(document.activeElement) ? Number(document.activeElement.dataset.pos) : -1;
  hand.replaceChildren();
  const playing = m.state === 'playing';
  const blocked = !!m.pendingChoice;
  const hint = playing && myTurn && !blocked && standardRulesApply(m);
  hand.classList.toggle('my-turn', playing && myTurn && !blocked);
  const order = handOrder(m.myHand, ui.handSort);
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
  // Nothing to show before the deal, or for a winner with an empty hand.
  $('my-area').hidden = m.state === 'waiting' || (m.state === 'ended' && m.myHand.length === 0);
  $('my-count').textContent = m.myIndex >= 0 ? `${m.myHand.length} ${m.myHand.length === 1 ? 'card' : 'cards'}` : '';
  const sort = $('sort-btn');
  sort.hidden = m.myHand.length < 3;
  sort.setAttribute('aria-pressed', String(ui.handSort === 'suit'));
  sort.textContent = ui.handSort === 'suit' ? 'As dealt' : 'Sort by suit';
  fitHand();

  const draw = $('draw-btn');
  // Penalty and skip belong to whoever moves; others just see the plain button.
  const act = myTurn ? drawAction(m) : { label: 'Draw a card', kind: 'draw' };
  draw.textContent = act.label;
  draw.dataset.kind = act.kind;
  draw.hidden = !playing;
  draw.disabled = !myTurn || blocked;
}

// Lets a long hand overlap so that it stays on one row on screen.
export function fitHand() {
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

function renderRules(ui, m) {
  const zelmo = m.protocol === 'zelmo';
  $('rules-panel').hidden = !zelmo;
  if (!zelmo) return;
  const list = $('rules-list');
  list.replaceChildren();
  if (m.activeRules.length === 0) list.append(el('li', 'rule standard', 'Standard Zelmo rules'));
  for (const r of m.activeRules) list.append(ruleItem(r));
  const next = $('next-rules');
  const show = !!ui.nextRules && m.state !== 'playing';
  next.hidden = !show;
  if (show) $('next-rules-list').replaceChildren(...ui.nextRules.rules.map(ruleItem));
}

function ruleItem(r) {
  const li = el('li', 'rule');
  const { description, summary } = splitRuleText(r.description);
  li.append(el('span', 'rule-desc', description || 'House rule'));
  if (summary) {
    const { head, rest } = summaryHead(summary);
    if (rest) {
      const d = el('details', 'rule-test');
      d.append(el('summary', '', `Play-tested: ${head}`), el('span', 'rule-test-rest', rest));
      li.append(d);
    } else {
      li.append(el('span', 'rule-test', `Play-tested: ${head}`));
    }
  }
  li.append(el('span', 'rule-by', r.proposedBy ? `proposed by ${r.proposedBy}` : ''));
  return li;
}
