// The client's state and the one reducer that changes it.
//
// `reduce(state, event)` takes a message from the server (as protocol.js
// read it) or something that happened on the page (a click, a timer, the
// socket's status) and returns the next state and a list of effects: plain
// objects saying what the app must do (send a message, start a timer, save a
// seat token, show a toast, move the focus). The reducer touches no DOM, no
// storage and no clock, so every rule of the client is a node test away;
// the views render from the state and turn clicks into events.
//
// Effects, each {fx, ...}:
//   send {msg, queue}        the socket (queue: wait for it to open)
//   setGame {game, keep}     point the socket at a table
//   timer {name, ms}, cancel {name}   one timer per name: rejoin, seatWait, move,
//                            nextGame (try a refused join again), poll (basic seats)
//   fetchConnections {game}  which seats of a basic table are connected; answers "connections"
//   url {game}               the page's address names the table ('' : the lobby's)
//   toast {text, kind, detail}, clearToasts
//   findSeat {game}          look for a stored seat token; answers "seatFound"
//   holdSeat {seat}, saveSeat {seat}, dropSeat {game, player}
//   session {key, value}, local {key, value}   sessionStorage, localStorage
//   focus {target, index, soft}   an element id, or 'hand-deal' / 'hand-drawn';
//                            soft: only when nothing else has the focus
//   generate {gen, prompt, gameId, winnerName, players}   the rule-writing run
//   loadBook                 what the server offers; answers "bookLoaded" or "bookFailed"
//   applyRecipe {gen, gameId, recipe, params, players}     the rule book's run
import { MAX_SEATS, out, detectProtocol, normalizeGame, parseCode } from './protocol.js';
import { cardLabel, friendlyError, lastMove } from './texts.js';
import { standardCanPlay, standardRulesApply } from './deck.js';
import { unseenMoves } from './movelog.js';
import { adoptPolicy, splitRuleText, summaryHead } from './houserules.js';
import { pickParams, settlePick } from './rulebook.js';
import { reconnectDelay } from './backoff.js';

// How long a "rejoin" may go unanswered before we give up on the seat.
export const REJOIN_TIMEOUT_MS = 6000;
// How long after joining we wait for a seat token before deciding that the
// server has no bots (older servers never send one).
export const SEAT_TOKEN_WAIT_MS = 1500;
// A move waits for the server's answer this long at most before the hand
// takes clicks again (the answer normally comes within milliseconds).
export const MOVE_TIMEOUT_MS = 5000;
// A join refused while the table plays (or is full) is tried again this
// often while the visitor waits for the next game, at most NEXT_GAME_TRIES times.
export const NEXT_GAME_RETRY_MS = 5000;
export const NEXT_GAME_TRIES = 720;
// How often the page asks the basic server which seats are still connected.
export const SEAT_POLL_MS = 3000;

// The error codes of a version 2 server that the client acts on.
export const CODES = {
  notFound: 'not_found', invalidToken: 'invalid_token', seatTaken: 'seat_taken', refused: 'refused',
  overtaken: 'overtaken',
};
const SCRIPT_CODES = new Set(['script_error', 'timed_out', 'over_memory', 'throttled']);

// The error code of a table whose server is not reachable right now (in a
// cluster, while the instance that holds it restarts): the seat is kept and
// taken back later.
export const TABLE_UNAVAILABLE = 'table_unavailable';

// A number in [0, 1) that differs from player to player and from try to
// try, but not from run to run (the reducer stays pure): the spread of the
// back-off, so that the seats of a restarted server do not all come back at
// the same instant.
export function spreadOf(key) {
  let h = 2166136261;
  for (let i = 0; i < key.length; i++) h = Math.imul(h ^ key.charCodeAt(i), 16777619);
  return (h >>> 0) / 2 ** 32;
}

// Milliseconds before try `attempt` (0 for the first) to take the seat of
// `player` back from an unavailable table.
export function unavailableDelay(player, attempt) {
  return reconnectDelay(attempt, () => spreadOf(`${player}:${attempt}`));
}

