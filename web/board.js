// The board as the page runs it and keeps it: every control's full name
// (`drive-boost`, `echo-bypass`, `output-level`, as the desktop board's
// presets file spells them), their defaults, the presets file's text both
// ways, and the patch the page opens in libpd: the board's whole signal
// path (each pedal, its level and its bypass through crossfade~, the output
// level and the look-ahead limiter) on each of two channels, controls by
// `<control> <value>` lists to the receive name `pedalboard`.
//
// Copyright (c) 2026, the kestrum developers. BSD-3-Clause.
import { BOARD, OUTPUT, INLETS } from './controls.js';

export const RECEIVER = 'pedalboard';
export const PRESET_SLOTS = 8;

// Every value a preset keeps, in the desktop board's order: per pedal its
// bypass, its controls, its MIDI bindings (controller of the main
// control, note of the bypass); then the output level.
export function controlList() {
  const out = [];
  for (const p of BOARD) {
    out.push({ name: `${p.id}-bypass`, pedal: p, kind: 'bypass', default: 0 });
    for (const c of p.controls) out.push({ name: `${p.id}-${c.name}`, pedal: p, kind: 'slider', control: c, default: c.default });
    out.push({ name: `${p.id}-${p.main}-cc`, pedal: p, kind: 'cc', default: -1 });
    out.push({ name: `${p.id}-note`, pedal: p, kind: 'note', default: -1 });
  }
  for (const c of OUTPUT.controls) out.push({ name: `output-${c.name}`, pedal: OUTPUT, kind: 'slider', control: c, default: c.default });
  return out;
}
export const CONTROLS = controlList();
export const BY_NAME = new Map(CONTROLS.map((c) => [c.name, c]));
// What reaches the patch (the bindings stay on the page).
export const sentToPatch = (c) => c.kind === 'bypass' || c.kind === 'slider';

export function defaults() {
  return new Map(CONTROLS.map((c) => [c.name, c.default]));
}

// A value as the board's presets file writes it (Pd's float format, at most six decimals).
export function fmt(v) {
  const s = Number(v).toFixed(6).replace(/0+$/, '').replace(/\.$/, '');
  return s === '-0' || s === '' ? '0' : s;
}

// Clamps a value to what its control takes: a slider to its range, a
// bypass to 0/1, a binding to -1 … 127. NaN and other junk: null.
export function clampValue(c, v) {
  v = Number(v);
  if (!Number.isFinite(v)) return null;
  if (c.kind === 'bypass') return v ? 1 : 0;
  if (c.kind === 'cc' || c.kind === 'note') return v < 0 ? -1 : Math.min(127, Math.round(v));
  return Math.min(c.control.max, Math.max(c.control.min, v));
}

// The presets file (pedalboard-presets.txt): eight lines, `name value` pairs.
export function presetsText(slots) {
  return slots.map((s) => CONTROLS.map((c) => `${c.name} ${fmt(s.get(c.name))}`).join(' ') + ';\n').join('');
}

// Reads a presets file: eight slots (missing ones and missing names at
// the defaults) and what was not understood, for the player to see.
export function parsePresets(text) {
  const lines = text.split(';').map((l) => l.trim()).filter((l) => l);
  const slots = [], unknown = new Set(), bad = [];
  if (lines.length === 0) throw new Error('it holds no preset');
  for (const line of lines.slice(0, PRESET_SLOTS)) {
    const words = line.split(/\s+/), slot = defaults();
    if (words.length % 2) bad.push(`a slot has an odd number of words (${words.length})`);
    for (let i = 0; i + 1 < words.length; i += 2) {
      const c = BY_NAME.get(words[i]);
      if (!c) { unknown.add(words[i]); continue; }
      const v = clampValue(c, words[i + 1]);
      if (v === null) bad.push(`${words[i]} ${words[i + 1]}`);
      else slot.set(c.name, v);
    }
    slots.push(slot);
  }
  while (slots.length < PRESET_SLOTS) slots.push(defaults());
  if (lines.length > PRESET_SLOTS) bad.push(`${lines.length - PRESET_SLOTS} lines past the eighth`);
  return { slots, unknown: [...unknown], bad };
}

// ---- the patch -----------------------------------------------------------
class PatchText {
  constructor(header) { this.lines = [header]; this.n = 0; this.y = 10; }
  obj(text, kind = 'obj') { this.lines.push(`#X ${kind} 10 ${this.y += 25} ${text};`); return this.n++; }
  msg(text) { return this.obj(text, 'msg'); }
  connect(a, outlet, b, inlet) { this.lines.push(`#X connect ${a} ${outlet} ${b} ${inlet};`); }
  chain(...boxes) { for (let i = 1; i < boxes.length; i++) this.connect(boxes[i - 1], 0, boxes[i], 0); return boxes[boxes.length - 1]; }
  text() { return this.lines.join('\n') + '\n'; }
}

