// The winner's two ways to a new rule over HTTP, both starting from the
// table's script and ending in a play-test with bots on the server:
// writeRule has the rules assistant write it from plain words (one
// automatic repair round when the test finds it broken), applyRecipe puts a
// recipe of the rule book over it. Each step is reported as an event for the
// reducer, tagged with the run's `gen`; a run stops early once `stale()`
// says a later run replaced it.
import { friendlyError } from './texts.js';
import { playtestFeedback } from './houserules.js';

// A failed HTTP answer as an Error carrying its status.
async function httpError(res) {
  const e = new Error((await res.text()).trim() || `HTTP ${res.status}`);
  e.status = res.status;
  return e;
}

async function postJson(fetch, path, body) {
  const res = await fetch(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  if (!res.ok) throw await httpError(res);
  return res.json();
}

const askRule = (fetch, body) => postJson(fetch, '/api/generate-rule', body);

// The script the table will play by next, the one a new rule builds on.
async function tableScript(fetch, gameId) {
  const res = await fetch(`/api/script?game_id=${encodeURIComponent(gameId)}`);
  if (!res.ok) throw await httpError(res);
  const { script } = await res.json();
  return script ?? '';
}

// {report, untested}: the report, or null with `untested` saying why there
// is none. A script the server cannot even load comes back as a broken report.
async function playtest(fetch, script, players) {
  let res;
  try {
    res = await fetch('/api/playtest', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ script, players: Math.min(4, Math.max(2, players)) }),
    });
  } catch (err) {
    return { report: null, untested: `The rule could not be play-tested (${err.message || err}).` };
  }
  if (res.ok) return { report: await res.json(), untested: '' };
  const text = (await res.text()).trim();
  if (res.status === 400 && text.startsWith('invalid script')) {
    const { text: says } = friendlyError(text);
    return { report: { verdict: 'broken', games: 0, summary: says, errors: [{ hook: 'load', message: text, count: 1 }] }, untested: '' };
  }
  // An older server has no play-test; say nothing and adopt as before.
  if (res.status === 404 || res.status === 405) return { report: null, untested: '' };
  return {
    report: null,
    untested: res.status === 503
      ? 'The server is busy, so the rule could not be play-tested.'
      : `The rule could not be play-tested: ${friendlyError(text).text}`,
  };
}

function asResult(answer, prompt) {
  return { script: String(answer.script ?? ''), description: String(answer.description ?? '') || prompt };
}

// job: the "generate" effect {gen, prompt, gameId, winnerName, players}.
export async function writeRule(job, { dispatch, stale, fetch = globalThis.fetch.bind(globalThis) }) {
  const { gen, prompt } = job;
  const emit = (type, fields = {}) => dispatch({ type, gen, ...fields });
  try {
    const script = await tableScript(fetch, job.gameId);
    const ask = { current_script: script, rule_prompt: prompt, winner_name: job.winnerName };
    const answer = await askRule(fetch, ask);
    if (stale()) return;
    if (answer.rejected) {
      emit('proposeRejected', { reason: answer.reason || '' });
      return;
    }
    let result = asResult(answer, prompt);
    emit('proposeTesting', { result });
    let tested = await playtest(fetch, result.script, job.players);
    if (stale()) return;
    if (tested.report?.verdict === 'broken') {
      // One repair round: the assistant sees its script and what went wrong.
      emit('proposeRepairing', { report: tested.report });
      try {
        const fixed = await askRule(fetch, { ...ask, previous_script: result.script, feedback: playtestFeedback(tested.report) });
        if (stale()) return;
        if (!fixed.rejected && String(fixed.script ?? '').trim()) {
          result = asResult(fixed, prompt);
          emit('proposeTesting', { result, repaired: true });
          tested = await playtest(fetch, result.script, job.players);
          if (stale()) return;
        }
      } catch (err) {
        if (stale()) return;
        emit('proposeRepairFailed', { error: err.message || String(err) });
      }
    }
    emit('proposeResult', tested);
  } catch (err) {
    if (stale()) return;
    emit('proposeFailed', { error: err.message || String(err) });
  }
}

// job: the "applyRecipe" effect {gen, gameId, recipe, params, players}. The
// rule book's rules need no repair round: a broken one is reported as such.
export async function applyRecipe(job, { dispatch, stale, fetch = globalThis.fetch.bind(globalThis) }) {
  const emit = (type, fields = {}) => dispatch({ type, gen: job.gen, ...fields });
  try {
    const script = await tableScript(fetch, job.gameId);
    const answer = await postJson(fetch, '/api/rule-recipes/apply', { script, recipe: job.recipe, params: job.params });
    if (stale()) return;
    const result = { script: String(answer.script ?? ''), description: String(answer.description ?? '') || job.recipe };
    emit('proposeTesting', { result });
    const tested = await playtest(fetch, result.script, job.players);
    if (stale()) return;
    emit('proposeResult', tested);
  } catch (err) {
    if (stale()) return;
    emit('proposeFailed', { error: err.message || String(err) });
  }
}
