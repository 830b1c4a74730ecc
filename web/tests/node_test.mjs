// The WebAssembly build under node, through the page's own JavaScript
// layer, against the native build of the same layer and classes
// (kestrum_web_native, glibc) on the same input: each class alone in
// both memory layouts, and the page's board (dist/board.pd) with its
// bypasses, at two rates, with controls moved during the run. Every sample
// is compared bit for bit. Then the layer itself: one channel in, a
// bounded call, no file left behind, a NaN that does not stick.
//
//   node --no-experimental-fetch --test web/tests/node_test.mjs   (NATIVE=<kestrum_web_native>)
//
// Copyright (c) 2026, the kestrum developers. BSD-3-Clause.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { readFileSync, writeFileSync, mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Kestrum } from '../kestrum.js';
import { PEDALS, defaults as boardDefaults, classPatch, receiver, PatchText } from './classes.mjs';
import { RECEIVER, TUNER, TUNER_ON } from '../board.js';

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, '..', '..');
const dist = join(here, '..', 'dist');
const native = process.env.NATIVE || join(root, 'build-web', 'kestrum_web_native');
const factory = createRequire(import.meta.url)(join(dist, 'kestrum-wasm.js'));
const wasmBinary = readFileSync(join(dist, 'kestrum-wasm.wasm'));
const defaults = boardDefaults();
// The board as the page opens it: its patch and the abstractions beside it.
const made = JSON.parse(readFileSync(join(dist, 'board.json'), 'utf8'));
const boardText = readFileSync(join(dist, made.patch), 'utf8');
const boardFiles = Object.fromEntries(made.files.map((f) => [f, readFileSync(join(dist, f), 'utf8')]));
// the files the board reads as it opens (the cabinets), kept as the page keeps them
const boardData = Object.fromEntries((made.data || []).map((f) => [f, readFileSync(join(dist, f))]));
const openBoard = (k) => {
  for (const [f, b] of Object.entries(boardData)) k.keepFile(f, b);
  return k.open(made.patch, boardText, boardFiles);
};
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

// Runs a patch in both builds with the same events ([block, receiver,
// value], [block, receiver, selector, value] for a message, or [block, ';',
// text] for messages in Pd's text); files: the abstractions beside it;
// data: files it reads ({ 'cabinets/x.wav': bytes }, at that path from the
// top, where the patch finds "../cabinets/x.wav"); listen: names whose
// messages are heard, as lines "<block> <name> <selector> f <bits>|s <symbol>…".
async function runBoth(name, text, rate, [l, r], events, { files = {}, data = {}, listen = [] } = {}) {
  const n = l.length;
  const inter = new Float32Array(2 * n);
  for (let i = 0; i < n; i++) { inter[2 * i] = l[i]; inter[2 * i + 1] = r[i]; }
  const dir = join(work, 'patches');
  rmSync(dir, { recursive: true, force: true });
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, name), text);
  for (const [f, t] of Object.entries(files)) writeFileSync(join(dir, f), t);
  for (const [f, b] of Object.entries(data)) { mkdirSync(dirname(join(work, f)), { recursive: true }); writeFileSync(join(work, f), b); }
  writeFileSync(join(work, 'in.f32'), inter);
  writeFileSync(join(work, 'events.txt'), events.map((e) => (e[1] === ';' ? `${e[0]} ; ${e[2]}\n`
    : `${e.slice(0, -1).join(' ')} ${Math.fround(e[e.length - 1]).toPrecision(17)}\n`)).join(''));
  const heardFile = join(work, 'heard.txt');
  execFileSync(native, [dir, name, String(rate), join(work, 'in.f32'), join(work, 'out.f32'),
    join(work, 'events.txt'), ...(listen.length ? [listen.join(','), heardFile] : [])], { stdio: ['ignore', 'ignore', 'pipe'] });
  const nat = new Float32Array(readFileSync(join(work, 'out.f32')).buffer.slice(0));
  const natHeard = listen.length ? readFileSync(heardFile, 'utf8').split('\n').filter((x) => x) : [];

  const k = await Kestrum.create(factory, { wasmBinary, rate });
  for (const [f, b] of Object.entries(data)) k.keepFile(f, b);
  for (const x of listen) k.bind(x);
  const said = k.open(name, text, files);
  const ol = new Float32Array(n), or = new Float32Array(n), heard = [];
  const bits = new Uint32Array(1), float = new Float32Array(bits.buffer);
  const hear = () => {
    const lost = k.heard((who, sel, args, block) => {
      heard.push(`${block} ${who} ${sel}${args.map((a) => {
        if (typeof a === 'string') return ` s ${a}`;
        float[0] = a;
        return ` f ${bits[0].toString(16).padStart(8, '0')}`;
      }).join('')}`);
    });
    if (lost) heard.push(`lost ${lost}`);
  };
  hear();
  let at = 0;
  for (const e of [...events, [n / 64, null, 0]]) {
    const b = e[0];
    // at most 64 blocks between looks at what was heard, as the layer keeps 16 kB of it
    while (b * 64 > at) { const m = Math.min(b * 64 - at, 64 * 64); k.process([l, r], [ol, or], m, at); at += m; hear(); }
    if (e[1] === ';') k.text(e[2]);
    else if (e.length === 4) k.message(e[1], e[2], e[3]);
    else if (e[1]) k.send(e[1], e[2]);
  }
  hear();
  const console_ = said + k.takeConsole();
  return { nat, ol, or, console_, heard, natHeard };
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

