// Reading a file: what it is (from its first bytes, never its name), the
// rate it was made at (so decoding never resamples), how long its header
// says it is, and for WAV the samples themselves, read here as Pd's
// soundfiler reads them (16 and 24 bits scaled by 2^-15 and 2^-23), with
// whatever a damaged file still holds. No DOM: the render worker and the
// tests use it too.
//
// Copyright (c) 2026, the kestrum developers. BSD-3-Clause.

const RATE_MIN = 3000, RATE_MAX = 768000;   // what an AudioContext takes
export const rateUsable = (r) => r >= RATE_MIN && r <= RATE_MAX;

const tagAt = (b, o) => (o + 4 <= b.length ? String.fromCharCode(b[o], b[o + 1], b[o + 2], b[o + 3]) : '');

// What the first bytes of a file that is not audio say it is.
const OTHER = [
  [[0x89, 0x50, 0x4e, 0x47], 'a PNG image'], [[0xff, 0xd8, 0xff], 'a JPEG image'],
  [[0x47, 0x49, 0x46, 0x38], 'a GIF image'], [[0x25, 0x50, 0x44, 0x46], 'a PDF document'],
  [[0x50, 0x4b, 0x03, 0x04], 'a ZIP archive'], [[0x1f, 0x8b], 'a gzip archive'],
  [[0x7f, 0x45, 0x4c, 0x46], 'a program (ELF)'], [[0x23, 0x4e, 0x20, 0x63, 0x61, 0x6e, 0x76, 0x61, 0x73], 'a Pd patch'],
];

// A description of the file from its first bytes (64 KiB are plenty):
// { kind, rate, channels, frames (from the header, or null), problem }.
// kind is 'wav', 'flac', 'mp3', 'ogg', 'unknown' or 'other' (with what).
export function sniff(bytes, fileSize = bytes.length) {
  const b = bytes;
  const riff = tagAt(b, 0);
  if ((riff === 'RIFF' || riff === 'RIFX') && tagAt(b, 8) === 'WAVE') return wavInfo(b, fileSize);
  if (tagAt(b, 0) === 'fLaC') return flacInfo(b);
  if (tagAt(b, 0) === 'OggS') return oggInfo(b);
  const mp3 = mp3Info(b, fileSize);
  if (mp3) return mp3;
  for (const [magic, what] of OTHER)
    if (magic.every((x, i) => b[i] === x)) return { kind: 'other', what };
  if (b.length > 0 && looksLikeText(b)) return { kind: 'other', what: 'a text file' };
  return { kind: 'unknown' };
}

function looksLikeText(b) {
  const n = Math.min(b.length, 512);
  for (let i = 0; i < n; i++) {
    const c = b[i];
    if (c < 9 || (c > 13 && c < 32 && c !== 27)) return false;
  }
  return true;
}

// ---- WAV (RIFF little-endian, RIFX big-endian) -------------------------
function wavChunks(b, fileSize) {
  const v = new DataView(b.buffer, b.byteOffset, b.byteLength);
  const big = tagAt(b, 0) === 'RIFX';
  const out = { big, fmt: null, data: null };
  for (let o = 12; o + 8 <= b.length;) {
    const id = tagAt(b, o), size = v.getUint32(o + 4, !big);
    if (id === 'fmt ' && o + 8 + 16 <= b.length) {
      const f = o + 8;
      out.fmt = {
        format: v.getUint16(f, !big), channels: v.getUint16(f + 2, !big), rate: v.getUint32(f + 4, !big),
        align: v.getUint16(f + 12, !big), bits: v.getUint16(f + 14, !big),
      };
      if (out.fmt.format === 0xfffe && size >= 40 && f + 26 <= b.length) out.fmt.format = v.getUint16(f + 24, !big);
    } else if (id === 'data') {
      out.data = { at: o + 8, size };
      break;
    }
    o += 8 + size + (size & 1);   // a chunk of odd size is followed by a pad byte
  }
  if (out.data) {
    const left = fileSize - out.data.at;
    // writers that stream put 0 or 0xffffffff here: the data is the rest of the file
    if (out.data.size === 0 || out.data.size === 0xffffffff) out.data.size = left, out.data.open = true;
    out.data.present = Math.max(0, Math.min(out.data.size, left));
  }
  return out;
}

