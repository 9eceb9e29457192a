// The client's reducer: server messages and page events in, state and
// effects out. No browser, no server, no clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { initialState, reduce, isOnline, shouldRetry, REJOIN_TIMEOUT_MS } from '../../../../web/static/js/state.js';
import { readMessage } from '../../../../web/static/js/protocol.js';
import { run, seatedAt, sent, sentTypes, has } from './reducer_run.mjs';

// A server message, read as the app reads it.
const msg = (m) => readMessage(m);

function game(over = {}) {
  return {
    id: 'g1', state: 'waiting', current_player_index: 0, active_suit: '', penalty_cards: 0, skip_next: false,
    discard_pile: [], winner: null, pending_choice: null, active_rules: [],
    players: [{ id: 'me', name: 'Anna', hand_count: 0, hand: [] }],
    ...over,
  };
}

const players = (...names) => names.map((n, i) => ({ id: i === 0 ? 'me' : `p${i}`, name: n, hand_count: 4, hand: i === 0 ? [] : null }));

// Seated at a zelmo table g1 with a seat token, the socket open.
const seated = (over = {}) => seatedAt(game(over));

test('create, created and the first update seat us at a new table', () => {
  const { state, effects } = run(
    initialState({ me: 'me' }),
    { type: 'status', status: 'open' },
    { type: 'create', name: '  Anna ' },
    msg({ type: 'created', game_id: 'g1' }),
    msg({ type: 'update', game: game() }),
  );
  assert.deepEqual(sent(effects), [
    { type: 'create' },
    { type: 'join', game_id: 'g1', player_id: 'me', player_name: 'Anna' },
  ]);
  assert.ok(effects.filter((e) => e.fx === 'send').every((e) => e.queue), 'lobby messages wait for the socket');
  assert.deepEqual(effects.filter((e) => e.fx === 'setGame').map((e) => [e.game, e.keep]), [['', false], ['g1', true]]);
  assert.ok(has(effects, 'local', { key: 'zelmo.lastName', value: 'Anna' }));
  assert.ok(has(effects, 'url', { game: 'g1' }));
  assert.ok(has(effects, 'session', { key: 'zelmo.joined', value: 'g1' }));
  assert.ok(has(effects, 'focus', { target: 'copy-btn' }), 'the invite link is what a new table needs next');
  assert.equal(state.joined, true);
  assert.equal(state.joining, false);
  assert.equal(state.model.protocol, 'zelmo');
  assert.equal(state.updates, 1);
});

test('the lobby asks for a name and a code before sending anything', () => {
  const cases = [
    ['create without a name', { type: 'create', name: '  ' }, 'Please enter your name first.', 'name-input'],
    ['join without a code', { type: 'join', name: 'Anna', code: '?game=' }, 'Enter a table code or paste an invitation link.', 'code-input'],
    ['join without a name', { type: 'join', name: '', code: 'ab12' }, 'Please enter your name first.', 'name-input'],
  ];
  for (const [what, ev, error, focus] of cases) {
    const { state, effects } = run(initialState({ me: 'me' }), ev);
    assert.equal(state.lobby.error, error, what);
    assert.ok(has(effects, 'focus', { target: focus }), what);
    assert.deepEqual(sent(effects), [], what);
  }
  // Enter on an invitation joins it; a typed code comes next; else a new table.
  const invited = run(initialState({ me: 'me', gameId: 'ab12' }), { type: 'lobbySubmit', name: 'Anna', code: 'zz' });
  assert.ok(has(invited.effects, 'findSeat', { game: 'ab12' }));
  const typed = run(initialState({ me: 'me' }), { type: 'lobbySubmit', name: 'Anna', code: 'http://x/?game=CD34' });
  assert.ok(has(typed.effects, 'findSeat', { game: 'cd34' }));
  const fresh = run(initialState({ me: 'me' }), { type: 'lobbySubmit', name: 'Anna', code: ' ' });
  assert.deepEqual(sentTypes(fresh.effects), ['create']);
});

