// The whole house-rule flow with play-tests: the winner proposes, the
// server's bots find the first script broken, the client asks the stand-in
// rules assistant for one repair, the repaired script plays well, the winner
// adopts it, and the next game runs under it. Also: a rule still broken
// after its repair cannot be adopted, and one with problems needs a second yes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  startFakeLlm, startZelmoWithBrowser, playOneGame, screenshot, tableState, handCards,
} from './support.mjs';
import { HOUSE_SCRIPT, HOUSE_DESCRIPTION, BROKEN_SCRIPT } from './fixtures.mjs';

const REPAIR_ASKED = 'A previous script for this rule failed when bots play-tested it';

test('propose, broken, automatic repair, ok, adopt, next game under the rule', { timeout: 240000 }, async (t) => {
  let releaseRepair = null;
  const llm = await startFakeLlm(async (user) => {
    if (user.includes('never works')) return { description: 'A rule that never works', script: BROKEN_SCRIPT };
    if (user.includes(REPAIR_ASKED)) {
      // Held until the test has seen the repair under way.
      await new Promise((resolve) => { releaseRepair = resolve; });
      return { description: HOUSE_DESCRIPTION, script: HOUSE_SCRIPT };
    }
    if (user.includes('with problems')) return { description: 'The same rule again', script: HOUSE_SCRIPT };
    return { description: HOUSE_DESCRIPTION, script: BROKEN_SCRIPT };
  });
  t.after(() => llm.stop());
  const { browser, base } = await startZelmoWithBrowser(t, {
    OPENROUTER_URL: llm.url, OPENROUTER_API_KEY: 'test-key', OPENROUTER_MODEL: '',
  });
  const { anna, bob, winner, loser, winnerName } = await playOneGame(browser, base);
  const w = winner.page;
  // A winner who reloads the end screen keeps the right to add the rule (adopted below).
  await w.reload();
  await w.waitForFunction(() => document.getElementById('table').dataset.online === 'true');
  await w.waitForSelector('#propose-panel:not([hidden])');
  assert.equal(await w.textContent('#winner-banner'), 'You win!');
  // With a rules assistant, the rule book is offered beside the plain words.
  await w.waitForSelector('#book-form:not([hidden])');
  assert.equal(await w.evaluate(async () => (await fetch('/api/features')).text()), '{"rule_generation":true}\n',
    'the server says it can write rules, and nothing of its key');
  assert.equal(await w.isVisible('#propose-form'), true);
  assert.equal(await w.isVisible('#propose-nokey'), false);
  await screenshot(w, 'rule-book-beside-words-desktop');

  // --- a rule that is still broken after its repair round cannot be adopted ---
  await w.fill('#rule-input', 'a rule that never works');
  await w.click('#generate-btn');
  await w.waitForSelector('#propose-panel[data-phase="result"]', { timeout: 60000 });
  assert.equal(await w.getAttribute('#playtest', 'data-verdict'), 'broken');
  assert.equal(await w.textContent('#playtest-verdict'), 'Broken');
  assert.equal(await w.isVisible('#adopt-btn'), false, 'no way to adopt it');
  assert.match(await w.textContent('#playtest-note'), /cannot be adopted/);
  assert.equal(await w.evaluate(() => document.activeElement.id), 'edit-btn');
  const neverAsks = llm.requests.filter((r) => r.body.messages.at(-1).content.includes('never works'));
  assert.equal(neverAsks.length, 2, 'one repair round, not more');
  // Dealing again now would drop the proposal on screen: the winner is asked first.
  await w.click('#again-btn');
  await w.waitForSelector('#again-dialog[open]');
  assert.match(await w.textContent('#again-question'), /Your proposed house rule is not adopted yet/);
  await w.click('#again-wait-btn');
  assert.equal((await tableState(w)).state, 'ended');
  await w.click('#edit-btn');
  assert.equal(await w.inputValue('#rule-input'), 'a rule that never works', 'the proposal is kept for editing');

  // --- the main flow ---
  const asked = llm.requests.length;
  await w.fill('#rule-input', 'Any card goes, and you may declare victory');
  await w.click('#generate-btn');
  await w.waitForSelector('#propose-panel[data-phase="repairing"]', { timeout: 30000 });
  // The first version's verdict is on screen while the repair runs; nothing can be adopted.
  assert.equal(await w.getAttribute('#playtest', 'data-verdict'), 'broken');
  assert.match(await w.textContent('#playtest-progress-text'), /broken\. Asking the rules assistant to repair it/);
  assert.equal(await w.isDisabled('#adopt-btn'), true);
  await screenshot(w, 'rule-repairing-desktop');
  while (!releaseRepair) await new Promise((r) => setTimeout(r, 20));
  releaseRepair();
  await w.waitForSelector('#propose-panel[data-phase="result"]', { timeout: 30000 });
  assert.equal(await w.getAttribute('#playtest', 'data-verdict'), 'ok');
  assert.equal(await w.textContent('#playtest-verdict'), 'Plays well');
  const summary = (await w.textContent('#playtest-summary')).trim();
  assert.ok(summary.length > 10, `a summary in words: "${summary}"`);
  assert.equal(await w.isVisible('#playtest-repaired'), true);
  assert.equal(await w.textContent('#proposal-description'), HOUSE_DESCRIPTION);
  assert.equal(await w.isVisible('#proposal-script'), false, 'the script is folded away');
  assert.equal(await w.evaluate(() => document.activeElement.id), 'adopt-btn', 'adopting is the main action');
  assert.equal(await w.$eval('#adopt-btn', (b) => b.classList.contains('btn-gold')), true);
  await screenshot(w, 'rule-playtested-desktop');
  await w.setViewportSize({ width: 375, height: 740 });
  await screenshot(w, 'rule-playtested-phone');
  await w.setViewportSize({ width: 1280, height: 800 });

  // What the assistant was asked the second time: its broken script and what the bots found.
  const mine = llm.requests.slice(asked).map((r) => r.body.messages.at(-1).content);
  assert.equal(mine.length, 2);
  assert.doesNotMatch(mine[0], new RegExp(REPAIR_ASKED));
  assert.match(mine[1], new RegExp(`New rule proposed by ${winnerName}:\\nAny card goes, and you may declare victory\\n\\n${REPAIR_ASKED}`));
  assert.ok(mine[1].includes(BROKEN_SCRIPT), 'the failed script goes back');
  assert.match(mine[1], /What the play-test found:\n.*onPlayed/s);

  await w.click('#adopt-btn');
  await w.waitForSelector('#propose-message.success:not([hidden])');
  for (const p of [anna.page, bob.page]) {
    await p.waitForSelector('#next-rules:not([hidden])');
    assert.equal(await p.textContent('#next-rules-list .rule-desc'), HOUSE_DESCRIPTION);
    // The summary's first sentence shows; the rest unfolds.
    const [head] = summary.split(/(?<=[.!?])\s+/);
    assert.equal(await p.textContent('#next-rules-list .rule-test summary'), `Play-tested: ${head}`);
    assert.equal(`${head} ${await p.textContent('#next-rules-list .rule-test .rule-test-rest')}`, summary);
    assert.equal(await p.textContent('#next-rules-list .rule-by'), `proposed by ${winnerName}`);
  }
  await screenshot(loser.page, 'rule-adopted-with-playtest-desktop');

  // --- a rule with problems needs one more yes (the verdict is staged here) ---
  await w.route('**/api/playtest', (route) => route.fulfill({
    status: 200, contentType: 'application/json',
    body: JSON.stringify({ games: 200, finished: 190, stalled: 10, verdict: 'warn', summary: '190 of 200 games ended; 10 never ended.' }),
  }));
  await w.click('#discard-btn');
  await w.fill('#rule-input', 'the same rule with problems');
  await w.click('#generate-btn');
  await w.waitForSelector('#propose-panel[data-phase="result"]');
  assert.equal(await w.textContent('#playtest-verdict'), 'Works, with problems');
  const rulesBefore = llm.requests.length;
  await w.click('#adopt-btn');
  await w.waitForSelector('#adopt-confirm:not([hidden])');
  assert.equal(await w.evaluate(() => document.activeElement.id), 'adopt-confirm-btn');
  await w.click('#adopt-cancel-btn');
  assert.equal(await w.isVisible('#adopt-confirm'), false);
  assert.equal(await loser.page.$$eval('#next-rules-list .rule', (r) => r.length), 1, 'cancel adopts nothing');
  await w.click('#adopt-btn');
  await w.click('#adopt-confirm-btn');
  await loser.page.waitForFunction(() => document.querySelectorAll('#next-rules-list .rule').length === 2);
  assert.equal(llm.requests.length, rulesBefore, 'no repair for a rule that works');
  await w.unroute('**/api/playtest');

  // --- the next game, under the rules ---
  await loser.page.click('#again-btn');
  for (const p of [anna.page, bob.page]) {
    await p.waitForFunction(() => document.getElementById('table').dataset.state === 'playing');
    assert.deepEqual(await p.$$eval('#rules-list .rule-desc', (e) => e.map((x) => x.textContent)),
      [HOUSE_DESCRIPTION, 'The same rule again']);
    assert.match(await p.textContent('#rules-list .rule-test summary'), /^Play-tested: \d+ of \d+ games ended/);
  }
  // Any card goes now, and a plain card deals everyone two uppers.
  const states = await Promise.all([anna.page, bob.page].map(tableState));
  const first = states[0].myTurn === 'true' ? anna.page : bob.page;
  const pick = (await handCards(first)).findIndex((c) => c.value !== 'upper');
  await first.locator('#hand .card').nth(pick).click();
  for (const p of [anna.page, bob.page]) {
    await p.waitForFunction(() => [...document.querySelectorAll('#hand .card')].map((c) => c.dataset.value).join() === 'upper,upper');
  }
  assert.deepEqual([...anna.problems, ...bob.problems], []);
});
