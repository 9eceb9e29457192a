// The winner's house-rule panel (describe, watch it being written and
// play-tested, adopt) and, for everyone else, the line saying that the
// winner may add one. Drawn from `state.proposal`; rulegen.js does the work.
import { $, detailsToggle } from '../dom.js';
import { iWon, proposalPolicy } from '../state.js';

const VERDICT_TEXT = { ok: 'Plays well', warn: 'Works, with problems', broken: 'Broken' };

export function mountPropose(dispatch) {
  $('propose-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    dispatch({ type: 'proposeSubmit', prompt: $('rule-input').value });
  });
  $('adopt-btn').addEventListener('click', () => dispatch({ type: 'adopt', confirmed: false }));
  $('adopt-confirm-btn').addEventListener('click', () => dispatch({ type: 'adopt', confirmed: true }));
  $('adopt-cancel-btn').addEventListener('click', () => dispatch({ type: 'adoptCancel' }));
  $('edit-btn').addEventListener('click', () => dispatch({ type: 'proposeEdit' }));
  $('discard-btn').addEventListener('click', () => dispatch({ type: 'proposeDiscard' }));

  let inputEpoch = 0;
  let message = null;
  return function render(s) {
    const p = s.proposal;
    if (p.inputEpoch !== inputEpoch) {
      $('rule-input').value = '';
      inputEpoch = p.inputEpoch;
    }
    if (p.message !== message) {
      renderMessage(p.message);
      message = p.message;
    }
    renderPanel(p);
    const m = s.model;
    if (!s.joined || !m) return;
    const mine = iWon(s);
    $('propose-panel').hidden = !mine;
    const wait = $('propose-wait');
    wait.hidden = !(m.protocol === 'zelmo' && m.state === 'ended' && m.winner && !mine);
    if (!wait.hidden) {
      wait.textContent = s.nextRules
        ? `${m.winner.name} has added a house rule for the next game.`
        : `${m.winner.name} may add a house rule for the next game.`;
    }
  };
}

function renderMessage({ text, kind, detail }) {
  const box = $('propose-message');
  box.replaceChildren(text);
  if (detail) box.append(detailsToggle(detail));
  box.className = `propose-message ${kind}`;
  box.hidden = !text;
}

function renderPanel(p) {
  const { phase } = p;
  $('propose-panel').dataset.phase = phase;
  $('propose-form').hidden = phase !== 'idle';
  $('propose-progress').hidden = phase !== 'loading';
  $('propose-result').hidden = !['testing', 'repairing', 'result', 'adopting', 'adopted'].includes(phase);
  const testing = phase === 'testing' || phase === 'repairing';
  $('playtest-progress').hidden = !testing;
  $('playtest-progress-text').textContent = phase === 'repairing'
    ? 'The play-test found this version broken. Asking the rules assistant to repair it…'
    : 'Play-testing the rule: bots are playing games with it…';
  $('proposal-description').textContent = p.result?.description ?? '';
  $('proposal-script').textContent = p.result?.script ?? '';

  const r = p.report;
  const verdict = r?.verdict || '';
  $('playtest').dataset.verdict = verdict || (p.untested ? 'untested' : '');
  $('playtest-verdict').textContent = verdict ? (VERDICT_TEXT[verdict] || verdict) : '';
  $('playtest-verdict').hidden = !verdict;
  $('playtest-summary').textContent = r?.summary || p.untested;
  $('playtest-summary').hidden = !(r?.summary || p.untested);
  // Told once the repaired version has been tested.
  $('playtest-repaired').hidden = !p.repaired || testing;
  const note = $('playtest-note');
  // While the assistant repairs the script, what to do about the broken one is moot.
  note.hidden = testing || (verdict !== 'broken' && verdict !== 'warn');
  note.textContent = verdict === 'broken'
    ? 'This rule does not work yet, so it cannot be adopted. Edit your proposal and try again.'
    : 'Adopting is possible, but games under this rule may go wrong.';

  const policy = proposalPolicy(p);
  const adopt = $('adopt-btn');
  adopt.hidden = phase === 'result' && !policy.allowed;
  adopt.disabled = phase !== 'result' || !policy.allowed;
  adopt.textContent = phase === 'adopted' ? 'Adopted ✓' : phase === 'adopting' ? 'Adopting…' : 'Adopt this rule';
  adopt.classList.toggle('btn-gold', policy.allowed && !policy.confirm);
  adopt.classList.toggle('btn-secondary', policy.confirm);
  $('adopt-confirm').hidden = !p.confirming;
  const edit = $('edit-btn');
  edit.hidden = !(phase === 'result' || testing);
  edit.classList.toggle('btn-primary', phase === 'result' && !policy.allowed);
  // Each adopted rule adds a line; the winner may add more before the next deal.
  const again = $('discard-btn');
  again.hidden = phase === 'adopting' || testing;
  again.textContent = phase === 'adopted' ? 'Propose another rule' : 'Try something else';
}