test('a stored seat is taken back with a rejoin on every open socket', () => {
  const seat = { game: 'g1', player: 'old-id', token: 'tok', name: 'Anna' };
  let { state, effects } = run(initialState({ me: 'me', gameId: 'g1' }), { type: 'boot', seat });
  assert.equal(state.me, 'old-id', 'the stored seat names the player');
  assert.equal(state.lobby.note, 'Taking your seat back…');
  assert.ok(has(effects, 'holdSeat'));
  assert.deepEqual(sent(effects), [], 'nothing before the socket opens');
  ({ state, effects } = run(state, { type: 'status', status: 'open' }, { type: 'open' }));
  assert.deepEqual(sent(effects), [{ type: 'rejoin', game_id: 'g1', player_id: 'old-id', token: 'tok' }]);
  assert.ok(has(effects, 'timer', { name: 'rejoin', ms: REJOIN_TIMEOUT_MS }));
  assert.equal(isOnline(state), false, 'no input while the rejoin is on its way');
  ({ state, effects } = run(state, msg({ type: 'update', game: game({ players: players('Anna', 'Ben').map((p, i) => (i ? p : { ...p, id: 'old-id' })) }) })));
  assert.ok(has(effects, 'cancel', { name: 'rejoin' }));
  assert.equal(isOnline(state), true);
  assert.equal(state.joined, true);
  // A dropped socket: the rejoin timer stops, the next open sends it again.
  ({ state, effects } = run(state, { type: 'status', status: 'reconnecting' }));
  assert.ok(has(effects, 'cancel', { name: 'rejoin' }));
  assert.equal(shouldRetry(state), true);
  ({ effects } = run(state, { type: 'status', status: 'open' }, { type: 'open' }));
  assert.deepEqual(sentTypes(effects), ['rejoin']);
});

test('a seat that cannot be given back sends the player to the lobby', () => {
  const cases = [
    // [what ends the rejoin, lobby error, stored token dropped]
    [msg({ type: 'error', code: 'invalid_token', message: 'invalid seat token' }), /could not be given back/, true],
    [msg({ type: 'error', code: 'not_found', message: 'game not found' }), /no longer exists/, true],
    [{ type: 'rejoinTimeout' }, /did not give your seat back/, false],
  ];
  for (const [ev, error, dropped] of cases) {
    const start = run(seated(), { type: 'status', status: 'reconnecting' }, { type: 'status', status: 'open' }, { type: 'open' }).state;
    assert.equal(start.resuming, true);
    const { state, effects } = run(start, ev);
    assert.equal(state.joined, false, String(error));
    assert.equal(state.model, null);
    assert.equal(state.seat, null);
    assert.match(state.lobby.error, error);
    assert.equal(has(effects, 'dropSeat', { game: 'g1', player: 'me' }), dropped, String(error));
  }
});

test('a seat taken over by another tab makes the table inert until taken back', () => {
  let { state } = run(seated(), msg({ type: 'error', code: 'seat_taken', message: 'seat taken over by another connection' }));
  assert.equal(state.takenOver, true);
  assert.equal(isOnline(state), false);
  assert.equal(shouldRetry(state), false, 'no reconnecting into a fight over the seat');
  let effects;
  ({ state, effects } = run(state, { type: 'takeBack' }));
  assert.deepEqual(sentTypes(effects), ['rejoin']);
  assert.equal(state.takenOver, false);
});

test('play against bots: seat the bots once a token came, then start', () => {
  let { state, effects } = run(
    initialState({ me: 'me' }),
    { type: 'status', status: 'open' },
    { type: 'create', name: 'Anna', bots: 2 },
    msg({ type: 'created', game_id: 'g1' }),
    msg({ type: 'update', game: game() }),
  );
  assert.ok(has(effects, 'timer', { name: 'seatWait' }));
  assert.ok(!has(effects, 'focus', { target: 'copy-btn' }), 'no invite link focus while bots are coming');
  ({ state, effects } = run(state, msg({ type: 'seat', game_id: 'g1', player_id: 'me', token: 'tok' })));
  assert.deepEqual(sentTypes(effects), ['add_bot', 'add_bot']);
  assert.ok(has(effects, 'saveSeat'));
  ({ state, effects } = run(state, msg({ type: 'update', game: game({ players: players('Anna', 'Bot 1') }) })));
  assert.deepEqual(sentTypes(effects), [], 'not yet: one bot is still missing');
  ({ state, effects } = run(state, msg({ type: 'update', game: game({ players: players('Anna', 'Bot 1', 'Bot 2') }) })));
  assert.deepEqual(sent(effects), [{ type: 'start', game_id: 'g1' }]);
  assert.equal(state.botPlan, 0);
  // A server without seat tokens has no bots.
  const old = run(
    initialState({ me: 'me' }),
    { type: 'status', status: 'open' },
    { type: 'create', name: 'Anna', bots: 3 },
    msg({ type: 'created', game_id: 'g1' }),
    msg({ type: 'update', game: game() }),
    { type: 'seatWaitTimeout' },
  );
  assert.equal(old.state.botPlan, 0);
  assert.ok(has(old.effects, 'toast', { kind: 'error' }));
});

