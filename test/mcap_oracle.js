// What the MCAP project's own readers (@mcap/core) make of a file, for the
// tests: "order FILE" prints each message's topic in log-time order (the
// indexed reader where the file has a summary, else every message the
// streaming reader reaches, ties in file order); "chunks FILE" prints each
// chunk's start and length from the summary.
//
//   NODE_PATH=convert/node_modules node test/mcap_oracle.js order FILE
"use strict";
const fs = require("fs");
const { McapIndexedReader, McapStreamReader } = require("@mcap/core");
const lz4 = require("@foxglove/wasm-lz4");
const zstd = require("@foxglove/wasm-zstd");

async function main() {
  const [mode, path] = process.argv.slice(2);
  if (mode === "version") return; // whether the packages load
  await lz4.isLoaded;
  await zstd.isLoaded;
  const decompressHandlers = {
    lz4: (data, size) => lz4(data, Number(size)),
    zstd: (data, size) => zstd.decompress(data, Number(size)),
  };
  const bytes = fs.readFileSync(path);
  const readable = {
    size: async () => BigInt(bytes.length),
    read: async (offset, size) => bytes.subarray(Number(offset), Number(offset + size)),
  };
  let indexed;
  try {
    indexed = await McapIndexedReader.Initialize({ readable, decompressHandlers });
  } catch (error) {
    if (mode === "chunks") throw error;
  }
  const out = [];
  if (mode === "chunks") {
    for (const chunk of indexed.chunkIndexes) out.push(`${chunk.chunkStartOffset} ${chunk.chunkLength}`);
  } else if (indexed && indexed.chunkIndexes.length > 0) {
    for await (const message of indexed.readMessages())
      out.push(indexed.channelsById.get(message.channelId).topic);
  } else {
    const reader = new McapStreamReader({ decompressHandlers });
    reader.append(bytes);
    const channels = new Map(), messages = [];
    try {
      for (let record; (record = reader.nextRecord()); ) {
        if (record.type === "Channel") channels.set(record.id, record.topic);
        if (record.type === "Message") messages.push(record);
      }
    } catch (error) {
      // A damaged record ends what the reader reaches.
    }
    messages.sort((a, b) => (a.logTime < b.logTime ? -1 : a.logTime > b.logTime ? 1 : 0));
    for (const message of messages) out.push(channels.get(message.channelId));
  }
  process.stdout.write(out.map((line) => line + "\n").join(""));
}

main().catch((error) => {
  console.error(`mcap_oracle: ${error.message}`);
  process.exit(1);
});
