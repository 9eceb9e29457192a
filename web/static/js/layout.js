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