function playing(over = {}) {
  return game({
    state: 'playing', current_player_index: 0, active_suit: 'hearts', discard_pile: [{ suit: 'hearts', value: '9' }],
    players: [
      { id: 'me', name: 'Anna', hand_count: 3, hand: [{ suit: 'hearts', value: '8' }, { suit: 'clubs', value: 'upper' }, { suit: 'clubs', value: '7' }] },
      { id: 'p1', name: 'Ben', hand_count: 4, hand: null },
    ],
    ...over,
  });
}

test('cards: one move in flight, the suit picker for an upper, and basic-server refusals said by us', () => {
  let { state, effects } = run(seated(), msg({ type: 'update', game: playing() }), { type: 'cardClick', index: 0 });
  assert.deepEqual(sent(effects), [{ type: 'play', game_id: 'g1', player_id: 'me', card_indices: [0], card_idx: 0, chosen_suit: '' }]);
  assert.equal(state.moving, true);
  ({ effects } = run(state, { type: 'cardClick', index: 2 }));
  assert.deepEqual(sent(effects), [], 'a second card waits for the answer to the first');
  ({ state } = run(state, { type: 'moveTimeout' }));
  assert.equal(state.moving, false);
  ({ state, effects } = run(state, { type: 'cardClick', index: 1 }));
  assert.deepEqual(state.suitPick, { index: 1 });
  assert.deepEqual(sent(effects), []);
  ({ state, effects } = run(state, { type: 'suitPicked', suit: 'spades' }));
  assert.equal(sent(effects)[0].chosen_suit, 'spades');
  assert.equal(state.suitPick, null);

  // Offline nothing is marked in flight, and an open picker closes.
  ({ state } = run(state, msg({ type: 'update', game: playing() }), { type: 'cardClick', index: 1 }));
  assert.ok(state.suitPick);
  ({ state } = run(state, { type: 'status', status: 'reconnecting' }));
  assert.equal(state.suitPick, null);
  ({ state } = run(state, { type: 'cardClick', index: 0 }));
  assert.equal(state.moving, false);

  const basic = {
    ...playing({ current_player_index: 1 }),
    players: [{ id: 'me', name: 'Anna', hand: [{ suit: 'spades', value: '8' }], is_bot: false }, { id: 'p1', name: 'Ben', hand: [], is_bot: false }],
  };
  const b = run(initialState({ me: 'me', gameId: 'g1' }), { type: 'status', status: 'open' }, msg({ type: 'update', game: basic }), { type: 'cardClick', index: 0 });
  assert.deepEqual(sent(b.effects), []);
  assert.ok(has(b.effects, 'toast', { text: 'It’s not your turn yet.' }));
  const mine = run(b.state, msg({ type: 'update', game: { ...basic, current_player_index: 0 } }), { type: 'cardClick', index: 0 });
  assert.ok(has(mine.effects, 'toast', { text: 'The 8 of spades can’t be played now.' }));
});

test('after a seat the basic server cannot give back, Join joins and never creates a table', () => {
  const boot = run(initialState({ me: 'me', gameId: 'ab12' }),
    { type: 'boot', seat: null, joinedBefore: true, savedName: 'Bob', savedProtocol: 'basic' });
  assert.equal(boot.state.seatLost, true);
  assert.match(boot.state.lobby.note, /cannot give a seat back/);
  assert.ok(has(boot.effects, 'focus', { target: 'create-btn' }), 'a new table is the first way on');
  assert.deepEqual(sent(boot.effects), [], 'nothing is sent by itself');
  // Enter in the form and the Join button (a submit) both ask for this table.
  const { effects } = run(boot.state, { type: 'lobbySubmit', name: 'Bob', code: '' });
  assert.ok(has(effects, 'findSeat', { game: 'ab12' }));
  assert.equal(sentTypes(effects).includes('create'), false);
});

