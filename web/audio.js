// The board as an AudioWorkletNode in a context, ready once libpd has
// opened the board in the audio thread; what the player and the live
// input share. The module is compiled on the page's thread and handed
// over, so the audio thread does not compile it.
//
// Copyright (c) 2026, the kestrum developers. BSD-3-Clause.
import { CONTROLS, sentToPatch, RECEIVER, TUNER, TUNER_ON } from './board.js';

// The controls a board just opened needs to be as the page stands: those
// not at their defaults (the board is at its defaults when it opens, and a
// value sent moves its slider, which gives the value again as the slider
// holds it: sent at the default, flanger-feedback 0.36 would come back as
// the slider's nearest step, not as the board's own default).
export function patchSettings(settings) {
  return CONTROLS.filter(sentToPatch).filter((c) => settings.get(c.name) !== c.default).map((c) => [c.name, settings.get(c.name)]);
}

export async function boardNode(ctx, code, settings, { source, log }) {
  await ctx.audioWorklet.addModule('worklet.js');
  const options = (wasm) => ({
    numberOfInputs: source === 'input' ? 1 : 0, numberOfOutputs: 1, outputChannelCount: [2],
    channelCount: 2, channelCountMode: 'explicit', channelInterpretation: 'speakers',
    processorOptions: { ...wasm, patchName: code.patchName, patch: code.patch, files: code.files,
      receiver: RECEIVER, settings: patchSettings(settings),
      data: code.data, tuner: { name: TUNER, on: TUNER_ON } },
  });
  // a browser that cannot hand a compiled module to a worklet gets the bytes
  let node;
  try {
    node = new AudioWorkletNode(ctx, 'kestrum-board', options({ wasmModule: code.wasmModule }));
    document.body.dataset.wasm = 'compiled module';
  } catch (e) {
    node = new AudioWorkletNode(ctx, 'kestrum-board', options({ wasmBinary: code.wasmBinary }));
    document.body.dataset.wasm = 'bytes';
  }
  const handlers = new Map();
  await new Promise((resolve, reject) => {
    node.port.onmessage = (e) => {
      const m = e.data;
      if (m.type === 'ready') { log(m.console); resolve(); }
      else if (m.type === 'error') reject(new Error(m.message));
      else if (m.type === 'console') log(m.text);
    };
  });
  node.port.onmessage = (e) => {
    const m = e.data;
    if (m.type === 'console') log(m.text);
    const h = handlers.get(m.type);
    if (h) h(m);
  };
  return {
    node,
    on(type, f) { handlers.set(type, f); },
    send(m, transfer) { node.port.postMessage(m, transfer || []); },
    control(name, value) { node.port.postMessage({ type: 'control', name, value }); },
    // the output as heard, `frames` of it (the page's checks)
    record(frames) {
      return new Promise((resolve) => {
        handlers.set('recorded', (m) => { handlers.delete('recorded'); resolve(m.channels); });
        node.port.postMessage({ type: 'record', frames });
      });
    },
  };
}
