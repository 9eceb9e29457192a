// An evening at one table in the browser: one seat per person (a second
// tab offers "Play here" and never joins), a stalled network found by the
// page's own heartbeat and left within seconds, a friend who arrives during
// a game and is seated for the next one, bots taken off, leaving, the
// countdown while the server is about to play for an away player, and the
// move log with the score and what happened while the network was down.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { once } from 'node:events';
import {
  openPlayer, screenshot, tableState, makeStandardMove, startZelmoWithBrowser, createTable, joinTable,
  waitForPresence, seriousAxeFindings, startRelay, PHONE,
} from './support.mjs';

// The frames a page sends and receives on its sockets, as parsed objects.
function recordFrames(page) {
  const frames = { sent: [], received: [] };
  page.on('websocket', (ws) => {
    ws.on('framesent', (f) => { try { frames.sent.push({ at: Date.now(), ...JSON.parse(f.payload) }); } catch { /* not ours */ } });
    ws.on('framereceived', (f) => { try { frames.received.push({ at: Date.now(), ...JSON.parse(f.payload) }); } catch { /* not ours */ } });
  });
  return frames;
}

// Moves for whoever's turn it is among `pages` until `done()` holds.
async function playUntil(pages, done, what, limit = 600) {
  for (let i = 0; i < limit; i++) {
    if (await done()) return;
    const states = await Promise.all(pages.map(tableState));
    const turn = states.findIndex((s) => s.myTurn === 'true' && s.state === 'playing');
    if (turn >= 0) await makeStandardMove(pages[turn], 0).catch(() => {});
    else await new Promise((r) => setTimeout(r, 40));
  }
  throw new Error(`never reached: ${what}`);
}

const isState = (page, state) => async () => (await tableState(page)).state === state;

// A TCP relay on loopback that can stall: stall() stops forwarding on every
// connection it relays without closing any (as a dead Wi-Fi or a proxy that
// hangs does), while new connections go through as usual.
async function startStallingProxy(targetPort) {
  const pairs = new Set();
  const srv = net.createServer((client) => {
    const upstream = net.connect({ port: targetPort, host: '127.0.0.1' });
    const pair = { client, upstream, stalled: false };
    pairs.add(pair);
    for (const [from, to] of [[client, upstream], [upstream, client]]) {
      from.on('data', (d) => { if (!pair.stalled) to.write(d); });
      from.on('error', () => {});
      from.on('close', () => { to.destroy(); pairs.delete(pair); });
    }
  });
  srv.listen(0, '127.0.0.1');
  await once(srv, 'listening');
  return {
    port: srv.address().port,
    stall() { for (const p of pairs) p.stalled = true; },
    async stop() {
      for (const p of pairs) { p.client.destroy(); p.upstream.destroy(); }
      srv.close();
      await once(srv, 'close');
    },
  };
}

test('a second tab of the same browser offers "Play here" and never joins as a new player', { timeout: 60000 }, async (t) => {
  const { browser, base } = await startZelmoWithBrowser(t);
  const { player: anna, link } = await createTable(browser, base, 'Anna');
  await anna.page.waitForFunction(() => document.getElementById('table').dataset.seated === 'true');
  const second = await anna.context.newPage();
  const frames = recordFrames(second);
  await second.goto(link);
  await second.waitForSelector('#join-btn:not([hidden])');
  assert.equal(await second.textContent('#join-btn'), 'Play here');
  assert.match(await second.textContent('#lobby-note'), /already have a seat at this table as Anna/);
  await new Promise((r) => setTimeout(r, 500));
  assert.deepEqual(frames.sent.filter((f) => f.type === 'join'), [], 'no join under a new id');
  assert.deepEqual(await seriousAxeFindings(second), [], 'the lobby offering Play here');
  await screenshot(second, 'second-tab-play-here-desktop');

  await second.click('#join-btn');
  await second.waitForFunction(() => document.getElementById('table').dataset.online === 'true');
  assert.deepEqual(frames.sent.filter((f) => f.type === 'join'), []);
  assert.equal(frames.sent.filter((f) => f.type === 'rejoin').length, 1, 'the stored seat, taken back with its token');
  assert.equal(await second.textContent('#seats .seat.me .seat-name'), 'Anna you');
  assert.equal(await second.$$eval('#seats .seat:not(.open)', (s) => s.length), 1, 'still one seat');
  await anna.page.waitForSelector('#offline-note:not([hidden])');
  assert.equal(await anna.page.textContent('#offline-text'), 'This seat is now open in another tab or window.');
  assert.deepEqual(anna.problems, []);
});

