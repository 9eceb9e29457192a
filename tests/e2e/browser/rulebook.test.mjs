// The rule book on a server without a language-model key: the winner sees
// the book alone (and why), picks two recipes one after the other, each is
// laid over the table's rules and play-tested, both are adopted, and the
// next games play by both: kings go on any card and give another turn.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  startZelmoWithBrowser, playOneGame, screenshot, tableState, handCards, makeStandardMove, waitForUpdateAfter,
} from './support.mjs';

const focused = (page) => page.evaluate(() => document.activeElement?.id || '');

// Picks a recipe and its card in the book, applies it and waits for the play-test.
async function applyFromBook(page, recipe, rank) {
  await page.selectOption('#recipe-select', recipe);
  await page.selectOption('#rank-select', rank);
  await page.click('#book-btn');
  assert.equal(await focused(page), 'propose-title', 'the focus stays in the panel');
  await page.waitForSelector('#propose-panel[data-phase="result"]', { timeout: 60000 });
}

// One move of the player whose turn it is; a king goes first whenever the
// rules allow it (no penalty or skip pending). Returns what a king showed.
async function moveKingsFirst(page, moveNo) {
  const st = await tableState(page);
  const king = (await handCards(page)).findIndex((c) => c.value === 'king');
  if (king < 0 || Number(st.penalty) > 0 || st.skip === 'true') {
    await makeStandardMove(page, moveNo);
    return {};
  }
  const card = (await handCards(page))[king];
  // Under the standard rules this king could not be laid here.
  const wild = st.topValue !== 'king' && st.activeSuit !== card.suit;
  await page.locator('#hand .card').nth(king).click();
  await waitForUpdateAfter(page, Number(st.updates));
  const after = await tableState(page);
  if (after.state !== 'playing') return { wild };
  assert.equal(after.topValue, 'king', 'the king was laid');
  assert.equal(after.myTurn, 'true', 'a king gives another turn');
  return { wild, extra: true };
}

