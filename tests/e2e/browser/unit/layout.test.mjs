// The table's geometry.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { handOverlap } from '../../../../web/static/js/layout.js';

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
