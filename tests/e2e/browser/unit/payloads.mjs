// One update payload of each server, as the tests of the client read them.

export const zelmoView = {
  id: 'ab12cd34', state: 'playing', current_player_index: 1, active_suit: 'spades', penalty_cards: 0, skip_next: false,
  discard_pile: [{ suit: 'hearts', value: 'upper' }], winner: null,
  pending_choice: { player_id: 'p2', prompt: 'Swap hands?', options: ['yes', 'no'] },
  active_rules: [{ description: 'Kings again', proposed_by: 'Ann' }],
  players: [
    { id: 'p1', name: 'Ann', hand_count: 3, hand: null },
    { id: 'p2', name: 'Bob', hand_count: 2, hand: [{ suit: 'clubs', value: '7' }, { suit: 'spades', value: 'king' }] },
  ],
};

export const basicRecord = {
  id: 'ab12cd34',
  players: [
    { id: 'p1', name: 'Ann', hand: [{ suit: 'hearts', value: '9' }], is_bot: false },
    { id: 'p2', name: 'Bob', hand: [{ suit: 'clubs', value: '8' }, { suit: 'clubs', value: 'ace' }], is_bot: false },
  ],
  discard_pile: [{ suit: 'spades', value: '7' }, { suit: 'diamonds', value: '10' }],
  current_player_index: 0, active_suit: 'diamonds', penalty_cards: 2, skip_next: false, state: 'playing',
  // The basic server keeps the last winner while a new deal is played.
  winner: { id: 'p1', name: 'Ann', hand: [], is_bot: false },
};
