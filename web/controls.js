// The board's controls as the page shows and keeps them, read from the
// table of controls (controls.txt, as dist/controls.js at build time): each
// pedal of examples/pedalboard~.pd with its title, colour, main control and
// its controls in the board's names, units, ranges and defaults; the
// output stage apart. The page's face, its presets, its address and its
// MIDI are all made from these lists, so a control or pedal added to the
// table is on the page with nothing else to write.
//
// Copyright (c) 2026, the kestrum developers. BSD-3-Clause.
import { TABLE } from './dist/controls.js';

const spaced = (t) => (t || '').replace(/_/g, ' ');
const capital = (t) => t.charAt(0).toUpperCase() + t.slice(1);

// A pedal's controls a player sets (sliders and toggles; the fixed ones
// the board sends itself at load).
function controlsOf(pedal) {
  return TABLE.controls.filter((c) => c.pedal === pedal.name && c.kind !== 'fixed').map((c) => ({
    name: c.name, kind: c.kind, label: capital(spaced(c.label || c.name)), unit: c.unit || '',
    min: Number(c.low), max: Number(c.high), default: Number(c.default), step: Number(c.step),
    preset: c.preset === 'yes',
  }));
}

const pedalOf = (p) => ({
  id: p.name, cls: p.cls, name: spaced(p.title), about: p.about, colour: p.colour, main: p.main,
  controls: controlsOf(p),
});

// The pedals in the order the signal runs through them.
export const BOARD = TABLE.pedals.filter((p) => p.cls).map(pedalOf);

// The output stage: its level, then the look-ahead limiter. No bypass, no MIDI.
export const OUTPUT = pedalOf(TABLE.pedals.find((p) => !p.cls));

// The tempo (the desktop board's tap, BPM and note values): kept in the
// presets as the desktop board keeps it; not on the page's face.
const tempo = TABLE.pedals.find((p) => p.name === 'tempo');
export const TEMPO = tempo ? pedalOf(tempo) : null;
