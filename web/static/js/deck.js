// The cards of the game and what the standard rules allow: card data, the
// hand's display order and the playability hint. No DOM.

export const SUITS = ['hearts', 'diamonds', 'spades', 'clubs'];
export const VALUES = ['7', '8', '9', '10', 'under', 'upper', 'king', 'ace'];

export const SUIT_SYMBOL = { hearts: '\u2665', diamonds: '\u2666', spades: '\u2660', clubs: '\u2663' };
export const SUIT_NAME = { hearts: 'Hearts', diamonds: 'Diamonds', spades: 'Spades', clubs: 'Clubs' };
export const VALUE_SHORT = { '7': '7', '8': '8', '9': '9', '10': '10', under: 'U', upper: 'O', king: 'K', ace: 'A' };
export const VALUE_NAME = { '7': 'Seven', '8': 'Eight', '9': 'Nine', '10': 'Ten', under: 'Under', upper: 'Upper', king: 'King', ace: 'Ace' };

export function isRedSuit(suit) {
  return suit === 'hearts' || suit === 'diamonds';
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
