// The JavaScript layer over the WebAssembly build (kestrum-wasm.js): one
// libpd with kestrum's seven classes, a patch opened from its text, controls
// and bypasses set by name, and audio processed in blocks. Runs in an
// AudioWorklet, a page or node alike; nothing here allocates per block.
//
// Copyright (c) 2026, the kestrum developers. BSD-3-Clause.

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

  // Starts libpd again at another rate (the patch open is closed first:
  // open it again).
  setRate(rate) {
    this.m._kw_close();
    if (this.m._kw_init(rate | 0) !== 0) throw new Error(`libpd did not start at ${rate} Hz`);
    this.rate = rate;
    this.takeConsole();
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

  // Writes a patch's text under the given name, and the abstractions it
  // uses beside it (files: { 'crossfade~.pd': text, ... }), and opens it in
  // place of the patch open before. Pd reads every file while the patch
  // opens, so none of them stays in the memory file system afterwards.
  // Returns what the console said while it opened.
  open(name, text, files = {}) {
    const all = { ...files, [name]: text };
    for (const [n, t] of Object.entries(all)) {
      if (!/^[\w.~-]+$/.test(n)) throw new Error(`not a plain file name: ${n}`);
      this.m.FS.writeFile(`/patches/${n}`, t);
    }
    let ok;
    try {
      ok = this.m.ccall('kw_open', 'number', ['string', 'string'], [name, '/patches']) === 0;
    } finally {
      for (const n of Object.keys(all)) this.m.FS.unlink(`/patches/${n}`);
    }
    const said = this.takeConsole();
    if (!ok) throw new Error(`cannot open ${name}: ${said}`);
    return said;
  }

  // The files left in the memory file system's patch folder (none).
  patchFiles() { return this.m.FS.readdir('/patches').filter((n) => n !== '.' && n !== '..'); }

  // A float to a receive name in the patch.
  send(name, value) {
    this.m.ccall('kw_float', 'number', ['string', 'number'], [name, value]);
  }

  // "<selector> <value>" to a receive name: [; receiver selector value(.
  message(name, selector, value) {
    this.m.ccall('kw_message', 'number', ['string', 'string', 'number'], [name, selector, value]);
  }

  // Processes frames (a multiple of 64; frames past the last whole block
  // are not written) from the input channels to the output channels
  // (arrays of Float32Array), starting at offset in each. One input
  // channel feeds both of the patch's; a missing one is silence. Never
  // more frames than every array holds past the offset, whatever `frames`
  // says (Infinity: what the arrays hold; NaN or below 0: none). An input sample
  // that is NaN or infinite enters as 0: Pd's filters and the bypass's
  // multiplication by 0 would keep it forever. Returns the frames done.
  process(inputs, outputs, frames, offset = 0) {
    const inV = this.inView, outV = this.outView, m = this.m;
    const l = inputs.length > 0 ? inputs[0] : null;
    const r = inputs.length > 1 ? inputs[1] : l;
    let room = frames > 0 ? frames : 0;
    for (const a of [l, r, ...outputs]) if (a) room = Math.min(room, a.length - offset);
    if (!(room < Infinity)) room = 0;   // nothing to bound it by: nothing to do
    const total = Math.max(0, Math.floor(room / BLOCK) * BLOCK);
    let done = 0;
    while (done < total) {
      const n = Math.min(this.maxTicks * BLOCK, total - done);
      const at = offset + done;
      for (let i = 0; i < n; i++) {
        const a = l ? l[at + i] : 0, b = r ? r[at + i] : 0;
        inV[2 * i] = a - a === 0 ? a : 0;       // false for NaN and both infinities
        inV[2 * i + 1] = b - b === 0 ? b : 0;
      }
      m._kw_process(n / BLOCK);
      for (let c = 0; c < outputs.length && c < CHANNELS; c++) {
        const o = outputs[c];
        for (let i = 0; i < n; i++) o[at + i] = outV[2 * i + c];
      }
      done += n;
    }
    return done;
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
