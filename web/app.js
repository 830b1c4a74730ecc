// The page: the pedalboard's controls, a file rendered offline through
// the board (the same AudioWorklet as the live path, in an
// OfflineAudioContext), playback, WAV download, live input with its
// latency, and levels. The audio itself runs only in the worklet.
//
// Copyright (c) 2026, the kestrum developers. BSD-3-Clause.
import { PEDALS, receiver, defaults } from './pedals.js';

const $ = (id) => document.getElementById(id);

const state = {
  values: new Map(),     // receiver -> value (controls shown and hidden)
  bypassed: new Map(),   // pedal id -> bool
  defaults: [],
  patch: '', wasm: null,
  input: null, inputName: '', output: null, outputUrl: null,
  live: null,            // { ctx, node, stream, analysers }
  player: null,          // { ctx, src }
};
let consoleText = '';
function log(text) {
  if (!text) return;
  consoleText += text.endsWith('\n') ? text : text + '\n';
  if (!consoleText.trim()) return;
  $('console').textContent = consoleText.slice(-6000);
  $('console').scrollTop = 1e9;
}

// ---- the board's settings and its face --------------------------------
// A value as its step shows it, with the board's unit.
const fmt = (v, c) => {
  const s = c.step >= 1 ? v.toFixed(0) : c.step >= 0.1 ? v.toFixed(1) : v.toFixed(2);
  return c.unit ? `${s} ${c.unit}` : s;
};
const capital = (t) => t.charAt(0).toUpperCase() + t.slice(1);

function send(name, value) {
  if (state.live) state.live.node.port.postMessage({ type: 'send', receiver: name, value });
}

function buildFace() {
  const box = $('pedals');
  box.textContent = '';
  for (const p of PEDALS) {
    const card = document.createElement('div');
    card.className = 'pedal';
    card.style.background = p.colour;
    card.dataset.pedal = p.id;
    const h = document.createElement('h3');
    h.innerHTML = `<span>${p.name} <small>${p.cls}</small></span>`;
    const sw = document.createElement('button');
    sw.type = 'button';
    sw.className = 'switch';
    sw.setAttribute('aria-pressed', 'false');
    sw.textContent = 'On';
    sw.title = 'Bypass (a 10 ms crossfade, as on the board)';
    sw.addEventListener('click', () => {
      const on = !state.bypassed.get(p.id);
      state.bypassed.set(p.id, on);
      showBypass(card, sw, on);
      send(receiver(p.id, 'bypass'), on ? 1 : 0);
    });
    h.appendChild(sw);
    card.appendChild(h);
    const about = document.createElement('p');
    about.textContent = p.about;
    card.appendChild(about);
    for (const c of p.controls.filter((c) => !c.hidden)) {
      const name = receiver(p.id, c.name);
      const row = document.createElement('label');
      row.className = 'control';
      const out = document.createElement('output');
      const input = document.createElement('input');
      Object.assign(input, { type: 'range', min: c.min, max: c.max, step: c.step, name });
      input.setAttribute('aria-label', `${p.name} ${c.label}${c.unit ? ` (${c.unit})` : ''}`);
      input.value = state.values.get(name);
      out.textContent = fmt(state.values.get(name), c);
      input.addEventListener('input', () => {
        const v = Number(input.value);
        state.values.set(name, v);
        out.textContent = fmt(v, c);
        send(name, v);
      });
      row.append(Object.assign(document.createElement('span'), { textContent: capital(c.label) }), out, input);
      card.appendChild(row);
    }
    box.appendChild(card);
  }
}

function showBypass(card, sw, on) {
  card.classList.toggle('bypassed', on);
  sw.textContent = on ? 'Bypassed' : 'On';
  sw.setAttribute('aria-pressed', String(on));
}

function resetBoard() {
  for (const d of state.defaults) state.values.set(receiver(d.pedal, d.name), d.value);
  for (const p of PEDALS) state.bypassed.set(p.id, false);
  buildFace();
  if (state.live) {
    for (const [name, v] of state.values) send(name, v);
    for (const p of PEDALS) send(receiver(p.id, 'bypass'), 0);
  }
}

// What a new processor starts from: the controls as they stand, and the
// bypassed pedals switched at once (a render starts settled).
function settings() {
  const out = [];
  for (const [name, value] of state.values) out.push({ type: 'send', receiver: name, value });
  for (const [id, on] of state.bypassed) if (on) out.push({ type: 'send', receiver: receiver(id, 'bypass-now'), value: 1 });
  return out;
}

