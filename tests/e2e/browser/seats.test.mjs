// Seats that survive a reload, a closed tab, a network cut and a server
// restart; presence of the other players; bots at the table.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  openPlayer, screenshot, tableState, handCards, makeStandardMove, startZelmoWithBrowser, startRelay,
  createTable, joinTable, seatPresence, waitForPresence, waitForUpdateAfter, startServer, requireBinary,
} from './support.mjs';

// Moves for whoever's turn it is among `pages` until `done()` holds.
async function playUntil(pages, done, what) {
  for (let i = 0; i < 400; i++) {
    if (await done()) return;
    const states = await Promise.all(pages.map(tableState));
    const turn = states.findIndex((s) => s.myTurn === 'true');
    if (turn >= 0 && states[turn].state === 'playing') await makeStandardMove(pages[turn], 0);
    else await new Promise((r) => setTimeout(r, 40));
  }
  throw new Error(`never reached: ${what}`);
}

const labels = async (page) => (await handCards(page)).map((c) => c.label);

test('a reload and a closed tab give the same seat back; the others see away, then back', { timeout: 120000 }, async (t) => {
  const { browser, base } = await startZelmoWithBrowser(t, { ZELMO_AWAY_AFTER_MS: '1500', ZELMO_BOT_DELAY_MS: '100' });
  const { player: anna, link } = await createTable(browser, base, 'Anna');
  const bob = await joinTable(browser, link, 'Bob');
  await anna.page.waitForFunction(() => !document.getElementById('start-btn').disabled);
  await anna.page.click('#start-btn');
  const pages = [anna.page, bob.page];
  for (const p of pages) await p.waitForFunction(() => document.getElementById('table').dataset.state === 'playing');
  for (const p of pages) await waitForPresence(p, 1 - pages.indexOf(p), 'online');
  assert.equal(await anna.page.$eval('#table', (t) => t.dataset.seated), 'true', 'the server gave a seat token');
  // A table is created on a connection that names none; an invite link's names its table.
  const gameId = new URL(link).searchParams.get('game');
  assert.deepEqual(anna.sockets.map((u) => new URL(u).search), ['?v=2']);
  assert.deepEqual(bob.sockets.map((u) => new URL(u).search), [`?game=${gameId}&v=2`]);

  // Anna's page keeps every presence its Bob seat shows, so a short "away" is seen too.
  await anna.page.evaluate(() => {
    window.bobPresence = [];
    new MutationObserver(() => {
      const p = document.querySelector('#seats .seat[data-index="1"]')?.dataset.presence;
      if (p && window.bobPresence.at(-1) !== p) window.bobPresence.push(p);
    }).observe(document.getElementById('seats'), { subtree: true, childList: true, attributes: true });
  });

  // --- a reload while it is Anna's turn (so nobody plays for Bob) ---
  await playUntil(pages, async () => (await tableState(anna.page)).myTurn === 'true', 'Anna to move');
  const hand = await labels(bob.page);
  const playerId = await bob.page.evaluate(() => sessionStorage.getItem('zelmo.playerId'));
  await bob.page.reload();
  await bob.page.waitForSelector('#table:not([hidden])');
  await bob.page.waitForFunction(() => document.getElementById('table').dataset.online === 'true');
  assert.deepEqual(await labels(bob.page), hand, 'the same hand');
  assert.equal(await bob.page.evaluate(() => sessionStorage.getItem('zelmo.playerId')), playerId);
  assert.equal(await bob.page.textContent('#seats .seat.me .seat-name'), 'Bob you');
  assert.equal((await tableState(bob.page)).state, 'playing');
  await waitForPresence(anna.page, 1, 'online');
  assert.equal(new URL(bob.sockets.at(-1)).search, `?game=${gameId}&v=2`, 'the reloaded page asks for its table');
  assert.deepEqual(await anna.page.evaluate(() => window.bobPresence), ['away', 'online'], 'away during the reload, then back');
  assert.equal(await anna.page.$$eval('#seats .seat', (s) => s.length), 2, 'no second seat');

  // --- a closed tab on Bob's turn: the server plays for him ---
  await playUntil(pages, async () => (await tableState(bob.page)).myTurn === 'true', 'Bob to move');
  const before = Number((await tableState(anna.page)).updates);
  await bob.page.close();
  await waitForPresence(anna.page, 1, 'away');
  assert.match(await anna.page.textContent('#turn-banner'), /^Bob is away — the server will play for them/);
  assert.match(await anna.page.textContent('#seats .seat[data-index="1"] .presence-tag'), /Away/);
  await screenshot(anna.page, 'presence-away-desktop', { quiet: true });
  await anna.page.waitForFunction(() => /^Bob is away — the server .* for them\.$/.test(document.getElementById('last-move').textContent),
    null, { timeout: 10000 });
  assert.ok(Number((await tableState(anna.page)).updates) > before);

  // Reopening the invite link in the same browser takes the seat back by itself.
  const again = await bob.context.newPage();
  await again.goto(link);
  await again.waitForSelector('#table:not([hidden])');
  await again.waitForFunction(() => document.getElementById('table').dataset.online === 'true');
  assert.equal(await again.textContent('#seats .seat.me .seat-name'), 'Bob you');
  const bobCount = await anna.page.$eval('#seats .seat[data-index="1"] .seat-count', (e) => e.textContent);
  assert.match(bobCount, new RegExp(`^${(await handCards(again)).length} cards?`), 'the hand the others see');
  await waitForPresence(anna.page, 1, 'online');
  // A further tab of the same browser leaves a seat in use alone and offers a seat of its own.
  const third = await bob.context.newPage();
  await third.goto(link);
  await third.waitForSelector('#join-btn:not([hidden])');
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(await again.$eval('#table', (t) => t.dataset.online), 'true', 'the open tab keeps its seat');
  assert.equal(await third.isVisible('#table'), false);
  await anna.page.setViewportSize({ width: 375, height: 740 });
  await screenshot(anna.page, 'presence-back-phone', { quiet: true });
  assert.deepEqual([...anna.problems, ...bob.problems], []);
});

