// The Zelmo browser client: lobby, table and the end-of-game rule flow.
// Everything the page shows is derived from the last "update" (see model.js);
// the few things we remember ourselves are in `ui` below.
import { Connection } from './net.js';
import {
  SUITS, SUIT_SYMBOL, SUIT_NAME, detectProtocol, normalizeGame, normalizeRule,
  standardCanPlay, standardRulesApply, drawAction, newPlayerId, cardLabel,
} from './model.js';
import { cardElement, cardBack, suitBadge } from './cards.js';
import { RuleProposal } from './propose.js';

const $ = (id) => document.getElementById(id);

// The player id lives for the tab, so a reload re-joins as the same seat.
function tabPlayerId() {
  let id = sessionStorage.getItem('zelmo.playerId');
  if (!id) {
    id = newPlayerId();
    sessionStorage.setItem('zelmo.playerId', id);
  }
  return id;
}

const ui = {
  me: tabPlayerId(),
  name: '',
  gameId: new URLSearchParams(location.search).get('game') || '',
  joined: false,
  joining: false,
  protocol: null, // fixed by the first update we see
  model: null,
  nextRules: null, // {rules, script} from "rules_updated", for the next game
  pendingUpperIndex: -1,
  lastTopKey: '',
  updates: 0, // count of updates seen, exposed on the table for tests
};

const conn = new Connection({ onMessage: handleMessage, onStatus: showConnStatus });
const proposal = new RuleProposal({
  getGameId: () => ui.gameId,
  getWinnerName: () => (ui.model?.winner ? ui.model.winner.name : ui.name),
  send: (msg) => conn.send({ ...msg, game_id: ui.gameId, player_id: ui.me }),
  toast,
});

// ---------- messages from the server ----------

function handleMessage(msg) {
  switch (msg.type) {
    case 'created':
      if (typeof msg.game_id === 'string' && msg.game_id) {
        ui.gameId = msg.game_id;
        sendJoin();
      }
      break;
    case 'update':
      if (msg.game && typeof msg.game === 'object') onUpdate(msg.game);
      break;
    case 'error':
      onError(String(msg.message ?? 'error'));
      break;
    case 'rules_updated':
      onRulesUpdated(msg);
      break;
    default:
      break;
  }
}

function onUpdate(game) {
  if (!ui.protocol) ui.protocol = detectProtocol(game);
  if (ui.gameId && game.id && game.id !== ui.gameId) return;
  const model = normalizeGame(game, ui.me, ui.protocol);
  ui.updates++;
  const prev = ui.model;
  ui.model = model;
  if (!ui.joined) {
    ui.joined = true;
    ui.joining = false;
    sessionStorage.setItem('zelmo.joined', ui.gameId);
    history.replaceState(null, '', `/?game=${encodeURIComponent(ui.gameId)}`);
    showTable();
  }
  // A new deal: the pending rule list is now the list in force.
  if (prev && prev.state !== 'playing' && model.state === 'playing') {
    ui.nextRules = null;
    proposal.reset();
    $('toasts').replaceChildren(); // notes about the last game are stale now
  }
  if (model.state === 'ended' && prev?.state !== 'ended') proposal.reset();
  render();
}

const FRIENDLY_ERRORS = {
  'game not found': 'That table does not exist. Check the link or create a new table.',
  'game full': 'This table is full — four players are already seated.',
  'game already started': 'This game has already started. Ask for a new table or wait for the next one.',
  'not your turn': 'It’s not your turn yet.',
  'not enough players': 'At least two players are needed to start.',
  'already started': 'The game is already running.',
  'cannot play these cards': 'That card can’t be played now.',
  'cannot play this card': 'That card can’t be played now.',
  'resolve pending choice first': 'A decision has to be made first.',
  'only the winner can propose a new rule': 'Only the winner can change the rules.',
};

function friendly(text) {
  return FRIENDLY_ERRORS[text] || text.charAt(0).toUpperCase() + text.slice(1);
}

function onError(text) {
  if (!ui.joined) {
    ui.joining = false;
    showLobbyError(friendly(text));
    renderLobby();
    return;
  }
  if (proposal.onServerError(text)) return;
  toast(friendly(text), 'error');
}

