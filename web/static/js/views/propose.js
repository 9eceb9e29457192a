// The winner's house-rule panel (describe a rule or pick one from the rule
// book, watch it being written and play-tested, adopt) and, for everyone
// else, the line saying that the winner may add one. Drawn from
// `state.proposal` and `state.book`; rulegen.js does the work.
import { $, el, detailsToggle } from '../dom.js';
import { iWon, pendingRules, proposalPolicy, winnerMayWrite } from '../state.js';
import { VALUES, VALUE_NAME } from '../deck.js';
import { countChoices } from '../rulebook.js';

const VERDICT_TEXT = { ok: 'Plays well', warn: 'Works, with problems', broken: 'Broken' };

export function mountPropose(dispatch) {
  $('propose-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    dispatch({ type: 'proposeSubmit', prompt: $('rule-input').value });
  });
  $('adopt-btn').addEventListener('click', () => dispatch({ type: 'adopt', confirmed: false }));
  $('adopt-confirm-btn').addEventListener('click', () => dispatch({ type: 'adopt', confirmed: true }));
  $('adopt-cancel-btn').addEventListener('click', () => dispatch({ type: 'adoptCancel' }));
  $('edit-btn').addEventListener('click', () => dispatch({ type: 'proposeEdit' }));
  $('discard-btn').addEventListener('click', () => dispatch({ type: 'proposeDiscard' }));
  $('book-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    dispatch({ type: 'bookSubmit' });
  });
  $('recipe-select').addEventListener('change', (ev) => dispatch({ type: 'bookPick', recipe: ev.target.value }));
  $('rank-select').addEventListener('change', (ev) => dispatch({ type: 'bookPick', rank: ev.target.value }));
  $('count-select').addEventListener('change', (ev) => dispatch({ type: 'bookPick', count: Number(ev.target.value) }));
  $('rank-select').replaceChildren(...VALUES.map((v) => option(v, VALUE_NAME[v])));

  let inputEpoch = 0;
  let message = null;
  let recipes = null;
  return function render(s) {
    const p = s.proposal;
    if (p.inputEpoch !== inputEpoch) {
      // A rule kept from a win that a new deal overtook is filled in again.
      $('rule-input').value = p.draft || '';
      inputEpoch = p.inputEpoch;
    }
    if (p.message !== message) {
      renderMessage(p.message);
      message = p.message;
    }
    renderPanel(p);
    if (s.book.recipes !== recipes) {
      recipes = s.book.recipes;
      $('recipe-select').replaceChildren(...recipes.map((r) => option(r.id, r.title)));
    }
    renderBook(s.book, p.phase === 'idle');
    const m = s.model;
    if (!s.joined || !m) return;
    const mine = iWon(s);
    $('propose-panel').hidden = !mine;
    const wait = $('propose-wait');
    wait.hidden = !winnerMayWrite(s);
    if (!wait.hidden) {
      wait.textContent = pendingRules(s)
        ? `${m.winner.name} has added a house rule for the next game.`
        : `${m.winner.name} may add a house rule for the next game.`;
    }
  };
}

function option(value, text) {
  const o = el('option', '', text);
  o.value = String(value);
  return o;
}

// The two ways to a rule while the winner chooses: own words (when the
// server can write rules) and the rule book (once it has loaded).
function renderBook(book, choosing) {
  const words = book.ruleGeneration;
  const ready = book.status === 'ready' && book.recipes.length > 0;
  $('propose-ways').hidden = !choosing;
  $('propose-form').hidden = !words;
  $('propose-nokey').hidden = words || !choosing;
  $('propose-intro').textContent = words && ready
    ? 'You won, so you may change the rules for the next game: describe a rule in your own words, or pick a tested one from the rule book.'
    : words
      ? 'You won, so you may change the rules for the next game. Describe your rule in plain words.'
      : 'You won, so you may change the rules for the next game: pick a house rule from the rule book.';
  $('book-form').hidden = !ready;
  const status = $('book-status');
  status.hidden = ready || book.status === 'unloaded' || (book.status === 'ready' && words);
  status.textContent = book.status === 'loading'
    ? 'Opening the rule book…'
    : book.status === 'failed'
      ? 'The rule book could not be loaded from the server.'
      : 'This server has no rule book.';
  if (!ready) return;
  const { pick } = book;
  const recipe = book.recipes.find((r) => r.id === pick.recipe);
  $('recipe-select').value = pick.recipe;
  $('rank-field').hidden = !recipe?.params.some((x) => x.kind === 'rank');
  $('rank-select').value = pick.rank;
  const countParam = recipe?.params.find((x) => x.kind === 'count');
  $('count-field').hidden = !countParam;
  if (countParam) {
    const select = $('count-select');
    const choices = countChoices(countParam).map(String);
    if ([...select.options].map((o) => o.value).join() !== choices.join()) {
      select.replaceChildren(...choices.map((n) => option(n, n)));
    }
    select.value = String(pick.count);
  }
}

