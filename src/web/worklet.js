// The audio worklet's processor, 'morvek': the chain on each 128-frame
// quantum of its input (one stereo input; a mono one feeds both channels,
// none feeds silence, so that a tail rings out), blended with the dry
// input by the a-rate parameter 'wet' (1: Morvek alone, to the bit; 0: the
// input alone). The compiled module comes in processorOptions.module; the
// processor tells the page through its port whether the chain took the
// context's rate ({type: 'ready', rate, tuned}).
import { Morvek, morvekInstance } from './morvek.js';

class MorvekProcessor extends AudioWorkletProcessor {
  static get parameterDescriptors() {
    return [{ name: 'wet', defaultValue: 1, minValue: 0, maxValue: 1, automationRate: 'a-rate' }];
  }

  constructor(options) {
    super();
    this.morvek = new Morvek(morvekInstance(options.processorOptions.module));
    this.tuned = this.morvek.setRate(sampleRate);
    this.silence = new Float32Array(128);
    this.port.onmessage = (e) => {
      if (e.data === 'reset') this.morvek.reset();
    };
    this.port.postMessage({ type: 'ready', rate: sampleRate, tuned: this.tuned });
  }

  process(inputs, outputs, parameters) {
    const input = inputs[0], output = outputs[0];
    const n = output[0].length;
    if (this.silence.length < n) this.silence = new Float32Array(n);
    const inL = input.length > 0 ? input[0] : this.silence.subarray(0, n);
    const inR = input.length > 1 ? input[1] : inL;
    const outL = output[0], outR = output.length > 1 ? output[1] : null;
    if (!this.tuned) {
      // A refused rate: the input passes unchanged, as a bypassed effect.
      outL.set(inL);
      if (outR) outR.set(inR);
      return true;
    }
    const m = this.morvek;
    m.left.set(inL);
    m.right.set(inR);
    m.x.morvek_process(m.p, n);
    const wet = parameters.wet;
    if (wet.length === 1 && wet[0] === 1) {
      outL.set(m.left.subarray(0, n));
      if (outR) outR.set(m.right.subarray(0, n));
    } else {
      for (let i = 0; i < n; ++i) {
        const w = wet.length === 1 ? wet[0] : wet[i];
        outL[i] = inL[i] + (m.left[i] - inL[i]) * w;
        if (outR) outR[i] = inR[i] + (m.right[i] - inR[i]) * w;
      }
    }
    return true;
  }
}

registerProcessor('morvek', MorvekProcessor);