// A processor in the given context, resolved once the board is open in it.
async function boardNode(ctx) {
  await ctx.audioWorklet.addModule('worklet.js');
  const make = (code) => new AudioWorkletNode(ctx, 'kestrum-board', {
    numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [2],
    channelCount: 2, channelCountMode: 'explicit', channelInterpretation: 'speakers',
    processorOptions: { ...code, patch: state.patch, settings: settings() },
  });
  // The module compiled here, so the audio thread does not compile it; a
  // browser that cannot hand a compiled module to a worklet gets the bytes.
  let node;
  try {
    node = make({ wasmModule: state.module });
    document.body.dataset.wasm = 'compiled module';
  } catch (e) {
    node = make({ wasmBinary: state.wasm });
    document.body.dataset.wasm = 'bytes';
  }
  await new Promise((resolve, reject) => {
    node.port.onmessage = (e) => {
      const m = e.data;
      if (m.type === 'ready') { log(m.console); resolve(); }
      else if (m.type === 'error') { console.error(m.message); reject(new Error(m.message)); }
      else if (m.type === 'console') log(m.text);
    };
  });
  node.port.onmessage = (e) => { if (e.data.type === 'console') log(e.data.text); };
  return node;
}

// ---- a file ----------------------------------------------------------
// The file's own sample rate, so that decoding does not resample (WAV and
// FLAC headers; other formats decode at 48 kHz).
function fileRate(buf) {
  const v = new DataView(buf);
  const tag = (o) => String.fromCharCode(v.getUint8(o), v.getUint8(o + 1), v.getUint8(o + 2), v.getUint8(o + 3));
  try {
    if (tag(0) === 'RIFF' && tag(8) === 'WAVE') {
      for (let o = 12; o + 8 <= v.byteLength;) {
        const size = v.getUint32(o + 4, true);
        if (tag(o) === 'fmt ') return v.getUint32(o + 12, true);
        o += 8 + size + (size & 1);
      }
    }
    if (tag(0) === 'fLaC') return (v.getUint32(18) >>> 12) & 0xfffff;
  } catch (e) { /* not a header we read */ }
  return 0;
}

async function loadFile(file) {
  const buf = await file.arrayBuffer();
  let rate = fileRate(buf);
  if (!(rate >= 3000 && rate <= 768000)) rate = 48000;
  const ctx = new OfflineAudioContext(1, 1, rate);
  let decoded;
  try {
    decoded = await ctx.decodeAudioData(buf);
  } catch (e) {
    $('fileinfo').textContent = `${file.name}: this browser cannot decode it (${e.message || e}).`;
    return;
  }
  setInput(decoded, file.name);
}

function setInput(buffer, name) {
  state.input = buffer;
  state.inputName = name;
  state.output = null;
  $('fileinfo').textContent = `${name}: ${buffer.numberOfChannels === 1 ? 'mono' : buffer.numberOfChannels + ' channels'}, ` +
    `${buffer.sampleRate} Hz, ${buffer.duration.toFixed(2)} s`;
  $('render').disabled = false;
  $('play-in').disabled = false;
  $('play-out').disabled = true;
  setDownload(null);
  drawWave($('wave-in'), buffer);
  drawWave($('wave-out'), null);
  $('renderinfo').textContent = 'Set the pedals, then render.';
}

// The board's riff (examples/pedalboard.pd's input): eight notes, a
// sawtooth each 300 ms rising in 3 ms and decaying in 280 ms, twice.
function riff() {
  const rate = 48000, notes = [40, 43, 45, 47, 50, 47, 45, 43];
  const step = Math.round(0.3 * rate), n = step * notes.length * 2;
  const b = new AudioBuffer({ length: n, sampleRate: rate, numberOfChannels: 1 });
  const x = b.getChannelData(0);
  let phase = 0;
  for (let i = 0; i < n; i++) {
    const k = Math.floor(i / step), t = (i - k * step) / rate;
    const f = 440 * 2 ** ((notes[k % 8] - 69) / 12);
    phase = (phase + f / rate) % 1;
    const env = t < 0.003 ? t / 0.003 : Math.max(0, 1 - (t - 0.003) / 0.28);
    x[i] = (phase - 0.5) * env;
  }
  setInput(b, "the board's riff");
}

async function render() {
  const inb = state.input;
  $('render').disabled = true;
  $('renderinfo').textContent = 'Rendering…';
  const t0 = performance.now();
  try {
    const ctx = new OfflineAudioContext({ numberOfChannels: 2, length: inb.length, sampleRate: inb.sampleRate });
    const node = await boardNode(ctx);
    const src = new AudioBufferSourceNode(ctx, { buffer: inb });
    src.connect(node).connect(ctx.destination);
    src.start(0);
    const rendered = await ctx.startRendering();
    // a mono take comes back mono (both chains saw the same input)
    let out = rendered;
    if (inb.numberOfChannels === 1) {
      out = new AudioBuffer({ length: rendered.length, sampleRate: rendered.sampleRate, numberOfChannels: 1 });
      out.copyToChannel(rendered.getChannelData(0), 0);
    }
    state.output = out;
    const secs = (performance.now() - t0) / 1000;
    $('renderinfo').textContent = `Rendered ${inb.duration.toFixed(2)} s in ${secs.toFixed(2)} s ` +
      `(${(inb.duration / secs).toFixed(0)}× real time). Peak in ${peakDb(inb)}, out ${peakDb(out)}.`;
    drawWave($('wave-out'), out);
    $('play-out').disabled = false;
    setDownload(out);
  } catch (e) {
    console.error(e);
    $('renderinfo').textContent = `Rendering failed: ${e.message || e}`;
  }
  $('render').disabled = false;
  document.body.dataset.renders = String(Number(document.body.dataset.renders || 0) + 1);
}

