// The table's recent moves as the page tells them: one line per move, the
// moves the player has not seen yet, and the score. No DOM.
import { VALUE_NAME } from './deck.js';

function sameMove(a, b) {
  return a.by === b.by && a.kind === b.kind && a.auto === b.auto && a.choice === b.choice
    && (a.card?.suit ?? '') === (b.card?.suit ?? '') && (a.card?.value ?? '') === (b.card?.value ?? '');
}

// The moves of `now` made after the list `seen` was last looked at. Both
// are windows of one game's moves, oldest first (the server keeps the last
// few): `seen` overlaps the start of `now` by its longest tail that `now`
// begins with, and everything after that overlap is new. With no overlap
// (more moves than the window, or another game) the whole of `now` is new.
// The longest overlap is taken, so a repeated move is never told twice.
export function unseenMoves(seen, now) {
  if (!Array.isArray(now)) return [];
  if (!Array.isArray(seen) || seen.length === 0) return now.slice();
  for (let k = Math.min(seen.length, now.length); k > 0; k--) {
    let match = true;
    for (let i = 0; i < k && match; i++) match = sameMove(seen[seen.length - k + i], now[i]);
    if (match) return now.slice(k);
  }
  return now.slice();
}

// The places in `now` of the moves `missed` (a run of moves told as missed
// from an earlier view of the same list): their latest whole occurrence, or
// none once the window has slid past part of them.
export function missedPlaces(now, missed) {
  const places = new Set();
  if (!Array.isArray(now) || !missed.length) return places;
  for (let i = now.length - missed.length; i >= 0; i--) {
    if (missed.every((m, k) => sameMove(m, now[i + k]))) {
      for (let k = 0; k < missed.length; k++) places.add(i + k);
      break;
    }
  }
  return places;
}

function cardWords(card) {
  return card ? `the ${(VALUE_NAME[card.value] || card.value).toLowerCase()} of ${card.suit}` : 'a card';
}

// One line for `move`. `who(id)` gives {name, me, bot}: the mover as the
// page shows them.
export function moveText(move, who) {
  const p = who(move.by);
  const name = p.me ? 'You' : p.name || 'A player';
  let what;
  if (move.kind === 'play') what = `played ${cardWords(move.card)}`;
  else if (move.kind === 'draw') what = 'drew';
  else if (move.kind === 'pass') what = 'passed';
  else what = move.choice ? `answered “${move.choice}”` : 'answered';
  // A bot always moves by itself; for a person it means they were away.
  const auto = move.auto && !p.bot ? (p.me ? ' (the server moved for you)' : ' (the server moved for them)') : '';
  return `${name} ${what}${auto}`;
}

// "While you were away: …" for the moves the player missed; '' for none.
// At most `most` moves are named, the latest ones.
export function awaySummary(moves, who, most = 6) {
  if (!moves.length) return '';
  const named = moves.slice(-most).map((m) => moveText(m, who));
  const more = moves.length > most ? `${moves.length - most} earlier ${moves.length - most === 1 ? 'move' : 'moves'}, then ` : '';
  return `While you were away: ${more}${named.join('; ')}.`;
}

// The score: every seat with its games won at this table, most first (the
// seat order among equals); null when the server keeps no score.
export function scoreLines(players, wins) {
  if (!wins) return null;
  return players.map((p, i) => ({ id: p.id, name: p.name, wins: wins[p.id] || 0, i }))
    .sort((a, b) => b.wins - a.wins || a.i - b.i)
    .map(({ id, name, wins: n }) => ({ id, name, wins: n }));
}
