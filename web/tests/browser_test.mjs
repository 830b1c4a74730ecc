// The page in a real browser (Debian's chromium, headless, driven by
// playwright-core), used as a player uses it: served by python3 -m
// http.server, files chosen and dropped, the board set with its sliders and
// switches, takes played through the live path, rendered, downloaded and
// compared sample for sample with the same board in a real Pd; presets,
// the address, MIDI (a scripted MIDI access), damaged and wrong files, a
// 10-minute take, 50 renders in a row, access and fit, offline use.
//
//   node --test web/tests/browser_test.mjs
//   env: PLAYWRIGHT_CORE (its folder), KESTRUM_RENDER, KESTRUM_LIB (the folder
//   of kestrum.pd_linux), NATIVE, SHOTS (folder)
//
// Copyright (c) 2026, the kestrum developers. BSD-3-Clause.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { spawn, execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync, mkdtempSync, mkdirSync, rmSync, existsSync, copyFileSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import net from 'node:net';
import { Kestrum } from '../kestrum.js';
import { CONTROLS, BY_NAME, RECEIVER } from '../board.js';
import { BOARD, OUTPUT } from '../controls.js';

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, '..', '..');
const dist = join(root, 'web', 'dist');
const require = createRequire(import.meta.url);
const { chromium } = require(process.env.PLAYWRIGHT_CORE || 'playwright-core');
const renderTool = process.env.KESTRUM_RENDER || join(root, 'build', 'kestrum_render');
const libDir = process.env.KESTRUM_LIB || join(root, 'build');
const native = process.env.NATIVE || join(root, 'build-web', 'kestrum_web_native');
const shots = process.env.SHOTS || join(root, 'build-web', 'screenshots');
const work = mkdtempSync(join(tmpdir(), 'kestrum-page-'));
mkdirSync(shots, { recursive: true });
const made = JSON.parse(readFileSync(join(dist, 'board.json'), 'utf8'));
const PEDAL_IDS = BOARD.map((p) => p.id);   // the pedals of the table, in its order

function chromiumPath() {
  for (const d of (process.env.PATH || '').split(':')) {
    const p = join(d, 'chromium');
    if (d && existsSync(p)) return p;
  }
  throw new Error('no chromium on PATH (Debian: apt-get install chromium)');
}

const freePort = () => new Promise((resolve) => {
  const s = net.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
});

// ---- files ------------------------------------------------------------------
// A WAV file: 32-bit float (fmt 3), 16- or 24-bit PCM; `before` chunks
// ([id, bytes]) go between the RIFF header and `fmt `.
function wavBytes(channels, rate, bits = 32, before = []) {
  const n = channels[0].length, ch = channels.length, bps = bits / 8;
  const extra = before.reduce((a, [, b]) => a + 8 + b.length + (b.length & 1), 0);
  const v = new DataView(new ArrayBuffer(44 + extra + n * ch * bps));
  const s = (o, t) => { for (let i = 0; i < 4; i++) v.setUint8(o + i, t.charCodeAt(i)); };
  s(0, 'RIFF'); v.setUint32(4, 36 + extra + n * ch * bps, true); s(8, 'WAVE');
  let o = 12;
  for (const [id, b] of before) {
    s(o, id); v.setUint32(o + 4, b.length, true);
    b.forEach((x, i) => v.setUint8(o + 8 + i, x));
    o += 8 + b.length + (b.length & 1);
  }
  s(o, 'fmt '); v.setUint32(o + 4, 16, true); v.setUint16(o + 8, bits === 32 ? 3 : 1, true); v.setUint16(o + 10, ch, true);
  v.setUint32(o + 12, rate, true); v.setUint32(o + 16, rate * ch * bps, true); v.setUint16(o + 20, ch * bps, true);
  v.setUint16(o + 22, bits, true); s(o + 24, 'data'); v.setUint32(o + 28, n * ch * bps, true);
  o += 32;
  const full = 2 ** (bits - 1);
  for (let i = 0; i < n; i++) for (let c = 0; c < ch; c++, o += bps) {
    const x = channels[c][i];
    if (bits === 32) v.setFloat32(o, x, true);
    else {
      const q = Math.max(-full, Math.min(full - 1, Math.round(x * full)));
      if (bits === 16) v.setInt16(o, q, true);
      else { v.setUint8(o, q & 255); v.setUint8(o + 1, (q >> 8) & 255); v.setUint8(o + 2, (q >> 16) & 255); }
    }
  }
  return new Uint8Array(v.buffer);
}
const writeWav = (path, channels, rate, bits, before) => writeFileSync(path, wavBytes(channels, rate, bits, before));

// A float WAV's channels and its chunks (plain or extensible header).
function readFloatWav(path) {
  const b = readFileSync(path), v = new DataView(b.buffer, b.byteOffset, b.byteLength);
  let o = 12, ch = 0, rate = 0, fmt = 0, bits = 0;
  const chunks = [];
  while (o + 8 <= b.length) {
    const id = b.toString('latin1', o, o + 4), size = v.getUint32(o + 4, true);
    chunks.push({ id, size, at: o + 8 });
    if (id === 'fmt ') { fmt = v.getUint16(o + 8, true); ch = v.getUint16(o + 10, true); rate = v.getUint32(o + 12, true); bits = v.getUint16(o + 22, true); }
    if (id === 'data') {
      assert.equal(bits, 32, `${path}: not 32-bit float (format ${fmt})`);
      const n = Math.floor(size / 4 / ch), out = [];
      for (let c = 0; c < ch; c++) out.push(new Float32Array(n));
      for (let i = 0; i < n; i++) for (let c = 0; c < ch; c++) out[c][i] = v.getFloat32(o + 8 + 4 * (i * ch + c), true);
      return { rate, channels: out, chunks, bytes: b };
    }
    o += 8 + size + (size & 1);
  }
  throw new Error(`${path}: no data chunk`);
}

// Sample by sample: bit-equal samples, those that differ only as -0
// against +0, and the rest.
function compare(a, b) {
  assert.equal(a.length, b.length, 'channel count');
  let same = 0, zeroSign = 0, differ = 0, first = null, loud = 0;
  for (let c = 0; c < a.length; c++) {
    assert.equal(a[c].length, b[c].length, `length of channel ${c}`);
    const ua = new Uint32Array(a[c].buffer), ub = new Uint32Array(b[c].buffer);
    for (let i = 0; i < ua.length; i++) {
      if (Math.abs(a[c][i]) > 1e-3) loud++;
      if (ua[i] === ub[i]) same++;
      else if (a[c][i] === 0 && b[c][i] === 0) { zeroSign++; if (process.env.SHOW_DIFFS) console.log(`# zero sign ${c} ${i} ${Object.is(a[c][i], -0) ? "-0" : "+0"}`); }
      else { differ++; if (!first) first = `channel ${c} sample ${i}: ${a[c][i]} vs ${b[c][i]}`; if (process.env.SHOW_DIFFS) console.log(`# diff ${c} ${i} ${a[c][i]} ${b[c][i]}`); }
    }
  }
  return { same, zeroSign, differ, first, loud };
}

// A guitar-like take: plucked notes with pauses and a quiet floor.
function signal(rate, seconds, seed, stereo, gain = 0.5) {
  const n = Math.floor(rate * seconds), l = new Float32Array(n), r = new Float32Array(n);
  let s = seed;
  const noise = () => ((s = (s * 1664525 + 1013904223) >>> 0) / 2 ** 32 - 0.5);
  for (let i = 0; i < n; i++) {
    const t = i / rate, k = Math.floor(t / 0.4), u = t - k * 0.4, f = [110, 146.83, 196, 82.41][k % 4];
    const env = Math.exp(-u * 7) * (k % 5 === 4 ? 0 : gain);
    l[i] = Math.fround((Math.sin(2 * Math.PI * f * u) + 0.4 * Math.sin(4 * Math.PI * f * u + 0.3)) * env + 0.003 * noise());
    r[i] = Math.fround(0.7 * Math.sin(2 * Math.PI * f * 1.5 * u) * env + 0.002 * noise());
  }
  return stereo ? [l, r] : [l];
}

