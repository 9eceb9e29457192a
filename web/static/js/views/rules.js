// The rules panel: the house rules in force and those that apply from the
// next game, each with its play-test summary folded after one sentence.
import { $, el } from '../dom.js';
import { splitRuleText, summaryHead } from '../houserules.js';
import { pendingRules } from '../state.js';

export function mountRules() {
  let drawn = { model: null, nextRules: null }; // rebuilt only when these change (keeps a details toggle open)
  return function render(s) {
    const m = s.model;
    if (!s.joined || !m || (drawn.model === m && drawn.nextRules === s.nextRules)) return;
    drawn = { model: m, nextRules: s.nextRules };
    const zelmo = m.protocol === 'zelmo';
    $('rules-panel').hidden = !zelmo;
    if (!zelmo) return;
    const list = $('rules-list');
    list.replaceChildren();
    if (m.activeRules.length === 0) list.append(el('li', 'rule standard', 'Standard Zelmo rules'));
    m.activeRules.forEach((r, i) => list.append(ruleItem(withReport(r, s.ruleReports?.[i]))));
    // What the server says the next game uses, when it differs from the rules in force.
    const pending = pendingRules(s);
    $('next-rules').hidden = !pending;
    if (pending) $('next-rules-list').replaceChildren(...pending.map(ruleItem));
  };
}

// A rule in force with the report its "rules_updated" carried (the same rule
// at the same place).
function withReport(r, known) {
  if (r.playtest || !known?.playtest) return r;
  return known.description === r.description && known.proposedBy === r.proposedBy ? { ...r, playtest: known.playtest } : r;
}

function ruleItem(r) {
  const li = el('li', 'rule');
  // A rule adopted before reports had their own key has it in its text.
  const split = splitRuleText(r.description);
  const description = r.playtest ? r.description : split.description;
  const summary = r.playtest || split.summary;
  li.append(el('span', 'rule-desc', description || 'House rule'));
  if (summary) {
    const { head, rest } = summaryHead(summary);
    if (rest) {
      const d = el('details', 'rule-test');
      d.append(el('summary', '', `Play-tested: ${head}`), el('span', 'rule-test-rest', rest));
      li.append(d);
    } else {
      li.append(el('span', 'rule-test', `Play-tested: ${head}`));
    }
  }
  li.append(el('span', 'rule-by', r.proposedBy ? `proposed by ${r.proposedBy}` : ''));
  return li;
}
