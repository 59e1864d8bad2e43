// node tests/web/interface.mjs MORVEK.wasm: the module's C interface at its
// edges. Refused rates answer 0 and keep the rate in force (a render after
// them equals one without them, to the bit); processing 0 or fewer frames
// leaves the buffers alone, more than they hold processes all of them; a
// channel other than 0 or 1 has no buffer; reset returns to silence.
import { readFileSync } from 'node:fs';
import { Morvek, instantiateMorvek } from '../../src/web/morvek.js';

const exports = await instantiateMorvek(await WebAssembly.compile(readFileSync(process.argv[2])));
let failed = 0;
const check = (ok, what) => {
  console.log(`${ok ? 'ok' : 'FAIL'}: ${what}`);
  failed += !ok;
};
const same = (a, b) => a.length === b.length && a.every((x, i) => Object.is(x, b[i]));

// A fresh instance at 48 kHz: its output for a burst of noise.
function burst(setUp = () => {}) {
  const m = new Morvek(exports);
  m.setRate(48000);
  setUp(m);
  let seed = 1;
  const l = new Float32Array(3000), r = new Float32Array(3000);
  for (let i = 0; i < l.length; ++i) {
    seed = (Math.imul(seed, 1664525) + 1013904223) >>> 0;
    l[i] = (seed / 2 ** 32 - 0.5) * (i < 1000 ? 1 : 0);
    r[i] = -l[i];
  }
  m.process(l, r, 512);
  m.destroy();
  return [...l, ...r];
}

const want = burst();
const refused = [0, -0, -48000, NaN, Infinity, -Infinity, 1e300, 1e-50, 1e-46, 3.4028236e38];
const answers = [];
const got = burst((m) => refused.forEach((rate) => answers.push(m.setRate(rate))));
check(answers.every((a) => a === false), `every unusable rate refused (${refused.join(', ')})`);
check(same(got, want), 'the rate in force kept through the refusals, to the bit');
const edges = new Morvek(exports);
check(edges.setRate(1e-40) && edges.setRate(3.4028234663852886e38) && edges.setRate(8000), 'the edge rates accepted');

edges.left.fill(0.5);
edges.right.fill(-0.5);
exports.morvek_process(edges.p, 0);
exports.morvek_process(edges.p, -5);
check(edges.left.every((x) => x === 0.5) && edges.right.every((x) => x === -0.5), '0 or fewer frames: nothing');
exports.morvek_process(edges.p, edges.max + 1000);
check(edges.left.every((x) => x !== 0.5) && edges.right.every((x) => x !== -0.5), 'more than the buffers hold: all of them');
check(exports.morvek_channel(edges.p, 2) === 0 && exports.morvek_channel(edges.p, -1) === 0, 'no buffer for channels 2, -1');
edges.reset();
edges.left.fill(0);
edges.right.fill(0);
exports.morvek_process(edges.p, 64);
check(edges.left.every((x) => x === 0) && edges.right.every((x) => x === 0), 'after reset, silence in gives silence out');
edges.destroy();
process.exit(failed ? 1 : 0);
