// The words the page shows for what the servers send.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { normalizeGame } from '../../../../web/static/js/protocol.js';
import { drawAction, friendlyError, avatarGlyph, lastMove, cardAccessibleName, cardFace } from '../../../../web/static/js/texts.js';
import { basicRecord } from './payloads.mjs';

test('the draw button names what it does', () => {
  const base = normalizeGame(basicRecord, 'p1');
  assert.equal(drawAction(base).label, 'Draw 2');
  assert.equal(drawAction({ ...base, penalty: 0, skip: true }).label, 'Pass (skip)');
  assert.equal(drawAction({ ...base, penalty: 0, skip: false }).label, 'Draw a card');
});

test('server texts become words a player understands', () => {
  const cases = [
    // [server text, expected words (regexp), technical text kept behind the toggle]
    ['not your turn', /not your turn/, false],
    ['game full', /full/, false],
    ['invalid seat token', /could not be given back/, false],
    ['OPENROUTER_API_KEY environment variable is not set', /rules assistant is not set up/, true],
    ['OpenRouter request failed: Timeout was reached', /could not be reached/, true],
    ['OpenRouter: No auth credentials found', /turned the request down/, true],
    ['decode response: syntax error at 1', /could not be read/, true],
    ['parse LLM output: bad token (raw: hello)', /could not be read/, true],
    ['invalid script: ReferenceError: x is not defined', /script has an error/, true],
    ['something odd', /^Something odd$/, false],
    ['x'.repeat(200), /went wrong/, true],
    ['', /went wrong/, false],
  ];
  for (const [raw, words, technical] of cases) {
    const f = friendlyError(raw);
    assert.match(f.text, words, raw);
    assert.equal(f.detail, technical ? raw : '', raw);
    assert.doesNotMatch(f.text, /OPENROUTER|LLM|OpenRouter/, 'no internals in the words');
  }
});

test('an avatar is the first whole character of a name', () => {
  const cases = [
    ['anna', 'A'],
    ['  ben', 'B'],
    ['élise', 'É'],
    ['👩‍👩‍👧 family', '👩‍👩‍👧'], // joined emoji stay one glyph
    ['👍🏽 thumbs', '👍🏽'], // with its skin tone
    ['🇨🇿 Praha', '🇨🇿'], // a flag is two code points
    ['e\u0301mile', 'E\u0301'], // a letter with its combining accent
    ['', '?'],
    ['   ', '?'],
  ];
  for (const [name, want] of cases) assert.equal(avatarGlyph(name), want, name);
});

function model(over) {
  return {
    id: 'g1', state: 'playing', currentIndex: 0, activeSuit: 'hearts', penalty: 0, skip: false,
    top: { suit: 'hearts', value: '9' }, winner: null, pendingChoice: null, myIndex: 1,
    players: [{ id: 'a', name: 'Anna', count: 4 }, { id: 'b', name: 'Ben', count: 4 }],
    ...over,
  };
}

test('the last move in one line', () => {
  const players = (a, b) => [{ id: 'a', name: 'Anna', count: a }, { id: 'b', name: 'Ben', count: b }];
  const away = new Map([['a', { bot: false, connected: false }]]);
  const cases = [
    ['a play', model(), model({ currentIndex: 1, top: { suit: 'hearts', value: 'king' }, players: players(3, 4) }), {},
      'Anna played the king of hearts.'],
    ['an upper naming a suit', model(), model({ currentIndex: 1, top: { suit: 'hearts', value: 'upper' }, activeSuit: 'clubs', players: players(3, 4) }), {},
      'Anna played the upper of hearts and named clubs.'],
    ['a draw', model(), model({ currentIndex: 1, players: players(5, 4) }), {}, 'Anna drew 1 card.'],
    ['a penalty draw', model({ penalty: 4 }), model({ currentIndex: 1, players: players(8, 4) }), {}, 'Anna drew 4 cards.'],
    ['a pass on an ace', model({ skip: true }), model({ currentIndex: 1, skip: false }), {}, 'Anna passed.'],
    ['our own move', model({ currentIndex: 1 }), model({ currentIndex: 0, players: players(4, 5) }), {}, 'You drew 1 card.'],
    ['a winning card', model(), model({ state: 'ended', winner: { id: 'a', name: 'Anna' }, top: { suit: 'hearts', value: '7' }, players: players(0, 4) }), {},
      'Anna played the seven of hearts and won.'],
    ['an answer by another player', model({ pendingChoice: { playerId: 'a', prompt: 'Swap?', options: ['yes', 'no'] } }), model({ currentIndex: 1 }), {},
      'Anna answered the question.'],
    ['our own answer', model({ pendingChoice: { playerId: 'b', prompt: 'Swap?', options: ['yes', 'no'] } }), model({ currentIndex: 0 }), { myAnswer: 'yes' },
      'You answered “yes”.'],
    ['the server for an away player', model(), model({ currentIndex: 1, players: players(5, 4) }), { presence: away },
      'Anna is away — the server drew 1 card for them.'],
    ['a new deal', model({ state: 'ended' }), model({ currentIndex: 1 }), {}, 'New deal — you play first.'],
    ['nothing changed', model(), model(), {}, ''],
    ['another table', model(), model({ id: 'g2', players: players(5, 4) }), {}, ''],
    ['still waiting', model({ state: 'waiting' }), model({ state: 'waiting' }), {}, ''],
  ];
  for (const [what, prev, next, opts, want] of cases) assert.equal(lastMove(prev, next, opts), want, what);
  assert.equal(lastMove(null, model()), '');
});

test('a card is named by what its corner shows, then in words', () => {
  const cases = [
    [{ suit: 'hearts', value: '7' }, undefined, '7♥, 7 of hearts'],
    [{ suit: 'clubs', value: '10' }, true, '10♣, 10 of clubs, playable'],
    [{ suit: 'spades', value: 'upper' }, false, 'O♠, upper of spades, wild, not playable now'],
    [{ suit: 'diamonds', value: 'king' }, undefined, 'K♦, king of diamonds'],
  ];
  for (const [card, playable, want] of cases) {
    assert.equal(cardAccessibleName(card, playable), want);
    assert.ok(cardAccessibleName(card, playable).startsWith(cardFace(card)));
  }
});