function onRulesUpdated(msg) {
  const rules = Array.isArray(msg.rules) ? msg.rules.map(normalizeRule) : [];
  ui.nextRules = { rules, script: typeof msg.script === 'string' ? msg.script : '' };
  proposal.onRulesUpdated();
  const newest = rules[rules.length - 1];
  if (newest) toast(`New house rule by ${newest.proposedBy}: “${newest.description}” — applies from the next game.`, 'info');
  render();
}

// ---------- lobby ----------

function sendJoin() {
  ui.joining = true;
  sessionStorage.setItem('zelmo.name', ui.name);
  conn.send({ type: 'join', game_id: ui.gameId, player_id: ui.me, player_name: ui.name });
  renderLobby();
}

function readName() {
  const name = $('name-input').value.trim();
  if (!name) {
    showLobbyError('Please enter your name first.');
    $('name-input').focus();
    return '';
  }
  hideLobbyError();
  ui.name = name;
  localStorage.setItem('zelmo.lastName', name);
  return name;
}

function parseCode(text) {
  const t = text.trim();
  if (!t) return '';
  try {
    const u = new URL(t, location.href);
    const g = u.searchParams.get('game');
    if (g) return g.trim();
  } catch {
    /* not a link: a bare code */
  }
  return t.replace(/^.*game=/, '');
}

function showLobbyError(text) {
  const e = $('lobby-error');
  e.textContent = text;
  e.hidden = false;
}

function hideLobbyError() {
  $('lobby-error').hidden = true;
}

function renderLobby() {
  const invited = !!ui.gameId;
  $('invite-box').hidden = !invited;
  $('invite-code').textContent = ui.gameId;
  $('join-btn').hidden = !invited;
  $('code-row').hidden = invited;
  const create = $('create-btn');
  create.classList.toggle('btn-primary', !invited);
  create.classList.toggle('btn-secondary', invited);
  create.textContent = invited ? 'Create a new table instead' : 'Create a new table';
  for (const b of [$('join-btn'), create, $('code-btn')]) b.disabled = ui.joining;
}

function setupLobby() {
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
    if (!ui.gameId) {
      if ($('code-input').value.trim()) $('code-btn').click();
      else $('create-btn').click();
      return;
    }
    if (readName()) sendJoin();
  });
  $('create-btn').addEventListener('click', () => {
    if (!readName()) return;
    ui.gameId = '';
    ui.joining = true;
    conn.send({ type: 'create' });
    renderLobby();
  });
  $('code-btn').addEventListener('click', () => {
    const code = parseCode($('code-input').value);
    if (!code) {
      showLobbyError('Enter a table code or paste an invitation link.');
      return;
    }
    if (!readName()) return;
    ui.gameId = code;
    sendJoin();
  });
  renderLobby();
  // Re-join after a reload of the same tab.
  if (ui.gameId && sessionStorage.getItem('zelmo.joined') === ui.gameId && sessionStorage.getItem('zelmo.name')) {
    ui.name = sessionStorage.getItem('zelmo.name');
    sendJoin();
  } else {
    $('name-input').focus();
  }
}

// ---------- table ----------

function showTable() {
  $('lobby').hidden = true;
  $('table').hidden = false;
  const code = $('table-code');
  code.hidden = false;
  code.querySelector('code').textContent = ui.gameId;
  $('share-link').value = `${location.origin}/?game=${encodeURIComponent(ui.gameId)}`;
}

function isMyTurn(m) {
  return m.state === 'playing' && m.myIndex >= 0 && m.currentIndex === m.myIndex;
}

function playerName(m, id) {
  const p = m.players.find((x) => x.id === id);
  return p ? p.name : 'A player';
}

