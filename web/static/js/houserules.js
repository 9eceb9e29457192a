// House rules as the client handles them: the play-test summary of a rule,
// the adopt policy of a verdict, the findings sent back for a repair. No DOM.

// The summary now travels as its own "playtest" key; rules adopted before
// that carry it in their description after this mark, and clients split it
// off again.
export const PLAYTEST_MARK = ' — Play-tested: ';

export function ruleText(description, summary) {
  return summary ? `${description}${PLAYTEST_MARK}${summary}` : description;
}

export function splitRuleText(text) {
  const t = String(text ?? '');
  const i = t.lastIndexOf(PLAYTEST_MARK);
  if (i < 0) return { description: t, summary: '' };
  return { description: t.slice(0, i), summary: t.slice(i + PLAYTEST_MARK.length) };
}

// A play-test summary as its first sentence and the rest (which the rule
// list folds away).
export function summaryHead(summary) {
  const t = String(summary ?? '').trim();
  const m = /^(.*?[.!?])\s+(\S.*)$/s.exec(t);
  return m ? { head: m[1], rest: m[2] } : { head: t, rest: '' };
}

// What the winner may do with a proposal after its play-test. A server that
// cannot play-test leaves `verdict` empty: adopting stays possible.
export function adoptPolicy(verdict) {
  if (verdict === 'broken') return { allowed: false, confirm: false };
  if (verdict === 'warn') return { allowed: true, confirm: true };
  return { allowed: true, confirm: false };
}

// The findings of a play-test in words, for the repair request.
export function playtestFeedback(report) {
  if (!report || typeof report !== 'object') return '';
  const lines = [];
  if (report.summary) lines.push(String(report.summary));
  const games = Number(report.games) || 0;
  if (Number(report.stalled) > 0) lines.push(`${report.stalled} of ${games} games never ended (no one could move, or the move limit was reached).`);
  if (Number(report.timeouts) > 0) lines.push(`A hook ran out of time ${report.timeouts} times.`);
  for (const e of Array.isArray(report.errors) ? report.errors.slice(0, 10) : []) {
    lines.push(`${e.hook || 'script'} threw ${e.count ?? 1} times, first in game ${e.first_game ?? '?'}: ${e.message ?? ''}`);
  }
  return lines.join('\n');
}
