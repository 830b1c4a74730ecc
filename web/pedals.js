// The pedalboard as the page sees it: the pedals in the board's order
// (examples/pedalboard.pd), the objects in each, and the controls its
// face shows, with the board's names, units, ranges and defaults, all from
// the table of controls (controls.txt, as dist/controls.js at build time).
// The page's patch converts each value to the object's as the board does
// (dB through [+ 100] [dbtorms], % through [* 0.01]).
//
// A control reaches its object either through an inlet (inlet: k, as the
// board's face wires it) or as a message to the left inlet (message: true).
// Controls with hidden: true (the board's fixed messages and toggles) are
// sent at their defaults and not shown. The pedals' levels and the output
// stage are not on the page yet.
//
// Copyright (c) 2026, the kestrum developers. BSD-3-Clause.
import { TABLE } from './dist/controls.js';

const num = (t) => Math.fround(Number(t));
const spaced = (t) => (t || '').replace(/_/g, ' ');

function controlOf(pedal, c) {
  const object = TABLE.objects.find((o) => o.cls === pedal.cls && o.selector === c.target);
  const inlet = Number(object.inlet);
  const fixed = c.kind === 'fixed';
  return {
    name: c.name, sel: c.target, ...(inlet ? { inlet } : { message: true }),
    label: spaced(c.label || c.name), unit: c.unit || '', to: c.to,
    min: num(fixed ? c.default : c.low), max: num(fixed ? c.default : c.high),
    step: fixed ? 0 : Number(c.step), text: c.default, value: num(c.default),
    hidden: c.kind !== 'slider' && c.kind !== 'log',
  };
}

export const PEDALS = TABLE.pedals.filter((p) => p.cls).map((p) => ({
  id: p.name, cls: p.cls, name: spaced(p.title), about: p.about, colour: p.colour, main: p.main,
  objects: [p.cls, ...(p.after ? p.after.split(',').map(spaced) : [])],
  controls: TABLE.controls.filter((c) => c.pedal === p.name && c.target && c.target !== '*~').map((c) => controlOf(p, c)),
}));

// The receive name of a pedal's control, or of its bypass ('bypass').
export function receiver(pedalId, name) {
  return `kw-${pedalId}-${name}`;
}

// Bypass crossfade time, as the board's crossfade~.
export const CROSSFADE_MS = 10;

// Every control's default, in the table's order: a list of {pedal, name,
// text, value} (value in the board's units, as a 32-bit float).
export function defaults(pedals = PEDALS) {
  const out = [];
  for (const p of pedals)
    for (const c of p.controls) out.push({ pedal: p.id, name: c.name, text: c.text, value: c.value });
  return out;
}

// The objects that take a board's value to the object's, as the board's own.
const CONVERSION = { db: ['+ 100', 'dbtorms'], percent: ['* 0.01'] };

// A Pd patch, built object by object.
class PatchText {
  constructor() { this.lines = ['#N canvas 0 0 900 700 12;']; this.n = 0; this.x = 20; this.y = 20; }
  obj(text, kind = 'obj') {
    this.lines.push(`#X ${kind} ${this.x} ${this.y} ${text};`);
    this.y += 30;
    if (this.y > 660) { this.y = 20; this.x += 160; }
    return this.n++;
  }
  msg(text) { return this.obj(text, 'msg'); }
  connect(a, outlet, b, inlet) { this.lines.push(`#X connect ${a} ${outlet} ${b} ${inlet};`); }
  text() { return this.lines.join('\n') + '\n'; }
}

