// The JavaScript layer over the WebAssembly build (kestrum-wasm.js): one
// libpd with kestrum's classes, a patch opened from its text, files it
// reads (a cabinet's response) kept beside it, controls and bypasses set by
// name, what the patch sends to a few bound names (a tuner's pitch) heard
// back, and audio processed in blocks. Runs in an AudioWorklet, a page or
// node alike; nothing here allocates per block.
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
    this.views();
    this.bound = [];              // the bound names, by number
    this.names = [];              // selectors and symbols heard, by number (read once each)
    this.args = [];               // a message's atoms, the same array for every message
    this.m.FS.mkdirTree('/patches');
  }

  // The views of the audio buffers and the messages heard. The memory grows
  // only while objects are made (a looper's minute of loop), never while
  // audio runs: the views are made again once it has.
  views() {
    const m = this.m, n = this.maxTicks * BLOCK * CHANNELS, buffer = m.HEAPF32.buffer;
    this.heap = buffer;
    this.inView = new Float32Array(buffer, m._kw_in_buffer(), n);
    this.outView = new Float32Array(buffer, m._kw_out_buffer(), n);
    this.heardInts = new Int32Array(buffer, m._kw_heard_words(), 4096);
    this.heardFloats = new Float32Array(buffer, m._kw_heard_words(), 4096);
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

  // A file the patch reads while it runs (a cabinet's response), kept in
  // the memory file system. The file system is laid out as the repository:
  // patches open in /patches (as the board in examples/), so the board's
  // "../cabinets/cab-4x12-closed-48000.wav" is the path "cabinets/…" here.
  keepFile(path, bytes) {
    if (!/^([\w.~-]+\/)*[\w.~-]+$/.test(path) || path.split('/').some((p) => /^\.+$/.test(p)))
      throw new Error(`not a plain path: ${path}`);
    const dir = path.includes('/') ? `/${path.slice(0, path.lastIndexOf('/'))}` : '/';
    this.m.FS.mkdirTree(dir);
    this.m.FS.writeFile(`/${path}`, bytes);
  }

  // What the patch sends to `name` is heard from now on (see heard()).
  bind(name) {
    const n = this.m.ccall('kw_bind', 'number', ['string'], [name]);
    if (n < 0) throw new Error(`cannot listen to ${name}`);
    this.bound[n] = name;
    return n;
  }

  // The messages heard since the last call, each to f(name, selector, args,
  // block): args the atoms (numbers as 32-bit floats, symbols as strings; the
  // same array every call, so keep a copy), block the block it came in
  // (counted from the patch's opening). Returns how many were lost (the
  // layer keeps 16 kB of them between calls).
  heard(f) {
    const m = this.m, n = m._kw_heard_length();
    if (n === 0 && m._kw_heard_lost() === 0) return 0;
    if (m.HEAPF32.buffer !== this.heap) this.views();
    const w = this.heardInts, x = this.heardFloats, args = this.args;
    for (let i = 0; i < n;) {
      const argc = w[i + 3];
      args.length = argc;
      for (let a = 0; a < argc; a++) args[a] = w[i + 4 + 2 * a] === 0 ? x[i + 5 + 2 * a] : this.nameOf(w[i + 5 + 2 * a]);
      f(this.bound[w[i + 1]], this.nameOf(w[i + 2]), args, w[i]);
      i += 4 + 2 * argc;
    }
    const lost = m._kw_heard_lost();
    m._kw_heard_clear();
    return lost;
  }

  nameOf(k) {
    if (k < 0) return '';
    if (this.names[k] === undefined) this.names[k] = this.m.UTF8ToString(this.m._kw_name(k));
    return this.names[k];
  }

  // A float to a receive name in the patch.
  send(name, value) {
    this.m.ccall('kw_float', 'number', ['string', 'number'], [name, value]);
  }

  // "<selector> <value>" to a receive name: [; receiver selector value(.
  message(name, selector, value) {
    this.m.ccall('kw_message', 'number', ['string', 'string', 'number'], [name, selector, value]);
  }

  // Messages in Pd's text, as a message box sends them after a semicolon:
  // "cab set cab-1x12", several apart by semicolons.
  text(t) {
    this.m.ccall('kw_text', null, ['string'], [t]);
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
    const m = this.m;
    if (m.HEAPF32.buffer !== this.heap) this.views();
    const inV = this.inView, outV = this.outView;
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
