// MIDI, as on the desktop board: learn binds the next controller moved to
// a pedal's main control (0 … 127 over its range) and the next note on to
// its bypass (each note on switches it); program change 1 … 8 recalls a
// preset. The bindings are part of the setting (`<pedal>-<main>-cc`,
// `<pedal>-note`), so presets keep them. Channels are not told apart.
//
// Copyright (c) 2026, the kestrum developers. BSD-3-Clause.
import { BOARD } from './controls.js';
import { PRESET_SLOTS } from './board.js';

export class Midi {
  constructor(settings, { onLearn, onRecall, onStatus }) {
    this.settings = settings;
    this.learning = null;      // the pedal whose learn is on
    this.onLearn = onLearn;
    this.onRecall = onRecall;
    this.onStatus = onStatus;
    this.access = null;
  }

  // Asks the browser for its MIDI inputs, and listens to every one (and to
  // any plugged in later).
  async start() {
    if (!navigator.requestMIDIAccess) { this.onStatus('This browser has no Web MIDI.'); return false; }
    try {
      this.access = await navigator.requestMIDIAccess();
    } catch (e) {
      this.onStatus(`MIDI was refused: ${e.message || e}`);
      return false;
    }
    const listen = () => {
      const names = [];
      for (const input of this.access.inputs.values()) {
        input.onmidimessage = (e) => this.receive(e.data);
        names.push(input.name || 'an input');
      }
      this.onStatus(names.length ? `MIDI from ${names.join(', ')}.` : 'MIDI is on; no input is connected.');
    };
    this.access.onstatechange = listen;
    listen();
    return true;
  }

  learn(id) {
    this.learning = this.learning === id ? null : id;
    this.onLearn(this.learning);
  }

  receive(data) {
    if (!data || data.length < 2) return;
    const kind = data[0] & 0xf0, a = data[1], b = data.length > 2 ? data[2] : 0;
    if (kind === 0xb0) this.controller(a, b);
    else if (kind === 0x90 && b > 0) this.note(a);
    else if (kind === 0xc0 && a < PRESET_SLOTS) this.onRecall(a);   // program 1 … 8 is 0 … 7 on the wire
  }

  controller(number, value) {
    if (this.learning) {
      const p = BOARD.find((q) => q.id === this.learning);
      this.settings.set(`${p.id}-${p.main}-cc`, number, 'midi');
      this.learn(this.learning);   // learning ends
    }
    for (const p of BOARD) {
      if (this.settings.get(`${p.id}-${p.main}-cc`) !== number) continue;
      const c = p.controls.find((x) => x.name === p.main);
      // over the binding's range, as the desktop board: a logarithmic
      // slider (the drive's boost) on its own scale
      const lo = this.settings.get(`${p.id}-${p.main}-cc-low`) ?? c.min;
      const hi = this.settings.get(`${p.id}-${p.main}-cc-high`) ?? c.max;
      const v = c.kind === 'log' ? lo * (hi / lo) ** (value / 127) : lo + (value / 127) * (hi - lo);
      this.settings.set(`${p.id}-${p.main}`, v, 'midi');
    }
  }

  note(pitch) {
    // as on the desktop board, the note that binds only binds
    if (this.learning) {
      this.settings.set(`${this.learning}-note`, pitch, 'midi');
      this.learn(this.learning);
      return;
    }
    for (const p of BOARD)
      if (this.settings.get(`${p.id}-note`) === pitch)
        this.settings.set(`${p.id}-bypass`, this.settings.get(`${p.id}-bypass`) ? 0 : 1, 'midi');
  }
}
