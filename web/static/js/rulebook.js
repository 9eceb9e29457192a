// The rule book as the client handles it: what the server offers (its
// recipes, and whether it can write rules from plain words at all), read
// defensively, and the parameters of the winner's pick. No DOM.
import { VALUES } from './deck.js';

export const DEFAULT_RANK = 'king';

// The server's catalogue as [{id, title, params: [{name, kind, min, max}]}];
// entries without an id, and parameters of a kind the page cannot offer,
// are left out (a recipe with such a parameter could not be applied).
export function readCatalogue(json) {
  if (!Array.isArray(json)) return [];
  const recipes = [];
  for (const r of json) {
    if (!r || typeof r.id !== 'string' || !r.id) continue;
    const params = [];
    let usable = true;
    for (const p of Array.isArray(r.params) ? r.params : []) {
      if (p?.kind === 'rank') {
        params.push({ name: String(p.name || 'rank'), kind: 'rank' });
      } else if (p?.kind === 'count' && Number.isInteger(p.min) && Number.isInteger(p.max) && p.min <= p.max) {
        params.push({ name: String(p.name || 'count'), kind: 'count', min: p.min, max: p.max });
      } else {
        usable = false;
      }
    }
    if (usable) recipes.push({ id: r.id, title: typeof r.title === 'string' && r.title ? r.title : r.id, params });
  }
  return recipes;
}

// The numbers a count parameter offers, in order.
export function countChoices(param) {
  const out = [];
  for (let n = param.min; n <= param.max; n++) out.push(n);
  return out;
}

// The winner's pick {recipe, rank, count} made whole against the
// catalogue: an unknown recipe falls back to the first, a rank to
// DEFAULT_RANK, a count into the recipe's range (its lowest but one, so
// "next player draws" starts at two, like a seven).
export function settlePick(recipes, pick = {}) {
  const recipe = recipes.find((r) => r.id === pick.recipe) || recipes[0] || null;
  const rank = VALUES.includes(pick.rank) ? pick.rank : DEFAULT_RANK;
  const countParam = recipe?.params.find((p) => p.kind === 'count');
  let count = Number(pick.count);
  if (countParam && !(Number.isInteger(count) && count >= countParam.min && count <= countParam.max)) {
    count = Math.min(countParam.max, countParam.min + 1);
  }
  return { recipe: recipe?.id || '', rank, count: countParam ? count : Number.isInteger(count) ? count : 2 };
}

// The "params" object of an apply request: only the parameters the recipe takes.
export function pickParams(recipe, pick) {
  const params = {};
  for (const p of recipe?.params || []) params[p.name] = p.kind === 'rank' ? pick.rank : pick.count;
  return params;
}

// What the page may offer: {recipes, ruleGeneration}. A server from before
// the rule book (404) has no recipes; one from before "/api/features" is
// taken to write rules, as it always did. Any other failure throws.
export async function loadBook(fetch) {
  const [features, book] = await Promise.all([fetch('/api/features'), fetch('/api/rule-recipes')]);
  let ruleGeneration = true;
  if (features.ok) ruleGeneration = (await features.json())?.rule_generation !== false;
  else if (features.status !== 404) throw new Error(`HTTP ${features.status}`);
  let recipes = [];
  if (book.ok) recipes = readCatalogue(await book.json());
  else if (book.status !== 404) throw new Error(`HTTP ${book.status}`);
  return { recipes, ruleGeneration };
}