test('a stalled network: the heartbeat finds it and the page is back within 10 s', { timeout: 90000 }, async (t) => {
  const { browser, base, port } = await startZelmoWithBrowser(t, { ZELMO_AWAY_AFTER_MS: '60000' });
  const proxy = await startStallingProxy(port);
  t.after(() => proxy.stop());
  const { player: anna, link } = await createTable(browser, base, 'Anna');
  const bob = await openPlayer(browser, link.replace(`:${port}/`, `:${proxy.port}/`));
  const frames = recordFrames(bob.page);
  await bob.page.fill('#name-input', 'Bob');
  await bob.page.click('#join-btn');
  await bob.page.waitForSelector('#table:not([hidden])');
  await anna.page.click('#start-btn');
  await bob.page.waitForFunction(() => document.getElementById('table').dataset.state === 'playing');
  // The page proves its socket: pings at most every 5 s, each answered.
  await bob.page.waitForFunction(() => true, null, { timeout: 100 });
  const until = Date.now() + 12000;
  while (frames.received.filter((f) => f.type === 'pong').length < 2 && Date.now() < until) await new Promise((r) => setTimeout(r, 100));
  const pings = frames.sent.filter((f) => f.type === 'ping');
  assert.ok(frames.received.some((f) => f.type === 'pong'), 'the server answers the ping');
  for (let i = 1; i < pings.length; i++) assert.ok(pings[i].at - pings[i - 1].at >= 4500, 'not more often than every 5 s');

  // Watch the note from inside the page, so a short showing is seen too.
  await bob.page.evaluate(() => {
    window.noteSeen = null;
    const note = document.getElementById('offline-note');
    new MutationObserver(() => {
      if (!note.hidden && !window.noteSeen) window.noteSeen = { at: Date.now(), text: document.getElementById('offline-text').textContent };
    }).observe(note, { attributes: true, childList: true, subtree: true });
  });
  const cut = Date.now();
  proxy.stall();
  await bob.page.waitForFunction(() => window.noteSeen, null, { timeout: 10000 });
  const seen = await bob.page.evaluate(() => window.noteSeen);
  assert.equal(seen.text, 'Connection lost — reconnecting…');
  assert.ok(seen.at - cut <= 10000, `the note came ${seen.at - cut} ms after the cut`);
  await bob.page.waitForFunction(() => document.getElementById('table').dataset.online === 'true', null, { timeout: 10000 });
  const back = Date.now() - cut;
  assert.ok(back <= 10000, `back at the table ${back} ms after the cut`);
  t.diagnostic(`stalled network: note after ${seen.at - cut} ms, back after ${back} ms`);
  await waitForPresence(anna.page, 1, 'online');
  assert.equal((await tableState(bob.page)).state, 'playing');

  // Offline for a while, tries failing and backing off: the browser's
  // "online" brings the table back at once, not at the next try.
  await bob.context.setOffline(true);
  await bob.page.waitForSelector('#offline-note:not([hidden])', { timeout: 10000 });
  await new Promise((r) => setTimeout(r, 4000));
  const online = Date.now();
  await bob.context.setOffline(false);
  await bob.page.waitForFunction(() => document.getElementById('table').dataset.online === 'true', null, { timeout: 10000 });
  const after = Date.now() - online;
  t.diagnostic(`back ${after} ms after "online"`);
  assert.ok(after <= 2000, `back ${after} ms after "online"`);
  assert.deepEqual(anna.problems, []);
});

