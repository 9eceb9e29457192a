// The client's layering: views render from the state and never import one
// another; the logic below them touches no DOM, so node can test it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../../web/static/js');

function imports(file) {
  const text = fs.readFileSync(path.join(root, file), 'utf8');
  return [...text.matchAll(/^import\s[^;]*?from\s+'([^']+)'/gms)].map((m) => path.posix.join(path.posix.dirname(file), m[1]));
}

const views = fs.readdirSync(path.join(root, 'views')).filter((f) => f.endsWith('.js')).map((f) => `views/${f}`);
// The modules with the client's rules in them: no DOM, no browser storage.
const pure = ['protocol.js', 'state.js', 'texts.js', 'deck.js', 'layout.js', 'backoff.js', 'houserules.js', 'rulegen.js', 'rulebook.js',
  'movelog.js'];

test('no view imports another view', () => {
  assert.ok(views.length > 0);
  for (const v of views) {
    const siblings = imports(v).filter((i) => i.startsWith('views/'));
    assert.deepEqual(siblings, [], v);
  }
});

test('the logic imports only logic and touches no DOM', () => {
  for (const file of pure) {
    for (const i of imports(file)) assert.ok(pure.includes(i), `${file} imports ${i}`);
    const code = fs.readFileSync(path.join(root, file), 'utf8').replace(/\/\/.*$/gm, '');
    assert.doesNotMatch(code, /\b(document|window|localStorage|sessionStorage|location|navigator)\s*\.\s*[A-Za-z_]/, file);
  }
});
