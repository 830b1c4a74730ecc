// The pedalboard as the page and the patch generator both see it: the
// pedals in the board's order (examples/pedalboard.pd), the object(s) in
// each, and the controls its face shows, with English names and units.
// Values come from examples/pedalboard-defaults.txt at build time
// (board.json); the ranges are those of the board's sliders.
//
// A control reaches its object either through an inlet (inlet: k, as the
// board's face wires it) or as a message to the left inlet (message: true).
// Controls with hidden: true are set by the defaults and not shown.
//
// Copyright (c) 2026, the kestrum developers. BSD-3-Clause.

export const PEDALS = [
  {
    id: 'gate', cls: 'noisegate~', name: 'Noise gate', objects: ['noisegate~'],
    about: 'Mutes the signal after it has stayed below the threshold for the hold time, fading out.',
    controls: [
      { sel: 'threshold', message: true, label: 'Threshold', unit: 'RMS', min: 0, max: 0.0316, step: 0.00001, db: true },
      { sel: 'hold', message: true, label: 'Hold', unit: 'ms', min: 0, max: 500, step: 1 },
      { sel: 'fade', message: true, label: 'Fade', unit: 'ms', min: 0, max: 100, step: 1 },
      { sel: 'verbose', message: true, hidden: true },
    ],
  },
  {
    id: 'drive', cls: 'overdrive~', name: 'Overdrive', objects: ['overdrive~'],
    about: 'Boosts the signal and clips it hard at the clip level, at 4 times the rate between anti-aliasing filters.',
    controls: [
      { sel: 'fator', inlet: 2, label: 'Boost', unit: '%', min: 0, max: 1000, step: 1 },
      { sel: 'limiar', inlet: 1, label: 'Clip level', unit: 'peak', min: 0.0316, max: 1, step: 0.001, db: true },
      { sel: 'oversample', message: true, hidden: true },
    ],
  },
  {
    id: 'octave', cls: 'octaverup~', name: 'Octave up', objects: ['octaverup~', 'hip~ 30', 'hip~ 30'],
    about: 'Full-wave rectifier: the note an octave up. Two 30 Hz high-pass filters take out the offset it leaves.',
    controls: [],
  },
  {
    id: 'flanger', cls: 'flanger~', name: 'Flanger', objects: ['flanger~'],
    about: 'Mixes the signal with a copy whose delay an LFO sweeps, read between samples, fed back.',
    controls: [
      { sel: 'frequenciaLFO', inlet: 3, label: 'LFO rate', unit: 'Hz', min: 1, max: 5, step: 0.1 },
      { sel: 'sweep', inlet: 1, label: 'Sweep', unit: 'ms', min: 0, max: 2.4, step: 0.1 },
      { sel: 'delay', inlet: 2, label: 'Delay', unit: 'ms', min: 5, max: 10, step: 0.1 },
      { sel: 'feedback', message: true, label: 'Feedback', unit: '×', min: -0.9, max: 0.9, step: 0.01 },
      { sel: 'mix', message: true, label: 'Mix', unit: '× wet', min: 0, max: 1, step: 0.01 },
      { sel: 'interpolate', message: true, hidden: true },
    ],
  },
  {
    id: 'tremolo', cls: 'tremolo~', name: 'Tremolo', objects: ['tremolo~'],
    about: 'The gain swings between 1 − depth and 1, once per cycle.',
    controls: [
      { sel: 'rate', message: true, label: 'Rate', unit: 'Hz', min: 1, max: 15, step: 0.1 },
      { sel: 'depth', message: true, label: 'Depth', unit: '×', min: 0, max: 1, step: 0.01 },
    ],
  },
  {
    id: 'echo', cls: 'eco~', name: 'Echo', objects: ['eco~'],
    about: 'Adds echoes at the given spacing, each quieter by the feedback factor.',
    controls: [
      { sel: 'atraso', inlet: 1, label: 'Time', unit: 'ms', min: 50, max: 750, step: 1 },
      { sel: 'decaimento', inlet: 2, label: 'Feedback', unit: '×', min: 0, max: 0.7, step: 0.01 },
      { sel: 'wet', message: true, label: 'Mix', unit: '× wet', min: 0, max: 1, step: 0.01 },
      { sel: 'dry', message: true, hidden: true },
    ],
  },
  {
    id: 'volume', cls: 'volumepedal~', name: 'Volume', objects: ['volumepedal~'],
    about: 'Gain at the end of the chain.',
    controls: [
      { sel: 'volume', inlet: 1, label: 'Gain', unit: '×', min: 0, max: 1, step: 0.01, db: true },
    ],
  },
];

// The receive name of a pedal's control, or of its bypass ('bypass').
export function receiver(pedalId, sel) {
  return `kw-${pedalId}-${sel}`;
}

// Bypass crossfade time, as the board's crossfade~.
export const CROSSFADE_MS = 10;

// Reads pedalboard-defaults.txt ("<class> <selector> <value>;" a line):
// a list of {pedal, sel, value} in file order. Throws on anything the
// board does not know, so the page cannot drift from the board unseen.
export function parseDefaults(text) {
  const out = [];
  text.split('\n').forEach((raw, n) => {
    const line = raw.trim();
    if (!line) return;
    const m = /^(\S+)\s+(\S+)\s+(\S+)\s*;$/.exec(line);
    if (!m) throw new Error(`defaults line ${n + 1}: not "<class> <selector> <value>;": ${line}`);
    const pedal = PEDALS.find((p) => p.cls === m[1]);
    if (!pedal) throw new Error(`defaults line ${n + 1}: unknown class ${m[1]}`);
    if (!pedal.controls.some((c) => c.sel === m[2]))
      throw new Error(`defaults line ${n + 1}: ${m[1]} has no control ${m[2]}`);
    if (!/^[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$/.test(m[3]))
      throw new Error(`defaults line ${n + 1}: not a number: ${m[3]}`);
    out.push({ pedal: pedal.id, sel: m[2], text: m[3], value: Math.fround(Number(m[3])) });
  });
  return out;
}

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
    const r = p.obj(`r ${receiver(pedal.id, c.sel)}`);
    if (c.message) {
      const m = p.msg(`${c.sel} \\$1`);
      p.connect(r, 0, m, 0);
      p.connect(m, 0, first, 0);
    } else {
      p.connect(r, 0, first, c.inlet);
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
    const m = p.msg(defaults.map((d) => `\\; ${receiver(d.pedal, d.sel)} ${d.text}`).join(' '));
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
