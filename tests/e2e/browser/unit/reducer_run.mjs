// Driving the client's reducer in tests: events in, the last state and the
// effects asked for out.
import { initialState, reduce } from '../../../../web/static/js/state.js';
import { readMessage } from '../../../../web/static/js/protocol.js';

// Feeds events in order; returns the last state and every effect asked for.
export function run(state, ...events) {
  const effects = [];
  for (const ev of events) {
    const r = reduce(state, ev);
    state = r.state;
    effects.push(...r.effects);
  }
  return { state, effects };
}

export const sent = (effects) => effects.filter((e) => e.fx === 'send').map((e) => e.msg);
export const sentTypes = (effects) => sent(effects).map((m) => m.type);
// Whether an effect fx was asked for with these fields.
export const has = (effects, fx, fields = {}) => effects.some((e) => e.fx === fx && Object.entries(fields).every(([k, v]) => e[k] === v));

// The state of player 'me' who created zelmo table g1, got firstGame as its
// first update and its seat token, with the socket open.
export function seatedAt(firstGame) {
  return run(
    initialState({ me: 'me' }),
    { type: 'status', status: 'open' },
    { type: 'create', name: 'Anna' },
    readMessage({ type: 'created', game_id: 'g1' }),
    readMessage({ type: 'update', game: firstGame }),
    readMessage({ type: 'seat', game_id: 'g1', player_id: 'me', token: 'tok' }),
  ).state;
}