// The classes no pedal of the table runs yet, each in a patch of its own
// with the messages a player sends it: tuner~ (what it sends, heard through
// libpd's message hooks), looper~ and cabinet~ (a shipped cabinet read from
// the memory file system), both memory layouts where there is a signal out.
const heard = 'kw-heard';
const at = (rate, t) => Math.floor(t * rate / 64);
const say = (rate, t, text) => [at(rate, t), ';', text];

// One object per channel: channel 1 a plain chain, channel 2 with the
// input also feeding a later +~; `wire(p, k, ch)` adds what else it needs.
function twoLayouts(object, wire = () => {}, signalOut = true) {
  const p = new PatchText();
  for (const ch of [1, 2]) {
    const a = p.obj(`adc~ ${ch}`), k = p.obj(object);
    p.connect(a, 0, k, 0);
    wire(p, k, ch);
    if (!signalOut) continue;
    const d = p.obj(`dac~ ${ch}`);
    if (ch === 1) { p.connect(k, 0, d, 0); continue; }
    const z = p.obj('*~ 0'), s = p.obj('+~');
    p.connect(a, 0, z, 0); p.connect(k, 0, s, 0); p.connect(z, 0, s, 1); p.connect(s, 0, d, 0);
  }
  return p;
}
const receive = (name) => (p, k) => { const r = p.obj(`r ${name}`); p.connect(r, 0, k, 0); };