const WAV_FORMATS = { 1: 'PCM', 3: 'float' };

function wavInfo(b, fileSize) {
  const c = wavChunks(b, fileSize);
  if (!c.fmt) return { kind: 'wav', problem: 'its header has no format (fmt ) chunk where it should be' };
  const { format, channels, rate, bits } = c.fmt;
  const info = { kind: 'wav', rate, channels, bits, format: WAV_FORMATS[format] || `format ${format}`, big: c.big };
  const container = Math.ceil(bits / 8);
  if (!(format === 1 && container >= 1 && container <= 4) && !(format === 3 && (bits === 32 || bits === 64)))
    info.problem = `its samples are in a form this page does not read (${info.format}, ${bits} bits)`;
  else if (!(channels >= 1)) info.problem = 'its header says it has no channels';
  else if (!rateUsable(rate)) info.problem = `its sample rate (${rate} Hz) is outside what a browser plays`;
  else if (!c.data) info.problem = 'it has no data chunk within its first bytes';
  if (info.problem) return info;
  info.frameBytes = channels * container;
  info.frames = Math.floor(c.data.size / info.frameBytes);
  info.framesPresent = Math.floor(c.data.present / info.frameBytes);
  info.dataAt = c.data.at;
  info.container = container;
  return info;
}

// Decodes frames [from, from + n) of a WAV whose `info` sniff() gave, out of
// `bytes` (which start at file offset `offset`), into `channels` (Float32Arrays)
// at `to`. 16 and 24 bits as Pd's soundfiler scales them.
export function wavDecode(info, bytes, offset, from, n, channels, to = 0) {
  const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const le = !info.big, fb = info.frameBytes, cb = info.container, ch = info.channels;
  for (let i = 0; i < n; i++) {
    const base = info.dataAt + (from + i) * fb - offset;
    for (let c = 0; c < channels.length; c++) {
      const o = base + Math.min(c, ch - 1) * cb;
      let x;
      if (info.format === 'float') x = info.bits === 32 ? v.getFloat32(o, le) : Math.fround(v.getFloat64(o, le));
      else if (cb === 2) x = v.getInt16(o, le) / 32768;
      else if (cb === 3) {
        const s = le ? (v.getUint8(o + 2) << 24) | (v.getUint8(o + 1) << 16) | (v.getUint8(o) << 8)
          : (v.getUint8(o) << 24) | (v.getUint8(o + 1) << 16) | (v.getUint8(o + 2) << 8);
        x = s / 2147483648;
      } else if (cb === 4) x = Math.fround(v.getInt32(o, le)) / 2147483648;
      else x = (v.getUint8(o) - 128) / 128;
      channels[c][to + i] = x;
    }
  }
}

// ---- FLAC: STREAMINFO --------------------------------------------------
function flacInfo(b) {
  if (b.length < 42) return { kind: 'flac', problem: 'the file ends inside its header' };
  const v = new DataView(b.buffer, b.byteOffset, b.byteLength);
  const x = v.getUint32(18), rate = x >>> 12, channels = ((x >>> 9) & 7) + 1;
  const frames = ((x & 0xf) * 2 ** 32) + v.getUint32(22);
  return { kind: 'flac', rate, channels, bits: ((x >>> 4) & 31) + 1, frames: frames || null };
}

// ---- Ogg: the first packet names the codec ------------------------------
function oggInfo(b) {
  if (b.length < 28) return { kind: 'ogg', problem: 'the file ends inside its first page' };
  const segs = b[26], at = 27 + segs;
  const v = new DataView(b.buffer, b.byteOffset, b.byteLength);
  if (at + 16 <= b.length && b[at] === 1 && tagAt(b, at + 1) === 'vorb')
    return { kind: 'ogg', codec: 'Vorbis', channels: b[at + 11], rate: v.getUint32(at + 12, true) };
  if (tagAt(b, at) === 'Opus') return { kind: 'ogg', codec: 'Opus', channels: b[at + 9], rate: 48000 };   // Opus decodes at 48 kHz
  if (b[at] === 0x7f && tagAt(b, at + 1) === 'FLAC' && at + 33 <= b.length) {
    const x = v.getUint32(at + 27);
    return { kind: 'ogg', codec: 'FLAC', rate: x >>> 12, channels: ((x >>> 9) & 7) + 1 };
  }
  return { kind: 'ogg', codec: 'unknown' };
}