const rms = (x, from = 0, to = x.length) => {
  let s = 0;
  for (let i = from; i < to; i++) s += x[i] * x[i];
  return Math.sqrt(s / Math.max(1, to - from));
};
const peakOf = (chs) => chs.reduce((p, x) => x.reduce((q, v) => Math.max(q, Math.abs(v)), p), 0);

// ---- the board in a real Pd ----------------------------------------------------
// The same file through the same board in Debian's Pd, as the desktop board
// runs it: soundfiler reads the file, tabplay~ plays it into the board's
// path (one per channel), tabwrite~ takes the output, written as floats.
// messages: [[control, value]] sent before the first block, as the page's
// setting is.
function pdReference(file, { channels, frames, rate }, messages = []) {
  const dir = mkdtempSync(join(work, 'pd-'));
  for (const f of made.files) copyFileSync(join(dist, f), join(dir, f));
  // the files the board reads (the cabinets) where it finds them: ../cabinets/
  for (const f of made.data || []) {
    mkdirSync(dirname(join(work, f)), { recursive: true });
    copyFileSync(join(dist, f), join(work, f));
  }
  const core = made.core.replace(/\.pd$/, '');
  const L = [];
  const obj = (t, kind = 'obj') => { L.push(`#X ${kind} 10 ${10 + 20 * L.length} ${t};`); return L.length - 1; };
  const wires = [];
  const w = (a, o, b, i) => wires.push(`#X connect ${a} ${o} ${b} ${i};`);
  const names = Array.from({ length: channels }, (_, c) => c);
  const lb = obj('loadbang'), t = obj('t b b b b');
  w(lb, 0, t, 0);
  const read = obj(`read -resize ${file} ${names.map((c) => `in${c}`).join(' ')}`, 'msg');
  const sf = obj('soundfiler');
  w(t, 3, read, 0); w(read, 0, sf, 0);
  if (messages.length) { const m = obj(messages.map(([n, v]) => `\\; pedalboard ${n} ${v}`).join(' '), 'msg'); w(t, 2, m, 0); }
  const dsp = obj('\\; pd dsp 1', 'msg');
  w(t, 1, dsp, 0);
  const bang = obj('bang', 'msg');
  w(t, 0, bang, 0);
  for (const c of names) {
    obj(`array define in${c} ${frames}`); obj(`array define out${c} ${frames}`);
    // the desktop board's input stage, then the board
    const play = obj(`tabplay~ in${c}`), clip = obj('clip~ -1 1'), board = obj(core), rec = obj(`tabwrite~ out${c}`);
    w(bang, 0, play, 0); w(play, 0, clip, 0); w(clip, 0, board, 0); w(board, 0, rec, 0); w(bang, 0, rec, 0);
    // tabwrite~ stores anything below 2^-63 as 0: the same signal 2^64 times
    // louder (four exact *~ 65536) keeps those samples' bits
    obj(`array define tiny${c} ${frames}`);
    let up = board;
    for (let k = 0; k < 4; k++) { const m = obj('*~ 65536'); w(up, 0, m, 0); up = m; }
    const rec2 = obj(`tabwrite~ tiny${c}`);
    w(up, 0, rec2, 0); w(bang, 0, rec2, 0);
    // and it stores -0 as +0: atan2(y, -1) is -pi for -0 and pi for +0
    obj(`array define sign${c} ${frames}`);
    const side = obj('expr~ atan2(\\$v1 \\, -1)'), rec3 = obj(`tabwrite~ sign${c}`);
    w(board, 0, side, 0); w(side, 0, rec3, 0); w(bang, 0, rec3, 0);
  }
  const out = join(dir, 'out.wav');
  const del = obj(`delay ${(frames / rate) * 1000 + 10}`), t2 = obj('t b b');
  const wr = obj(`write -bytes 4 ${out} ${names.map((c) => `out${c} tiny${c} sign${c}`).join(' ')}`, 'msg'), sf2 = obj('soundfiler');
  const quit = obj('\\; pd quit', 'msg');
  w(bang, 0, del, 0); w(del, 0, t2, 0); w(t2, 1, wr, 0); w(wr, 0, sf2, 0); w(t2, 0, quit, 0);
  writeFileSync(join(dir, 'ref.pd'), ['#N canvas 0 0 600 600 12;', ...L, ...wires].join('\n') + '\n');
  const said = execFileSync('pd', ['-nogui', '-nosound', '-batch', '-noprefs', '-stderr', '-r', String(rate), '-path', libDir,
    '-lib', 'kestrum', '-path', dir, '-open', join(dir, 'ref.pd')], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], timeout: 120000 });
  assert.doesNotMatch(said, /error|couldn't create|can't load/, said);
  const got = readFloatWav(out);
  const channelsOut = names.map((c) => {
    const x = got.channels[3 * c], tiny = got.channels[3 * c + 1], sign = got.channels[3 * c + 2];
    return x.map((v, i) => (v !== 0 ? v : tiny[i] !== 0 ? tiny[i] / 2 ** 64 : sign[i] < 0 ? -0 : 0));
  });
  return { rate: got.rate, channels: channelsOut };
}

// ---- the browser -----------------------------------------------------------------
let server, port, context;
const problems = [];

// The takes the tests share, made once.
const take = (name) => join(work, name);
function fixtures() {
  execFileSync(renderTool, ['--phrase', take('phrase-mono-44100.wav')], { stdio: 'ignore' });
  writeWav(take('take-stereo-48000.wav'), signal(48000, 4, 7, true), 48000);
  writeWav(take('take-16bit-44100.wav'), signal(44100, 3, 99, true), 44100, 16);
  writeWav(take('take-24bit-96000.wav'), signal(96000, 2, 5, false, 0.9), 96000, 24);
  for (const [name, rate] of [['take.flac', 44100], ['take-22050.mp3', 22050], ['take-32000.ogg', 32000]])
    execFileSync('sox', [take('take-16bit-44100.wav'), '-r', String(rate), take(name)]);
}

test.before(async () => {
  fixtures();
  port = await freePort();
  server = spawn('python3', ['-m', 'http.server', '--bind', '127.0.0.1', '-d', join(root, 'web'), String(port)],
    { stdio: 'ignore' });
  for (let i = 0; i < 100; i++) {
    try { await fetch(`http://127.0.0.1:${port}/index.html`); break; } catch { await new Promise((r) => setTimeout(r, 100)); }
  }
});
test.after(async () => {
  if (context) await context.close();
  server.kill();
  rmSync(work, { recursive: true, force: true });
});

const FLAGS = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required'];

async function launch(extraArgs = [], viewport = { width: 1366, height: 768 }) {
  const profile = mkdtempSync(join(work, 'profile-'));
  const ctx = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath(), headless: true, acceptDownloads: true,
    chromiumSandbox: process.getuid() !== 0,   // --no-sandbox only as root
    viewport, args: [...FLAGS, ...extraArgs],
  });
  ctx._profile = profile;
  return ctx;
}

function watch(page, label) {
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`${label}: console: ${m.text()}`); });
  page.on('pageerror', (e) => problems.push(`${label}: page error: ${e.message}`));
  // A request the page itself abandons (a navigation away while a module
  // still loads) is no fault of the page; a missing file would answer 404.
  page.on('requestfailed', (r) => {
    if (/offline/.test(label) || r.failure()?.errorText === 'net::ERR_ABORTED') return;
    problems.push(`${label}: request failed: ${r.url()} (${r.failure()?.errorText})`);
  });
}

async function openPage(ctx, label, hash = '') {
  const page = ctx.pages()[0] || await ctx.newPage();
  watch(page, label);
  await page.goto(`http://127.0.0.1:${port}/index.html${hash}`);
  await page.waitForSelector('body[data-ready="true"]', { timeout: 30000 });
  return page;
}
// The page most tests share, opened by the first that needs it.
async function mainPage() {
  if (!context) {
    context = await launch();
    await openPage(context, 'page');
  }
  return context.pages()[0];
}

// Chooses a file as a player does; resolves with what the page says of it.
async function choose(page, file) {
  await page.setInputFiles('#file', file);
  await page.waitForFunction(() => ['ready', 'damaged', 'none'].includes(document.body.dataset.take), null, { timeout: 120000 });
  return { state: await page.evaluate(() => document.body.dataset.take), info: await page.textContent('#fileinfo') };
}

