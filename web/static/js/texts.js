// The words the page shows for what the servers send: error texts a player
// understands, card names, presence, the draw button's label, and the line
// about the last move. No DOM.
import { VALUE_NAME, VALUE_SHORT, SUIT_SYMBOL } from './deck.js';

export function cardLabel(card) {
  return `${card.value} of ${card.suit}`;
}

// What a card's corner shows ("7♥", "O♠").
export function cardFace(card) {
  return `${VALUE_SHORT[card.value] ?? card.value}${SUIT_SYMBOL[card.suit] ?? '?'}`;
}

// The accessible name of a card: its visible corner first, so that a voice
// command naming what is seen finds it, then the words; `playable` (true,
// false or undefined when unknown) adds whether it can be laid now.
export function cardAccessibleName(card, playable) {
  const wild = card.value === 'upper' ? ', wild' : '';
  const can = playable === true ? ', playable' : playable === false ? ', not playable now' : '';
  return `${cardFace(card)}, ${cardLabel(card)}${wild}${can}`;
}

// What the draw button does for the current player.
export function drawAction(model) {
  if (model.penalty > 0) return { label: `Draw ${model.penalty}`, kind: 'penalty' };
  if (model.skip) return { label: 'Pass (skip)', kind: 'skip' };
  return { label: 'Draw a card', kind: 'draw' };
}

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

export const PRESENCE_TEXT = { bot: 'Bot', online: 'Online', away: 'Away', gone: 'Left' };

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
