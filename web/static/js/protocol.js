// The messages between the client and either server: the connection URL,
// the client's messages, and the server's messages read and checked, so the
// rest of the client never parses a frame or cares which server it talks to.
//
// The client always asks for version 2 (`/ws?v=2`). A server that speaks it
// answers a join with a "seat" token and sends "presence"; one that does not
// simply never does, and the client works without them. zelmo sends a
// per-player view (hand_count, own hand only, top card only); the basic
// server sends its whole table record (every hand, the whole discard pile,
// "is_bot"). We tell them apart from the shape of the data.

export const MAX_SEATS = 4;

// ---------- the connection ----------

// The WebSocket URL for page location `loc`, naming table `game` when known
// (so a cluster can route it to the instance that owns it).
export function socketUrl(loc, game) {
  const scheme = loc.protocol === 'https:' ? 'wss' : 'ws';
  const q = game ? `game=${encodeURIComponent(game)}&v=2` : 'v=2';
  return `${scheme}://${loc.host}/ws?${q}`;
}

// A fresh player id for this tab.
export function newPlayerId() {
  if (globalThis.crypto && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

// The table id in what a player typed or pasted: a bare code or an
// invitation link, in any letter case, with stray spaces. Ids are minted in
// lower case, so that is what we send.
export function parseCode(text) {
  const t = String(text ?? '').trim();
  if (!t) return '';
  let code = t;
  const m = /[?&]game=([^&#]*)/i.exec(t);
  if (m) {
    try {
      code = decodeURIComponent(m[1].replace(/\+/g, ' '));
    } catch {
      code = m[1];
    }
  }
  return code.replace(/\s+/g, '').toLowerCase();
}

// ---------- messages out ----------

export const out = {
  create: () => ({ type: 'create' }),
  join: (game, player, name) => ({ type: 'join', game_id: game, player_id: player, player_name: name }),
  rejoin: (game, player, token) => ({ type: 'rejoin', game_id: game, player_id: player, token }),
  start: (game) => ({ type: 'start', game_id: game }),
  addBot: (game) => ({ type: 'add_bot', game_id: game }),
  // Version 2: give up a seat, take a bot off the table, prove the socket alive.
  leave: (game, player) => ({ type: 'leave', game_id: game, player_id: player }),
  removeBot: (game, player, bot) => ({ type: 'remove_bot', game_id: game, player_id: player, bot_id: bot }),
  ping: () => ({ type: 'ping' }),
  // Both servers' names for the card: zelmo reads card_indices, the basic server card_idx.
  play: (game, player, index, suit) => ({
    type: 'play', game_id: game, player_id: player, card_indices: [index], card_idx: index, chosen_suit: suit,
  }),
  draw: (game, player) => ({ type: 'draw', game_id: game, player_id: player }),
  choice: (game, player, choice) => ({ type: 'choice', game_id: game, player_id: player, choice }),
  // The play-test summary travels as its own "playtest" (version 2), so the
  // description bound counts the player's words only; a server that does not
  // know the key ignores it.
  setRule: (game, player, script, description, playtest = '') =>
    playtest
      ? { type: 'set_rule', script, description, playtest, game_id: game, player_id: player }
      : { type: 'set_rule', script, description, game_id: game, player_id: player },
};

// ---------- messages in ----------

// One text frame from the server as {type, ...} with checked fields, or
// null for anything the client does not use (bad JSON, unknown type,
// missing fields).
export function readFrame(text) {
  if (typeof text !== 'string') return null;
  let msg;
  try {
    msg = JSON.parse(text);
  } catch {
    return null;
  }
  return readMessage(msg);
}

export function readMessage(msg) {
  if (!msg || typeof msg !== 'object') return null;
  switch (msg.type) {
    case 'created':
      return typeof msg.game_id === 'string' && msg.game_id ? { type: 'created', gameId: msg.game_id } : null;
    case 'update':
      return msg.game && typeof msg.game === 'object' ? { type: 'update', game: msg.game } : null;
    case 'seat':
      return typeof msg.token === 'string'
        ? { type: 'seat', gameId: msg.game_id, playerId: msg.player_id, token: msg.token } : null;
    case 'presence':
      return { type: 'presence', gameId: msg.game_id, presence: readPresence(msg) };
    case 'left':
      return typeof msg.game_id === 'string' ? { type: 'left', gameId: msg.game_id, playerId: String(msg.player_id ?? '') } : null;
    case 'pong':
      return { type: 'pong' };
    case 'error':
      // A version 2 server names the kinds of error a client acts on.
      return typeof msg.code === 'string'
        ? { type: 'error', text: String(msg.message ?? 'error'), code: msg.code }
        : { type: 'error', text: String(msg.message ?? 'error') };
    case 'rules_updated':
      return {
        type: 'rules_updated',
        rules: Array.isArray(msg.rules) ? msg.rules.map(normalizeRule) : [],
        script: typeof msg.script === 'string' ? msg.script : '',
      };
    default:
      return null;
  }
}

// A "presence" message as a map from player id to {bot, connected}, with
// `autoMoveMs` for an away seat that the server is about to move for.
export function readPresence(msg) {
  const map = new Map();
  for (const p of Array.isArray(msg?.players) ? msg.players : []) {
    if (!p || typeof p.id !== 'string') continue;
    const entry = { bot: p.bot === true, connected: p.connected === true };
    if (Number.isFinite(p.auto_move_in_ms) && p.auto_move_in_ms >= 0) entry.autoMoveMs = p.auto_move_in_ms;
    map.set(p.id, entry);
  }
  return map;
}

const MOVE_KINDS = new Set(['play', 'draw', 'choice', 'pass']);

// A version 2 "recent_moves" list, oldest first, as {by, kind, card, choice,
// auto}; null when the server sent none (version 1, the basic server).
export function readRecentMoves(list) {
  if (!Array.isArray(list)) return null;
  const moves = [];
  for (const m of list) {
    if (!m || typeof m.by !== 'string' || !MOVE_KINDS.has(m.kind)) continue;
    moves.push({
      by: m.by,
      kind: m.kind,
      card: m.kind === 'play' ? cardOrNull(m.card) : null,
      choice: m.kind === 'choice' && typeof m.choice === 'string' ? m.choice : '',
      auto: m.auto === true,
    });
  }
  return moves;
}

// A version 2 "wins" object as {player id: games won}; null when absent.
export function readWins(wins) {
  if (!wins || typeof wins !== 'object' || Array.isArray(wins)) return null;
  const out = {};
  for (const [id, n] of Object.entries(wins)) if (Number.isInteger(n) && n > 0) out[id] = n;
  return out;
}

// 'zelmo' | 'basic' | null when the payload does not tell.
export function detectProtocol(game) {
  const players = Array.isArray(game?.players) ? game.players : [];
  if (players.length > 0) {
    const p = players[0];
    if ('is_bot' in p || !('hand_count' in p)) return 'basic';
    return 'zelmo';
  }
  if ('pending_choice' in (game || {}) || 'active_rules' in (game || {})) return 'zelmo';
  return null;
}

function cardOrNull(c) {
  return c && typeof c.suit === 'string' && typeof c.value === 'string' ? { suit: c.suit, value: c.value } : null;
}

// Builds the model for the player `me` from one "update" game object.
export function normalizeGame(game, me, protocol) {
  const proto = protocol || detectProtocol(game) || 'zelmo';
  const rawPlayers = Array.isArray(game.players) ? game.players : [];
  const players = rawPlayers.map((p) => {
    const hand = Array.isArray(p.hand) ? p.hand.map(cardOrNull).filter(Boolean) : null;
    const count = typeof p.hand_count === 'number' ? p.hand_count : hand ? hand.length : 0;
    // The hand indices the table's rules accept now (version 2, own entry only).
    const playable = Array.isArray(p.playable) ? p.playable.filter((i) => Number.isInteger(i) && i >= 0) : null;
    return { id: String(p.id ?? ''), name: String(p.name ?? ''), count, hand, playable };
  });
  const myIndex = players.findIndex((p) => p.id === me);
  // The basic server shows everyone's cards; we show only our own.
  for (let i = 0; i < players.length; i++) {
    if (i !== myIndex) Object.assign(players[i], { hand: null, playable: null });
  }
  const pile = Array.isArray(game.discard_pile) ? game.discard_pile : [];
  const top = pile.length ? cardOrNull(pile[pile.length - 1]) : null;
  const state = typeof game.state === 'string' ? game.state : 'waiting';
  const winnerRaw = game.winner && typeof game.winner === 'object' ? game.winner : null;
  const pc = game.pending_choice && typeof game.pending_choice === 'object' ? game.pending_choice : null;
  return {
    protocol: proto,
    id: String(game.id ?? ''),
    state,
    currentIndex: Number.isInteger(game.current_player_index) ? game.current_player_index : 0,
    activeSuit: typeof game.active_suit === 'string' ? game.active_suit : '',
    penalty: Number(game.penalty_cards) || 0,
    skip: !!game.skip_next,
    top,
    // The basic server keeps an old winner while a new deal runs.
    winner: winnerRaw && state === 'ended' ? { id: String(winnerRaw.id ?? ''), name: String(winnerRaw.name ?? '') } : null,
    pendingChoice: pc
      ? {
          playerId: String(pc.player_id ?? ''),
          prompt: String(pc.prompt ?? ''),
          options: Array.isArray(pc.options) ? pc.options.map(String) : [],
        }
      : null,
    activeRules: Array.isArray(game.active_rules) ? game.active_rules.map(normalizeRule) : [],
    players,
    myIndex,
    myHand: myIndex >= 0 ? players[myIndex].hand || [] : [],
    // null: this server does not say (the client falls back on what it knows).
    playable: myIndex >= 0 ? players[myIndex].playable : null,
    recentMoves: readRecentMoves(game.recent_moves),
    wins: readWins(game.wins),
  };
}

// A version 2 "rules_updated" entry may carry the rule's play-test report.
export function normalizeRule(r) {
  const rule = { description: String(r?.description ?? ''), proposedBy: String(r?.proposed_by ?? '') };
  if (typeof r?.playtest === 'string' && r.playtest) rule.playtest = r.playtest;
  return rule;
}
