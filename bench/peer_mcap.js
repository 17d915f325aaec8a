// The listing of an MCAP file as a user would write it with @mcap/core, the
// MCAP project's own reader, on Node: every message in log-time order (zstd
// and lz4 chunks through Foxglove's WebAssembly decompressors), only the five
// kinds decoded (by the channel's md5sum, with readers built from the
// schemas' definitions), each line as tarnwick prints it. For bench/run's
// mcap table; bench/run installs the packages it needs.
//
//   NODE_PATH=DIR/node_modules node bench/peer_mcap.js FILE > LISTING
"use strict";
const fs = require("fs");
const { McapIndexedReader } = require("@mcap/core");
const { MessageReader } = require("@foxglove/rosmsg-serialization");
const { parse } = require("@foxglove/rosmsg");
const lz4 = require("@foxglove/wasm-lz4");
const zstd = require("@foxglove/wasm-zstd");
const { KINDS, writeListing } = require("./peer_foxglove.js");

// @mcap/core's indexed reader over the file at path (zstd and lz4 chunks),
// and the file's handle, to close when done.
async function indexedReader(path) {
  await lz4.isLoaded;
  await zstd.isLoaded;
  const handle = await fs.promises.open(path, "r");
  const readable = {
    size: async () => BigInt((await handle.stat()).size),
    read: async (offset, size) => {
      const buffer = Buffer.alloc(Number(size));
      await handle.read(buffer, 0, Number(size), Number(offset));
      return buffer;
    },
  };
  const reader = await McapIndexedReader.Initialize({
    readable,
    decompressHandlers: {
      lz4: (data, size) => lz4(data, Number(size)),
      zstd: (data, size) => zstd.decompress(data, Number(size)),
    },
  });
  return { reader, handle };
}

async function main() {
  const { reader, handle } = await indexedReader(process.argv[2]);
  const readers = new Map();
  for (const [id, channel] of reader.channelsById) {
    const schema = reader.schemasById.get(channel.schemaId);
    const kind = channel.messageEncoding === "ros1" && KINDS[channel.metadata.get("md5sum")];
    if (kind && schema) {
      const definition = new TextDecoder().decode(schema.data);
      readers.set(id, { kind, connection: { topic: channel.topic, type: schema.name },
                        reader: new MessageReader(parse(definition)) });
    }
  }
  await writeListing(reader.readMessages(), (message) => message.channelId, readers);
  await handle.close();
}

// bench/peer_ros2.js reads its files here too.
module.exports = { indexedReader };
if (require.main === module) {
  main().catch((error) => {
    console.error(`peer_mcap: ${process.argv[2]}: ${error.message}`);
    process.exit(1);
  });
}
