// The page: a sound from a file or the demo clip, played live through the
// chain in an audio worklet (dry and wet, position, loop, level meters),
// rendered offline at the sound's own rate into a WAV file, and the
// measurements of `morvek analyze`.
import { morvekNode } from './morvek.js';
import { encodeWav, decodeWav, declaredRate } from './wav.js';

const $ = (id) => document.getElementById(id);
// The rates a browser's audio contexts run at.
const RATES = [3000, 768000];
// A tiny module that uses a 128-bit SIMD instruction: where it does not
// validate, the browser has no WebAssembly SIMD.
// (A function returning a v128: i32.const 0, i32x4.splat.)
const SIMD_PROBE = new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1, 0, 10, 8, 1, 6, 0,
  65, 0, 253, 17, 11]);

const state = {
  module: null, // the compiled morvek.wasm
  sound: null, // the AudioBuffer, at its own rate
  name: '',
  live: null, // {context, node, wet, analysers}
  source: null,
  startedAt: 0, // context time at which the sound's frame 0 would have played
  offset: 0, // where the sound stands when stopped, in seconds
  playing: false,
  rendering: false,
};

function say(text, error = false) {
  const m = $('message');
  m.textContent = text;
  m.classList.toggle('error', error);
  m.setAttribute('role', error ? 'alert' : 'status');
}

function clock(seconds) {
  const m = Math.floor(seconds / 60), s = seconds - 60 * m;
  return `${m}:${s.toFixed(1).padStart(4, '0')}`;
}

function enable(on) {
  for (const id of ['play', 'wet', 'loop', 'position', 'encoding', 'render']) $(id).disabled = !on;
}

async function load(bytes, name) {
  stop();
  const wav = decodeWav(new Uint8Array(bytes));
  const rate = wav ? wav.rate : declaredRate(new Uint8Array(bytes)) ?? 48000;
  if (!(rate >= RATES[0] && rate <= RATES[1])) {
    say(`${name}: its sample rate, ${rate} Hz, is outside what a browser can process (${RATES[0]} to ${RATES[1]} Hz).`, true);
    return;
  }
  let sound;
  try {
    if (wav) {
      if (wav.channels[0].length === 0) throw new Error('no frames');
      sound = new AudioBuffer({ length: wav.channels[0].length, numberOfChannels: wav.channels.length, sampleRate: rate });
      wav.channels.forEach((samples, c) => sound.copyToChannel(samples, c));
    } else {
      sound = await new OfflineAudioContext(2, 1, rate).decodeAudioData(bytes);
    }
  } catch (e) {
    say(`${name}: this browser cannot decode it as audio.`, true);
    return;
  }
  if (sound.numberOfChannels > 2) {
    say(`${name}: it has ${sound.numberOfChannels} channels; Morvek takes mono or stereo.`, true);
    return;
  }
  state.sound = sound;
  state.name = name.replace(/\.[^.]*$/, '');
  state.offset = 0;
  $('position').max = String(sound.duration);
  $('position').value = '0';
  $('time').textContent = clock(0);
  $('loaded').textContent = `${name}: ${sound.duration.toFixed(2)} s at ${sound.sampleRate} Hz, ` +
    `${sound.numberOfChannels === 1 ? 'mono' : `${sound.numberOfChannels} channels`}.`;
  enable(true);
  say(`Loaded ${name}.`);
}

async function loadFile(file) {
  if (file) await load(await file.arrayBuffer(), file.name);
}

// The live graph at the sound's rate: source → worklet → speakers, with a
// meter on each channel before and after.
async function liveGraph() {
  const rate = state.sound.sampleRate;
  if (state.live && state.live.context.sampleRate === rate) return state.live;
  if (state.live) state.live.context.close();
  const context = new AudioContext({ sampleRate: rate, latencyHint: 'interactive' });
  const node = await morvekNode(context, state.module, 'worklet.js');
  node.connect(context.destination);
  const analyser = (from) => {
    const split = context.createChannelSplitter(2);
    from.connect(split);
    return [0, 1].map((c) => {
      const a = context.createAnalyser();
      a.fftSize = 1024;
      split.connect(a, c);
      return a;
    });
  };
  const input = context.createGain();
  input.connect(node);
  state.live = { context, node, input, wet: node.parameters.get('wet'), meters: [...analyser(input), ...analyser(node)] };
  state.live.wet.value = $('wet').getAttribute('aria-pressed') === 'true' ? 1 : 0;
  return state.live;
}

async function play() {
  const live = await liveGraph();
  await live.context.resume();
  const source = live.context.createBufferSource();
  source.buffer = state.sound;
  source.loop = $('loop').checked;
  source.connect(live.input);
  const at = state.offset >= state.sound.duration ? 0 : state.offset;
  source.start(0, at);
  source.onended = () => {
    if (state.source === source) {
      state.offset = 0;
      setPlaying(false);
    }
  };
  state.source = source;
  state.startedAt = live.context.currentTime - at;
  setPlaying(true);
}

function stop() {
  if (state.source) {
    state.offset = position();
    const s = state.source;
    state.source = null;
    s.stop();
  }
  setPlaying(false);
}

function setPlaying(on) {
  state.playing = on;
  $('play').textContent = on ? 'Pause' : 'Play';
  $('play').setAttribute('aria-pressed', String(on));
}

function position() {
  if (!state.source) return state.offset;
  const t = state.live.context.currentTime - state.startedAt, d = state.sound.duration;
  return state.source.loop ? t % d : Math.min(t, d);
}

