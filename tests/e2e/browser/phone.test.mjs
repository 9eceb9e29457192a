// The table on a phone (375x740 with a touch screen, upright and on its
// side) and on a desktop, with four seats and a hand of 18 cards and more:
// the hand is in view without scrolling, notes never cover it, every card
// keeps a tap target of at least 24 px, a first tap raises a card and only
// a second plays it; axe-core finds nothing serious on the lobby, the table
// and the suit picker.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  openPlayer, screenshot, tableState, handCards, standardLegal, waitForUpdateAfter, startZelmoWithBrowser,
  seriousAxeFindings, PHONE, PHONE_LANDSCAPE,
} from './support.mjs';

const BIG_HAND = 18;
const MIN_TARGET = 24;

// Three players on plain connections, run inside one helper page: each
// plays a card the standard rules allow while it holds more than one, and
// draws otherwise, so none of them wins and the hand of the phone's player
// (who only draws) grows.
async function seatDrawingCompanions(browser, base, gameId, names) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(`${base}/css/zelmo.css`);
  await page.evaluate(({ gameId, names }) => {
    const legal = (c, g, top) => (g.penalty_cards > 0 ? c.value === '7' : g.skip_next ? c.value === 'ace'
      : c.value === 'upper' || c.suit === g.active_suit || (top && c.value === top.value));
    window.companions = names.map((name, k) => new Promise((seated) => {
      const id = `companion-${k}`;
      const ws = new WebSocket(`ws://${location.host}/ws?game=${gameId}`);
      let refused = false; // the draw pile ran dry: play even the last card
      const send = (m) => ws.send(JSON.stringify({ game_id: gameId, player_id: id, ...m }));
      ws.onopen = () => send({ type: 'join', player_name: name });
      ws.onmessage = (ev) => {
        const msg = JSON.parse(ev.data);
        if (msg.type === 'error') refused = true;
        if (msg.type !== 'update' && msg.type !== 'error') return;
        if (msg.type === 'update') {
          seated();
          window.lastGame = msg.game;
        }
        const g = window.lastGame;
        if (!g || g.state !== 'playing' || g.players[g.current_player_index]?.id !== id) return;
        const hand = g.players.find((p) => p.id === id).hand || [];
        const pile = g.discard_pile || [];
        const i = hand.findIndex((c) => legal(c, g, pile[pile.length - 1]));
        // Nothing to lay and the draw refused: nothing to do until the table moves.
        if (i < 0 && msg.type === 'error') return;
        if (i >= 0 && (hand.length > 1 || refused)) send({ type: 'play', card_indices: [i], chosen_suit: 'hearts' });
        else send({ type: 'draw' });
        if (msg.type === 'update') refused = false;
      };
    }));
  }, { gameId, names });
  await page.evaluate(() => Promise.all(window.companions));
  return context;
}

// Where each card of the hand can be touched: the part of it that no later
// card covers (the strip up to the next card of its row, the band above the
// next row), and whether the card is what a finger there would hit.
async function tapTargets(page) {
  return page.$$eval('#hand .card', (cards) => cards.map((c, i) => {
    const r = c.getBoundingClientRect();
    let right = r.right;
    let bottom = r.bottom;
    for (const o of cards.slice(i + 1)) {
      const q = o.getBoundingClientRect();
      const sameRow = o.offsetTop === c.offsetTop; // laid out on one row (a raised card is only lifted)
      if (sameRow && q.left < right) right = Math.max(r.left, q.left);
      if (!sameRow && q.top < bottom && q.left < r.right && q.right > r.left) bottom = Math.max(r.top, q.top);
    }
    const x = (r.left + right) / 2;
    const y = (r.top + bottom) / 2;
    return {
      index: c.dataset.index, width: right - r.left, height: bottom - r.top, x, y,
      left: r.left, top: r.top, right, bottom,
      hit: document.elementFromPoint(x, y)?.closest('.card') === c,
    };
  }));
}

function within(rect, viewport) {
  return rect.left >= -0.5 && rect.top >= -0.5 && rect.right <= viewport.width + 0.5 && rect.bottom <= viewport.height + 0.5;
}

async function box(page, selector) {
  return page.$eval(selector, (e) => {
    const r = e.getBoundingClientRect();
    return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
  });
}

