// The client's reading of both servers' "update" payloads, without a browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { detectProtocol, normalizeGame, drawAction, standardCanPlay } from '../../../web/static/js/model.js';

const zelmoView = {
  id: 'ab12cd34', state: 'playing', current_player_index: 1, active_suit: 'spades', penalty_cards: 0, skip_next: false,
  discard_pile: [{ suit: 'hearts', value: 'upper' }], winner: null,
  pending_choice: { player_id: 'p2', prompt: 'Swap hands?', options: ['yes', 'no'] },
  active_rules: [{ description: 'Kings again', proposed_by: 'Ann' }],
  players: [
    { id: 'p1', name: 'Ann', hand_count: 3, hand: null },
    { id: 'p2', name: 'Bob', hand_count: 2, hand: [{ suit: 'clubs', value: '7' }, { suit: 'spades', value: 'king' }] },
  ],
};

const basicRecord = {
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

test('protocol is told from the shape of the players', () => {
  assert.equal(detectProtocol(zelmoView), 'zelmo');
  assert.equal(detectProtocol(basicRecord), 'basic');
  assert.equal(detectProtocol({ ...basicRecord, players: [{ id: 'x', name: 'y', hand: [] }] }), 'basic', 'no hand_count');
  assert.equal(detectProtocol({ state: 'waiting', players: [] }), null);
});

test('a zelmo view keeps counts, own hand, question and rules', () => {
  const m = normalizeGame(zelmoView, 'p2');
  assert.equal(m.protocol, 'zelmo');
  assert.equal(m.myIndex, 1);
  assert.deepEqual(m.myHand, [{ suit: 'clubs', value: '7' }, { suit: 'spades', value: 'king' }]);
  assert.deepEqual(m.players.map((p) => p.count), [3, 2]);
  assert.deepEqual(m.top, { suit: 'hearts', value: 'upper' });
  assert.deepEqual(m.pendingChoice, { playerId: 'p2', prompt: 'Swap hands?', options: ['yes', 'no'] });
  assert.deepEqual(m.activeRules, [{ description: 'Kings again', proposedBy: 'Ann' }]);
  assert.equal(normalizeGame({ ...zelmoView, active_rules: null }, 'p2').activeRules.length, 0);
});

test('a basic record shows only our hand, the top of the pile and no stale winner', () => {
  const m = normalizeGame(basicRecord, 'p2');
  assert.equal(m.protocol, 'basic');
  assert.equal(m.players[0].hand, null, 'another player\'s cards are not kept');
  assert.deepEqual(m.players.map((p) => p.count), [1, 2], 'counts come from the hands');
  assert.equal(m.myHand.length, 2);
  assert.deepEqual(m.top, { suit: 'diamonds', value: '10' }, 'top is the last card of the pile');
  assert.equal(m.winner, null, 'a winner is shown only once the game has ended');
  assert.deepEqual(normalizeGame({ ...basicRecord, state: 'ended' }, 'p2').winner, { id: 'p1', name: 'Ann' });
  assert.equal(m.pendingChoice, null);
  assert.deepEqual(m.activeRules, []);
});

test('the draw button names what it does', () => {
  const base = normalizeGame(basicRecord, 'p1');
  assert.equal(drawAction(base).label, 'Draw 2');
  assert.equal(drawAction({ ...base, penalty: 0, skip: true }).label, 'Pass (skip)');
  assert.equal(drawAction({ ...base, penalty: 0, skip: false }).label, 'Draw a card');
});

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