test('the end of a game gives the focus to the result, unless something else holds it', () => {
  const { effects } = run(seated({ players: players('Anna', 'Ben') }), msg({ type: 'update', game: playing() }),
    msg({ type: 'update', game: playing({ state: 'ended', winner: { id: 'p1', name: 'Ben' } }) }));
  assert.ok(has(effects, 'focus', { target: 'winner-banner', soft: true }));
  // A table seen first when it has already ended moves no focus.
  const late = run(seated({ players: players('Anna', 'Ben'), state: 'ended', winner: { id: 'p1', name: 'Ben' } }));
  assert.equal(has(late.effects, 'focus', { target: 'winner-banner' }), false);
});

test('a draw moves the focus to the card drawn; a deal to the hand', () => {
  let { state, effects } = run(seated(), msg({ type: 'update', game: playing() }), { type: 'draw' });
  assert.deepEqual(sentTypes(effects), ['draw']);
  const hand = playing().players[0].hand;
  ({ state, effects } = run(state, msg({ type: 'update', game: playing({ players: [{ ...playing().players[0], hand: [...hand, { suit: 'spades', value: 'ace' }] }, playing().players[1]] }) })));
  assert.ok(has(effects, 'focus', { target: 'hand-drawn', index: 3 }));
  assert.equal(state.focusAfter, null);
  const dealt = run(seated({ players: players('Anna', 'Ben') }), { type: 'start' }, msg({ type: 'update', game: playing() }));
  assert.ok(has(dealt.effects, 'focus', { target: 'hand-deal' }));
});

test('a question: answered once, hidden until the server moves on, shown again after a refusal', () => {
  const asked = playing({ pending_choice: { player_id: 'me', prompt: 'Swap?', options: ['yes', 'no'] } });
  let { state, effects } = run(seated(), msg({ type: 'update', game: asked }), { type: 'choose', option: 'yes' });
  assert.deepEqual(sent(effects), [{ type: 'choice', game_id: 'g1', player_id: 'me', choice: 'yes' }]);
  assert.equal(state.answered, 'Swap?\u0000yes\u0000no');
  assert.equal(state.myAnswer, 'yes');
  ({ state } = run(state, msg({ type: 'error', message: 'bad request' })));
  assert.equal(state.answered, '', 'a refused answer asks again');
  ({ state } = run(state, { type: 'choose', option: 'no' }, msg({ type: 'update', game: playing({ current_player_index: 1 }) })));
  assert.equal(state.lastMove, 'You answered “no”.');
});

test('play again asks first while the winner may still add a house rule', () => {
  const ended = (winner) => game({ state: 'ended', winner, players: players('Anna', 'Ben') });
  const cases = [
    // [what, state before "again", asks]
    ['we won, no proposal', run(seated(), msg({ type: 'update', game: ended({ id: 'me', name: 'Anna' }) })).state, ''],
    ['we won, proposal not adopted', run(seated(), msg({ type: 'update', game: ended({ id: 'me', name: 'Anna' }) }), { type: 'proposeSubmit', prompt: 'Kings again' }).state,
      'Your proposed house rule is not adopted yet. Deal without it?'],
    ['Ben won', run(seated(), msg({ type: 'update', game: ended({ id: 'p1', name: 'Ben' }) })).state,
      'Ben won and may still be writing a house rule for the next game. Deal now without waiting?'],
    ['Ben won and added a rule', run(seated(), msg({ type: 'update', game: ended({ id: 'p1', name: 'Ben' }) }),
      msg({ type: 'rules_updated', rules: [{ description: 'Kings again', proposed_by: 'Ben' }] })).state, ''],
    // The rules a join or a rejoin is answered with are those in force: nothing is in yet.
    ['Ben won, the rules unchanged', run(seated(), msg({ type: 'update', game: ended({ id: 'p1', name: 'Ben' }) }),
      msg({ type: 'rules_updated', rules: [] })).state,
    'Ben won and may still be writing a house rule for the next game. Deal now without waiting?'],
    ['the winner left the table', run(seated(), msg({ type: 'update', game: ended({ id: 'p2', name: 'Cleo' }) })).state, ''],
    ['a bot won', run(seated(), msg({ type: 'update', game: ended({ id: 'p1', name: 'Ben' }) }),
      msg({ type: 'presence', game_id: 'g1', players: [{ id: 'p1', bot: true }] })).state, ''],
  ];
  for (const [what, before, question] of cases) {
    const { state, effects } = run(before, { type: 'again' });
    assert.equal(state.againAsk?.question ?? '', question, what);
    assert.deepEqual(sentTypes(effects), question ? [] : ['start'], what);
    if (question) {
      assert.deepEqual(sentTypes(run(state, { type: 'againClosed', deal: true }).effects), ['start'], what);
      assert.deepEqual(sentTypes(run(state, { type: 'againClosed', deal: false }).effects), [], what);
    }
  }
});

