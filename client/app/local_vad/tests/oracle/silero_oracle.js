// Runs the voice-activity model with ONNX Runtime (the npm package onnxruntime-node) frame by
// frame, exactly as our detector feeds it: 64 context samples, the frame, zeros up to 576; the
// next context is values 512..575; state 2x1x128 carried over; sr 16000.
//
// usage: node silero_oracle.js MODEL SIGNALS OUT        (probability and state of every frame)
//        node silero_oracle.js --time MODEL SIGNALS     (prints the seconds the scans took)
// SIGNALS: u32 count, then per signal u32 length and that many float32 samples (little endian).
// OUT: per signal, per frame: the probability, then the 256 state values (float32).
'use strict';
const fs = require('fs');
const ort = require('onnxruntime-node');

function readSignals(path) {
  const buf = fs.readFileSync(path);
  let off = 0;
  const count = buf.readUInt32LE(off);
  off += 4;
  const signals = [];
  for (let s = 0; s < count; s++) {
    const n = buf.readUInt32LE(off);
    off += 4;
    const copy = new Float32Array(n);
    for (let k = 0; k < n; k++) copy[k] = buf.readFloatLE(off + 4 * k);
    off += 4 * n;
    signals.push(copy);
  }
  return signals;
}

async function scan(session, samples, sink) {
  const sr = new ort.Tensor('int64', BigInt64Array.from([16000n]), [1]);
  let state = new Float32Array(256);
  let context = new Float32Array(64);
  for (let at = 0; at < samples.length; at += 512) {
    const input = new Float32Array(576);
    input.set(context, 0);
    input.set(samples.subarray(at, Math.min(samples.length, at + 512)), 64);
    context = input.slice(512, 576);
    const result = await session.run({
      input: new ort.Tensor('float32', input, [1, 576]),
      state: new ort.Tensor('float32', state, [2, 1, 128]),
      sr,
    });
    state = Float32Array.from(result.stateN.data);
    if (sink) sink(result.output.data[0], state);
  }
}

async function main() {
  const args = process.argv.slice(2);
  const timing = args[0] === '--time';
  if (timing) args.shift();
  const [model, signalsPath, outPath] = args;
  const session = await ort.InferenceSession.create(model, {
    intraOpNumThreads: 1,
    interOpNumThreads: 1,
    executionMode: 'sequential',
    graphOptimizationLevel: 'all',
  });
  const signals = readSignals(signalsPath);
  if (timing) {
    const start = process.hrtime.bigint();
    for (const s of signals) await scan(session, s, null);
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    process.stdout.write(`${seconds}\n`);
    return;
  }
  const chunks = [];
  for (const s of signals) {
    await scan(session, s, (p, state) => {
      const frame = new Float32Array(257);
      frame[0] = p;
      frame.set(state, 1);
      chunks.push(Buffer.from(frame.buffer));
    });
  }
  fs.writeFileSync(outPath, Buffer.concat(chunks));
}

main().catch((e) => {
  process.stderr.write(`${e && e.stack ? e.stack : e}\n`);
  process.exit(1);
});
