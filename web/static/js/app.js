// The Zelmo browser client: the composition root. It owns the state the
// page remembers (`ui`), the connection and the seat, turns server messages
// into that state and lets the lobby, table, moves and rule-proposal
// modules draw it. Everything the table shows is derived from the last
// "update" (see model.js).
import { Connection } from './net.js';
import { $ } from './dom.js';
import {
  detectProtocol, normalizeGame, normalizeRule, newPlayerId, parseCode, friendlyError, readPresence, lastMove,
  splitRuleText, MAX_SEATS,
} from './model.js';
import { SeatStore } from './seats.js';
import { Lobby } from './lobby.js';
import { renderTable, showTable } from './table.js';
import { Moves } from './moves.js';
import { RuleProposal } from './propose.js';
import { toast, clearToasts } from './toasts.js';

// How long a "rejoin" may go unanswered before we give up on the seat.
const REJOIN_TIMEOUT_MS = 6000;
// How long after joining we wait for a seat token before deciding that the
// server has no bots (older servers never send one).
const SEAT_TOKEN_WAIT_MS = 1500;

// The player id lives for the tab, so a reload comes back as the same player.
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
  gameId: parseCode(new URLSearchParams(location.search).get('game') || ''),
  joined: false,
  joining: false,
  protocol: null, // fixed by the first update we see
  model: null,
  nextRules: null, // {rules, script} from "rules_updated", for the next game
  pendingUpperIndex: -1,
  lastTopKey: '',
  updates: 0, // count of updates seen, exposed on the table for tests
  seat: null, // {game, player, token} once a v2 server gave us a seat token
  presence: new Map(), // player id -> {bot, connected}, from "presence"
  lastMove: '',
  myAnswer: '',
  botPlan: 0, // bots still to seat before "Play against bots" starts the game
  botsAsked: false,
  status: 'connecting',
  resuming: false, // a "rejoin" is on its way
  freshView: false, // the next update follows a rejoin, not a move
  takenOver: false, // another tab or window took our seat
  seatLost: false, // reloaded on a server that cannot give the seat back
  online: false, // connected and seated as far as we know: the table takes input
  handSort: localStorage.getItem('zelmo.handSort') === 'suit' ? 'suit' : 'dealt',
};

const seats = new SeatStore(localStorage);
let rejoinTimer = 0;
let seatWaitTimer = 0;

const conn = new Connection({
  onMessage: handleMessage,
  onStatus: showConnStatus,
  onOpen: onConnectionOpen,
  shouldRetry: () => !ui.takenOver && (!ui.joined || !!ui.seat || canJoinAgain()),
});

const send = (msg) => conn.send(msg);
const proposal = new RuleProposal({
  getGameId: () => ui.gameId,
  getWinnerName: () => (ui.model?.winner ? ui.model.winner.name : ui.name),
  getPlayers: () => ui.model?.players.length || 2,
  send: (msg) => send({ ...msg, game_id: ui.gameId, player_id: ui.me }),
});
const moves = new Moves({ ui, send, toast, render, proposal });
const lobby = new Lobby(ui, { create, join });

// ---------- the seat ----------

// Without a seat token, only a waiting zelmo table lets the same player id
// join again (the basic server would seat it twice; a running table refuses).
function canJoinAgain() {
  return ui.model?.protocol === 'zelmo' && ui.model.state === 'waiting';
}

function useSeat(seat) {
  ui.seat = seat;
  ui.me = seat.player;
  sessionStorage.setItem('zelmo.playerId', seat.player);
  if (seat.name) ui.name = seat.name;
  seats.hold(seat);
}

function sendRejoin() {
  ui.resuming = true;
  ui.freshView = true;
  ui.takenOver = false;
  ui.joining = !ui.joined;
  clearTimeout(rejoinTimer);
  rejoinTimer = setTimeout(() => rejoinFailed('no answer'), REJOIN_TIMEOUT_MS);
  conn.send({ type: 'rejoin', game_id: ui.gameId, player_id: ui.me, token: ui.seat.token });
  updateLiveness();
}

function rejoinFailed(reason) {
  clearTimeout(rejoinTimer);
  ui.resuming = false;
  ui.joining = false;
  if (reason !== 'no answer') seats.remove(ui.gameId, ui.me);
  ui.seat = null;
  const text = reason === 'game not found'
    ? 'That table no longer exists (the server may have restarted). Create a new table.'
    : reason === 'no answer' ? 'The server did not give your seat back. Try joining again.'
      : friendlyError(reason).text;
  backToLobby(text);
}

function backToLobby(error) {
  lobby.showNote('');
  ui.joined = false;
  ui.model = null;
  ui.presence = new Map();
  moves.closeDialogs();
  lobby.show();
  lobby.showError(error);
  updateLiveness();
}

