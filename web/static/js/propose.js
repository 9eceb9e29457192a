// The winner's house-rule flow: fetch the table's script, have the rules
// assistant write the new one, play-test it with bots on the server (one
// automatic repair round when the test finds it broken), show the verdict,
// and adopt it over the WebSocket.
import { $ } from './dom.js';
import { adoptPolicy, friendlyError, playtestFeedback, ruleText } from './model.js';
import { detailsToggle } from './toasts.js';

const VERDICT_TEXT = { ok: 'Plays well', warn: 'Works, with problems', broken: 'Broken' };

// A failed HTTP answer as an Error carrying its status.
async function httpError(res) {
  const e = new Error((await res.text()).trim() || `HTTP ${res.status}`);
  e.status = res.status;
  return e;
}

export class RuleProposal {
  // getPlayers(): how many sit at the table (the play-test plays that many).
  constructor({ getGameId, getWinnerName, getPlayers, send }) {
    Object.assign(this, { getGameId, getWinnerName, getPlayers, send });
    this.phase = 'idle'; // idle | loading | testing | repairing | result | adopting | adopted
    this.result = null; // {script, description}
    this.report = null; // the play-test report, null when none was made
    this.untested = ''; // why no report exists, when the server could not play-test
    this.repaired = false;
    this.generation = 0;
    $('propose-form').addEventListener('submit', (ev) => {
      ev.preventDefault();
      this.generate();
    });
    $('adopt-btn').addEventListener('click', () => this.adopt(false));
    $('adopt-confirm-btn').addEventListener('click', () => this.adopt(true));
    $('adopt-cancel-btn').addEventListener('click', () => {
      $('adopt-confirm').hidden = true;
      $('adopt-btn').focus();
    });
    $('edit-btn').addEventListener('click', () => this.backToForm(false));
    $('discard-btn').addEventListener('click', () => this.backToForm(true));
  }

  setVisible(v) {
    $('propose-panel').hidden = !v;
  }

  // A proposal that was made but not adopted (deal again would drop it).
  hasUnadoptedRule() {
    return ['loading', 'testing', 'repairing', 'result', 'adopting'].includes(this.phase);
  }

  // A new game (or a new end of game) starts the flow afresh.
  reset() {
    this.generation++;
    this.result = null;
    this.report = null;
    $('rule-input').value = '';
    this.message('');
    this.setPhase('idle');
  }

  backToForm(clear) {
    this.generation++;
    this.result = null;
    this.report = null;
    if (clear) $('rule-input').value = '';
    this.message('');
    this.setPhase('idle');
    $('rule-input').focus();
  }

  setPhase(phase) {
    this.phase = phase;
    $('propose-panel').dataset.phase = phase;
    $('propose-form').hidden = phase !== 'idle';
    $('propose-progress').hidden = phase !== 'loading';
    $('propose-result').hidden = !['testing', 'repairing', 'result', 'adopting', 'adopted'].includes(phase);
    const testing = phase === 'testing' || phase === 'repairing';
    $('playtest-progress').hidden = !testing;
    $('playtest-progress-text').textContent = phase === 'repairing'
      ? 'The play-test found this version broken. Asking the rules assistant to repair it…'
      : 'Play-testing the rule: bots are playing games with it…';
    // While the assistant repairs the script, what to do about the broken one is moot.
    if (testing) $('playtest-note').hidden = true;
    const policy = adoptPolicy(this.report?.verdict || (this.untested ? 'warn' : ''));
    const adopt = $('adopt-btn');
    adopt.hidden = phase === 'result' && !policy.allowed;
    adopt.disabled = phase !== 'result' || !policy.allowed;
    adopt.textContent = phase === 'adopted' ? 'Adopted ✓' : phase === 'adopting' ? 'Adopting…' : 'Adopt this rule';
    adopt.classList.toggle('btn-gold', policy.allowed && !policy.confirm);
    adopt.classList.toggle('btn-secondary', policy.confirm);
    $('adopt-confirm').hidden = true;
    const edit = $('edit-btn');
    edit.hidden = !(phase === 'result' || testing);
    edit.classList.toggle('btn-primary', phase === 'result' && !policy.allowed);
    // Each adopted rule adds a line; the winner may add more before the next deal.
    const again = $('discard-btn');
    again.hidden = phase === 'adopting' || testing;
    again.textContent = phase === 'adopted' ? 'Propose another rule' : 'Try something else';
    if (phase === 'adopted') edit.hidden = true;
  }

  message(text, kind = 'error', detail = '') {
    const m = $('propose-message');
    m.replaceChildren(text);
    if (detail) m.append(detailsToggle(detail));
    m.className = `propose-message ${kind}`;
    m.hidden = !text;
  }