async function render(page) {
  const n = await page.evaluate(() => Number(document.body.dataset.renders || 0));
  await page.click('#render');
  await page.waitForFunction((k) => Number(document.body.dataset.renders || 0) > k ||
    /failed/.test(document.getElementById('renderinfo').textContent), n, { timeout: 300000 });
  const info = await page.textContent('#renderinfo');
  assert.match(info, /^Rendered/, info);
  return info;
}

async function download(page) {
  const [d] = await Promise.all([page.waitForEvent('download'), page.click('#download')]);
  const saved = join(work, `page-${Date.now()}-${Math.random().toString(36).slice(2)}.wav`);
  await d.saveAs(saved);
  return Object.assign(readFloatWav(saved), { path: saved });
}

// Sets a slider as a player's drag ends: the value, an input event.
const slide = (page, name, value) => page.fill(`#control-${name}`, String(value));
const bypass = (page, id) => page.click(`.pedal[data-pedal="${id}"] .switch`);
const setting = (page) => page.evaluate(() => Object.fromEntries(window.kestrumPage.settings.values));

// ---- the board, bit for bit ------------------------------------------------------
test('takes rendered in the page equal the board in a real Pd, bit for bit', async () => {
  const page = await mainPage();
  await page.screenshot({ path: join(shots, 'page-1366x768-empty.png') });
  const phrase = take('phrase-mono-44100.wav');
  const cases = [
    { file: phrase }, { file: take('take-stereo-48000.wav') }, { file: take('take-16bit-44100.wav') },
    { file: take('take-24bit-96000.wav') },
    // a setting of the player's own, moved on the page's face
    { file: phrase, moves: [['drive-boost', 1000], ['echo-mix', 100], ['output-level', 6], ['gate-threshold', -40],
      ['flanger-feedback', -0.9], ['tremolo-depth', 100]], bypass: ['octave'] },
  ];
  for (const c of cases) {
    await page.click('#reset');
    for (const [name, v] of c.moves || []) await slide(page, name, v);
    for (const id of c.bypass || []) await bypass(page, id);
    const { info } = await choose(page, c.file);
    await render(page);
    const got = await download(page);
    const frames = got.channels[0].length;
    const messages = [...(c.moves || []), ...(c.bypass || []).map((id) => [`${id}-bypass`, 1])];
    const want = pdReference(c.file, { channels: got.channels.length, frames, rate: got.rate }, messages);
    const r = compare(got.channels, want.channels);
    console.log(`# ${c.file.split('/').pop()}${messages.length ? ' (moved)' : ''}: ${info} ${r.same} samples bit for bit, ` +
      `${r.zeroSign} only -0/+0, ${r.differ} different`);
    assert.ok(r.loud > 10000, `${c.file}: the render is almost silent`);
    // Equal values, every one. The sign of a zero is held against the
    // native twin (the page's own Pd, 0.56-5, below); the board in Debian's
    // Pd (0.53) gives -0 where the page gives +0 on a sample the cabinet's
    // filters leave at zero before the take's first sound reaches it.
    assert.equal(r.differ, 0, `${c.file}: ${r.differ} samples differ from the board in Pd (${r.first})`);
    assert.ok(r.zeroSign <= 4, `${c.file}: ${r.zeroSign} zeros of the other sign`);
  }
  await page.click('#reset');
  // the renderer got the module compiled on the page's thread
  assert.equal(await page.evaluate(() => document.body.dataset.wasm), 'compiled module');
});

// The page's patch and the board's files for the native twin, laid out as
// the page lays them out: the patch in patches/, the cabinets in
// cabinets/ beside it, where the board finds "../cabinets/…".
function twinFolder() {
  const dir = join(work, 'twin', 'patches');
  mkdirSync(dir, { recursive: true });
  for (const f of [made.patch, ...made.files]) copyFileSync(join(dist, f), join(dir, f));
  for (const f of made.data || []) {
    mkdirSync(dirname(join(work, 'twin', f)), { recursive: true });
    copyFileSync(join(dist, f), join(work, 'twin', f));
  }
  return dir;
}

test('FLAC, MP3 and Ogg decode at their own rate and render as the native twin renders the decoded floats', async () => {
  const page = await mainPage();
  await page.click('#reset');   // the board at its defaults, as the native twin runs it, whatever a test before left
  const files = [['take.flac', 44100], ['take-22050.mp3', 22050], ['take-32000.ogg', 32000]];
  for (const [name, rate] of files) {
    const file = take(name);
    const { info } = await choose(page, file);
    assert.match(info, new RegExp(`${rate} Hz`), info);
    await render(page);
    const got = await download(page);
    assert.equal(got.rate, rate, `${name} rendered at ${got.rate} Hz`);
    // the floats the browser decoded, from the worker that keeps them
    const decoded = await page.evaluate(() => window.kestrumPage.keeper.ask('samples', {}));
    const chs = decoded.channels, n = chs[0].length, inter = new Float32Array(2 * n);
    for (let i = 0; i < n; i++) { inter[2 * i] = chs[0][i]; inter[2 * i + 1] = (chs[1] || chs[0])[i]; }
    writeFileSync(join(work, 'dec.f32'), inter);
    execFileSync(native, [twinFolder(), made.patch, String(rate), join(work, 'dec.f32'), join(work, 'dec-out.f32')], { stdio: 'ignore' });
    const o = new Float32Array(readFileSync(join(work, 'dec-out.f32')).buffer.slice(0));
    const want = Array.from({ length: got.channels.length }, (_, c) => Float32Array.from({ length: n }, (_, i) => o[2 * i + c]));
    const r = compare(got.channels, want);
    console.log(`# ${name}: ${info} ${r.same} bit for bit, ${r.zeroSign} -0/+0, ${r.differ} different`);
    assert.ok(r.loud > 5000);
    assert.equal(r.differ + r.zeroSign, 0, `${r.differ + r.zeroSign} samples differ (${r.first})`);
  }
});

test('a WAV with an odd-sized chunk before its format is read at its own rate', async () => {
  const page = await mainPage();
  const file = join(work, 'odd-chunk.wav');
  writeWav(file, signal(44100, 1, 3, false), 44100, 16, [['junk', [1, 2, 3]], ['LIST', [4, 5, 6, 7, 8]]]);
  const { state, info } = await choose(page, file);
  assert.equal(state, 'ready', info);
  assert.match(info, /mono, 44100 Hz, 16-bit PCM, 1\.00 s\./, info);
  await render(page);
  assert.equal((await download(page)).rate, 44100);
});

// ---- levels, limiter, switches -----------------------------------------------------
test('no slider position sends a peak above 0 dBFS', async () => {
  const page = await mainPage();
  const file = join(work, 'loud.wav');
  writeWav(file, signal(48000, 3, 11, false, 1), 48000);
  await choose(page, file);
  const sliders = await page.$$eval('.pedal input[type=range]', (xs) => xs.map((x) => [x.name, Number(x.min), Number(x.max)]));
  let seed = 5;
  const rand = () => ((seed = (seed * 1103515245 + 12345) >>> 0) / 2 ** 32);
  const positions = [['every slider at its top', () => 1], ['every slider at its bottom', () => 0],
    ['at random 1', rand], ['at random 2', rand], ['at random 3', rand]];
  const peaks = [];
  for (const [what, at] of positions) {
    for (const [name, lo, hi] of sliders) await slide(page, name, lo + at() * (hi - lo));
    await render(page);
    const p = peakOf((await download(page)).channels);
    peaks.push(`${what} ${(20 * Math.log10(p)).toFixed(2)} dBFS`);
    assert.ok(p <= 0.8974, `${what}: the output peaks at ${p} (${(20 * Math.log10(p)).toFixed(2)} dBFS)`);
  }
  console.log(`# peaks: ${peaks.join('; ')}`);
  await page.click('#reset');
});