export function initialState({ me, gameId = '', handSort = 'dealt' }) {
  return {
    me,
    name: '',
    gameId,
    joined: false,
    joining: false,
    protocol: null, // fixed by the first update we see
    model: null, // the last "update", normalized (protocol.js)
    nextRules: null, // {rules, script} from "rules_updated", for the next game
    ruleReports: [], // the rules of the last "rules_updated", with their play-test reports
    updates: 0, // count of updates seen, exposed on the table for tests
    seat: null, // {game, player, token, name} once a v2 server gave us a seat token
    presence: new Map(), // player id -> {bot, connected, autoMoveMs}, from "presence"
    presenceAt: 0, // when that "presence" came (the app's clock): the countdown starts there
    basicLive: null, // basic server: player id -> connected, from its connections route
    heldSeat: null, // a stored seat of this table open in another tab: "Play here" takes it
    joinRefused: false, // the last join was refused (playing or full): "Join the next game" is offered
    nextGameWait: 0, // joins sent while waiting for the next game (0: not waiting)
    leaveAsk: false, // "leave?" asked while a game is being played
    hidden: false, // the tab is in the background: moves are not seen
    seenMoves: null, // the table's recent moves as last seen (recent_moves)
    awayNote: [], // the moves made while the player looked away, until dismissed
    logOpen: false, // the move log's drawer (on phones)
    keptRule: '', // a rule overtaken by a new deal, offered again at the next win
    sentRule: '', // the words of the rule being adopted
    lastMove: '',
    myAnswer: '',
    botPlan: 0, // bots still to seat before "Play against bots" starts the game
    botsAsked: false,
    status: 'connecting', // the socket: connecting | open | reconnecting | closed
    resuming: false, // a "rejoin" is on its way
    unavailable: 0, // answers "table unavailable" since the seat was last back
    retryDue: false, // the "rejoin" timer means: try the table again
    freshView: false, // the next update follows a rejoin, not a move
    takenOver: false, // another tab or window took our seat
    seatLost: false, // reloaded on a server that cannot give the seat back
    handSort,
    moving: false, // a move awaits the server's answer: the hand takes no clicks
    focusAfter: null, // {kind: 'deal'} | {kind: 'draw', handSize}
    suitPick: null, // {index}: the upper whose suit the player is naming
    answered: '', // the question we answered, hidden until the server moves on
    againAsk: null, // {question}: "deal again?" asked before cutting a house rule short
    lobby: { note: '', error: '', detail: '', seq: 0 },
    proposal: freshProposal(0, 0),
    // The rule book, loaded when we first win. status: unloaded | loading |
    // ready | failed; `ruleGeneration` false when the server cannot write
    // rules from plain words; `pick` the recipe and values chosen.
    book: { status: 'unloaded', recipes: [], ruleGeneration: true, pick: settlePick([]) },
  };
}

// The winner's house-rule flow. phase: idle | loading | testing | repairing
// | result | adopting | adopted. `source` says where the rule comes from:
// 'words' (the rules assistant) or 'book' (a recipe). `gen` tells a run's
// answers from a later run's; `inputEpoch` changes when the rule text box
// is to be emptied.
// `prompt`: the winner's words for the rule being written; `draft`: words
// to fill the rule box with when it is emptied (a rule kept from last time).
function freshProposal(gen, inputEpoch) {
  return {
    phase: 'idle', source: 'words', gen, inputEpoch, result: null, report: null, untested: '', repaired: false, prompt: '', draft: '',
    confirming: false, message: { text: '', kind: 'error', detail: '' },
  };
}

// ---------- what the views ask of the state ----------

export function isMyTurn(m) {
  return m.state === 'playing' && m.myIndex >= 0 && m.currentIndex === m.myIndex;
}

export function playerName(m, id) {
  const p = m.players.find((x) => x.id === id);
  return p ? p.name : 'A player';
}

// Connected and seated as far as we know: the table takes input.
export function isOnline(s) {
  return s.status === 'open' && !s.resuming && !s.takenOver;
}

// Without a seat token, only a waiting zelmo table lets the same player id
// join again (the basic server would seat it twice; a running table refuses).
export function canJoinAgain(s) {
  return s.model?.protocol === 'zelmo' && s.model.state === 'waiting';
}

function sameRules(a, b) {
  return a.length === b.length && a.every((r, i) => r.description === b[i].description && r.proposedBy === b[i].proposedBy);
}

// The rules the next game uses when they differ from those in force (a
// house rule adopted since the deal), else null.
export function pendingRules(s) {
  const m = s.model;
  if (!s.nextRules || !m || m.protocol !== 'zelmo') return null;
  return sameRules(s.nextRules.rules, m.activeRules) ? null : s.nextRules.rules;
}

// The hand indices that can be played now: the server's word when it
// gives one, else the standard rules' hint when they apply; null when not
// known (a house rule on a server that does not say).
export function playableNow(m) {
  if (!isMyTurn(m) || m.pendingChoice) return null;
  if (m.playable) return m.playable;
  if (!standardRulesApply(m)) return null;
  return m.myHand.map((c, i) => (standardCanPlay(c, m) ? i : -1)).filter((i) => i >= 0);
}

// Whether another player won and may still add a house rule: a person
// still seated (a bot never writes one, a winner who left cannot).
export function winnerMayWrite(s) {
  const m = s.model;
  const w = m?.winner;
  if (!w || m.protocol !== 'zelmo' || m.state !== 'ended' || w.id === s.me) return false;
  return m.players.some((p) => p.id === w.id) && !s.presence.get(w.id)?.bot;
}

// Seated players may take bots off a table between games.
export function canRemoveBots(s) {
  const m = s.model;
  return !!(s.seat && m && m.protocol === 'zelmo' && m.myIndex >= 0 && m.state !== 'playing' && isOnline(s));
}

// Whether a dropped socket is worth opening again.
export function shouldRetry(s) {
  return !s.takenOver && (!s.joined || !!s.seat || canJoinAgain(s));
}

export function iWon(s) {
  const m = s.model;
  return !!(m && m.protocol === 'zelmo' && m.state === 'ended' && m.winner && m.winner.id === s.me);
}

// What the winner may do with the proposal: a server that could not
// play-test it allows adopting after a warning.
export function proposalPolicy(p) {
  return adoptPolicy(p.report?.verdict || (p.untested ? 'warn' : ''));
}

// A proposal that was made but not adopted (deal again would drop it).
export function hasUnadoptedRule(p) {
  return ['loading', 'testing', 'repairing', 'result', 'adopting'].includes(p.phase);
}

export function choiceKey(pc) {
  return `${pc.prompt}\u0000${pc.options.join('\u0000')}`;
}

// ---------- the reducer ----------

