// The board's setting on the page: every control's value (the names of
// board.js), who is told when one changes, and where the setting is kept:
// the browser's storage (the current setting and the eight presets, so a
// reload finds them) and the address (what differs from the defaults, to
// share).
//
// Copyright (c) 2026, the kestrum developers. BSD-3-Clause.
import { CONTROLS, BY_NAME, PRESET_SLOTS, defaults, clampValue, fmt, presetsText, parsePresets } from './board.js';

const KEEP = 'kestrum-board';

export class Settings {
  constructor(storage = globalThis.localStorage) {
    this.storage = storage;
    this.values = defaults();
    this.listeners = [];
    this.slots = Array.from({ length: PRESET_SLOTS }, () => defaults());
    this.slot = 0;
    this.keepTimer = 0;
  }

  onChange(f) { this.listeners.push(f); }

  get(name) { return this.values.get(name); }

  // Sets a control (clamped to what it takes); `from` says who moved it,
  // so its own face is not set again. Returns the value kept.
  set(name, value, from = null) {
    const c = BY_NAME.get(name);
    if (!c) return null;
    const v = clampValue(c, value);
    if (v === null || v === this.values.get(name)) return v;
    this.values.set(name, v);
    for (const f of this.listeners) f(name, v, from);
    this.keepSoon();
    return v;
  }

  // Many at once (a preset, the defaults, a shared address).
  setAll(values, from = null) {
    for (const c of CONTROLS) if (values.has(c.name)) this.set(c.name, values.get(c.name), from);
  }

  // ---- presets ---------------------------------------------------------
  save(slot) {
    this.slots[slot] = new Map(this.values);
    this.slot = slot;
    this.keep();
  }
  recall(slot) {
    if (!(slot >= 0 && slot < PRESET_SLOTS)) return;
    this.slot = slot;
    this.setAll(new Map([...this.slots[slot]].filter(([name]) => BY_NAME.get(name).preset)), 'preset');
    this.keep();
  }
  presetsFile() { return presetsText(this.slots); }
  importPresets(text) {
    const r = parsePresets(text);
    this.slots = r.slots;
    this.keep();
    return r;
  }

  // ---- the address: name=value for what differs from the defaults --------
  // (only = a test of which controls count: what the sound depends on, say)
  query(only = () => true) {
    const d = defaults(), parts = [];
    for (const c of CONTROLS.filter(only)) {
      const v = this.values.get(c.name);
      if (v !== d.get(c.name)) parts.push(`${c.name}=${c.kind === 'name' ? encodeURIComponent(v) : fmt(v)}`);
    }
    return parts.join('&');
  }
  // Reads a shared address's setting on top of the defaults; what it
  // holds that the board does not know is returned.
  fromQuery(q) {
    const v = defaults(), unknown = [];
    for (const part of q.replace(/^[#?]/, '').split('&').filter((p) => p)) {
      let name, value;
      try { [name, value] = part.split('=').map(decodeURIComponent); } catch (e) { unknown.push(part); continue; }
      const c = BY_NAME.get(name);
      const x = c ? clampValue(c, value) : null;
      if (x === null) unknown.push(part);
      else v.set(name, x);
    }
    this.setAll(v, 'address');
    return unknown;
  }

  // ---- the browser's storage ------------------------------------------------
  keepSoon() {
    clearTimeout(this.keepTimer);
    this.keepTimer = setTimeout(() => this.keep(), 300);
  }
  keep() {
    clearTimeout(this.keepTimer);
    if (!this.storage) return;
    const o = { values: Object.fromEntries(this.values), slot: this.slot, slots: this.slots.map((s) => Object.fromEntries(s)) };
    try { this.storage.setItem(KEEP, JSON.stringify(o)); } catch (e) { /* storage full or refused: the page works on */ }
  }
  // What the last visit kept: true if there was something.
  restore() {
    let o = null;
    try { o = JSON.parse((this.storage && this.storage.getItem(KEEP)) || 'null'); } catch (e) { o = null; }
    if (!o || typeof o !== 'object') return false;
    const read = (obj) => {
      const m = defaults();
      for (const [name, value] of Object.entries(obj || {})) {
        const c = BY_NAME.get(name), v = c ? clampValue(c, value) : null;
        if (v !== null) m.set(name, v);
      }
      return m;
    };
    if (Array.isArray(o.slots)) this.slots = Array.from({ length: PRESET_SLOTS }, (_, i) => read(o.slots[i]));
    if (Number.isInteger(o.slot) && o.slot >= 0 && o.slot < PRESET_SLOTS) this.slot = o.slot;
    this.setAll(read(o.values), 'storage');
    return true;
  }
}