function renderMessage({ text, kind, detail }) {
  const box = $('propose-message');
  box.replaceChildren(text);
  if (detail) box.append(detailsToggle(detail));
  box.className = `propose-message ${kind}`;
  box.hidden = !text;
}

function renderPanel(p) {
  const { phase } = p;
  $('propose-panel').dataset.phase = phase;
  $('propose-progress').hidden = phase !== 'loading';
  $('propose-progress-text').textContent = p.source === 'book'
    ? 'Laying the rule over this table’s rules…'
    : 'Writing the new rules… this can take a little while.';
  $('propose-result').hidden = !['testing', 'repairing', 'result', 'adopting', 'adopted'].includes(phase);
  const testing = phase === 'testing' || phase === 'repairing';
  $('playtest-progress').hidden = !testing;
  $('playtest-progress-text').textContent = phase === 'repairing'
    ? 'The play-test found this version broken. Asking the rules assistant to repair it…'
    : 'Play-testing the rule: bots are playing games with it…';
  $('proposal-description').textContent = p.result?.description ?? '';
  $('proposal-script').textContent = p.result?.script ?? '';

  const r = p.report;
  const verdict = r?.verdict || '';
  $('playtest').dataset.verdict = verdict || (p.untested ? 'untested' : '');
  $('playtest-verdict').textContent = verdict ? (VERDICT_TEXT[verdict] || verdict) : '';
  $('playtest-verdict').hidden = !verdict;
  $('playtest-summary').textContent = r?.summary || p.untested;
  $('playtest-summary').hidden = !(r?.summary || p.untested);
  // Told once the repaired version has been tested.
  $('playtest-repaired').hidden = !p.repaired || testing;
  const note = $('playtest-note');
  // While the assistant repairs the script, what to do about the broken one is moot.
  note.hidden = testing || (verdict !== 'broken' && verdict !== 'warn');
  note.textContent = verdict === 'broken'
    ? 'This rule does not work yet, so it cannot be adopted. Edit your proposal and try again.'
    : 'Adopting is possible, but games under this rule may go wrong.';

  const policy = proposalPolicy(p);
  const adopt = $('adopt-btn');
  adopt.hidden = phase === 'result' && !policy.allowed;
  adopt.disabled = phase !== 'result' || !policy.allowed;
  adopt.textContent = phase === 'adopted' ? 'Adopted ✓' : phase === 'adopting' ? 'Adopting…' : 'Adopt this rule';
  adopt.classList.toggle('btn-gold', policy.allowed && !policy.confirm);
  adopt.classList.toggle('btn-secondary', policy.confirm);
  $('adopt-confirm').hidden = !p.confirming;
  const edit = $('edit-btn');
  edit.hidden = !(phase === 'result' || testing);
  edit.textContent = p.source === 'book' ? 'Pick another rule' : 'Edit the proposal';
  edit.classList.toggle('btn-primary', phase === 'result' && !policy.allowed);
  // Each adopted rule adds a line; the winner may add more before the next deal.
  const again = $('discard-btn');
  again.hidden = phase === 'adopting' || testing;
  again.textContent = phase === 'adopted' ? 'Propose another rule' : 'Try something else';
}