const CLASSES = [
  {
    cls: 'tuner~',
    patch: () => twoLayouts('kestrum/tuner~', (p, k, ch) => {
      receive('kw-tuner')(p, k);
      const s = p.obj(`s ${heard}`), pitch = p.msg(`pitch${ch} \\$1`), found = p.msg(`found${ch} \\$1`);
      p.connect(k, 0, pitch, 0); p.connect(k, 1, found, 0); p.connect(pitch, 0, s, 0); p.connect(found, 0, s, 0);
    }, false).text(),
    events: (rate) => [say(rate, 0.6, 'kw-tuner reference 442'), say(rate, 1.4, 'kw-tuner reference 400.5'),
      say(rate, 2.0, 'kw-tuner reference 1000')],
  },
  {
    cls: 'looper~',
    patch: () => twoLayouts('kestrum/looper~ 4', (p, k) => {
      receive('kw-loop')(p, k);
      p.connect(k, 1, p.obj(`s ${heard}`), 0);
    }).text(),
    events: (rate) => [[0.2, 'record'], [0.9, 'record'], [1.2, 'overdub'], [1.5, 'overdub'], [1.7, 'undo'],
      [2.0, 'stop'], [2.1, 'play'], [2.3, 'overdub 1'], [2.4, 'clear']].map(([t, m]) => say(rate, t, `kw-loop ${m}`)),
  },
  {
    cls: 'cabinet~',
    data: (rate) => Object.fromEntries(['cab-4x12-closed', 'cab-2x12-bright'].map((c) =>
      [`cabinets/${c}-${rate}.wav`, readFileSync(join(dist, 'cabinets', `${c}-${rate}.wav`))])),
    patch: (rate) => {
      const p = twoLayouts('kestrum/cabinet~ cab-a', receive('kw-cab'));
      p.obj('array define cab-a'); p.obj('array define cab-b');
      const lb = p.obj('loadbang'), sf = p.obj('soundfiler');
      for (const [name, c] of [['cab-a', 'cab-4x12-closed'], ['cab-b', 'cab-2x12-bright']]) {
        const m = p.msg(`read -resize ../cabinets/${c}-${rate}.wav ${name}`);
        p.connect(lb, 0, m, 0); p.connect(m, 0, sf, 0);
      }
      return p.text();
    },
    events: (rate) => [say(rate, 0.8, 'kw-cab set cab-b'), say(rate, 1.4, 'kw-cab level -6'),
      say(rate, 1.9, 'kw-cab set cab-a'), say(rate, 2.2, 'kw-cab level 3')],
  },
];

