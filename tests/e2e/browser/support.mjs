// Shared pieces of the browser tests: the real server processes, Debian's
// chromium through playwright-core, a stand-in chat-completions service and
// a player that drives a page through the UI only.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = process.env.ZELMO_SOURCE_DIR || path.resolve(here, '../../..');
export const screenshotDir = path.join(sourceDir, 'test-output', 'screenshots');

export function requireBinary(envName) {
  const bin = process.env[envName];
  if (!bin) throw new Error(`${envName} is not set (path of the program under test)`);
  if (!fs.existsSync(bin)) throw new Error(`${envName}=${bin} does not exist; build it first`);
  return bin;
}

export async function freePort() {
  const srv = net.createServer();
  srv.listen(0, '127.0.0.1');
  await once(srv, 'listening');
  const { port } = srv.address();
  srv.close();
  await once(srv, 'close');
  return port;
}

async function portAccepts(port) {
  return new Promise((resolve) => {
    const s = net.connect({ port, host: '127.0.0.1' });
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

// Starts a server program from the repository root (so ./web/static is
// served) and waits until it accepts connections on `port`.
export async function startServer(bin, { port, env = {} }) {
  const child = spawn(bin, [], {
    cwd: sourceDir,
    env: { ...process.env, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let log = '';
  child.stdout.on('data', (d) => { log += d; });
  child.stderr.on('data', (d) => { log += d; });
  const exited = once(child, 'exit');
  for (let i = 0; i < 200; i++) {
    if (child.exitCode !== null) throw new Error(`${path.basename(bin)} exited early (${child.exitCode}):\n${log}`);
    if (await portAccepts(port)) {
      return {
        log: () => log,
        async stop() {
          if (child.exitCode === null) {
            child.kill('SIGTERM');
            await exited;
          }
        },
      };
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  child.kill('SIGKILL');
  throw new Error(`${path.basename(bin)} did not listen on port ${port}:\n${log}`);
}

// A stand-in for the chat-completions service: `answer(userMessage)` gives
// (or promises) the object the "model" replies with. Every request is kept.
export async function startFakeLlm(answer) {
  const requests = [];
  const srv = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', async () => {
      let parsed = null;
      try { parsed = JSON.parse(body); } catch { /* kept as text */ }
      requests.push({ method: req.method, url: req.url, headers: req.headers, body: parsed ?? body });
      const user = parsed?.messages?.find((m) => m.role === 'user')?.content ?? '';
      const reply = await answer(user);
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify({ choices: [{ message: { role: 'assistant', content: typeof reply === 'string' ? reply : JSON.stringify(reply) } }] }));
    });
  });
  srv.listen(0, '127.0.0.1');
  await once(srv, 'listening');
  const { port } = srv.address();
  return {
    url: `http://127.0.0.1:${port}/api/v1/chat/completions`,
    requests,
    async stop() { srv.close(); await once(srv, 'close'); },
  };
}

export function chromiumPath() {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = path.join(dir, name);
      if (fs.existsSync(p)) return p;
    }
  }
  throw new Error('chromium not found: install the Debian package chromium or set CHROMIUM_PATH');
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath(),
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

// A phone held upright and on its side, with a touch screen.
export const PHONE = { viewport: { width: 375, height: 740 }, hasTouch: true, isMobile: true };
export const PHONE_LANDSCAPE = { width: 740, height: 375 };

// A page that fails the test on any script error in the client. `device`
// adds context options (PHONE).
export async function openPlayer(browser, url, viewport = { width: 1280, height: 800 }, device = {}) {
  const context = await browser.newContext({ viewport, ...device });
  const page = await context.newPage();
  const problems = [];
  const sockets = []; // the WebSocket URLs the page opened, in order
  page.on('websocket', (ws) => sockets.push(ws.url()));
  page.on('pageerror', (e) => problems.push(`pageerror: ${e.message}`));
  // HTTP error statuses are expected in some tests; chromium logs them too.
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) problems.push(`console: ${m.text()}`);
  });
  await page.goto(url);
  return { context, page, problems, sockets };
}

// With `quiet`, waits for passing notes to fade so the picture shows the
// table; with `viewportOnly`, shows what is on the screen (a phone's view,
// its bottom-edge hand where it sticks) rather than the whole page.
export async function screenshot(page, name, { quiet = false, viewportOnly = false } = {}) {
  fs.mkdirSync(screenshotDir, { recursive: true });
  if (quiet) await page.waitForFunction(() => !document.querySelector('.toast'), null, { timeout: 10000 });
  await page.screenshot({ path: path.join(screenshotDir, `${name}.png`), fullPage: !viewportOnly, animations: 'disabled' });
}

