// An evening at one table, as the reducer and the move log see it: hints
// under any rule, the moves missed, one seat per person, leaving, bots
// taken off, a visitor waiting for the next game, rules that survive a
// reload, an overtaken proposal, the basic server's gone seats.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { initialState, playableNow, pendingRules, canRemoveBots, NEXT_GAME_TRIES } from '../../../../web/static/js/state.js';
import { readMessage, normalizeGame } from '../../../../web/static/js/protocol.js';
import { unseenMoves, missedPlaces, moveText, awaySummary, scoreLines } from '../../../../web/static/js/movelog.js';
import { socketRetryDelay, SOCKET_RETRY_CAP_MS } from '../../../../web/static/js/backoff.js';
import { run, seatedAt, sent, sentTypes, has } from './reducer_run.mjs';

const msg = (m) => readMessage(m);
const card = (suit, value) => ({ suit, value });

function game(over = {}) {
  return {
    id: 'g1', state: 'playing', current_player_index: 0, active_suit: 'hearts', penalty_cards: 0, skip_next: false,
    discard_pile: [card('hearts', '9')], winner: null, pending_choice: null, active_rules: [],
    players: [
      { id: 'me', name: 'Anna', hand_count: 3, hand: [card('hearts', '7'), card('clubs', 'king'), card('spades', 'upper')] },
      { id: 'p1', name: 'Ben', hand_count: 4, hand: null },
    ],
    ...over,
  };
}

// Seated at zelmo table g1 with a token; `over` shapes the first update.
const seated = (over = {}) => seatedAt(game(over));

const withPlayable = (playable, over = {}) => {
  const g = game(over);
  g.players[0] = { ...g.players[0], playable };
  return g;
};

test('the hint: the server\'s playable under any rule, the standard rules only as a fallback', () => {
  const houseRule = { active_rules: [{ description: 'Kings again', proposed_by: 'Ben' }] };
  const cases = [
    // [what, game, playable now]
    ['the server says, standard rules', withPlayable([1]), [1]],
    ['the server says, under a house rule', withPlayable([0, 1], houseRule), [0, 1]],
    ['the server says none fits', withPlayable([]), []],
    ['an older server, standard rules: the local hint', game(), [0, 2]],
    ['an older server under a house rule: unknown', game(houseRule), null],
    ['not our turn', withPlayable([1], { current_player_index: 1 }), null],
    ['a question open', withPlayable([1], { pending_choice: { player_id: 'p1', prompt: '?', options: ['a'] } }), null],
  ];
  for (const [what, g, expected] of cases) assert.deepEqual(playableNow(normalizeGame(g, 'me')), expected, what);
  // Another player's "playable" is never ours.
  const other = game();
  other.players[1] = { ...other.players[1], playable: [0] };
  assert.equal(normalizeGame(other, 'me').players[1].playable, null);
});

test('an upper opens the suit picker only when the server says it can be played', () => {
  const cases = [
    ['playable', withPlayable([2]), true],
    ['not playable under this rule', withPlayable([0]), false],
    ['not known (house rule, older server)', game({ active_rules: [{ description: 'x', proposed_by: 'B' }] }), true],
  ];
  for (const [what, g, picks] of cases) {
    const { state, effects } = run(seated(), msg({ type: 'update', game: g }), { type: 'cardClick', index: 2 });
    assert.equal(!!state.suitPick, picks, what);
    assert.deepEqual(sentTypes(effects), picks ? [] : ['play'], what);
  }
});

const mv = (by, kind, extra = {}) => ({ by, kind, card: null, choice: '', auto: false, ...extra });

