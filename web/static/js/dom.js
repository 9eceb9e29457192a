// The two DOM helpers every view module uses.

export const $ = (id) => document.getElementById(id);

// A new element with an optional class list and text.
export function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text != null) e.textContent = text;
  return e;
}
