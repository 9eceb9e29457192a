// The move log and the score (a side panel; a drawer on phones), and the
// note on return about the moves made while the player looked away. Drawn
// from the version 2 "recent_moves" and "wins"; hidden on servers without them.
import { $, el } from '../dom.js';
import { awaySummary, missedPlaces, moveText, scoreLines } from '../movelog.js';

export function mountLog(dispatch) {
  $('log-btn').addEventListener('click', () => dispatch({ type: 'logToggle', open: true }));
  $('log-close-btn').addEventListener('click', () => dispatch({ type: 'logToggle', open: false }));
  $('away-dismiss-btn').addEventListener('click', () => dispatch({ type: 'awayDismiss' }));
  let drawn = { model: null, away: null };
  let wasOpen = false;
  return function render(s) {
    const m = s.model;
    const panel = $('log-panel');
    const known = !!(s.joined && m && m.recentMoves);
    panel.hidden = !known;
    $('log-btn').hidden = !known || m.state === 'waiting';
    const away = $('away-note');
    away.hidden = !s.joined || !s.awayNote.length;
    if (!known) return;
    const who = (id) => {
      const p = m.players.find((x) => x.id === id);
      return { name: p ? p.name : '', me: id === s.me, bot: !!s.presence.get(id)?.bot };
    };
    if (drawn.model !== m || drawn.away !== s.awayNote) {
      drawn = { model: m, away: s.awayNote };
      $('away-text').textContent = awaySummary(s.awayNote, who);
      const missed = missedPlaces(m.recentMoves, s.awayNote);
      const list = $('move-log');
      const n = m.recentMoves.length;
      list.replaceChildren(...m.recentMoves.slice().reverse().map((mv, r) => {
        const li = el('li', `move move-${mv.kind}${missed.has(n - 1 - r) ? ' unseen' : ''}`, moveText(mv, who));
        li.dataset.by = mv.by;
        return li;
      }));
      $('move-log-empty').hidden = m.recentMoves.length > 0;
      const score = $('score');
      const lines = scoreLines(m.players, m.wins);
      score.hidden = !lines;
      score.replaceChildren(...(lines || []).map((l) => {
        const li = el('li', `score-line${l.id === s.me ? ' me' : ''}`);
        li.dataset.id = l.id;
        li.append(el('span', 'score-name', l.id === s.me ? `${l.name} (you)` : l.name),
          el('span', 'score-wins', `${l.wins} ${l.wins === 1 ? 'win' : 'wins'}`));
        return li;
      }));
    }
    // A drawer on a small screen: open over the table, the focus inside it.
    panel.classList.toggle('open', s.logOpen);
    $('log-btn').setAttribute('aria-expanded', String(s.logOpen));
    if (s.logOpen !== wasOpen) {
      wasOpen = s.logOpen;
      (s.logOpen ? $('log-close-btn') : $('log-btn')).focus({ preventScroll: true });
    }
  };
}