// One pedal's objects between `from` (a signal outlet: [index, outlet])
// and the returned signal outlet, with its controls' receivers. With
// bypass, the board's crossfade: dry and effect each through a *~ with a
// line~ gain, summed; at load the effect's gain is 1 at once (no fade-in).
function addPedal(p, pedal, from, { bypass, loadbang }) {
  const first = p.obj(pedal.objects[0]);
  p.connect(from[0], from[1], first, 0);
  let last = first;
  for (const o of pedal.objects.slice(1)) {
    const k = p.obj(o);
    p.connect(last, 0, k, 0);
    last = k;
  }
  for (const c of pedal.controls) {
    let from = p.obj(`r ${receiver(pedal.id, c.name)}`);
    for (const o of CONVERSION[c.to] || []) {
      const k = p.obj(o);
      p.connect(from, 0, k, 0);
      from = k;
    }
    if (c.message) {
      const m = p.msg(`${c.sel} \\$1`);
      p.connect(from, 0, m, 0);
      p.connect(m, 0, first, 0);
    } else {
      p.connect(from, 0, first, c.inlet);
    }
  }
  if (!bypass) return [last, 0];
  const r = p.obj(`r ${receiver(pedal.id, 'bypass')}`);
  const t = p.obj('t f f');
  const not = p.obj('== 0');
  const wetMsg = p.msg(`\\$1 ${CROSSFADE_MS}`);
  const dryMsg = p.msg(`\\$1 ${CROSSFADE_MS}`);
  const wetLine = p.obj('line~');
  const dryLine = p.obj('line~');
  const wet = p.obj('*~');
  const dry = p.obj('*~');
  const sum = p.obj('+~');
  p.connect(r, 0, t, 0);
  p.connect(t, 0, not, 0);
  p.connect(not, 0, wetMsg, 0);
  p.connect(wetMsg, 0, wetLine, 0);
  p.connect(t, 1, dryMsg, 0);
  p.connect(dryMsg, 0, dryLine, 0);
  p.connect(loadbang, 0, wetLine, 0);   // loadbang's [1( : effect at full gain from the first sample
  // The same switch without the fade, for a render that starts with the
  // pedal already bypassed: line~ jumps to a bare float.
  const now = p.obj(`r ${receiver(pedal.id, 'bypass-now')}`);
  const tNow = p.obj('t f f');
  const notNow = p.obj('== 0');
  p.connect(now, 0, tNow, 0);
  p.connect(tNow, 0, notNow, 0);
  p.connect(notNow, 0, wetLine, 0);
  p.connect(tNow, 1, dryLine, 0);
  p.connect(last, 0, wet, 0);
  p.connect(wetLine, 0, wet, 1);
  p.connect(from[0], from[1], dry, 0);
  p.connect(dryLine, 0, dry, 1);
  p.connect(dry, 0, sum, 0);
  p.connect(wet, 0, sum, 1);
  return [sum, 0];
}

// The board as a patch: the pedals in order on each of two channels
// (adc~ 1 -> dac~ 1, adc~ 2 -> dac~ 2), all controls shared, the
// defaults sent at load in the file's order.
export function boardPatch(defaults, pedals = PEDALS, { bypass = true } = {}) {
  const p = new PatchText();
  const lb = p.obj('loadbang');
  const one = p.msg('1');
  p.connect(lb, 0, one, 0);
  for (let ch = 1; ch <= 2; ch++) {
    let from = [p.obj(`adc~ ${ch}`), 0];
    for (const pedal of pedals) from = addPedal(p, pedal, from, { bypass, loadbang: one });
    const dac = p.obj(`dac~ ${ch}`);
    p.connect(from[0], from[1], dac, 0);
  }
  if (defaults.length) {
    const m = p.msg(defaults.map((d) => `\\; ${receiver(d.pedal, d.name)} ${d.text}`).join(' '));
    // after the objects above exist and after [1( (Pd runs loadbangs in creation order)
    const lb2 = p.obj('loadbang');
    p.connect(lb2, 0, m, 0);
  }
  return p.text();
}

// One class alone, for the checks: channel 1 a plain chain (adc~ -> object
// -> dac~, the host may hand the object one vector for in and out),
// channel 2 with the input also feeding a later +~ (distinct vectors).
export function classPatch(pedal) {
  const p = new PatchText();
  const a1 = p.obj('adc~ 1');
  const [o1, k1] = addPedal(p, pedal, [a1, 0], { bypass: false });
  const d1 = p.obj('dac~ 1');
  p.connect(o1, k1, d1, 0);
  const a2 = p.obj('adc~ 2');
  const [o2, k2] = addPedal(p, pedal, [a2, 0], { bypass: false });
  const z = p.obj('*~ 0');
  const s = p.obj('+~');
  const d2 = p.obj('dac~ 2');
  p.connect(a2, 0, z, 0);
  p.connect(o2, k2, s, 0);
  p.connect(z, 0, s, 1);
  p.connect(s, 0, d2, 0);
  return p.text();
}