export function reduce(state, event) {
  const step = new Step(state);
  const handle = HANDLERS[event?.type];
  if (handle) handle(step, event);
  const s = step.s;
  // Dialogs that act on the table close while it takes no input.
  if ((s.suitPick || s.againAsk || s.leaveAsk) && !(s.joined && isOnline(s))) step.set({ suitPick: null, againAsk: null, leaveAsk: false });
  return { state: step.s, effects: step.fx };
}

// One reduction in progress: the state so far and the effects asked for.
class Step {
  constructor(s) {
    this.s = s;
    this.fx = [];
  }

  set(patch) {
    this.s = { ...this.s, ...patch };
  }

  proposal(patch) {
    this.set({ proposal: { ...this.s.proposal, ...patch } });
  }

  do(effect) {
    this.fx.push(effect);
  }

  // True when the message leaves now (or, with `queue`, once the socket opens).
  send(msg, queue = false) {
    this.do({ fx: 'send', msg, queue });
    return queue || this.s.status === 'open';
  }

  toast(text, kind = 'info', detail = '') {
    this.do({ fx: 'toast', text, kind, detail });
  }

  focus(target, index) {
    this.do(index === undefined ? { fx: 'focus', target } : { fx: 'focus', target, index });
  }

  // `seq` tells the view to write (and so announce) the error again.
  lobbyError(text, detail = '') {
    const l = this.s.lobby;
    this.set({ lobby: { ...l, error: text, detail, seq: l.seq + 1 } });
  }

  lobbyNote(note) {
    this.set({ lobby: { ...this.s.lobby, note } });
  }

  // ----- the seat -----

  useSeat(seat) {
    this.set({ seat, me: seat.player, name: seat.name || this.s.name });
    this.do({ fx: 'session', key: 'zelmo.playerId', value: seat.player });
    this.do({ fx: 'holdSeat', seat });
  }

  sendRejoin() {
    const s = this.s;
    this.set({ resuming: true, freshView: true, takenOver: false, joining: !s.joined, retryDue: false });
    this.do({ fx: 'timer', name: 'rejoin', ms: REJOIN_TIMEOUT_MS });
    this.send(out.rejoin(s.gameId, s.me, s.seat.token));
  }

  // The table's server is not reachable now: the seat stays, and a new
  // socket to the table (the proxy picks the server when a socket opens)
  // takes it back after a back-off.
  retryUnavailable() {
    const s = this.s;
    this.set({ resuming: true, unavailable: s.unavailable + 1, retryDue: true });
    this.do({ fx: 'timer', name: 'rejoin', ms: unavailableDelay(s.me, s.unavailable) });
    if (s.unavailable === 0) this.toast('The table’s server is restarting. Taking your seat back as soon as it is up…', 'info');
  }

  // A socket of its own to the table: pointing the connection away and back
  // replaces the socket (the first leaves it be, the second opens anew);
  // its "open" sends the rejoin.
  reopenTable() {
    this.set({ retryDue: false });
    this.do({ fx: 'setGame', game: '', keep: true });
    this.do({ fx: 'setGame', game: this.s.gameId, keep: false });
  }

  // `code`: the server's error code, or 'no answer'; `text` its words.
  rejoinFailed(code, text = '') {
    const s = this.s;
    this.do({ fx: 'cancel', name: 'rejoin' });
    this.set({ resuming: false, joining: false, seat: null });
    if (code !== 'no answer') this.do({ fx: 'dropSeat', game: s.gameId, player: s.me });
    const says = code === CODES.notFound
      ? 'That table no longer exists (the server may have restarted). Create a new table.'
      : code === 'no answer' ? 'The server did not give your seat back. Try joining again.'
        : friendlyError(text).text;
    this.backToLobby(says);
  }

  backToLobby(error) {
    this.set({ joined: false, model: null, presence: new Map(), basicLive: null, leaveAsk: false, awayNote: [] });
    this.do({ fx: 'cancel', name: 'poll' });
    this.lobbyNote('');
    this.lobbyError(error);
  }

  sendJoin() {
    const s = this.s;
    this.set({ joining: true, joinRefused: false });
    this.do({ fx: 'session', key: 'zelmo.name', value: s.name });
    this.send(out.join(s.gameId, s.me, s.name), true);
  }

  // A stored seat was found for the table (or none): take it back, offer
  // the one another tab has open, or join as a new player.
  takeSeat(seat, held) {
    if (seat) {
      this.useSeat(seat);
      this.set({ heldSeat: null, joining: true });
      // Sent now if the socket is already at this table, else on its open.
      if (this.s.status === 'open') this.sendRejoin();
      return;
    }
    if (held) {
      // One seat per person: a second tab does not join under a new id.
      this.set({ heldSeat: held, joining: false, name: held.name || this.s.name });
      this.lobbyNote(`You already have a seat at this table${held.name ? ` as ${held.name}` : ''}, open in another tab or `
        + 'window: “Play here” moves it to this tab.');
      this.focus('join-btn');
      return;
    }
    this.sendJoin();
  }

  // The name from the lobby's field, or '' after saying that one is needed.
  takeName(raw) {
    const name = String(raw ?? '').trim();
    if (!name) {
      this.lobbyError('Please enter your name first.');
      this.focus('name-input');
      return '';
    }
    this.lobbyError('');
    this.set({ name });
    this.do({ fx: 'local', key: 'zelmo.lastName', value: name });
    return name;
  }

