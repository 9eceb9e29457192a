// The winner's rule-writing run over HTTP: fetch the table's script, have
// the rules assistant write the new one, play-test it with bots on the
// server (one automatic repair round when the test finds it broken). Each
// step is reported as an event for the reducer, tagged with the run's `gen`;
// the run stops early once `stale()` says a later run replaced it.
import { friendlyError } from './texts.js';
import { playtestFeedback } from './houserules.js';

// A failed HTTP answer as an Error carrying its status.
async function httpError(res) {
  const e = new Error((await res.text()).trim() || `HTTP ${res.status}`);
  e.status = res.status;
  return e;
}

async function askRule(fetch, body) {
  const res = await fetch('/api/generate-rule', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  if (!res.ok) throw await httpError(res);
  return res.json();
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
    const sres = await fetch(`/api/script?game_id=${encodeURIComponent(job.gameId)}`);
    if (!sres.ok) throw await httpError(sres);
    const { script } = await sres.json();
    const ask = { current_script: script ?? '', rule_prompt: prompt, winner_name: job.winnerName };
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
