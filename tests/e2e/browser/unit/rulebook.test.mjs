// The rule book's catalogue as the page reads it, the winner's pick, and
// what an older or failing server leaves the page to offer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readCatalogue, settlePick, pickParams, countChoices, loadBook } from '../../../../web/static/js/rulebook.js';

const CATALOGUE = [
  { id: 'extra-turn', title: 'Extra turn', params: [{ name: 'rank', kind: 'rank' }] },
  { id: 'next-draws', title: 'Next player draws', params: [{ name: 'rank', kind: 'rank' }, { name: 'count', kind: 'count', min: 1, max: 4 }] },
];

test('the catalogue keeps what the page can offer and drops the rest', () => {
  assert.deepEqual(readCatalogue(CATALOGUE), [
    { id: 'extra-turn', title: 'Extra turn', params: [{ name: 'rank', kind: 'rank' }] },
    { id: 'next-draws', title: 'Next player draws', params: [{ name: 'rank', kind: 'rank' }, { name: 'count', kind: 'count', min: 1, max: 4 }] },
  ]);
  const odd = readCatalogue([
    null, { title: 'no id' }, { id: 'plain' }, // no params: applies as it is, titled by its id
    { id: 'suit', params: [{ name: 'suit', kind: 'suit' }] }, // a kind the page has no field for
    { id: 'bad-range', params: [{ name: 'count', kind: 'count', min: 4, max: 1 }] },
  ]);
  assert.deepEqual(odd, [{ id: 'plain', title: 'plain', params: [] }]);
  assert.deepEqual(readCatalogue({ not: 'a list' }), []);
  assert.deepEqual(countChoices({ min: 1, max: 4 }), [1, 2, 3, 4]);
});

test('a pick is made whole against the catalogue', () => {
  const recipes = readCatalogue(CATALOGUE);
  const cases = [
    // [pick, settled]
    [{}, { recipe: 'extra-turn', rank: 'king', count: 2 }],
    [{ recipe: 'gone', rank: 'joker', count: 'x' }, { recipe: 'extra-turn', rank: 'king', count: 2 }],
    [{ recipe: 'next-draws', rank: '7', count: 4 }, { recipe: 'next-draws', rank: '7', count: 4 }],
    [{ recipe: 'next-draws', rank: 'ace', count: 9 }, { recipe: 'next-draws', rank: 'ace', count: 2 }],
    [{ recipe: 'next-draws', count: 0 }, { recipe: 'next-draws', rank: 'king', count: 2 }],
    // A recipe without a count keeps the one chosen before.
    [{ recipe: 'extra-turn', count: 3 }, { recipe: 'extra-turn', rank: 'king', count: 3 }],
  ];
  for (const [pick, settled] of cases) assert.deepEqual(settlePick(recipes, pick), settled, JSON.stringify(pick));
  assert.deepEqual(settlePick([], {}), { recipe: '', rank: 'king', count: 2 }, 'an empty book');
  assert.deepEqual(pickParams(recipes[0], { rank: 'ace', count: 3 }), { rank: 'ace' }, 'only what the recipe takes');
  assert.deepEqual(pickParams(recipes[1], { rank: 'ace', count: 3 }), { rank: 'ace', count: 3 });
});

function reply(status, body) {
  return { ok: status >= 200 && status < 300, status, json: async () => body };
}

test('what the server offers, from new, older and failing servers', async () => {
  const cases = [
    // [features answer, catalogue answer, result or the error]
    [reply(200, { rule_generation: false }), reply(200, CATALOGUE), { generation: false, recipes: 2 }],
    [reply(200, { rule_generation: true }), reply(200, CATALOGUE), { generation: true, recipes: 2 }],
    [reply(404), reply(404), { generation: true, recipes: 0 }], // from before the rule book
    [reply(200, { rule_generation: false }), reply(500), /HTTP 500/],
    [reply(503), reply(200, CATALOGUE), /HTTP 503/],
  ];
  for (const [features, book, want] of cases) {
    const fetch = async (url) => ({ '/api/features': features, '/api/rule-recipes': book })[url];
    if (want instanceof RegExp) {
      await assert.rejects(loadBook(fetch), want);
      continue;
    }
    const got = await loadBook(fetch);
    assert.deepEqual({ generation: got.ruleGeneration, recipes: got.recipes.length }, want);
  }
});