  create(bots) {
    this.set({ botPlan: bots, botsAsked: false, gameId: '', seat: null, joining: true });
    // A new table is made on a connection that names none (any instance).
    this.do({ fx: 'setGame', game: '', keep: false });
    this.send(out.create(), true);
  }

  join(code, name) {
    if (!code) {
      this.lobbyError('Enter a table code or paste an invitation link.');
      this.focus('code-input');
      return;
    }
    if (!this.takeName(name)) return;
    this.set({ gameId: code });
    this.do({ fx: 'setGame', game: code, keep: false });
    this.do({ fx: 'findSeat', game: code });
  }

  // Marks the table's recent moves as seen, unless the page is in the
  // background; `returning` (a view after a reconnect, a reload or a hidden
  // tab) first keeps the moves made since they were last seen.
  seeMoves(returning) {
    const s = this.s;
    const moves = s.model?.recentMoves;
    if (!moves || s.hidden) return;
    if (returning && s.seenMoves) {
      const missed = unseenMoves(s.seenMoves, moves);
      if (missed.length) this.set({ awayNote: missed });
    }
    if (s.seenMoves === moves) return;
    this.set({ seenMoves: moves });
    this.do({ fx: 'session', key: 'zelmo.seenMoves', value: JSON.stringify({ game: s.gameId, moves }) });
  }

  // The seat is given up (or was taken away): back to a fresh lobby, the
  // seat's token forgotten.
  leftTable(note) {
    const s = this.s;
    this.do({ fx: 'dropSeat', game: s.gameId, player: s.me });
    for (const name of ['rejoin', 'move', 'poll', 'nextGame']) this.do({ fx: 'cancel', name });
    this.backToLobby('');
    this.set({ gameId: '', seat: null, resuming: false, joining: false, seenMoves: null, nextRules: null, ruleReports: [] });
    this.do({ fx: 'session', key: 'zelmo.joined', value: '' });
    this.do({ fx: 'setGame', game: '', keep: true });
    this.do({ fx: 'url', game: '' });
    this.lobbyNote(note);
    this.focus('name-input');
  }

  // ----- moves -----

  settle() {
    if (this.s.moving) this.set({ moving: false });
    this.do({ fx: 'cancel', name: 'move' });
  }

  sendMove(msg) {
    if (this.s.moving) return false;
    if (!this.send(msg)) return false;
    this.set({ moving: true });
    this.do({ fx: 'timer', name: 'move', ms: MOVE_TIMEOUT_MS });
    return true;
  }

  play(index, suit) {
    this.sendMove(out.play(this.s.gameId, this.s.me, index, suit));
  }

  sendStart() {
    if (this.send(out.start(this.s.gameId))) this.set({ focusAfter: { kind: 'deal' } });
  }

  // Keeps the keyboard focus on something useful after the view changed
  // under it: the cards after a deal, the new card after a draw.
  placeFocus(prev) {
    const { model: m, focusAfter: want } = this.s;
    if (!want || !m) return;
    if (want.kind === 'deal' && m.state === 'playing' && prev?.state !== 'playing') {
      this.set({ focusAfter: null });
      this.focus('hand-deal');
    } else if (want.kind === 'draw') {
      // The first update after a draw is its answer.
      this.set({ focusAfter: null });
      if (m.myHand.length > want.handSize) this.focus('hand-drawn', want.handSize);
    }
  }

  // ----- the house rule -----

  // A new game (or a new end of game) starts the flow afresh.
  resetProposal() {
    const p = this.s.proposal;
    this.set({ proposal: freshProposal(p.gen + 1, p.inputEpoch + 1) });
  }

  backToForm(clear) {
    const p = this.s.proposal;
    this.proposal({
      gen: p.gen + 1, inputEpoch: p.inputEpoch + (clear ? 1 : 0), result: null, report: null, phase: 'idle',
      confirming: false, message: { text: '', kind: 'error', detail: '' },
    });
    this.focus(p.source === 'book' ? 'recipe-select' : 'rule-input');
  }

  book(patch) {
    this.set({ book: { ...this.s.book, ...patch } });
  }

  // A run of either kind starts: a new `gen`, the panel waits for it. The
  // form goes away under the focus, so the panel's heading takes it until
  // the result moves it to the next action.
  startRun(source) {
    const gen = this.s.proposal.gen + 1;
    this.proposal({ gen, source, repaired: false, untested: '', message: { text: '', kind: 'error', detail: '' } });
    this.phase('loading');
    this.focus('propose-title');
    return gen;
  }

  proposalMessage(text, kind = 'error', detail = '') {
    this.proposal({ message: { text, kind, detail } });
  }

  phase(phase) {
    this.proposal({ phase, confirming: false });
  }
}

// An answer of the rule-writing run `ev.gen`, unless a later run replaced it.
function current(step, ev) {
  return ev.gen === step.s.proposal.gen;
}

