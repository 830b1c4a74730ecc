// The board's controls as a player sets them on examples/pedalboard.pd:
// each pedal's sliders with the board's names, units, ranges and defaults
// (scripts/pedalboard.py's table), what each sends its object (`to`: a
// selector, through the conversion objects), each pedal's level, and the
// output level before the limiter. The page's face, its presets, its URL
// and its MIDI are all made from this list, so a control added here is on
// the page with nothing else to write.
//
// Copyright (c) 2026, the kestrum developers. BSD-3-Clause.

const DB = ['+ 100', 'dbtorms'];        // dB(FS) to a gain (dbtorms counts 1 as 100)
const PERCENT = ['* 0.01'];
const level = (d) => ({ name: 'level', label: 'Level', unit: 'dB', min: -24, max: 11, default: d, step: 0.5, gain: true });

export const BOARD = [
  {
    id: 'gate', name: 'Noise gate', cls: 'noisegate~', main: 'threshold',
    about: 'Mutes the signal after it has stayed below the threshold for the hold time, fading out.',
    controls: [
      { name: 'threshold', label: 'Threshold', unit: 'dBFS', min: -90, max: -10, default: -66, step: 1, sel: 'threshold', convert: DB },
      { name: 'hold', label: 'Hold', unit: 'ms', min: 0, max: 500, default: 150, step: 1, sel: 'hold' },
      { name: 'fade', label: 'Fade', unit: 'ms', min: 0, max: 100, default: 20, step: 1, sel: 'fade' },
    ],
    load: ['verbose 0'],
  },
  {
    id: 'drive', name: 'Overdrive', cls: 'overdrive~', main: 'boost',
    about: 'Boosts the signal and clips it hard at the clip level, at 4 times the rate between anti-aliasing filters.',
    controls: [
      { name: 'boost', label: 'Boost', unit: '%', min: 0, max: 1000, default: 300, step: 1, sel: 'fator' },
      { name: 'clip', label: 'Clip', unit: 'dBFS', min: -30, max: 0, default: 0, step: 0.5, sel: 'limiar', convert: DB },
      level(-9),
    ],
    load: ['oversample 4'],
  },
  {
    id: 'octave', name: 'Octave up', cls: 'octaverup~', main: 'level', after: ['hip~ 30', 'hip~ 30'],
    about: 'Full-wave rectifier: the note an octave up. Two 30 Hz high-pass filters take out the offset it leaves.',
    controls: [level(6)],
    load: [],
  },
  {
    id: 'flanger', name: 'Flanger', cls: 'flanger~', main: 'mix',
    about: 'Mixes the signal with a copy whose delay an LFO sweeps, read between samples, fed back.',
    controls: [
      { name: 'rate', label: 'Rate', unit: 'Hz', min: 1, max: 5, default: 1, step: 0.1, sel: 'frequenciaLFO' },
      { name: 'sweep', label: 'Sweep', unit: 'ms', min: 0, max: 2.4, default: 2.4, step: 0.1, sel: 'sweep' },
      { name: 'delay', label: 'Delay', unit: 'ms', min: 5, max: 10, default: 6, step: 0.1, sel: 'delay' },
      { name: 'feedback', label: 'Feedback', unit: '', min: -0.9, max: 0.9, default: 0.36, step: 0.01, sel: 'feedback' },
      { name: 'mix', label: 'Mix', unit: '%', min: 0, max: 100, default: 50, step: 1, sel: 'mix', convert: PERCENT },
      level(4.5),
    ],
    load: ['interpolate 1'],
  },
  {
    id: 'tremolo', name: 'Tremolo', cls: 'tremolo~', main: 'depth',
    about: 'The gain swings between 1 − depth and 1, once per cycle.',
    controls: [
      { name: 'rate', label: 'Rate', unit: 'Hz', min: 1, max: 15, default: 5, step: 0.1, sel: 'rate' },
      { name: 'depth', label: 'Depth', unit: '%', min: 0, max: 100, default: 50, step: 1, sel: 'depth', convert: PERCENT },
      level(2),
    ],
    load: [],
  },
  {
    id: 'echo', name: 'Echo', cls: 'eco~', main: 'mix',
    about: 'Adds echoes at the given spacing, each quieter by the feedback factor.',
    controls: [
      { name: 'time', label: 'Time', unit: 'ms', min: 50, max: 750, default: 300, step: 1, sel: 'atraso' },
      { name: 'feedback', label: 'Feedback', unit: '', min: 0, max: 0.7, default: 0.35, step: 0.01, sel: 'decaimento' },
      { name: 'mix', label: 'Mix', unit: '%', min: 0, max: 100, default: 60, step: 1, sel: 'wet', convert: PERCENT },
      level(-0.5),
    ],
    load: ['dry 1'],
  },
  {
    id: 'volume', name: 'Volume', cls: 'volumepedal~', main: 'volume',
    about: 'Gain at the end of the chain.',
    controls: [
      { name: 'volume', label: 'Volume', unit: '%', min: 0, max: 100, default: 100, step: 1, sel: 'volume', convert: PERCENT, ramp: true },
    ],
    load: [],
  },
];

// The output stage: its level, then the look-ahead limiter (never above
// -0.95 dBFS). No bypass, no MIDI.
export const OUTPUT = {
  id: 'output', name: 'Output', about: 'The output level, then a look-ahead limiter: no peak above −0.95 dBFS.',
  controls: [{ name: 'level', label: 'Level', unit: 'dB', min: -64, max: 6, default: -6, step: 0.5, gain: true }],
};

// The passive inlets the board's sliders reach (a float there, not a message).
export const INLETS = {
  'overdrive~': { limiar: 1, fator: 2 },
  'flanger~': { sweep: 1, delay: 2, frequenciaLFO: 3 },
  'eco~': { atraso: 1, decaimento: 2 },
  'volumepedal~': { volume: 1 },
};
