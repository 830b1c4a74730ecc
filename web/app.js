// The page: wires the board's setting (settings.js) to its face (face.js),
// the take (take.js, kept and rendered by render-worker.js), the player
// (playback.js), live input (live.js), MIDI (midi.js), presets, the
// address and the pictures (draw.js). Each of those does one job; this
// file only connects them.
//
// Copyright (c) 2026, the kestrum developers. BSD-3-Clause.
import { RECEIVER, PRESET_SLOTS, CONTROLS, sentToPatch } from './board.js';
import { Settings } from './settings.js';
import { buildFace } from './face.js';
import { Keeper, openFile } from './take.js';
import { Player } from './playback.js';
import { Live } from './live.js';
import { Midi } from './midi.js';
import { drawPeaks } from './draw.js';
import { patchSettings } from './audio.js';
import { riff } from './riff.js';
import { TunerFace } from './tuner.js';

const $ = (id) => document.getElementById(id);
const SENT = new Set(CONTROLS.filter(sentToPatch).map((c) => c.name));

let consoleText = '';
function log(text) {
  if (!text) return;
  consoleText = (consoleText + (text.endsWith('\n') ? text : text + '\n')).slice(-6000);
  if (consoleText.trim()) $('console').textContent = consoleText;
}

const page = {
  take: null,          // { name, rate, frames, peaks }
  rendered: null,      // { name, peaks, query (the sound it was made at), text, stale }
  renders: 0,
};

const clock = (s) => `${Math.floor(s / 60)}:${(s % 60).toFixed(1).padStart(4, '0')}`;

function showTime(fraction) {
  const t = page.take;
  if (!t) { $('time').textContent = '0:00.0 / 0:00.0'; return; }
  const total = t.frames / t.rate;
  $('time').textContent = `${clock(fraction * total)} / ${clock(total)}`;
  if (!page.seeking) $('seek').value = String(fraction);
  drawPeaks($('wave-in'), t.peaks, { at: fraction });
}

function armed(on) {
  for (const id of ['play', 'stop', 'render', 'seek']) $(id).disabled = !on;
  if (!on) $('download').disabled = true;
}

// The download: the worker's last render, made a file when asked for.
let downloadUrl = null;
async function download(keeper, name) {
  const r = await keeper.ask('wav', {});
  if (!r.wav) return;
  if (downloadUrl) URL.revokeObjectURL(downloadUrl);
  downloadUrl = URL.createObjectURL(r.wav);
  const a = Object.assign(document.createElement('a'), { href: downloadUrl,
    download: `${name.replace(/\.[^.]*$/, '').replace(/[^\w.-]+/g, '_') || 'take'}-kestrum.wav` });
  document.body.append(a); a.click(); a.remove();
}

// What a render sounds like depends on (the MIDI bindings do not count).
const sound = (settings) => settings.query(sentToPatch);

// The render no longer matches the board as set: said, and drawn dim.
function markStale(settings) {
  const r = page.rendered;
  if (!r || r.stale || sound(settings) === r.query) return;
  r.stale = true;
  $('renderinfo').textContent = `${r.text} A control has changed since: the download is out of date; render again.`;
  document.body.dataset.stale = 'true';
  drawPeaks($('wave-out'), r.peaks, { stale: true });
}