// Every card of the hand in view at the top of the page, each with a tap
// target of MIN_TARGET or more that really is that card.
async function checkHandFits(page, viewport, what, report) {
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.waitForFunction(() => !document.querySelector('#hand .card.just-played'));
  const targets = await tapTargets(page);
  assert.ok(targets.length >= BIG_HAND, what);
  for (const t of targets) {
    assert.ok(t.width >= MIN_TARGET && t.height >= MIN_TARGET, `${what}: card ${t.index} shows ${t.width.toFixed(1)} x ${t.height.toFixed(1)} px`);
    assert.ok(t.hit, `${what}: card ${t.index} is what a tap at its strip hits`);
    assert.ok(within(t, viewport), `${what}: card ${t.index} is in view without scrolling (${JSON.stringify(t)})`);
  }
  const least = (k) => Math.min(...targets.map((x) => x[k])).toFixed(1);
  report.diagnostic(`${what}: ${targets.length} cards, smallest tap target ${least('width')} x ${least('height')} px`);
  return targets;
}

// Anna makes a table with three companions who lay what they can, deals,
// and draws until she holds a big hand (with an upper in it, for the suit
// picker, when one comes). False when the game was held up on the way.
async function gatherBigHand(anna, browser, base, t, checks) {
  await anna.page.fill('#name-input', 'Anna');
  await anna.page.tap('#create-btn');
  await anna.page.waitForSelector('#table:not([hidden])');
  const gameId = new URL(await anna.page.inputValue('#share-link')).searchParams.get('game');
  const companions = await seatDrawingCompanions(browser, base, gameId, ['Bea', 'Cyril', 'Dora']);
  t.after(() => companions.close());
  await anna.page.waitForFunction(() => document.querySelectorAll('#seats .seat:not(.open)').length === 4);
  if (checks) assert.deepEqual(await seriousAxeFindings(anna.page), [], 'waiting room');
  assert.equal(await anna.page.$$eval('h1', (h) => h.map((x) => x.textContent)).then((h) => h.includes(`Zelmo table ${gameId}`)), true);
  await anna.page.tap('#start-btn');
  await anna.page.waitForFunction(() => document.getElementById('table').dataset.state === 'playing');

  // Anna only draws until she holds a big hand with an upper in it (for the suit picker).
  // Bounded by time, not by tries: on a busy machine the companions' turns
  // take longer, and each wait below is short.
  let lastUpdates = -1;
  let still = Date.now();
  for (const until = Date.now() + 120000; Date.now() < until;) {
    const hand = await handCards(anna.page);
    const st = await tableState(anna.page);
    assert.equal(st.state, 'playing', 'nobody wins while Anna gathers cards');
    // An upper may be laid only with no penalty or skip to answer.
    const free = st.penalty === '0' && st.skip === 'false';
    // Hoarding on without an upper would in the end leave nothing to draw
    // for anyone: past a few more cards the suit picker's part is left out.
    const enough = hand.some((c) => c.value === 'upper') || hand.length >= BIG_HAND + 6;
    if (st.myTurn === 'true' && free && hand.length >= BIG_HAND && enough) break;
    if (Number(st.updates) !== lastUpdates) {
      lastUpdates = Number(st.updates);
      still = Date.now();
    } else if (Date.now() - still > 15000) {
      await companions.close();
      return false; // nobody has moved for 15 s: the game is held up
    }
    if (st.myTurn !== 'true') {
      await new Promise((r) => setTimeout(r, 30));
      continue;
    }
    await anna.page.tap('#draw-btn');
    try {
      await waitForUpdateAfter(anna.page, Number(st.updates));
    } catch {
      await companions.close();
      return false; // her own draw was refused: nothing left to draw
    }
  }
  return true;
}

