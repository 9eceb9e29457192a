// The winner's house-rule flow: fetch the table's script, ask the rule
// generator, show the outcome, adopt it over the WebSocket.
const $ = (id) => document.getElementById(id);

export class RuleProposal {
  constructor({ getGameId, getWinnerName, send, toast }) {
    this.getGameId = getGameId;
    this.getWinnerName = getWinnerName;
    this.send = send;
    this.toast = toast;
    this.phase = 'idle'; // idle | loading | result | adopting | adopted
    this.result = null;
    this.generation = 0;
    $('propose-form').addEventListener('submit', (ev) => {
      ev.preventDefault();
      this.generate();
    });
    $('adopt-btn').addEventListener('click', () => this.adopt());
    $('discard-btn').addEventListener('click', () => {
      this.result = null;
      $('rule-input').value = '';
      this.message('');
      this.setPhase('idle');
      $('rule-input').focus();
    });
  }

  setVisible(v) {
    $('propose-panel').hidden = !v;
  }

  // A new game (or a new end of game) starts the flow afresh.
  reset() {
    this.generation++;
    this.result = null;
    $('rule-input').value = '';
    this.message('');
    this.setPhase('idle');
  }

  setPhase(phase) {
    this.phase = phase;
    const panel = $('propose-panel');
    panel.dataset.phase = phase;
    $('propose-form').hidden = phase !== 'idle';
    $('propose-progress').hidden = phase !== 'loading';
    $('propose-result').hidden = !(phase === 'result' || phase === 'adopting' || phase === 'adopted');
    const adopt = $('adopt-btn');
    adopt.disabled = phase !== 'result';
    adopt.textContent = phase === 'adopted' ? 'Adopted ✓' : phase === 'adopting' ? 'Adopting…' : 'Adopt this rule';
    // Each adopted rule adds a line; the winner may add more before the next deal.
    const again = $('discard-btn');
    again.hidden = phase === 'adopting';
    again.textContent = phase === 'adopted' ? 'Propose another rule' : 'Try something else';
  }

  message(text, kind = 'error') {
    const m = $('propose-message');
    m.textContent = text;
    m.className = `propose-message ${kind}`;
    m.hidden = !text;
  }

  async generate() {
    const prompt = $('rule-input').value.trim();
    if (!prompt) {
      this.message('Describe the rule you would like to add.');
      $('rule-input').focus();
      return;
    }
    const gen = ++this.generation;
    this.message('');
    this.setPhase('loading');
    try {
      const gameId = this.getGameId();
      const sres = await fetch(`/api/script?game_id=${encodeURIComponent(gameId)}`);
      if (!sres.ok) throw new Error((await sres.text()).trim() || `HTTP ${sres.status}`);
      const { script } = await sres.json();
      const gres = await fetch('/api/generate-rule', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ current_script: script ?? '', rule_prompt: prompt, winner_name: this.getWinnerName() }),
      });
      const body = await gres.text();
      if (gen !== this.generation) return;
      if (!gres.ok) throw new Error(body.trim() || `HTTP ${gres.status}`);
      const answer = JSON.parse(body);
      if (answer.rejected) {
        this.setPhase('idle');
        this.message(answer.reason || 'The rule could not be turned into a script.', 'rejected');
        return;
      }
      this.result = { script: String(answer.script ?? ''), description: String(answer.description ?? '') || prompt };
      $('proposal-description').textContent = this.result.description;
      $('proposal-script').textContent = this.result.script;
      this.setPhase('result');
      $('adopt-btn').focus();
    } catch (err) {
      if (gen !== this.generation) return;
      this.setPhase('idle');
      this.message(`Rule generation failed: ${err.message || err}`);
    }
  }

  adopt() {
    if (!this.result || this.phase !== 'result') return;
    this.setPhase('adopting');
    this.send({ type: 'set_rule', script: this.result.script, description: this.result.description });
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
    this.message(text.startsWith('invalid script') ? `The server refused this script (${text}).` : text);
    return true;
  }
}
