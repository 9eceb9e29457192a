// The standard rules' hint and the hand's order.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { standardCanPlay, handOrder } from '../../../../web/static/js/deck.js';

test('standard legality hint', () => {
  const m = { penalty: 0, skip: false, activeSuit: 'spades', top: { suit: 'hearts', value: 'upper' } };
  const cases = [
    [{ suit: 'spades', value: '8' }, m, true],
    [{ suit: 'hearts', value: '8' }, m, false], // the top card's suit no longer counts after an upper
    [{ suit: 'clubs', value: 'upper' }, m, true],
    [{ suit: 'clubs', value: 'upper' }, { ...m, penalty: 2 }, false],
    [{ suit: 'clubs', value: '7' }, { ...m, penalty: 2 }, true],
    [{ suit: 'spades', value: '9' }, { ...m, skip: true }, false],
    [{ suit: 'diamonds', value: 'ace' }, { ...m, skip: true }, true],
  ];
  for (const [card, model, want] of cases) assert.equal(standardCanPlay(card, model), want, JSON.stringify([card, model]));
});

test('sorting the hand keeps the indices a move names', () => {
  const hand = [
    { suit: 'clubs', value: '7' }, { suit: 'hearts', value: 'ace' }, { suit: 'hearts', value: '9' },
    { suit: 'spades', value: 'king' }, { suit: 'hearts', value: '9' },
  ];
  assert.deepEqual(handOrder(hand, 'dealt'), [0, 1, 2, 3, 4]);
  // hearts (9, 9, ace), spades, clubs; equal cards keep their order
  assert.deepEqual(handOrder(hand, 'suit'), [2, 4, 1, 3, 0]);
  assert.deepEqual(handOrder([], 'suit'), []);
});