test('a seat opened elsewhere is given up plainly and can be taken back', { timeout: 60000 }, async (t) => {
  const { browser, base } = await startZelmoWithBrowser(t);
  const { player: anna, link } = await createTable(browser, base, 'Anna');
  await anna.page.waitForFunction(() => document.getElementById('table').dataset.seated === 'true');
  // The same seat in another browser (its stored token carried over, as a synced profile would).
  const stored = await anna.page.evaluate(() => Object.entries(localStorage).filter(([k]) => k.startsWith('zelmo.seat.')));
  const elsewhere = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  t.after(() => elsewhere.close());
  await elsewhere.addInitScript((entries) => {
    for (const [k, v] of entries) localStorage.setItem(k, v);
  }, stored);
  const other = await elsewhere.newPage();
  await other.goto(link);
  await other.waitForFunction(() => document.getElementById('table').dataset.online === 'true');
  assert.equal(await other.textContent('#seats .seat.me .seat-name'), 'Anna you');

  await anna.page.waitForSelector('#offline-note:not([hidden])');
  assert.equal(await anna.page.textContent('#offline-text'), 'This seat is now open in another tab or window.');
  assert.equal(await anna.page.$eval('#table', (t) => t.inert), true);
  await new Promise((r) => setTimeout(r, 1000));
  assert.equal(await other.$eval('#table', (t) => t.dataset.online), 'true', 'no tug of war by itself');
  await screenshot(anna.page, 'seat-moved-desktop');

  await anna.page.click('#take-back-btn');
  await anna.page.waitForFunction(() => document.getElementById('table').dataset.online === 'true');
  await other.waitForSelector('#offline-note:not([hidden])');
  assert.equal(await other.isVisible('#take-back-btn'), true);
  assert.deepEqual(anna.problems, []);
});

test('a network cut leaves the table inert under "Connection lost — reconnecting…" and it comes back by itself', { timeout: 120000 }, async (t) => {
  const { browser, base, port, server } = await startZelmoWithBrowser(t, { ZELMO_AWAY_AFTER_MS: '60000' });
  const relay = await startRelay(port);
  t.after(() => relay.stop());
  const { player: anna, link } = await createTable(browser, base, 'Anna');
  // Bob reaches the server through the relay.
  const bob = await joinTable(browser, link.replace(`:${port}/`, `:${relay.port}/`), 'Bob');
  await bob.page.click('#start-btn');
  for (const p of [anna.page, bob.page]) await p.waitForFunction(() => document.getElementById('table').dataset.state === 'playing');
  await playUntil([anna.page, bob.page], async () => (await tableState(bob.page)).myTurn === 'true', 'Bob to move');
  const hand = await labels(bob.page);
  const drawBox = await bob.page.locator('#draw-btn').boundingBox();

  relay.cut();
  await bob.page.waitForSelector('#offline-note:not([hidden])');
  assert.match(await bob.page.textContent('#offline-text'), /^Connection lost — reconnecting…$/);
  await bob.page.waitForSelector('#conn-status[data-status="reconnecting"]');
  assert.equal(await bob.page.$eval('#table', (t) => t.inert), true);
  await waitForPresence(anna.page, 1, 'away');
  // A click on the dead table goes nowhere, and nothing is sent later either.
  await bob.page.mouse.click(drawBox.x + drawBox.width / 2, drawBox.y + drawBox.height / 2);
  await bob.page.keyboard.press('Enter');
  await screenshot(bob.page, 'reconnecting-desktop');
  await bob.page.setViewportSize({ width: 375, height: 740 });
  await screenshot(bob.page, 'reconnecting-phone');
  await bob.page.setViewportSize({ width: 1280, height: 800 });
  await new Promise((r) => setTimeout(r, 1500));

  relay.restore();
  await bob.page.waitForFunction(() => document.getElementById('table').dataset.online === 'true', null, { timeout: 15000 });
  await waitForPresence(anna.page, 1, 'online');
  assert.equal(await bob.page.isVisible('#offline-note'), false);
  assert.equal(await bob.page.$eval('#table', (t) => t.inert), false);
  assert.deepEqual(await labels(bob.page), hand, 'the click while offline did not draw');
  assert.equal((await tableState(bob.page)).myTurn, 'true');

  // A restarted server: the seat comes back if the table survived, else the lobby says why.
  await server.stop();
  await bob.page.waitForSelector('#offline-note:not([hidden])');
  const restarted = await startServer(requireBinary('ZELMO_BIN'), { port, env: { PORT: String(port) } });
  t.after(() => restarted.stop());
  await bob.page.waitForFunction(() => document.getElementById('table').dataset.online === 'true'
    || !document.getElementById('lobby').hidden, null, { timeout: 20000 });
  if (await bob.page.isVisible('#lobby')) {
    assert.match(await bob.page.textContent('#lobby-error'), /no longer exists/);
    assert.equal(await bob.page.isVisible('#lobby-note'), false);
    assert.equal(await bob.page.evaluate(() => Object.keys(localStorage).some((k) => k.startsWith('zelmo.seat.'))), false,
      'the dead seat is forgotten');
  }
  assert.deepEqual(anna.problems.filter((x) => !/WebSocket/.test(x)), []);
  assert.deepEqual(bob.problems.filter((x) => !/WebSocket/.test(x)), []);
});

