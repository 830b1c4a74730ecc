// The JavaScript layer over the WebAssembly build (kestrum-wasm.js): one
// libpd with kestrum's seven classes, a patch opened from its text, controls
// and bypasses set by name, and audio processed in blocks. Runs in an
// AudioWorklet, a page or node alike; nothing here allocates per block.
//
// Copyright (c) 2026, the kestrum developers. BSD-3-Clause.

import { receiver } from './pedals.js';

export const BLOCK = 64;     // Pd's block
export const CHANNELS = 2;

export class Kestrum {
  // factory: the module factory from kestrum-wasm.js; wasmModule: the
  // compiled WebAssembly.Module (so a worklet need not compile), or
  // wasmBinary: its .wasm bytes; rate: the sample rate.
  static async create(factory, { wasmModule, wasmBinary, rate, print }) {
    const options = { print: print || (() => {}), printErr: print || (() => {}) };
    if (wasmModule) {
      options.instantiateWasm = (imports, done) => {
        WebAssembly.instantiate(wasmModule, imports).then((instance) => done(instance, wasmModule));
        return {};
      };
    } else {
      options.wasmBinary = wasmBinary;
    }
    const m = await factory(options);
    if (m._kw_init(rate | 0) !== 0) throw new Error(`libpd did not start at ${rate} Hz`);
    const k = new Kestrum(m);
    k.rate = rate;
    k.takeConsole();
    return k;
  }

  constructor(m) {
    this.m = m;
    this.maxTicks = m._kw_max_ticks();
    const n = this.maxTicks * BLOCK * CHANNELS;
    // The memory never grows (the build fixes its size), so these views stay valid.
    this.inView = new Float32Array(m.HEAPF32.buffer, m._kw_in_buffer(), n);
    this.outView = new Float32Array(m.HEAPF32.buffer, m._kw_out_buffer(), n);
    this.m.FS.mkdirTree('/patches');
  }

  // Writes a patch's text under the given name and opens it in place of the
  // patch open before. Returns what the console said while it opened.
  open(name, text) {
    this.m.FS.writeFile(`/patches/${name}`, text);
    const ok = this.m.ccall('kw_open', 'number', ['string', 'string'], [name, '/patches']) === 0;
    const said = this.takeConsole();
    if (!ok) throw new Error(`cannot open ${name}: ${said}`);
    return said;
  }

  // A float to a receive name in the patch.
  send(name, value) {
    this.m.ccall('kw_float', 'number', ['string', 'number'], [name, value]);
  }

  // A pedal's control by the board's name, in the board's units
  // (controls.txt), e.g. set('drive', 'clip', -6) for -6 dBFS.
  set(pedalId, name, value) { this.send(receiver(pedalId, name), value); }

  // Bypass a pedal (true) or put it back in the chain: a 10 ms crossfade.
  // With now, at once (no fade): for a render that starts bypassed.
  bypass(pedalId, on, now = false) {
    this.send(receiver(pedalId, now ? 'bypass-now' : 'bypass'), on ? 1 : 0);
  }

  // Processes frames (a multiple of 64; frames past the last whole block
  // are not written) from the input channels to the
  // output channels (arrays of Float32Array). One input channel feeds
  // both of the patch's; a missing one is silence. Offsets let a caller
  // walk a long buffer without making subarrays.
  process(inputs, outputs, frames, offset = 0) {
    const inV = this.inView, outV = this.outView, m = this.m;
    let done = 0;
    while (done < frames) {
      const ticks = Math.min(this.maxTicks, (frames - done) / BLOCK) | 0;
      if (ticks === 0) break;   // a ragged end is left as it is: never loop on it
      const n = ticks * BLOCK;
      const l = inputs.length > 0 ? inputs[0] : null;
      const r = inputs.length > 1 ? inputs[1] : l;
      const at = offset + done;
      for (let i = 0; i < n; i++) {
        inV[2 * i] = l ? l[at + i] : 0;
        inV[2 * i + 1] = r ? r[at + i] : 0;
      }
      m._kw_process(ticks);
      for (let c = 0; c < outputs.length && c < CHANNELS; c++) {
        const o = outputs[c];
        for (let i = 0; i < n; i++) o[at + i] = outV[2 * i + c];
      }
      done += n;
    }
  }

  // Is there console text waiting? (cheap: no string is made)
  hasConsole() { return this.m._kw_console_length() > 0 || this.m._kw_console_lost() > 0; }

  // The console text since the last call, then cleared.
  takeConsole() {
    const m = this.m;
    let s = m.UTF8ToString(m._kw_console_text(), m._kw_console_length());
    const lost = m._kw_console_lost();
    if (lost) s += `(${lost} console lines dropped)\n`;
    m._kw_console_clear();
    return s;
  }
}
