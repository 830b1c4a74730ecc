// The tuner's face: the note the board's tuner~ hears (on the first input:
// the take playing, or the live input), by name, and how many cents it is
// off, with a needle. Readings come from the worklet four times a second at
// most; the face is a labelled group a screen reader reads when asked, not a
// live region.
//
// Copyright (c) 2026, the kestrum developers. BSD-3-Clause.

const NAMES = ['C', 'C♯', 'D', 'D♯', 'E', 'F', 'F♯', 'G', 'G♯', 'A', 'A♯', 'B'];
export const REFERENCE = 440;   // A4, tuner~'s own unless told otherwise
const IN_TUNE = 2;              // cents either side that the needle shows as in tune
const PAINT_EVERY = 200;        // ms: the face changes five times a second at most, however readings arrive

// A MIDI note number with its fraction (69 = A4) as a player reads it: the
// nearest note's name and octave, the cents from it (−50 … +50), the Hz.
export function noteOf(pitch, reference = REFERENCE) {
  const n = Math.round(pitch);
  return { name: `${NAMES[((n % 12) + 12) % 12]}${Math.floor(n / 12) - 1}`, cents: Math.round(100 * (pitch - n)),
    hz: reference * 2 ** ((pitch - 69) / 12) };
}

// "7 cents flat", "3 cents sharp", "in tune".
export function centsText(c) {
  if (c === 0) return 'in tune';
  const n = Math.abs(c);
  return `${n} cent${n === 1 ? '' : 's'} ${c < 0 ? 'flat' : 'sharp'}`;
}

export class TunerFace {
  constructor(box) {
    this.box = box;
    box.hidden = false;
    box.setAttribute('role', 'group');
    box.setAttribute('aria-labelledby', 'tuner-title');
    box.innerHTML = '<h3 id="tuner-title">Tuner</h3>' +
      '<p class="reading"><span id="tuner-note" class="note">–</span> <span id="tuner-cents"></span></p>' +
      // the needle only shows what the reading says in words
      '<div class="needle" aria-hidden="true"><span class="centre"></span><span id="tuner-needle"></span></div>' +
      '<p id="tuner-hz" class="info">It listens to the take playing, or to the live input.</p>';
    this.note = box.querySelector('#tuner-note');
    this.cents = box.querySelector('#tuner-cents');
    this.needle = box.querySelector('#tuner-needle');
    this.hz = box.querySelector('#tuner-hz');
    this.box.dataset.found = '0';
    this.latest = null;
    this.painted = -Infinity;
    this.timer = 0;
  }

  // A reading from the worklet: { pitch, found }, shown now or, if the face
  // changed less than PAINT_EVERY ago, then (the latest reading by then).
  show(reading) {
    this.latest = reading;
    if (this.timer) return;
    const wait = this.painted + PAINT_EVERY - performance.now();
    if (wait <= 0) this.paint();
    else this.timer = setTimeout(() => { this.timer = 0; this.paint(); }, wait);
  }

  paint() {
    this.painted = performance.now();
    let { pitch, found } = this.latest;
    found = found && pitch > 0;   // a pitch comes with or after its found
    this.box.dataset.found = found ? '1' : '0';
    if (!found) {
      this.note.textContent = '–';
      this.cents.textContent = 'no note';
      this.needle.style.left = '50%';
      this.hz.textContent = 'No note heard.';
      return;
    }
    const r = noteOf(pitch);
    this.note.textContent = r.name;
    this.cents.textContent = centsText(r.cents);
    this.needle.style.left = `${50 + r.cents}%`;
    this.box.dataset.inTune = String(Math.abs(r.cents) <= IN_TUNE);
    this.hz.textContent = `${r.hz.toFixed(2)} Hz (A4 = ${REFERENCE} Hz)`;
  }
}