test('at the defaults, switching any pedal moves the level by 3 dB at most', async () => {
  const page = await mainPage();
  const file = join(work, 'take-stereo-48000.wav');
  await choose(page, file);
  await page.click('#reset');
  await render(page);
  const on = (await download(page)).channels[0];
  const skip = 4800;   // the first 100 ms: the board's levels glide in
  const all = rms(on, skip);
  const moved = [], far = [];
  for (const id of PEDAL_IDS) {
    await bypass(page, id);
    await render(page);
    const db = 20 * Math.log10(rms((await download(page)).channels[0], skip) / all);
    moved.push(`${id} ${db.toFixed(1)} dB`);
    await bypass(page, id);
    if (!(Math.abs(db) <= 3)) far.push(`bypassing ${id} moves the level ${db.toFixed(2)} dB`);
  }
  console.log(`# bypassed alone: ${moved.join(', ')}`);
  assert.deepEqual(far, []);
});

// ---- files ----------------------------------------------------------------------
test('a wrong or damaged file: said in words; a bad one disarms the take before it', async () => {
  const page = await mainPage();
  const good = join(work, 'take-stereo-48000.wav');
  const png = join(work, 'picture.wav');   // a PNG, whatever its name
  writeFileSync(png, Buffer.from('89504e470d0a1a0a0000000d4948445200000001000000010806000000', 'hex'));
  const text = join(work, 'notes.txt');
  writeFileSync(text, 'drive-boost 500;\n');
  const garbage = join(work, 'noise.bin');
  writeFileSync(garbage, Buffer.from(Array.from({ length: 5000 }, (_, i) => (i * 7919) & 255)));
  const cut = (name, from, keep) => { const p = join(work, name); writeFileSync(p, readFileSync(from).subarray(0, keep)); return p; };
  const full16 = join(work, 'take-16bit-44100.wav');
  const flac = join(work, 'take.flac'), mp3 = join(work, 'take-22050.mp3'), ogg = join(work, 'take-32000.ogg');
  const cases = [
    [png, 'none', /not a sound file: it looks like a PNG image/],
    [text, 'none', /not a sound file: it looks like a text file/],
    [garbage, 'none', /not a sound file this page can read/],
    [cut('header-only.wav', full16, 30), 'none', /cannot be read: its header has no format/],
    [cut('cut.wav', full16, 44 + 4 * 44100), 'damaged', /cut short: its header promises 3\.00 s, 1\.00 s could be read \(2\.00 s missing\)/],
    [cut('cut.flac', flac, Math.floor(readFileSync(flac).length / 2)), 'damaged', /cut short or damaged: its header promises 3\.00 s, 1\.\d\d s could be decoded/],
    [cut('cut.mp3', mp3, Math.floor(readFileSync(mp3).length / 2) + 7), 'damaged', /cut short: the file ends in the middle of an MP3 frame, after 1\.\d\d s/],
    [cut('cut.ogg', ogg, Math.floor(readFileSync(ogg).length / 2)), 'damaged', /cut short: the file ends before its last page/],
  ];
  for (const [file, want, says] of cases) {
    const before = await choose(page, good);
    assert.equal(before.state, 'ready', before.info);
    const r = await choose(page, file);
    assert.equal(r.state, want, `${file}: ${r.info}`);
    assert.match(r.info, says);
    const disabled = await page.$$eval('#play, #render, #stop', (xs) => xs.map((x) => x.disabled));
    if (want === 'none') {
      assert.deepEqual(disabled, [true, true, true], `${file}: the take before stays armed`);
      assert.equal(await page.isDisabled('#download'), true, `${file}: the render before can still be downloaded`);
    } else {
      assert.deepEqual(disabled, [false, false, false], `${file}: what could be read is not armed`);
      await render(page);
      const got = await download(page);
      assert.ok(got.channels[0].length > got.rate * 0.5, `${file}: ${got.channels[0].length} frames rendered`);
    }
    console.log(`# ${file.split('/').pop()}: ${r.info}`);
  }
});

test('a 10-minute take: progress shown, no task on the page over 100 ms', async () => {
  const page = await mainPage();
  const rate = 44100, n = rate * 600;
  const file = join(work, 'ten-minutes.wav');
  const x = new Float32Array(n);
  for (let i = 0; i < n; i++) x[i] = 0.3 * Math.sin(i * 0.03) * (((i / rate) % 2) < 1.5 ? 1 : 0);
  writeWav(file, [x], rate, 16);
  await page.evaluate(async () => {
    window.longest = 0;
    new PerformanceObserver((l) => { for (const e of l.getEntries()) window.longest = Math.max(window.longest, e.duration); })
      .observe({ type: 'longtask' });
    // the observer sees a task that long: one made on purpose
    await new Promise((r) => setTimeout(() => { const t = performance.now(); while (performance.now() - t < 120); r(); }, 0));
    await new Promise((r) => setTimeout(r, 100));
  });
  assert.ok(await page.evaluate(() => window.longest) >= 100, 'the long-task observer sees nothing');
  await page.evaluate(() => { window.longest = 0; });
  const seen = new Set();
  const watchProgress = setInterval(async () => {
    try { seen.add(await page.evaluate(() => (document.getElementById('progress').hidden ? -1 : document.getElementById('progress').value))); } catch { /* closing */ }
  }, 50);
  const { info } = await choose(page, file);
  assert.match(info, /10:00|600\.00 s/, info);
  const said = await render(page);
  clearInterval(watchProgress);
  const midway = [...seen].filter((v) => v > 0.05 && v < 0.95);
  const longest = await page.evaluate(() => window.longest);
  console.log(`# 10 minutes: ${said} progress seen at ${midway.length} points between 5 and 95 %; longest task ${longest.toFixed(0)} ms`);
  assert.ok(midway.length >= 3, `progress seen at ${[...seen].join(', ')}`);
  assert.ok(longest <= 100, `a task on the page took ${longest} ms`);
  const got = await download(page);
  assert.equal(got.channels[0].length, n);
});

// ---- the download ---------------------------------------------------------------------
test('the download is a standard float WAV: extensible format, fact chunk, read without a warning', async () => {
  const page = await mainPage();
  await choose(page, join(work, 'take-stereo-48000.wav'));
  await render(page);
  const got = await download(page);
  const ids = got.chunks.map((c) => c.id);
  assert.deepEqual(ids, ['fmt ', 'fact', 'data']);
  const fmt = got.chunks[0], fact = got.chunks[1], v = new DataView(got.bytes.buffer, got.bytes.byteOffset);
  assert.equal(fmt.size, 40);
  assert.equal(v.getUint16(fmt.at, true), 0xfffe, 'WAVE_FORMAT_EXTENSIBLE');
  assert.equal(v.getUint16(fmt.at + 16, true), 22, 'cbSize');
  assert.equal(v.getUint16(fmt.at + 18, true), 32, 'valid bits');
  assert.equal(v.getUint32(fmt.at + 20, true), 3, 'front left and right');
  assert.equal(got.bytes.subarray(fmt.at + 24, fmt.at + 40).toString('hex'), '0300000000001000800000aa00389b71', 'IEEE float');
  assert.equal(v.getUint32(fact.at, true), got.channels[0].length, 'fact: frames');
  const soxi = spawnText('soxi', [got.path]);
  assert.equal(soxi.stderr, '', soxi.stderr);
  assert.match(soxi.stdout, /Sample Encoding: 32-bit Floating Point PCM/);
});

