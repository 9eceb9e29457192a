// Geometry of the table that is worth testing without a browser.

// How a hand of `n` cards of `cardWidth` fits a row of `width`: when they do
// not fit with `gap` between them, the row becomes `crowded` (no gap) and
// every card after the first slides `overlap` pixels under its left
// neighbour, never more than `maxShare` of a card so the corners stay
// readable (a longer hand scrolls).
export function handOverlap(n, cardWidth, gap, width, maxShare = 0.72) {
  if (n < 2 || width <= 0 || n * cardWidth + (n - 1) * gap <= width) return { crowded: false, overlap: 0 };
  const overlap = Math.max(0, (n * cardWidth - width) / (n - 1));
  return { crowded: true, overlap: Math.min(cardWidth * maxShare, overlap) };
}

// The narrowest strip of an overlapped card left uncovered: a tap target
// (at least 24 px) that shows the card's corner.
export const MIN_STRIP = 28;
// How much of a card in an upper row shows above the row that overlaps it.
export const ROW_PEEK = 0.55;

// How a hand of `n` cards (`cardWidth` x `cardHeight`) fits a row of
// `width`: side by side with `gap` when they fit; else on one row, each card
// sliding under its left neighbour while at least `minStrip` of it shows;
// else on as many rows as that takes, cards shared out evenly, each row
// covering all of the one above but its top `ROW_PEEK` share. Returns
// {rows, perRow, overlap, rowOverlap}: `overlap` the pixels each card of a
// row slides under its left neighbour, `rowOverlap` those a row slides under
// the one above. A row too narrow for even one card and a strip keeps one
// card per row.
export function handLayout(n, cardWidth, cardHeight, gap, width, minStrip = MIN_STRIP) {
  const single = { rows: 1, perRow: n, overlap: 0, rowOverlap: 0 };
  const row = handOverlap(n, cardWidth, gap, width, 1);
  if (!row.crowded) return single;
  if (cardWidth - row.overlap >= minStrip) return { ...single, overlap: row.overlap };
  const most = Math.max(1, Math.floor((width - cardWidth) / minStrip) + 1); // cards a row can hold
  const rows = Math.ceil(n / most);
  const perRow = Math.ceil(n / rows);
  const overlap = perRow < 2 ? 0 : Math.max(0, cardWidth - Math.min(cardWidth + gap, (width - cardWidth) / (perRow - 1)));
  return { rows, perRow, overlap, rowOverlap: cardHeight * (1 - ROW_PEEK) };
}
