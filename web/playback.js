// The take played through the live board: an AudioContext at the take's
// own rate whose worklet plays the take itself, so every control and
// bypass acts on what is heard at once; play and pause, stop (back to the
// start), seek, loop, and the take as it is against the board.
//
// Copyright (c) 2026, the kestrum developers. BSD-3-Clause.
import { boardNode } from './audio.js';
import { meters } from './draw.js';

export class Player {
  constructor(code, settings, { log, onPosition, onState, meterOut, onTuner }) {
    Object.assign(this, { code, settings, log, onPosition, onState, meterOut, onTuner });
    this.ctx = null; this.board = null; this.starting = null;
    this.take = null;             // { rate, frames, copy } until the worklet has it
    this.playing = false;
    this.frame = 0;
    this.loop = false;
    this.hearBoard = true;
  }

  // A new take (or none): the old one stops and is gone.
  setTake(take) {
    this.stop();
    this.take = take ? { rate: take.rate, frames: take.frames, copy: take.copy, sent: false } : null;
    this.frame = 0;
    if (this.ctx && (!take || this.ctx.sampleRate !== take.rate)) this.close();
    else if (this.board && take) this.sendTake();
    this.onPosition(0);
  }

  sendTake() {
    const t = this.take;
    if (!t || t.sent) return;
    // handed over, not copied: the worker keeps its own for the renders
    this.board.send({ type: 'take', channels: t.copy }, t.copy.map((c) => c.buffer));
    t.copy = null; t.sent = true;
    this.board.send({ type: 'loop', on: this.loop });
    this.board.send({ type: 'board', on: this.hearBoard });
  }

  async open() {
    if (this.board) return this.board;
    if (!this.starting) this.starting = (async () => {
      const ctx = new AudioContext({ sampleRate: this.take.rate, latencyHint: 'interactive' });
      const board = await boardNode(ctx, this.code, this.settings, { source: 'take', log: this.log });
      board.node.connect(ctx.destination);
      board.on('position', (m) => {
        if (!this.take) return;   // a take that has just gone
        this.frame = m.frame;
        if (m.ended) { this.playing = false; this.frame = 0; this.onState(); }
        this.onPosition(this.frame / this.take.frames);
      });
      board.on('tuner', (m) => this.onTuner(m));
      this.ctx = ctx; this.board = board;
      this.stopMeters = meters(ctx, [[board.node, ...this.meterOut]]);
      this.sendTake();
      return board;
    })();
    try { return await this.starting; } finally { this.starting = null; }
  }

  close() {
    if (this.stopMeters) this.stopMeters();
    if (this.ctx) this.ctx.close();
    this.ctx = null; this.board = null;
    if (this.take && this.take.sent) this.take = null;   // the worklet had the only copy
  }

  async play() {
    if (!this.take) return;
    const b = await this.open();
    if (this.ctx.state === 'suspended') await this.ctx.resume();
    b.send({ type: 'play', from: this.frame });
    this.playing = true;
    this.onState();
  }
  pause() {
    if (!this.board) return;
    this.board.send({ type: 'stop' });
    this.playing = false;
    this.onState();
  }
  stop() {
    if (this.board) { this.board.send({ type: 'stop' }); this.board.send({ type: 'seek', frame: 0 }); }
    this.playing = false;
    this.frame = 0;
    this.onState();
    this.onPosition(0);
  }
  seek(fraction) {
    if (!this.take) return;
    this.frame = Math.floor(Math.max(0, Math.min(1, fraction)) * (this.take.frames - 1));
    if (this.board) this.board.send({ type: 'seek', frame: this.frame });
    this.onPosition(this.frame / this.take.frames);
  }
  setLoop(on) { this.loop = on; if (this.board) this.board.send({ type: 'loop', on }); }
  setHearBoard(on) { this.hearBoard = on; if (this.board) this.board.send({ type: 'board', on }); }
  control(name, value) { if (this.board) this.board.control(name, value); }
}
