// Writes the board's controls and patch for the page, from the table of
// controls:
//   node web/tools/make_board.mjs <controls.txt> <out dir>
// out dir gets controls.js (the table's rows, for pedals.js) and board.pd
// (the chain, both channels, with bypasses, its controls in the board's
// units converted as the board converts them).
//
// Copyright (c) 2026, the kestrum developers. BSD-3-Clause.
import { readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { readTable } from './table.mjs';

const [tableFile, outDir] = process.argv.slice(2);
if (!tableFile || !outDir) {
  console.error('usage: node make_board.mjs <controls.txt> <out dir>');
  process.exit(2);
}
const rows = readTable(readFileSync(tableFile, 'utf8'), tableFile);
mkdirSync(outDir, { recursive: true });
writeFileSync(join(outDir, 'controls.js'),
  `// The table of controls, from ${tableFile} (its format is described there):\n` +
  '// written by web/tools/make_board.mjs, do not edit.\n' +
  `export const TABLE = ${JSON.stringify(rows, null, 1)};\n`);
// pedals.js reads the module just written.
const { boardPatch, defaults } = await import('../pedals.js');
writeFileSync(join(outDir, 'board.pd'), boardPatch(defaults()));
