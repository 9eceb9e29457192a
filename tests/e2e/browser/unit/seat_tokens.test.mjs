// Seat tokens kept in this browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { SeatStore, MAX_STORED_SEATS } from '../../../../web/static/js/seat_tokens.js';

// A Web Storage stand-in.
function memoryStorage() {
  const m = new Map();
  return {
    get length() { return m.size; },
    key: (i) => [...m.keys()][i] ?? null,
    getItem: (k) => (m.has(k) ? m.get(k) : null),
    setItem: (k, v) => { m.set(k, String(v)); },
    removeItem: (k) => { m.delete(k); },
  };
}

test('seat tokens are kept per table and player, newest first, and bounded', async () => {
  const storage = memoryStorage();
  const store = new SeatStore(storage);
  store.save('g1', 'p1', 't1', 'Anna');
  await new Promise((r) => setTimeout(r, 2));
  store.save('g1', 'p2', 't2', 'Ben');
  store.save('g2', 'p1', 't3', 'Anna');
  assert.deepEqual(store.get('g1', 'p1'), { game: 'g1', player: 'p1', token: 't1', name: 'Anna', savedAt: store.get('g1', 'p1').savedAt });
  assert.deepEqual(store.forGame('g1').map((s) => s.player), ['p2', 'p1']);
  store.save('g1', 'p1', 't9', 'Anna'); // a fresh token replaces the old one
  assert.equal(store.get('g1', 'p1').token, 't9');
  store.remove('g1', 'p1');
  assert.equal(store.get('g1', 'p1'), null);
  storage.setItem(SeatStore.key('g3', 'p'), '{not json');
  storage.setItem(SeatStore.key('g4', 'p'), JSON.stringify({ game: 'g4', player: 'p' }));
  assert.equal(store.get('g3', 'p'), null, 'an unreadable record is ignored');
  assert.equal(store.get('g4', 'p'), null, 'a record without a token is ignored');
  for (let i = 0; i < MAX_STORED_SEATS + 5; i++) store.save(`t${i}`, 'p', 'x', 'n');
  assert.equal(store.all().length, MAX_STORED_SEATS);
  assert.notEqual(store.get(`t${MAX_STORED_SEATS + 4}`, 'p'), null, 'the newest seats stay');
});

test('the seat a tab takes: its own, else the newest stored one', async () => {
  const store = new SeatStore(memoryStorage());
  assert.equal(await store.free('g1', 'me'), null, 'nothing stored');
  store.save('g1', 'other', 't1', 'Ann');
  store.save('g2', 'me', 't2', 'Ann');
  // Without Web Locks (node) no tab is known to hold a seat.
  assert.equal((await store.free('g1', 'me')).player, 'other');
  store.save('g1', 'me', 't3', 'Ann');
  assert.equal((await store.free('g1', 'me')).token, 't3', 'our own seat first');
});
