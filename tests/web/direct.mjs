// node tests/web/direct.mjs MORVEK.wasm INPUTS OUT: the host check's renders
// through the WebAssembly module, called directly, into OUT/render.raw,
// sweep.raw and blocks.raw (for host_check compare against the native ones).
import { readFileSync, writeFileSync } from 'node:fs';
import { Morvek, instantiateMorvek } from '../../src/web/morvek.js';
import { renders, inputNames } from './renders.mjs';

const [wasm, inputs, out] = process.argv.slice(2);
const exports = await instantiateMorvek(await WebAssembly.compile(readFileSync(wasm)));
const read = (name) => {
  const b = readFileSync(`${inputs}/${name}.raw`);
  return new Float32Array(b.buffer, b.byteOffset, b.length / 4);
};
const got = renders(Morvek, exports, Object.fromEntries(inputNames.map((n) => [n, read(n)])));
for (const [name, samples] of Object.entries(got)) writeFileSync(`${out}/${name}.raw`, samples);
console.log(`renders written to ${out}`);
