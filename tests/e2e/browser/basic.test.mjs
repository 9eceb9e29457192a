// The same client against the basic `server` (fixed port 8080, whole-table
// updates, built-in standard rules, no rule features).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import {
  requireBinary, startServer, launchBrowser, openPlayer, screenshot, tableState, handCards, playToTheEnd,
  seriousAxeFindings,
} from './support.mjs';

const PORT = 8080;

async function portInUse(port) {
  return new Promise((resolve) => {
    const s = net.connect({ port, host: '127.0.0.1' });
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

test('a whole game against the basic server', { timeout: 180000 }, async (t) => {
  const bin = requireBinary('BASIC_BIN');
  assert.equal(await portInUse(PORT), false, `port ${PORT} is taken; the basic server needs it`);
  const server = await startServer(bin, { port: PORT });
  t.after(() => server.stop());
  const browser = await launchBrowser();
  t.after(() => browser.close());
  const base = `http://127.0.0.1:${PORT}`;

  const anna = await openPlayer(browser, `${base}/?game=ffffffff`);
  await anna.page.fill('#name-input', 'Anna');
  await anna.page.click('#join-btn');
  await anna.page.waitForSelector('#lobby-error:not([hidden])');
  assert.match(await anna.page.textContent('#lobby-error'), /does not exist/);

  await anna.page.goto(`${base}/`);
  await anna.page.fill('#name-input', 'Anna');
  await anna.page.click('#create-btn');
  await anna.page.waitForSelector('#table:not([hidden])');
  const link = await anna.page.inputValue('#share-link');
  const bob = await openPlayer(browser, link);
  await bob.page.fill('#name-input', 'Bob');
  await bob.page.click('#join-btn');
  await bob.page.waitForSelector('#table:not([hidden])');
  await anna.page.waitForFunction(() => !document.getElementById('start-btn').disabled);
  await anna.page.click('#start-btn');

  for (const p of [anna.page, bob.page]) {
    await p.waitForFunction(() => document.getElementById('table').dataset.state === 'playing');
    const st = await tableState(p);
    assert.equal(st.protocol, 'basic');
    // Every hand is on the wire here; only our own is drawn.
    assert.equal((await handCards(p)).length, 4);
    assert.deepEqual(await p.$$eval('#seats .seat-count', (e) => e.map((x) => x.textContent)), ['4 cards', '4 cards']);
    assert.equal(await p.isVisible('#rules-panel'), false, 'no rule features on the basic server');
    assert.equal(await p.$$eval('.card[data-suit]:not(#hand .card):not(.pile .card):not(.hero-fan .card)', (c) => c.length), 0);
  }

  // The basic server answers a refused move with an unchanged update; the
  // client says why itself and sends nothing.
  const states = await Promise.all([anna.page, bob.page].map(tableState));
  const idle = states[0].myTurn === 'true' ? bob.page : anna.page;
  await idle.locator('#hand .card').first().click();
  await idle.waitForSelector('.toast.error');
  assert.match(await idle.textContent('.toast.error'), /not your turn/);

  let shot = false;
  const { uppers } = await playToTheEnd([anna.page, bob.page], {
    async onMove(move, page) {
      if (!shot && move >= 2) {
        await screenshot(page, 'basic-game-desktop');
        await page.setViewportSize({ width: 375, height: 740 });
        await screenshot(page, 'basic-game-phone');
        await page.setViewportSize({ width: 1280, height: 800 });
        shot = true;
      }
    },
  });
  if (uppers === 0) t.diagnostic('no upper could be laid in this game; the suit picker was not used');
  const banners = await Promise.all([anna.page, bob.page].map((p) => p.textContent('#winner-banner')));
  assert.ok(banners.includes('You win!'), `banners: ${banners}`);
  for (const p of [anna.page, bob.page]) {
    assert.equal(await p.isVisible('#propose-panel'), false);
    assert.equal(await p.isVisible('#propose-wait'), false);
  }
  await screenshot(anna.page, 'basic-end-desktop');

  await bob.page.click('#again-btn');
  for (const p of [anna.page, bob.page]) {
    await p.waitForFunction(() => document.getElementById('table').dataset.state === 'playing');
    assert.equal(await p.isVisible('#end-panel'), false, 'an old winner is not shown during a new deal');
  }

  // This server cannot give a seat back, and joining again would seat Bob a
  // second time: the page warns before a reload and then does not join.
  const dialogs = [];
  bob.page.on('dialog', (d) => { dialogs.push(d.type()); d.accept(); });
  await bob.page.reload();
  await bob.page.waitForSelector('#lobby-note:not([hidden])');
  assert.match(await bob.page.textContent('#lobby-note'), /cannot give a seat back/);
  assert.deepEqual(dialogs, ['beforeunload']);
  await bob.page.setViewportSize({ width: 375, height: 740 });
  await screenshot(bob.page, 'basic-reload-lobby-phone');
  assert.equal(await bob.page.isVisible('#table'), false);
  assert.equal(await bob.page.$eval('#create-btn', (b) => b.classList.contains('btn-primary')), true, 'a new table comes first');
  await new Promise((r) => setTimeout(r, 500));
  assert.deepEqual(await anna.page.$$eval('#seats .seat-name', (e) => e.map((x) => x.firstChild.textContent)), ['Anna', 'Bob'],
    'no second seat for Bob');
  // Anna, left behind, is told that Bob's seat is gone (the page asks the
  // server which seats are still connected).
  await anna.page.waitForSelector('#gone-note:not([hidden])', { timeout: 10000 });
  assert.match(await anna.page.textContent('#gone-note'), /^Bob has left: their page was closed or reloaded.*cannot be finished/);
  assert.equal(await anna.page.$eval('#seats .seat[data-index="1"]', (e) => e.dataset.presence), 'gone');
  assert.equal(await anna.page.textContent('#seats .seat[data-index="1"] .presence-tag'), 'Left');
  await screenshot(anna.page, 'basic-seat-gone-desktop');
  // Both ways on are offered and named for what they do; a new table is the
  // first, and "Join" joins (here refused, the game runs) — it never makes a table.
  assert.equal(await bob.page.evaluate(() => document.activeElement.id), 'create-btn');
  assert.equal(await bob.page.textContent('#join-btn'), 'Join again as a new player');
  assert.equal(await bob.page.textContent('#create-btn'), 'Create a new table');
  assert.deepEqual(await seriousAxeFindings(bob.page), [], 'the lobby after a lost seat');
  const sockets = bob.sockets.length;
  await bob.page.click('#join-btn');
  await bob.page.waitForSelector('#lobby-error:not([hidden])');
  assert.match(await bob.page.textContent('#lobby-error'), /already started/);
  assert.equal(await bob.page.isVisible('#table'), false);
  assert.equal(new URL(bob.page.url()).searchParams.get('game'), new URL(link).searchParams.get('game'), 'still the same table');
  assert.equal(bob.sockets.length, sockets, 'no connection for a new table');
  assert.deepEqual([...anna.problems, ...bob.problems], []);
});
