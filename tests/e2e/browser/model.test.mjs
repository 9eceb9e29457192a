// The client's reading of both servers' "update" payloads, without a browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  detectProtocol, normalizeGame, drawAction, standardCanPlay, parseCode, friendlyError, avatarGlyph, presenceKind,
  readPresence, handOrder, handOverlap, lastMove, reconnectDelay, ruleText, splitRuleText, summaryHead, adoptPolicy,
  playtestFeedback, MAX_STORED_SEATS,
} from '../../../web/static/js/model.js';
import { SeatStore } from '../../../web/static/js/seats.js';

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

test('server texts become words a player understands', () => {
  const cases = [
    // [server text, expected words (regexp), technical text kept behind the toggle]
    ['not your turn', /not your turn/, false],
    ['game full', /full/, false],
    ['invalid seat token', /could not be given back/, false],
    ['OPENROUTER_API_KEY environment variable is not set', /rules assistant is not set up/, true],
    ['OpenRouter request failed: Timeout was reached', /could not be reached/, true],
    ['OpenRouter: No auth credentials found', /turned the request down/, true],
    ['decode response: syntax error at 1', /could not be read/, true],
    ['parse LLM output: bad token (raw: hello)', /could not be read/, true],
    ['invalid script: ReferenceError: x is not defined', /script has an error/, true],
    ['something odd', /^Something odd$/, false],
    ['x'.repeat(200), /went wrong/, true],
    ['', /went wrong/, false],
  ];
  for (const [raw, words, technical] of cases) {
    const f = friendlyError(raw);
    assert.match(f.text, words, raw);
    assert.equal(f.detail, technical ? raw : '', raw);
    assert.doesNotMatch(f.text, /OPENROUTER|LLM|OpenRouter/, 'no internals in the words');
  }
});

