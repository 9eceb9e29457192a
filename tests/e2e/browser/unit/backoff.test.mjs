// When a dropped connection is tried again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { reconnectDelay } from '../../../../web/static/js/backoff.js';

test('reconnect delays double up to a cap, spread by chance', () => {
  const low = () => 0;
  const high = () => 0.999999;
  assert.deepEqual([0, 1, 2, 3, 4, 5, 6].map((a) => reconnectDelay(a, low)), [250, 500, 1000, 2000, 4000, 5000, 5000]);
  assert.deepEqual([0, 1, 2, 5].map((a) => reconnectDelay(a, high)), [500, 1000, 2000, 10000]);
  assert.equal(reconnectDelay(1e9, high), 10000, 'a huge attempt count stays at the cap');
});