test('a friend arriving mid-game joins the next one; bots are taken off; a player leaves', { timeout: 180000 }, async (t) => {
  const { browser, base } = await startZelmoWithBrowser(t, { ZELMO_BOT_DELAY_MS: '80', OPENROUTER_API_KEY: '' });
  const anna = await openPlayer(browser, `${base}/`);
  await anna.page.fill('#name-input', 'Anna');
  await anna.page.selectOption('#bots-count', '2');
  await anna.page.click('#bots-btn');
  await anna.page.waitForFunction(() => document.getElementById('table').dataset.state === 'playing', null, { timeout: 15000 });
  const link = await anna.page.inputValue('#share-link');
  assert.equal(await anna.page.isVisible('.remove-bot'), false, 'no bot leaves during a game');

  // Vera opens the link while the game runs: refused, then offered the next game.
  const vera = await openPlayer(browser, link);
  await vera.page.fill('#name-input', 'Vera');
  await vera.page.click('#join-btn');
  await vera.page.waitForSelector('#lobby-error:not([hidden])');
  assert.equal(await vera.page.textContent('#join-btn'), 'Join the next game');
  await vera.page.click('#join-btn');
  await vera.page.waitForSelector('#next-cancel-btn:not([hidden])');
  assert.equal(await vera.page.textContent('#join-btn'), 'Waiting for the next game…');
  assert.match(await vera.page.textContent('#lobby-note'), /seated as soon as it ends/);
  await screenshot(vera.page, 'late-join-waiting-desktop');

  await playUntil([anna.page], isState(anna.page, 'ended'), 'the end of the first game');
  // Seated between games, with no cards yet; the others see the newcomer.
  await vera.page.waitForSelector('#table:not([hidden])', { timeout: 15000 });
  assert.equal((await tableState(vera.page)).state, 'ended');
  assert.equal(await vera.page.textContent('#end-sub'), 'You are seated for the next game: it starts when someone deals.');
  await anna.page.waitForFunction(() => document.querySelectorAll('#seats .seat').length === 4);
  assert.equal(await anna.page.textContent('#seats .seat[data-index="3"] .seat-count'), 'Next game');
  await vera.page.setViewportSize({ width: 375, height: 740 });
  await screenshot(vera.page, 'late-join-seated-phone', { quiet: true });
  await vera.page.setViewportSize({ width: 1280, height: 800 });

  // A bot is taken off between games by a seated player.
  const bots = await anna.page.$$eval('#seats .remove-bot', (b) => b.map((x) => x.textContent));
  assert.deepEqual(bots, ['×Remove Bot 1', '×Remove Bot 2']);
  assert.deepEqual(await seriousAxeFindings(anna.page), [], 'the ended table with remove buttons');
  await anna.page.click('#seats .remove-bot[data-bot]');
  await anna.page.waitForFunction(() => document.querySelectorAll('#seats .seat').length === 3);
  assert.deepEqual(await vera.page.$$eval('#seats .seat-name', (e) => e.map((x) => x.firstChild.textContent)), ['Anna', 'Bot 2', 'Vera']);

  // The next deal has Vera in it.
  await anna.page.click('#again-btn');
  await vera.page.waitForFunction(() => document.getElementById('table').dataset.state === 'playing');
  assert.ok((await vera.page.$$eval('#hand .card', (c) => c.length)) > 0, 'Vera is dealt in');

  // Vera leaves during the game: asked first, then back to the lobby, the seat forgotten.
  await vera.page.click('#leave-btn');
  await vera.page.waitForSelector('#leave-dialog[open]');
  assert.match(await vera.page.textContent('#leave-dialog'), /the server plays your seat for the rest of this game/);
  assert.deepEqual(await seriousAxeFindings(vera.page), [], 'the leave dialog');
  await vera.page.click('#leave-confirm-btn');
  await vera.page.waitForSelector('#lobby:not([hidden])');
  assert.match(await vera.page.textContent('#lobby-note'), /You left table/);
  assert.equal(new URL(vera.page.url()).search, '', 'the address no longer names the table');
  assert.equal(await vera.page.evaluate(() => Object.keys(localStorage).some((k) => k.startsWith('zelmo.seat.'))), false);
  // The server plays Vera's seat to the end, and the seat goes with the game.
  await playUntil([anna.page], isState(anna.page, 'ended'), 'the end of the second game');
  await anna.page.waitForFunction(() => document.querySelectorAll('#seats .seat').length === 2);

  // Between games a leave needs no question.
  await anna.page.click('#leave-btn');
  await anna.page.waitForSelector('#lobby:not([hidden])');
  assert.deepEqual([...anna.problems, ...vera.problems], []);
});

