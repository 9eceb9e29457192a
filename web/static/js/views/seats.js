// The players around the table: name, cards left, games won, presence,
// whose turn, a button to take a bot off between games, and the open
// chairs while the table fills up.
import { $, el } from '../dom.js';
import { avatarGlyph, presenceKind, PRESENCE_TEXT } from '../texts.js';
import { MAX_SEATS } from '../protocol.js';
import { canRemoveBots } from '../state.js';

export function mountSeats(dispatch) {
  $('seats').addEventListener('click', (ev) => {
    const b = ev.target.closest('.remove-bot');
    if (b) dispatch({ type: 'removeBot', bot: b.dataset.bot });
  });
  return function render(s) {
    const m = s.model;
    if (!s.joined || !m) return;
    const removable = canRemoveBots(s);
    const list = $('seats');
    list.replaceChildren();
    m.players.forEach((p, i) => {
      const current = m.state === 'playing' && i === m.currentIndex;
      // The basic server has no presence; its connections route tells who is gone.
      const kind = m.protocol === 'basic' && s.basicLive?.get(p.id) === false ? 'gone' : presenceKind(s.presence.get(p.id));
      const li = el('li', 'seat' + (current ? ' current' : '') + (i === m.myIndex ? ' me' : '') +
        (m.winner && m.winner.id === p.id ? ' winner' : '') + (kind ? ` ${kind}` : ''));
      li.dataset.index = String(i);
      if (kind) li.dataset.presence = kind;
      if (current) li.setAttribute('aria-current', 'true');
      const avatar = el('span', 'avatar', kind === 'bot' ? null : avatarGlyph(p.name));
      if (kind === 'bot') avatar.append(botFace());
      avatar.setAttribute('aria-hidden', 'true');
      const name = el('span', 'seat-name', p.name || 'Player');
      if (i === m.myIndex) name.append(' ', el('span', 'you-tag', 'you'));
      const newcomer = m.state === 'ended' && p.count === 0 && m.winner?.id !== p.id && m.protocol === 'zelmo';
      const count = el('span', 'seat-count', m.state === 'waiting' ? 'Ready'
        : newcomer ? 'Next game' : `${p.count} ${p.count === 1 ? 'card' : 'cards'}`);
      const line = el('span', 'seat-line');
      line.append(count);
      const won = m.wins?.[p.id] || 0;
      if (won > 0) line.append(' · ', el('span', 'seat-wins', `${won} ${won === 1 ? 'win' : 'wins'}`));
      if (kind && i !== m.myIndex) {
        // Being online is the usual case: a dot says it; away and bot are spelled out.
        const tag = el('span', `presence-tag ${kind}`, PRESENCE_TEXT[kind]);
        if (kind === 'online') {
          tag.classList.add('dot-only');
          tag.title = PRESENCE_TEXT[kind];
          line.append(' ', tag);
        } else {
          line.append(' · ', tag);
        }
      }
      const info = el('span', 'seat-info');
      info.append(name, line);
      const fan = el('span', 'mini-fan');
      fan.setAttribute('aria-hidden', 'true');
      for (let k = 0; k < Math.min(p.count, 8); k++) fan.append(el('i'));
      li.append(avatar, info, fan);
      if (current) li.append(el('span', 'turn-tag', i === m.myIndex ? 'Your turn' : 'Turn'));
      if (kind === 'bot' && removable) {
        // The name is the words (hidden), the cross is only drawn.
        const rm = el('button', 'remove-bot');
        rm.type = 'button';
        rm.dataset.bot = p.id;
        rm.title = `Remove ${p.name || 'bot'}`;
        const cross = el('span', '', '×');
        cross.setAttribute('aria-hidden', 'true');
        rm.append(cross, el('span', 'visually-hidden', `Remove ${p.name || 'bot'}`));
        li.append(rm);
      }
      list.append(li);
    });
    // Empty chairs while the table fills up.
    if (m.state === 'waiting') {
      for (let i = m.players.length; i < MAX_SEATS; i++) {
        const li = el('li', 'seat open');
        const avatar = el('span', 'avatar', '+');
        avatar.setAttribute('aria-hidden', 'true');
        const info = el('span', 'seat-info');
        info.append(el('span', 'seat-open-name', 'Open seat'), el('span', 'seat-count', s.seat ? 'invite or add a bot' : 'share the link'));
        li.append(avatar, info);
        list.append(li);
      }
    }
  };
}

const SVG = 'http://www.w3.org/2000/svg';

// A small robot head (drawn, so it does not depend on an emoji font).
function botFace() {
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('class', 'bot-face');
  const parts = [
    ['rect', { x: 4, y: 7, width: 16, height: 12, rx: 3 }],
    ['circle', { cx: 9, cy: 13, r: 1.8, class: 'eye' }],
    ['circle', { cx: 15, cy: 13, r: 1.8, class: 'eye' }],
    ['line', { x1: 12, y1: 3.5, x2: 12, y2: 7 }],
    ['circle', { cx: 12, cy: 3, r: 1.4 }],
  ];
  for (const [tag, attrs] of parts) {
    const e = document.createElementNS(SVG, tag);
    for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, String(v));
    svg.append(e);
  }
  return svg;
}
