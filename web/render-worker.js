// The take's keeper and renderer, off the page's thread: it reads a WAV
// file in slices (or takes the channels the page decoded), keeps the take,
// hands the player a copy, and renders it through the board (the same
// WebAssembly and patch as the live path, one instance for every render)
// straight into the WAV file the player downloads (one buffer, used again
// by every render), with progress. Nothing the page does waits for it.
//
// Copyright (c) 2026, the kestrum developers. BSD-3-Clause.
import createKestrumWasm from './dist/kestrum-wasm.mjs';
import { Kestrum, BLOCK } from './kestrum.js';
import { sniff, wavDecode } from './decode.js';
import { WavWriter } from './wav.js';

const SLICE_BYTES = 4 << 20;      // a WAV is read 4 MiB at a time
const CHUNK = 64 * BLOCK;         // frames a render step processes
const PEAK_COLUMNS = 1200;        // a picture's columns, min and max each

let take = null;                  // { channels, rate, frames }
let board = null;                 // { k, patchName, patch, files }
let code = null;                  // the compiled module and the patch, from the page
const wav = new WavWriter();     // the last render, as the file the player downloads
let loading = 0, rendering = 0;   // the newest load and render; older loops stop

const say = (m, transfer) => postMessage(m, transfer || []);
const pause = () => new Promise((r) => setTimeout(r, 0));

// Min and max per column, for the page's pictures (a few kB).
function peaks(channels, frames) {
  const cols = Math.max(1, Math.min(PEAK_COLUMNS, frames)), per = frames / cols;
  const lo = new Float32Array(cols), hi = new Float32Array(cols);
  const x = channels[0];
  for (let c = 0; c < cols; c++) {
    let a = 0, b = 0;
    for (let i = Math.floor(c * per), e = Math.floor((c + 1) * per); i < e; i++) {
      const v = x[i];
      if (v < a) a = v;
      if (v > b) b = v;
    }
    lo[c] = a; hi[c] = b;
  }
  return { lo, hi };
}

function peakOf(channels, frames) {
  let p = 0;
  for (const x of channels) for (let i = 0; i < frames; i++) { const a = Math.abs(x[i]); if (a > p) p = a; }
  return p;
}

// A WAV file read here, slice by slice, as far as it goes.
async function readWav(file, id) {
  const head = new Uint8Array(await file.slice(0, 1 << 16).arrayBuffer());
  const info = sniff(head, file.size);
  if (info.problem) return { info };
  const frames = info.framesPresent, ch = Math.min(info.channels, 2);
  const channels = Array.from({ length: ch }, () => new Float32Array(frames));
  const perSlice = Math.max(1, Math.floor(SLICE_BYTES / info.frameBytes));
  for (let at = 0; at < frames; at += perSlice) {
    if (id !== loading) return null;
    const n = Math.min(perSlice, frames - at), from = info.dataAt + at * info.frameBytes;
    const bytes = new Uint8Array(await file.slice(from, from + n * info.frameBytes).arrayBuffer());
    wavDecode(info, bytes, from, at, n, channels, at);
    say({ type: 'progress', id, what: 'reading', done: at + n, of: frames });
  }
  return { info, channels };
}

async function load(m, id) {
  take = null;
  let info = m.info, channels = m.channels;
  if (m.file) {
    const r = await readWav(m.file, id);
    if (!r) return;
    if (!r.channels) { say({ type: 'loaded', id, problem: r.info.problem, info: r.info }); return; }
    ({ info, channels } = r);
  }
  const frames = channels[0].length;
  take = { channels, rate: info.rate, frames };
  // the player's own copy, so this one stays for the renders
  const copy = channels.map((c) => c.slice());
  say({ type: 'loaded', id, info, frames, rate: info.rate, channelCount: channels.length,
    peaks: peaks(channels, frames), peak: peakOf(channels, frames), copy }, copy.map((c) => c.buffer));
}

async function boardAt(rate) {
  if (!board) {
    const k = await Kestrum.create(createKestrumWasm, { wasmModule: code.wasmModule, wasmBinary: code.wasmBinary, rate });
    for (const [path, bytes] of code.data || []) k.keepFile(path, bytes);
    board = { k };
  } else if (board.k.rate !== rate) board.k.setRate(rate);
  // a fresh board every render: the patch opened again from its text
  board.k.open(code.patchName, code.patch, code.files);
  return board.k;
}

async function render(m, id) {
  if (!take) { say({ type: 'rendered', id, problem: 'no take' }); return; }
  const { channels, rate, frames } = take;
  const k = await boardAt(rate);
  for (const [name, value] of m.settings) k.message(code.receiver, name, value);
  const outCh = channels.length;
  const l = new Float32Array(CHUNK), r = new Float32Array(CHUNK);
  const inL = new Float32Array(CHUNK), inR = new Float32Array(CHUNK);
  wav.start(outCh, rate, frames);
  const outs = outCh === 1 ? [l] : [l, r];
  const cols = Math.max(1, Math.min(PEAK_COLUMNS, frames)), per = frames / cols;
  const lo = new Float32Array(cols), hi = new Float32Array(cols);
  let peak = 0, lastSaid = 0;
  const t0 = performance.now();
  for (let at = 0; at < frames; at += CHUNK) {
    const n = Math.min(CHUNK, frames - at);
    // the last, ragged chunk goes in padded with silence to whole blocks
    const x = channels[0], y = channels[1] || channels[0];
    inL.set(x.subarray(at, at + n)); inR.set(y.subarray(at, at + n));
    if (n < CHUNK) { inL.fill(0, n); inR.fill(0, n); }
    k.process([inL, inR], [l, r], Math.ceil(n / BLOCK) * BLOCK);
    wav.append(outs, n);
    for (let i = 0; i < n; i++) {
      const v = l[i], c = Math.min(cols - 1, Math.floor((at + i) / per));
      if (v < lo[c]) lo[c] = v;
      if (v > hi[c]) hi[c] = v;
      const a = Math.abs(v);
      if (a > peak) peak = a;
      if (outCh > 1) { const b = Math.abs(r[i]); if (b > peak) peak = b; }
    }
    if (performance.now() - lastSaid > 100) {
      lastSaid = performance.now();
      say({ type: 'progress', id, what: 'rendering', done: at + n, of: frames });
      await pause();   // lets a newer request in
      if (id !== rendering) return;
    }
  }
  const said = k.takeConsole();
  say({ type: 'rendered', id, peaks: { lo, hi }, peak, frames, rate, channelCount: outCh,
    seconds: (performance.now() - t0) / 1000, console: said, wasm: code.wasmModule ? 'compiled module' : 'bytes' });
}

onmessage = async (e) => {
  const m = e.data;
  if (m.type === 'code') { code = m; return; }
  // a new take stops whatever runs; a new render stops the render before
  // (the page numbers its requests, each newer than the last)
  const id = m.id;
  if (m.type === 'load') loading = rendering = id;
  else if (m.type === 'render') rendering = id;
  try {
    if (m.type === 'load') await load(m, id);
    else if (m.type === 'render') await render(m, id);
    // the file of the last render, when the player downloads it
    else if (m.type === 'wav') say({ type: 'wav', id, wav: wav.blob() });
    // the page's own checks: the take's samples as kept
    else if (m.type === 'samples') say({ type: 'samples', id, channels: take ? take.channels.map((c) => c.slice()) : [] });
  } catch (err) {
    say({ type: m.type === 'render' ? 'rendered' : 'loaded', id, problem: String((err && err.message) || err) });
  }
};
