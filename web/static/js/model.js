// Turns the "update" payloads of both servers into one table model, so the
// rest of the client never cares which server it talks to.
//
// zelmo sends a per-player view (hand_count, own hand only, top card only);
// the basic server sends its whole table record (every hand, the whole
// discard pile, "is_bot"). We tell them apart from the shape of the data.

export const SUITS = ['hearts', 'diamonds', 'spades', 'clubs'];
export const VALUES = ['7', '8', '9', '10', 'under', 'upper', 'king', 'ace'];

export const SUIT_SYMBOL = { hearts: '\u2665', diamonds: '\u2666', spades: '\u2660', clubs: '\u2663' };
export const SUIT_NAME = { hearts: 'Hearts', diamonds: 'Diamonds', spades: 'Spades', clubs: 'Clubs' };
export const VALUE_SHORT = { '7': '7', '8': '8', '9': '9', '10': '10', under: 'U', upper: 'O', king: 'K', ace: 'A' };
export const VALUE_NAME = { '7': 'Seven', '8': 'Eight', '9': 'Nine', '10': 'Ten', under: 'Under', upper: 'Upper', king: 'King', ace: 'Ace' };

export function isRedSuit(suit) {
  return suit === 'hearts' || suit === 'diamonds';
}

export function cardLabel(card) {
  return `${card.value} of ${card.suit}`;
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
    return { id: String(p.id ?? ''), name: String(p.name ?? ''), count, hand };
  });
  const myIndex = players.findIndex((p) => p.id === me);
  // The basic server shows everyone's cards; we show only our own.
  for (let i = 0; i < players.length; i++) {
    if (i !== myIndex) players[i].hand = null;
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
  };
}

export function normalizeRule(r) {
  return { description: String(r?.description ?? ''), proposedBy: String(r?.proposed_by ?? '') };
}

// The built-in rules of the basic server, also what a zelmo table plays
// before any house rule is adopted. Only ever used as a hint.
export function standardCanPlay(card, model) {
  if (model.penalty > 0) return card.value === '7';
  if (model.skip) return card.value === 'ace';
  if (card.value === 'upper') return true;
  return card.suit === model.activeSuit || (model.top != null && card.value === model.top.value);
}

// True when the table is known to run the standard rules.
export function standardRulesApply(model) {
  return model.protocol === 'basic' || model.activeRules.length === 0;
}

// What the draw button does for the current player.
export function drawAction(model) {
  if (model.penalty > 0) return { label: `Draw ${model.penalty}`, kind: 'penalty' };
  if (model.skip) return { label: 'Pass (skip)', kind: 'skip' };
  return { label: 'Draw a card', kind: 'draw' };
}

