// A table whose server is not reachable right now ("table_unavailable", as
// a cluster answers while the instance holding the table restarts): the
// client keeps its seat token and takes the seat back on a new socket,
// with back-off, instead of sending the player to the lobby.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { initialState, isOnline, unavailableDelay, REJOIN_TIMEOUT_MS } from '../../../../web/static/js/state.js';
import { readFrame, readMessage } from '../../../../web/static/js/protocol.js';
import { run, sentTypes, has } from './reducer_run.mjs';

const timers = (effects, name) => effects.filter((e) => e.fx === 'timer' && e.name === name).map((e) => e.ms);

const UNAVAILABLE = '{"code":"table_unavailable","message":"table unavailable, try again","type":"error"}\n';
const unavailable = () => readFrame(UNAVAILABLE);

function game(over = {}) {
  return {
    id: 'g1', state: 'playing', current_player_index: 0, active_suit: '', penalty_cards: 0, skip_next: false,
    discard_pile: [], winner: null, pending_choice: null, active_rules: [],
    players: [{ id: 'me', name: 'Anna', hand_count: 1, hand: [{ suit: 'hearts', value: '7' }] },
      { id: 'p1', name: 'Ben', hand_count: 4, hand: null }],
    ...over,
  };
}

// Seated at g1 with a seat token; the socket dropped and opened again, so a
// rejoin is on its way (as after the table's server went down).
function rejoining() {
  return run(
    initialState({ me: 'me' }),
    { type: 'status', status: 'open' },
    { type: 'create', name: 'Anna' },
    readMessage({ type: 'created', game_id: 'g1' }),
    readMessage({ type: 'update', game: game() }),
    readMessage({ type: 'seat', game_id: 'g1', player_id: 'me', token: 'tok' }),
    { type: 'status', status: 'reconnecting' },
    { type: 'status', status: 'open' },
    { type: 'open' },
  ).state;
}

test('the error frame carries its code; frames without one read as before', () => {
  assert.deepEqual(unavailable(), { type: 'error', text: 'table unavailable, try again', code: 'table_unavailable' });
  assert.deepEqual(readFrame('{"message":"game not found","type":"error"}'), { type: 'error', text: 'game not found' });
});

test('the seat is kept and taken back on a new socket, with growing pauses', () => {
  let state = rejoining();
  assert.equal(state.resuming, true);
  const pauses = [];
  for (let attempt = 0; attempt < 6; attempt++) {
    let effects;
    ({ state, effects } = run(state, unavailable()));
    assert.ok(state.seat, 'the token stays');
    assert.equal(state.joined, true, 'still at the table');
    assert.ok(!has(effects, 'dropSeat'), 'the stored token stays');
    assert.equal(isOnline(state), false, 'no input until the seat is back');
    assert.equal(has(effects, 'toast'), attempt === 0, 'said once');
    const [ms] = timers(effects, 'rejoin');
    assert.equal(ms, unavailableDelay('me', attempt));
    pauses.push(ms);
    // The pause ends: a new socket to the table, whose open sends the rejoin.
    ({ state, effects } = run(state, { type: 'rejoinTimeout' }));
    assert.deepEqual(effects.filter((e) => e.fx === 'setGame').map((e) => [e.game, e.keep]), [['', true], ['g1', false]]);
    assert.ok(state.seat);
    ({ state, effects } = run(state, { type: 'status', status: 'connecting' }, { type: 'status', status: 'open' }, { type: 'open' }));
    assert.deepEqual(sentTypes(effects), ['rejoin']);
    assert.deepEqual(timers(effects, 'rejoin'), [REJOIN_TIMEOUT_MS]);
  }
  for (let i = 1; i < pauses.length; i++) assert.ok(pauses[i] > pauses[i - 1] / 2, `pauses grow: ${pauses}`);
  assert.ok(pauses[0] >= 250 && pauses[0] <= 500, `first pause ${pauses[0]}`);
  assert.ok(pauses[5] >= 5000 && pauses[5] <= 10000, `sixth pause ${pauses[5]}`);

  // The server is back: the seat, and the count starts over.
  ({ state } = run(state, readMessage({ type: 'update', game: game() })));
  assert.equal(isOnline(state), true);
  assert.equal(state.unavailable, 0);
  const { effects } = run(state, { type: 'status', status: 'reconnecting' }, { type: 'status', status: 'open' }, { type: 'open' }, unavailable());
  assert.deepEqual(timers(effects, 'rejoin'), [REJOIN_TIMEOUT_MS, unavailableDelay('me', 0)]);
});

test('a retried rejoin that gets no answer at all still gives up', () => {
  let { state } = run(rejoining(), unavailable(), { type: 'rejoinTimeout' },
    { type: 'status', status: 'connecting' }, { type: 'status', status: 'open' }, { type: 'open' });
  ({ state } = run(state, { type: 'rejoinTimeout' }));
  assert.equal(state.joined, false);
  assert.match(state.lobby.error, /did not give your seat back/);
});

test('a socket lost during the pause takes the seat back on its next open', () => {
  let { state, effects } = run(rejoining(), unavailable(), { type: 'status', status: 'reconnecting' });
  assert.ok(effects.some((e) => e.fx === 'cancel' && e.name === 'rejoin'));
  ({ state, effects } = run(state, { type: 'status', status: 'open' }, { type: 'open' }));
  assert.deepEqual(sentTypes(effects), ['rejoin']);
  assert.ok(state.seat);
});

test('a reloaded page keeps waiting for its seat; a player without one is told in the lobby', () => {
  const seat = { game: 'g1', player: 'me', token: 'tok', name: 'Anna' };
  let { state, effects } = run(initialState({ me: 'me', gameId: 'g1' }), { type: 'boot', seat },
    { type: 'status', status: 'open' }, { type: 'open' }, unavailable());
  assert.ok(state.seat);
  assert.equal(state.lobby.error, '');
  assert.equal(state.lobby.note, 'Taking your seat back…');
  assert.deepEqual(timers(effects, 'rejoin'), [REJOIN_TIMEOUT_MS, unavailableDelay('me', 0)]);

  ({ state, effects } = run(initialState({ me: 'me', gameId: 'g1' }), { type: 'status', status: 'open' },
    { type: 'join', code: 'g1', name: 'Anna' }, { type: 'seatFound', game: 'g1', seat: null }, unavailable()));
  assert.equal(state.joined, false);
  assert.equal(state.joining, false);
  assert.match(state.lobby.error, /unavailable, try again/i);
  assert.deepEqual(timers(effects, 'rejoin'), []);
});

test('the pauses differ between players, are the same on every run, and stop at 10 s', () => {
  assert.equal(unavailableDelay('anna', 3), unavailableDelay('anna', 3));
  const players = ['anna', 'ben', 'cleo', 'dan', 'eve', 'finn'];
  assert.ok(new Set(players.map((p) => unavailableDelay(p, 3))).size > 3, 'spread between players');
  for (const p of players) {
    assert.ok(unavailableDelay(p, 50) <= 10000);
    assert.ok(unavailableDelay(p, 50) >= 5000);
  }
});