const HANDLERS = {
  // ----- start and lobby -----

  // The page opened: `seat` is a stored seat token for the table in its
  // address; `joinedBefore` says this tab sat there before a reload.
  boot(step, { seat, held = null, joinedBefore, savedName, savedProtocol, seenMoves = null, keptRule = '' }) {
    if (Array.isArray(seenMoves)) step.set({ seenMoves });
    if (keptRule) step.set({ keptRule });
    if (seat) {
      step.useSeat(seat);
      step.set({ joining: true });
      step.lobbyNote('Taking your seat back…');
    } else if (held) {
      step.takeSeat(null, held);
    } else if (joinedBefore && savedName) {
      step.set({ name: savedName });
      if (savedProtocol === 'basic') {
        step.set({ seatLost: true });
        step.lobbyNote('Your seat was lost when the page reloaded: this server cannot give a seat back, and the others '
          + 'still see you seated. Create a new table and send them its link, or join this table again as a new player '
          + '(only before its game starts; the old seat stays).');
      } else {
        step.sendJoin();
      }
    }
    if (!step.s.joining) step.focus(step.s.seatLost ? 'create-btn' : 'name-input');
  },

  create(step, { name, bots = 0 }) {
    if (step.takeName(name)) step.create(bots);
  },

  join(step, { code, name }) {
    step.join(parseCode(code), name);
  },

  // Enter in the lobby form: the invitation (as its button says, also after
  // a lost seat), else the typed code, else a new table.
  lobbySubmit(step, { name, code }) {
    const s = step.s;
    if (s.heldSeat && s.heldSeat.game === s.gameId) HANDLERS.playHere(step);
    else if (s.joinRefused && s.gameId) HANDLERS.joinNext(step, { name });
    else if (s.gameId) step.join(s.gameId, name);
    else if (String(code ?? '').trim()) step.join(parseCode(code), name);
    else if (step.takeName(name)) step.create(0);
  },

  seatFound(step, { game, seat, held }) {
    if (game !== step.s.gameId) return;
    step.takeSeat(seat, held);
  },

  // "Play here": the seat open in another tab comes to this one.
  playHere(step) {
    const held = step.s.heldSeat;
    if (!held || held.game !== step.s.gameId) return;
    step.lobbyNote('Taking your seat…');
    step.takeSeat(held, null);
  },

  // "Join the next game": the refused join is sent again until a seat is free.
  joinNext(step, { name } = {}) {
    if (name !== undefined && !step.takeName(name)) return;
    const s = step.s;
    if (s.joined || !s.gameId || !s.name) return;
    step.set({ nextGameWait: 1 });
    step.lobbyError('');
    step.lobbyNote('This table is in the middle of a game. You will be seated as soon as it ends…');
    step.sendJoin();
    step.do({ fx: 'timer', name: 'nextGame', ms: NEXT_GAME_RETRY_MS });
  },

  nextGameTimeout(step) {
    const s = step.s;
    if (!s.nextGameWait || s.joined) return;
    if (s.nextGameWait >= NEXT_GAME_TRIES) {
      step.set({ nextGameWait: 0, joinRefused: true });
      step.lobbyNote('');
      step.lobbyError('The game at this table is still going on. Try again later.');
      return;
    }
    step.set({ nextGameWait: s.nextGameWait + 1 });
    step.sendJoin();
    step.do({ fx: 'timer', name: 'nextGame', ms: NEXT_GAME_RETRY_MS });
  },

  cancelNext(step) {
    if (!step.s.nextGameWait) return;
    step.set({ nextGameWait: 0, joining: false, joinRefused: true });
    step.do({ fx: 'cancel', name: 'nextGame' });
    step.lobbyNote('');
  },

  // ----- the connection -----

  status(step, { status }) {
    const was = step.s.status;
    step.set({ status });
    // A rejoin lost with its socket is sent again on the next one.
    if (status !== 'open') step.do({ fx: 'cancel', name: 'rejoin' });
    if (status === 'closed' && was !== 'closed') step.toast('Connection to the server was lost. Reload the page to reconnect.', 'error');
  },

  open(step) {
    const s = step.s;
    if (s.seat && !s.takenOver) step.sendRejoin();
    else if (s.joined && canJoinAgain(s)) step.sendJoin();
  },

  takeBack(step) {
    if (step.s.seat && step.s.status === 'open') step.sendRejoin();
  },

  rejoinTimeout(step) {
    if (step.s.retryDue && step.s.seat) step.reopenTable();
    else step.rejoinFailed('no answer');
  },

  // The page went to the background or came back: what happened meanwhile
  // is told on return.
  visibility(step, { hidden }) {
    const s = step.s;
    if (s.hidden === hidden) return;
    step.set({ hidden });
    if (!hidden) step.seeMoves(true);
  },

  awayDismiss(step) {
    if (step.s.awayNote.length) step.set({ awayNote: [] });
  },

  logToggle(step, { open }) {
    if (step.s.logOpen !== !!open) step.set({ logOpen: !!open });
  },

  // The basic server's answer to "which seats are connected" (null: it cannot tell).
  connections(step, { gameId, live }) {
    const s = step.s;
    if (gameId !== s.gameId || !s.joined || s.model?.protocol !== 'basic') return;
    if (!live) return; // an older server without the route: no more asking
    step.set({ basicLive: live });
    step.do({ fx: 'timer', name: 'poll', ms: SEAT_POLL_MS });
  },

  pollTimeout(step) {
    const s = step.s;
    if (s.joined && s.model?.protocol === 'basic') step.do({ fx: 'fetchConnections', game: s.gameId });
  },

  // No seat token came: the server has no bots.
  seatWaitTimeout(step) {
    if (step.s.seat || step.s.botPlan === 0) return;
    step.set({ botPlan: 0 });
    step.toast('This server has no bots. Share the link to invite other players.', 'error');
  },

  moveTimeout(step) {
    if (step.s.moving) step.set({ moving: false });
  },

  // ----- messages from the server -----

  created(step, { gameId }) {
    const s = step.s;
    if (!s.joining || s.gameId) return;
    step.set({ gameId });
    // This connection reached the instance that minted the id.
    step.do({ fx: 'setGame', game: gameId, keep: true });
    step.sendJoin();
  },

  update(step, { game }) {
    let s = step.s;
    if (s.gameId && game.id && game.id !== s.gameId) return;
    step.do({ fx: 'cancel', name: 'rejoin' });
    step.settle();
    const protocol = s.protocol || detectProtocol(game);
    const model = normalizeGame(game, s.me, protocol);
    const prev = s.model;
    // After a rejoin the difference may span many moves: no line for it.
    const line = s.freshView ? '' : lastMove(prev, model, { myAnswer: s.myAnswer, presence: s.presence });
    step.set({
      resuming: false, unavailable: 0, retryDue: false, protocol, model, updates: s.updates + 1, freshView: false, answered: '',
      lastMove: line || (model.state === 'waiting' || s.freshView ? '' : s.lastMove),
    });
    step.seeMoves(s.freshView);
    let firstView = false;
    if (!s.joined) {
      step.set({ joined: true, joining: false, joinRefused: false, nextGameWait: 0, heldSeat: null });
      step.do({ fx: 'cancel', name: 'nextGame' });
      // The basic server has no presence: the page asks which seats are connected.
      if (model.protocol === 'basic') step.do({ fx: 'fetchConnections', game: s.gameId });
      step.do({ fx: 'session', key: 'zelmo.joined', value: s.gameId });
      step.do({ fx: 'session', key: 'zelmo.protocol', value: model.protocol });
      step.do({ fx: 'url', game: s.gameId });
      step.lobbyNote('');
      firstView = true;
      if (s.botPlan > 0 && !s.seat) step.do({ fx: 'timer', name: 'seatWait', ms: SEAT_TOKEN_WAIT_MS });
    }
    // A new deal: the pending rule list is now the list in force.
    if (prev && prev.state !== 'playing' && model.state === 'playing') {
      // A rule still being written or tested when someone dealt: the
      // winner's words are kept for the next win (an adopting one is kept
      // when the server answers "overtaken").
      const p = s.proposal;
      if (prev.winner?.id === s.me && p.prompt && hasUnadoptedRule(p) && p.phase !== 'adopting') {
        step.set({ keptRule: p.prompt });
        step.do({ fx: 'session', key: 'zelmo.keptRule', value: p.prompt });
        step.toast('A new game started before your rule was adopted. Your words are kept: they are filled in again at your next win.', 'error');
      }
      step.set({ nextRules: null });
      step.resetProposal();
      step.do({ fx: 'clearToasts' }); // notes about the last game are stale now
    }
    if (model.state === 'ended' && prev?.state !== 'ended') {
      step.resetProposal();
      // A rule that a new deal overtook last time is offered again.
      if (iWon(step.s) && step.s.keptRule) step.proposal({ draft: step.s.keptRule });
      // The hand and the draw button went away under the focus: the result takes it.
      if (prev?.state === 'playing') step.do({ fx: 'focus', target: 'winner-banner', soft: true });
      const { status } = step.s.book;
      if (iWon(step.s) && (status === 'unloaded' || status === 'failed')) {
        step.book({ status: 'loading' });
        step.do({ fx: 'loadBook' });
      }
    }
    s = step.s;
    if (s.botPlan > 0 && s.botsAsked && model.state === 'waiting' && model.players.length >= Math.min(MAX_SEATS, s.botPlan + 1)) {
      step.set({ botPlan: 0 });
      step.sendStart();
    }
    step.placeFocus(prev);
    // A new table: the invite link is what the player needs next.
    if (firstView && model.state === 'waiting' && step.s.botPlan === 0) step.focus('copy-btn');
  },

  seat(step, { gameId, playerId, token }) {
    const s = step.s;
    if (gameId !== s.gameId || playerId !== s.me || typeof token !== 'string') return;
    const seat = { game: s.gameId, player: s.me, token, name: s.name };
    step.useSeat(seat);
    step.do({ fx: 'saveSeat', seat });
    step.do({ fx: 'cancel', name: 'seatWait' });
    if (s.botPlan > 0 && !s.botsAsked && s.model?.state === 'waiting') {
      step.set({ botsAsked: true });
      for (let i = 0; i < s.botPlan && s.model.players.length + i < MAX_SEATS; i++) step.send(out.addBot(s.gameId));
    }
  },

  presence(step, { gameId, presence, at = 0 }) {
    if (gameId === step.s.gameId) step.set({ presence, presenceAt: at });
  },

  // Our "leave" was done (or the seat went some other way).
  left(step, { gameId, playerId }) {
    const s = step.s;
    if (gameId !== s.gameId || playerId !== s.me) return;
    step.leftTable(`You left table ${gameId}.`);
  },

  error(step, { text, code }) {
    step.settle();
    step.set({ answered: '' });
    const s = step.s;
    if (code === TABLE_UNAVAILABLE && s.seat && !s.takenOver) {
      step.retryUnavailable();
      return;
    }
    if (s.resuming && (code === CODES.invalidToken || code === CODES.notFound)) {
      step.rejoinFailed(code, text);
      return;
    }
    if (code === CODES.seatTaken) {
      step.set({ takenOver: true });
      return;
    }
    if (code === CODES.overtaken) {
      // A new deal came before our rule: it is kept for the next win.
      const kept = s.sentRule || s.proposal.result?.description || '';
      step.set({ keptRule: kept, sentRule: '' });
      step.do({ fx: 'session', key: 'zelmo.keptRule', value: kept });
      if (s.proposal.phase === 'adopting') step.phase('idle');
      step.toast('A new game started before your rule was set. Your rule is kept: it is filled in again at your next win.', 'error');
      return;
    }
    if (s.botPlan > 0) step.set({ botPlan: 0 });
    const f = friendlyError(text);
    if (!s.joined) {
      // Waiting for the next game: a refusal only means "not yet".
      if (s.nextGameWait && code === CODES.refused) return;
      step.set({ joining: false, joinRefused: code === CODES.refused, nextGameWait: 0 });
      step.do({ fx: 'cancel', name: 'nextGame' });
      step.lobbyNote('');
      step.lobbyError(f.text, f.detail);
      return;
    }
    // Errors that answer our "set_rule" belong in the proposal panel.
    if (s.proposal.phase === 'adopting') {
      step.phase('result');
      step.proposalMessage(SCRIPT_CODES.has(code) ? `The server refused this script. ${f.text}` : f.text, 'error', f.detail);
      step.focus('adopt-btn'); // it was disabled while the server answered
      return;
    }
    step.toast(f.text, 'error', f.detail);
  },

  rules_updated(step, { rules, script }) {
    const s = step.s;
    const known = s.nextRules?.rules || s.model?.activeRules || [];
    // An "update"'s rules carry no reports: the panel takes them from here.
    step.set({ nextRules: { rules, script }, ruleReports: rules });
    if (s.proposal.phase === 'adopting') {
      step.phase('adopted');
      step.proposalMessage('Adopted — the rule applies from the next game.', 'success');
      step.set({ sentRule: '', keptRule: '' });
      step.do({ fx: 'session', key: 'zelmo.keptRule', value: '' });
      step.focus('discard-btn'); // the adopt button is spent; adding another is next
    }
    const newest = rules[rules.length - 1];
    const pending = pendingRules(step.s);
    // After a reload the winner's own adopted rule is shown as adopted again.
    if (pending && newest && iWon(step.s) && step.s.proposal.phase === 'idle' && newest.proposedBy === step.s.name) {
      step.proposal({ result: { description: splitRuleText(newest.description).description, script } });
      step.phase('adopted');
      step.proposalMessage('Adopted — the rule applies from the next game.', 'success');
    }
    // The answer to a join or a rejoin repeats what the page knows: no news.
    const news = newest && !known.some((r) => r.description === newest.description && r.proposedBy === newest.proposedBy);
    if (news) {
      const { description } = splitRuleText(newest.description);
      const detail = newest.playtest ? `Play-tested: ${summaryHead(newest.playtest).head}` : '';
      step.toast(`New house rule by ${newest.proposedBy}: “${description}” — applies from the next game.`, 'info', detail);
    }
  },

  // ----- at the table -----

  cardClick(step, { index }) {
    const m = step.s.model;
    if (!m || m.state !== 'playing' || step.s.moving) return;
    const card = m.myHand[index];
    if (!card) return;
    if (step.s.awayNote.length) step.set({ awayNote: [] });
    if (m.pendingChoice) {
      step.toast(friendlyError('resolve pending choice first').text, 'error');
      return;
    }
    // The basic server refuses silently, so we say why ourselves.
    if (m.protocol === 'basic') {
      if (!isMyTurn(m)) {
        step.toast(friendlyError('not your turn').text, 'error');
        return;
      }
      if (!standardCanPlay(card, m)) {
        step.toast(`The ${cardLabel(card)} can’t be played now.`, 'error');
        return;
      }
    }
    const can = playableNow(m);
    if (card.value === 'upper' && (can ? can.includes(index) : true) && isMyTurn(m)) {
      step.set({ suitPick: { index } });
      return;
    }
    step.play(index, '');
  },

  suitPicked(step, { suit }) {
    const pick = step.s.suitPick;
    step.set({ suitPick: null });
    if (pick) step.play(pick.index, suit);
  },

  suitClosed(step) {
    if (step.s.suitPick) step.set({ suitPick: null });
  },

  draw(step) {
    const m = step.s.model;
    if (!m || !isMyTurn(m)) return;
    if (step.s.awayNote.length) step.set({ awayNote: [] });
    if (step.sendMove(out.draw(step.s.gameId, step.s.me))) step.set({ focusAfter: { kind: 'draw', handSize: m.myHand.length } });
  },

  choose(step, { option }) {
    const m = step.s.model;
    const pc = m?.pendingChoice;
    if (!pc) return;
    if (step.sendMove(out.choice(step.s.gameId, step.s.me, option))) step.set({ myAnswer: option, answered: choiceKey(pc) });
  },

  start(step) {
    step.sendStart();
  },

  // "Play again" rebuilds the table at once, which ends the winner's chance
  // to add a house rule: ask first while that chance is still open.
  again(step) {
    const s = step.s;
    const m = s.model;
    let question = '';
    if (m && m.protocol === 'zelmo' && m.state === 'ended' && m.winner) {
      if (m.winner.id === s.me) {
        if (hasUnadoptedRule(s.proposal)) question = 'Your proposed house rule is not adopted yet. Deal without it?';
      } else if (!pendingRules(s) && winnerMayWrite(s)) {
        question = `${m.winner.name} won and may still be writing a house rule for the next game. Deal now without waiting?`;
      }
    }
    if (!question) step.sendStart();
    else step.set({ againAsk: { question } });
  },

  againClosed(step, { deal }) {
    if (!step.s.againAsk) return;
    step.set({ againAsk: null });
    if (deal) step.sendStart();
  },

  addBot(step) {
    step.send(out.addBot(step.s.gameId));
  },

  removeBot(step, { bot }) {
    if (canRemoveBots(step.s)) step.send(out.removeBot(step.s.gameId, step.s.me, bot));
  },

  // "Leave table": at once between games; during one, after saying that
  // the server plays the seat to its end.
  leave(step) {
    const s = step.s;
    if (!s.joined || !s.seat || !isOnline(s)) return;
    if (s.model?.state === 'playing' && s.model.myIndex >= 0) step.set({ leaveAsk: true });
    else step.send(out.leave(s.gameId, s.me));
  },

  leaveClosed(step, { confirm }) {
    const s = step.s;
    if (!s.leaveAsk) return;
    step.set({ leaveAsk: false });
    if (confirm) step.send(out.leave(s.gameId, s.me));
  },

  sort(step) {
    const handSort = step.s.handSort === 'suit' ? 'dealt' : 'suit';
    step.set({ handSort });
    step.do({ fx: 'local', key: 'zelmo.handSort', value: handSort });
  },

  // ----- the house rule -----

  proposeSubmit(step, { prompt }) {
    const text = String(prompt ?? '').trim();
    if (!text) {
      step.proposalMessage('Describe the rule you would like to add.');
      step.focus('rule-input');
      return;
    }
    const s = step.s;
    const gen = step.startRun('words');
    step.proposal({ prompt: text, draft: '' });
    step.do({
      fx: 'generate', gen, prompt: text, gameId: s.gameId,
      winnerName: s.model?.winner ? s.model.winner.name : s.name, players: s.model?.players.length || 2,
    });
  },

  proposeRejected(step, ev) {
    if (!current(step, ev)) return;
    step.phase('idle');
    step.proposalMessage(ev.reason || 'The rule could not be turned into a script.', 'rejected');
  },

  // A script to play-test: the first one, or (repaired) the assistant's fix.
  proposeTesting(step, ev) {
    if (!current(step, ev)) return;
    step.proposal({ result: ev.result, report: null, untested: '', repaired: step.s.proposal.repaired || !!ev.repaired });
    step.phase('testing');
  },

  proposeRepairing(step, ev) {
    if (!current(step, ev)) return;
    step.proposal({ report: ev.report, untested: '' });
    step.phase('repairing');
  },

  proposeRepairFailed(step, ev) {
    if (!current(step, ev)) return;
    const f = friendlyError(ev.error);
    step.proposalMessage(`The repair did not work out: ${f.text}`, 'error', f.detail);
  },

  proposeResult(step, ev) {
    if (!current(step, ev)) return;
    step.proposal({ report: ev.report, untested: ev.untested || '' });
    step.phase('result');
    step.focus(proposalPolicy(step.s.proposal).allowed ? 'adopt-btn' : 'edit-btn');
  },

  proposeFailed(step, ev) {
    if (!current(step, ev)) return;
    step.phase('idle');
    const f = friendlyError(ev.error);
    const what = step.s.proposal.source === 'book' ? 'The rule book could not apply this rule' : 'Rule generation failed';
    step.proposalMessage(`${what}: ${f.text}`, 'error', f.detail);
  },

  bookLoaded(step, { recipes, ruleGeneration }) {
    step.book({ status: 'ready', recipes, ruleGeneration, pick: settlePick(recipes, step.s.book.pick) });
  },

  bookFailed(step) {
    step.book({ status: 'failed' });
  },

  // A change of the recipe, its rank or its count (any of the three fields).
  bookPick(step, ev) {
    const { recipes, pick } = step.s.book;
    const next = { ...pick };
    for (const k of ['recipe', 'rank', 'count']) if (ev[k] !== undefined) next[k] = ev[k];
    step.book({ pick: settlePick(recipes, next) });
  },

  bookSubmit(step) {
    const s = step.s;
    const { recipes, pick } = s.book;
    const recipe = recipes.find((r) => r.id === pick.recipe);
    if (!recipe || s.proposal.phase !== 'idle') return;
    const gen = step.startRun('book');
    step.do({
      fx: 'applyRecipe', gen, gameId: s.gameId, recipe: recipe.id, params: pickParams(recipe, pick),
      players: s.model?.players.length || 2,
    });
  },

  adopt(step, { confirmed = false }) {
    const s = step.s;
    const p = s.proposal;
    if (!p.result || p.phase !== 'result') return;
    const policy = proposalPolicy(p);
    if (!policy.allowed) return;
    if (policy.confirm && !confirmed) {
      step.proposal({ confirming: true });
      step.focus('adopt-confirm-btn');
      return;
    }
    const sent = out.setRule(s.gameId, s.me, p.result.script, p.result.description, p.report?.summary || '');
    if (!step.send(sent)) return;
    step.set({ sentRule: p.prompt || p.result.description });
    step.phase('adopting');
  },

  adoptCancel(step) {
    step.proposal({ confirming: false });
    step.focus('adopt-btn');
  },

  proposeEdit(step) {
    step.backToForm(false);
  },

  proposeDiscard(step) {
    step.backToForm(true);
  },
};
