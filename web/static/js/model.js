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