// A float's bits in a heard line back to the float.
const floatOf = (hex) => new Float32Array(new Uint32Array([parseInt(hex, 16)]).buffer)[0];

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
  for (const c of CLASSES) {
    test(`${c.cls} at ${rate} Hz: WebAssembly = native${c.cls === 'tuner~' ? ', every pitch it sends' : ', both memory layouts'}`, async () => {
      const run = await runBoth(`${c.cls.replace('~', '')}.pd`, c.patch(rate), rate, signal, c.events(rate),
        { data: c.data ? c.data(rate) : {}, listen: [heard] });
      assert.equal(run.console_.match(/error|couldn't create|bad arguments|no such/), null, run.console_);
      assert.deepEqual(run.heard, run.natHeard, 'what the patch sent differs');
      if (c.cls === 'tuner~') {
        // the first tuner on the first two notes, E2 (82.41 Hz) and A2, before the reference moves
        const pitches = run.heard.map((h) => h.split(' ')).filter((w) => w[2] === 'pitch1' && Number(w[0]) < at(rate, 0.6))
          .map((w) => floatOf(w[4]));
        assert.ok(pitches.length >= 5, `${pitches.length} pitches`);
        const e2 = 40 + 12 * Math.log2(82.41 / 82.4069);
        for (const x of pitches) assert.ok(Math.abs(x - e2) < 0.005 || Math.abs(x - 45) < 0.005, `a pitch of ${x}`);
        assert.ok(run.heard.length > 100, `${run.heard.length} messages`);
        return;
      }
      if (c.cls === 'looper~') assert.ok(run.heard.some((h) => / overdubbing$/.test(h)) && run.heard.some((h) => / undone$/.test(h)),
        run.heard.join('\n'));
      const { diffs, loud, total } = compare(run);
      assert.ok(loud > 1000, `${c.cls} made almost no sound`);
      assert.equal(diffs.length, 0,
        `${diffs.length} of ${total} samples differ, first at channel ${diffs[0]?.[0]} sample ${diffs[0]?.[1]}`);
      // and it did its work: the output is not the input
      const changed = run.ol.filter((v, i) => Math.abs(v - signal[0][i]) > 1e-3).length;
      assert.ok(changed > 10000, `${c.cls}: only ${changed} samples differ from the input`);
    });
  }
  test(`the board at ${rate} Hz with bypasses switched and controls moved, its tuner on: WebAssembly = native`, async () => {
    const b = (t) => Math.floor(t * rate / 64);
    const c = (t, name, v) => [b(t), RECEIVER, name, v];
    const ev = [
      [0, TUNER_ON, 1], c(0.3, 'gate-bypass', 1), c(0.6, 'drive-bypass', 1), c(0.7, 'tremolo-rate', 7), c(0.8, 'drive-boost', 1000),
      c(0.9, 'drive-bypass', 0), c(1.1, 'octave-bypass', 1), c(1.2, 'octave-level', -24), c(1.3, 'echo-time', 120),
      c(1.5, 'flanger-bypass', 1), [b(1.5) + 1, RECEIVER, 'flanger-bypass', 0], c(1.7, 'output-level', 6),
      c(2.0, 'volume-volume', 50),
    ];
    const run = await runBoth(made.patch, boardText, rate, signal, ev, { files: boardFiles, data: boardData, listen: [TUNER] });
    assert.equal(run.console_.match(/error|couldn't create|bad arguments/), null, run.console_);
    assert.ok(run.heard.filter((h) => / pitch /.test(h)).length > 10, `the tuner: ${run.heard.length} messages`);
    assert.deepEqual(run.heard, run.natHeard, 'what the tuner sent differs');
    const { diffs, loud, total } = compare(run);
    assert.ok(loud > 1000);
    assert.equal(diffs.length, 0, `${diffs.length} of ${total} samples differ`);
  });
}

// A note whose tail falls through the range where Pd on a desktop
// processor sets a sample to 0 (an exponent below -64: delwrite~,
// tabwrite~, its filters' states): the WebAssembly build does the same.
// Built without that test, as Pd leaves it out for a processor it does not
// name, 84570 of 88192 samples differed here.
test('the board on a tail below 2^-64: WebAssembly = native', async () => {
  const rate = 44100, n = 64 * 689, x = new Float32Array(n);
  for (let i = 0; i < n; i++) x[i] = Math.fround(1e-22 * Math.sin(2 * Math.PI * 220 * i / rate) * Math.exp(-i / 4000));
  const run = await runBoth(made.patch, boardText, rate, [x, x], [], { files: boardFiles, data: boardData });
  const nonzero = run.ol.filter((v) => v !== 0).length;
  assert.ok(nonzero > 10000, `${nonzero} samples not 0`);
  const { diffs, total } = compare(run);
  assert.equal(diffs.length, 0, `${diffs.length} of ${total} samples differ, first at sample ${diffs[0]?.[1]}`);
});

// Every pedal bypassed and the output at 0 dB: once the crossfades and the
// level's glide are over, the output is the input, 60 samples late (the
// limiter's look-ahead), bit for bit.
test('the board with every pedal bypassed passes its input, 60 samples late', async () => {
  const rate = 48000;
  const k = await Kestrum.create(factory, { wasmBinary, rate });
  openBoard(k);
  for (const p of PEDALS) k.message(RECEIVER, `${p.id}-bypass`, 1);
  k.message(RECEIVER, 'output-level', 0);
  const n = 9600, x = new Float32Array(n), y = new Float32Array(n);
  for (let i = 0; i < n; i++) x[i] = Math.fround(0.5 * Math.sin(i * 0.01));
  k.process([x], [y, new Float32Array(n)], n);
  for (let i = 2400; i < n; i++) assert.equal(y[i], x[i - 60], `sample ${i}`);
});

// One input channel feeds both of the board's: both outputs are what two
// equal input channels give, and neither is silent.
test("the layer's one input channel fills both outputs", async () => {
  const rate = 44100, [l] = input(rate, 0.5), n = l.length;
  const run = async (inputs) => {
    const k = await Kestrum.create(factory, { wasmBinary, rate });
    openBoard(k);
    const a = new Float32Array(n), b = new Float32Array(n);
    k.process(inputs, [a, b], n);
    return [a, b];
  };
  const [one, two] = [await run([l]), await run([l, l])];
  for (const [c, name] of [[0, 'left'], [1, 'right']]) {
    assert.ok(one[c].some((v) => Math.abs(v) > 0.01), `${name} output silent with one input channel`);
    assert.deepEqual(new Uint32Array(one[c].buffer), new Uint32Array(two[c].buffer), `${name} output`);
  }
});

// process() stops where its arrays end, whatever it is asked for.
test('process is bounded by its arrays, whatever the frame count', { timeout: 10000 }, async () => {
  const k = await Kestrum.create(factory, { wasmBinary, rate: 44100 });
  openBoard(k);
  const x = new Float32Array(640).fill(0.25), y = new Float32Array(640);
  for (const [frames, offset, want] of [[Infinity, 0, 640], [NaN, 0, 0], [-Infinity, 0, 0], [-64, 0, 0],
    [1e12, 64, 576], [130, 0, 128], [640, 600, 0], [Infinity, 1e9, 0]])
    assert.equal(k.process([x], [y], frames, offset), want, `process(…, ${frames}, ${offset})`);
  assert.equal(k.process([], [], Infinity), 0, 'nothing to bound the call by');
});

// Pd reads a patch and its abstractions while it opens: none of them stays.
test('opened patches leave nothing in the memory file system', async () => {
  const k = await Kestrum.create(factory, { wasmBinary, rate: 44100 });
  for (const [f, b] of Object.entries(boardData)) k.keepFile(f, b);
  for (let i = 0; i < 5; i++) k.open(`take-${i}.pd`, boardText, boardFiles);
  assert.deepEqual(k.patchFiles(), []);
  assert.throws(() => k.open('../etc/x.pd', boardText), /not a plain file name/);
  const y = new Float32Array(6400);
  k.process([new Float32Array(6400).fill(0.3)], [y], 6400);
  assert.ok(y.some((v) => v !== 0), 'the board opened last plays');
});

// A NaN or an infinity in the input, with a pedal bypassed (its crossfade
// multiplies the effect by 0) and without: the output is finite again by
// itself once the input is, and within a few blocks.
test('one NaN or infinite input sample does not stick', async () => {
  const rate = 48000, n = rate;
  for (const bad of [NaN, Infinity, -Infinity]) for (const bypassed of ['', 'octave', 'echo']) {
    const k = await Kestrum.create(factory, { wasmBinary, rate });
    openBoard(k);
    if (bypassed) k.message(RECEIVER, `${bypassed}-bypass`, 1);
    const x = new Float32Array(n), y = new Float32Array(n);
    for (let i = 0; i < n; i++) x[i] = Math.fround(0.3 * Math.sin(i * 0.02));
    x[4800] = bad;
    k.process([x], [y], n);
    const stuck = y.findIndex((v, i) => i > 4800 + 640 && !Number.isFinite(v));
    assert.equal(stuck, -1, `input ${bad}${bypassed ? `, ${bypassed} bypassed` : ''}: sample ${stuck} is ${y[stuck]}`);
    assert.ok(y.slice(rate / 2).some((v) => Math.abs(v) > 0.01), 'the board still plays');
  }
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
  openBoard(k);
  const x = new Float32Array(100).fill(0.25), y = new Float32Array(100).fill(7);
  k.process([x], [y], 100);
  assert.equal(y[99], 7);
  assert.notEqual(y[10], 7);
});

// Loopers with their default minute of loop and two minutes (a minute is
// 23 MB at 48 kHz with its undo copy) are made in the page's module, whose
// memory grows for them, and play; the layer's views follow the grown memory.
test('looper~ with minutes of loop: the memory grows, the loop plays', async () => {
  const rate = 48000, n = rate, x = new Float32Array(n), y = new Float32Array(n);
  for (let i = 0; i < n; i++) x[i] = Math.fround(0.25 * Math.sin(i * 0.05));
  const k = await Kestrum.create(factory, { wasmBinary, rate });
  const before = k.m.HEAPF32.buffer.byteLength;
  const p = new PatchText();
  const a = p.obj('adc~ 1'), l = p.obj('kestrum/looper~'), d = p.obj('dac~ 1'), r = p.obj('r kw-loop');
  p.connect(a, 0, l, 0); p.connect(l, 0, d, 0); p.connect(r, 0, l, 0);
  p.connect(a, 0, p.obj('kestrum/looper~ 120'), 0);
  const said = k.open('loop.pd', p.text());
  assert.equal(said, '', said);
  const grown = k.m.HEAPF32.buffer.byteLength;
  assert.ok(grown > before && grown >= 3 * 2 * 4 * 60 * rate, `the memory grew from ${before} to ${grown} bytes`);
  // a take of 0.1 s from 0.2 s; then it plays under the input
  k.process([x], [y], 9600);
  k.text('kw-loop record');
  k.process([x], [y], 4800, 9600);
  k.text('kw-loop record');
  k.process([x], [y], n - 14400, 14400);
  const under = y.findIndex((v, i) => i >= 14400 && Math.abs(v - x[i]) > 0.01);
  assert.ok(under > 0 && under < 14400 + 480, `the loop is heard from sample ${under}`);
  assert.equal(k.takeConsole(), '');
});

// In the WebAssembly build looper~ writes and reads its files in Pd's own
// thread (there are no others): a loop written to the memory file system,
// cleared and read back plays as it did, bit for bit.
test('looper~ writes its loop to the memory file system and reads it back', async () => {
  const rate = 44100, n = rate, x = new Float32Array(n);
  for (let i = 0; i < n; i++) x[i] = Math.fround(0.3 * Math.sin(i * 0.031) * Math.sin(i * 0.0007));
  const k = await Kestrum.create(factory, { wasmBinary, rate });
  k.bind(heard);
  const p = new PatchText();
  const a = p.obj('adc~ 1'), l = p.obj('kestrum/looper~ 2'), d = p.obj('dac~ 1'), r = p.obj('r kw-loop'), s = p.obj(`s ${heard}`);
  p.connect(a, 0, l, 0); p.connect(l, 0, d, 0); p.connect(r, 0, l, 0); p.connect(l, 1, s, 0);
  k.open('loop.pd', p.text());
  const states = [];
  const run = (frames, input = x) => {
    const y = new Float32Array(frames);
    for (let at = 0; at < frames; at += 640) {
      k.process([input.subarray(at, at + 640)], [y.subarray(at, at + 640)], 640);
      k.heard((who, sel, args) => states.push([sel, ...args].join(' ')));
    }
    return y;
  };
  k.text('kw-loop record');
  run(12800);
  k.text('kw-loop record');
  const silence = new Float32Array(25600);
  const first = run(25600, silence);   // the loop alone, twice over
  k.text('kw-loop write take.wav');
  run(6400, silence);
  k.text('kw-loop clear');
  run(6400, silence);
  k.text('kw-loop read take.wav');
  run(6400, silence);
  k.text('kw-loop play');
  const again = run(25600, silence);
  assert.ok(states.includes('written take.wav') && states.includes('read take.wav'), states.join(', '));
  assert.ok(k.m.FS.stat('/patches/take.wav').size > 12800 * 4, 'the file');
  // what plays after the first pass's fade-in equals what played before
  const from = 640;
  assert.ok(first.subarray(from).some((v) => Math.abs(v) > 0.01));
  assert.deepEqual(new Uint32Array(again.buffer).subarray(from), new Uint32Array(first.buffer).subarray(from));
  assert.equal(k.takeConsole(), '');
});
