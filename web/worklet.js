// The board in the audio thread: an AudioWorkletProcessor running the
// WebAssembly build through the layer, fed by its input (the audio
// interface) or by a take it plays itself (play, stop, seek, loop), so
// that every control and bypass acts on what is heard at once. Messages
// from the page arrive on its port between blocks, and the tuner's reading
// goes back on it four times a second; nothing here waits, locks or
// allocates per block.
//
// Copyright (c) 2026, the kestrum developers. BSD-3-Clause.
import createKestrumWasm from './dist/kestrum-wasm.mjs';
import { Kestrum, BLOCK } from './kestrum.js';

// The worklet scope has no performance clock; libpd asks for the time
// only outside the audio path, and the context's clock will do.
if (typeof globalThis.performance === 'undefined')
  globalThis.performance = { now: () => currentTime * 1000 };

const SWITCH_SECONDS = 0.01;   // the take against the board: a 10 ms crossfade
const POSITION_EVERY = 0.05;   // the playing position, to the page
const TUNER_EVERY = 0.25;      // the tuner's reading, to the page: four times a second at most

class KestrumBoard extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const o = options.processorOptions;
    this.k = null;
    this.queue = [];
    this.receiver = o.receiver;
    this.take = null;             // { channels, frames }
    this.playing = false;
    this.loop = false;
    this.at = 0;                  // the next frame of the take
    this.wet = 1;                 // 1: the board, 0: the take as it is
    this.wetTo = 1;
    this.sinceTold = 0;
    this.inL = new Float32Array(BLOCK);
    this.inR = new Float32Array(BLOCK);
    this.outL = new Float32Array(BLOCK);
    this.outR = new Float32Array(BLOCK);
    this.tap = null;              // { channels, at } while the page records the output
    // the tuner's latest reading, told to the page at most every TUNER_EVERY
    this.tuner = { pitch: 0, found: 0, changed: false, since: 0 };
    this.hear = (name, selector, args) => {
      const t = this.tuner;
      if (selector === 'pitch') t.pitch = args[0];
      else if (selector === 'found') { t.found = args[0]; if (!t.found) t.pitch = 0; }
      else return;
      t.changed = true;
    };
    this.port.onmessage = (e) => (this.k ? this.apply(e.data) : this.queue.push(e.data));
    Kestrum.create(createKestrumWasm, { wasmModule: o.wasmModule, wasmBinary: o.wasmBinary, rate: sampleRate })
      .then((k) => {
        for (const [path, bytes] of o.data || []) k.keepFile(path, bytes);
        if (o.tuner) k.bind(o.tuner.name);
        const said = k.open(o.patchName, o.patch, o.files);
        if (o.tuner) k.send(o.tuner.on, 1);
        this.k = k;
        for (const [name, value] of o.settings || []) k.message(this.receiver, name, value);
        for (const m of this.queue) this.apply(m);
        this.queue = null;
        this.port.postMessage({ type: 'ready', console: said + k.takeConsole(), rate: sampleRate });
      })
      .catch((err) => this.port.postMessage({ type: 'error', message: String((err && err.stack) || err) }));
  }

  apply(m) {
    switch (m.type) {
      case 'control': this.k.message(this.receiver, m.name, m.value); break;
      case 'take':
        this.take = m.channels ? { channels: m.channels, frames: m.channels[0].length } : null;
        this.playing = false; this.at = 0;
        break;
      case 'play':
        if (!this.take) break;
        if (typeof m.from === 'number') this.at = Math.max(0, Math.min(this.take.frames, Math.floor(m.from)));
        if (this.at >= this.take.frames) this.at = 0;
        this.playing = true;
        this.tell();
        break;
      case 'stop': this.playing = false; this.tell(); break;
      case 'seek':
        if (this.take) this.at = Math.max(0, Math.min(this.take.frames - 1, Math.floor(m.frame)));
        this.tell();
        break;
      case 'loop': this.loop = !!m.on; break;
      case 'board': this.wetTo = m.on ? 1 : 0; break;
      case 'record': this.tap = { channels: [new Float32Array(m.frames), new Float32Array(m.frames)], at: 0 }; break;
      default: break;
    }
  }

  tell(ended = false) {
    this.sinceTold = 0;
    this.port.postMessage({ type: 'position', frame: this.at, playing: this.playing, ended });
  }

  // The take's next frames into the input block, from the input otherwise.
  feed(input, from, n) {
    const l = this.inL, r = this.inR;
    if (this.take) {
      const c = this.take.channels, tl = c[0], tr = c[1] || c[0];
      for (let i = 0; i < n; i++) {
        if (this.playing && this.at >= this.take.frames) {
          if (this.loop) this.at = 0;
          else { this.playing = false; this.tell(true); }
        }
        if (this.playing) { l[i] = tl[this.at]; r[i] = tr[this.at]; this.at++; } else l[i] = r[i] = 0;
      }
      return;
    }
    const a = input && input[0], b = input && (input[1] || input[0]);
    for (let i = 0; i < n; i++) { l[i] = a ? a[from + i] : 0; r[i] = b ? b[from + i] : 0; }
  }

  process(inputs, outputs) {
    const out = outputs[0];
    if (!this.k || !out.length) return true;
    const frames = out[0].length, oL = out[0], oR = out[1] || out[0];
    const fade = 1 / (SWITCH_SECONDS * sampleRate);
    for (let at = 0; at < frames; at += BLOCK) {
      this.feed(inputs[0], at, BLOCK);
      this.k.process([this.inL, this.inR], [this.outL, this.outR], BLOCK);
      for (let i = 0; i < BLOCK; i++) {
        if (this.wet !== this.wetTo) this.wet = this.wet < this.wetTo ? Math.min(this.wetTo, this.wet + fade) : Math.max(this.wetTo, this.wet - fade);
        const w = this.wet;
        oL[at + i] = w === 1 ? this.outL[i] : w * this.outL[i] + (1 - w) * this.inL[i];
        if (oR !== oL) oR[at + i] = w === 1 ? this.outR[i] : w * this.outR[i] + (1 - w) * this.inR[i];
      }
      if (this.tap) this.record(oL, oR, at);
    }
    if (this.k.hasConsole()) this.port.postMessage({ type: 'console', text: this.k.takeConsole() });
    this.k.heard(this.hear);
    const t = this.tuner;
    t.since += frames;
    if (t.changed && t.since >= TUNER_EVERY * sampleRate) {
      this.port.postMessage({ type: 'tuner', pitch: t.pitch, found: t.found });
      t.changed = false; t.since = 0;
    }
    this.sinceTold += frames;
    if (this.playing && this.sinceTold >= POSITION_EVERY * sampleRate) this.tell();
    return true;
  }

  // The page's own checks: the output as heard, a stretch of it.
  record(oL, oR, at) {
    const t = this.tap, n = Math.min(BLOCK, t.channels[0].length - t.at);
    t.channels[0].set(oL.subarray(at, at + n), t.at);
    t.channels[1].set(oR.subarray(at, at + n), t.at);
    t.at += n;
    if (t.at >= t.channels[0].length) {
      this.port.postMessage({ type: 'recorded', channels: t.channels }, t.channels.map((c) => c.buffer));
      this.tap = null;
    }
  }
}

registerProcessor('kestrum-board', KestrumBoard);
