// The Zelmo browser client: the composition root. It holds the one state
// (state.js), feeds it every server message and page event through the
// reducer, lets each view render the result, and carries out the effects the
// reducer asks for (the socket, timers, storage, toasts, focus). Views never
// change the state themselves: they dispatch events.
//
//   protocol.js   messages in and out, the socket URL, table codes
//   state.js      the state, the reducer and what views ask of the state
//   texts.js      words for server texts, cards, presence, the last move
//   deck.js       card data, the standard rules' hint, the hand's order
//   layout.js     geometry (a long hand's overlap)
//   backoff.js    reconnect delays
//   houserules.js play-test summaries in rule texts, adopt policy, repair findings
//   rulegen.js    the rule-writing and rule-book runs over HTTP, reported as events
//   rulebook.js   the rule book's catalogue, the winner's pick, what the server offers
//   movelog.js    the move log's lines, the moves missed, the score
//   net.js        the WebSocket; seat_tokens.js the seat tokens in localStorage
//   views/*.js    one part of the page each; none imports another
import { Connection } from './net.js';
import { $ } from './dom.js';
import { newPlayerId, parseCode, readFrame } from './protocol.js';
import { initialState, reduce, shouldRetry } from './state.js';
import { SeatStore } from './seat_tokens.js';
import { writeRule, applyRecipe } from './rulegen.js';
import { loadBook } from './rulebook.js';
import { mountConnection } from './views/connection.js';
import { mountLobby } from './views/lobby.js';
import { mountTable } from './views/table.js';
import { mountSeats } from './views/seats.js';
import { mountHand, focusDealtHand, focusDrawnCard } from './views/hand.js';
import { mountRules } from './views/rules.js';
import { mountDialogs } from './views/dialogs.js';
import { mountPropose } from './views/propose.js';
import { mountLog } from './views/log.js';
import { toast, clearToasts } from './views/toasts.js';

// The player id lives for the tab, so a reload comes back as the same player.
function tabPlayerId() {
  let id = sessionStorage.getItem('zelmo.playerId');
  if (!id) {
    id = newPlayerId();
    sessionStorage.setItem('zelmo.playerId', id);
  }
  return id;
}

let state = initialState({
  me: tabPlayerId(),
  gameId: parseCode(new URLSearchParams(location.search).get('game') || ''),
  handSort: localStorage.getItem('zelmo.handSort') === 'suit' ? 'suit' : 'dealt',
});

// Events raised while one is being handled (a socket status change from an
// effect, say) wait their turn, so each reduction sees the one before it.
const pending = [];
let handling = false;

function dispatch(event) {
  pending.push(event);
  if (handling) return;
  handling = true;
  try {
    while (pending.length) {
      const { state: next, effects } = reduce(state, pending.shift());
      if (next !== state) {
        state = next;
        render(state);
      }
      for (const e of effects) run(e);
    }
  } finally {
    handling = false;
  }
}

const seats = new SeatStore(localStorage);
const conn = new Connection({
  onMessage: (text) => {
    const msg = readFrame(text);
    // A presence's countdown runs from when it came.
    if (msg?.type === 'presence') msg.at = performance.now();
    if (msg) dispatch(msg);
  },
  onStatus: (status) => dispatch({ type: 'status', status }),
  onOpen: () => dispatch({ type: 'open' }),
  shouldRetry: () => shouldRetry(state),
  // The basic server knows no ping; before the first update nobody is seated.
  heartbeat: () => state.protocol === 'zelmo',
});
document.addEventListener('visibilitychange', () => dispatch({ type: 'visibility', hidden: document.hidden }));

const views = [
  mountConnection(dispatch),
  mountLobby(dispatch, sessionStorage.getItem('zelmo.name') || localStorage.getItem('zelmo.lastName') || ''),
  mountTable(dispatch),
  mountSeats(dispatch),
  mountHand(dispatch),
  mountRules(dispatch),
  mountDialogs(dispatch),
  mountPropose(dispatch),
  mountLog(dispatch),
];

function render(s) {
  for (const view of views) view(s);
}

// ---------- effects ----------

const timers = new Map();
const TIMER_EVENTS = {
  rejoin: 'rejoinTimeout', seatWait: 'seatWaitTimeout', move: 'moveTimeout', nextGame: 'nextGameTimeout', poll: 'pollTimeout',
};

