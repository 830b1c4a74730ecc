// The page in a real browser (Debian's chromium, headless, driven by
// playwright-core): opened from python3 -m http.server, a file chosen,
// rendered offline through the board and downloaded, and the download
// compared sample for sample with the native render of the same file
// through the same chain (kestrum_render chain, in a real Pd); a FLAC and
// a 16-bit file rendered against the native libpd twin fed the floats the
// browser decoded; the live path fed by Chromium's fake capture; no error
// on the console; screenshots at 1366 x 768 and 390 x 844.
//
//   node --test web/tests/browser_test.mjs
//   env: PLAYWRIGHT_CORE (its folder), KESTRUM_RENDER, NATIVE, SHOTS (folder)
//
// Copyright (c) 2026, the kestrum developers. BSD-3-Clause.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { spawn, execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync, mkdtempSync, mkdirSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import net from 'node:net';

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, '..', '..');
const require = createRequire(import.meta.url);
const { chromium } = require(process.env.PLAYWRIGHT_CORE || 'playwright-core');
const renderTool = process.env.KESTRUM_RENDER || join(root, 'build', 'kestrum_render');
const native = process.env.NATIVE || join(root, 'build-web', 'kestrum_web_native');
const shots = process.env.SHOTS || join(root, 'build-web', 'screenshots');
const work = mkdtempSync(join(tmpdir(), 'kestrum-page-'));
mkdirSync(shots, { recursive: true });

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

// WAV files: 32-bit float (fmt 3) or 16-bit PCM.
function writeWav(path, channels, rate, bits = 32) {
  const n = channels[0].length, ch = channels.length, bps = bits / 8;
  const v = new DataView(new ArrayBuffer(44 + n * ch * bps));
  const s = (o, t) => { for (let i = 0; i < 4; i++) v.setUint8(o + i, t.charCodeAt(i)); };
  s(0, 'RIFF'); v.setUint32(4, 36 + n * ch * bps, true); s(8, 'WAVE'); s(12, 'fmt ');
  v.setUint32(16, 16, true); v.setUint16(20, bits === 32 ? 3 : 1, true); v.setUint16(22, ch, true);
  v.setUint32(24, rate, true); v.setUint32(28, rate * ch * bps, true); v.setUint16(32, ch * bps, true);
  v.setUint16(34, bits, true); s(36, 'data'); v.setUint32(40, n * ch * bps, true);
  for (let i = 0, o = 44; i < n; i++) for (let c = 0; c < ch; c++, o += bps) {
    if (bits === 32) v.setFloat32(o, channels[c][i], true);
    else v.setInt16(o, Math.max(-32768, Math.min(32767, Math.round(channels[c][i] * 32767))), true);
  }
  writeFileSync(path, new Uint8Array(v.buffer));
}

// A 32-bit float WAV's channels (plain or extensible header).
function readFloatWav(path) {
  const b = readFileSync(path), v = new DataView(b.buffer, b.byteOffset, b.byteLength);
  let o = 12, ch = 0, rate = 0, fmt = 0, bits = 0;
  while (o + 8 <= b.length) {
    const id = b.toString('latin1', o, o + 4), size = v.getUint32(o + 4, true);
    if (id === 'fmt ') { fmt = v.getUint16(o + 8, true); ch = v.getUint16(o + 10, true); rate = v.getUint32(o + 12, true); bits = v.getUint16(o + 22, true); }
    if (id === 'data') {
      assert.equal(bits, 32, `${path}: not 32-bit float (format ${fmt})`);
      const n = Math.floor(size / 4 / ch), out = [];
      for (let c = 0; c < ch; c++) out.push(new Float32Array(n));
      for (let i = 0; i < n; i++) for (let c = 0; c < ch; c++) out[c][i] = v.getFloat32(o + 8 + 4 * (i * ch + c), true);
      return { rate, channels: out };
    }
    o += 8 + size + (size & 1);
  }
  throw new Error(`${path}: no data chunk`);
}

// Sample-by-sample comparison: bit-equal samples, and those that differ
// only as -0 against +0 (the bypass crossfade adds the dry path times 0).
function compare(a, b) {
  assert.equal(a.length, b.length, 'channel count');
  let same = 0, zeroSign = 0, differ = 0, first = null, loud = 0;
  for (let c = 0; c < a.length; c++) {
    assert.equal(a[c].length, b[c].length, `length of channel ${c}`);
    const ua = new Uint32Array(a[c].buffer), ub = new Uint32Array(b[c].buffer);
    for (let i = 0; i < ua.length; i++) {
      if (Math.abs(a[c][i]) > 1e-3) loud++;
      if (ua[i] === ub[i]) same++;
      else if (a[c][i] === 0 && b[c][i] === 0) zeroSign++;
      else { differ++; if (!first) first = `channel ${c} sample ${i}: ${a[c][i]} vs ${b[c][i]}`; }
    }
  }
  return { same, zeroSign, differ, first, loud };
}