test('the new frames and fields are read and checked, anything malformed left out', () => {
  const g = normalizeGame(game({
    recent_moves: [
      { by: 'p1', kind: 'play', card: { suit: 'hearts', value: '9' }, auto: true },
      { by: 'me', kind: 'choice', choice: 'Yes' },
      { by: 'p1', kind: 'draw', card: { suit: 'hearts', value: '9' } }, // a draw shows no card
      { by: 7, kind: 'draw' }, { by: 'p1', kind: 'teleport' }, null, 'x',
    ],
    wins: { me: 2, p1: 0, p2: -1, p3: 'x', p4: 1.5 },
  }), 'me');
  assert.deepEqual(g.recentMoves, [
    { by: 'p1', kind: 'play', card: card('hearts', '9'), choice: '', auto: true },
    { by: 'me', kind: 'choice', card: null, choice: 'Yes', auto: false },
    { by: 'p1', kind: 'draw', card: null, choice: '', auto: false },
  ]);
  assert.deepEqual(g.wins, { me: 2 });
  const old = normalizeGame(game(), 'me');
  assert.equal(old.recentMoves, null, 'a server without the log');
  assert.equal(old.wins, null);
  const cases = [
    [{ type: 'left', game_id: 'g1', player_id: 'me' }, { type: 'left', gameId: 'g1', playerId: 'me' }],
    [{ type: 'left' }, null],
    [{ type: 'pong' }, { type: 'pong' }],
  ];
  for (const [frame, expected] of cases) assert.deepEqual(readMessage(frame), expected, JSON.stringify(frame));
  const p = readMessage({ type: 'presence', game_id: 'g1', players: [{ id: 'a', auto_move_in_ms: -5 }, { id: 'b', auto_move_in_ms: 'soon' }] });
  assert.deepEqual([...p.presence.values()].map((x) => x.autoMoveMs), [undefined, undefined]);
});

test('the moves not yet seen: after the longest overlap of the two windows', () => {
  const a = mv('p1', 'draw');
  const b = mv('me', 'play', { card: card('hearts', '7') });
  const c = mv('p1', 'pass');
  const d = mv('p1', 'draw', { auto: true });
  const cases = [
    ['nothing seen yet', null, [a, b], [a, b]],
    ['nothing new', [a, b], [a, b], []],
    ['two more in a list still growing', [a], [a, b, c], [b, c]],
    ['the window slid', [a, b, c], [b, c, d], [d]],
    ['more moves than the window', [a], [b, c, d], [b, c, d]],
    // A repeated move is not told twice: the longest overlap wins.
    ['a repeated move', [a, a], [a, a, a], [a]],
    ['the server sends none', [a], null, []],
  ];
  for (const [what, seen, now, expected] of cases) assert.deepEqual(unseenMoves(seen, now), expected, what);
  // Marked in a later view of the log (new objects, more moves after them).
  const copy = (m) => ({ ...m });
  assert.deepEqual([...missedPlaces([a, b, c, d, a].map(copy), [c, d])], [2, 3]);
  assert.deepEqual([...missedPlaces([a, a, a].map(copy), [a])], [2], 'the latest occurrence');
  assert.deepEqual([...missedPlaces([d, a].map(copy), [c, d])], [], 'slid out of the window');
});

test('move lines name the mover, the card and who moved for an away seat', () => {
  const who = (id) => ({ me: { name: 'Anna', me: true, bot: false }, p1: { name: 'Ben', me: false, bot: false },
    b1: { name: 'Bot 1', me: false, bot: true } }[id] || { name: '', me: false, bot: false });
  const cases = [
    [mv('p1', 'play', { card: card('hearts', 'upper') }), 'Ben played the upper of hearts'],
    [mv('me', 'draw'), 'You drew'],
    [mv('p1', 'pass', { auto: true }), 'Ben passed (the server moved for them)'],
    [mv('me', 'play', { card: card('clubs', '7'), auto: true }), 'You played the seven of clubs (the server moved for you)'],
    [mv('b1', 'draw', { auto: true }), 'Bot 1 drew'],
    [mv('p1', 'choice', { choice: 'Yes' }), 'Ben answered “Yes”'],
    [mv('gone', 'draw'), 'A player drew'],
  ];
  for (const [move, text] of cases) assert.equal(moveText(move, who), text);
  const many = Array.from({ length: 8 }, () => mv('p1', 'draw'));
  assert.equal(awaySummary(many, who, 2), 'While you were away: 6 earlier moves, then Ben drew; Ben drew.');
  assert.equal(awaySummary([], who), '');
  assert.deepEqual(scoreLines([{ id: 'me', name: 'Anna' }, { id: 'p1', name: 'Ben' }], { p1: 2 }),
    [{ id: 'p1', name: 'Ben', wins: 2 }, { id: 'me', name: 'Anna', wins: 0 }]);
  assert.equal(scoreLines([], null), null, 'no score from a server that keeps none');
});