function sendJoin() {
  ui.joining = true;
  sessionStorage.setItem('zelmo.name', ui.name);
  conn.send({ type: 'join', game_id: ui.gameId, player_id: ui.me, player_name: ui.name }, { queue: true });
  lobby.render();
}

function onConnectionOpen() {
  if (ui.seat && !ui.takenOver) sendRejoin();
  else if (ui.joined && canJoinAgain()) sendJoin();
  updateLiveness();
}

// ---------- lobby actions ----------

function create(bots) {
  ui.botPlan = bots;
  ui.botsAsked = false;
  ui.gameId = '';
  ui.seat = null;
  ui.joining = true;
  // A new table is made on a connection that names none (any instance).
  conn.setGame('');
  conn.send({ type: 'create' }, { queue: true });
  lobby.render();
}

async function join(code) {
  ui.gameId = code;
  conn.setGame(code);
  const seat = await seats.free(code, ui.me);
  if (seat) {
    useSeat(seat);
    if (conn.open) sendRejoin();
    return;
  }
  sendJoin();
}

// ---------- messages from the server ----------

function handleMessage(msg) {
  switch (msg.type) {
    case 'created':
      if (typeof msg.game_id === 'string' && msg.game_id && ui.joining && !ui.gameId) {
        ui.gameId = msg.game_id;
        // This connection reached the instance that minted the id.
        conn.setGame(ui.gameId, { keep: true });
        sendJoin();
      }
      break;
    case 'update':
      if (msg.game && typeof msg.game === 'object') onUpdate(msg.game);
      break;
    case 'seat':
      onSeat(msg);
      break;
    case 'presence':
      if (msg.game_id === ui.gameId) {
        ui.presence = readPresence(msg);
        render();
      }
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
  if (ui.gameId && game.id && game.id !== ui.gameId) return;
  clearTimeout(rejoinTimer);
  ui.resuming = false;
  moves.settle();
  if (!ui.protocol) ui.protocol = detectProtocol(game);
  const model = normalizeGame(game, ui.me, ui.protocol);
  ui.updates++;
  const prev = ui.model;
  ui.model = model;
  // After a rejoin the difference may span many moves: no line for it.
  const line = ui.freshView ? '' : lastMove(prev, model, { myAnswer: ui.myAnswer, presence: ui.presence });
  if (line) ui.lastMove = line;
  else if (model.state === 'waiting' || ui.freshView) ui.lastMove = '';
  ui.freshView = false;
  let firstView = false;
  if (!ui.joined) {
    ui.joined = true;
    ui.joining = false;
    sessionStorage.setItem('zelmo.joined', ui.gameId);
    sessionStorage.setItem('zelmo.protocol', model.protocol);
    history.replaceState(null, '', `/?game=${encodeURIComponent(ui.gameId)}`);
    lobby.showNote('');
    showTable(ui);
    firstView = true;
    if (ui.botPlan > 0 && !ui.seat) {
      clearTimeout(seatWaitTimer);
      seatWaitTimer = setTimeout(noBotsHere, SEAT_TOKEN_WAIT_MS);
    }
  }
  // A new deal: the pending rule list is now the list in force.
  if (prev && prev.state !== 'playing' && model.state === 'playing') {
    ui.nextRules = null;
    proposal.reset();
    clearToasts(); // notes about the last game are stale now
  }
  if (model.state === 'ended' && prev?.state !== 'ended') proposal.reset();
  if (ui.botPlan > 0 && ui.botsAsked && model.state === 'waiting' && model.players.length >= Math.min(MAX_SEATS, ui.botPlan + 1)) {
    ui.botPlan = 0;
    moves.sendStart();
  }
  render();
  moves.placeFocus(prev);
  // A new table: the invite link is what the player needs next.
  if (firstView && model.state === 'waiting' && ui.botPlan === 0) $('copy-btn').focus();
}

function onSeat(msg) {
  if (msg.game_id !== ui.gameId || msg.player_id !== ui.me || typeof msg.token !== 'string') return;
  useSeat({ game: ui.gameId, player: ui.me, token: msg.token, name: ui.name });
  seats.save(ui.gameId, ui.me, msg.token, ui.name);
  clearTimeout(seatWaitTimer);
  if (ui.botPlan > 0 && !ui.botsAsked && ui.model?.state === 'waiting') {
    ui.botsAsked = true;
    for (let i = 0; i < ui.botPlan && ui.model.players.length + i < MAX_SEATS; i++) send({ type: 'add_bot', game_id: ui.gameId });
  }
  render();
}

function noBotsHere() {
  if (ui.seat || ui.botPlan === 0) return;
  ui.botPlan = 0;
  toast('This server has no bots. Share the link to invite other players.', 'error');
  render();
}

function onError(text) {
  moves.settle();
  if (ui.resuming && (text === 'invalid seat token' || text === 'game not found')) {
    rejoinFailed(text);
    return;
  }
  if (text === 'seat taken over by another connection') {
    ui.takenOver = true;
    moves.closeDialogs();
    updateLiveness();
    return;
  }
  if (ui.botPlan > 0) ui.botPlan = 0;
  if (!ui.joined) {
    ui.joining = false;
    const f = friendlyError(text);
    lobby.showError(f.text, f.detail);
    lobby.render();
    return;
  }
  if (proposal.onServerError(text)) return;
  const f = friendlyError(text);
  toast(f.text, 'error', f.detail);
  render();
}

function onRulesUpdated(msg) {
  const rules = Array.isArray(msg.rules) ? msg.rules.map(normalizeRule) : [];
  ui.nextRules = { rules, script: typeof msg.script === 'string' ? msg.script : '' };
  proposal.onRulesUpdated();
  const newest = rules[rules.length - 1];
  if (newest) {
    const { description } = splitRuleText(newest.description);
    toast(`New house rule by ${newest.proposedBy}: “${description}” — applies from the next game.`, 'info');
  }
  render();
}

// ---------- drawing ----------

function render() {
  const m = ui.model;
  if (!m) return;
  updateLiveness(); // the question dialog below opens only on a live table
  renderTable(ui);
  moves.renderChoice();
  const zelmo = m.protocol === 'zelmo';
  const iWon = zelmo && m.state === 'ended' && m.winner && m.winner.id === ui.me;
  proposal.setVisible(!!iWon);
  const wait = $('propose-wait');
  wait.hidden = !(zelmo && m.state === 'ended' && m.winner && !iWon);
  if (!wait.hidden) {
    wait.textContent = ui.nextRules
      ? `${m.winner.name} has added a house rule for the next game.`
      : `${m.winner.name} may add a house rule for the next game.`;
  }
  updateLiveness();
}

// The table takes input only while the connection is up and our seat is
// ours; otherwise it is inert (nothing focusable, nothing clickable) under
// a note that says why.
function updateLiveness() {
  ui.online = ui.status === 'open' && !ui.resuming && !ui.takenOver;
  const table = $('table');
  const inert = ui.joined && !ui.online;
  table.inert = inert;
  table.classList.toggle('offline', inert);
  table.dataset.online = String(ui.online);
  const note = $('offline-note');
  note.hidden = !inert;
  $('take-back-btn').hidden = !ui.takenOver;
  if (inert) {
    moves.closeDialogs();
    $('offline-text').textContent = ui.takenOver ? 'This seat is now open in another tab or window.'
      : ui.status === 'closed' ? 'Connection to the server was lost. Reload the page to reconnect.'
        : ui.resuming && ui.status === 'open' ? 'Taking your seat back…' : 'Reconnecting…';
    note.dataset.kind = ui.takenOver ? 'moved' : ui.status;
  }
}

function showConnStatus(status) {
  const was = ui.status;
  ui.status = status;
  // A rejoin lost with its socket is sent again on the next one.
  if (status !== 'open') clearTimeout(rejoinTimer);
  const s = $('conn-status');
  s.dataset.status = status;
  s.querySelector('.conn-text').textContent = {
    open: 'Online', connecting: 'Connecting…', reconnecting: 'Reconnecting…', closed: 'Disconnected',
  }[status];
  if (status === 'closed' && was !== 'closed') toast('Connection to the server was lost. Reload the page to reconnect.', 'error');
  updateLiveness();
}

// ---------- start ----------

async function start() {
  $('take-back-btn').addEventListener('click', () => {
    if (ui.seat && conn.open) sendRejoin();
  });
  // The basic server cannot give a seat back: warn before a reload loses it.
  addEventListener('beforeunload', (ev) => {
    if (ui.joined && ui.model?.protocol === 'basic' && ui.model.state !== 'ended') ev.preventDefault();
  });
  lobby.render();
  if (ui.gameId) {
    const seat = await seats.free(ui.gameId, ui.me);
    if (seat) {
      useSeat(seat);
      ui.joining = true;
      lobby.showNote('Taking your seat back…');
      lobby.render();
    } else if (sessionStorage.getItem('zelmo.joined') === ui.gameId && sessionStorage.getItem('zelmo.name')) {
      ui.name = sessionStorage.getItem('zelmo.name');
      if (sessionStorage.getItem('zelmo.protocol') === 'basic') {
        ui.seatLost = true;
        lobby.showNote('You had a seat at this table before the page was reloaded. This server cannot give a seat back: '
          + 'joining again would seat you a second time. Create a new table, or join only if you were not seated.');
      } else {
        sendJoin();
      }
    }
  }
  lobby.render();
  if (!ui.joining) $('name-input').focus();
  conn.connect(ui.gameId);
}

start();
