// The rule-writing run against a stand-in for the server's HTTP routes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeRule, applyRecipe } from '../../../../web/static/js/rulegen.js';

const job = { gen: 7, prompt: 'Kings again', gameId: 'g1', winnerName: 'Anna', players: 3 };

function reply(status, body) {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  return { ok: status >= 200 && status < 300, status, text: async () => text, json: async () => JSON.parse(text) };
}

// routes: {path: [answers in order]}; each answer a reply or a function of the body.
function server(routes) {
  const calls = [];
  const fetch = async (url, init = {}) => {
    const path = url.split('?')[0];
    const body = init.body ? JSON.parse(init.body) : null;
    calls.push({ path, body });
    const next = routes[path]?.shift();
    if (!next) throw new Error(`unexpected ${path}`);
    return typeof next === 'function' ? next(body) : next;
  };
  return { fetch, calls };
}

async function events(routes, stale = () => false) {
  const seen = [];
  const s = server(routes);
  await writeRule(job, { dispatch: (e) => seen.push(e), stale, fetch: s.fetch });
  return { seen, calls: s.calls };
}

const script = () => reply(200, { script: 'CURRENT' });

test('a broken first version is repaired once, with the findings', async () => {
  const broken = { verdict: 'broken', games: 10, stalled: 10, summary: '0 of 10 games ended.' };
  const { seen, calls } = await events({
    '/api/script': [script()],
    '/api/generate-rule': [reply(200, { script: 'V1', description: 'Kings give an extra turn' }), reply(200, { script: 'V2', description: '' })],
    '/api/playtest': [reply(200, broken), reply(200, { verdict: 'ok', summary: '10 of 10 games ended.' })],
  });
  assert.deepEqual(seen.map((e) => e.type), ['proposeTesting', 'proposeRepairing', 'proposeTesting', 'proposeResult']);
  assert.ok(seen.every((e) => e.gen === 7));
  assert.deepEqual(seen[2].result, { script: 'V2', description: 'Kings again' }, 'no description: the prompt stands in');
  assert.equal(seen[2].repaired, true);
  assert.deepEqual(seen[3], { type: 'proposeResult', gen: 7, report: { verdict: 'ok', summary: '10 of 10 games ended.' }, untested: '' });
  const repair = calls.filter((c) => c.path === '/api/generate-rule')[1].body;
  assert.equal(repair.previous_script, 'V1');
  assert.match(repair.feedback, /10 of 10 games never ended/);
  assert.deepEqual(calls[1].body, { current_script: 'CURRENT', rule_prompt: 'Kings again', winner_name: 'Anna' });
  assert.deepEqual(calls.find((c) => c.path === '/api/playtest').body, { script: 'V1', players: 3 });
});

test('what a play-test that could not run leaves to say', async () => {
  const cases = [
    // [play-test answer, report, untested]
    [reply(404, 'not found'), null, ''], // an older server: adopt as before
    [reply(503, 'server busy'), null, 'The server is busy, so the rule could not be play-tested.'],
    [reply(400, 'invalid script: SyntaxError: x'), 'broken', ''],
  ];
  for (const [answer, verdict, untested] of cases) {
    const { seen } = await events({
      '/api/script': [script()],
      '/api/generate-rule': [reply(200, { script: 'V1', description: 'd' }), reply(200, { rejected: true })],
      '/api/playtest': [answer],
    });
    const last = seen.at(-1);
    assert.equal(last.type, 'proposeResult', String(answer.status));
    assert.equal(last.report?.verdict ?? null, verdict, String(answer.status));
    assert.equal(last.untested, untested, String(answer.status));
  }
});

test('a refused or failed run says so; a stale run stops', async () => {
  const rejected = await events({ '/api/script': [script()], '/api/generate-rule': [reply(200, { rejected: true, reason: 'Too vague' })] });
  assert.deepEqual(rejected.seen, [{ type: 'proposeRejected', gen: 7, reason: 'Too vague' }]);
  const failed = await events({ '/api/script': [reply(500, 'HTTP 500 oops')] });
  assert.deepEqual(failed.seen, [{ type: 'proposeFailed', gen: 7, error: 'HTTP 500 oops' }]);
  const stale = await events({ '/api/script': [script()], '/api/generate-rule': [reply(200, { script: 'V1' })] }, () => true);
  assert.deepEqual(stale.seen, []);
  assert.equal(stale.calls.length, 2, 'no play-test for a run nobody waits for');
});

test('a recipe is laid over the table\'s script and play-tested, without a repair round', async () => {
  const recipeJob = { gen: 3, gameId: 'g1', recipe: 'extra-turn', params: { rank: 'king' }, players: 5 };
  const run = async (routes) => {
    const seen = [];
    const s = server(routes);
    await applyRecipe(recipeJob, { dispatch: (e) => seen.push(e), stale: () => false, fetch: s.fetch });
    return { seen, calls: s.calls };
  };
  const broken = { verdict: 'broken', games: 5, summary: '0 of 5 games ended.' };
  const { seen, calls } = await run({
    '/api/script': [script()],
    '/api/rule-recipes/apply': [reply(200, { script: 'CURRENT+LAYER', description: 'Kings give an extra turn' })],
    '/api/playtest': [reply(200, broken)],
  });
  assert.deepEqual(calls.map((c) => c.path), ['/api/script', '/api/rule-recipes/apply', '/api/playtest']);
  assert.deepEqual(calls[1].body, { script: 'CURRENT', recipe: 'extra-turn', params: { rank: 'king' } });
  assert.deepEqual(calls[2].body, { script: 'CURRENT+LAYER', players: 4 });
  assert.deepEqual(seen, [
    { type: 'proposeTesting', gen: 3, result: { script: 'CURRENT+LAYER', description: 'Kings give an extra turn' } },
    { type: 'proposeResult', gen: 3, report: broken, untested: '' },
  ]);
  const refused = await run({ '/api/script': [script()], '/api/rule-recipes/apply': [reply(400, '"count" must be a whole number from 1 to 4\n')] });
  assert.deepEqual(refused.seen, [{ type: 'proposeFailed', gen: 3, error: '"count" must be a whole number from 1 to 4' }]);
});