test('"while you were away" after a reconnect and after a hidden tab, not while watching', () => {
  const m1 = [mv('me', 'play', { card: card('hearts', '7') })];
  const m2 = [...m1, mv('p1', 'draw'), mv('p1', 'play', { card: card('hearts', 'king') })];
  let { state, effects } = run(seated({ recent_moves: m1 }));
  assert.deepEqual(state.seenMoves, m1);
  // Watching: every move is seen as it comes.
  ({ state } = run(state, msg({ type: 'update', game: game({ recent_moves: m2 }) })));
  assert.deepEqual(state.awayNote, []);
  // A hidden tab: the moves wait until the player looks again.
  const m3 = [...m2, mv('me', 'draw', { auto: true })];
  ({ state } = run(state, { type: 'visibility', hidden: true }, msg({ type: 'update', game: game({ recent_moves: m3 }) })));
  assert.deepEqual(state.awayNote, []);
  ({ state, effects } = run(state, { type: 'visibility', hidden: false }));
  assert.deepEqual(state.awayNote, [m3[3]]);
  assert.ok(has(effects, 'session', { key: 'zelmo.seenMoves' }), 'kept for a reload');
  ({ state } = run(state, { type: 'awayDismiss' }));
  assert.deepEqual(state.awayNote, []);
  // A reconnect: the view after the rejoin tells the moves made meanwhile.
  const m4 = [...m3, mv('p1', 'pass')];
  ({ state } = run(state, { type: 'status', status: 'reconnecting' }, { type: 'status', status: 'open' }, { type: 'open' },
    msg({ type: 'update', game: game({ recent_moves: m4 }) })));
  assert.deepEqual(state.awayNote, [m4[4]]);
  // A reload: the seen list comes back from the session.
  const reloaded = run(initialState({ me: 'me', gameId: 'g1' }),
    { type: 'boot', seat: { game: 'g1', player: 'me', token: 'tok', name: 'Anna' }, seenMoves: m1 },
    { type: 'status', status: 'open' }, { type: 'open' }, msg({ type: 'update', game: game({ recent_moves: m2 }) })).state;
  assert.deepEqual(reloaded.awayNote, m2.slice(1));
});

test('one seat per person: a tab that finds its seat open elsewhere offers "Play here" and never joins', () => {
  const held = { game: 'g1', player: 'first-tab', token: 'tok', name: 'Anna' };
  let { state, effects } = run(initialState({ me: 'second-tab', gameId: 'g1' }), { type: 'status', status: 'open' },
    { type: 'boot', seat: null, held });
  assert.equal(state.heldSeat, held);
  assert.match(state.lobby.note, /already have a seat at this table as Anna/);
  assert.deepEqual(sent(effects), []);
  // Enter, the join button and a typed code all lead to the same seat.
  ({ state, effects } = run(state, { type: 'lobbySubmit', name: 'Anna', code: '' }));
  assert.deepEqual(sent(effects), [{ type: 'rejoin', game_id: 'g1', player_id: 'first-tab', token: 'tok' }]);
  assert.equal(state.me, 'first-tab');
  const typed = run(initialState({ me: 'x' }), { type: 'status', status: 'open' }, { type: 'join', name: 'Anna', code: 'g1' },
    { type: 'seatFound', game: 'g1', seat: null, held });
  assert.deepEqual(sent(typed.effects), []);
  assert.equal(typed.state.heldSeat, held);
});

test('leave: at once between games, after asking during one; "left" forgets the seat', () => {
  const cases = [
    ['waiting', { state: 'waiting' }, false],
    ['ended', { state: 'ended', winner: { id: 'p1', name: 'Ben' } }, false],
    ['playing', {}, true],
  ];
  for (const [what, over, asks] of cases) {
    let { state, effects } = run(seated(over), { type: 'leave' });
    assert.equal(state.leaveAsk, asks, what);
    if (asks) {
      assert.deepEqual(sent(effects), [], what);
      assert.deepEqual(sent(run(state, { type: 'leaveClosed', confirm: false }).effects), [], what);
      ({ state, effects } = run(state, { type: 'leaveClosed', confirm: true }));
    }
    assert.deepEqual(sent(effects), [{ type: 'leave', game_id: 'g1', player_id: 'me' }], what);
    ({ state, effects } = run(state, msg({ type: 'left', game_id: 'g1', player_id: 'me' })));
    assert.equal(state.joined, false, what);
    assert.equal(state.gameId, '', what);
    assert.equal(state.seat, null, what);
    assert.ok(has(effects, 'dropSeat', { game: 'g1', player: 'me' }), what);
    assert.ok(has(effects, 'url', { game: '' }), what);
    assert.ok(has(effects, 'session', { key: 'zelmo.joined', value: '' }), what);
    assert.match(state.lobby.note, /You left table g1/, what);
  }
  // Another seat's "left" is not ours.
  assert.equal(run(seated(), msg({ type: 'left', game_id: 'g1', player_id: 'p1' })).state.joined, true);
});