function peakDb(b) {
  let p = 0;
  for (let c = 0; c < b.numberOfChannels; c++) {
    const x = b.getChannelData(c);
    for (let i = 0; i < x.length; i++) { const a = Math.abs(x[i]); if (a > p) p = a; }
  }
  return p > 0 ? `${(20 * Math.log10(p)).toFixed(1)} dBFS` : '−∞ dBFS';
}

// 32-bit float WAV, every sample as rendered.
function wav(b) {
  const ch = b.numberOfChannels, n = b.length, bytes = n * ch * 4;
  const v = new DataView(new ArrayBuffer(44 + bytes));
  const str = (o, s) => { for (let i = 0; i < 4; i++) v.setUint8(o + i, s.charCodeAt(i)); };
  str(0, 'RIFF'); v.setUint32(4, 36 + bytes, true); str(8, 'WAVE');
  str(12, 'fmt '); v.setUint32(16, 16, true); v.setUint16(20, 3, true); v.setUint16(22, ch, true);
  v.setUint32(24, b.sampleRate, true); v.setUint32(28, b.sampleRate * ch * 4, true);
  v.setUint16(32, ch * 4, true); v.setUint16(34, 32, true);
  str(36, 'data'); v.setUint32(40, bytes, true);
  const data = [];
  for (let c = 0; c < ch; c++) data.push(b.getChannelData(c));
  for (let i = 0, o = 44; i < n; i++) for (let c = 0; c < ch; c++, o += 4) v.setFloat32(o, data[c][i], true);
  return new Blob([v.buffer], { type: 'audio/wav' });
}

function setDownload(b) {
  const a = $('download');
  if (state.outputUrl) URL.revokeObjectURL(state.outputUrl);
  state.outputUrl = null;
  if (!b) { a.classList.add('disabled'); a.setAttribute('aria-disabled', 'true'); a.removeAttribute('href'); return; }
  state.outputUrl = URL.createObjectURL(wav(b));
  a.href = state.outputUrl;
  a.download = `${state.inputName.replace(/\.[^.]*$/, '').replace(/[^\w.-]+/g, '_') || 'take'}-kestrum.wav`;
  a.classList.remove('disabled');
  a.removeAttribute('aria-disabled');
}

function drawWave(canvas, b) {
  const w = canvas.width = canvas.clientWidth * devicePixelRatio || 600;
  const h = canvas.height = canvas.clientHeight * devicePixelRatio || 80;
  const g = canvas.getContext('2d');
  g.clearRect(0, 0, w, h);
  g.strokeStyle = '#3a3d40';
  g.beginPath(); g.moveTo(0, h / 2); g.lineTo(w, h / 2); g.stroke();
  if (!b) return;
  const x = b.getChannelData(0), per = Math.max(1, Math.floor(x.length / w));
  g.fillStyle = '#e3a53c';
  for (let px = 0; px < w; px++) {
    let lo = 0, hi = 0;
    for (let i = px * per, e = Math.min(x.length, i + per); i < e; i++) { if (x[i] < lo) lo = x[i]; if (x[i] > hi) hi = x[i]; }
    lo = Math.max(-1, lo); hi = Math.min(1, hi);
    g.fillRect(px, h / 2 - hi * h / 2, 1, Math.max(1, (hi - lo) * h / 2));
  }
}

// ---- playback --------------------------------------------------------
function stopPlayer() {
  if (state.player) { try { state.player.src.stop(); } catch (e) { /* already ended */ } state.player.ctx.close(); }
  state.player = null;
  $('stop').disabled = true;
}
function play(b) {
  stopPlayer();
  const ctx = new AudioContext();
  const src = new AudioBufferSourceNode(ctx, { buffer: b });
  const an = meters(ctx, null, src);
  src.connect(ctx.destination);
  src.onended = () => { if (state.player && state.player.src === src) stopPlayer(); };
  src.start();
  state.player = { ctx, src, an };
  $('stop').disabled = false;
}

