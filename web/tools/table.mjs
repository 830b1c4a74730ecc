// Reads the table of controls (controls.txt; its format is described at
// its top) into its rows: { objects, pedals, controls }, each row an
// object named by the file's own field names, "-" as null.
//
// Copyright (c) 2026, the kestrum developers. BSD-3-Clause.

const FIELDS = {
  object: ['cls', 'selector', 'inlet', 'low', 'high', 'unit'],
  pedal: ['name', 'cls', 'main', 'after', 'colour', 'title'],
  control: ['pedal', 'name', 'kind', 'low', 'high', 'default', 'step', 'unit', 'to', 'target', 'preset', 'label'],
};
const FREE = { object: true, pedal: true, control: false };  // rows ending in free text

export function readTable(text, file = 'controls.txt') {
  const rows = { objects: [], pedals: [], controls: [] };
  text.split('\n').forEach((line, n) => {
    const words = line.trim().split(/\s+/).filter(Boolean);
    if (!words.length || line.startsWith('#')) return;
    const kind = words[0], names = FIELDS[kind];
    if (!names) throw new Error(`${file}:${n + 1}: unknown row '${kind}'`);
    const want = names.length + 1;
    if (words.length < want + FREE[kind] || (!FREE[kind] && words.length !== want))
      throw new Error(`${file}:${n + 1}: a ${kind} row has the fields ${names.join(' ')}`);
    const row = {};
    names.forEach((k, i) => { row[k] = words[i + 1] === '-' ? null : words[i + 1]; });
    if (FREE[kind]) row.about = words.slice(want).join(' ');
    rows[`${kind}s`].push(row);
  });
  return rows;
}
