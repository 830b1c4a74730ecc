// The board's riff (examples/pedalboard.pd's input), for a player with no
// file at hand: eight notes, a sawtooth each 300 ms rising in 3 ms and
// decaying in 280 ms, twice, as a float WAV file the page opens as any other.
//
// Copyright (c) 2026, the kestrum developers. BSD-3-Clause.
import { wavBlob } from './wav.js';

export function riff(rate = 48000) {
  const notes = [40, 43, 45, 47, 50, 47, 45, 43];
  const step = Math.round(0.3 * rate), n = step * notes.length * 2;
  const x = new Float32Array(n);
  let phase = 0;
  for (let i = 0; i < n; i++) {
    const k = Math.floor(i / step), t = (i - k * step) / rate;
    const f = 440 * 2 ** ((notes[k % 8] - 69) / 12);
    phase = (phase + f / rate) % 1;
    const env = t < 0.003 ? t / 0.003 : Math.max(0, 1 - (t - 0.003) / 0.28);
    x[i] = (phase - 0.5) * env;
  }
  return new File([wavBlob([x], rate)], "the board's riff.wav", { type: 'audio/wav' });
}
