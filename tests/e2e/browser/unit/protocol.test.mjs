// The client's reading of both servers' messages, without a browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { detectProtocol, normalizeGame, parseCode, readPresence, readFrame, socketUrl, out } from '../../../../web/static/js/protocol.js';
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

test('server frames are read and checked, the rest dropped', () => {
  const cases = [
    // [frame, what the client sees]
    ['{"type":"created","game_id":"ab12"}', { type: 'created', gameId: 'ab12' }],
    ['{"type":"created","game_id":""}', null],
    ['{"type":"update","game":{"id":"g"}}', { type: 'update', game: { id: 'g' } }],
    ['{"type":"update","game":"g"}', null],
    ['{"type":"seat","game_id":"g","player_id":"p","token":"t"}', { type: 'seat', gameId: 'g', playerId: 'p', token: 't' }],
    ['{"type":"seat","game_id":"g","player_id":"p"}', null], // no token, no seat
    ['{"type":"error","message":"not your turn"}', { type: 'error', text: 'not your turn' }],
    ['{"type":"error"}', { type: 'error', text: 'error' }],
    ['{"type":"rules_updated","rules":[{"description":"d","proposed_by":"Ann"}],"script":"s"}',
      { type: 'rules_updated', rules: [{ description: 'd', proposedBy: 'Ann' }], script: 's' }],
    ['{"type":"rules_updated","rules":[{"description":"d","playtest":"200 of 200 games ended.","proposed_by":"Ann"},{"description":"e","playtest":7,"proposed_by":"Bo"}],"script":"s"}',
      { type: 'rules_updated', rules: [{ description: 'd', proposedBy: 'Ann', playtest: '200 of 200 games ended.' }, { description: 'e', proposedBy: 'Bo' }], script: 's' }],
    ['{"type":"rules_updated","rules":"x","script":1}', { type: 'rules_updated', rules: [], script: '' }],
    ['{"type":"somethingnew"}', null],
    ['[1,2]', null],
    ['null', null],
    ['{not json', null],
  ];
  for (const [frame, want] of cases) assert.deepEqual(readFrame(frame), want, frame);
  const p = readFrame('{"type":"presence","game_id":"g","players":[{"id":"a","bot":false,"connected":true}]}');
  assert.equal(p.gameId, 'g');
  assert.deepEqual([...p.presence], [['a', { bot: false, connected: true }]]);
  assert.equal(readFrame(undefined), null);
});

test('the socket asks for version 2 and names the table once known', () => {
  assert.equal(socketUrl({ protocol: 'http:', host: '127.0.0.1:8080' }, ''), 'ws://127.0.0.1:8080/ws?v=2');
  assert.equal(socketUrl({ protocol: 'https:', host: 'zelmo.example' }, 'ab 12'), 'wss://zelmo.example/ws?game=ab%2012&v=2');
});

test('a move names its card for both servers', () => {
  assert.equal(JSON.stringify(out.play('g', 'p', 2, 'clubs')),
    '{"type":"play","game_id":"g","player_id":"p","card_indices":[2],"card_idx":2,"chosen_suit":"clubs"}');
  assert.equal(JSON.stringify(out.setRule('g', 'p', 'S', 'D')), '{"type":"set_rule","script":"S","description":"D","game_id":"g","player_id":"p"}');
  // The play-test summary beside the player's words, not in them.
  assert.equal(JSON.stringify(out.setRule('g', 'p', 'S', 'D', 'R')), '{"type":"set_rule","script":"S","description":"D","playtest":"R","game_id":"g","player_id":"p"}');
});
