// House rules: the play-test summary in a description, the adopt policy, repair findings.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ruleText, splitRuleText, summaryHead, adoptPolicy, playtestFeedback } from '../../../../web/static/js/houserules.js';

test('the play-test summary rides along with a rule description', () => {
  const text = ruleText('Kings give an extra turn', '200 of 200 games ended.');
  assert.deepEqual(splitRuleText(text), { description: 'Kings give an extra turn', summary: '200 of 200 games ended.' });
  assert.equal(ruleText('Kings again', ''), 'Kings again');
  assert.deepEqual(splitRuleText('Sevens — they stack'), { description: 'Sevens — they stack', summary: '' });
  assert.deepEqual(splitRuleText(undefined), { description: '', summary: '' });
  const cases = [
    ['200 of 200 games ended (2.9 moves on average). Compared with the standard rules, sevens no longer stack.',
      { head: '200 of 200 games ended (2.9 moves on average).', rest: 'Compared with the standard rules, sevens no longer stack.' }],
    ['One sentence only.', { head: 'One sentence only.', rest: '' }],
    ['No full stop', { head: 'No full stop', rest: '' }],
    ['', { head: '', rest: '' }],
  ];
  for (const [text, want] of cases) assert.deepEqual(summaryHead(text), want, text);
});

test('what the verdict allows, and the findings sent for a repair', () => {
  assert.deepEqual(['ok', 'warn', 'broken', ''].map(adoptPolicy), [
    { allowed: true, confirm: false }, { allowed: true, confirm: true }, { allowed: false, confirm: false },
    { allowed: true, confirm: false },
  ]);
  const feedback = playtestFeedback({
    games: 200, stalled: 150, timeouts: 2, summary: '50 of 200 games ended.',
    errors: [{ hook: 'onPlayed', message: 'TypeError: state.hand is undefined', count: 41, first_game: 3 }],
  });
  assert.match(feedback, /^50 of 200 games ended\./);
  assert.match(feedback, /150 of 200 games never ended/);
  assert.match(feedback, /onPlayed threw 41 times, first in game 3: TypeError: state\.hand is undefined/);
  assert.equal(playtestFeedback(null), '');
  const many = playtestFeedback({ errors: Array.from({ length: 50 }, (_, i) => ({ hook: 'canPlay', message: `e${i}` })) });
  assert.equal(many.split('\n').length, 10, 'at most ten errors are quoted');
});