test('while the server is about to play for an away player, the table counts down', { timeout: 90000 }, async (t) => {
  const { browser, base } = await startZelmoWithBrowser(t, { ZELMO_AWAY_AFTER_MS: '9000' });
  const { player: anna, link } = await createTable(browser, base, 'Anna');
  const bob = await joinTable(browser, link, 'Bob');
  await anna.page.click('#start-btn');
  const pages = [anna.page, bob.page];
  for (const p of pages) await p.waitForFunction(() => document.getElementById('table').dataset.state === 'playing');
  await playUntil(pages, async () => (await tableState(bob.page)).myTurn === 'true', 'Bob to move');
  await bob.context.close();
  await anna.page.waitForFunction(() => /away — the server will play for them in \d+ s$/.test(document.getElementById('turn-banner').textContent),
    null, { timeout: 10000 });
  const seconds = async () => Number(/in (\d+) s$/.exec(await anna.page.textContent('#turn-banner'))?.[1]);
  const first = await seconds();
  assert.ok(first >= 1 && first <= 9, `counts from ${first} s`);
  await new Promise((r) => setTimeout(r, 2100));
  const later = await seconds();
  assert.ok(later < first, `counts down locally: ${first} s, then ${later} s`);
  await screenshot(anna.page, 'away-countdown-desktop', { quiet: true });
  assert.deepEqual(anna.problems, []);
});

