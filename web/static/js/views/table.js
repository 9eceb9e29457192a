// The table view: its data attributes and the tab title, the invite panel,
// whose turn (with the countdown to a server move for an away player), the
// last move, piles and indicators, the waiting room, the end of game, the
// leave button, and on the basic server the seats whose page is gone. Drawn
// from the state's last "update" and what the app knows.
import { $, el } from '../dom.js';
import { SUIT_SYMBOL, SUIT_NAME, standardRulesApply } from '../deck.js';
import { presenceKind } from '../texts.js';
import { MAX_SEATS } from '../protocol.js';
import { isMyTurn, playerName } from '../state.js';
import { cardElement, cardBack, suitBadge } from '../cards.js';

export function mountTable(dispatch) {
  $('start-btn').addEventListener('click', () => dispatch({ type: 'start' }));
  $('again-btn').addEventListener('click', () => dispatch({ type: 'again' }));
  $('add-bot-btn').addEventListener('click', () => dispatch({ type: 'addBot' }));
  $('copy-btn').addEventListener('click', () => copyLink());
  $('leave-btn').addEventListener('click', () => dispatch({ type: 'leave' }));
  const piles = { topKey: '' }; // the top card drawn last, so it animates only when it changes
  // The countdown ticks by itself between messages.
  let shown = null;
  setInterval(() => {
    if (shown?.joined && shown.model && countdownOf(shown)) renderBanner(shown, shown.model, isMyTurn(shown.model));
  }, 500);

  return function render(s) {
    shown = s;
    $('table').hidden = !s.joined;
    $('leave-btn').hidden = !(s.joined && s.seat && s.model?.protocol === 'zelmo' && s.model.myIndex >= 0);
    const code = $('table-code');
    code.hidden = !s.joined;
    const m = s.model;
    if (!s.joined || !m) return;
    code.querySelector('code').textContent = s.gameId;
    $('table-title').textContent = `Zelmo table ${s.gameId}`;
    const link = `${location.origin}/?game=${encodeURIComponent(s.gameId)}`;
    if ($('share-link').value !== link) $('share-link').value = link;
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
      updates: String(s.updates),
      seated: String(!!s.seat),
    });
    document.body.classList.toggle('is-basic', m.protocol !== 'zelmo');
    // Visible from a background tab too.
    const asked = m.pendingChoice && m.pendingChoice.playerId === s.me;
    document.title = m.state === 'playing' && (asked || (myTurn && !m.pendingChoice)) ? '● Your turn · Zelmo'
      : m.state === 'ended' ? 'Game over · Zelmo' : 'Zelmo';

    $('share-panel').hidden = m.state !== 'waiting';
    renderBanner(s, m, myTurn);
    const last = $('last-move');
    last.textContent = s.lastMove;
    last.hidden = !s.lastMove || m.state === 'waiting';
    renderPiles(piles, m);
    renderWaiting(s, m);
    renderEnd(s, m);
    renderGone(s, m);
  };
}

// Seconds until the server moves for the away player whose move it is
// ({id, seconds}), or null.
function countdownOf(s) {
  const m = s.model;
  if (m.state !== 'playing') return null;
  const id = m.pendingChoice ? m.pendingChoice.playerId : m.players[m.currentIndex]?.id;
  const p = s.presence.get(id);
  if (!p || p.bot || p.connected || p.autoMoveMs === undefined) return null;
  const left = p.autoMoveMs - (performance.now() - s.presenceAt);
  return { id, seconds: Math.max(0, Math.ceil(left / 1000)) };
}

function awayWhen(s) {
  const c = countdownOf(s);
  return c ? (c.seconds > 0 ? ` in ${c.seconds} s` : ' now') : '';
}

// The basic server cannot give a seat back: a player whose page went is gone for good.
function renderGone(s, m) {
  const note = $('gone-note');
  const gone = m.protocol === 'basic' && s.basicLive
    ? m.players.filter((p, i) => i !== m.myIndex && s.basicLive.get(p.id) === false) : [];
  note.hidden = gone.length === 0;
  if (!gone.length) return;
  const names = gone.map((p) => p.name || 'A player').join(' and ');
  note.textContent = `${names} ${gone.length === 1 ? 'has' : 'have'} left: ${gone.length === 1 ? 'their page was' : 'their pages were'} `
    + 'closed or reloaded, and this server cannot give a seat back. '
    + (m.state === 'playing' ? 'This game cannot be finished; create a new table to play on.' : 'Create a new table to play on.');
}