// ---- live ------------------------------------------------------------
async function startLive() {
  $('live-start').disabled = true;
  try {
    const stream = await navigator.mediaDevices.getUserMedia({
      audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false, latency: 0 } });
    const ctx = new AudioContext({ latencyHint: 'interactive' });
    const node = await boardNode(ctx);
    const src = new MediaStreamAudioSourceNode(ctx, { mediaStream: stream });
    src.connect(node).connect(ctx.destination);
    state.live = { ctx, node, stream, src };
    meters(ctx, src, node);
    $('live-stop').disabled = false;
    const track = stream.getAudioTracks()[0];
    const ms = (s) => (s * 1000).toFixed(1) + ' ms';
    const showLatency = () => {
      if (!state.live) return;
      const st = track.getSettings ? track.getSettings() : {};
      const inLat = typeof st.latency === 'number' ? st.latency : 0;
      const out = ctx.outputLatency || 0;
      $('latency').textContent = `Latency at ${ctx.sampleRate} Hz: input ${typeof st.latency === 'number' ? ms(inLat) : 'not reported'}, ` +
        `processing ${ms(ctx.baseLatency || 0)}, output ${ms(out)}; about ${ms(inLat + (ctx.baseLatency || 0) + out)} in all.`;
      setTimeout(showLatency, 1000);
    };
    showLatency();
  } catch (e) {
    console.warn(e);
    $('latency').textContent = `Live input could not start: ${e.message || e}`;
    $('live-start').disabled = false;
  }
}
function stopLive() {
  if (!state.live) return;
  state.live.stream.getTracks().forEach((t) => t.stop());
  state.live.ctx.close();
  state.live = null;
  $('live-start').disabled = false;
  $('live-stop').disabled = true;
  $('latency').textContent = 'Latency: not running.';
}

// Level meters from analysers on the main thread: the audio thread only
// feeds them. inNode may be null (playback has one level).
function meters(ctx, inNode, outNode) {
  const mk = (node) => {
    if (!node) return null;
    const a = new AnalyserNode(ctx, { fftSize: 2048 });
    node.connect(a);
    return { a, buf: new Float32Array(2048) };
  };
  const mi = mk(inNode), mo = mk(outNode);
  const show = (m, meter, out) => {
    let p = 0;
    if (m) { m.a.getFloatTimeDomainData(m.buf); for (const x of m.buf) { const v = Math.abs(x); if (v > p) p = v; } }
    const db = p > 0 ? 20 * Math.log10(p) : -Infinity;
    $(meter).value = Math.max(-60, db);
    $(out).textContent = db === -Infinity ? '−∞ dB' : `${db.toFixed(1)} dB`;
  };
  const tick = () => {
    if (ctx.state === 'closed') { show(null, 'meter-in', 'db-in'); show(null, 'meter-out', 'db-out'); return; }
    if (mi) show(mi, 'meter-in', 'db-in');
    show(mo, 'meter-out', 'db-out');
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  return { mi, mo };
}

// ---- start -------------------------------------------------------------
async function main() {
  const [patch, wasm] = await Promise.all([
    fetch('dist/board.pd').then((r) => r.text()),
    fetch('dist/kestrum-wasm.wasm').then((r) => r.arrayBuffer()),
  ]);
  state.patch = patch;
  state.wasm = wasm;
  state.module = await WebAssembly.compile(wasm);
  state.defaults = defaults();
  resetBoard();
  $('file').addEventListener('change', (e) => {
    const f = e.target.files[0];
    e.target.value = '';   // the same file chosen again loads again
    if (f) loadFile(f);
  });
  const drop = $('drop');
  drop.addEventListener('dragover', (e) => { e.preventDefault(); drop.classList.add('over'); });
  drop.addEventListener('dragleave', () => drop.classList.remove('over'));
  drop.addEventListener('drop', (e) => {
    e.preventDefault(); drop.classList.remove('over');
    const f = e.dataTransfer.files[0];
    if (f) loadFile(f);
  });
  $('riff').addEventListener('click', riff);
  $('render').addEventListener('click', render);
  $('play-in').addEventListener('click', () => play(state.input));
  $('play-out').addEventListener('click', () => play(state.output));
  $('stop').addEventListener('click', stopPlayer);
  $('live-start').addEventListener('click', startLive);
  $('live-stop').addEventListener('click', stopLive);
  $('reset').addEventListener('click', resetBoard);
  window.addEventListener('resize', () => { drawWave($('wave-in'), state.input); drawWave($('wave-out'), state.output); });
  drawWave($('wave-in'), null); drawWave($('wave-out'), null);
  document.body.dataset.ready = 'true';
}
main().catch((e) => { console.error(e); log(`The page could not start: ${e.message || e}`); });

// For the page's own tests: the rendered output, without a download.
window.kestrumPage = { state, render, riff, startLive, stopLive };
