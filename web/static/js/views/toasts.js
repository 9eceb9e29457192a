// Short notes in the corner. At most MAX_TOASTS stay; errors may carry the
// server's own words behind a details toggle. Toasts are effects of the
// reducer, not state: each lives out its own time.
import { $, el, detailsToggle } from '../dom.js';

export const MAX_TOASTS = 3;

export function toast(text, kind = 'info', detail = '') {
  const box = $('toasts');
  const t = el('div', `toast ${kind}`);
  t.setAttribute('role', kind === 'error' ? 'alert' : 'status');
  t.append(el('span', 'toast-text', text));
  if (detail) t.append(detailsToggle(detail));
  box.append(t);
  while (box.children.length > MAX_TOASTS) box.firstChild.remove();
  // A note with details stays until it is read.
  const life = detail ? 12000 : kind === 'error' ? 3200 : 4500;
  setTimeout(() => t.classList.add('leaving'), life);
  setTimeout(() => t.remove(), life + 500);
  return t;
}

export function clearToasts() {
  $('toasts').replaceChildren();
}