test('a phone at a four-seat table with a hand of 18 cards', { timeout: 420000 }, async (t) => {
  const { browser, base } = await startZelmoWithBrowser(t);
  const anna = await openPlayer(browser, `${base}/`, PHONE.viewport, PHONE);
  await anna.page.waitForSelector('#conn-status[data-status="open"]');
  assert.deepEqual(await seriousAxeFindings(anna.page), [], 'lobby');
  assert.equal(await anna.page.evaluate(() => matchMedia('(hover: hover)').matches), false, 'a touch screen has no hover');

  // The deal is random: when every card but the top one ends in a hand, a
  // seat with nothing to lay and nothing to draw holds the game up for good.
  // Such a game is left for a new table.
  let dealt = false;
  for (let attempt = 1; attempt <= 3 && !dealt; ++attempt) {
    if (attempt > 1) {
      t.diagnostic(`the draw pile ran dry before Anna held ${BIG_HAND} cards: a new table (attempt ${attempt})`);
      await anna.page.goto(`${base}/`);
      await anna.page.waitForSelector('#conn-status[data-status="open"]');
    }
    dealt = await gatherBigHand(anna, browser, base, t, attempt === 1);
  }
  assert.ok(dealt, `Anna gathered ${BIG_HAND} cards in one of three games`);
  await anna.page.waitForFunction(() => !document.getElementById('draw-btn').disabled);
  const hand = await handCards(anna.page);
  assert.ok(hand.length >= BIG_HAND, `Anna holds ${hand.length} cards`);
  t.diagnostic(`Anna holds ${hand.length} cards`);

  // --- upright ---
  const targets = await checkHandFits(anna.page, PHONE.viewport, 'portrait', t);
  assert.ok(await anna.page.$eval('#hand', (h) => Number(h.dataset.rows)) >= 2, 'a long hand takes two rows on a phone');
  assert.ok(within(await box(anna.page, '#turn-banner'), PHONE.viewport), 'whose turn is in view');
  // The playable cards say so in shape and in words, not by colour only.
  const st = await tableState(anna.page);
  const playable = hand.map((c, i) => standardLegal(c, st) ? i : -1).filter((i) => i >= 0);
  assert.deepEqual(await anna.page.$$eval('#hand .card', (cs) => cs.map((c, i) => (c.querySelector('.play-mark') ? i : -1)).filter((i) => i >= 0)), playable);
  for (const i of playable) assert.match(hand[i].label, /, playable$/);
  assert.match(await anna.page.textContent('#my-count'), new RegExp(`^${hand.length} cards · ${playable.length} playable$`));

  // A first tap raises a card and sends nothing; a tap on another moves the raise (no sticky hover).
  const before = Number(st.updates);
  for (const target of targets) {
    await anna.page.touchscreen.tap(target.x, target.y);
    const raised = await anna.page.$$eval('#hand .card.raised', (cs) => cs.map((c) => c.dataset.index));
    assert.deepEqual(raised, [target.index], 'the tapped card, and only it, is raised');
    // Lifted, it covers no strip of another card (a tap there would play it).
    const covered = await anna.page.evaluate((ts) => ts.filter((t) => [t.left + 3, t.x, t.right - 3].some((x) => {
      const hit = document.elementFromPoint(x, t.top + 14)?.closest('.card');
      return hit && hit.dataset.index !== t.index;
    })).map((t) => t.index), targets);
    assert.deepEqual(covered, [], `with card ${target.index} raised`);
  }
  assert.equal(Number((await tableState(anna.page)).updates), before, 'no tap played a card');
  assert.equal(await anna.page.isVisible('#raise-hint'), true, 'the page says how to play the raised card');
  const lastTapped = targets[targets.length - 1].index;
  await anna.page.touchscreen.tap(targets[0].x, targets[0].y);
  assert.equal(await anna.page.$eval(`#hand .card[data-index="${lastTapped}"]`, (c) => c.classList.contains('raised')), false);
  // It drops back (after its short transition), hovered or not.
  await anna.page.waitForFunction((i) => getComputedStyle(document.querySelector(`#hand .card[data-index="${i}"]`)).transform === 'none',
    lastTapped, { timeout: 2000 });

  // A refused card: the note shows above, never over the hand.
  const bad = hand.findIndex((c, i) => !playable.includes(i));
  if (bad >= 0) {
    const tb = targets.find((x) => Number(x.index) === bad);
    await anna.page.touchscreen.tap(tb.x, tb.y);
    await anna.page.touchscreen.tap(tb.x, tb.y);
    await anna.page.waitForSelector('.toast.error');
    const toast = await box(anna.page, '.toast.error');
    const area = await box(anna.page, '#my-area');
    assert.ok(toast.bottom <= area.top || toast.top >= area.bottom, `the note (${JSON.stringify(toast)}) is clear of the hand (${JSON.stringify(area)})`);
  }
  await screenshot(anna.page, 'phone-table-18-cards-portrait', { quiet: true, viewportOnly: true });
  assert.deepEqual(await seriousAxeFindings(anna.page), [], 'table, portrait');
  // The table's own buttons fit the phone too: nothing wider than the
  // screen, "Leave table" and the move log's button in reach.
  assert.equal(await anna.page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth), 0,
    'nothing sticks out sideways');
  await anna.page.evaluate(() => window.scrollTo(0, 0));
  for (const id of ['#leave-btn', '#log-btn']) {
    const b = await box(anna.page, id);
    assert.ok(within(b, PHONE.viewport) && b.bottom - b.top >= MIN_TARGET && b.right - b.left >= MIN_TARGET, `${id}: ${JSON.stringify(b)}`);
  }
  // The log opens as a drawer over the hand and gives it back when closed.
  await anna.page.tap('#log-btn');
  await anna.page.waitForFunction(() => getComputedStyle(document.getElementById('log-panel')).transform === 'none');
  assert.ok(within(await box(anna.page, '#log-close-btn'), PHONE.viewport), 'the drawer can be closed');
  assert.deepEqual(await seriousAxeFindings(anna.page), [], 'the move log drawer over an 18-card hand');
  await anna.page.tap('#log-close-btn');
  await anna.page.waitForFunction(() => !document.getElementById('log-panel').classList.contains('open'));
  assert.equal((await tapTargets(anna.page)).every((x) => x.hit), true, 'every card is reachable again');

  // --- on its side ---
  await anna.page.setViewportSize(PHONE_LANDSCAPE);
  await checkHandFits(anna.page, PHONE_LANDSCAPE, 'landscape', t);
  assert.ok(within(await box(anna.page, '#turn-banner'), PHONE_LANDSCAPE), 'whose turn is in view on a phone on its side');
  assert.ok(within(await box(anna.page, '#draw-btn'), PHONE_LANDSCAPE), 'the draw button too');
  await screenshot(anna.page, 'phone-table-18-cards-landscape', { viewportOnly: true });
  assert.deepEqual(await seriousAxeFindings(anna.page), [], 'table, landscape');

  // --- a desktop window ---
  await anna.page.setViewportSize({ width: 1280, height: 800 });
  await checkHandFits(anna.page, { width: 1280, height: 800 }, 'desktop', t);
  await anna.page.setViewportSize(PHONE.viewport);
  // Taps are aimed from the laid-out hand: wait for its two phone rows.
  await anna.page.waitForFunction(() => Number(document.getElementById('hand').dataset.rows) >= 2);

  // The suit picker: arrow keys walk its suits, one tab stop for all.
  const upper = (await handCards(anna.page)).findIndex((c) => c.value === 'upper');
  if (upper < 0) {
    t.diagnostic('no upper came to Anna: the suit picker is tested at the desktop table only');
    assert.deepEqual(anna.problems, []);
    return;
  }
  const ut = (await tapTargets(anna.page)).find((x) => Number(x.index) === upper);
  const raisedAlready = await anna.page.$eval(`#hand .card[data-index="${upper}"]`, (c) => c.classList.contains('raised'));
  await anna.page.touchscreen.tap(ut.x, ut.y);
  if (!raisedAlready) await anna.page.touchscreen.tap(ut.x, ut.y);
  await anna.page.waitForSelector('#suit-dialog[open]');
  const focusedSuit = () => anna.page.evaluate(() => document.activeElement.dataset.suit);
  assert.equal(await focusedSuit(), 'hearts');
  assert.deepEqual(await anna.page.$$eval('#suit-options button', (b) => b.map((x) => x.tabIndex)), [0, -1, -1, -1]);
  await anna.page.keyboard.press('ArrowRight');
  assert.equal(await focusedSuit(), 'diamonds');
  await anna.page.keyboard.press('ArrowDown');
  assert.equal(await focusedSuit(), 'clubs');
  await anna.page.keyboard.press('ArrowLeft');
  assert.equal(await focusedSuit(), 'spades');
  await anna.page.keyboard.press('Home');
  assert.equal(await focusedSuit(), 'hearts');
  await anna.page.keyboard.press('ArrowUp');
  assert.equal(await focusedSuit(), 'spades', 'up from the first row wraps to the last');
  assert.deepEqual(await anna.page.$$eval('#suit-options button', (b) => b.map((x) => x.tabIndex)), [-1, -1, 0, -1]);
  assert.deepEqual(await seriousAxeFindings(anna.page), [], 'suit picker');
  await screenshot(anna.page, 'phone-suit-picker', { viewportOnly: true });
  const uppers = (cards) => cards.filter((c) => c.value === 'upper').length;
  const held = await handCards(anna.page);
  await anna.page.keyboard.press('Enter');
  // The others move at once after her, so her hand tells what she played.
  await anna.page.waitForFunction((n) => document.querySelectorAll('#hand .card').length === n, held.length - 1);
  assert.equal(uppers(await handCards(anna.page)), uppers(held) - 1, 'the second tap played the upper');
  assert.deepEqual(anna.problems, []);
});
