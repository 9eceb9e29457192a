// The zelmo server in a real browser: two players create and join a table,
// play a whole game under the standard rules through the UI, the winner
// has a house rule written by a stand-in chat service, adopts it, and the
// next game runs under it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  requireBinary, freePort, startServer, startFakeLlm, launchBrowser, openPlayer, screenshot,
  tableState, handCards, standardLegal, playToTheEnd, waitForUpdateAfter, startZelmoWithBrowser, seriousAxeFindings,
} from './support.mjs';
import { HOUSE_SCRIPT, HOUSE_DESCRIPTION } from './fixtures.mjs';

const REFUSAL = 'That rule would need several cards per turn; try a rule about a single card.';

test('a whole zelmo game, a house rule and the next game under it', { timeout: 240000 }, async (t) => {
  let releaseAnswer;
  const llm = await startFakeLlm(async (user) => {
    if (user.includes('impossible')) return { rejected: true, reason: REFUSAL };
    if (user.includes('gibberish')) return 'this is not the JSON you asked for';
    // The accepted rule is held back until the test has seen the progress note.
    await new Promise((resolve) => { releaseAnswer = resolve; });
    return { rejected: false, description: HOUSE_DESCRIPTION, script: HOUSE_SCRIPT };
  });
  t.after(() => llm.stop());
  const port = await freePort();
  const server = await startServer(requireBinary('ZELMO_BIN'), {
    port,
    env: { PORT: String(port), OPENROUTER_URL: llm.url, OPENROUTER_API_KEY: 'test-key', OPENROUTER_MODEL: '' },
  });
  t.after(() => server.stop());
  const browser = await launchBrowser();
  t.after(() => browser.close());
  const base = `http://127.0.0.1:${port}`;

  // --- lobby ---
  const anna = await openPlayer(browser, `${base}/`);
  await anna.page.waitForSelector('#conn-status[data-status="open"]');
  await screenshot(anna.page, 'lobby-desktop');
  await anna.page.setViewportSize({ width: 375, height: 740 });
  await screenshot(anna.page, 'lobby-phone');
  await anna.page.setViewportSize({ width: 1280, height: 800 });

  // A link to a table that does not exist says so, in the lobby.
  const bob = await openPlayer(browser, `${base}/?game=00000000`);
  await bob.page.fill('#name-input', 'Bob');
  await bob.page.click('#join-btn');
  await bob.page.waitForSelector('#lobby-error:not([hidden])');
  assert.match(await bob.page.textContent('#lobby-error'), /does not exist/);
  assert.equal(await bob.page.isVisible('#table'), false);

  // Creating needs a name.
  await anna.page.click('#create-btn');
  assert.match(await anna.page.textContent('#lobby-error'), /name/i);
  await anna.page.fill('#name-input', 'Anna');
  await anna.page.click('#create-btn');
  await anna.page.waitForSelector('#table:not([hidden])');
  const link = await anna.page.inputValue('#share-link');
  const gameId = new URL(link).searchParams.get('game');
  assert.match(gameId, /^[0-9a-f]{8}$/);
  assert.equal(new URL(anna.page.url()).searchParams.get('game'), gameId);
  assert.equal(await anna.page.isDisabled('#start-btn'), true, 'one player cannot start');
  await anna.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base });
  await anna.page.click('#copy-btn');
  await anna.page.waitForFunction(() => document.getElementById('copy-btn').textContent === 'Copied!');
  assert.equal(await anna.page.evaluate(() => navigator.clipboard.readText()), link);

  await bob.page.goto(link);
  assert.equal(await bob.page.textContent('#invite-code'), gameId);
  assert.equal(await bob.page.inputValue('#name-input'), 'Bob');
  await bob.page.setViewportSize({ width: 375, height: 740 });
  await screenshot(bob.page, 'lobby-invite-phone');
  await bob.page.setViewportSize({ width: 1280, height: 800 });
  await bob.page.click('#join-btn');
  await bob.page.waitForSelector('#table:not([hidden])');
  for (const p of [anna.page, bob.page]) {
    await p.waitForFunction(() => document.querySelectorAll('#seats .seat:not(.open)').length === 2);
    assert.deepEqual(await p.$$eval('#seats .seat-name', (e) => e.map((x) => x.firstChild.textContent)), ['Anna', 'Bob']);
  }
  // A reload of the tab takes the same seat again.
  const bobId = await bob.page.evaluate(() => sessionStorage.getItem('zelmo.playerId'));
  await bob.page.reload();
  await bob.page.waitForSelector('#table:not([hidden])');
  await bob.page.waitForFunction(() => document.querySelectorAll('#seats .seat:not(.open)').length === 2);
  assert.equal(await bob.page.evaluate(() => sessionStorage.getItem('zelmo.playerId')), bobId);
  assert.equal(await bob.page.textContent('#seats .seat.me .seat-name'), 'Bob you');
  const ids = await Promise.all([anna.page, bob.page].map((p) => p.evaluate(() => sessionStorage.getItem('zelmo.playerId'))));
  assert.ok(ids[0] && ids[1] && ids[0] !== ids[1], 'each tab has its own player id');
  await anna.page.waitForFunction(() => !document.getElementById('start-btn').disabled);
  await screenshot(anna.page, 'waiting-room-desktop');

  // --- first game, standard rules ---
  await bob.page.click('#start-btn');
  for (const p of [anna.page, bob.page]) {
    await p.waitForFunction(() => document.getElementById('table').dataset.state === 'playing');
    const hand = await handCards(p);
    assert.equal(hand.length, 4);
    // The name starts with what the corner shows, then says it in words and whether it can be played.
    for (const c of hand) {
      assert.match(c.label, /^(7|8|9|10|U|O|K|A)[♥♦♠♣], (7|8|9|10|under|upper|king|ace) of (hearts|diamonds|spades|clubs)(, wild)?(, playable|, not playable now)?$/);
    }
    assert.equal(await p.isVisible('#share-panel'), false);
  }
  const first = await Promise.all([anna.page, bob.page].map(tableState));
  assert.equal(first.filter((s) => s.myTurn === 'true').length, 1, 'exactly one player has the turn');
  const turnPage = first[0].myTurn === 'true' ? anna.page : bob.page;
  const otherPage = turnPage === anna.page ? bob.page : anna.page;
  assert.match(await turnPage.textContent('#turn-banner'), /^Your turn/);
  assert.equal(await otherPage.textContent('#turn-banner'), `${turnPage === anna.page ? 'Anna' : 'Bob'}’s turn`);
  assert.equal(await otherPage.isDisabled('#draw-btn'), true);

  // Latecomers are told the game is running.
  const carol = await openPlayer(browser, link);
  await carol.page.fill('#name-input', 'Carol');
  await carol.page.click('#join-btn');
  await carol.page.waitForSelector('#lobby-error:not([hidden])');
  assert.match(await carol.page.textContent('#lobby-error'), /already started/);
  await carol.context.close();

  // Refusals come back as short notes, and the game goes on.
  await otherPage.locator('#hand .card').first().click();
  await otherPage.waitForSelector('.toast.error');
  assert.match(await otherPage.textContent('.toast.error'), /not your turn/);

  let refusalShown = false;
  let shotTaken = false;
  const { moves, uppers } = await playToTheEnd([anna.page, bob.page], {
    async onMove(move, page) {
      const st = await tableState(page);
      if (!refusalShown) {
        const hand = await handCards(page);
        const bad = hand.findIndex((c) => !standardLegal(c, st));
        if (bad >= 0) {
          const updates = st.updates;
          await page.locator('#hand .card').nth(bad).click();
          await page.waitForFunction(() => [...document.querySelectorAll('.toast.error')].some((x) => /can’t be played/.test(x.textContent)));
          assert.equal((await tableState(page)).updates, updates, 'a refused move changes nothing');
          refusalShown = true;
        }
      }
      if (!shotTaken && move >= 3) {
        await screenshot(page, 'game-desktop', { quiet: true });
        await page.setViewportSize({ width: 375, height: 740 });
        await screenshot(page, 'game-phone', { quiet: true });
        await page.setViewportSize({ width: 1280, height: 800 });
        shotTaken = true;
      }
    },
  });
  assert.ok(moves > 0);
  // The deal decides whether anyone ever holds a legal upper.
  if (uppers === 0) t.diagnostic('no upper could be laid in this game; the suit picker was not used');

  // --- end of game ---
  const ends = await Promise.all([anna.page, bob.page].map(async (p) => ({
    banner: await p.textContent('#winner-banner'), proposing: await p.isVisible('#propose-panel'),
  })));
  const winnerIdx = ends[0].banner === 'You win!' ? 0 : 1;
  const winner = [anna, bob][winnerIdx];
  const loser = [anna, bob][1 - winnerIdx];
  const winnerName = winnerIdx === 0 ? 'Anna' : 'Bob';
  assert.equal(ends[winnerIdx].banner, 'You win!');
  assert.equal(ends[1 - winnerIdx].banner, `${winnerName} wins!`);
  assert.equal(ends[winnerIdx].proposing, true, 'the winner may propose a rule');
  assert.equal(ends[1 - winnerIdx].proposing, false, 'the loser may not');
  assert.match(await loser.page.textContent('#propose-wait'), new RegExp(`${winnerName} may add a house rule`));
  // The hand went away under the focus: the result has it, for the keyboard and for screen readers.
  for (const p of [anna.page, bob.page]) assert.equal(await p.evaluate(() => document.activeElement.id), 'winner-banner');
  assert.deepEqual(await seriousAxeFindings(winner.page), [], 'the end of a game, with the house-rule panel');
  // Dealing again now would cut the winner's rule short: the loser is asked first.
  await loser.page.click('#again-btn');
  await loser.page.waitForSelector('#again-dialog[open]');
  assert.match(await loser.page.textContent('#again-question'), new RegExp(`${winnerName} won and may still be writing a house rule`));
  assert.equal(await loser.page.evaluate(() => document.activeElement.id), 'again-wait-btn', 'waiting is the default');
  assert.deepEqual(await seriousAxeFindings(loser.page), [], 'the deal-again dialog');
  await loser.page.keyboard.press('Enter');
  await loser.page.waitForSelector('#again-dialog:not([open])', { state: 'attached' });
  await new Promise((r) => setTimeout(r, 300));
  assert.equal((await tableState(winner.page)).state, 'ended', 'nothing was dealt');
  assert.equal(await winner.page.$$eval('#hand .card', (c) => c.length), 0);

  // A refusal shows the reason and leaves the form ready.
  await winner.page.fill('#rule-input', 'an impossible rule: play all your cards at once');
  await winner.page.click('#generate-btn');
  await winner.page.waitForSelector('#propose-message.rejected:not([hidden])');
  assert.equal(await winner.page.textContent('#propose-message'), REFUSAL);
  assert.equal(await winner.page.isVisible('#propose-form'), true);

  // A failed generation says so in plain words, with the server's text folded away.
  await winner.page.fill('#rule-input', 'gibberish please');
  await winner.page.click('#generate-btn');
  await winner.page.waitForSelector('#propose-message.error:not([hidden])');
  assert.match(await winner.page.textContent('#propose-message'), /^Rule generation failed: The rules assistant’s answer could not be read/);
  assert.equal(await winner.page.isVisible('#propose-message details pre'), false, 'the raw text is behind a toggle');
  await winner.page.click('#propose-message details summary');
  assert.match(await winner.page.textContent('#propose-message details pre'), /^parse LLM output: .*\(raw: this is not the JSON you asked for\)$/s);
  assert.equal(await winner.page.isVisible('#propose-form'), true);

  await winner.page.fill('#rule-input', 'Any card goes, and you may declare victory');
  await winner.page.click('#generate-btn');
  await winner.page.waitForSelector('#propose-progress:not([hidden])');
  assert.equal(await winner.page.isVisible('#propose-form'), false, 'no second request while one runs');
  await screenshot(winner.page, 'rule-progress-desktop');
  while (!releaseAnswer) await new Promise((r) => setTimeout(r, 20));
  releaseAnswer();
  await winner.page.waitForSelector('#propose-result:not([hidden])');
  assert.equal(await winner.page.textContent('#proposal-description'), HOUSE_DESCRIPTION);
  assert.equal(await winner.page.isVisible('#proposal-script'), false, 'the script is folded away');
  await winner.page.click('.script-details summary');
  assert.equal((await winner.page.textContent('#proposal-script')), HOUSE_SCRIPT);

  // What the chat service was asked: the table's current script, the rule and who proposed it.
  assert.equal(llm.requests.length, 3);
  const ask = llm.requests[2];
  assert.equal(ask.headers.authorization, 'Bearer test-key');
  const userMsg = ask.body.messages.find((m) => m.role === 'user').content;
  assert.match(userMsg, /Standard Zelmo rules/);
  assert.match(userMsg, new RegExp(`New rule proposed by ${winnerName}:\\nAny card goes, and you may declare victory`));
  await screenshot(winner.page, 'rule-proposal-desktop');
  await winner.page.setViewportSize({ width: 375, height: 740 });
  await screenshot(winner.page, 'rule-proposal-phone');
  await winner.page.setViewportSize({ width: 1280, height: 800 });

  await winner.page.click('#adopt-btn');
  for (const p of [anna.page, bob.page]) {
    await p.waitForSelector('#next-rules:not([hidden])');
    assert.equal(await p.textContent('#next-rules-list .rule-desc'), HOUSE_DESCRIPTION);
    assert.equal(await p.textContent('#next-rules-list .rule-by'), `proposed by ${winnerName}`);
    assert.match(await p.textContent('#next-rules h3'), /next game/);
    assert.equal(await p.textContent('#rules-list'), 'Standard Zelmo rules', 'the ended game keeps its rules');
  }
  await winner.page.waitForSelector('#propose-message.success:not([hidden])');
  assert.equal(await winner.page.evaluate(() => document.activeElement.id), 'discard-btn', 'after Adopt: proposing another rule');
  await screenshot(loser.page, 'rule-adopted-desktop');
  // A reload forgets nothing of it: the server sends the rules the next game
  // uses after the rejoin, and the winner's panel says the rule is adopted.
  for (const p of [winner.page, loser.page]) {
    await p.reload();
    await p.waitForFunction(() => document.getElementById('table').dataset.online === 'true');
    await p.waitForSelector('#next-rules:not([hidden])');
    assert.equal(await p.textContent('#next-rules-list .rule-desc'), HOUSE_DESCRIPTION);
  }
  await winner.page.waitForSelector('#propose-message.success:not([hidden])');
  assert.equal(await winner.page.textContent('#propose-message'), 'Adopted — the rule applies from the next game.');
  assert.equal(await winner.page.textContent('#proposal-description'), HOUSE_DESCRIPTION);
  assert.equal(await loser.page.textContent('#propose-wait'), `${winnerName} has added a house rule for the next game.`);

  // --- the next game, under the new rule ---
  await loser.page.click('#again-btn');
  for (const p of [anna.page, bob.page]) {
    await p.waitForFunction(() => document.getElementById('table').dataset.state === 'playing');
    assert.equal(await p.textContent('#rules-list .rule-desc'), HOUSE_DESCRIPTION);
    assert.equal(await p.textContent('#rules-list .rule-by'), `proposed by ${winnerName}`);
    assert.equal(await p.isVisible('#next-rules'), false);
    assert.equal(await p.isVisible('#end-panel'), false);
    assert.equal((await handCards(p)).length, 4);
  }
  const second = await Promise.all([anna.page, bob.page].map(tableState));
  const first2 = second[0].myTurn === 'true' ? anna : bob;
  const other2 = first2 === anna ? bob : anna;
  const other2Name = other2 === anna ? 'Anna' : 'Bob';
  // Any card goes now, even one the standard rules would refuse.
  const hand2 = await handCards(first2.page);
  // The hints follow the table's rules (the server's "playable"), not the standard ones.
  assert.deepEqual(hand2.filter((c) => !/, playable$/.test(c.label)), [], 'under this rule every card can be laid');
  assert.match(await first2.page.textContent('#my-count'), /^4 cards · 4 playable$/);
  const st2 = second[first2 === anna ? 0 : 1];
  let pick = hand2.findIndex((c) => c.value !== 'upper' && !standardLegal(c, st2));
  if (pick < 0) pick = hand2.findIndex((c) => c.value !== 'upper');
  await first2.page.locator('#hand .card').nth(pick).click();
  // The house rule hands everyone two uppers.
  for (const p of [anna.page, bob.page]) {
    await p.waitForFunction(() => document.querySelectorAll('#hand .card').length === 2
      && [...document.querySelectorAll('#hand .card')].every((c) => c.dataset.value === 'upper'));
    // (The player to move also hears that both can be laid.)
    assert.deepEqual((await handCards(p)).map((c) => c.label.replace(/, playable$/, '')), ['O♥, upper of hearts, wild', 'O♠, upper of spades, wild']);
  }
  await other2.page.waitForFunction(() => document.getElementById('table').dataset.myTurn === 'true');

  // An upper asks for the next suit, then the script puts its question.
  await other2.page.click('#hand .card[data-suit="hearts"][data-value="upper"]');
  await other2.page.waitForSelector('#suit-dialog[open]');
  await screenshot(other2.page, 'suit-picker-desktop');
  assert.deepEqual(await seriousAxeFindings(other2.page), [], 'the suit picker on a desktop');
  await other2.page.click('#suit-options [data-suit="clubs"]');
  await other2.page.waitForSelector('#choice-dialog[open]');
  assert.equal(await other2.page.textContent('#choice-prompt'), 'Lay down your hand and win now?');
  assert.deepEqual(await other2.page.$$eval('#choice-options button', (b) => b.map((x) => x.textContent)), ['Yes, I win', 'Not yet']);
  await first2.page.waitForFunction((n) => document.getElementById('turn-banner').textContent === `${n} is deciding…`, other2Name);
  assert.equal(await first2.page.isVisible('#choice-dialog'), false, 'only the asked player sees the question');
  for (const p of [anna.page, bob.page]) {
    // The suit named by the upper is shown, marked as differing from the top card.
    const st = await tableState(p);
    assert.equal(st.activeSuit, 'clubs');
    assert.equal(st.topSuit, 'hearts');
    assert.equal(await p.$eval('#suit-indicator', (e) => e.classList.contains('changed')), true);
    assert.match(await p.textContent('#suit-indicator .ind-value'), /Clubs/);
  }
  await screenshot(other2.page, 'choice-dialog-desktop');
  assert.deepEqual(await seriousAxeFindings(other2.page), [], 'the question of a house rule');
  await screenshot(first2.page, 'someone-deciding-desktop');
  await other2.page.click('#choice-options >> text=Yes, I win');
  for (const p of [anna.page, bob.page]) {
    await p.waitForFunction(() => document.getElementById('table').dataset.state === 'ended');
  }
  assert.equal(await other2.page.textContent('#winner-banner'), 'You win!');
  assert.equal(await first2.page.textContent('#winner-banner'), `${other2Name} wins!`);
  assert.equal(await other2.page.$$eval('#hand .card', (c) => c.length), 1, 'won with a card still in hand');

  assert.deepEqual([...anna.problems, ...bob.problems], []);
});

