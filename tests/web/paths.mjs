// node tests/web/paths.mjs MORVEK.wasm FLUSHING.wasm INPUTS: the module as
// shipped (its watched path where no value comes near the tiny range, the
// flushing path elsewhere) against its copy that runs the flushing path
// throughout, to the bit, on the block render's signal and decay scaled
// down by powers of two to where the watch hands parts to the flushing
// path and beyond, at three rates, in blocks of 128 and 700.
import { readFileSync } from 'node:fs';
import { Morvek, instantiateMorvek } from '../../src/web/morvek.js';

const [shipped, flushing, inputs] = process.argv.slice(2);
const load = async (path) => instantiateMorvek(await WebAssembly.compile(readFileSync(path)));
const a = await load(shipped), b = await load(flushing);
const raw = readFileSync(`${inputs}/blocks-in.raw`);
const signal = new Float32Array(raw.buffer, raw.byteOffset, raw.length / 4);

function render(exports, rate, gain, block) {
  const m = new Morvek(exports);
  m.setRate(rate);
  const n = signal.length / 2, l = new Float32Array(n), r = new Float32Array(n);
  for (let i = 0; i < n; ++i) {
    l[i] = signal[2 * i] * gain;
    r[i] = signal[2 * i + 1] * gain;
  }
  m.process(l, r, block);
  m.destroy();
  return [new Uint32Array(l.buffer), new Uint32Array(r.buffer)];
}

let differing = 0, samples = 0;
for (const rate of [8000, 44100, 192000])
  for (const k of [0, 8, 16, 20, 23, 24, 25, 26, 28, 32, 40, 50, 60, 80, 100, 120, 126, 130])
    for (const block of [128, 700]) {
      const x = render(a, rate, 2 ** -k, block), y = render(b, rate, 2 ** -k, block);
      for (let c = 0; c < 2; ++c)
        for (let i = 0; i < x[c].length; ++i) differing += x[c][i] !== y[c][i];
      samples += 2 * x[0].length;
    }
console.log(`the shipped module against its flushing path throughout: ${samples} samples, ${differing} differ`);
process.exit(differing ? 1 : 0);