  async askRule(body) {
    const res = await fetch('/api/generate-rule', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
    if (!res.ok) throw await httpError(res);
    return res.json();
  }

  // The report, or null with `this.untested` saying why there is none. A
  // script the server cannot even load comes back as a broken report.
  async playtest(script) {
    this.untested = '';
    let res;
    try {
      res = await fetch('/api/playtest', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ script, players: Math.min(4, Math.max(2, this.getPlayers())) }),
      });
    } catch (err) {
      this.untested = `The rule could not be play-tested (${err.message || err}).`;
      return null;
    }
    if (res.ok) return res.json();
    const text = (await res.text()).trim();
    if (res.status === 400 && text.startsWith('invalid script')) {
      const { text: says } = friendlyError(text);
      return { verdict: 'broken', games: 0, summary: says, errors: [{ hook: 'load', message: text, count: 1 }] };
    }
    // An older server has no play-test; say nothing and adopt as before.
    if (res.status === 404 || res.status === 405) return null;
    this.untested = res.status === 503
      ? 'The server is busy, so the rule could not be play-tested.'
      : `The rule could not be play-tested: ${friendlyError(text).text}`;
    return null;
  }

  showResult(answer, prompt) {
    this.result = { script: String(answer.script ?? ''), description: String(answer.description ?? '') || prompt };
    $('proposal-description').textContent = this.result.description;
    $('proposal-script').textContent = this.result.script;
    this.report = null;
    this.showReport();
  }

  showReport() {
    const r = this.report;
    const box = $('playtest');
    const verdict = r?.verdict || '';
    box.dataset.verdict = verdict || (this.untested ? 'untested' : '');
    $('playtest-verdict').textContent = verdict ? (VERDICT_TEXT[verdict] || verdict) : '';
    $('playtest-verdict').hidden = !verdict;
    $('playtest-summary').textContent = r?.summary || this.untested;
    $('playtest-summary').hidden = !(r?.summary || this.untested);
    $('playtest-repaired').hidden = !this.repaired;
    const note = $('playtest-note');
    note.hidden = verdict !== 'broken' && verdict !== 'warn';
    note.textContent = verdict === 'broken'
      ? 'This rule does not work yet, so it cannot be adopted. Edit your proposal and try again.'
      : 'Adopting is possible, but games under this rule may go wrong.';
  }

  async generate() {
    const prompt = $('rule-input').value.trim();
    if (!prompt) {
      this.message('Describe the rule you would like to add.');
      $('rule-input').focus();
      return;
    }
    const gen = ++this.generation;
    const stale = () => gen !== this.generation;
    this.message('');
    this.repaired = false;
    this.untested = '';
    this.setPhase('loading');
    try {
      const sres = await fetch(`/api/script?game_id=${encodeURIComponent(this.getGameId())}`);
      if (!sres.ok) throw await httpError(sres);
      const { script } = await sres.json();
      const ask = { current_script: script ?? '', rule_prompt: prompt, winner_name: this.getWinnerName() };
      const answer = await this.askRule(ask);
      if (stale()) return;
      if (answer.rejected) {
        this.setPhase('idle');
        this.message(answer.reason || 'The rule could not be turned into a script.', 'rejected');
        return;
      }
      this.showResult(answer, prompt);
      this.setPhase('testing');
      let report = await this.playtest(this.result.script);
      if (stale()) return;
      if (report?.verdict === 'broken') {
        // One repair round: the assistant sees its script and what went wrong.
        this.report = report;
        this.showReport();
        this.setPhase('repairing');
        try {
          const fixed = await this.askRule({ ...ask, previous_script: this.result.script, feedback: playtestFeedback(report) });
          if (stale()) return;
          if (!fixed.rejected && String(fixed.script ?? '').trim()) {
            this.showResult(fixed, prompt);
            this.repaired = true;
            this.setPhase('testing');
            report = await this.playtest(this.result.script);
            if (stale()) return;
          }
        } catch (err) {
          if (stale()) return;
          const f = friendlyError(err.message || String(err));
          this.message(`The repair did not work out: ${f.text}`, 'error', f.detail);
        }
      }
      this.report = report;
      this.showReport();
      this.setPhase('result');
      const policy = adoptPolicy(report?.verdict || (this.untested ? 'warn' : ''));
      (policy.allowed ? $('adopt-btn') : $('edit-btn')).focus();
    } catch (err) {
      if (stale()) return;
      this.setPhase('idle');
      const f = friendlyError(err.message || String(err));
      this.message(`Rule generation failed: ${f.text}`, 'error', f.detail);
    }
  }

  adopt(confirmed) {
    if (!this.result || this.phase !== 'result') return;
    const policy = adoptPolicy(this.report?.verdict || (this.untested ? 'warn' : ''));
    if (!policy.allowed) return;
    if (policy.confirm && !confirmed) {
      $('adopt-confirm').hidden = false;
      $('adopt-confirm-btn').focus();
      return;
    }
    const description = ruleText(this.result.description, this.report?.summary || '');
    if (!this.send({ type: 'set_rule', script: this.result.script, description })) return;
    this.setPhase('adopting');
  }

  onRulesUpdated() {
    if (this.phase === 'adopting') {
      this.setPhase('adopted');
      this.message('Adopted — the rule applies from the next game.', 'success');
    }
  }

  // Errors that answer our "set_rule" belong in this panel.
  onServerError(text) {
    if (this.phase !== 'adopting') return false;
    this.setPhase('result');
    const f = friendlyError(text);
    this.message(text.startsWith('invalid script') ? `The server refused this script. ${f.text}` : f.text, 'error', f.detail);
    return true;
  }
}