export function newPlayerId() {
  if (globalThis.crypto && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

// ---------- limits ----------

export const MAX_SEATS = 4;
export const MAX_BOTS = MAX_SEATS - 1;
export const MAX_TOASTS = 3;
// Seat tokens kept in this browser; the oldest are dropped beyond this.
export const MAX_STORED_SEATS = 20;

// ---------- table codes ----------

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

// ---------- texts a player understands ----------

const GAME_ERRORS = {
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
  'invalid seat token': 'Your seat at this table could not be given back. Join again to take a seat.',
  'seat taken over by another connection': 'This seat is now open in another tab or window.',
  'server busy': 'The server is busy right now. Try again in a moment.',
  'rule_prompt is required': 'Describe the rule you would like to add.',
  'bad request': 'The server did not understand the request.',
  'method not allowed': 'The server did not understand the request.',
};

// Texts that start with a technical prefix; the full text goes behind a
// details toggle.
const TECHNICAL_ERRORS = [
  [/^OPENROUTER_API_KEY\b/, 'The rules assistant is not set up on this server, so new rules can’t be written right now.'],
  [/^OpenRouter request failed/, 'The rules assistant could not be reached. Try again in a moment.'],
  [/^OpenRouter:/, 'The rules assistant turned the request down. Try again later.'],
  [/^(decode response|empty response from OpenRouter)/, 'The rules assistant sent an answer that could not be read. Try again.'],
  [/^parse LLM output/, 'The rules assistant’s answer could not be read. Try again, perhaps in simpler words.'],
  [/^LLM returned empty script/, 'The rules assistant wrote no rules. Try describing the rule differently.'],
  [/^invalid script/, 'The new rules do not work: the script has an error.'],
  [/^HTTP 5\d\d\b/, 'The server had a problem. Try again in a moment.'],
  [/^(Failed to fetch|NetworkError|Load failed)/, 'The server could not be reached. Check the connection and try again.'],
];

// {text, detail}: `text` for the player, `detail` the server's own words when
// they are technical (empty otherwise).
export function friendlyError(raw) {
  const text = String(raw ?? '').trim();
  if (GAME_ERRORS[text]) return { text: GAME_ERRORS[text], detail: '' };
  for (const [re, says] of TECHNICAL_ERRORS) if (re.test(text)) return { text: says, detail: text };
  if (!text) return { text: 'Something went wrong.', detail: '' };
  // An unknown short sentence is shown as it is; a long one is folded.
  if (text.length > 120) return { text: 'Something went wrong on the server.', detail: text };
  return { text: text.charAt(0).toUpperCase() + text.slice(1), detail: '' };
}

// ---------- seats ----------

// The first whole character of a name (an emoji with its modifiers, a
// flag, a letter with its accents), upper-cased when it is a letter.
export function avatarGlyph(name) {
  const t = String(name ?? '').trim();
  if (!t) return '?';
  let first;
  if (typeof Intl !== 'undefined' && Intl.Segmenter) {
    first = new Intl.Segmenter(undefined, { granularity: 'grapheme' }).segment(t)[Symbol.iterator]().next().value.segment;
  } else {
    first = Array.from(t)[0];
  }
  return first.toUpperCase();
}

// presence: {bot, connected} or undefined when the server does not tell.
export function presenceKind(presence) {
  if (!presence) return '';
  if (presence.bot) return 'bot';
  return presence.connected ? 'online' : 'away';
}

export const PRESENCE_TEXT = { bot: 'Bot', online: 'Online', away: 'Away' };

// A "presence" message as a map from player id to {bot, connected}.
export function readPresence(msg) {
  const map = new Map();
  for (const p of Array.isArray(msg?.players) ? msg.players : []) {
    if (p && typeof p.id === 'string') map.set(p.id, { bot: p.bot === true, connected: p.connected === true });
  }
  return map;
}

// ---------- the hand ----------

// Display order of the hand as indices into the hand the server sent (moves
// name those indices): 'dealt' keeps it, 'suit' groups suits in deck order,
// each by value.
export function handOrder(hand, mode) {
  const idx = hand.map((_, i) => i);
  if (mode !== 'suit') return idx;
  const rank = (c) => {
    const s = SUITS.indexOf(c.suit);
    const v = VALUES.indexOf(c.value);
    return (s < 0 ? SUITS.length : s) * 100 + (v < 0 ? VALUES.length : v);
  };
  return idx.sort((a, b) => rank(hand[a]) - rank(hand[b]) || a - b);
}

// How a hand of `n` cards of `cardWidth` fits a row of `width`: when they do
// not fit with `gap` between them, the row becomes `crowded` (no gap) and
// every card after the first slides `overlap` pixels under its left
// neighbour, never more than `maxShare` of a card so the corners stay
// readable (a longer hand scrolls).
export function handOverlap(n, cardWidth, gap, width, maxShare = 0.72) {
  if (n < 2 || width <= 0 || n * cardWidth + (n - 1) * gap <= width) return { crowded: false, overlap: 0 };
  const overlap = Math.max(0, (n * cardWidth - width) / (n - 1));
  return { crowded: true, overlap: Math.min(cardWidth * maxShare, overlap) };
}

// ---------- the last move ----------

function cardName(card) {
  return `${(VALUE_NAME[card.value] || card.value).toLowerCase()} of ${card.suit}`;
}

function cards(n) {
  return `${n} ${n === 1 ? 'card' : 'cards'}`;
}

// One line about what changed between two models of the same table, for
// bystanders: who played what (and named which suit), drew how many,
// passed, or answered. `opts.myAnswer` is the option we sent last;
// `opts.presence` tells which movers were away (the server moved for them).
export function lastMove(prev, next, opts = {}) {
  if (!prev || !next || prev.id !== next.id) return '';
  const nameOf = (id) => {
    if (id === next.players[next.myIndex]?.id) return 'You';
    return next.players.find((p) => p.id === id)?.name || 'A player';
  };
  if (prev.state !== 'playing' && next.state === 'playing') {
    const first = next.players[next.currentIndex];
    return first ? `New deal — ${first.id === next.players[next.myIndex]?.id ? 'you play' : `${first.name} plays`} first.` : 'New deal.';
  }
  if (prev.state !== 'playing') return '';
  const moverId = prev.pendingChoice ? prev.pendingChoice.playerId : prev.players[prev.currentIndex]?.id;
  if (!moverId) return '';
  const before = prev.players.find((p) => p.id === moverId)?.count ?? 0;
  const after = next.players.find((p) => p.id === moverId)?.count ?? 0;
  const topChanged = !!next.top && (!prev.top || prev.top.suit !== next.top.suit || prev.top.value !== next.top.value);
  let phrase = '';
  if (prev.pendingChoice && (!next.pendingChoice || next.pendingChoice.prompt !== prev.pendingChoice.prompt)) {
    phrase = opts.myAnswer && moverId === next.players[next.myIndex]?.id
      ? `answered “${opts.myAnswer}”` : 'answered the question';
  } else if (topChanged) {
    phrase = `played the ${cardName(next.top)}`;
    if (next.activeSuit && next.activeSuit !== next.top.suit) phrase += ` and named ${next.activeSuit}`;
  } else if (after > before) {
    phrase = `drew ${cards(after - before)}`;
  } else if (prev.skip && !next.skip) {
    phrase = 'passed';
  } else {
    return '';
  }
  if (next.state === 'ended' && next.winner?.id === moverId) phrase += ' and won';
  const p = opts.presence?.get(moverId);
  if (p && !p.bot && !p.connected) {
    const name = next.players.find((x) => x.id === moverId)?.name || 'A player';
    return `${name} is away — the server ${phrase} for them.`;
  }
  return `${nameOf(moverId)} ${phrase}.`;
}

// ---------- reconnecting ----------

// Milliseconds before reconnect attempt `attempt` (0 for the first): doubling
// from half a second up to `cap`, with random spread so that a restarted
// server is not hit by every browser at the same instant.
export function reconnectDelay(attempt, random = Math.random, cap = 10000) {
  const full = Math.min(cap, 500 * 2 ** Math.min(attempt, 20));
  return Math.round(full / 2 + random() * (full / 2));
}

// ---------- house rules and their play-test ----------

// Only a description travels with an adopted rule, so the play-test summary
// rides in its text after this mark; clients split it off again.
export const PLAYTEST_MARK = ' — Play-tested: ';

export function ruleText(description, summary) {
  return summary ? `${description}${PLAYTEST_MARK}${summary}` : description;
}

export function splitRuleText(text) {
  const t = String(text ?? '');
  const i = t.lastIndexOf(PLAYTEST_MARK);
  if (i < 0) return { description: t, summary: '' };
  return { description: t.slice(0, i), summary: t.slice(i + PLAYTEST_MARK.length) };
}

// A play-test summary as its first sentence and the rest (which the rule
// list folds away).
export function summaryHead(summary) {
  const t = String(summary ?? '').trim();
  const m = /^(.*?[.!?])\s+(\S.*)$/s.exec(t);
  return m ? { head: m[1], rest: m[2] } : { head: t, rest: '' };
}

// What the winner may do with a proposal after its play-test. A server that
// cannot play-test leaves `verdict` empty: adopting stays possible.
export function adoptPolicy(verdict) {
  if (verdict === 'broken') return { allowed: false, confirm: false };
  if (verdict === 'warn') return { allowed: true, confirm: true };
  return { allowed: true, confirm: false };
}

// The findings of a play-test in words, for the repair request.
export function playtestFeedback(report) {
  if (!report || typeof report !== 'object') return '';
  const lines = [];
  if (report.summary) lines.push(String(report.summary));
  const games = Number(report.games) || 0;
  if (Number(report.stalled) > 0) lines.push(`${report.stalled} of ${games} games never ended (no one could move, or the move limit was reached).`);
  if (Number(report.timeouts) > 0) lines.push(`A hook ran out of time ${report.timeouts} times.`);
  for (const e of Array.isArray(report.errors) ? report.errors.slice(0, 10) : []) {
    lines.push(`${e.hook || 'script'} threw ${e.count ?? 1} times, first in game ${e.first_game ?? '?'}: ${e.message ?? ''}`);
  }
  return lines.join('\n');
}