// The dry/wet switch: a 20 ms ramp, so that switching does not click.
function toggleWet() {
  const on = $('wet').getAttribute('aria-pressed') !== 'true';
  $('wet').setAttribute('aria-pressed', String(on));
  $('wet').textContent = on ? 'Morvek on' : 'Morvek off (dry)';
  if (state.live) {
    const p = state.live.wet, now = state.live.context.currentTime;
    p.cancelScheduledValues(now);
    p.setValueAtTime(p.value, now);
    p.linearRampToValueAtTime(on ? 1 : 0, now + 0.02);
  }
}

function seek() {
  const t = Number($('position').value);
  $('time').textContent = clock(t);
  if (state.playing) {
    stop();
    state.offset = t;
    play();
  } else {
    state.offset = t;
  }
}

const scratch = new Float32Array(1024);
function frame() {
  if (state.live) {
    state.live.meters.forEach((a, i) => {
      a.getFloatTimeDomainData(scratch);
      let peak = 0;
      for (const x of scratch) peak = Math.max(peak, Math.abs(x));
      $(['in-l', 'in-r', 'out-l', 'out-r'][i]).value = state.playing ? Math.min(1, peak) : 0;
    });
  }
  if (state.playing && document.activeElement !== $('position')) {
    const t = position();
    $('position').value = String(t);
    $('time').textContent = clock(t);
  }
  requestAnimationFrame(frame);
}

// The whole sound through the chain offline, at its own rate, into a WAV
// file offered for download; the progress bar follows the render.
async function render() {
  if (state.rendering) return;
  state.rendering = true;
  $('render').disabled = true;
  const sound = state.sound, encoding = $('encoding').value;
  const progress = $('progress');
  progress.value = 0;
  try {
    const context = new OfflineAudioContext(2, sound.length, sound.sampleRate);
    const node = await morvekNode(context, state.module, 'worklet.js');
    const source = context.createBufferSource();
    source.buffer = sound;
    source.connect(node).connect(context.destination);
    source.start();
    const steps = 20, quantum = 128;
    let last = 0;
    for (let k = 1; k < steps; ++k) {
      const frame = Math.floor((k * sound.length) / steps / quantum) * quantum;
      if (frame <= last || frame >= sound.length) continue;
      last = frame;
      context.suspend(frame / sound.sampleRate).then(() => {
        progress.value = k / steps;
        context.resume();
      });
    }
    say(`Rendering ${state.name}…`);
    const out = await context.startRendering();
    progress.value = 1;
    const wav = encodeWav([out.getChannelData(0), out.getChannelData(1)], out.sampleRate, encoding);
    const link = $('download');
    if (link.href) URL.revokeObjectURL(link.href);
    link.href = URL.createObjectURL(new Blob([wav], { type: 'audio/wav' }));
    link.download = `${state.name}-morvek.wav`;
    link.hidden = false;
    link.textContent = `Download ${link.download}`;
    say(`Rendered ${state.name}: ${link.download} (${encoding === 'float' ? '32-bit float' : '16-bit'}).`);
    link.click();
  } catch (e) {
    say(`The render failed: ${e.message}`, true);
  } finally {
    state.rendering = false;
    $('render').disabled = false;
  }
}

async function start() {
  if (typeof AudioWorkletNode === 'undefined' || typeof OfflineAudioContext === 'undefined') {
    say('This browser has no AudioWorklet: Morvek cannot run here. A current Chromium, Firefox or Safari has it.', true);
    return;
  }
  if (typeof WebAssembly !== 'object' || !WebAssembly.validate(SIMD_PROBE)) {
    say('This browser has no WebAssembly SIMD: Morvek cannot run here. A current Chromium, Firefox or Safari has it.', true);
    return;
  }
  try {
    const response = await fetch('morvek.wasm');
    if (!response.ok) throw new Error(`morvek.wasm: ${response.status} ${response.statusText}`);
    state.module = await WebAssembly.compile(await response.arrayBuffer());
  } catch (e) {
    say(`Morvek could not be loaded (${e.message}).`, true);
    return;
  }
  fetch('analysis/summary.txt')
    .then((r) => (r.ok ? r.text() : Promise.reject(new Error(r.statusText))))
    .then((t) => ($('summary').textContent = t))
    .catch(() => ($('summary').textContent = 'The measurements are not in this build.'));

  $('file').addEventListener('change', () => loadFile($('file').files[0]));
  $('demo').addEventListener('click', async () => {
    const r = await fetch('demo.wav');
    if (r.ok) await load(await r.arrayBuffer(), 'demo.wav');
    else say('The demo clip is not in this build.', true);
  });
  const drop = $('drop');
  drop.addEventListener('dragover', (e) => {
    e.preventDefault();
    drop.classList.add('over');
  });
  drop.addEventListener('dragleave', () => drop.classList.remove('over'));
  drop.addEventListener('drop', (e) => {
    e.preventDefault();
    drop.classList.remove('over');
    loadFile(e.dataTransfer.files[0]);
  });
  $('play').addEventListener('click', () => (state.playing ? stop() : play().catch((e) => say(e.message, true))));
  $('wet').addEventListener('click', toggleWet);
  $('loop').addEventListener('change', () => {
    if (state.source) state.source.loop = $('loop').checked;
  });
  $('position').addEventListener('change', seek);
  $('position').addEventListener('input', () => ($('time').textContent = clock(Number($('position').value))));
  $('render').addEventListener('click', render);
  requestAnimationFrame(frame);
  say('Ready: choose a file, drop one, or use the demo clip.');
}

start();