test('a bot is taken off only between games, by a seated player', () => {
  const cases = [
    ['waiting', { state: 'waiting' }, true],
    ['ended', { state: 'ended', winner: { id: 'me', name: 'Anna' } }, true],
    ['playing', {}, false],
  ];
  for (const [what, over, allowed] of cases) {
    const s = seated(over);
    assert.equal(canRemoveBots(s), allowed, what);
    assert.deepEqual(sent(run(s, { type: 'removeBot', bot: 'b1' }).effects),
      allowed ? [{ type: 'remove_bot', game_id: 'g1', player_id: 'me', bot_id: 'b1' }] : [], what);
  }
});

test('a visitor refused while the table plays waits for the next game and is seated when it ends', () => {
  let { state, effects } = run(initialState({ me: 'v', gameId: 'g1' }), { type: 'status', status: 'open' },
    { type: 'join', name: 'Vera', code: 'g1' }, { type: 'seatFound', game: 'g1', seat: null, held: null },
    msg({ type: 'error', code: 'refused', game_id: 'g1', message: 'game already started' }));
  assert.equal(state.joinRefused, true, 'the lobby offers "Join the next game"');
  assert.equal(state.joining, false);
  ({ state, effects } = run(state, { type: 'lobbySubmit', name: 'Vera', code: '' }));
  assert.deepEqual(sentTypes(effects), ['join']);
  assert.ok(has(effects, 'timer', { name: 'nextGame' }));
  // Refused again: still waiting, no error shown; the timer sends it again.
  ({ state, effects } = run(state, msg({ type: 'error', code: 'refused', game_id: 'g1', message: 'game already started' })));
  assert.equal(state.lobby.error, '');
  ({ state, effects } = run(state, { type: 'nextGameTimeout' }));
  assert.deepEqual(sentTypes(effects), ['join']);
  // The game ended: the join is taken; the newcomer has no cards yet.
  const ended = game({ state: 'ended', winner: { id: 'p1', name: 'Ben' } });
  ended.players.push({ id: 'v', name: 'Vera', hand_count: 0, hand: [] });
  ({ state, effects } = run(state, msg({ type: 'update', game: ended })));
  assert.equal(state.joined, true);
  assert.equal(state.nextGameWait, 0);
  assert.ok(has(effects, 'cancel', { name: 'nextGame' }));
  // The wait is bounded.
  const tired = run({ ...initialState({ me: 'v', gameId: 'g1' }), name: 'Vera', nextGameWait: NEXT_GAME_TRIES }, { type: 'nextGameTimeout' });
  assert.deepEqual(sent(tired.effects), []);
  assert.equal(tired.state.nextGameWait, 0);
  assert.match(tired.state.lobby.error, /still going on/);
});

test('pending rules come from the server: shown after a reload, no news on a rejoin, the winner\'s panel restored', () => {
  const rule = { description: 'Kings again', proposed_by: 'Anna' };
  const ended = { state: 'ended', winner: { id: 'me', name: 'Anna' } };
  // The answer to a join repeats the rules in force: nothing pending, no toast.
  let { state, effects } = run(seated(ended), msg({ type: 'rules_updated', rules: [], script: '' }));
  assert.equal(pendingRules(state), null);
  assert.ok(!has(effects, 'toast'));
  // After a reload the winner's adopted rule is pending and shown as adopted.
  ({ state, effects } = run(state, msg({ type: 'rules_updated', rules: [rule], script: 'S' })));
  assert.deepEqual(pendingRules(state), [{ description: 'Kings again', proposedBy: 'Anna' }]);
  assert.equal(state.proposal.phase, 'adopted');
  assert.equal(state.proposal.result.script, 'S');
  // The same list once more (a rejoin) is not news.
  assert.ok(!has(run(state, msg({ type: 'rules_updated', rules: [rule], script: 'S' })).effects, 'toast'));
  // Once dealt, the rule is in force and nothing is pending.
  const dealt = run(state, msg({ type: 'update', game: game({ active_rules: [rule] }) })).state;
  assert.equal(pendingRules(dealt), null);
});

