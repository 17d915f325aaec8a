// A bag's records as the converters read them: each chunk's data
// decompressed (LZ4, BZ2) by @foxglove/rosbag's reader, in the order the
// file holds the chunks, and each record of a chunk with its header's fields.
"use strict";
const { Bag } = require("@foxglove/rosbag");
const { FileReader } = require("@foxglove/rosbag/node");
const wasmLz4 = require("@foxglove/wasm-lz4");
const Bzip2 = require("@foxglove/wasm-bz2");

// The chunks of the bag at path, in file order, each { data }.
async function readChunks(path) {
  await wasmLz4.isLoaded;
  const bzip2 = await Bzip2.init();
  const decompress = {
    lz4: (data, size) => wasmLz4(data, size),
    bz2: (data, size) => bzip2.decompress(data, size, { small: false }),
  };
  const file = new FileReader(path);
  const bag = new Bag(file);
  await bag.open();
  const chunkInfos = [...bag.chunkInfos].sort((a, b) => a.chunkPosition - b.chunkPosition);
  const chunks = [];
  for (const chunkInfo of chunkInfos) chunks.push((await bag.reader.readChunk(chunkInfo, decompress)).chunk);
  await file.close();
  return chunks;
}

// A bag record's header fields, by name.
function fieldsOf(bytes) {
  const fields = new Map();
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  for (let at = 0; at + 4 <= bytes.length; ) {
    const size = view.getUint32(at, true);
    const field = bytes.subarray(at + 4, at + 4 + size);
    const equals = field.indexOf(0x3d);
    fields.set(Buffer.from(field.subarray(0, equals)).toString("latin1"), field.subarray(equals + 1));
    at += 4 + size;
  }
  return fields;
}

// Each record of a chunk's data: its header's fields and its data.
function* recordsOf(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  for (let at = 0; at + 4 <= bytes.length; ) {
    const headerSize = view.getUint32(at, true);
    const header = fieldsOf(bytes.subarray(at + 4, at + 4 + headerSize));
    const dataSize = view.getUint32(at + 4 + headerSize, true);
    const dataAt = at + 8 + headerSize;
    yield { header, data: bytes.subarray(dataAt, dataAt + dataSize) };
    at = dataAt + dataSize;
  }
}

module.exports = { readChunks, fieldsOf, recordsOf };