test('an avatar is the first whole character of a name', () => {
  const cases = [
    ['anna', 'A'],
    ['  ben', 'B'],
    ['élise', 'É'],
    ['👩‍👩‍👧 family', '👩‍👩‍👧'], // joined emoji stay one glyph
    ['👍🏽 thumbs', '👍🏽'], // with its skin tone
    ['🇨🇿 Praha', '🇨🇿'], // a flag is two code points
    ['e\u0301mile', 'E\u0301'], // a letter with its combining accent
    ['', '?'],
    ['   ', '?'],
  ];
  for (const [name, want] of cases) assert.equal(avatarGlyph(name), want, name);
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

test('a long hand overlaps to fit its row, within a limit', () => {
  const cases = [
    // [cards, card width, gap, row width] -> {crowded, overlap}
    [[4, 84, 10, 900], { crowded: false, overlap: 0 }],
    [[10, 84, 10, 930], { crowded: false, overlap: 0 }], // exactly fits with its gaps
    [[12, 84, 10, 900], { crowded: true, overlap: (12 * 84 - 900) / 11 }],
    [[12, 60, 6, 335], { crowded: true, overlap: (12 * 60 - 335) / 11 }],
    [[40, 60, 6, 335], { crowded: true, overlap: 60 * 0.72 }], // capped: the row scrolls
    [[1, 84, 10, 50], { crowded: false, overlap: 0 }],
    [[5, 84, 10, 0], { crowded: false, overlap: 0 }], // not laid out yet
  ];
  for (const [args, want] of cases) assert.deepEqual(handOverlap(...args), want, JSON.stringify(args));
});

function model(over) {
  return {
    id: 'g1', state: 'playing', currentIndex: 0, activeSuit: 'hearts', penalty: 0, skip: false,
    top: { suit: 'hearts', value: '9' }, winner: null, pendingChoice: null, myIndex: 1,
    players: [{ id: 'a', name: 'Anna', count: 4 }, { id: 'b', name: 'Ben', count: 4 }],
    ...over,
  };
}

test('the last move in one line', () => {
  const players = (a, b) => [{ id: 'a', name: 'Anna', count: a }, { id: 'b', name: 'Ben', count: b }];
  const away = new Map([['a', { bot: false, connected: false }]]);
  const cases = [
    ['a play', model(), model({ currentIndex: 1, top: { suit: 'hearts', value: 'king' }, players: players(3, 4) }), {},
      'Anna played the king of hearts.'],
    ['an upper naming a suit', model(), model({ currentIndex: 1, top: { suit: 'hearts', value: 'upper' }, activeSuit: 'clubs', players: players(3, 4) }), {},
      'Anna played the upper of hearts and named clubs.'],
    ['a draw', model(), model({ currentIndex: 1, players: players(5, 4) }), {}, 'Anna drew 1 card.'],
    ['a penalty draw', model({ penalty: 4 }), model({ currentIndex: 1, players: players(8, 4) }), {}, 'Anna drew 4 cards.'],
    ['a pass on an ace', model({ skip: true }), model({ currentIndex: 1, skip: false }), {}, 'Anna passed.'],
    ['our own move', model({ currentIndex: 1 }), model({ currentIndex: 0, players: players(4, 5) }), {}, 'You drew 1 card.'],
    ['a winning card', model(), model({ state: 'ended', winner: { id: 'a', name: 'Anna' }, top: { suit: 'hearts', value: '7' }, players: players(0, 4) }), {},
      'Anna played the seven of hearts and won.'],
    ['an answer by another player', model({ pendingChoice: { playerId: 'a', prompt: 'Swap?', options: ['yes', 'no'] } }), model({ currentIndex: 1 }), {},
      'Anna answered the question.'],
    ['our own answer', model({ pendingChoice: { playerId: 'b', prompt: 'Swap?', options: ['yes', 'no'] } }), model({ currentIndex: 0 }), { myAnswer: 'yes' },
      'You answered “yes”.'],
    ['the server for an away player', model(), model({ currentIndex: 1, players: players(5, 4) }), { presence: away },
      'Anna is away — the server drew 1 card for them.'],
    ['a new deal', model({ state: 'ended' }), model({ currentIndex: 1 }), {}, 'New deal — you play first.'],
    ['nothing changed', model(), model(), {}, ''],
    ['another table', model(), model({ id: 'g2', players: players(5, 4) }), {}, ''],
    ['still waiting', model({ state: 'waiting' }), model({ state: 'waiting' }), {}, ''],
  ];
  for (const [what, prev, next, opts, want] of cases) assert.equal(lastMove(prev, next, opts), want, what);
  assert.equal(lastMove(null, model()), '');
});

test('reconnect delays double up to a cap, spread by chance', () => {
  const low = () => 0;
  const high = () => 0.999999;
  assert.deepEqual([0, 1, 2, 3, 4, 5, 6].map((a) => reconnectDelay(a, low)), [250, 500, 1000, 2000, 4000, 5000, 5000]);
  assert.deepEqual([0, 1, 2, 5].map((a) => reconnectDelay(a, high)), [500, 1000, 2000, 10000]);
  assert.equal(reconnectDelay(1e9, high), 10000, 'a huge attempt count stays at the cap');
});

test('the play-test summary rides along with a rule description', () => {
  const text = ruleText('Kings give an extra turn', '200 of 200 games ended.');
  assert.deepEqual(splitRuleText(text), { description: 'Kings give an extra turn', summary: '200 of 200 games ended.' });
  assert.equal(ruleText('Kings again', ''), 'Kings again');
  assert.deepEqual(splitRuleText('Sevens — they stack'), { description: 'Sevens — they stack', summary: '' });
  assert.deepEqual(splitRuleText(undefined), { description: '', summary: '' });
  const cases = [
    ['200 of 200 games ended (2.9 moves on average). Compared with the standard rules, sevens no longer stack.',
      { head: '200 of 200 games ended (2.9 moves on average).', rest: 'Compared with the standard rules, sevens no longer stack.' }],
    ['One sentence only.', { head: 'One sentence only.', rest: '' }],
    ['No full stop', { head: 'No full stop', rest: '' }],
    ['', { head: '', rest: '' }],
  ];
  for (const [text, want] of cases) assert.deepEqual(summaryHead(text), want, text);
});

test('what the verdict allows, and the findings sent for a repair', () => {
  assert.deepEqual(['ok', 'warn', 'broken', ''].map(adoptPolicy), [
    { allowed: true, confirm: false }, { allowed: true, confirm: true }, { allowed: false, confirm: false },
    { allowed: true, confirm: false },
  ]);
  const feedback = playtestFeedback({
    games: 200, stalled: 150, timeouts: 2, summary: '50 of 200 games ended.',
    errors: [{ hook: 'onPlayed', message: 'TypeError: state.hand is undefined', count: 41, first_game: 3 }],
  });
  assert.match(feedback, /^50 of 200 games ended\./);
  assert.match(feedback, /150 of 200 games never ended/);
  assert.match(feedback, /onPlayed threw 41 times, first in game 3: TypeError: state\.hand is undefined/);
  assert.equal(playtestFeedback(null), '');
  const many = playtestFeedback({ errors: Array.from({ length: 50 }, (_, i) => ({ hook: 'canPlay', message: `e${i}` })) });
  assert.equal(many.split('\n').length, 10, 'at most ten errors are quoted');
});

// A Web Storage stand-in.
function memoryStorage() {
  const m = new Map();
  return {
    get length() { return m.size; },
    key: (i) => [...m.keys()][i] ?? null,
    getItem: (k) => (m.has(k) ? m.get(k) : null),
    setItem: (k, v) => { m.set(k, String(v)); },
    removeItem: (k) => { m.delete(k); },
  };
}

test('seat tokens are kept per table and player, newest first, and bounded', async () => {
  const storage = memoryStorage();
  const store = new SeatStore(storage);
  store.save('g1', 'p1', 't1', 'Anna');
  await new Promise((r) => setTimeout(r, 2));
  store.save('g1', 'p2', 't2', 'Ben');
  store.save('g2', 'p1', 't3', 'Anna');
  assert.deepEqual(store.get('g1', 'p1'), { game: 'g1', player: 'p1', token: 't1', name: 'Anna', savedAt: store.get('g1', 'p1').savedAt });
  assert.deepEqual(store.forGame('g1').map((s) => s.player), ['p2', 'p1']);
  store.save('g1', 'p1', 't9', 'Anna'); // a fresh token replaces the old one
  assert.equal(store.get('g1', 'p1').token, 't9');
  store.remove('g1', 'p1');
  assert.equal(store.get('g1', 'p1'), null);
  storage.setItem(SeatStore.key('g3', 'p'), '{not json');
  storage.setItem(SeatStore.key('g4', 'p'), JSON.stringify({ game: 'g4', player: 'p' }));
  assert.equal(store.get('g3', 'p'), null, 'an unreadable record is ignored');
  assert.equal(store.get('g4', 'p'), null, 'a record without a token is ignored');
  for (let i = 0; i < MAX_STORED_SEATS + 5; i++) store.save(`t${i}`, 'p', 'x', 'n');
  assert.equal(store.all().length, MAX_STORED_SEATS);
  assert.notEqual(store.get(`t${MAX_STORED_SEATS + 4}`, 'p'), null, 'the newest seats stay');
});

test('the seat a tab takes: its own, else the newest stored one', async () => {
  const store = new SeatStore(memoryStorage());
  assert.equal(await store.free('g1', 'me'), null, 'nothing stored');
  store.save('g1', 'other', 't1', 'Ann');
  store.save('g2', 'me', 't2', 'Ann');
  // Without Web Locks (node) no tab is known to hold a seat.
  assert.equal((await store.free('g1', 'me')).player, 'other');
  store.save('g1', 'me', 't3', 'Ann');
  assert.equal((await store.free('g1', 'me')).token, 't3', 'our own seat first');
});
