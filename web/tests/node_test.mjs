// The WebAssembly build under node, through the page's own JavaScript
// layer, against the native build of the same layer and classes
// (kestrum_web_native, glibc) on the same input: each class alone in
// both memory layouts, and the board with its bypasses, at two rates,
// with controls moved during the run. Every sample is compared bit for bit.
//
//   node --no-experimental-fetch --test web/tests/node_test.mjs   (NATIVE=<kestrum_web_native>)
//
// Copyright (c) 2026, the kestrum developers. BSD-3-Clause.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { readFileSync, writeFileSync, mkdtempSync, rmSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Kestrum } from '../kestrum.js';
import { PEDALS, defaults as boardDefaults, boardPatch, classPatch, receiver } from '../pedals.js';

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, '..', '..');
const dist = join(here, '..', 'dist');
const native = process.env.NATIVE || join(root, 'build-web', 'kestrum_web_native');
const factory = createRequire(import.meta.url)(join(dist, 'kestrum-wasm.js'));
const wasmBinary = readFileSync(join(dist, 'kestrum-wasm.wasm'));
const defaults = boardDefaults();
const work = mkdtempSync(join(tmpdir(), 'kestrum-web-'));
process.on('exit', () => rmSync(work, { recursive: true, force: true }));

// A guitar-like input, the same every run: plucked notes (decaying
// harmonics) with pauses, a quiet noise floor for the gate to shut on,
// a loud burst for the clipper, silence at the end. Channel 2 differs.
function input(rate, seconds) {
  const n = Math.floor(rate * seconds / 64) * 64;
  const l = new Float32Array(n), r = new Float32Array(n);
  let seed = 12345;
  const noise = () => ((seed = (seed * 1103515245 + 12345) >>> 0) / 2 ** 32 - 0.5);
  const notes = [82.41, 110, 146.83, 196, 246.94, 329.63];
  for (let i = 0; i < n; i++) {
    const t = i / rate, k = Math.floor(t / 0.35), u = t - k * 0.35;
    const f = notes[k % notes.length];
    let s = 0;
    for (let h = 1; h <= 4; h++) s += Math.sin(2 * Math.PI * f * h * u) / h;
    const env = t < seconds * 0.8 ? Math.exp(-u * 9) * (k % 4 === 3 ? 0 : 0.45) : 0;
    const burst = t > 1.5 && t < 1.6 ? 1.8 : 1;
    l[i] = Math.fround(s * env * burst + 0.004 * noise());
    r[i] = Math.fround(0.6 * Math.sin(2 * Math.PI * 220.5 * t + 1) * env + 0.002 * noise());
  }
  return [l, r];
}

// Runs a patch in both builds with the same events ([block, receiver, value]).
async function runBoth(name, text, rate, [l, r], events) {
  const n = l.length;
  const inter = new Float32Array(2 * n);
  for (let i = 0; i < n; i++) { inter[2 * i] = l[i]; inter[2 * i + 1] = r[i]; }
  writeFileSync(join(work, name), text);
  writeFileSync(join(work, 'in.f32'), inter);
  writeFileSync(join(work, 'events.txt'),
    events.map(([b, rcv, v]) => `${b} ${rcv} ${Math.fround(v).toPrecision(17)}\n`).join(''));
  execFileSync(native, [work, name, String(rate), join(work, 'in.f32'), join(work, 'out.f32'),
    join(work, 'events.txt')], { stdio: ['ignore', 'ignore', 'pipe'] });
  const nat = new Float32Array(readFileSync(join(work, 'out.f32')).buffer.slice(0));

  const k = await Kestrum.create(factory, { wasmBinary, rate });
  const said = k.open(name, text);
  const ol = new Float32Array(n), or = new Float32Array(n);
  let at = 0;
  for (const [b, rcv, v] of [...events, [n / 64, null, 0]]) {
    if (b * 64 > at) { k.process([l, r], [ol, or], b * 64 - at, at); at = b * 64; }
    if (rcv) k.send(rcv, v);
  }
  const console_ = said + k.takeConsole();
  return { nat, ol, or, console_ };
}

function compare({ nat, ol, or }) {
  const a = new Uint32Array(nat.buffer), l = new Uint32Array(ol.buffer), r = new Uint32Array(or.buffer);
  const diffs = [];
  let loud = 0;
  for (let i = 0; i < l.length; i++) {
    if (a[2 * i] !== l[i]) diffs.push([0, i]);
    if (a[2 * i + 1] !== r[i]) diffs.push([1, i]);
    if (Math.abs(ol[i]) > 1e-3) loud++;
  }
  return { diffs, loud, total: 2 * l.length };
}

// Controls moved during the run, per pedal, in the board's names and
// units, some beyond the board's ranges: [seconds, control, value].
const moves = {
  gate: [[0.5, 'threshold', -40], [1.2, 'hold', 0], [1.9, 'fade', 2]],
  drive: [[0.4, 'clip', -10.5], [1.0, 'boost', 900], [1.3, 'oversample', 2], [1.7, 'clip', 6]],
  octave: [],
  flanger: [[0.3, 'rate', 7.3], [0.9, 'delay', 19.5], [1.1, 'feedback', -0.7], [1.4, 'sweep', 8],
    [1.6, 'mix', 80], [1.8, 'delay', 500]],
  tremolo: [[0.3, 'rate', 10], [0.8, 'depth', 37], [1.3, 'rate', 0.5], [2.0, 'depth', 100]],
  echo: [[0.5, 'time', 47], [1.1, 'feedback', 0.9], [1.3, 'mix', 30], [1.6, 'time', 1000]],
  volume: [[0.5, 'volume', 25], [1.4, 'volume', 200]],
};

