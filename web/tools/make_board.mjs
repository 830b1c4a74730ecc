// Writes the board the page opens in libpd into the build folder:
//   node web/tools/make_board.mjs <examples folder> <out dir>
// out dir gets board.pd (the board's path on each of two channels, adc~ to
// dac~), the abstractions it uses, and board.json (the patch's name and
// its files, which the page fetches and hands to libpd as they are).
// The board's defaults file is read and checked against the page's table.
//
// Copyright (c) 2026, the kestrum developers. BSD-3-Clause.
import { readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { parseDefaults, PEDALS } from '../pedals.js';
import { pagePatch, corePatch, CORE } from '../board.js';

const [examples, outDir] = process.argv.slice(2);
if (!examples || !outDir) {
  console.error('usage: node make_board.mjs <examples folder> <out dir>');
  process.exit(2);
}
const defaultsFile = join(examples, 'pedalboard-defaults.txt');
const defaults = parseDefaults(readFileSync(defaultsFile, 'utf8'));
// Every shown control must have a value from the board.
for (const p of PEDALS)
  for (const c of p.controls)
    if (!defaults.some((d) => d.pedal === p.id && d.sel === c.sel))
      throw new Error(`${defaultsFile}: no value for ${p.cls} ${c.sel}`);
mkdirSync(outDir, { recursive: true });
const files = {
  [`${CORE}.pd`]: corePatch(),
  'crossfade~.pd': readFileSync(join(examples, 'crossfade~.pd'), 'utf8'),
};
for (const [name, text] of Object.entries(files)) writeFileSync(join(outDir, name), text);
writeFileSync(join(outDir, 'board.pd'), pagePatch());
writeFileSync(join(outDir, 'board.json'), JSON.stringify({ patch: 'board.pd', core: `${CORE}.pd`, files: Object.keys(files) }, null, 1) + '\n');