test('play against bots to the end; a bot added in the waiting room', { timeout: 180000 }, async (t) => {
  // Long enough a pause that each of our moves is seen before a bot answers it.
  const { browser, base } = await startZelmoWithBrowser(t, { ZELMO_BOT_DELAY_MS: '500', OPENROUTER_API_KEY: '' });

  // Add bot in a waiting room.
  const { player: host } = await createTable(browser, base, 'Hana');
  assert.equal(await host.page.isDisabled('#start-btn'), true);
  await host.page.click('#add-bot-btn');
  await host.page.waitForFunction(() => document.querySelectorAll('#seats .seat:not(.open)').length === 2);
  assert.equal(await host.page.textContent('#seats .seat[data-index="1"] .seat-name'), 'Bot 1');
  assert.equal(await seatPresence(host.page, 1), 'bot');
  assert.equal(await host.page.isDisabled('#start-btn'), false);
  await screenshot(host.page, 'waiting-room-bot-desktop');
  await host.page.setViewportSize({ width: 375, height: 740 });
  await screenshot(host.page, 'waiting-room-bot-phone');
  await host.context.close();

  // Play against bots: a table with three bots that starts by itself.
  const me = await openPlayer(browser, `${base}/`);
  await me.page.fill('#name-input', 'Mira');
  await me.page.selectOption('#bots-count', '3');
  await me.page.click('#bots-btn');
  await me.page.waitForFunction(() => document.getElementById('table').dataset.state === 'playing', null, { timeout: 15000 });
  assert.deepEqual(await me.page.$$eval('#seats .seat-name', (e) => e.map((x) => x.firstChild.textContent)),
    ['Mira', 'Bot 1', 'Bot 2', 'Bot 3']);
  for (let i = 1; i <= 3; i++) await waitForPresence(me.page, i, 'bot');
  let shot = false;
  const botLines = new Set();
  const deadline = Date.now() + 150000;
  while ((await tableState(me.page)).state === 'playing') {
    if (Date.now() > deadline) throw new Error('the bot game did not end');
    const line = await me.page.textContent('#last-move');
    if (/^Bot \d (played|drew|passed|answered)/.test(line)) botLines.add(line);
    const st = await tableState(me.page);
    if (st.myTurn === 'true') {
      await makeStandardMove(me.page, 0);
      if (!shot && botLines.size > 0) {
        await screenshot(me.page, 'bot-game-desktop', { quiet: true });
        await me.page.setViewportSize({ width: 375, height: 740 });
        await screenshot(me.page, 'bot-game-phone', { quiet: true });
        await me.page.setViewportSize({ width: 1280, height: 800 });
        shot = true;
      }
    } else {
      await waitForUpdateAfter(me.page, Number(st.updates)).catch(() => {});
    }
  }
  assert.equal((await tableState(me.page)).state, 'ended');
  assert.ok(botLines.size > 0, 'the last-move line followed the bots');
  await me.page.waitForSelector('#end-panel:not([hidden])');
  await screenshot(me.page, 'bot-game-end-desktop');
  const winner = await me.page.textContent('#winner-banner');
  if (winner === 'You win!') {
    // This server has no key for the rules assistant: the player is told so
    // in words and offered the rule book alone.
    await me.page.waitForSelector('#book-form:not([hidden])');
    assert.equal(await me.page.isVisible('#propose-form'), false);
    assert.match(await me.page.textContent('#propose-nokey'), /needs the server’s language-model key/);
    await screenshot(me.page, 'rule-no-key-desktop');
  } else {
    // A bot never writes a rule, so dealing again asks nothing.
    t.diagnostic(`${winner}: the rules assistant's missing key was not shown`);
    await me.page.click('#again-btn');
    await me.page.waitForFunction(() => document.getElementById('table').dataset.state === 'playing');
  }
  assert.deepEqual(me.problems, []);
});