function spawnText(cmd, args) {
  try {
    const stdout = execFileSync(cmd, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
    return { stdout, stderr: '' };
  } catch (e) { return { stdout: e.stdout || '', stderr: e.stderr || String(e) }; }
}

// ---- the live path -----------------------------------------------------------------------
// A steady take: 4 s of a 110 Hz sine, peak 0.3, at 48 kHz.
const steadyTake = () => {
  const file = take('sine.wav');
  if (!existsSync(file)) {
    const rate = 48000, n = rate * 4, x = new Float32Array(n);
    for (let i = 0; i < n; i++) x[i] = Math.fround(0.3 * Math.sin(2 * Math.PI * 110 * i / rate));
    writeWav(file, [x], rate);
  }
  return file;
};
// A steady harmonic tone (five partials, 1/h) at `cents` off a MIDI note.
function tone(rate, seconds, note, cents, gain = 0.3) {
  const f = 440 * 2 ** ((note - 69 + cents / 100) / 12), n = Math.floor(rate * seconds), x = new Float32Array(n);
  for (let i = 0; i < n; i++) {
    let s = 0;
    for (let h = 1; h <= 5; h++) s += Math.sin(2 * Math.PI * f * h * i / rate) / h;
    x[i] = Math.fround(gain * s / 2.3);
  }
  return x;
}
// What is heard, `frames` of it; with settle, after that many frames more, so
// that whatever glide or crossfade a control sent just before began is over
// (the worklet takes messages in order: the recording starts after them).
const heard = (page, frames, settle = 0) => page.evaluate(([f, s]) =>
  window.kestrumPage.player.board.record(f + s).then((c) => Array.from(c[0].subarray(s))), [frames, settle]);
const dB = (x) => 20 * Math.log10(x);

// A steady sine played through the live board: what is heard follows every
// switch and slider at once.
test('a take plays through the live board: controls and bypasses heard at once; seek, loop, stop; the render marked out of date', async () => {
  const page = await mainPage();
  await page.click('#reset');
  await choose(page, steadyTake());
  await render(page);
  assert.equal(await page.evaluate(() => document.body.dataset.stale), 'false');
  for (const id of PEDAL_IDS) await bypass(page, id);
  await slide(page, 'output-level', 0);
  assert.equal(await page.evaluate(() => document.body.dataset.stale), 'true');
  assert.match(await page.textContent('#renderinfo'), /out of date/);
  await page.check('#loop');
  await page.click('#play');
  await page.waitForFunction(() => /Pause/.test(document.getElementById('play').textContent));
  await page.waitForTimeout(100);
  const level = async () => dB(rms(await heard(page, 4800, 2400)));
  // the pitch heard: rising zero crossings in 0.1 s (11 of the 110 Hz sine)
  const crossings = async () => (await heard(page, 4800, 2400)).filter((v, i, x) => i > 0 && x[i - 1] < 0 && v >= 0).length;
  const dry = await level(), dryPitch = await crossings();
  assert.ok(Math.abs(dry - dB(0.3 / Math.SQRT2)) < 0.2, `every pedal bypassed: ${dry.toFixed(2)} dB`);
  await bypass(page, 'octave');
  await page.waitForTimeout(60);   // a 10 ms crossfade, a 20 ms glide
  const octave = await level(), octavePitch = await crossings();
  await slide(page, 'output-level', -40);
  await page.waitForTimeout(60);
  const down = await level();
  console.log(`# live: bypassed ${dry.toFixed(1)} dB, ${dryPitch} crossings in 0.1 s; octave on ${octave.toFixed(1)} dB, ` +
    `${octavePitch} crossings; output at -40 dB ${down.toFixed(1)} dB`);
  assert.ok(dryPitch >= 10 && dryPitch <= 12, `every pedal bypassed: ${dryPitch} crossings`);
  assert.ok(octavePitch >= 20 && octavePitch <= 24, `the octave switched on: ${octavePitch} crossings, not an octave up`);
  assert.ok(Math.abs(down - octave + 40) < 0.5, `the output level at -40 dB moved the level ${(down - octave).toFixed(2)} dB`);
  // the take as it is, against the board
  await page.check('#hear-dry');
  await page.waitForTimeout(40);
  assert.ok(Math.abs((await level()) - dry) < 0.2, 'the take as it is');
  await page.check('#hear-board');
  // seek near the end with loop on: it plays on from the start
  await page.fill('#seek', '0.98');
  await page.waitForTimeout(600);
  const t = await page.evaluate(() => window.kestrumPage.player.frame / 48000);
  assert.ok(t < 1, `looped, the take plays from its start (at ${t} s)`);
  await page.click('#stop');
  await page.waitForFunction(() => /Play/.test(document.getElementById('play').textContent));
  assert.match(await page.textContent('#time'), /^0:00\.0 \//);
  await page.uncheck('#loop');
  await page.click('#reset');
});

// Every slider of the page dragged as a hand drags one: from its top (the
// gate's threshold: below, dragTop) to a
// fifth of its way and back in a second, a move every 16 ms, with the
// slider's own pedal and the volume on, the rest bypassed, on a steady sine
// over a hiss (the take below). What is measured is the share of each 21 ms
// window's energy above 8 kHz, averaged over the windows: a step in a gain
// or a delay clicks into the windows it falls in, while the level of the
// sound and an LFO's sweep do not weigh the measure as they weigh a share
// taken over the whole second (there, the flanger's level dragged read 0.4
// to 2.9 times the level held still, by the phase of the flanger's LFO
// alone). It is held to 1.5 times the same measure of the board held still
// at five points along the drag, rendered by the page's own WebAssembly
// under node (the same board, bit for bit). The hiss (80 dB below the sine
// above 8 kHz, a quiet guitar's) is the floor a click must rise above: over a
// driven sine's own highs (-59 dB) the volume stepping at each move read
// 1.28 times, over the hiss 37 times.
const DRAG_RATE = 48000;
// Settings while a slider moves: the flanger's LFO at its top (5 Hz), so
// that a second's drag meets every delay at every phase of the sweep; the
// drive's boost at its low end (the sine stays below the clip) while its
// tone or level moves, so that they are heard against the hiss, not against
// the clipping's own highs (the boost and the clip are heard clipping, as a
// player sets them).
const dragAlso = (c) => (c.pedal.id === 'flanger' && c.name !== 'flanger-rate' ? [['flanger-rate', 5]]
  : ['drive-tone', 'drive-level'].includes(c.name) ? [['drive-boost', 10]] : []);
// Where a drag turns back: the slider's top, but for the gate's threshold,
// whose top (-10 dBFS) lies above the sine's level (-13.5 dBFS RMS): there
// the gate shuts, and its 20 ms fade in and out is the gate's own sound,
// which the board held still at the top (shut, silent) cannot show. Turned
// back at nine tenths (-18 dBFS) the gate stays open through the drag.
const dragTop = (c) => (c.name === 'gate-threshold' ? 0.9 : 1);
const DRAG_SETTLE = 2;   // s: the longest echo train of the drags (0.7 feedback every 300 ms) rung in or out
// The drags' take: 4 s of a 110 Hz sine, peak 0.3 (440 whole cycles: it
// loops without a seam), and a white hiss of ±0.00005.
function hissySine(n) {
  const x = new Float32Array(n);
  let s = 12345;
  for (let i = 0; i < n; i++) {
    s = (s * 1664525 + 1013904223) >>> 0;
    x[i] = Math.fround(0.3 * Math.sin(2 * Math.PI * 110 * i / DRAG_RATE) + 1e-4 * (s / 2 ** 32 - 0.5));
  }
  return x;
}
const hissTake = () => {
  const file = take('sine-hiss.wav');
  if (!existsSync(file)) writeWav(file, [hissySine(4 * DRAG_RATE)], DRAG_RATE);
  return file;
};
function roughness(c, rate = DRAG_RATE, W = 1024) {
  const w = Math.tan(Math.PI * 8000 / rate), k = 1 / (1 + Math.SQRT2 * w + w * w);
  const b0 = k, b1 = -2 * k, a1 = 2 * (w * w - 1) * k, a2 = (1 - Math.SQRT2 * w + w * w) * k;
  const st = [0, 0, 0, 0, 0, 0, 0, 0], hp = new Float64Array(c.length);
  for (let i = 0; i < c.length; i++) {   // two 2nd-order high-passes at 8 kHz
    const y = b0 * c[i] + b1 * st[0] + b0 * st[1] - a1 * st[2] - a2 * st[3];
    st[1] = st[0]; st[0] = c[i]; st[3] = st[2]; st[2] = y;
    const z = b0 * y + b1 * st[4] + b0 * st[5] - a1 * st[6] - a2 * st[7];
    st[5] = st[4]; st[4] = y; st[7] = st[6]; st[6] = z;
    hp[i] = z;
  }
  let sum = 0, windows = 0;
  for (let s = 2048; s + W <= c.length; s += W / 2) {
    let hi = 0, all = 0;
    for (let i = s; i < s + W; i++) { hi += hp[i] * hp[i]; all += c[i] * c[i]; }
    if (all < W * 1e-8) continue;   // below -80 dBFS: a gate shut, nothing to hear
    sum += hi / all; windows++;
  }
  return windows ? sum / windows : 0;
}

// The board held still, as set by `messages` and then the control at each of
// `values`: the mean roughness of a second at each, after the board has
// settled (as the page's has, the take looping).
async function heldStill(messages, name, values) {
  const factory = require(join(dist, 'kestrum-wasm.js'));
  const boardFiles = Object.fromEntries(made.files.map((f) => [f, readFileSync(join(dist, f), 'utf8')]));
  const k = await Kestrum.create(factory, { wasmBinary: readFileSync(join(dist, 'kestrum-wasm.wasm')), rate: DRAG_RATE });
  for (const f of made.data || []) k.keepFile(f, readFileSync(join(dist, f)));   // the cabinets, as the page keeps them
  const pre = DRAG_SETTLE * DRAG_RATE, n = pre + DRAG_RATE, x = hissySine(n), y = new Float32Array(n);
  let sum = 0;
  for (const v of values) {
    k.open(made.patch, readFileSync(join(dist, made.patch), 'utf8'), boardFiles);
    for (const [m, value] of [...messages, [name, v]]) k.message(RECEIVER, m, value);
    k.process([x], [y], n);
    sum += roughness(y.subarray(pre));
  }
  return sum / values.length;
}

test('every slider dragged is no rougher above 8 kHz than held still', async () => {
  const page = await mainPage();
  const face = [...BOARD, OUTPUT];   // the pedals the page shows
  const sliders = CONTROLS.filter((c) => (c.kind === 'slider' || c.kind === 'log') && face.includes(c.pedal));
  assert.ok(sliders.length >= 20, `${sliders.length} sliders`);
  await page.click('#reset');
  await choose(page, hissTake());
  await page.check('#loop');
  const lines = [], rough = [];
  for (const p of face) {
    // the pedal's setting: itself and the volume on, its own settings
    await page.click('#reset');
    const messages = PEDAL_IDS.filter((id) => id !== p.id && id !== 'volume').map((id) => [`${id}-bypass`, 1]);
    for (const [m] of messages) await bypass(page, m.replace(/-bypass$/, ''));
    // what the switches changed rung out of the echo's line (the pedals run while bypassed)
    await page.waitForTimeout(DRAG_SETTLE * 1000);
    for (const c of sliders.filter((s) => s.pedal === p)) {
      const also = dragAlso(c);
      for (const [m, v] of also) await slide(page, m, v);
      const sel = `#control-${c.name}`;
      await page.locator(sel).scrollIntoViewIfNeeded();   // a mouse reaches only what is in view
      const box = await page.locator(sel).boundingBox();
      const y = box.y + box.height / 2, x = (f) => box.x + 2 + f * (box.width - 4);
      // the values the slider gives at five points from a fifth of its way
      // to where it turns back; it stays there, where the drag starts
      const top = dragTop(c), values = [];
      for (const f of [0.2, 0.4, 0.6, 0.8].map((g) => 0.2 + (g - 0.2) * (top - 0.2) / 0.8).concat([top])) {
        await page.mouse.click(x(f), y);
        values.push((await setting(page))[c.name]);
      }
      assert.ok(values[0] < values[4], `${c.name}: clicked along, the slider gave ${values.join(', ')}`);
      if (!(await page.evaluate(() => window.kestrumPage.player.playing))) await page.click('#play');
      await page.waitForTimeout(300);   // the clicks' glides over (the take has long been looping)
      const recording = heard(page, DRAG_RATE);
      await page.mouse.move(x(top), y);
      await page.mouse.down();
      const t0 = Date.now();
      for (let i = 0; i <= 60; i++) {
        const f = i <= 30 ? top - (top - 0.2) * i / 30 : 0.2 + (top - 0.2) * (i - 30) / 30;
        await page.mouse.move(x(f), y);
        await page.waitForTimeout(Math.max(0, t0 + 16 * (i + 1) - Date.now()));
      }
      await page.mouse.up();
      assert.equal((await setting(page))[c.name], values[4], `${c.name}: the drag ends where it started`);
      const dragged = roughness(await recording), still = await heldStill([...messages, ...also], c.name, values);
      const times = dragged / still;
      lines.push(`${c.name} ${times.toFixed(2)}`);
      if (!(times <= 1.5)) rough.push(`${c.name}: ${times.toFixed(2)} times (held still ${(10 * Math.log10(still)).toFixed(1)} dB, ` +
        `dragged ${(10 * Math.log10(dragged)).toFixed(1)} dB)`);
      await slide(page, c.name, c.default);
      for (const [m] of also) await slide(page, m, BY_NAME.get(m).default);
    }
  }
  console.log(`# dragged against held still, above 8 kHz: ${lines.join(', ')}`);
  await page.click('#stop');
  await page.uncheck('#loop');
  await page.click('#reset');
  assert.deepEqual(rough, [], 'dragged sliders rougher than 1.5 times held still');
});

// The tuner as a player tunes: E2 7 cents flat, then A4 4 cents sharp, from
// a take playing; named and read off the face, which changes a few times a
// second at most and is no live region.
test('the tuner names the note playing and its cents, a few times a second', async () => {
  const page = await mainPage();
  await page.click('#reset');
  const rate = 48000, file = take('tuning.wav');
  const e2 = tone(rate, 1.6, 40, -7), a4 = tone(rate, 1.6, 69, 4), x = new Float32Array(e2.length + rate * 0.4 + a4.length);
  x.set(e2); x.set(a4, e2.length + rate * 0.4);
  writeWav(file, [x], rate);
  await choose(page, file);
  await page.evaluate(() => {
    window.tunerChanges = [];
    new MutationObserver(() => window.tunerChanges.push(performance.now()))
      .observe(document.getElementById('tuner'), { subtree: true, childList: true, characterData: true, attributes: true });
  });
  await page.click('#play');
  const reads = (note, cents) => page.waitForFunction(([n, c]) => document.getElementById('tuner-note').textContent === n &&
    document.getElementById('tuner-cents').textContent === c, [note, cents], { timeout: 3000 });
  await reads('E2', '7 cents flat');
  const e2Read = await page.textContent('#tuner');
  await reads('A4', '4 cents sharp');
  const a4Read = await page.textContent('#tuner');
  await page.screenshot({ path: join(shots, 'page-tuner-1366x768.png') });
  await page.waitForFunction(() => document.getElementById('tuner').dataset.found === '0', null, { timeout: 3000 });
  const changes = await page.evaluate(() => window.tunerChanges);
  let most = 0;
  for (const t of changes) most = Math.max(most, changes.filter((u) => u >= t && u < t + 1000).length);
  console.log(`# tuner: "${e2Read}", then "${a4Read}"; the face changed ${changes.length} times, at most ${most} in a second`);
  assert.match(a4Read, /441\.0\d Hz/);
  assert.ok(most <= 5, `the tuner's face changed ${most} times in a second`);
  // what a screen reader finds: a group named Tuner, read when asked, never announced on its own
  assert.equal(await page.getAttribute('#tuner', 'role'), 'group');
  assert.equal(await page.textContent(`#${await page.getAttribute('#tuner', 'aria-labelledby')}`), 'Tuner');
  const live = await page.$$eval('#tuner, #tuner *', (xs) => xs.filter((e) => e.getAttribute('aria-live') ||
    ['status', 'log', 'alert', 'timer'].includes(e.getAttribute('role'))).length);
  assert.equal(live, 0, 'a live region in the tuner');
  await page.click('#stop');
});

// ---- presets, the address, MIDI ----------------------------------------------------------
test('presets: kept in the browser, exported and imported as the desktop board\'s presets file; the setting in the address', async () => {
  const page = await mainPage();
  await page.click('#reset');
  await slide(page, 'drive-boost', 500);
  await bypass(page, 'echo');
  await page.click('.slot[aria-label="Preset 3"]');
  await page.click('#reset');
  await slide(page, 'drive-boost', 500);
  await bypass(page, 'echo');
  await page.click('#save');
  await page.click('#reset');
  assert.equal((await setting(page))['drive-boost'], 1485);
  await page.click('.slot[aria-label="Preset 3"]');
  let s = await setting(page);
  assert.equal(s['drive-boost'], 500);
  assert.equal(s['echo-bypass'], 1);
  assert.equal(await page.inputValue('#control-drive-boost'), '500');
  assert.equal(await page.getAttribute('.pedal[data-pedal="echo"] .switch', 'aria-pressed'), 'true');
  // the file: the desktop board's names, in its order, eight lines
  const [d] = await Promise.all([page.waitForEvent('download'), page.click('#export')]);
  const exported = join(work, 'presets.txt');
  await d.saveAs(exported);
  const desktop = readFileSync(join(root, 'examples', 'pedalboard-presets.txt'), 'utf8');
  const namesOf = (t) => t.split(';')[0].trim().split(/\s+/).filter((_, i) => i % 2 === 0);
  const ours = readFileSync(exported, 'utf8');
  assert.deepEqual(namesOf(ours), namesOf(desktop));
  assert.equal(ours.split('\n').filter((l) => l.endsWith(';')).length, 8);
  assert.match(ours.split('\n')[2], /drive-boost 500 .*echo-bypass 1/);
  // the desktop's own file read back: every slot at the board's defaults again
  await page.setInputFiles('#import', join(root, 'examples', 'pedalboard-presets.txt'));
  await page.waitForFunction(() => /Presets read/.test(document.getElementById('boardinfo').textContent));
  assert.doesNotMatch(await page.textContent('#boardinfo'), /left out|Not understood/);
  await page.click('.slot[aria-label="Preset 3"]');
  assert.equal((await setting(page))['drive-boost'], 1485);
  // a changed file, and the setting in the address
  await page.setInputFiles('#import', exported);
  await page.waitForFunction(() => /Presets read from presets/.test(document.getElementById('boardinfo').textContent));
  await page.click('.slot[aria-label="Preset 3"]');
  await slide(page, 'flanger-rate', 3.5);
  await page.waitForFunction(() => /flanger-rate=3\.5/.test(location.hash));
  const hash = await page.evaluate(() => location.hash);
  assert.match(hash, /drive-boost=500/);
  assert.match(hash, /echo-bypass=1/);
  const other = await context.newPage();
  watch(other, 'shared');
  await other.goto(`http://127.0.0.1:${port}/index.html${hash}`);
  await other.waitForSelector('body[data-ready="true"]');
  s = await setting(other);
  assert.equal(s['drive-boost'], 500);
  assert.equal(s['flanger-rate'], 3.5);
  assert.equal(await other.inputValue('#control-flanger-rate'), '3.5');
  // an address with what no board knows: the rest is read, what is left out said
  await other.goto('about:blank');
  await other.goto(`http://127.0.0.1:${port}/index.html#drive-boost=700&x=%E0%A4%A&gate-hold=abc&volume-volume=300`);
  await other.waitForSelector('body[data-ready="true"]');
  s = await setting(other);
  assert.equal(s['drive-boost'], 700);
  assert.equal(s['volume-volume'], 100, 'a value past its range is clamped');
  assert.match(await other.textContent('#boardinfo'), /left out: x=%E0%A4%A, gate-hold=abc/);
  await other.close();
  // kept on reload (no address): the setting and the presets
  await page.goto(`http://127.0.0.1:${port}/index.html`);
  await page.waitForSelector('body[data-ready="true"]');
  s = await setting(page);
  assert.equal(s['drive-boost'], 500);
  assert.equal(s['flanger-rate'], 3.5);
  await page.click('#reset');
  await page.click('.slot[aria-label="Preset 3"]');
  assert.equal((await setting(page))['echo-bypass'], 1);
  await page.click('#reset');
});

test('MIDI: learn a controller and a note, program change recalls a preset (a scripted MIDI access)', async () => {
  const ctx = await launch();
  try {
    await ctx.addInitScript(() => {
      const input = { name: 'test keyboard', onmidimessage: null };
      window.__midi = (...bytes) => input.onmidimessage && input.onmidimessage({ data: new Uint8Array(bytes) });
      navigator.requestMIDIAccess = async () => ({ inputs: new Map([['1', input]]), outputs: new Map(), onstatechange: null });
    });
    const page = await openPage(ctx, 'midi');
    await page.click('#midi');
    await page.waitForFunction(() => /MIDI from test keyboard/.test(document.getElementById('boardinfo').textContent));
    await page.click('.slot[aria-label="Preset 2"]');   // what follows is saved there
    await page.click('.pedal[data-pedal="drive"] .learn');
    assert.equal(await page.getAttribute('.pedal[data-pedal="drive"] .learn', 'aria-pressed'), 'true');
    await page.evaluate(() => window.__midi(0xb0, 7, 127));
    let s = await setting(page);
    assert.equal(s['drive-boost-cc'], 7);
    assert.equal(s['drive-boost'], 10240);
    assert.equal(await page.getAttribute('.pedal[data-pedal="drive"] .learn', 'aria-pressed'), 'false');
    await page.evaluate(() => { window.__midi(0xb3, 7, 0); window.__midi(0xb0, 8, 127); });   // another channel; another controller
    assert.equal((await setting(page))['drive-boost'], 10);
    await page.evaluate(() => window.__midi(0xb0, 7, 64));   // the boost's scale is logarithmic: 10 * 1024^(64/127)
    assert.equal(Math.round((await setting(page))['drive-boost']), 329);
    assert.equal(await page.inputValue('#control-drive-boost'), '329');
    await page.click('.pedal[data-pedal="echo"] .learn');
    await page.evaluate(() => window.__midi(0x90, 60, 100));
    s = await setting(page);
    assert.equal(s['echo-note'], 60);
    assert.equal(s['echo-bypass'], 0, 'the note that binds only binds, as on the desktop board');
    await page.evaluate(() => { window.__midi(0x90, 60, 0); window.__midi(0x80, 60, 0); window.__midi(0x90, 61, 90); });
    assert.equal((await setting(page))['echo-bypass'], 0, 'note offs and other notes switch nothing');
    await page.evaluate(() => window.__midi(0x90, 60, 90));
    assert.equal((await setting(page))['echo-bypass'], 1);
    // program change 2 recalls preset 2, bindings and all
    await slide(page, 'tremolo-rate', 12);
    await page.click('#save');
    await page.click('#reset');
    await page.evaluate(() => window.__midi(0xc0, 1));
    s = await setting(page);
    assert.equal(s['tremolo-rate'], 12);
    assert.equal(s['drive-boost-cc'], 7);
    assert.equal(await page.getAttribute('.slot[aria-label="Preset 2"]', 'aria-pressed'), 'true');
  } finally {
    await ctx.close();
  }
});

// ---- access and fit --------------------------------------------------------------------------
test('access: a file chosen by keyboard, every control named with its pedal and read with its unit, meters quiet', async () => {
  const page = await mainPage();
  await page.click('#reset');
  await page.goto(`http://127.0.0.1:${port}/index.html`);   // focus from the top of the page
  await page.waitForSelector('body[data-ready="true"]');
  // Tab to the file input and press Space, as a keyboard player does. Tried
  // three times: a page the service worker has just taken over may still
  // move the focus once while it settles, and the key then lands elsewhere.
  let chooser = null;
  for (let attempt = 0; attempt < 3 && !chooser; attempt++) {
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
    let found = false;
    for (let i = 0; i < 12 && !found; i++) {
      await page.keyboard.press('Tab');
      found = await page.evaluate(() => document.activeElement && document.activeElement.id === 'file');
    }
    assert.ok(found, 'the file input is not reached by Tab');
    [chooser] = await Promise.all([page.waitForEvent('filechooser', { timeout: 8000 }).catch(() => null),
      page.keyboard.press('Space')]);
  }
  assert.ok(chooser, 'Space on the file input opens no file chooser');
  await chooser.setFiles(join(work, 'take-stereo-48000.wav'));
  await page.waitForFunction(() => document.body.dataset.take === 'ready');
  // names: every bypass names its pedal, every slider its pedal and unit
  const names = await page.$$eval('.pedal .switch', (xs) => xs.map((x) => x.getAttribute('aria-label')));
  assert.deepEqual(names, BOARD.map((p) => `Bypass ${p.name}`));
  assert.ok(names.includes('Bypass Noise gate') && names.includes('Bypass Volume'), names.join(', '));
  const sliders = await page.$$eval('.pedal input[type=range]', (xs) => xs.map((x) => [x.getAttribute('aria-label'), x.getAttribute('aria-valuetext')]));
  assert.equal(new Set(sliders.map(([n]) => n)).size, sliders.length, 'two sliders share a name');
  for (const [name, text] of sliders) {
    const unit = /\(([^)]+)\)$/.exec(name);
    if (unit) assert.ok(text.endsWith(` ${unit[1]}`), `${name} reads "${text}"`);
    else assert.match(text, /^−?\d/, `${name} reads "${text}"`);
  }
  const threshold = sliders.find(([n]) => n === 'Noise gate threshold (dBFS)');
  assert.equal(threshold[1], '−66.0 dBFS');
  // meters: no live region around them, nothing rewritten to a screen reader
  const live = await page.$$eval('meter', (ms) => ms.map((m) => {
    for (let e = m; e; e = e.parentElement)
      if (e.getAttribute('aria-live') || ['status', 'log', 'alert', 'timer'].includes(e.getAttribute('role')) || e.tagName === 'OUTPUT') return m.id;
    return null;
  }).filter((x) => x));
  assert.deepEqual(live, []);
  assert.equal(await page.$$eval('output', (xs) => xs.length), 0);
});

test('fit: the result in view at 1366 x 768; 24 px targets on a phone; a drop anywhere on the page is the take', async () => {
  const page = await mainPage();
  await page.click('#reset');
  await choose(page, join(work, 'take-stereo-48000.wav'));
  await render(page);
  const inView = await page.$$eval('#download, #renderinfo, #render, #play', (xs) => xs.map((x) => {
    const r = x.getBoundingClientRect();
    return [x.id, r.top >= 0 && r.bottom <= innerHeight && r.left >= 0 && r.right <= innerWidth];
  }));
  assert.deepEqual(inView.filter(([, ok]) => !ok), [], 'out of view at 1366 x 768');
  await page.screenshot({ path: join(shots, 'page-1366x768.png') });
  await page.screenshot({ path: join(shots, 'page-1366x768-full.png'), fullPage: true });
  await page.setViewportSize({ width: 390, height: 844 });
  await page.waitForTimeout(300);
  await page.screenshot({ path: join(shots, 'page-390x844.png') });
  await page.screenshot({ path: join(shots, 'page-390x844-full.png'), fullPage: true });
  const small = await page.$$eval('button, a.button, label.button, input:not(.file-input), select', (xs) => xs
    .filter((x) => x.offsetParent !== null)
    .map((x) => { const r = x.getBoundingClientRect(); return [x.id || x.name || x.textContent.trim(), Math.round(r.width), Math.round(r.height)]; })
    .filter(([, w, h]) => w < 24 || h < 24));
  assert.deepEqual(small, [], 'targets under 24 x 24 px on a phone');
  await page.setViewportSize({ width: 1366, height: 768 });
  // a drop on the footer, far from any drop zone
  const bytes = Array.from(wavBytes(signal(44100, 1, 8, false), 44100, 16));
  const url = page.url();
  await page.evaluate((b) => {
    const dt = new DataTransfer();
    dt.items.add(new File([new Uint8Array(b)], 'dropped.wav', { type: 'audio/wav' }));
    const at = document.querySelector('footer');
    for (const type of ['dragenter', 'dragover', 'drop']) at.dispatchEvent(new DragEvent(type, { dataTransfer: dt, bubbles: true, cancelable: true }));
  }, bytes);
  await page.waitForFunction(() => /^dropped\.wav: mono, 44100 Hz/.test(document.getElementById('fileinfo').textContent));
  assert.equal(page.url(), url);
  assert.equal(await page.isHidden('#dropping'), true);
});

// ---- memory ---------------------------------------------------------------------------
test('50 renders in a row grow the browser by less than 50 MB', async () => {
  const ctx = await launch();
  try {
    const page = await openPage(ctx, 'memory');
    await choose(page, take('take-stereo-48000.wav'));
    // the browser: the process started with this context's profile
    const profile = ctx._profile;
    const pid = Number(readdirSync('/proc').filter((d) => /^\d+$/.test(d)).find((p) => {
      try { const c = readFileSync(`/proc/${p}/cmdline`, 'utf8'); return c.includes(`--user-data-dir=${profile}`) && !c.includes('--type='); } catch { return false; }
    }));
    assert.ok(pid > 0, 'the browser process is not found');
    const rss = () => {   // the browser and every process under it, in kB
      const kids = new Map();
      for (const p of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
        try {
          const stat = readFileSync(`/proc/${p}/stat`, 'utf8'), ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
          if (!kids.has(ppid)) kids.set(ppid, []);
          kids.get(ppid).push(Number(p));
        } catch { /* gone */ }
      }
      let total = 0;
      for (const todo = [pid]; todo.length;) {
        const p = todo.pop();
        try { total += Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${p}/status`, 'utf8'))[1]); } catch { /* gone */ }
        todo.push(...(kids.get(p) || []));
      }
      return total;
    };
    const settle = async () => { await page.waitForTimeout(1500); return rss(); };
    await render(page);
    await render(page);
    const start = await settle();
    for (let i = 0; i < 50; i++) await render(page);
    const end = await settle();
    console.log(`# 50 renders: ${(start / 1024).toFixed(0)} MB, then ${(end / 1024).toFixed(0)} MB`);
    assert.ok(end - start < 50 * 1024, `50 renders grew the browser by ${((end - start) / 1024).toFixed(0)} MB`);
  } finally {
    await ctx.close();
  }
});

// ---- live input, offline -----------------------------------------------------------------
test('live input through the AudioWorklet: output, latency shown, the tuner reads the input', async () => {
  const capture = join(work, 'capture.wav');
  writeWav(capture, [tone(48000, 6, 45, 3, 0.5)], 48000, 16);   // A2, 3 cents sharp
  const live = await launch(['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
    `--use-file-for-fake-audio-capture=${capture}`]);
  try {
    const page = await openPage(live, 'live');
    await page.click('#live-start');
    await page.waitForFunction(() => /Latency at/.test(document.getElementById('latency').textContent), null, { timeout: 30000 });
    let peakOut = -Infinity, peakIn = -Infinity;
    for (let i = 0; i < 20; i++) {
      await page.waitForTimeout(100);
      const [a, b] = await page.evaluate(() => [document.getElementById('meter-in').value, document.getElementById('meter-live').value]);
      peakIn = Math.max(peakIn, a); peakOut = Math.max(peakOut, b);
    }
    const latency = await page.textContent('#latency');
    console.log(`# live: input peak ${peakIn} dB, output peak ${peakOut} dB; ${latency}`);
    assert.match(latency, /processing \d+\.\d ms/);
    assert.ok(peakIn > -40, `no input through the fake capture (${peakIn} dB)`);
    assert.ok(peakOut > -40, `no output through the live path (${peakOut} dB)`);
    await page.waitForFunction(() => document.getElementById('tuner-note').textContent === 'A2', null, { timeout: 5000 });
    const read = await page.textContent('#tuner');
    console.log(`# live: the tuner reads "${read}"`);
    assert.equal(await page.textContent('#tuner-cents'), '3 cents sharp', read);
    await page.screenshot({ path: join(shots, 'page-live-1366x768.png') });
    await page.click('#live-stop');
  } finally {
    await live.close();
  }
});

test('offline: after one visit the page opens, plays and renders with no network', async () => {
  const ctx = await launch();
  try {
    const page = await openPage(ctx, 'offline');
    // the first visit over: the service worker in charge, every file kept
    let kept = 0;
    for (let i = 0; i < 300 && !kept; i++) {
      kept = await page.evaluate(async () => (navigator.serviceWorker.controller ? (await (await caches.open('kestrum-page-v1')).keys()).length : 0));
      if (!kept) await page.waitForTimeout(100);
    }
    assert.ok(kept > 20, `${kept} files kept for offline use`);
    await ctx.setOffline(true);
    await page.reload();
    await page.waitForSelector('body[data-ready="true"]', { timeout: 30000 });
    await page.click('#riff');
    await page.waitForFunction(() => document.body.dataset.take === 'ready');
    await render(page);
    await page.click('#play');
    await page.waitForFunction(() => window.kestrumPage.player.frame > 4800);
    await page.click('#stop');
  } finally {
    await ctx.close();
  }
});

test('no error on the console of any page', () => {
  assert.deepEqual(problems, []);
});