async function main() {
  const text = (name) => fetch(`dist/${name}`).then((r) => { if (!r.ok) throw new Error(`${name}: ${r.status}`); return r.text(); });
  const [wasmBinary, made] = await Promise.all([
    fetch('dist/kestrum-wasm.wasm').then((r) => r.arrayBuffer()),
    fetch('dist/board.json').then((r) => r.json()),
  ]);
  const files = {};
  for (const name of made.files) files[name] = await text(name);
  // the files the board reads while it plays (the cabinets), kept beside it
  const data = await Promise.all((made.data || []).map(async (path) => {
    const r = await fetch(`dist/${path}`);
    if (!r.ok) throw new Error(`${path}: ${r.status}`);
    return [path, new Uint8Array(await r.arrayBuffer())];
  }));
  const code = {
    wasmBinary, wasmModule: await WebAssembly.compile(wasmBinary),
    patchName: made.patch, patch: await text(made.patch), files, data, receiver: RECEIVER,
  };
  const settings = new Settings();
  const tuner = new TunerFace($('tuner'));
  const onTuner = (m) => tuner.show(m);
  const keeper = new Keeper({ wasmModule: code.wasmModule, patchName: code.patchName, patch: code.patch,
    files: code.files, data: code.data, receiver: code.receiver });
  const player = new Player(code, settings, {
    log, onPosition: showTime, meterOut: [$('meter-out'), $('db-out')], onTuner,
    onState: () => {
      $('play').textContent = player.playing ? '❚❚ Pause' : '▶ Play';
      $('play').setAttribute('aria-label', player.playing ? 'Pause' : 'Play');
    },
  });
  const live = new Live(code, settings, { log, showLatency: (t) => { $('latency').textContent = t; },
    meterIn: [$('meter-in'), $('db-in')], meterOut: [$('meter-live'), $('db-live')], onTuner });
  const tell = (t) => { $('boardinfo').textContent = t; };
  let face;
  const midi = new Midi(settings, {
    onLearn: (id) => face.showLearning(id),
    onRecall: (slot) => recall(slot),
    onStatus: tell,
  });
  face = buildFace($('pedals'), settings, { learn: (id) => midi.learn(id) });

  // every change reaches what is running, the address and the render's mark
  let addressTimer = 0;
  settings.onChange((name, v) => {
    if (SENT.has(name)) { player.control(name, v); live.control(name, v); }
    markStale(settings);
    clearTimeout(addressTimer);
    addressTimer = setTimeout(() => history.replaceState(null, '', `#${settings.query()}`), 250);
  });

  // ---- presets -----------------------------------------------------------
  const slots = [];
  for (let i = 0; i < PRESET_SLOTS; i++) {
    const b = document.createElement('button');
    b.type = 'button'; b.textContent = String(i + 1); b.className = 'slot';
    b.setAttribute('aria-label', `Preset ${i + 1}`);
    b.addEventListener('click', () => recall(i));
    slots.push(b);
    $('slots').append(b);
  }
  const showSlot = () => {
    slots.forEach((b, i) => b.setAttribute('aria-pressed', String(i === settings.slot)));
    $('save-slot').textContent = String(settings.slot + 1);
  };
  function recall(i) {
    settings.recall(i);
    showSlot();
    tell(`Preset ${i + 1} recalled.`);
  }
  $('save').addEventListener('click', () => { settings.save(settings.slot); tell(`Saved to preset ${settings.slot + 1}.`); });
  $('export').addEventListener('click', () => {
    const url = URL.createObjectURL(new Blob([settings.presetsFile()], { type: 'text/plain' }));
    const a = Object.assign(document.createElement('a'), { href: url, download: 'pedalboard-presets.txt' });
    document.body.append(a); a.click(); a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
  });
  $('import').addEventListener('change', async (e) => {
    const f = e.target.files[0];
    e.target.value = '';
    if (!f) return;
    try {
      const r = settings.importPresets(await f.text());
      let t = `Presets read from ${f.name}.`;
      if (r.unknown.length) t += ` Not on this board, left out: ${r.unknown.join(', ')}.`;
      if (r.bad.length) t += ` Not understood: ${r.bad.join('; ')}.`;
      tell(t + ' Click a preset to recall it.');
    } catch (err) {
      tell(`${f.name} is not a presets file: ${err.message}.`);
    }
  });
  $('share').addEventListener('click', async () => {
    const url = `${location.origin}${location.pathname}#${settings.query()}`;
    history.replaceState(null, '', url);
    try { await navigator.clipboard.writeText(url); tell('The link to this setting is copied.'); } catch (e) { tell(`The link to this setting: ${url}`); }
  });
  $('reset').addEventListener('click', () => { settings.fromQuery(''); tell("The board's defaults."); });
  $('midi').addEventListener('click', async () => { if (await midi.start()) $('midi').disabled = true; });

  // the setting: a shared address first, else what the last visit kept
  if (location.hash.length > 1) {
    const unknown = settings.fromQuery(location.hash);
    if (unknown.length) tell(`The address holds what this board does not know, left out: ${unknown.join(', ')}.`);
  } else settings.restore();
  showSlot();

  // ---- the take --------------------------------------------------------------
  const progress = (f, what) => {
    $('progress').hidden = false;
    $('progress').value = f;
    $('progress').setAttribute('aria-valuetext', `${what} ${(100 * f).toFixed(0)} %`);
  };
  const progressDone = () => { $('progress').hidden = true; };
  async function takeFile(file) {
    // whatever was armed goes first: a file that fails leaves nothing to play
    armed(false);
    player.setTake(null);
    page.take = null;
    page.rendered = null;
    drawPeaks($('wave-in'), null); drawPeaks($('wave-out'), null);
    $('renderinfo').textContent = '';
    $('fileinfo').textContent = `Reading ${file.name}…`;
    document.body.dataset.take = 'reading';
    const r = await openFile(file, keeper, progress);
    if (r.cancelled) return;
    progressDone();
    $('fileinfo').textContent = r.text;
    if (!r.ok) { document.body.dataset.take = 'none'; return; }
    page.take = { name: file.name, rate: r.take.rate, frames: r.take.frames, peaks: r.take.peaks };
    player.setTake(r.take);
    armed(true);
    showTime(0);
    document.body.dataset.take = r.damaged ? 'damaged' : 'ready';
  }
  $('file').addEventListener('change', (e) => {
    const f = e.target.files[0];
    e.target.value = '';   // the same file chosen again loads again
    if (f) takeFile(f);
  });
  // a file dropped anywhere on the page is the take (never opened by the browser in its place)
  let depth = 0;
  const overlay = $('dropping');
  const hasFiles = (e) => e.dataTransfer && [...e.dataTransfer.types].includes('Files');
  window.addEventListener('dragenter', (e) => { if (hasFiles(e)) { depth++; overlay.hidden = false; } e.preventDefault(); });
  window.addEventListener('dragleave', () => { if (--depth <= 0) { depth = 0; overlay.hidden = true; } });
  window.addEventListener('dragover', (e) => { e.preventDefault(); if (e.dataTransfer) e.dataTransfer.dropEffect = 'copy'; });
  window.addEventListener('drop', (e) => {
    e.preventDefault();
    depth = 0; overlay.hidden = true;
    const f = e.dataTransfer && e.dataTransfer.files[0];
    if (f) takeFile(f);
  });
  $('riff').addEventListener('click', () => takeFile(riff()));

  // ---- playing ---------------------------------------------------------------
  $('download').addEventListener('click', () => page.rendered && download(keeper, page.rendered.name));
  $('play').addEventListener('click', () => (player.playing ? player.pause() : player.play()));
  $('stop').addEventListener('click', () => player.stop());
  $('loop').addEventListener('change', (e) => player.setLoop(e.target.checked));
  $('seek').addEventListener('input', (e) => { page.seeking = true; player.seek(Number(e.target.value)); });
  $('seek').addEventListener('change', () => { page.seeking = false; });
  for (const id of ['hear-board', 'hear-dry']) $(id).addEventListener('change', () => player.setHearBoard($('hear-board').checked));

  // ---- rendering --------------------------------------------------------------
  $('render').addEventListener('click', async () => {
    if (!page.take) return;
    const query = sound(settings), name = page.take.name;
    $('renderinfo').textContent = 'Rendering…';
    $('download').disabled = true;   // the file is being written again
    document.body.dataset.stale = 'false';
    const r = await keeper.ask('render', { settings: patchSettings(settings) }, progress);
    if (r.cancelled) return;
    progressDone();
    if (r.problem) { $('renderinfo').textContent = `Rendering failed: ${r.problem}`; return; }
    log(r.console);
    document.body.dataset.wasm = r.wasm;
    const db = (p) => (p > 0 ? `${(20 * Math.log10(p)).toFixed(1)} dBFS` : '−∞ dBFS');
    const secs = r.frames / r.rate;
    const text = `Rendered ${secs.toFixed(2)} s in ${r.seconds.toFixed(2)} s (${(secs / Math.max(r.seconds, 1e-3)).toFixed(0)}× real time), ` +
      `peak ${db(r.peak)}.`;
    $('download').disabled = false;
    page.rendered = { name, peaks: r.peaks, query, text, stale: false };
    if (sound(settings) !== query) markStale(settings);
    else $('renderinfo').textContent = `${text} Ready to download.`;
    drawPeaks($('wave-out'), r.peaks, { stale: page.rendered.stale });
    page.renders++;
    document.body.dataset.renders = String(page.renders);
    $('download').scrollIntoView({ block: 'nearest' });
  });

  // ---- live --------------------------------------------------------------------
  $('live-start').addEventListener('click', async () => {
    $('live-start').disabled = true;
    try {
      await live.start();
      $('live-stop').disabled = false;
    } catch (e) {
      $('latency').textContent = `Live input could not start: ${e.message || e}`;
      $('live-start').disabled = false;
    }
  });
  $('live-stop').addEventListener('click', () => { live.stop(); $('live-start').disabled = false; $('live-stop').disabled = true; });

  window.addEventListener('resize', () => {
    showTime(page.take ? Number($('seek').value) : 0);
    if (page.rendered) drawPeaks($('wave-out'), page.rendered.peaks, { stale: page.rendered.stale });
  });
  drawPeaks($('wave-in'), null); drawPeaks($('wave-out'), null);
  if ('serviceWorker' in navigator)
    navigator.serviceWorker.register('sw.js').catch((e) => log(`Offline use is not available: ${e.message || e}`));
  document.body.dataset.ready = 'true';
  // the page's own checks reach in here
  window.kestrumPage = { settings, player, keeper, midi, page };
}
main().catch((e) => { console.error(e); log(`The page could not start: ${e.message || e}`); });