function render() {
  const m = ui.model;
  if (!m) return;
  const zelmo = m.protocol === 'zelmo';
  const myTurn = isMyTurn(m);
  const table = $('table');
  Object.assign(table.dataset, {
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
  });
  document.body.classList.toggle('is-basic', !zelmo);
  // Visible from a background tab too.
  const asked = m.pendingChoice && m.pendingChoice.playerId === ui.me;
  document.title = m.state === 'playing' && (asked || (myTurn && !m.pendingChoice)) ? '● Your turn · Zelmo'
    : m.state === 'ended' ? 'Game over · Zelmo' : 'Zelmo';

  $('share-panel').hidden = m.state !== 'waiting';
  renderSeats(m);
  renderBanner(m, myTurn);
  renderPiles(m);
  renderWaiting(m);
  renderEnd(m);
  renderHand(m, myTurn);
  renderRules(m);
  renderChoice(m);
  const iWon = zelmo && m.state === 'ended' && m.winner && m.winner.id === ui.me;
  proposal.setVisible(!!iWon);
  const wait = $('propose-wait');
  wait.hidden = !(zelmo && m.state === 'ended' && m.winner && !iWon);
  if (!wait.hidden) {
    wait.textContent = ui.nextRules
      ? `${m.winner.name} has added a house rule for the next game.`
      : `${m.winner.name} may add a house rule for the next game.`;
  }
}

function renderSeats(m) {
  const list = $('seats');
  list.replaceChildren();
  m.players.forEach((p, i) => {
    const li = document.createElement('li');
    const current = m.state === 'playing' && i === m.currentIndex;
    li.className = 'seat' + (current ? ' current' : '') + (i === m.myIndex ? ' me' : '') +
      (m.winner && m.winner.id === p.id ? ' winner' : '');
    li.dataset.index = String(i);
    if (current) li.setAttribute('aria-current', 'true');
    const avatar = document.createElement('span');
    avatar.className = 'avatar';
    avatar.textContent = (p.name.trim().charAt(0) || '?').toUpperCase();
    avatar.setAttribute('aria-hidden', 'true');
    const info = document.createElement('span');
    info.className = 'seat-info';
    const name = document.createElement('span');
    name.className = 'seat-name';
    name.textContent = p.name || 'Player';
    if (i === m.myIndex) {
      const you = document.createElement('span');
      you.className = 'you-tag';
      you.textContent = 'you';
      name.append(' ', you);
    }
    const count = document.createElement('span');
    count.className = 'seat-count';
    count.textContent = m.state === 'waiting' ? 'Ready' : `${p.count} ${p.count === 1 ? 'card' : 'cards'}`;
    info.append(name, count);
    const fan = document.createElement('span');
    fan.className = 'mini-fan';
    fan.setAttribute('aria-hidden', 'true');
    for (let k = 0; k < Math.min(p.count, 8); k++) fan.append(document.createElement('i'));
    li.append(avatar, info, fan);
    if (current) {
      const tag = document.createElement('span');
      tag.className = 'turn-tag';
      tag.textContent = i === m.myIndex ? 'Your turn' : 'Turn';
      li.append(tag);
    }
    list.append(li);
  });
  // Empty chairs while the table fills up.
  if (m.state === 'waiting') {
    for (let i = m.players.length; i < 4; i++) {
      const li = document.createElement('li');
      li.className = 'seat open';
      li.setAttribute('aria-label', 'Open seat');
      const avatar = document.createElement('span');
      avatar.className = 'avatar';
      avatar.textContent = '+';
      avatar.setAttribute('aria-hidden', 'true');
      const info = document.createElement('span');
      info.className = 'seat-info';
      const name = document.createElement('span');
      name.className = 'seat-open-name';
      name.textContent = 'Open seat';
      const hint = document.createElement('span');
      hint.className = 'seat-count';
      hint.textContent = 'share the link';
      info.append(name, hint);
      li.append(avatar, info);
      list.append(li);
    }
  }
}

function renderBanner(m, myTurn) {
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
      text = `${playerName(m, m.pendingChoice.playerId)} is deciding…`;
    }
  } else if (myTurn) {
    text = m.penalty > 0 ? `Your turn — lay a seven or draw ${m.penalty}` :
      m.skip ? 'Your turn — lay an ace or pass' : 'Your turn';
    cls = 'mine';
  } else {
    const p = m.players[m.currentIndex];
    text = p ? `${p.name}’s turn` : '';
  }
  b.textContent = text;
  b.className = `turn-banner ${cls}`;
}

