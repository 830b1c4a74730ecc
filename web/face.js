// The board's face: a card per pedal (its bypass, its MIDI learn, a slider
// per control with its value and unit, a box per toggle) and the output's,
// all made from the table of controls; each slider names its pedal and
// reads its value with its unit. The face only shows and moves the
// setting (settings.js).
//
// Copyright (c) 2026, the kestrum developers. BSD-3-Clause.
import { BOARD, OUTPUT, CABINETS } from './controls.js';

const decimals = (step) => (step >= 1 ? 0 : step >= 0.1 ? 1 : step >= 0.01 ? 2 : 3);

// A value as the player reads it: "−66 dBFS", "+4.5 dB", "150 ms", "50 %".
export function formatValue(c, v) {
  let s = Number(v).toFixed(decimals(c.step)).replace('-', '−');
  if (c.unit === 'dB' && v > 0) s = '+' + s;
  return c.unit ? `${s} ${c.unit}` : s;
}

const el = (tag, props = {}, ...kids) => {
  const e = Object.assign(document.createElement(tag), props);
  for (const k of kids) e.append(k);
  return e;
};

export function buildFace(box, settings, { learn }) {
  box.textContent = '';
  const sliders = new Map(), switches = new Map(), learners = new Map(), toggles = new Map();
  for (const p of [...BOARD, OUTPUT]) {
    const card = el('section', { className: 'pedal' });
    card.style.background = p.colour || '#ddd';
    card.dataset.pedal = p.id;
    const title = el('h3', { id: `pedal-${p.id}` }, p.name);
    if (p.cls) title.append(el('small', { textContent: p.cls }));
    card.setAttribute('aria-labelledby', title.id);
    const head = el('div', { className: 'head' }, title);
    if (p !== OUTPUT) {
      const sw = el('button', { type: 'button', className: 'switch', textContent: 'On' });
      sw.setAttribute('aria-label', `Bypass ${p.name}`);
      sw.setAttribute('aria-pressed', 'false');
      sw.title = 'Bypass (a 10 ms crossfade, as on the board)';
      sw.addEventListener('click', () => settings.set(`${p.id}-bypass`, settings.get(`${p.id}-bypass`) ? 0 : 1, 'face'));
      switches.set(`${p.id}-bypass`, { sw, card });
      const ln = el('button', { type: 'button', className: 'learn', textContent: 'Learn' });
      ln.setAttribute('aria-label', `MIDI learn for ${p.name}`);
      ln.setAttribute('aria-pressed', 'false');
      ln.title = `The next MIDI controller moved drives ${p.name}'s ${p.main}; the next note switches its bypass`;
      ln.addEventListener('click', () => learn(p.id));
      learners.set(p.id, ln);
      head.append(el('span', { className: 'buttons' }, ln, sw));
    }
    card.append(head);
    if (p.about) card.append(el('p', { textContent: p.about }));
    // in the table's order: a box per toggle, a slider per slider
    for (const c of p.controls) {
      const name = `${p.id}-${c.name}`;
      if (c.kind === 'toggle') {
        const tick = el('input', { type: 'checkbox', id: `control-${name}`, name, checked: !!settings.get(name) });
        tick.setAttribute('aria-label', `${p.name} ${c.label.toLowerCase()}`);
        tick.addEventListener('change', () => settings.set(name, tick.checked ? 1 : 0, 'face'));
        toggles.set(name, tick);
        card.append(el('label', { className: 'check toggle', htmlFor: tick.id }, tick, ` ${c.label}`));
        continue;
      }
      if (c.kind === 'choice') {
        // One of the cabinets (the cells of the desktop board's face).
        const pick = el('select', { id: `control-${name}`, name });
        pick.setAttribute('aria-label', `${p.name} ${c.label.toLowerCase()}`);
        for (let k = c.min; k <= c.max; k++) {
          const n = p.cls === 'cabinet~' && CABINETS[k] ? CABINETS[k].replace(/^cab-/, '').replace(/-/g, ' ') : String(k);
          pick.append(el('option', { value: String(k), textContent: n }));
        }
        pick.addEventListener('change', () => settings.set(name, Number(pick.value), 'face'));
        const show = (v) => { pick.value = String(Math.round(v)); };
        show(settings.get(name));
        sliders.set(name, show);
        card.append(el('div', { className: 'control' }, el('label', { htmlFor: pick.id, textContent: c.label }), pick));
        continue;
      }
      const value = el('span', { className: 'value', id: `value-${name}` });
      const input = el('input', { type: 'range', min: c.min, max: c.max, step: c.step, name, id: `control-${name}` });
      input.setAttribute('aria-label', `${p.name} ${c.label.toLowerCase()}${c.unit ? ` (${c.unit})` : ''}`);
      const show = (v) => {
        input.value = v;
        value.textContent = formatValue(c, v);
        input.setAttribute('aria-valuetext', formatValue(c, v));
      };
      input.addEventListener('input', () => {
        const v = Number(input.value);
        show(v);
        settings.set(name, v, 'face');
      });
      show(settings.get(name));
      sliders.set(name, show);
      const label = el('label', { htmlFor: input.id, textContent: c.label });
      card.append(el('div', { className: 'control' }, label, value, input));
    }
    box.append(card);
  }
  const showSwitch = (name, on) => {
    const s = switches.get(name);
    if (!s) return;
    s.card.classList.toggle('bypassed', !!on);
    s.sw.textContent = on ? 'Bypassed' : 'On';
    s.sw.setAttribute('aria-pressed', String(!!on));
  };
  for (const name of switches.keys()) showSwitch(name, settings.get(name));
  settings.onChange((name, v, from) => {
    if (switches.has(name)) showSwitch(name, v);
    else if (toggles.has(name)) toggles.get(name).checked = !!v;
    else if (sliders.has(name) && from !== 'face') sliders.get(name)(v);
  });
  return {
    // which pedal listens for MIDI (or none)
    showLearning(id) {
      for (const [pid, b] of learners) {
        b.setAttribute('aria-pressed', String(pid === id));
        b.classList.toggle('on', pid === id);
      }
    },
  };
}
