// WAV files from planar float samples: 32-bit float, or 16-bit PCM with
// each sample scaled by 2^15, rounded to nearest (ties to even) and clipped,
// as `morvek render --encoding pcm16` writes it. WAV files read into planar
// floats as `morvek render` reads them: an integer sample k of b bits is
// k / 2^(b-1) (Chromium's own decoder divides 16-bit samples by 32767, so
// the page would hear other bits than the program). And the sample rate a
// WAV, AIFF or FLAC file's header declares, for the formats the browser
// decodes (a browser decodes to the rate of the context it decodes in, so
// the page decodes at the file's own).

const ROUND = 6755399441055744; // 1.5 * 2^52: adding and taking it away rounds to an integer, ties to even

export function encodeWav(channels, rate, encoding) {
  const frames = channels[0].length, count = channels.length;
  const float = encoding === 'float';
  const bytes = float ? 4 : 2;
  const fmtSize = float ? 18 : 16;
  const factSize = float ? 12 : 0;
  const data = frames * count * bytes;
  const buffer = new ArrayBuffer(12 + 8 + fmtSize + factSize + 8 + data);
  const v = new DataView(buffer);
  let at = 0;
  const text = (s) => {
    for (const c of s) v.setUint8(at++, c.charCodeAt(0));
  };
  const u32 = (x) => {
    v.setUint32(at, x, true);
    at += 4;
  };
  const u16 = (x) => {
    v.setUint16(at, x, true);
    at += 2;
  };
  text('RIFF');
  u32(buffer.byteLength - 8);
  text('WAVE');
  text('fmt ');
  u32(fmtSize);
  u16(float ? 3 : 1);
  u16(count);
  u32(rate);
  u32(rate * count * bytes);
  u16(count * bytes);
  u16(bytes * 8);
  if (float) {
    u16(0);
    text('fact');
    u32(4);
    u32(frames);
  }
  text('data');
  u32(data);
  for (let i = 0; i < frames; ++i)
    for (let c = 0; c < count; ++c) {
      const x = channels[c][i];
      if (float) {
        v.setFloat32(at, x, true);
        at += 4;
      } else {
        let k = x * 32768 + ROUND - ROUND;
        k = k > 32767 ? 32767 : k < -32768 ? -32768 : k;
        v.setInt16(at, k, true);
        at += 2;
      }
    }
  return buffer;
}

// The chunks of a RIFF WAVE file, by tag (the first of each), or null.
function chunks(bytes) {
  const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const tag = (at, s) => at + s.length <= bytes.length && [...s].every((c, i) => bytes[at + i] === c.charCodeAt(0));
  if (!tag(0, 'RIFF') || !tag(8, 'WAVE')) return null;
  const found = {};
  for (let at = 12; at + 8 <= bytes.length; ) {
    const name = String.fromCharCode(...bytes.subarray(at, at + 4)), size = v.getUint32(at + 4, true);
    if (!(name in found)) found[name] = { at: at + 8, size: Math.min(size, bytes.length - at - 8) };
    at += 8 + size + (size & 1);
  }
  return { v, found };
}

// {rate, channels: [Float32Array...]} from a PCM (8 to 32 bits) or float
// (32 or 64 bits) WAV file; null for anything else, which the browser is
// left to decode.
export function decodeWav(bytes) {
  const c = chunks(bytes);
  if (!c || !c.found['fmt '] || !c.found.data || c.found['fmt '].size < 16) return null;
  const { v } = c, f = c.found['fmt '].at;
  let code = v.getUint16(f, true);
  const count = v.getUint16(f + 2, true), rate = v.getUint32(f + 4, true), bits = v.getUint16(f + 14, true);
  if (code === 0xfffe && c.found['fmt '].size >= 26) code = v.getUint16(f + 24, true);
  const width = bits / 8;
  const known = (code === 1 && [8, 16, 24, 32].includes(bits)) || (code === 3 && (bits === 32 || bits === 64));
  if (!known || count < 1) return null;
  const frames = Math.floor(c.found.data.size / (width * count));
  const channels = Array.from({ length: count }, () => new Float32Array(frames));
  let at = c.found.data.at;
  for (let i = 0; i < frames; ++i)
    for (let ch = 0; ch < count; ++ch, at += width) {
      let x;
      if (code === 3) x = bits === 32 ? v.getFloat32(at, true) : v.getFloat64(at, true);
      else if (bits === 8) x = (v.getUint8(at) - 128) / 128;
      else if (bits === 16) x = v.getInt16(at, true) / 32768;
      else if (bits === 24) x = ((v.getInt8(at + 2) << 16) | v.getUint16(at, true)) / 8388608;
      else x = v.getInt32(at, true) / 2147483648;
      channels[ch][i] = x;
    }
  return { rate, channels };
}

// The declared rate in Hz, or null where the header gives none this reads.
export function declaredRate(bytes) {
  const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const tag = (at, s) => at + s.length <= bytes.length && [...s].every((c, i) => bytes[at + i] === c.charCodeAt(0));
  if ((tag(0, 'RIFF') || tag(0, 'RF64')) && tag(8, 'WAVE')) {
    for (let at = 12; at + 8 <= bytes.length; ) {
      const size = v.getUint32(at + 4, true);
      if (tag(at, 'fmt ') && at + 16 <= bytes.length) return v.getUint32(at + 12, true);
      at += 8 + size + (size & 1);
    }
    return null;
  }
  if (tag(0, 'fLaC') && bytes.length >= 21) return (v.getUint32(18) >>> 12) & 0xfffff;
  if (tag(0, 'FORM') && (tag(8, 'AIFF') || tag(8, 'AIFC'))) {
    for (let at = 12; at + 8 <= bytes.length; ) {
      const size = v.getUint32(at + 4);
      if (tag(at, 'COMM') && at + 26 <= bytes.length) {
        // An 80-bit extended float: exponent, then a 64-bit mantissa.
        const exponent = (v.getUint16(at + 16) & 0x7fff) - 16383;
        const mantissa = v.getUint32(at + 18) * 2 ** 32 + v.getUint32(at + 22);
        return Math.round(mantissa * 2 ** (exponent - 63));
      }
      at += 8 + size + (size & 1);
    }
  }
  return null;
}