function renderPiles(m) {
  const area = $('play-area');
  area.hidden = m.state === 'waiting' && !m.top;
  const deck = $('deck-pile');
  if (!deck.firstChild) {
    deck.append(cardBack(), cardBack(), cardBack());
  }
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
      const empty = document.createElement('div');
      empty.className = 'card empty';
      topBox.append(empty);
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
    const name = document.createElement('span');
    name.className = 'ind-suit-name';
    name.textContent = SUIT_NAME[m.activeSuit] || m.activeSuit;
    val.append(name);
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

function renderWaiting(m) {
  const panel = $('waiting-panel');
  panel.hidden = m.state !== 'waiting';
  if (panel.hidden) return;
  const n = m.players.length;
  const btn = $('start-btn');
  btn.disabled = n < 2;
  $('waiting-text').textContent = n < 2
    ? 'Waiting for at least one more player to join…'
    : `${n} players seated${n < 4 ? ' — more may join, or start now' : ''}.`;
}

function renderEnd(m) {
  const panel = $('end-panel');
  panel.hidden = m.state !== 'ended';
  if (panel.hidden) return;
  const iWon = m.winner && m.winner.id === ui.me;
  $('winner-banner').textContent = m.winner ? (iWon ? 'You win!' : `${m.winner.name} wins!`) : 'Game over';
  $('end-sub').textContent = m.protocol === 'zelmo'
    ? (iWon ? 'Propose a house rule below, or deal again.' : 'Deal again when everyone is ready.')
    : 'Deal again when everyone is ready.';
}

function renderHand(m, myTurn) {
  const hand = $('hand');
  const focusedIndex = hand.contains(document.activeElement) ? Number(document.activeElement.dataset.index) : -1;
  hand.replaceChildren();
  const playing = m.state === 'playing';
  const blocked = !!m.pendingChoice;
  const hint = playing && myTurn && !blocked && standardRulesApply(m);
  hand.classList.toggle('my-turn', playing && myTurn && !blocked);
  m.myHand.forEach((card, i) => {
    const b = cardElement(card, { asButton: true });
    b.dataset.index = String(i);
    b.style.setProperty('--i', String(i));
    b.style.setProperty('--n', String(m.myHand.length));
    if (!playing) b.disabled = true;
    if (hint) b.classList.add(standardCanPlay(card, m) ? 'playable' : 'unplayable');
    b.addEventListener('click', () => onCardClick(i));
    hand.append(b);
  });
  if (focusedIndex >= 0 && hand.children.length) {
    hand.children[Math.min(focusedIndex, hand.children.length - 1)].focus();
  }
  // Nothing to show before the deal, or for a winner with an empty hand.
  $('my-area').hidden = m.state === 'waiting' || (m.state === 'ended' && m.myHand.length === 0);
  $('my-count').textContent = m.myIndex >= 0 ? `${m.myHand.length} ${m.myHand.length === 1 ? 'card' : 'cards'}` : '';

  const draw = $('draw-btn');
  // Penalty and skip belong to whoever moves; others just see the plain button.
  const act = myTurn ? drawAction(m) : { label: 'Draw a card', kind: 'draw' };
  draw.textContent = act.label;
  draw.dataset.kind = act.kind;
  draw.hidden = !playing;
  draw.disabled = !myTurn || blocked;
}

function renderRules(m) {
  const zelmo = m.protocol === 'zelmo';
  $('rules-panel').hidden = !zelmo;
  if (!zelmo) return;
  const list = $('rules-list');
  list.replaceChildren();
  if (m.activeRules.length === 0) {
    const li = document.createElement('li');
    li.className = 'rule standard';
    li.textContent = 'Standard Zelmo rules';
    list.append(li);
  }
  for (const r of m.activeRules) list.append(ruleItem(r));
  const next = $('next-rules');
  const show = !!ui.nextRules && m.state !== 'playing';
  next.hidden = !show;
  if (show) {
    const nl = $('next-rules-list');
    nl.replaceChildren(...ui.nextRules.rules.map(ruleItem));
  }
}

function ruleItem(r) {
  const li = document.createElement('li');
  li.className = 'rule';
  const d = document.createElement('span');
  d.className = 'rule-desc';
  d.textContent = r.description || 'House rule';
  const by = document.createElement('span');
  by.className = 'rule-by';
  by.textContent = r.proposedBy ? `proposed by ${r.proposedBy}` : '';
  li.append(d, by);
  return li;
}

// ---------- moves ----------

function onCardClick(index) {
  const m = ui.model;
  if (!m || m.state !== 'playing') return;
  const card = m.myHand[index];
  if (!card) return;
  if (m.pendingChoice) {
    toast(FRIENDLY_ERRORS['resolve pending choice first'], 'error');
    return;
  }
  // The basic server refuses silently, so we say why ourselves.
  if (m.protocol === 'basic') {
    if (!isMyTurn(m)) {
      toast(FRIENDLY_ERRORS['not your turn'], 'error');
      return;
    }
    if (!standardCanPlay(card, m)) {
      toast(`The ${cardLabel(card)} can’t be played now.`, 'error');
      return;
    }
  }
  if (card.value === 'upper' && (!standardRulesApply(m) || standardCanPlay(card, m)) && isMyTurn(m)) {
    openSuitPicker(index);
    return;
  }
  sendPlay(index, '');
}

function sendPlay(index, suit) {
  conn.send({
    type: 'play', game_id: ui.gameId, player_id: ui.me,
    card_indices: [index], card_idx: index, chosen_suit: suit,
  });
}

function openSuitPicker(index) {
  ui.pendingUpperIndex = index;
  const box = $('suit-options');
  box.replaceChildren();
  for (const s of SUITS) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = `suit-option ${s === 'hearts' || s === 'diamonds' ? 'red' : 'black'}`;
    b.dataset.suit = s;
    b.setAttribute('aria-label', s);
    const sym = document.createElement('span');
    sym.className = 'suit-option-symbol';
    sym.textContent = SUIT_SYMBOL[s];
    sym.setAttribute('aria-hidden', 'true');
    const name = document.createElement('span');
    name.textContent = SUIT_NAME[s];
    name.setAttribute('aria-hidden', 'true');
    b.append(sym, name);
    b.addEventListener('click', () => {
      const i = ui.pendingUpperIndex;
      ui.pendingUpperIndex = -1;
      $('suit-dialog').close('picked');
      if (i >= 0) sendPlay(i, s);
    });
    box.append(b);
  }
  $('suit-dialog').showModal();
  box.firstChild.focus();
}