function isAway(s, id) {
  return presenceKind(s.presence.get(id)) === 'away';
}

function renderBanner(s, m, myTurn) {
  const b = $('turn-banner');
  b.hidden = m.state === 'ended';
  let text = '';
  let cls = '';
  if (m.state === 'waiting') {
    text = 'Waiting for players';
  } else if (m.state === 'ended') {
    text = m.winner ? (m.winner.id === s.me ? 'You won!' : `${m.winner.name} won`) : 'Game over';
    cls = 'ended';
  } else if (m.pendingChoice) {
    if (m.pendingChoice.playerId === s.me) {
      text = 'Make your decision';
      cls = 'mine';
    } else {
      const id = m.pendingChoice.playerId;
      text = isAway(s, id) ? `${playerName(m, id)} is away — the server will answer for them${awayWhen(s)}` : `${playerName(m, id)} is deciding…`;
    }
  } else if (myTurn) {
    text = m.penalty > 0 ? `Your turn — lay a seven or draw ${m.penalty}` :
      m.skip ? 'Your turn — lay an ace or pass' : 'Your turn';
    cls = 'mine';
  } else {
    const p = m.players[m.currentIndex];
    if (p && isAway(s, p.id)) {
      text = `${p.name} is away — the server will play for them${awayWhen(s)}`;
      cls = 'away';
    } else {
      text = p ? `${p.name}’s turn` : '';
    }
  }
  b.textContent = text;
  b.className = `turn-banner ${cls}`;
}

function renderPiles(piles, m) {
  $('play-area').hidden = m.state === 'waiting' && !m.top;
  const deck = $('deck-pile');
  if (!deck.firstChild) deck.append(cardBack(), cardBack(), cardBack());
  const topBox = $('top-card');
  const key = m.top ? `${m.top.suit}/${m.top.value}` : '';
  if (key !== piles.topKey || !topBox.firstChild) {
    topBox.replaceChildren();
    if (m.top) {
      const c = cardElement(m.top, { size: 'large', name: 'Top card: ' });
      c.classList.add('just-played');
      topBox.append(c);
    } else {
      const c = el('div', 'card empty');
      c.setAttribute('role', 'img');
      c.setAttribute('aria-label', 'No card on the pile yet');
      topBox.append(c);
    }
    piles.topKey = key;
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

  const pen = $('penalty-indicator');
  pen.hidden = !(m.penalty > 0 && m.state === 'playing');
  pen.querySelector('.ind-big').textContent = `+${m.penalty}`;
  $('skip-indicator').hidden = !(m.skip && m.state === 'playing');
}

function renderWaiting(s, m) {
  const panel = $('waiting-panel');
  panel.hidden = m.state !== 'waiting';
  if (panel.hidden) return;
  const n = m.players.length;
  $('start-btn').disabled = n < 2 || s.botPlan > 0;
  const bot = $('add-bot-btn');
  // Bots exist only on servers that gave us a seat token.
  bot.hidden = !s.seat;
  bot.disabled = n >= MAX_SEATS || s.botPlan > 0;
  $('waiting-text').textContent = s.botPlan > 0 ? 'Seating the bots…' : n < 2
    ? (s.seat ? 'Waiting for one more player — share the link or add a bot.' : 'Waiting for at least one more player to join…')
    : `${n} players seated${n < MAX_SEATS ? ' — more may join, or start now' : ''}.`;
}

function renderEnd(s, m) {
  const panel = $('end-panel');
  panel.hidden = m.state !== 'ended';
  if (panel.hidden) return;
  const iWon = m.winner && m.winner.id === s.me;
  $('winner-banner').textContent = m.winner ? (iWon ? 'You win!' : `${m.winner.name} wins!`) : 'Game over';
  // Seated after the game ended: no cards, not the winner.
  const newcomer = !iWon && m.myIndex >= 0 && m.players[m.myIndex].count === 0 && m.protocol === 'zelmo';
  $('end-sub').textContent = newcomer ? 'You are seated for the next game: it starts when someone deals.'
    : m.protocol === 'zelmo' && iWon ? 'Propose a house rule below, or deal again.' : 'Deal again when everyone is ready.';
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
