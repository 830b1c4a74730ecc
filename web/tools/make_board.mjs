// Writes the board's patch and its settings for the page, from the
// pedalboard's defaults file:
//   node web/tools/make_board.mjs <pedalboard-defaults.txt> <out dir>
// out dir gets board.pd (the chain, both channels, with bypasses) and
// board.json (the defaults in file order, for the page's controls).
//
// Copyright (c) 2026, the kestrum developers. BSD-3-Clause.
import { readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { parseDefaults, boardPatch, PEDALS } from '../pedals.js';

const [defaultsFile, outDir] = process.argv.slice(2);
if (!defaultsFile || !outDir) {
  console.error('usage: node make_board.mjs <pedalboard-defaults.txt> <out dir>');
  process.exit(2);
}
const defaults = parseDefaults(readFileSync(defaultsFile, 'utf8'));
// Every shown control must have a value from the board.
for (const p of PEDALS)
  for (const c of p.controls)
    if (!defaults.some((d) => d.pedal === p.id && d.sel === c.sel))
      throw new Error(`${defaultsFile}: no value for ${p.cls} ${c.sel}`);
mkdirSync(outDir, { recursive: true });
writeFileSync(join(outDir, 'board.pd'), boardPatch(defaults));
writeFileSync(join(outDir, 'board.json'), JSON.stringify({ defaults }, null, 1) + '\n');