test('a game with a bot: the move log, the score, and what happened while the network was down', { timeout: 180000 }, async (t) => {
  const { browser, base, port } = await startZelmoWithBrowser(t,
    { ZELMO_BOT_DELAY_MS: '60', ZELMO_AWAY_AFTER_MS: '200', OPENROUTER_API_KEY: '' });
  const relay = await startRelay(port);
  t.after(() => relay.stop());
  // Anna on a phone reaches the server through the relay; Bob stays at the
  // table (the server moves for an away seat only while someone is there).
  const anna = await openPlayer(browser, `http://127.0.0.1:${relay.port}/`, PHONE.viewport, PHONE);
  await anna.page.fill('#name-input', 'Anna');
  await anna.page.tap('#create-btn');
  await anna.page.waitForSelector('#add-bot-btn:not([hidden])');
  await anna.page.tap('#add-bot-btn');
  const link = (await anna.page.inputValue('#share-link')).replace(`:${relay.port}/`, `:${port}/`);
  const bob = await joinTable(browser, link, 'Bob');
  await anna.page.waitForFunction(() => document.querySelectorAll('#seats .seat:not(.open)').length === 3);
  await anna.page.tap('#start-btn');
  await anna.page.waitForFunction(() => document.getElementById('table').dataset.state === 'playing');
  const page = anna.page;
  const pages = [page, bob.page];
  const logLines = () => page.$$eval('#move-log .move', (e) => e.map((x) => x.textContent));
  const ended = async () => (await tableState(bob.page)).state === 'ended';

  // A few moves, then the network goes while the others and the server move.
  await playUntil(pages, async () => (await logLines()).length >= 4 || await ended(), 'four moves');
  if (!(await ended())) {
    await playUntil(pages, async () => (await tableState(page)).myTurn === 'true' || await ended(), 'Anna to move');
    relay.cut();
    await page.waitForSelector('#offline-note:not([hidden])');
    // The server plays for Anna once she is away (200 ms); Bob and the bot answer.
    const before = Number((await tableState(bob.page)).updates);
    await playUntil([bob.page], async () => Number((await tableState(bob.page)).updates) >= before + 3 || await ended(), 'moves while Anna is away');
    relay.restore();
    await page.waitForFunction(() => document.getElementById('table').dataset.online === 'true', null, { timeout: 15000 });
    await page.waitForSelector('#away-note:not([hidden])');
    assert.match(await page.textContent('#away-text'), /^While you were away: .*You \w+.*\(the server moved for you\)/);
    assert.ok(await page.$$eval('#move-log .move.unseen', (e) => e.length) > 0, 'the moves missed are marked in the log');
    await screenshot(page, 'while-away-phone', { viewportOnly: true });
    await page.tap('#away-dismiss-btn');
    assert.equal(await page.isVisible('#away-note'), false);
  } else {
    t.diagnostic('the game ended within four moves: the note after a cut was not seen');
  }

  // A tab in the background: the moves the others make meanwhile are told on return.
  const setHidden = (hidden) => page.evaluate((h) => {
    Object.defineProperty(document, 'hidden', { get: () => h, configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
  await playUntil(pages, async () => (await tableState(page)).myTurn === 'true' || await ended(), 'Anna to move');
  if (!(await ended())) {
    await makeStandardMove(page, 0);
    await setHidden(true);
    await playUntil([bob.page], async () => (await tableState(page)).myTurn === 'true' || await ended(), 'the others move');
    await setHidden(false);
    if (!(await ended())) {
      await page.waitForSelector('#away-note:not([hidden])');
      assert.match(await page.textContent('#away-text'), /^While you were away: .*(Bob|Bot 1) /);
      assert.doesNotMatch(await page.textContent('#away-text'), /You /, 'our own move was seen');
      await page.tap('#away-dismiss-btn');
    }
  }

  await playUntil(pages, async () => (await tableState(page)).state === 'ended', 'the end of the game');
  // The log names both players' moves, the latest first; the score counts the win.
  const lines = await logLines();
  assert.ok(lines.length > 0 && lines.length <= 30, `${lines.length} moves in the log`);
  for (const line of lines) assert.match(line, /^(You|Bob|Bot 1) (played the .+ of (hearts|diamonds|spades|clubs)|drew|passed|answered.*)( \(the server moved for you\))?$/);
  const banner = await page.textContent('#winner-banner');
  const winner = banner === 'You win!' ? 'Anna (you)' : banner.replace(/ wins!$/, '');
  const score = await page.$$eval('#score .score-line', (e) => e.map((x) => [x.querySelector('.score-name').textContent, x.querySelector('.score-wins').textContent]));
  assert.deepEqual(score[0], [winner, '1 win'], 'the winner first');
  assert.deepEqual(score.slice(1).map((x) => x[1]), ['0 wins', '0 wins']);
  assert.equal(await page.textContent('#seats .seat-wins'), '1 win');

  // On a phone the log is a drawer, opened by its button and closed again.
  assert.equal(await page.isVisible('#move-log'), false, 'closed, the drawer is out of the way');
  await page.evaluate(() => window.scrollTo(0, 0));
  // (Bob, when he won, may still be writing a rule: Anna is asked first.)
  await page.click('#again-btn');
  await page.waitForFunction(() => document.getElementById('table').dataset.state === 'playing'
    || document.getElementById('again-dialog').open);
  if (await page.isVisible('#again-dialog')) await page.click('#again-deal-btn');
  await page.waitForFunction(() => document.getElementById('table').dataset.state === 'playing');
  await playUntil(pages, async () => (await logLines()).length >= 3 || (await tableState(page)).state === 'ended', 'three moves');
  await page.tap('#log-btn');
  await page.waitForFunction(() => getComputedStyle(document.getElementById('log-panel')).transform === 'none');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'log-close-btn');
  assert.deepEqual(await seriousAxeFindings(page), [], 'the move log drawer');
  await screenshot(page, 'move-log-drawer-phone', { viewportOnly: true });
  await page.tap('#log-close-btn');
  await page.waitForFunction(() => !document.getElementById('log-panel').classList.contains('open'));
  assert.equal(await page.evaluate(() => document.activeElement.id), 'log-btn');
  // On a desktop the log and the score sit beside the table.
  await page.setViewportSize({ width: 1280, height: 800 });
  assert.equal(await page.isVisible('#move-log'), true);
  assert.equal(await page.isVisible('#log-btn'), false);
  await screenshot(page, 'move-log-desktop', { quiet: true });
  assert.deepEqual(anna.problems.filter((x) => !/WebSocket/.test(x)), []);
  assert.deepEqual(bob.problems, []);
});