test('an overtaken rule is kept and filled in again at the next win', () => {
  let s = run(seated({ state: 'ended', winner: { id: 'me', name: 'Anna' } }), { type: 'proposeSubmit', prompt: 'Kings again' }).state;
  const gen = s.proposal.gen;
  s = run(s, { type: 'proposeTesting', gen, result: { script: 'S', description: 'Kings give another turn' } },
    { type: 'proposeResult', gen, report: { verdict: 'ok', summary: 'fine' } }, { type: 'adopt' }).state;
  assert.equal(s.proposal.phase, 'adopting');
  // Ben deals before the rule is set; the server says so.
  let effects;
  ({ state: s, effects } = run(s, msg({ type: 'update', game: game() }),
    msg({ type: 'error', code: 'overtaken', game_id: 'g1', message: 'a new game started before your rule was set; keep it for your next win' })));
  assert.equal(s.keptRule, 'Kings again');
  assert.ok(has(effects, 'session', { key: 'zelmo.keptRule', value: 'Kings again' }));
  assert.ok(effects.some((e) => e.fx === 'toast' && /new game started before your rule/.test(e.text)));
  // The next win fills the rule box with it.
  ({ state: s } = run(s, msg({ type: 'update', game: game({ state: 'ended', winner: { id: 'me', name: 'Anna' } }) })));
  assert.equal(s.proposal.draft, 'Kings again');
  ({ state: s } = run(s, { type: 'proposeSubmit', prompt: 'Kings again' }));
  assert.equal(s.proposal.draft, '');
});

test('a deal while the winner\'s rule is still being written keeps the words for the next win', () => {
  let s = run(seated({ state: 'ended', winner: { id: 'me', name: 'Anna' } }), { type: 'proposeSubmit', prompt: 'Sevens skip' }).state;
  assert.equal(s.proposal.phase, 'loading');
  let effects;
  ({ state: s, effects } = run(s, msg({ type: 'update', game: game() })));
  assert.equal(s.keptRule, 'Sevens skip');
  assert.ok(effects.some((e) => e.fx === 'toast' && /before your rule was adopted/.test(e.text)));
  // Nothing is kept when there was no rule in the making.
  assert.equal(run(seated({ state: 'ended', winner: { id: 'me', name: 'Anna' } }), msg({ type: 'update', game: game() })).state.keptRule, '');
});

test('presence: the away countdown starts when the message came', () => {
  const { state } = run(seated(), { ...msg({ type: 'presence', game_id: 'g1', players: [
    { id: 'me', connected: true, bot: false }, { id: 'p1', connected: false, bot: false, auto_move_in_ms: 4200 }] }), at: 1234 });
  assert.equal(state.presence.get('p1').autoMoveMs, 4200);
  assert.equal(state.presence.get('me').autoMoveMs, undefined);
  assert.equal(state.presenceAt, 1234);
});

test('the basic server: its connected seats are asked for while seated, and the answer kept', () => {
  const basic = {
    id: 'g1', players: [{ id: 'me', name: 'Anna', hand: [], is_bot: false }, { id: 'p1', name: 'Ben', hand: [], is_bot: false }],
    discard_pile: null, current_player_index: 0, active_suit: '', penalty_cards: 0, skip_next: false, state: 'waiting', winner: null,
  };
  let { state, effects } = run(initialState({ me: 'me', gameId: 'g1' }), { type: 'status', status: 'open' },
    { type: 'join', name: 'Anna', code: 'g1' }, { type: 'seatFound', game: 'g1', seat: null, held: null },
    msg({ type: 'update', game: basic }));
  assert.ok(has(effects, 'fetchConnections', { game: 'g1' }));
  ({ state, effects } = run(state, { type: 'connections', gameId: 'g1', live: new Map([['me', true], ['p1', false]]) }));
  assert.equal(state.basicLive.get('p1'), false);
  assert.ok(has(effects, 'timer', { name: 'poll' }));
  assert.ok(has(run(state, { type: 'pollTimeout' }).effects, 'fetchConnections'));
  // A server without the route: asked no more.
  assert.deepEqual(run(state, { type: 'connections', gameId: 'g1', live: null }).effects, []);
});

test('the socket is tried again at once after it worked, with back-off only while tries fail', () => {
  const low = () => 0;
  assert.deepEqual([0, 1, 2, 3, 4, 9].map((f) => socketRetryDelay(f, low)), [0, 250, 500, 1000, 2000, 2500]);
  assert.equal(socketRetryDelay(50, () => 0.999999), SOCKET_RETRY_CAP_MS);
});
