// The DOM helpers the view modules share.

export const $ = (id) => document.getElementById(id);

// A new element with an optional class list and text.
export function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text != null) e.textContent = text;
  return e;
}

// <details> holding a technical text.
export function detailsToggle(detail) {
  const d = el('details', 'error-details');
  d.append(el('summary', '', 'Details'), el('pre', '', detail));
  return d;
}
