// The board as the page runs it and keeps it: every control's full name
// (`drive-boost`, `echo-bypass`, `output-level`, as the desktop board's
// presets file spells them), their defaults, the presets file's text both
// ways, and the patch the page opens in libpd: the desktop board's input
// stage and its whole signal path, the abstraction examples/pedalboard~.pd
// itself, on each of two channels; controls reach it as
// `[; pedalboard <control> <value>(`.
//
// Copyright (c) 2026, the kestrum developers. BSD-3-Clause.
import { BOARD, OUTPUT, TEMPO } from './controls.js';

export const RECEIVER = 'pedalboard';
export const PRESET_SLOTS = 8;

// Every value of the setting, in the desktop board's order: per pedal its
// bypass, its controls, its MIDI bindings (for every slider a controller
// and the range it moves it over, then the note of the bypass); then the
// tempo's; then the output's controls; last the slot's name. `preset`: a
// preset keeps it (all but the toggles the table says it does not).
export function controlList() {
  const out = [];
  const controls = (p) => p.controls.map((c) => ({ name: `${p.id}-${c.name}`, pedal: p, kind: c.kind, control: c,
    default: c.default, preset: c.preset }));
  const bindings = (p) => p.controls.filter((c) => c.kind === 'slider' || c.kind === 'log').flatMap((c) => [
    { name: `${p.id}-${c.name}-cc`, pedal: p, kind: 'cc', default: -1, preset: true },
    { name: `${p.id}-${c.name}-cc-low`, pedal: p, kind: 'range', control: c, default: c.min, preset: true },
    { name: `${p.id}-${c.name}-cc-high`, pedal: p, kind: 'range', control: c, default: c.max, preset: true }]);
  for (const p of BOARD) {
    out.push({ name: `${p.id}-bypass`, pedal: p, kind: 'bypass', default: 0, preset: true });
    out.push(...controls(p), ...bindings(p));
    out.push({ name: `${p.id}-note`, pedal: p, kind: 'note', default: -1, preset: true });
  }
  if (TEMPO) {
    out.push(...controls(TEMPO), ...bindings(TEMPO));
    out.push({ name: 'tempo-note', pedal: TEMPO, kind: 'note', default: -1, preset: true });
  }
  out.push(...controls(OUTPUT));
  out.push({ name: 'preset-name', kind: 'name', default: 'default', preset: true });
  return out;
}
export const CONTROLS = controlList();
export const BY_NAME = new Map(CONTROLS.map((c) => [c.name, c]));
const KEPT = CONTROLS.filter((c) => c.preset);
// What reaches the patch (the bindings stay on the page).
export const sentToPatch = (c) => !['cc', 'note', 'range', 'name'].includes(c.kind);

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
  if (c.kind === 'name') return /^[^\s;,{}\\$]+$/.test(String(v)) ? String(v) : null;   // one word
  v = Number(v);
  if (!Number.isFinite(v)) return null;
  if (c.kind === 'bypass' || c.kind === 'toggle') return v ? 1 : 0;
  if (c.kind === 'cc' || c.kind === 'note') return v < 0 ? -1 : Math.min(127, Math.round(v));
  return Math.min(c.control.max, Math.max(c.control.min, v));
}

// The presets file (pedalboard-presets.txt): eight lines, `name value` pairs.
export function presetsText(slots) {
  return slots.map((s) => KEPT.map((c) => `${c.name} ${c.kind === 'name' ? s.get(c.name) : fmt(s.get(c.name))}`)
    .join(' ') + ';\n').join('');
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
      if (!c || !c.preset) { unknown.add(words[i]); continue; }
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
export const CORE = 'pedalboard~';

// The page's tuner: [tuner~] on the board's first input (what a guitar
// plugged in gives), its pitch (a MIDI note with its fraction) and its
// found/lost sent as "pitch <note>" and "found <0|1>" to TUNER. It runs
// only once `TUNER_ON 1` switches it on (the live board does; a render
// for download does not).
export const TUNER = 'kestrum-tuner';
export const TUNER_ON = 'kestrum-tuner-on';

// The page's patch: on each of two channels the desktop board's input
// stage (it takes up to 0 dBFS: clip~ -1 1) and [pedalboard~], adc~ to
// dac~; the tuner on the first channel's input stage.
export function pagePatch() {
  const lines = ['#N canvas 0 0 400 300 12;'], wires = [];
  let n = 0;
  const obj = (x, y, t) => { lines.push(`#X obj ${x} ${y} ${t};`); return n++; };
  const inputs = [];
  for (let ch = 1; ch <= 2; ch++) {
    const x = 20 + 180 * (ch - 1), boxes = [obj(x, 20, `adc~ ${ch}`), obj(x, 50, 'clip~ -1 1'), obj(x, 80, CORE), obj(x, 110, `dac~ ${ch}`)];
    for (let i = 1; i < boxes.length; i++) wires.push(`#X connect ${boxes[i - 1]} 0 ${boxes[i]} 0;`);
    inputs.push(boxes[1]);
  }
  lines.push('#N canvas 0 0 360 200 tuner 0;', '#X obj 20 20 inlet~;', '#X obj 20 50 kestrum/tuner~;',
    '#X msg 20 80 pitch \\$1;', '#X msg 120 80 found \\$1;', `#X obj 20 110 s ${TUNER};`,
    `#X obj 200 20 r ${TUNER_ON};`, '#X obj 200 50 switch~;',
    '#X connect 0 0 1 0;', '#X connect 1 0 2 0;', '#X connect 1 1 3 0;', '#X connect 2 0 4 0;',
    '#X connect 3 0 4 0;', '#X connect 5 0 6 0;', '#X restore 20 150 pd tuner;');
  wires.push(`#X connect ${inputs[0]} 0 ${n++} 0;`);
  return [...lines, ...wires].join('\n') + '\n';
}