test('a full table, four seats in play and a lost connection', { timeout: 120000 }, async (t) => {
  const { server, browser, base } = await startZelmoWithBrowser(t);

  const names = ['Anna', 'Bob', 'Carol', 'Dave'];
  const players = [];
  const host = await openPlayer(browser, `${base}/`);
  await host.page.fill('#name-input', names[0]);
  await host.page.click('#create-btn');
  await host.page.waitForSelector('#table:not([hidden])');
  const link = await host.page.inputValue('#share-link');
  players.push(host);
  for (const name of names.slice(1)) {
    const p = await openPlayer(browser, link, { width: 375, height: 740 });
    await p.page.fill('#name-input', name);
    await p.page.click('#join-btn');
    await p.page.waitForSelector('#table:not([hidden])');
    players.push(p);
  }
  await host.page.waitForFunction(() => document.querySelectorAll('#seats .seat:not(.open)').length === 4);
  assert.equal(await host.page.$$eval('#seats .seat.open', (s) => s.length), 0, 'no open seat left');

  const fifth = await openPlayer(browser, link);
  await fifth.page.fill('#name-input', 'Eve');
  await fifth.page.click('#join-btn');
  await fifth.page.waitForSelector('#lobby-error:not([hidden])');
  assert.match(await fifth.page.textContent('#lobby-error'), /full/);

  await players[2].page.click('#start-btn');
  const pages = players.map((p) => p.page);
  for (const p of pages) await p.waitForFunction(() => document.getElementById('table').dataset.state === 'playing');
  const states = await Promise.all(pages.map(tableState));
  assert.equal(states.filter((s) => s.myTurn === 'true').length, 1);
  const turn = states.findIndex((s) => s.myTurn === 'true');
  for (const p of pages) {
    // Every page marks the same seat as the one to move.
    assert.equal(await p.$eval('#seats .seat.current .seat-name', (e) => e.firstChild.textContent), names[turn]);
    assert.deepEqual(await p.$$eval('#seats .seat-count', (e) => e.map((x) => x.textContent)), ['4 cards', '4 cards', '4 cards', '4 cards']);
  }
  for (let i = 0; i < 4; i++) {
    assert.equal(await pages[i].isDisabled('#draw-btn'), i !== turn);
    if (i !== turn) assert.equal((await pages[i].textContent('#draw-btn')).trim(), 'Draw a card');
  }
  await screenshot(pages[1], 'four-players-phone', { quiet: true });

  await server.stop();
  for (const p of pages) {
    // Each seat can be taken back, so the page keeps trying; the table is inert meanwhile.
    await p.waitForSelector('#conn-status[data-status="reconnecting"]');
    await p.waitForSelector('#offline-note:not([hidden])');
    assert.equal(await p.textContent('#offline-text'), 'Connection lost — reconnecting…');
    assert.equal(await p.$eval('#table', (t) => t.inert), true);
  }
  assert.deepEqual(players.flatMap((p) => p.problems).filter((x) => !/WebSocket/.test(x)), []);
});