function events(pedal, rate) {
  const start = defaults.filter((d) => d.pedal === pedal.id).map((d) => [0, receiver(d.pedal, d.name), d.value]);
  return start.concat((moves[pedal.id] || []).map(([t, name, v]) =>
    [Math.floor(t * rate / 64), receiver(pedal.id, name), v]));
}

for (const rate of [44100, 48000]) {
  const signal = input(rate, 2.5);
  for (const pedal of PEDALS) {
    test(`${pedal.cls} at ${rate} Hz: WebAssembly = native, both memory layouts`, async () => {
      const run = await runBoth(`${pedal.id}.pd`, classPatch(pedal), rate, signal, events(pedal, rate));
      assert.equal(run.console_.match(/error|couldn't create|bad arguments/) , null, run.console_);
      const { diffs, loud, total } = compare(run);
      assert.ok(loud > 1000, `${pedal.cls} made almost no sound (${loud} samples above -60 dBFS)`);
      assert.equal(diffs.length, 0,
        `${diffs.length} of ${total} samples differ, first at channel ${diffs[0]?.[0]} sample ${diffs[0]?.[1]}`);
    });
  }
  test(`the board at ${rate} Hz with bypasses switched: WebAssembly = native`, async () => {
    const b = (t) => Math.floor(t * rate / 64);
    const ev = [
      [b(0.3), receiver('gate', 'bypass'), 1], [b(0.6), receiver('drive', 'bypass'), 1],
      [b(0.7), receiver('tremolo', 'rate'), 7], [b(0.9), receiver('drive', 'bypass'), 0],
      [b(1.1), receiver('octave', 'bypass'), 1], [b(1.3), receiver('echo', 'time'), 120],
      [b(1.5), receiver('flanger', 'bypass'), 1], [b(1.5) + 1, receiver('flanger', 'bypass'), 0],
      [b(2.0), receiver('volume', 'volume'), 50],
    ];
    const run = await runBoth('board.pd', boardPatch(defaults), rate, signal, ev);
    assert.equal(run.console_.match(/error|couldn't create|bad arguments/), null, run.console_);
    const { diffs, loud, total } = compare(run);
    assert.ok(loud > 1000);
    assert.equal(diffs.length, 0, `${diffs.length} of ${total} samples differ`);
  });
}

// The layer's calls themselves: a bypassed pedal passes its input once
// the 10 ms crossfade is over, and a control reaches its object.
test('bypass and controls through the layer', async () => {
  const rate = 48000;
  const k = await Kestrum.create(factory, { wasmBinary, rate });
  k.open('board.pd', boardPatch(defaults));
  for (const p of PEDALS) k.bypass(p.id, true);
  const n = 4800, x = new Float32Array(n), y = new Float32Array(n);
  for (let i = 0; i < n; i++) x[i] = Math.fround(0.5 * Math.sin(i * 0.01));
  k.process([x], [y, new Float32Array(n)], n);
  // after 10 ms (480 samples) every crossfade is at dry 1, effect 0
  for (let i = 960; i < n; i++) assert.equal(y[i], x[i], `sample ${i}`);
  k.bypass('volume', false);
  k.set('volume', 'volume', 50);   // %
  k.process([x], [y, new Float32Array(n)], n);
  for (let i = 960; i < n; i++) assert.equal(y[i], Math.fround(x[i] * 0.5), `sample ${i} at gain 0.5`);
});

// musl's sin against glibc's on tremolo~'s own arguments (its first 2 pi
// seconds of fase at the board's rate and the slider's top): how many
// doubles differ, and how many of those survive tremolo~'s rounding of
// amplitude 1 times a full-scale input to a 32-bit sample. Counted and
// printed; the comparisons above are what hold the output to the bit.
test("musl's sin against glibc's on tremolo~'s arguments", () => {
  const bin = join(root, 'build-web');
  for (const [rate, freq] of [[44100, 31.4], [48000, 62.8]]) {
    const a = join(work, 'sin-native.f64'), b = join(work, 'sin-wasm.f64');
    execFileSync(join(bin, 'sin_share_native'), [String(rate), String(freq), a]);
    execFileSync(process.execPath, ['--no-experimental-fetch', join(bin, 'sin_share_wasm.js'), String(rate), String(freq), b]);
    const x = new Float64Array(readFileSync(a).buffer.slice(0)), y = new Float64Array(readFileSync(b).buffer.slice(0));
    assert.equal(x.length, y.length);
    assert.ok(x.length > 250000);
    let d = 0, f = 0, ulps = 0;
    const ux = new BigInt64Array(x.buffer), uy = new BigInt64Array(y.buffer);
    for (let i = 0; i < x.length; i++) {
      if (ux[i] !== uy[i]) {
        d++;
        const u = ux[i] - uy[i];
        if ((u < 0n ? -u : u) > BigInt(ulps)) ulps = Number(u < 0n ? -u : u);
        if (Math.fround(x[i]) !== Math.fround(y[i])) f++;
      }
    }
    console.log(`# sin at ${rate} Hz, freq ${freq}: ${d} of ${x.length} doubles differ ` +
      `(${(100 * d / x.length).toFixed(3)} %, at most ${ulps} units in the last place), ${f} after rounding to 32 bits`);
    assert.ok(ulps <= 1, 'musl and glibc sin more than one unit apart');
  }
});

test('a ragged number of frames returns, leaving the ragged end alone', { timeout: 10000 }, async () => {
  const k = await Kestrum.create(factory, { wasmBinary, rate: 44100 });
  k.open('board.pd', boardPatch(defaults));
  const x = new Float32Array(100).fill(0.25), y = new Float32Array(100).fill(7);
  k.process([x], [y], 100);
  assert.equal(y[99], 7);
  assert.notEqual(y[10], 7);
});
