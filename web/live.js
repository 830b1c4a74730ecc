// Live input: the audio interface's input through the board to its
// output, with the latency the browser reports and input and output meters.
//
// Copyright (c) 2026, the kestrum developers. BSD-3-Clause.
import { boardNode } from './audio.js';
import { meters } from './draw.js';

const ms = (s) => (s * 1000).toFixed(1) + ' ms';

export class Live {
  constructor(code, settings, { log, showLatency, meterIn, meterOut, onTuner }) {
    Object.assign(this, { code, settings, log, showLatency, meterIn, meterOut, onTuner });
    this.running = null;
  }

  async start() {
    const stream = await navigator.mediaDevices.getUserMedia({
      audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false, latency: 0 } });
    let ctx;
    try {
      ctx = new AudioContext({ latencyHint: 'interactive' });
      const board = await boardNode(ctx, this.code, this.settings, { source: 'input', log: this.log });
      board.on('tuner', (m) => this.onTuner(m));
      const src = new MediaStreamAudioSourceNode(ctx, { mediaStream: stream });
      src.connect(board.node).connect(ctx.destination);
      const stopMeters = meters(ctx, [[src, ...this.meterIn], [board.node, ...this.meterOut]]);
      this.running = { ctx, board, stream, stopMeters, timer: 0 };
    } catch (e) {
      stream.getTracks().forEach((t) => t.stop());
      if (ctx) ctx.close();
      throw e;
    }
    const track = stream.getAudioTracks()[0];
    const tell = () => {
      const r = this.running;
      if (!r) return;
      const st = track.getSettings ? track.getSettings() : {};
      const inLat = typeof st.latency === 'number' ? st.latency : 0;
      const out = ctx.outputLatency || 0, base = ctx.baseLatency || 0;
      this.showLatency(`Latency at ${ctx.sampleRate} Hz: input ${typeof st.latency === 'number' ? ms(inLat) : 'not reported'}, ` +
        `processing ${ms(base)}, output ${ms(out)}; about ${ms(inLat + base + out)} in all.`);
      r.timer = setTimeout(tell, 1000);
    };
    tell();
  }

  stop() {
    const r = this.running;
    if (!r) return;
    clearTimeout(r.timer);
    r.stopMeters();
    r.stream.getTracks().forEach((t) => t.stop());
    r.ctx.close();
    this.running = null;
    this.showLatency('Latency: not running.');
  }

  control(name, value) { if (this.running) this.running.board.control(name, value); }
}