test('the house-rule flow: a run, its stale answers ignored, adopting with and without a warning', () => {
  let s = run(seated({ players: players('Anna', 'Ben') }), msg({ type: 'update', game: game({ state: 'ended', winner: { id: 'me', name: 'Anna' }, players: players('Anna', 'Ben') }) })).state;
  let effects;
  ({ state: s, effects } = run(s, { type: 'proposeSubmit', prompt: '  ' }));
  assert.equal(s.proposal.message.text, 'Describe the rule you would like to add.');
  assert.ok(has(effects, 'focus', { target: 'rule-input' }));
  ({ state: s, effects } = run(s, { type: 'proposeSubmit', prompt: 'Kings again' }));
  const job = effects.find((e) => e.fx === 'generate');
  assert.deepEqual({ ...job, fx: undefined }, { fx: undefined, gen: s.proposal.gen, prompt: 'Kings again', gameId: 'g1', winnerName: 'Anna', players: 2 });
  assert.equal(s.proposal.phase, 'loading');
  const result = { script: 'S', description: 'Kings give an extra turn' };
  ({ state: s } = run(s, { type: 'proposeTesting', gen: job.gen - 1, result }));
  assert.equal(s.proposal.phase, 'loading', 'an older run is ignored');
  ({ state: s, effects } = run(s, { type: 'proposeTesting', gen: job.gen, result },
    { type: 'proposeResult', gen: job.gen, report: { verdict: 'warn', summary: '150 of 200 games ended.' }, untested: '' }));
  assert.equal(s.proposal.phase, 'result');
  assert.ok(has(effects, 'focus', { target: 'adopt-btn' }));
  ({ state: s, effects } = run(s, { type: 'adopt' }));
  assert.equal(s.proposal.confirming, true, 'a warning asks first');
  assert.deepEqual(sent(effects), []);
  ({ state: s, effects } = run(s, { type: 'adopt', confirmed: true }));
  assert.deepEqual(sent(effects), [{
    type: 'set_rule', script: 'S', description: 'Kings give an extra turn', playtest: '150 of 200 games ended.', game_id: 'g1', player_id: 'me',
  }]);
  assert.equal(s.proposal.phase, 'adopting');
  const refused = run(s, msg({ type: 'error', code: 'script_error', message: 'invalid script: SyntaxError' })).state;
  assert.equal(refused.proposal.phase, 'result');
  assert.match(refused.proposal.message.text, /^The server refused this script\./);
  ({ state: s, effects } = run(s, msg({ type: 'rules_updated', rules: [{ description: 'Kings give an extra turn — Play-tested: x', proposed_by: 'Anna' }] })));
  assert.equal(s.proposal.phase, 'adopted');
  assert.ok(has(effects, 'toast', { text: 'New house rule by Anna: “Kings give an extra turn” — applies from the next game.' }));
  // The next deal starts afresh: the pending rules are now in force.
  const epoch = s.proposal.inputEpoch;
  ({ state: s, effects } = run(s, msg({ type: 'update', game: playing() })));
  assert.equal(s.nextRules, null);
  assert.equal(s.proposal.phase, 'idle');
  assert.ok(s.proposal.inputEpoch > epoch, 'the rule text box is emptied');
  assert.ok(has(effects, 'clearToasts'));
  // A broken verdict cannot be adopted.
  const broken = run(s, { type: 'proposeSubmit', prompt: 'x' });
  const gen = broken.state.proposal.gen;
  const b = run(broken.state, { type: 'proposeTesting', gen, result }, { type: 'proposeResult', gen, report: { verdict: 'broken' } }, { type: 'adopt', confirmed: true });
  assert.ok(has(b.effects, 'focus', { target: 'edit-btn' }));
  assert.deepEqual(sent(b.effects), []);
});