// The table's own summary of the last update (data-* on #table).
export async function tableState(page) {
  return page.$eval('#table', (t) => ({ ...t.dataset }));
}

export async function waitForUpdateAfter(page, updates) {
  await page.waitForFunction((n) => Number(document.getElementById('table').dataset.updates) > n, updates, { timeout: 10000 });
}

export async function handCards(page) {
  return page.$$eval('#hand .card', (cards) => cards.map((c) => ({
    suit: c.dataset.suit, value: c.dataset.value, label: c.getAttribute('aria-label'),
  })));
}

export function standardLegal(card, st) {
  if (Number(st.penalty) > 0) return card.value === '7';
  if (st.skip === 'true') return card.value === 'ace';
  if (card.value === 'upper') return true;
  return card.suit === st.activeSuit || card.value === st.topValue;
}

// One move by the player whose turn it is, through the UI: a legal card
// under the standard rules (an upper last, naming our longest suit), else
// the draw button. Every other move is made with the keyboard.
export async function makeStandardMove(page, moveNo, { preferUpper = false } = {}) {
  const st = await tableState(page);
  const hand = await handCards(page);
  const legal = hand.map((c, i) => ({ ...c, i })).filter((c) => standardLegal(c, st));
  legal.sort((a, b) => ((a.value === 'upper') - (b.value === 'upper')) * (preferUpper ? -1 : 1));
  const before = Number(st.updates);
  if (legal.length === 0) {
    // The button says what it will do.
    const expected = Number(st.penalty) > 0 ? `Draw ${st.penalty}` : st.skip === 'true' ? 'Pass (skip)' : 'Draw a card';
    const label = (await page.textContent('#draw-btn')).trim();
    if (label !== expected) throw new Error(`draw button reads "${label}", expected "${expected}"`);
    await page.click('#draw-btn');
    await waitForUpdateAfter(page, before);
    return { drew: true, label };
  }
  const pick = legal[0];
  const button = page.locator('#hand .card').nth(pick.i);
  if (moveNo % 2 === 1) {
    // Keyboard only: into the hand, along it with the arrow keys, then play.
    await page.locator('#hand .card').first().focus();
    for (let k = 0; k < pick.i; k++) await page.keyboard.press('ArrowRight');
    assert.equal(await button.evaluate((b) => b === document.activeElement), true, 'arrow keys reach the card');
    await page.keyboard.press(moveNo % 4 === 1 ? 'Enter' : 'Space');
  } else {
    await button.click();
  }
  if (pick.value === 'upper') {
    // Name a suit other than the upper's own, so the change must show.
    const counts = {};
    for (const c of hand) if (c !== hand[pick.i] && c.suit !== pick.suit) counts[c.suit] = (counts[c.suit] || 0) + 1;
    const others = ['hearts', 'diamonds', 'spades', 'clubs'].filter((x) => x !== pick.suit);
    const suit = Object.keys(counts).sort((a, b) => counts[b] - counts[a])[0] || others[0];
    await page.locator('#suit-dialog').waitFor({ state: 'visible' });
    await page.click(`#suit-options [data-suit="${suit}"]`);
    await waitForUpdateAfter(page, before);
    const after = await tableState(page);
    if (after.state === 'playing') {
      assert.equal(after.activeSuit, suit, 'the named suit is in force');
      assert.equal(after.topValue, 'upper');
      assert.equal(await page.$eval('#suit-indicator', (e) => e.classList.contains('changed')), true,
        'a suit other than the top card\'s is marked');
    }
    return { played: pick, suit };
  }
  await waitForUpdateAfter(page, before);
  return { played: pick };
}

// Plays until the pages show the end of the game; returns the number of
// moves made and of uppers laid (the first legal upper is always laid, to
// go through the suit picker).
export async function playToTheEnd(pages, { onMove } = {}) {
  let uppers = 0;
  for (let move = 0; move < 600; move++) {
    const states = await Promise.all(pages.map(tableState));
    if (states.some((s) => s.state === 'ended')) {
      await Promise.all(pages.map((p) => p.waitForFunction(
        () => document.getElementById('table').dataset.state === 'ended', null, { timeout: 10000 })));
      return { moves: move, uppers };
    }
    const turn = states.findIndex((s) => s.myTurn === 'true');
    if (turn < 0) {
      await new Promise((r) => setTimeout(r, 50));
      continue;
    }
    if (onMove) await onMove(move, pages[turn]);
    const r = await makeStandardMove(pages[turn], move, { preferUpper: uppers === 0 });
    if (r.suit) uppers++;
  }
  throw new Error('the game did not end within 600 moves');
}

