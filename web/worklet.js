// The board in the audio thread: an AudioWorkletProcessor running the
// WebAssembly build through the layer. Messages from the page (controls,
// bypasses) arrive on its port between blocks; nothing here waits, locks
// or allocates per block.
//
// Copyright (c) 2026, the kestrum developers. BSD-3-Clause.
import createKestrumWasm from './dist/kestrum-wasm.mjs';
import { Kestrum } from './kestrum.js';

// The worklet scope has no performance clock; libpd asks for the time
// only outside the audio path, and the context's clock will do.
if (typeof globalThis.performance === 'undefined')
  globalThis.performance = { now: () => currentTime * 1000 };

class KestrumBoard extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const { wasmModule, wasmBinary, patch, settings } = options.processorOptions;
    this.k = null;
    this.queue = [];
    this.port.onmessage = (e) => (this.k ? this.apply(e.data) : this.queue.push(e.data));
    Kestrum.create(createKestrumWasm, { wasmModule, wasmBinary, rate: sampleRate })
      .then((k) => {
        const said = k.open('board.pd', patch);
        this.k = k;
        for (const s of settings || []) this.apply(s);
        for (const s of this.queue) this.apply(s);
        this.queue = null;
        this.port.postMessage({ type: 'ready', console: said + k.takeConsole(), rate: sampleRate });
      })
      .catch((err) => this.port.postMessage({ type: 'error', message: String(err && err.stack || err) }));
  }

  apply(m) {
    if (m.type === 'send') this.k.send(m.receiver, m.value);
  }

  process(inputs, outputs) {
    const out = outputs[0];
    if (this.k && out.length) {
      this.k.process(inputs[0] || [], out, out[0].length);
      if (this.k.hasConsole()) this.port.postMessage({ type: 'console', text: this.k.takeConsole() });
    }
    return true;
  }
}

registerProcessor('kestrum-board', KestrumBoard);