function signal(rate, seconds, seed, stereo) {
  const n = Math.floor(rate * seconds), l = new Float32Array(n), r = new Float32Array(n);
  let s = seed;
  const noise = () => ((s = (s * 1664525 + 1013904223) >>> 0) / 2 ** 32 - 0.5);
  for (let i = 0; i < n; i++) {
    const t = i / rate, k = Math.floor(t / 0.4), u = t - k * 0.4, f = [110, 146.83, 196, 82.41][k % 4];
    const env = Math.exp(-u * 7) * (k % 5 === 4 ? 0 : 0.5);
    l[i] = Math.fround((Math.sin(2 * Math.PI * f * u) + 0.4 * Math.sin(4 * Math.PI * f * u + 0.3)) * env + 0.003 * noise());
    r[i] = Math.fround(0.7 * Math.sin(2 * Math.PI * f * 1.5 * u) * env + 0.002 * noise());
  }
  return stereo ? [l, r] : [l];
}

let server, context, port;
const problems = [];

test.before(async () => {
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

async function launch(extraArgs = []) {
  const profile = mkdtempSync(join(work, 'profile-'));
  const ctx = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath(), headless: true, acceptDownloads: true,
    chromiumSandbox: process.getuid() !== 0,   // --no-sandbox only as root
    viewport: { width: 1366, height: 768 },
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', ...extraArgs],
  });
  return ctx;
}

function watch(page, label) {
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`${label}: console: ${m.text()}`); });
  page.on('pageerror', (e) => problems.push(`${label}: page error: ${e.message}`));
  page.on('requestfailed', (r) => problems.push(`${label}: request failed: ${r.url()}`));
}

async function openPage(ctx, label) {
  const page = ctx.pages()[0] || await ctx.newPage();
  watch(page, label);
  await page.goto(`http://127.0.0.1:${port}/index.html`);
  await page.waitForSelector('body[data-ready="true"]', { timeout: 30000 });
  return page;
}

// Chooses the file, renders it, downloads the result and reads it.
async function renderThroughPage(page, file) {
  await page.evaluate(() => { document.getElementById('fileinfo').textContent = ''; });
  await page.setInputFiles('#file', file);
  await page.waitForFunction(() => !document.getElementById('render').disabled &&
    document.getElementById('fileinfo').textContent !== '', null, { timeout: 30000 });
  const renders = await page.evaluate(() => Number(document.body.dataset.renders || 0));
  await page.click('#render');
  await page.waitForFunction((n) => Number(document.body.dataset.renders || 0) > n, renders, { timeout: 120000 });
  const info = await page.textContent('#renderinfo');
  assert.match(info, /^Rendered/, info);
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download')]);
  const saved = join(work, `page-${Date.now()}.wav`);
  await download.saveAs(saved);
  return readFloatWav(saved);
}

test('a float WAV rendered in the page equals the native render of the board chain', async () => {
  context = await launch();
  const page = await openPage(context, 'page');
  await page.screenshot({ path: join(shots, 'page-1366x768-empty.png') });
  const cases = [
    { name: 'phrase-mono-44100.wav', make: (p) => execFileSync(renderTool, ['--phrase', p], { stdio: 'ignore' }) },
    { name: 'take-stereo-48000.wav', make: (p) => writeWav(p, signal(48000, 4, 7, true), 48000) },
  ];
  for (const c of cases) {
    const file = join(work, c.name);
    c.make(file);
    const outDir = join(work, `native-${c.name}`);
    // the page renders the take's own length: no tail past its end
    execFileSync(renderTool, ['--no-tail', file, outDir, 'chain'], { stdio: 'ignore' });
    const want = readFloatWav(join(outDir, c.name.replace(/\.wav$/, '-chain.wav')));
    const got = await renderThroughPage(page, file);
    assert.equal(got.rate, want.rate);
    const r = compare(got.channels, want.channels);
    console.log(`# ${c.name}: ${r.same} samples bit for bit, ${r.zeroSign} only -0/+0, ${r.differ} different`);
    assert.ok(r.loud > 10000, `${c.name}: the render is almost silent`);
    assert.equal(r.differ, 0, `${c.name}: ${r.differ} samples differ from the native render (${r.first})`);
  }
  // the worklet got the module compiled on the page's thread
  assert.equal(await page.evaluate(() => document.body.dataset.wasm), 'compiled module');
  await page.waitForTimeout(300);
  await page.screenshot({ path: join(shots, 'page-1366x768.png') });
  await page.screenshot({ path: join(shots, 'page-1366x768-full.png'), fullPage: true });
  await page.setViewportSize({ width: 390, height: 844 });
  await page.waitForTimeout(300);
  await page.screenshot({ path: join(shots, 'page-390x844.png') });
  await page.screenshot({ path: join(shots, 'page-390x844-full.png'), fullPage: true });
  await page.setViewportSize({ width: 1366, height: 768 });
});