function run(e) {
  switch (e.fx) {
    case 'send':
      conn.send(e.msg, { queue: e.queue });
      break;
    case 'setGame':
      conn.setGame(e.game, { keep: e.keep });
      break;
    case 'timer':
      clearTimeout(timers.get(e.name));
      timers.set(e.name, setTimeout(() => dispatch({ type: TIMER_EVENTS[e.name] }), e.ms));
      break;
    case 'cancel':
      clearTimeout(timers.get(e.name));
      timers.delete(e.name);
      break;
    case 'toast':
      toast(e.text, e.kind, e.detail);
      break;
    case 'clearToasts':
      clearToasts();
      break;
    case 'findSeat':
      seats.find(e.game, state.me).then(({ seat, held }) => dispatch({ type: 'seatFound', game: e.game, seat, held }));
      break;
    case 'fetchConnections':
      fetchConnections(e.game).then((live) => dispatch({ type: 'connections', gameId: e.game, live }));
      break;
    case 'holdSeat':
      seats.hold(e.seat);
      break;
    case 'saveSeat':
      seats.save(e.seat.game, e.seat.player, e.seat.token, e.seat.name);
      break;
    case 'dropSeat':
      seats.remove(e.game, e.player);
      break;
    case 'session':
      // Storage may be full or switched off: the page goes on without it.
      try { sessionStorage.setItem(e.key, e.value); } catch { /* kept in memory only */ }
      break;
    case 'local':
      try { localStorage.setItem(e.key, e.value); } catch { /* kept in memory only */ }
      break;
    case 'url':
      history.replaceState(null, '', e.game ? `/?game=${encodeURIComponent(e.game)}` : '/');
      break;
    case 'focus':
      if (e.soft && document.activeElement && document.activeElement !== document.body) break;
      if (e.target === 'hand-deal') focusDealtHand();
      else if (e.target === 'hand-drawn') focusDrawnCard(e.index);
      else $(e.target)?.focus();
      break;
    case 'generate':
      writeRule(e, { dispatch, stale: () => state.proposal.gen !== e.gen });
      break;
    case 'applyRecipe':
      applyRecipe(e, { dispatch, stale: () => state.proposal.gen !== e.gen });
      break;
    case 'loadBook':
      loadBook(fetch.bind(globalThis)).then(
        (book) => dispatch({ type: 'bookLoaded', ...book }),
        () => dispatch({ type: 'bookFailed' }),
      );
      break;
    default:
      break;
  }
}

// The basic server's seats with a live connection, as a Map from player
// id to true/false; null when it cannot say (no such route, no such table).
async function fetchConnections(game) {
  try {
    const r = await fetch(`/api/connections?game_id=${encodeURIComponent(game)}`, { cache: 'no-store' });
    if (!r.ok) return r.status === 404 ? null : new Map();
    const body = await r.json();
    return new Map((Array.isArray(body.players) ? body.players : []).map((p) => [String(p.id), p.connected === true]));
  } catch {
    return new Map(); // a passing network fault: asked again later
  }
}

function readJson(storage, key) {
  try {
    return JSON.parse(storage.getItem(key) || 'null');
  } catch {
    return null;
  }
}

// ---------- start ----------

async function start() {
  // The basic server cannot give a seat back: warn before a reload loses it.
  addEventListener('beforeunload', (ev) => {
    if (state.joined && state.model?.protocol === 'basic' && state.model.state !== 'ended') ev.preventDefault();
  });
  render(state);
  const game = state.gameId;
  const found = game ? await seats.find(game, state.me) : { seat: null, held: null };
  const seen = readJson(sessionStorage, 'zelmo.seenMoves');
  dispatch({
    type: 'boot',
    seat: found.seat,
    held: found.held,
    seenMoves: seen && seen.game === game ? seen.moves : null,
    keptRule: sessionStorage.getItem('zelmo.keptRule') || '',
    joinedBefore: !!game && sessionStorage.getItem('zelmo.joined') === game,
    savedName: sessionStorage.getItem('zelmo.name') || '',
    savedProtocol: sessionStorage.getItem('zelmo.protocol') || '',
  });
  conn.connect(state.gameId);
}

start();
