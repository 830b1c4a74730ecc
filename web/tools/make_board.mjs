// Writes what the page needs of the board into the build folder:
//   node web/tools/make_board.mjs <controls.txt> <examples folder> <out dir>
// out dir gets controls.js (the table of controls' rows, for the page's
// face, presets, address and MIDI), the board's own abstraction with the
// files beside it (pedalboard~.pd, crossfade~.pd, midi-learn.pd, note-learn.pd
// and its presets file, copied as they are), the cabinets (cabinets/*.wav,
// beside the examples folder as in the repository), board.pd (the desktop
// board's input stage and [pedalboard~] on each of two channels, adc~ to
// dac~, and the page's tuner) and board.json (the patch's name, its files
// and the data files it reads, which the page fetches and hands to libpd).
//
// Copyright (c) 2026, the kestrum developers. BSD-3-Clause.
import { readFileSync, writeFileSync, mkdirSync, copyFileSync, readdirSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { readTable } from './table.mjs';

const [tableFile, examples, outDir] = process.argv.slice(2);
if (!tableFile || !examples || !outDir) {
  console.error('usage: node make_board.mjs <controls.txt> <examples folder> <out dir>');
  process.exit(2);
}
const rows = readTable(readFileSync(tableFile, 'utf8'), tableFile);
mkdirSync(outDir, { recursive: true });
const cabinetNames = readFileSync(join(dirname(examples), 'cabinets', 'cabinets.txt'), 'utf8').split('\n')
  .filter((l) => l.trim() && !l.startsWith('#')).map((l) => l.split(/\s+/)[0]);
writeFileSync(join(outDir, 'controls.js'),
  `// The table of controls, from ${tableFile} (its format is described there):\n` +
  '// written by web/tools/make_board.mjs, do not edit.\n' +
  `export const TABLE = ${JSON.stringify(rows, null, 1)};\n` +
  // The cabinet pedal's choice: the library's cabinets in cabinets.txt's order.
  `export const CABINETS = ${JSON.stringify(cabinetNames)};\n`);
const files = ['pedalboard~.pd', 'crossfade~.pd', 'midi-learn.pd', 'note-learn.pd', 'pedalboard-presets.txt'];
for (const f of files) copyFileSync(join(examples, f), join(outDir, f));
// Data the board reads while it plays, at its path from the repository's
// top: the page keeps each at that path in libpd's file system, where the
// board opened from /patches finds "../cabinets/…" as it does from examples/.
const cabinets = join(dirname(examples), 'cabinets');
mkdirSync(join(outDir, 'cabinets'), { recursive: true });
const data = readdirSync(cabinets).filter((f) => /^cab-.*\.wav$/.test(f)).sort().map((f) => `cabinets/${f}`);
for (const f of data) copyFileSync(join(dirname(examples), f), join(outDir, f));
// board.json names them; board.js makes board.pd (the module just written is its table).
const { pagePatch, CORE } = await import('../board.js');
writeFileSync(join(outDir, 'board.pd'), pagePatch());
writeFileSync(join(outDir, 'board.json'), JSON.stringify({ patch: 'board.pd', core: `${CORE}.pd`, files, data }, null, 1) + '\n');
