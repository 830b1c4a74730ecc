// WAV encoding: 32-bit float in the standard shape readers expect of it
// (WAVE_FORMAT_EXTENSIBLE `fmt `, a `fact` chunk with the frame count),
// written block by block so a long take never needs a second copy.
//
// Copyright (c) 2026, the kestrum developers. BSD-3-Clause.

const FLOAT_GUID = [0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
  0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71];   // KSDATAFORMAT_SUBTYPE_IEEE_FLOAT
export const WAV_HEADER_BYTES = 12 + 8 + 40 + 8 + 4 + 8;

// The speaker positions of the first channels (front left, right, ...).
const channelMask = (ch) => (ch === 1 ? 0x4 : ch === 2 ? 0x3 : 2 ** Math.min(ch, 18) - 1);

// The header of a float WAV of `frames` frames.
export function wavHeader(channels, rate, frames) {
  const data = frames * channels * 4;
  if (data + WAV_HEADER_BYTES - 8 > 0xffffffff) throw new Error('too long for a WAV file (4 GB)');
  const v = new DataView(new ArrayBuffer(WAV_HEADER_BYTES));
  let o = 0;
  const tag = (s) => { for (let i = 0; i < 4; i++) v.setUint8(o++, s.charCodeAt(i)); };
  const u32 = (x) => { v.setUint32(o, x, true); o += 4; };
  const u16 = (x) => { v.setUint16(o, x, true); o += 2; };
  tag('RIFF'); u32(WAV_HEADER_BYTES - 8 + data); tag('WAVE');
  tag('fmt '); u32(40);
  u16(0xfffe); u16(channels); u32(rate); u32(rate * channels * 4); u16(channels * 4); u16(32);
  u16(22); u16(32); u32(channelMask(channels));
  for (const b of FLOAT_GUID) v.setUint8(o++, b);
  tag('fact'); u32(4); u32(frames);
  tag('data'); u32(data);
  return new Uint8Array(v.buffer);
}

// A float WAV file being written into one buffer that is kept and used
// again for the next file (so rendering the same take again and again
// allocates nothing): the header, then frames appended as they come.
export class WavWriter {
  constructor() { this.buffer = new ArrayBuffer(0); }

  start(channels, rate, frames) {
    const bytes = WAV_HEADER_BYTES + frames * channels * 4;
    if (this.buffer.byteLength < bytes) this.buffer = new ArrayBuffer(bytes);
    new Uint8Array(this.buffer).set(wavHeader(channels, rate, frames));
    this.channels = channels;
    this.bytes = bytes;
    this.view = new DataView(this.buffer);
    this.samples = new Float32Array(this.buffer, WAV_HEADER_BYTES, frames * channels);
    this.at = 0;   // samples written
  }

  // Frames [0, n) of the channels given, interleaved, every sample's bits as they are.
  append(channels, n) {
    const ch = this.channels, out = this.samples, at = this.at;
    for (let c = 0; c < ch; c++) {
      const x = channels[c];
      for (let i = 0; i < n; i++) out[at + i * ch + c] = x[i];
    }
    if (!littleEndian)
      for (let i = at; i < at + n * ch; i++) this.view.setFloat32(WAV_HEADER_BYTES + 4 * i, out[i], true);
    this.at += n * ch;
  }

  // The file written so far (a copy: the buffer is used again).
  blob() { return new Blob([new Uint8Array(this.buffer, 0, this.bytes)], { type: 'audio/wav' }); }
}
const littleEndian = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;

// The whole file of the channels given, as a Blob.
export function wavBlob(channels, rate) {
  const w = new WavWriter();
  w.start(channels.length, rate, channels[0].length);
  w.append(channels, channels[0].length);
  return w.blob();
}