test('updates of another table and unknown events change nothing', () => {
  const s = seated();
  assert.equal(reduce(s, msg({ type: 'update', game: game({ id: 'g2' }) })).state, s);
  assert.equal(reduce(s, { type: 'no such event' }).state, s);
  assert.equal(reduce(s, null).state, s);
});

test('the rule book: loaded when we win, a pick, its run, its failure and adopting its words', () => {
  const ended = (winner) => msg({ type: 'update', game: game({ state: 'ended', winner, players: players('Anna', 'Ben') }) });
  const book = [
    { id: 'extra-turn', title: 'Extra turn', params: [{ name: 'rank', kind: 'rank' }] },
    { id: 'next-draws', title: 'Next player draws', params: [{ name: 'rank', kind: 'rank' }, { name: 'count', kind: 'count', min: 1, max: 4 }] },
  ];
  // Only a winner asks for the book, once; a failed load is tried again at the next win.
  assert.ok(!has(run(seated(), ended({ id: 'p1', name: 'Ben' })).effects, 'loadBook'));
  let { state: s, effects } = run(seated(), ended({ id: 'me', name: 'Anna' }));
  assert.ok(has(effects, 'loadBook'));
  assert.equal(s.book.status, 'loading');
  const again = run(s, { type: 'bookFailed' }, msg({ type: 'update', game: playing() }), ended({ id: 'me', name: 'Anna' }));
  assert.ok(has(again.effects, 'loadBook'));
  ({ state: s } = run(s, { type: 'bookLoaded', recipes: book, ruleGeneration: false }));
  assert.deepEqual(s.book.pick, { recipe: 'extra-turn', rank: 'king', count: 2 });
  assert.ok(!has(run(s, msg({ type: 'update', game: playing() }), ended({ id: 'me', name: 'Anna' })).effects, 'loadBook'), 'kept once loaded');

  ({ state: s } = run(s, { type: 'bookPick', recipe: 'next-draws' }, { type: 'bookPick', rank: 'ace' }, { type: 'bookPick', count: 4 }));
  ({ state: s, effects } = run(s, { type: 'bookSubmit' }));
  const job = effects.find((e) => e.fx === 'applyRecipe');
  assert.deepEqual(job, { fx: 'applyRecipe', gen: s.proposal.gen, gameId: 'g1', recipe: 'next-draws', params: { rank: 'ace', count: 4 }, players: 2 });
  assert.equal(s.proposal.phase, 'loading');
  assert.equal(s.proposal.source, 'book');
  assert.ok(has(effects, 'focus', { target: 'propose-title' }), 'the focus stays in the panel while the form is gone');
  assert.equal(run(s, { type: 'bookSubmit' }).effects.length, 0, 'one run at a time');

  // A refused recipe leaves the book open with the server's reason.
  const failed = run(s, { type: 'proposeFailed', gen: job.gen, error: '"count" must be a whole number from 1 to 4' }).state;
  assert.equal(failed.proposal.phase, 'idle');
  assert.equal(failed.proposal.message.text, 'The rule book could not apply this rule: "count" must be a whole number from 1 to 4');

  const result = { script: 'LAYERED', description: 'Aces make the next player draw 4 cards' };
  ({ state: s, effects } = run(s, { type: 'proposeTesting', gen: job.gen, result },
    { type: 'proposeResult', gen: job.gen, report: { verdict: 'ok', summary: '200 of 200 games ended.' }, untested: '' }));
  assert.ok(has(effects, 'focus', { target: 'adopt-btn' }));
  // Picking another goes back to the book, the choice kept.
  const back = run(s, { type: 'proposeEdit' });
  assert.ok(has(back.effects, 'focus', { target: 'recipe-select' }));
  assert.equal(back.state.book.pick.recipe, 'next-draws');
  ({ state: s, effects } = run(s, { type: 'adopt' }));
  assert.deepEqual(sent(effects), [{
    type: 'set_rule', script: 'LAYERED', description: 'Aces make the next player draw 4 cards', playtest: '200 of 200 games ended.', game_id: 'g1', player_id: 'me',
  }]);
  ({ state: s, effects } = run(s, msg({ type: 'rules_updated', rules: [{ description: 'Aces make the next player draw 4 cards', proposed_by: 'Anna' }] })));
  assert.equal(s.proposal.phase, 'adopted');
  assert.ok(has(effects, 'focus', { target: 'discard-btn' }));
});