// ---- MP3: the first frame header after any ID3v2 tag ----------------------
const MP3_RATES = [[44100, 48000, 32000], [22050, 24000, 16000], [11025, 12000, 8000]];
const MP3_KBPS = {   // [version 1 / 2 and 2.5][layer 1, 2, 3]
  1: [[32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448],
    [32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384],
    [32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320]],
  2: [[32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256],
    [8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160],
    [8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160]],
};

// A frame header at o: { rate, channels, bytes, samples } or null.
function mp3Frame(b, o) {
  if (o + 4 > b.length || b[o] !== 0xff || (b[o + 1] & 0xe0) !== 0xe0) return null;
  const ver = (b[o + 1] >> 3) & 3, layer = (b[o + 1] >> 1) & 3;
  const br = (b[o + 2] >> 4) & 15, sr = (b[o + 2] >> 2) & 3, pad = (b[o + 2] >> 1) & 1;
  if (ver === 1 || layer === 0 || br === 0 || br === 15 || sr === 3) return null;
  const v = ver === 3 ? 0 : ver === 2 ? 1 : 2, l = 3 - layer;   // l: 0 layer 1 ... 2 layer 3
  const rate = MP3_RATES[v][sr], kbps = MP3_KBPS[v === 0 ? 1 : 2][l][br - 1];
  const samples = l === 0 ? 384 : l === 1 || v === 0 ? 1152 : 576;
  const bytes = l === 0 ? (Math.floor(12000 * kbps / rate) + pad) * 4 : Math.floor(samples / 8 * 1000 * kbps / rate) + pad;
  return { rate, channels: ((b[o + 3] >> 6) & 3) === 3 ? 1 : 2, bytes, samples };
}

function mp3Info(b, fileSize) {
  let o = 0;
  if (tagAt(b, 0).startsWith('ID3') && b.length >= 10)
    o = 10 + ((b[6] & 0x7f) << 21 | (b[7] & 0x7f) << 14 | (b[8] & 0x7f) << 7 | (b[9] & 0x7f)) + (b[5] & 0x10 ? 10 : 0);
  // the first header followed by a second where its length says: a real frame
  for (let end = Math.min(b.length, o + 8192); o < end; o++) {
    const f = mp3Frame(b, o);
    if (f && (o + f.bytes + 4 > b.length || mp3Frame(b, o + f.bytes))) {
      const info = { kind: 'mp3', rate: f.rate, channels: f.channels, firstFrame: o, frames: null };
      const xing = mp3Xing(b, o);
      if (xing) info.frames = xing * f.samples, info.lengthFrom = 'its Xing header';
      info.fileSize = fileSize;
      return info;
    }
  }
  return null;
}

// The frame count an encoder's Xing/Info or VBRI header states, or 0.
function mp3Xing(b, o) {
  const v = new DataView(b.buffer, b.byteOffset, b.byteLength);
  for (const side of [4 + 32, 4 + 17, 4 + 9]) {
    const at = o + side, t = tagAt(b, at);
    if ((t === 'Xing' || t === 'Info') && at + 12 <= b.length && (v.getUint32(at + 4) & 1)) return v.getUint32(at + 8);
  }
  if (tagAt(b, o + 36) === 'VBRI' && o + 50 <= b.length) return v.getUint32(o + 36 + 14);
  return 0;
}

// Walks an MP3's frames (the whole file's bytes): how many are whole, and
// whether the last one is cut off by the end of the file.
export function mp3Walk(b, first) {
  let o = first, whole = 0, samples = 0;
  while (o + 4 <= b.length) {
    const f = mp3Frame(b, o);
    if (!f) break;
    if (o + f.bytes > b.length) return { whole, samples, cut: true };
    whole++; samples += f.samples; o += f.bytes;
  }
  // an ID3v1 tag (128 bytes) or an APE tag may end the file
  return { whole, samples, cut: false };
}

export const seconds = (frames, rate) => (frames / rate).toFixed(2);
