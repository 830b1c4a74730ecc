// Each pedal's class alone, for the checks that hold the WebAssembly to
// the native build class by class: the objects in each pedal and its
// controls in the board's names, units and defaults, from the table of
// controls (controls.txt, as dist/controls.js at build time), and a patch
// of one class with each control's receive name, converting each value to
// the object's as the board does (dB through [+ 100] [dbtorms], % through
// [* 0.01]). The page itself runs the board's own abstraction.
//
// A control reaches its object either through an inlet (inlet: k, as the
// board's face wires it) or as a message to the left inlet (message: true).
//
// Copyright (c) 2026, the kestrum developers. BSD-3-Clause.
import { TABLE } from '../dist/controls.js';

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
  // What reaches the class (not the board's own gains, tone or report).
  controls: TABLE.controls.filter((c) => c.pedal === p.name &&
    TABLE.objects.some((o) => o.cls === p.cls && o.selector === c.target)).map((c) => controlOf(p, c)),
}));

// The receive name of a pedal's control.
export function receiver(pedalId, name) {
  return `kw-${pedalId}-${name}`;
}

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
export class PatchText {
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
// and the returned signal outlet, with its controls' receivers.
function addPedal(p, pedal, from) {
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
  return [last, 0];
}

// One class alone, for the checks: channel 1 a plain chain (adc~ -> object
// -> dac~, the host may hand the object one vector for in and out),
// channel 2 with the input also feeding a later +~ (distinct vectors).
export function classPatch(pedal) {
  const p = new PatchText();
  const a1 = p.obj('adc~ 1');
  const [o1, k1] = addPedal(p, pedal, [a1, 0]);
  const d1 = p.obj('dac~ 1');
  p.connect(o1, k1, d1, 0);
  const a2 = p.obj('adc~ 2');
  const [o2, k2] = addPedal(p, pedal, [a2, 0]);
  const z = p.obj('*~ 0');
  const s = p.obj('+~');
  const d2 = p.obj('dac~ 2');
  p.connect(a2, 0, z, 0);
  p.connect(o2, k2, s, 0);
  p.connect(z, 0, s, 1);
  p.connect(s, 0, d2, 0);
  return p.text();
}
