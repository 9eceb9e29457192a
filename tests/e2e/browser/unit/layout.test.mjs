// The table's geometry.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { handOverlap, handLayout, MIN_STRIP, ROW_PEEK } from '../../../../web/static/js/layout.js';

test('a long hand overlaps to fit its row, within a limit', () => {
  const cases = [
    // [cards, card width, gap, row width] -> {crowded, overlap}
    [[4, 84, 10, 900], { crowded: false, overlap: 0 }],
    [[10, 84, 10, 930], { crowded: false, overlap: 0 }], // exactly fits with its gaps
    [[12, 84, 10, 900], { crowded: true, overlap: (12 * 84 - 900) / 11 }],
    [[12, 60, 6, 335], { crowded: true, overlap: (12 * 60 - 335) / 11 }],
    [[40, 60, 6, 335], { crowded: true, overlap: 60 * 0.72 }], // capped: the row scrolls
    [[1, 84, 10, 50], { crowded: false, overlap: 0 }],
    [[5, 84, 10, 0], { crowded: false, overlap: 0 }], // not laid out yet
  ];
  for (const [args, want] of cases) assert.deepEqual(handOverlap(...args), want, JSON.stringify(args));
});

test('a hand keeps every card a wide enough strip: one row while it can, then more rows', () => {
  const cases = [
    // [cards, card width, card height, gap, row width] -> {rows, perRow, overlap}
    [[4, 60, 84, 6, 329], { rows: 1, perRow: 4, overlap: 0 }],
    [[8, 60, 84, 6, 329], { rows: 1, perRow: 8, overlap: 60 - (329 - 60) / 7 }], // strip 38 px
    [[18, 60, 84, 6, 329], { rows: 2, perRow: 9, overlap: 60 - (329 - 60) / 8 }], // a phone: strip 33.6 px
    [[31, 60, 84, 6, 329], { rows: 4, perRow: 8, overlap: 60 - (329 - 60) / 7 }],
    [[18, 84, 118, 10, 880], { rows: 1, perRow: 18, overlap: 84 - (880 - 84) / 17 }], // a desktop
    [[3, 60, 84, 6, 40], { rows: 3, perRow: 1, overlap: 0 }], // narrower than a card
  ];
  for (const [args, want] of cases) {
    const got = handLayout(...args);
    assert.equal(got.rows, want.rows, JSON.stringify(args));
    assert.equal(got.perRow, want.perRow, JSON.stringify(args));
    assert.ok(Math.abs(got.overlap - want.overlap) < 1e-9, `${JSON.stringify(args)}: overlap ${got.overlap}`);
    assert.equal(got.rowOverlap, want.rows > 1 ? args[2] * (1 - ROW_PEEK) : 0);
    // What the layout promises: every strip at least MIN_STRIP, no row wider than the hand.
    if (got.perRow > 1 && args[4] >= args[1]) {
      assert.ok(args[1] - got.overlap >= MIN_STRIP || got.overlap === 0, JSON.stringify(args));
      assert.ok(args[1] + (got.perRow - 1) * (args[1] - got.overlap) <= args[4] + 1e-9, JSON.stringify(args));
    }
  }
});