function renderChoice(m) {
  const dlg = $('choice-dialog');
  const pc = m.pendingChoice;
  const mine = pc && pc.playerId === ui.me && m.state === 'playing';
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
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'btn btn-primary choice-option';
    b.textContent = opt;
    b.addEventListener('click', () => {
      dlg.close();
      conn.send({ type: 'choice', game_id: ui.gameId, player_id: ui.me, choice: opt });
    });
    box.append(b);
  }
  if (!dlg.open) dlg.showModal();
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

function setupTable() {
  $('hand').addEventListener('keydown', onHandKey);
  $('draw-btn').addEventListener('click', () => {
    const m = ui.model;
    if (!m || !isMyTurn(m)) return;
    conn.send({ type: 'draw', game_id: ui.gameId, player_id: ui.me });
  });
  const start = () => conn.send({ type: 'start', game_id: ui.gameId });
  $('start-btn').addEventListener('click', start);
  $('again-btn').addEventListener('click', start);
  $('copy-btn').addEventListener('click', copyLink);
  $('suit-dialog').addEventListener('close', () => { ui.pendingUpperIndex = -1; });
  // The question must be answered; Escape would only hide it.
  $('choice-dialog').addEventListener('cancel', (ev) => ev.preventDefault());
}

async function copyLink() {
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

// ---------- chrome ----------

function toast(text, kind = 'info') {
  const box = $('toasts');
  const t = document.createElement('div');
  t.className = `toast ${kind}`;
  t.setAttribute('role', kind === 'error' ? 'alert' : 'status');
  t.textContent = text;
  box.append(t);
  while (box.children.length > 3) box.firstChild.remove();
  setTimeout(() => t.classList.add('leaving'), kind === 'error' ? 3200 : 4500);
  setTimeout(() => t.remove(), kind === 'error' ? 3700 : 5000);
}

function showConnStatus(status) {
  const s = $('conn-status');
  s.dataset.status = status;
  s.querySelector('.conn-text').textContent =
    status === 'open' ? 'Online' : status === 'closed' ? 'Disconnected — reload to reconnect' : 'Connecting…';
  if (status === 'closed') toast('Connection to the server was lost. Reload the page to reconnect.', 'error');
}

setupLobby();
setupTable();
conn.connect();
