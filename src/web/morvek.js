// Morvek's WebAssembly module from JavaScript: one instance of the chain,
// fed planar stereo of any length. Used by the page, its audio worklet and
// the tests alike; it needs nothing but WebAssembly.

// The module's instance from its compiled form, ready to use (a standalone
// module initialises itself through _initialize). Synchronous: for a
// worklet or a worker; a page's main thread uses instantiateMorvek().
export function morvekInstance(module) {
  return ready(new WebAssembly.Instance(module, {}));
}

export async function instantiateMorvek(module) {
  return ready(await WebAssembly.instantiate(module, {}));
}

// An AudioWorkletNode of the chain in a context (worklet.js, at workletUrl,
// given the compiled module): stereo out, its input taken as stereo. Throws
// when the chain refuses the context's rate.
export async function morvekNode(context, module, workletUrl) {
  await context.audioWorklet.addModule(workletUrl);
  const node = new AudioWorkletNode(context, 'morvek', {
    numberOfInputs: 1,
    numberOfOutputs: 1,
    outputChannelCount: [2],
    channelCount: 2,
    channelCountMode: 'explicit',
    processorOptions: { module },
  });
  const ready = await new Promise((resolve) => {
    node.port.onmessage = (e) => resolve(e.data);
  });
  if (!ready.tuned) throw new Error(`Morvek refuses the rate of ${ready.rate} Hz`);
  return node;
}

function ready(instance) {
  if (instance.exports._initialize) instance.exports._initialize();
  return instance.exports;
}

export class Morvek {
  // exports: a module instance's exports. Throws when the module has no
  // memory left for another instance.
  constructor(exports) {
    this.x = exports;
    this.p = exports.morvek_create();
    if (!this.p) throw new Error('no memory for another Morvek instance');
    this.max = exports.morvek_max_frames();
    const memory = exports.memory.buffer;
    this.left = new Float32Array(memory, exports.morvek_channel(this.p, 0), this.max);
    this.right = new Float32Array(memory, exports.morvek_channel(this.p, 1), this.max);
  }

  // True when the chain is tuned for the rate; false when it refuses it
  // (the previous rate stays in force).
  setRate(rate) {
    return this.x.morvek_set_rate(this.p, rate) === 1;
  }

  reset() {
    this.x.morvek_reset(this.p);
  }

  // left and right (Float32Arrays of one length) through the chain in
  // place, in calls of at most `block` frames (the instance's buffers' length
  // at most).
  process(left, right, block = this.max) {
    const step = Math.min(block, this.max);
    for (let at = 0; at < left.length; at += step) {
      const n = Math.min(step, left.length - at);
      this.left.set(left.subarray(at, at + n));
      this.right.set(right.subarray(at, at + n));
      this.x.morvek_process(this.p, n);
      left.set(this.left.subarray(0, n), at);
      right.set(this.right.subarray(0, n), at);
    }
  }

  destroy() {
    this.x.morvek_destroy(this.p);
    this.p = 0;
  }
}