test('FLAC and 16-bit WAV decode and render as the native twin renders the decoded floats', async () => {
  const page = context.pages()[0];
  const src = join(work, 'take16.wav');
  writeWav(src, signal(44100, 3, 99, true), 44100, 16);
  const flac = join(work, 'take.flac');
  execFileSync('sox', [src, flac]);
  for (const file of [src, flac]) {
    const got = await renderThroughPage(page, file);
    // the floats the browser decoded, from the page itself
    const decoded = await page.evaluate(() => {
      const b = window.kestrumPage.state.input;
      return Array.from({ length: b.numberOfChannels }, (_, c) => Array.from(b.getChannelData(c)));
    });
    const n = decoded[0].length, inter = new Float32Array(2 * n);
    for (let i = 0; i < n; i++) { inter[2 * i] = decoded[0][i]; inter[2 * i + 1] = decoded[1][i]; }
    writeFileSync(join(work, 'dec.f32'), inter);
    execFileSync(native, [join(root, 'web', 'dist'), 'board.pd', '44100', join(work, 'dec.f32'), join(work, 'dec-out.f32')],
      { stdio: 'ignore' });
    const o = new Float32Array(readFileSync(join(work, 'dec-out.f32')).buffer.slice(0));
    const want = [new Float32Array(n), new Float32Array(n)];
    for (let i = 0; i < n; i++) { want[0][i] = o[2 * i]; want[1][i] = o[2 * i + 1]; }
    const r = compare(got.channels, want);
    console.log(`# ${file.split('/').pop()}: ${r.same} bit for bit, ${r.zeroSign} -0/+0, ${r.differ} different`);
    assert.ok(r.loud > 10000);
    assert.equal(r.differ + r.zeroSign, 0, `${r.differ + r.zeroSign} samples differ (${r.first})`);
  }
});

test('a bypassed pedal is bypassed in the render', async () => {
  const page = context.pages()[0];
  const file = join(work, 'take-stereo-48000.wav');
  const before = await renderThroughPage(page, file);
  // every pedal bypassed: the output is the input
  for (const id of ['gate', 'drive', 'octave', 'flanger', 'tremolo', 'echo', 'volume'])
    await page.click(`.pedal[data-pedal="${id}"] .switch`);
  const after = await renderThroughPage(page, file);
  const input = readFloatWav(file);
  const r = compare(after.channels, input.channels);
  assert.equal(r.differ, 0, `bypassed board changed the signal (${r.first})`);
  assert.notEqual(compare(before.channels, input.channels).differ, 0);
  await page.click('#reset');
});

test("the board's riff, for a player with no file at hand, renders and sounds", async () => {
  const page = context.pages()[0];
  const renders = await page.evaluate(() => Number(document.body.dataset.renders || 0));
  await page.click('#riff');
  await page.click('#render');
  await page.waitForFunction((n) => Number(document.body.dataset.renders || 0) > n, renders, { timeout: 60000 });
  const [peak, info] = await page.evaluate(() => {
    const b = window.kestrumPage.state.output;
    let p = 0;
    for (const x of b.getChannelData(0)) p = Math.max(p, Math.abs(x));
    return [p, document.getElementById('renderinfo').textContent];
  });
  assert.match(info, /^Rendered 4\.80 s/, info);
  assert.ok(peak > 0.1 && peak < 2, `riff through the board peaks at ${peak}`);
});

test('live input through the AudioWorklet: output, latency shown', async () => {
  const capture = join(work, 'capture.wav');
  writeWav(capture, signal(48000, 6, 3, false).map((x) => x), 48000, 16);
  const live = await launch(['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
    `--use-file-for-fake-audio-capture=${capture}`, '--autoplay-policy=no-user-gesture-required']);
  try {
    const page = await openPage(live, 'live');
    await page.click('#live-start');
    await page.waitForFunction(() => /Latency at/.test(document.getElementById('latency').textContent), null, { timeout: 30000 });
    // the output meter must move: peaks over 2 s
    let peakOut = -Infinity, peakIn = -Infinity;
    for (let i = 0; i < 20; i++) {
      await page.waitForTimeout(100);
      const [a, b] = await page.evaluate(() => [document.getElementById('meter-in').value, document.getElementById('meter-out').value]);
      peakIn = Math.max(peakIn, a); peakOut = Math.max(peakOut, b);
    }
    const latency = await page.textContent('#latency');
    console.log(`# live: input peak ${peakIn} dB, output peak ${peakOut} dB; ${latency}`);
    assert.match(latency, /processing \d+\.\d ms/);
    assert.ok(peakIn > -40, `no input through the fake capture (${peakIn} dB)`);
    assert.ok(peakOut > -40, `no output through the live path (${peakOut} dB)`);
    await page.screenshot({ path: join(shots, 'page-live-1366x768.png') });
    await page.click('#live-stop');
  } finally {
    await live.close();
  }
});

test('no error on the console of any page', () => {
  assert.deepEqual(problems, []);
});
