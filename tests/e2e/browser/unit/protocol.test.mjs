// The client's reading of both servers' messages, without a browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { detectProtocol, normalizeGame, parseCode, readPresence } from '../../../../web/static/js/protocol.js';
import { presenceKind } from '../../../../web/static/js/texts.js';
import { zelmoView, basicRecord } from './payloads.mjs';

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

test('table codes from what a player types or pastes', () => {
  const cases = [
    ['ab12cd34', 'ab12cd34'],
    ['  AB12CD34 ', 'ab12cd34'], // any letter case, stray spaces
    ['ab12 cd34', 'ab12cd34'],
    ['http://127.0.0.1:8080/?game=Ab12Cd34', 'ab12cd34'],
    ['https://zelmo.example/?lang=en&GAME=ab12cd34#x', 'ab12cd34'],
    ['zelmo.example/?game=ab12cd34', 'ab12cd34'], // a link without its scheme
    ['?game=%41B12cd34', 'ab12cd34'],
    ['?game=%E0%A4%A', '%e0%a4%a'], // a broken escape is kept as typed
    ['', ''],
    ['   ', ''],
  ];
  for (const [text, want] of cases) assert.equal(parseCode(text), want, JSON.stringify(text));
});

test('presence reads the server list and names each kind', () => {
  const map = readPresence({
    type: 'presence',
    players: [
      { id: 'p1', bot: false, connected: true }, { id: 'p2', bot: false, connected: false },
      { id: 'bot-1', bot: true, connected: false }, { bot: true }, null,
    ],
  });
  assert.deepEqual([...map.keys()], ['p1', 'p2', 'bot-1'], 'entries without an id are skipped');
  assert.deepEqual(['p1', 'p2', 'bot-1', 'nobody'].map((id) => presenceKind(map.get(id))), ['online', 'away', 'bot', '']);
  assert.equal(readPresence({ players: 'nope' }).size, 0);
});