// A zelmo server on a free port and a browser, both stopped after test `t`.
export async function startZelmoWithBrowser(t, env = {}) {
  const port = await freePort();
  const server = await startServer(requireBinary('ZELMO_BIN'), { port, env: { PORT: String(port), ...env } });
  t.after(() => server.stop());
  const browser = await launchBrowser();
  t.after(() => browser.close());
  return { port, server, browser, base: `http://127.0.0.1:${port}` };
}

// A TCP relay on loopback between the browser and a server, to cut the
// network under a page: cut() drops every relayed connection and refuses
// new ones (as a dead Wi-Fi would), restore() lets them through again.
export async function startRelay(targetPort) {
  const sockets = new Set();
  let open = true;
  const srv = net.createServer((client) => {
    if (!open) {
      client.destroy();
      return;
    }
    const upstream = net.connect({ port: targetPort, host: '127.0.0.1' });
    for (const s of [client, upstream]) {
      sockets.add(s);
      s.on('close', () => sockets.delete(s));
      s.on('error', () => {});
    }
    client.pipe(upstream);
    upstream.pipe(client);
    client.on('close', () => upstream.destroy());
    upstream.on('close', () => client.destroy());
  });
  srv.listen(0, '127.0.0.1');
  await once(srv, 'listening');
  return {
    port: srv.address().port,
    cut() {
      open = false;
      for (const s of sockets) s.destroy();
    },
    restore() { open = true; },
    async stop() {
      this.cut();
      srv.close();
      await once(srv, 'close');
    },
  };
}

// Creates a table from a fresh page and returns the player and the invite link.
export async function createTable(browser, base, name, viewport) {
  const player = await openPlayer(browser, `${base}/`, viewport);
  await player.page.fill('#name-input', name);
  await player.page.click('#create-btn');
  await player.page.waitForSelector('#table:not([hidden])');
  return { player, link: await player.page.inputValue('#share-link') };
}

export async function joinTable(browser, link, name, viewport) {
  const player = await openPlayer(browser, link, viewport);
  await player.page.fill('#name-input', name);
  await player.page.click('#join-btn');
  await player.page.waitForSelector('#table:not([hidden])');
  return player;
}

// The presence kind shown on seat `index` ('online', 'away', 'bot' or '').
export async function seatPresence(page, index) {
  return page.$eval(`#seats .seat[data-index="${index}"]`, (s) => s.dataset.presence || '');
}

export async function waitForPresence(page, index, kind, timeout = 10000) {
  await page.waitForFunction(([i, k]) => document.querySelector(`#seats .seat[data-index="${i}"]`)?.dataset.presence === k,
    [index, kind], { timeout });
}

// Anna creates a table, Bob joins, Anna deals, and both play the game out
// through the UI. Returns both players and which of them won.
export async function playOneGame(browser, base) {
  const { player: anna, link } = await createTable(browser, base, 'Anna');
  const bob = await joinTable(browser, link, 'Bob');
  await anna.page.waitForFunction(() => !document.getElementById('start-btn').disabled);
  await anna.page.click('#start-btn');
  await playToTheEnd([anna.page, bob.page]);
  const annaWon = (await anna.page.textContent('#winner-banner')) === 'You win!';
  return { anna, bob, winner: annaWon ? anna : bob, loser: annaWon ? bob : anna, winnerName: annaWon ? 'Anna' : 'Bob' };
}

// The serious and critical findings of axe-core on the page as it is now
// (each as "rule: target ..."), with the rules of WCAG 2.1 A and AA and
// axe's best practices.
const axeSource = path.join(sourceDir, 'node_modules', 'axe-core', 'axe.min.js');
export async function seriousAxeFindings(page) {
  if (!(await page.evaluate(() => !!window.axe))) await page.addScriptTag({ path: axeSource });
  const violations = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, targets: v.nodes.map((n) => n.target.join(' ')) }));
  });
  return violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id}: ${v.targets.slice(0, 4).join(', ')}`);
}