test('a winner without a rules assistant adopts two recipes; the next game plays by both', { timeout: 280000 }, async (t) => {
  const { browser, base } = await startZelmoWithBrowser(t, { OPENROUTER_API_KEY: '' });
  const { anna, bob, winner, loser } = await playOneGame(browser, base);
  const w = winner.page;

  // --- the book alone, and why ---
  await w.waitForSelector('#book-form:not([hidden])');
  assert.deepEqual(await w.evaluate(async () => (await fetch('/api/features')).json()), { rule_generation: false });
  assert.equal(await w.isVisible('#propose-form'), false, 'no plain-words form without the key');
  assert.match(await w.textContent('#propose-nokey'), /language-model key.*rule book works without it/s);
  assert.equal(await w.isVisible('#propose-nokey'), true);
  const recipes = await w.$$eval('#recipe-select option', (o) => o.map((x) => x.value));
  for (const id of ['extra-turn', 'skip-next', 'reverse', 'next-draws', 'wild', 'no-finish-on', 'discard-extra', 'ask-direction']) {
    assert.ok(recipes.includes(id), `${id} is in the book`);
  }
  assert.deepEqual(await w.$$eval('#rank-select option', (o) => o.map((x) => x.value)),
    ['7', '8', '9', '10', 'under', 'upper', 'king', 'ace']);
  // Every field has its label.
  for (const id of ['recipe-select', 'rank-select', 'count-select']) {
    assert.equal(await w.$eval(`label[for="${id}"]`, (l) => l.textContent.length > 0), true, id);
  }
  // A count only where the recipe has one.
  await w.selectOption('#recipe-select', 'next-draws');
  assert.equal(await w.isVisible('#count-field'), true);
  assert.deepEqual(await w.$$eval('#count-select option', (o) => o.map((x) => x.value)), ['1', '2', '3', '4']);
  await w.selectOption('#count-select', '3');
  await w.selectOption('#recipe-select', 'wild');
  assert.equal(await w.isVisible('#count-field'), false);
  await w.selectOption('#recipe-select', 'next-draws');
  assert.equal(await w.inputValue('#count-select'), '3', 'the count is kept while choosing');
  await screenshot(w, 'rule-book-desktop');
  await w.setViewportSize({ width: 375, height: 740 });
  await screenshot(w, 'rule-book-phone');
  const overflow = await w.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.ok(overflow <= 0, `nothing sticks out sideways at 375 px (${overflow} px)`);

  // --- the first recipe, at phone size ---
  await applyFromBook(w, 'wild', 'king');
  assert.equal(await w.getAttribute('#playtest', 'data-verdict'), 'ok');
  const wildText = await w.textContent('#proposal-description');
  assert.match(wildText, /king/i);
  assert.equal(await focused(w), 'adopt-btn', 'adopting is next');
  assert.equal(await w.textContent('#edit-btn'), 'Pick another rule');
  await w.click('#adopt-btn');
  await w.waitForSelector('#propose-message.success:not([hidden])');
  assert.equal(await focused(w), 'discard-btn', 'the focus leaves the spent adopt button');
  await w.setViewportSize({ width: 1280, height: 800 });

  // --- the second, over the first ---
  await w.click('#discard-btn');
  assert.equal(await focused(w), 'recipe-select');
  await applyFromBook(w, 'extra-turn', 'king');
  assert.equal(await w.getAttribute('#playtest', 'data-verdict'), 'ok');
  assert.equal(await w.textContent('#proposal-description'), 'Kings give an extra turn');
  assert.match(await w.textContent('#proposal-script'), /House rule: Kings give an extra turn[\s\S]*House rule:/,
    'laid over the first one');
  await screenshot(w, 'rule-book-playtested-desktop');
  await w.click('#adopt-btn');
  await w.waitForSelector('#propose-message.success:not([hidden])');
  for (const p of [anna.page, bob.page]) {
    await p.waitForFunction(() => document.querySelectorAll('#next-rules-list .rule').length === 2);
    assert.deepEqual(await p.$$eval('#next-rules-list .rule-desc', (e) => e.map((x) => x.textContent)),
      [wildText, 'Kings give an extra turn'], 'the others see the recipes\' words');
    assert.match(await p.textContent('#next-rules-list .rule-test'), /^Play-tested: /);
  }

  // --- the next games, under both ---
  let wild = false;
  let extra = false;
  await loser.page.click('#again-btn');
  for (let gameNo = 0; gameNo < 6 && !(wild && extra); gameNo++) {
    for (const p of [anna.page, bob.page]) {
      await p.waitForFunction(() => document.getElementById('table').dataset.state === 'playing');
      assert.deepEqual(await p.$$eval('#rules-list .rule-desc', (e) => e.map((x) => x.textContent)),
        [wildText, 'Kings give an extra turn']);
    }
    for (let move = 0; move < 600; move++) {
      const states = await Promise.all([anna.page, bob.page].map(tableState));
      if (states.some((s) => s.state === 'ended')) break;
      const turn = states.findIndex((s) => s.myTurn === 'true');
      if (turn < 0) {
        await new Promise((r) => setTimeout(r, 50));
        continue;
      }
      const seen = await moveKingsFirst([anna.page, bob.page][turn], move);
      wild ||= !!seen.wild;
      extra ||= !!seen.extra;
    }
    if (wild && extra) break;
    // Another deal, until a king has shown both rules.
    await anna.page.waitForFunction(() => document.getElementById('table').dataset.state === 'ended');
    await anna.page.click('#again-btn');
    if (await anna.page.isVisible('#again-dialog')) await anna.page.click('#again-deal-btn');
  }
  assert.ok(wild, 'a king went on a card of another suit and value');
  assert.ok(extra, 'a king gave its player another turn');
  assert.deepEqual([...anna.problems, ...bob.problems], []);
});
