// The renders the native host check makes (host_check: the render, the
// sweep of rates, the block render with its decay into silence), made
// through the WebAssembly module with the same inputs and block sizes.
// Shared by the Node.js check and the page test, each of which hands in
// the Morvek class of the page's morvek.js.

// Interleaved stereo apart, and back.
export function split(interleaved) {
  const n = interleaved.length / 2, l = new Float32Array(n), r = new Float32Array(n);
  for (let i = 0; i < n; ++i) {
    l[i] = interleaved[2 * i];
    r[i] = interleaved[2 * i + 1];
  }
  return [l, r];
}

function interleave(l, r) {
  const out = new Float32Array(2 * l.length);
  for (let i = 0; i < l.length; ++i) {
    out[2 * i] = l[i];
    out[2 * i + 1] = r[i];
  }
  return out;
}

// The host check's blocks: `block` frames each, or for 0 random sizes up to
// 700 from its generator (seed 777).
function* blockSizes(block, frames) {
  let seed = 777;
  for (let pos = 0; pos < frames;) {
    seed = (Math.imul(seed, 1664525) + 1013904223) >>> 0;
    let n = block ? block : 1 + ((seed >>> 8) % 700);
    n = Math.min(n, frames - pos);
    yield n;
    pos += n;
  }
}

// One fresh instance at the rate (null when refused), the input through it
// in the host check's blocks.
function renderAt(Morvek, exports, rate, interleaved, block = 512) {
  const m = new Morvek(exports);
  try {
    if (!m.setRate(rate)) return null;
    const [l, r] = split(interleaved);
    let pos = 0;
    for (const n of blockSizes(block, l.length)) {
      m.process(l.subarray(pos, pos + n), r.subarray(pos, pos + n));
      pos += n;
    }
    return interleave(l, r);
  } finally {
    m.destroy();
  }
}

function concat(parts) {
  const out = new Float32Array(parts.reduce((s, p) => s + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

// inputs: the Float32Arrays host_check inputs writes, by name. Returns the
// three renders, or throws on a refused rate.
export function renders(Morvek, exports, inputs) {
  const must = (out, rate) => {
    if (!out) throw new Error(`rate ${rate} refused`);
    return out;
  };
  const render = must(renderAt(Morvek, exports, 48000, inputs['render-in']), 48000);
  const sweep = concat(Array.from(inputs['sweep-rates'], (rate) => must(renderAt(Morvek, exports, rate, inputs['sweep-in']), rate)));
  const blocks = [];
  for (const rate of inputs['blocks-rates'])
    for (const block of inputs['blocks-sizes']) blocks.push(must(renderAt(Morvek, exports, rate, inputs['blocks-in'], block), rate));
  return { render, sweep, blocks: concat(blocks) };
}

// Interleaved stereo through the page's worklet in an OfflineAudioContext
// at the rate (128-frame quanta), from a fresh instance.
export async function workletRender(morvekNode, module, workletUrl, rate, interleaved) {
  const [l, r] = split(interleaved);
  const context = new OfflineAudioContext(2, l.length, rate);
  const buffer = context.createBuffer(2, l.length, rate);
  buffer.copyToChannel(l, 0);
  buffer.copyToChannel(r, 1);
  const node = await morvekNode(context, module, workletUrl);
  const source = context.createBufferSource();
  source.buffer = buffer;
  source.connect(node).connect(context.destination);
  source.start();
  const out = await context.startRendering();
  return interleave(out.getChannelData(0), out.getChannelData(1));
}

export const inputNames = ['render-in', 'sweep-in', 'sweep-rates', 'blocks-in', 'blocks-rates', 'blocks-sizes'];