// A gain in dB through the board's 20 ms glide: a *~ at `from`'s signal.
function levelStage(p, from, control) {
  const ln = p.chain(control, p.obj('+ 100'), p.obj('dbtorms'), p.obj('pack 0 20'), p.obj('line~'));
  const lev = p.obj('*~');
  p.connect(from, 0, lev, 0);
  p.connect(ln, 0, lev, 1);
  return lev;
}

// The board's path as an abstraction (one inlet~, one outlet~). Every
// control arrives through [r pedalboard] → [route <names>]; at load every
// control gets its default and every bypass 0, as the board's sliders and
// toggles send theirs.
export function corePatch() {
  const p = new PatchText('#N canvas 0 0 600 600 12;');
  const sent = CONTROLS.filter(sentToPatch);
  const r = p.obj(`r ${RECEIVER}`);
  const route = p.obj(`route ${sent.map((c) => c.name).join(' ')}`);
  p.connect(r, 0, route, 0);
  const outlet = new Map(sent.map((c, i) => [c.name, i]));
  const from = (name) => [route, outlet.get(name)];
  const inl = p.obj('inlet~');
  let last = p.chain(inl, p.obj('clip~ -1 1'));   // the board takes input up to 0 dBFS
  for (const pedal of BOARD) {
    const dry = last;
    const fx = p.obj(pedal.cls);
    p.connect(dry, 0, fx, 0);
    let wet = fx;
    for (const o of pedal.after || []) wet = p.chain(wet, p.obj(o));
    for (const c of pedal.controls) {
      const [src, k] = from(`${pedal.id}-${c.name}`);
      if (c.gain) {
        const t = p.obj('t f');
        p.connect(src, k, t, 0);
        wet = levelStage(p, wet, t);
        continue;
      }
      let at = p.obj('t f');
      p.connect(src, k, at, 0);
      for (const o of c.convert || []) at = p.chain(at, p.obj(o));
      const inlet = (INLETS[pedal.cls] || {})[c.sel];
      if (inlet !== undefined) p.connect(at, 0, fx, inlet);
      else p.connect(p.chain(at, p.msg(`${c.sel} \\$1`)), 0, fx, 0);
    }
    const xf = p.obj('crossfade~');
    const [src, k] = from(`${pedal.id}-bypass`);
    p.connect(src, k, xf, 0);
    p.connect(dry, 0, xf, 1);
    p.connect(wet, 0, xf, 2);
    for (const m of pedal.load) p.connect(p.chain(p.obj('loadbang'), p.msg(m)), 0, fx, 0);
    last = xf;
  }
  const [src, k] = from('output-level');
  const t = p.obj('t f');
  p.connect(src, k, t, 0);
  const lev = levelStage(p, last, t);
  // The limiter (scripts/pedalboard.py): a peak follower falling 0.01 % a
  // sample, the gain bringing it to -1 dBFS averaged over 16 points of the
  // last 60 samples, applied 60 samples late.
  const env = p.obj('fexpr~ max(abs(\\$x1) \\, \\$y1[-1]*0.9999)');
  const g = p.obj('expr~ 0.891/max(\\$v1 \\, 0.891)');
  const taps = Array.from({ length: 16 }, (_, i) => `\\$x2[-${4 * i}]`).join('+').replace('[-0]', '[0]');
  const lim = p.obj(`fexpr~ \\$x1[-60]*(${taps})/16`);
  p.connect(lev, 0, env, 0);
  p.connect(env, 0, g, 0);
  p.connect(g, 0, lim, 1);
  p.connect(lev, 0, lim, 0);
  p.chain(lim, p.obj('outlet~'));
  // the defaults at load, after every object above exists
  const init = p.msg(sent.map((c) => `\\; ${RECEIVER} ${c.name} ${fmt(c.default)}`).join(' '));
  p.chain(p.obj('loadbang'), init);
  return p.text();
}

export const CORE = 'page-board~';

// The page's patch: the board's path on each of the two channels.
export function pagePatch() {
  const p = new PatchText('#N canvas 0 0 400 300 12;');
  for (let ch = 1; ch <= 2; ch++) p.chain(p.obj(`adc~ ${ch}`), p.obj(CORE), p.obj(`dac~ ${ch}`));
  return p.text();
}