test('codes in any case, an emoji name, focus, a long sorted hand and a double click', { timeout: 120000 }, async (t) => {
  const { browser, base } = await startZelmoWithBrowser(t);

  const fox = await openPlayer(browser, `${base}/`);
  await fox.page.fill('#name-input', '🦊 Foxy');
  await fox.page.click('#create-btn');
  await fox.page.waitForSelector('#table:not([hidden])');
  assert.equal(await fox.page.evaluate(() => document.activeElement.id), 'copy-btn', 'after Create the link is at hand');
  const gameId = new URL(await fox.page.inputValue('#share-link')).searchParams.get('game');

  // The code typed in capitals, with a space, still finds the table.
  const bob = await openPlayer(browser, `${base}/`, { width: 375, height: 740 });
  await bob.page.fill('#name-input', 'Bob');
  await bob.page.fill('#code-input', ` ${gameId.toUpperCase()}`);
  await bob.page.click('#code-btn');
  await bob.page.waitForSelector('#table:not([hidden])');
  for (const p of [fox.page, bob.page]) {
    await p.waitForFunction(() => document.querySelectorAll('#seats .seat:not(.open)').length === 2);
    assert.deepEqual(await p.$$eval('#seats .seat:not(.open) .avatar', (a) => a.map((x) => x.textContent)), ['🦊', 'B']);
  }
  // The code moved Bob's connection to one that names the table.
  assert.deepEqual(bob.sockets.map((u) => new URL(u).search), ['?v=2', `?game=${gameId}&v=2`]);

  await bob.page.click('#start-btn');
  await bob.page.waitForFunction(() => document.getElementById('table').dataset.state === 'playing');
  await bob.page.waitForFunction(() => document.getElementById('hand').contains(document.activeElement),
    null, { timeout: 5000 });
  const pages = [fox.page, bob.page];

  // Everyone draws until the hands are long; the drawer's focus lands on the new card.
  for (let round = 0; round < 40; round++) {
    const states = await Promise.all(pages.map(tableState));
    const counts = await Promise.all(pages.map((p) => p.$$eval('#hand .card', (c) => c.length)));
    if (counts.every((n) => n >= 11)) break;
    const turn = states.findIndex((s) => s.myTurn === 'true');
    if (turn < 0) {
      await new Promise((r) => setTimeout(r, 30));
      continue;
    }
    const page = pages[turn];
    const other = pages[1 - turn];
    const before = Number(states[turn].updates);
    const otherBefore = Number(states[1 - turn].updates);
    await page.click('#draw-btn');
    await waitForUpdateAfter(page, before);
    const grew = (await page.$$eval('#hand .card', (c) => c.length)) > counts[turn];
    if (grew) {
      assert.equal(await page.evaluate((n) => document.activeElement?.dataset.index === String(n), counts[turn]), true,
        'focus is on the drawn card');
      await waitForUpdateAfter(other, otherBefore);
      assert.match(await other.textContent('#last-move'), /^(🦊 Foxy|Bob) drew \d cards?\.$/);
      assert.match(await page.textContent('#last-move'), /^You drew \d cards?\.$/);
    }
  }
  // Eleven cards or more stay on one row inside a phone's width.
  const boxes = await bob.page.$$eval('#hand .card', (cards) => cards.map((c) => c.getBoundingClientRect().toJSON()));
  assert.ok(boxes.length >= 11);
  for (const b of boxes) {
    assert.ok(b.left >= 0 && b.right <= 375, `card at ${b.left}..${b.right} is on screen`);
    assert.equal(b.top, boxes[0].top, 'one row');
  }
  await screenshot(bob.page, 'long-hand-phone', { quiet: true });

  // Sorted by suit, a click still plays the card that was clicked; a double click plays it once.
  await bob.page.click('#sort-btn');
  const sorted = await handCards(bob.page);
  const suitRank = (c) => ['hearts', 'diamonds', 'spades', 'clubs'].indexOf(c.suit);
  for (let i = 1; i < sorted.length; i++) assert.ok(suitRank(sorted[i - 1]) <= suitRank(sorted[i]), 'grouped by suit');
  assert.equal(await bob.page.getAttribute('#sort-btn', 'aria-pressed'), 'true');
  await screenshot(bob.page, 'long-hand-sorted-phone', { quiet: true });
  for (let tries = 0; tries < 40; tries++) {
    const st = await tableState(bob.page);
    if (st.myTurn !== 'true') {
      const fst = await tableState(fox.page);
      if (fst.myTurn === 'true') {
        await fox.page.click('#draw-btn');
        await waitForUpdateAfter(fox.page, Number(fst.updates));
      }
      await new Promise((r) => setTimeout(r, 30));
      continue;
    }
    const hand = await handCards(bob.page);
    const pick = hand.findIndex((c) => c.value !== 'upper' && standardLegal(c, st));
    if (pick < 0) {
      await bob.page.click('#draw-btn');
      await waitForUpdateAfter(bob.page, Number(st.updates));
      continue;
    }
    // On the visible strip of an overlapped card, as a finger would.
    await bob.page.locator('#hand .card').nth(pick).dblclick({ position: { x: 8, y: 30 } });
    await waitForUpdateAfter(bob.page, Number(st.updates));
    await new Promise((r) => setTimeout(r, 400));
    const after = await tableState(bob.page);
    assert.equal(`${after.topValue} of ${after.topSuit}`, `${hand[pick].value} of ${hand[pick].suit}`, 'the clicked card was played');
    assert.equal((await handCards(bob.page)).length, hand.length - 1, 'exactly one card left the hand');
    assert.equal(Number(after.updates), Number(st.updates) + 1, 'one move, one update');
    assert.deepEqual([...fox.problems, ...bob.problems], []);
    return;
  }
  assert.fail('Bob never had a card to play');
});
