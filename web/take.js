// A file becomes the take: what it is, from its bytes; a WAV read by the
// worker (as Pd reads it), anything else decoded by the browser at the
// file's own rate; what is missing from a damaged file, said in words; and
// the take handed to the worker that keeps and renders it.
//
// Copyright (c) 2026, the kestrum developers. BSD-3-Clause.
import { sniff, mp3Walk, rateUsable, seconds } from './decode.js';

const HEAD_BYTES = 1 << 16;
const COPY_STEP = 1 << 20;     // samples copied out of a decoded buffer between pauses

const pause = () => new Promise((r) => setTimeout(r, 0));
const chans = (n) => (n === 1 ? 'mono' : n === 2 ? 'stereo' : `${n} channels`);

// The worker that keeps the take and renders it; each request numbered,
// a newer one ending an older one of its kind (whose promise then says so).
export class Keeper {
  constructor(code) {
    this.worker = new Worker('render-worker.js', { type: 'module' });
    this.worker.postMessage({ type: 'code', ...code });
    this.next = 0;
    this.waiting = new Map();   // id -> { resolve, progress, kind }
    this.worker.onmessage = (e) => {
      const m = e.data, w = this.waiting.get(m.id);
      if (!w) return;
      if (m.type === 'progress') { if (w.progress) w.progress(m.done / m.of, m.what); return; }
      this.waiting.delete(m.id);
      w.resolve(m);
    };
    this.worker.onerror = (e) => {
      for (const w of this.waiting.values()) w.resolve({ problem: e.message || 'the render worker failed' });
      this.waiting.clear();
    };
  }
  ask(kind, message, progress, transfer) {
    // a take ends everything before it, a render the renders before it
    for (const [id, w] of this.waiting)
      if (kind === 'load' || w.kind === kind) { w.resolve({ cancelled: true }); this.waiting.delete(id); }
    const id = ++this.next;
    return new Promise((resolve) => {
      this.waiting.set(id, { resolve, progress, kind });
      this.worker.postMessage({ ...message, type: kind, id }, transfer || []);
    });
  }
}

// The end of an Ogg file: complete, and ended by an end-of-stream page?
function oggEnd(tail) {
  for (let o = tail.length - 27; o >= 0; o--) {
    if (tail[o] !== 0x4f || tail[o + 1] !== 0x67 || tail[o + 2] !== 0x67 || tail[o + 3] !== 0x53) continue;
    const segs = tail[o + 26];
    let len = 27 + segs;
    for (let i = 0; i < segs && o + 27 + i < tail.length; i++) len += tail[o + 27 + i];
    if (o + len > tail.length) return { cut: true };
    return { cut: !(tail[o + 5] & 4) };
  }
  return { cut: true };
}

// What is missing from a decoded file, in words, or ''.
function missing(info, frames, bytes) {
  const rate = info.rate;
  if (info.kind === 'wav' && info.framesPresent < info.frames)
    return `It is cut short: its header promises ${seconds(info.frames, rate)} s, ` +
      `${seconds(info.framesPresent, rate)} s could be read (${seconds(info.frames - info.framesPresent, rate)} s missing).`;
  if (info.kind === 'flac' && info.frames && frames < info.frames)
    return `It is cut short or damaged: its header promises ${seconds(info.frames, rate)} s, ` +
      `${seconds(frames, rate)} s could be decoded (${seconds(info.frames - frames, rate)} s missing).`;
  if (info.kind === 'mp3' && bytes) {
    const walk = mp3Walk(bytes, info.firstFrame);
    if (info.frames && frames + 2 * 1152 < info.frames)
      return `It is cut short or damaged: ${info.lengthFrom} promises ${seconds(info.frames, rate)} s, ` +
        `${seconds(frames, rate)} s could be decoded (${seconds(info.frames - frames, rate)} s missing).`;
    if (walk.cut)
      return `It is cut short: the file ends in the middle of an MP3 frame, after ${seconds(walk.samples, rate)} s; ` +
        'whatever came after is missing.';
  }
  if (info.kind === 'ogg' && bytes && oggEnd(bytes.subarray(Math.max(0, bytes.length - 70000))).cut)
    return `It is cut short: the file ends before its last page; ${seconds(frames, rate)} s could be decoded, whatever came after is missing.`;
  return '';
}

// A decoded buffer's channels (at most two) copied out, a slice at a time
// so the page never stalls on a long take.
async function channelsOf(buffer) {
  const n = Math.min(buffer.numberOfChannels, 2), len = buffer.length, out = [];
  for (let c = 0; c < n; c++) {
    const x = new Float32Array(len);
    for (let at = 0; at < len; at += COPY_STEP) {
      buffer.copyFromChannel(x.subarray(at, Math.min(len, at + COPY_STEP)), c, at);
      await pause();
    }
    out.push(x);
  }
  return out;
}

// Reads a file into the keeper. Resolves with { ok, text (what to tell the
// player), take: { rate, frames, channelCount, peaks, peak, copy } } or
// { cancelled }.
export async function openFile(file, keeper, progress) {
  const head = new Uint8Array(await file.slice(0, HEAD_BYTES).arrayBuffer());
  const info = sniff(head, file.size);
  const name = file.name;
  if (file.size === 0) return { ok: false, text: `${name} is empty.` };
  if (info.kind === 'other') return { ok: false, text: `${name} is not a sound file: it looks like ${info.what}.` };
  let r, bytes = null, note = '';
  if (info.kind === 'wav' && !info.problem) {
    r = await keeper.ask('load', { file }, progress);
  } else {
    bytes = new Uint8Array(await file.arrayBuffer());
    const rate = rateUsable(info.rate) ? info.rate : 48000;
    if (!rateUsable(info.rate)) note = ' (its own rate unknown: decoded at 48 kHz)';
    let decoded;
    try {
      decoded = await new OfflineAudioContext(1, 1, rate).decodeAudioData(bytes.buffer.slice(0));
    } catch (e) {
      if (info.problem) return { ok: false, text: `${name} cannot be read: ${info.problem}.` };
      if (info.kind === 'unknown') return { ok: false, text: `${name} is not a sound file this page can read.` };
      return { ok: false, text: `${name} cannot be decoded: it looks like ${info.kind.toUpperCase()} but is damaged, ` +
        'or in a form this browser does not decode.' };
    }
    const channels = await channelsOf(decoded);
    Object.assign(info, { rate: decoded.sampleRate, channels: decoded.numberOfChannels });
    r = await keeper.ask('load', { channels, info }, progress, channels.map((c) => c.buffer));
  }
  if (r.cancelled) return r;
  if (r.problem) return { ok: false, text: `${name} cannot be read: ${r.problem}.` };
  const i = r.info;
  const form = i.kind === 'wav' ? (i.bits ? `${i.bits}-bit ${i.format}` : 'WAV') : i.codec ? `${i.kind.toUpperCase()} ${i.codec}` : i.kind.toUpperCase();
  let text = `${name}: ${chans(i.channels)}${i.channels > 2 ? ' (the first two played)' : ''}, ${r.rate} Hz${note}, ` +
    `${form}, ${seconds(r.frames, r.rate)} s.`;
  const lost = missing(i, r.frames, bytes);
  if (lost) text += ` ${lost} What could be read is ready to play and render.`;
  if (r.frames === 0) return { ok: false, text: `${name} holds no sound${lost ? ': ' + lost : '.'}` };
  return { ok: true, text, damaged: !!lost, take: r };
}
