// The reference for the speaker model tests: ONNX Runtime (onnxruntime-node) with the models given
// on the command line, one single-threaded session each, answering runs over stdin/stdout.
//
// usage: node speaker_oracle.js MODEL...
// request:  u32 model index, u32 input count, then the tensors
// response: u32 0, f64 seconds of the run, u32 output count, the tensors (in the model's order);
//           or u32 1, u32 length, the error text
// tensor:   u32 name length, name, u32 type (1 float, 2 uint8, 3 int8, 6 int32, 7 int64, 9 bool),
//           u32 rank, rank x i64 dimensions, the elements (little endian)
'use strict';
const fs = require('fs');
const ort = require('onnxruntime-node');

const TYPES = {
  1: ['float32', Float32Array, 4],
  2: ['uint8', Uint8Array, 1],
  3: ['int8', Int8Array, 1],
  6: ['int32', Int32Array, 4],
  7: ['int64', BigInt64Array, 8],
  9: ['bool', Uint8Array, 1],
};
const CODES = { float32: 1, uint8: 2, int8: 3, int32: 6, int64: 7, bool: 9 };

function readExact(n) {
  const buf = Buffer.alloc(n);
  let off = 0;
  while (off < n) {
    let got;
    try {
      got = fs.readSync(0, buf, off, n - off, null);
    } catch (e) {
      if (e.code === 'EAGAIN') continue;
      throw e;
    }
    if (got === 0) return null;
    off += got;
  }
  return buf;
}

function readTensor() {
  const nameLen = readExact(4).readUInt32LE(0);
  const name = readExact(nameLen).toString('utf8');
  const head = readExact(8);
  const code = head.readUInt32LE(0);
  const rank = head.readUInt32LE(4);
  const dimsBuf = readExact(8 * rank);
  const dims = [];
  let count = 1;
  for (let d = 0; d < rank; d++) {
    const v = Number(dimsBuf.readBigInt64LE(8 * d));
    dims.push(v);
    count *= v;
  }
  const [type, Array_, size] = TYPES[code];
  const data = readExact(count * size);
  const copy = new Array_(count);
  new Uint8Array(copy.buffer).set(data);
  const tensorData = type === 'bool' ? Uint8Array.from(copy).map((v) => (v ? 1 : 0)) : copy;
  return [name, new ort.Tensor(type, type === 'bool' ? Array.from(tensorData, (v) => v !== 0) : tensorData, dims)];
}

function writeAll(buf) {
  let off = 0;
  while (off < buf.length) {
    try {
      off += fs.writeSync(1, buf, off, buf.length - off);
    } catch (e) {
      if (e.code !== 'EAGAIN') throw e;
    }
  }
}

function tensorBytes(name, t) {
  const nameBuf = Buffer.from(name, 'utf8');
  const head = Buffer.alloc(4 + nameBuf.length + 8 + 8 * t.dims.length);
  let off = head.writeUInt32LE(nameBuf.length, 0);
  nameBuf.copy(head, off);
  off += nameBuf.length;
  off = head.writeUInt32LE(CODES[t.type], off);
  off = head.writeUInt32LE(t.dims.length, off);
  for (const d of t.dims) off = head.writeBigInt64LE(BigInt(d), off);
  let data;
  if (t.type === 'bool') data = Buffer.from(Uint8Array.from(t.data, (v) => (v ? 1 : 0)));
  else data = Buffer.from(t.data.buffer, t.data.byteOffset, t.data.byteLength);
  return Buffer.concat([head, data]);
}

async function main() {
  const sessions = [];
  for (const path of process.argv.slice(2)) {
    sessions.push(await ort.InferenceSession.create(path, {
      intraOpNumThreads: 1,
      interOpNumThreads: 1,
      executionMode: 'sequential',
      graphOptimizationLevel: 'all',
    }));
  }
  for (;;) {
    const head = readExact(8);
    if (head === null) return;
    const index = head.readUInt32LE(0);
    const count = head.readUInt32LE(4);
    const feeds = {};
    for (let k = 0; k < count; k++) {
      const [name, tensor] = readTensor();
      feeds[name] = tensor;
    }
    try {
      const session = sessions[index];
      const began = process.hrtime.bigint();
      const result = await session.run(feeds);
      const seconds = Number(process.hrtime.bigint() - began) / 1e9;
      const parts = [];
      const top = Buffer.alloc(16);
      top.writeUInt32LE(0, 0);
      top.writeDoubleLE(seconds, 4);
      top.writeUInt32LE(session.outputNames.length, 12);
      parts.push(top);
      for (const name of session.outputNames) parts.push(tensorBytes(name, result[name]));
      writeAll(Buffer.concat(parts));
    } catch (e) {
      const text = Buffer.from(String(e && e.message ? e.message : e), 'utf8');
      const top = Buffer.alloc(8);
      top.writeUInt32LE(1, 0);
      top.writeUInt32LE(text.length, 4);
      writeAll(Buffer.concat([top, text]));
    }
  }
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack ? e.stack : e) + '\n');
  process.exit(1);
});
