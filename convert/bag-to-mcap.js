// Converts a ROS 1 bag to MCAP with the MCAP project's own writer
// (@mcap/core), laid out as `mcap convert` lays a bag out: profile "ros1",
// a schema per type ("ros1msg", the connection's message_definition), a
// channel per connection (its topic, "ros1", and the rest of its connection
// header as metadata), each message in the order the bag's file holds it,
// logged and published at its stored time, in zstd chunks of 4 MiB with
// every index, the statistics and a summary.
//
//   node convert/bag-to-mcap.js IN.bag OUT.mcap [options]
//     --compression zstd|lz4|none   of the chunks (zstd)
//     --chunk-size BYTES            (4194304)
//     --unchunked                   messages outside chunks
//     --no-summary                  no summary section: channels and schemas
//                                   only where first used, no indexes
//     --no-md5sum                   channels without "md5sum", as older
//                                   converters write them
//     --schemaless                  channels without a schema (schema id 0),
//                                   their type known by "md5sum" alone
//     --attachments                 an attachment and a metadata record
//                                   after every 100th message
//     --bare-summary                a summary of statistics alone: no chunk
//                                   indexes, schemas, channels or offsets
//                                   (message indexes stay after each chunk)
//     --padded                      records longer than their fields, as a
//                                   later version of the format may make
//                                   them (@mcap/core's own padding, as in
//                                   the MCAP conformance files)
//     --frames N                    each zstd chunk as N frames
//     --features LIST               the layout named as the MCAP conformance
//                                   suite names its variants, instead of the
//                                   options above: a comma-separated subset
//                                   of ch (chunks), mx (message indexes), st
//                                   (statistics), rsh and rch (schemas and
//                                   channels repeated in the summary), ax
//                                   and mdx (attachment and metadata
//                                   indexes), chx (chunk indexes), sum
//                                   (summary offsets), pad; with attachments
//                                   and metadata
//     --matrix                      OUT is a folder: one file for each
//                                   layout of the conformance suite's
//                                   matrix (mx and chx only with ch), named
//                                   by its features ("ch-mx-st.mcap",
//                                   "none.mcap")
//
// convert/package.json names the packages; `npm install --prefix convert`.
"use strict";
const fs = require("fs");
const { McapWriter, McapRecordBuilder } = require("@mcap/core");
const { readChunks, fieldsOf, recordsOf } = require("./bag-records.js");
const zstd = require("@foxglove/wasm-zstd");
const lz4 = require("lz4-napi");

const options = {
  compression: "zstd", chunkSize: 4 * 1024 * 1024, chunked: true, summary: true, md5sum: true,
  schemas: true, attachments: false, bare: false, padded: false, frames: 1, features: undefined, matrix: false,
};
const [input, output, ...flags] = process.argv.slice(2);
for (let i = 0; i < flags.length; ++i) {
  if (flags[i] === "--compression") options.compression = flags[++i];
  else if (flags[i] === "--chunk-size") options.chunkSize = Number(flags[++i]);
  else if (flags[i] === "--unchunked") options.chunked = false;
  else if (flags[i] === "--no-summary") options.summary = false;
  else if (flags[i] === "--no-md5sum") options.md5sum = false;
  else if (flags[i] === "--schemaless") options.schemas = false;
  else if (flags[i] === "--attachments") options.attachments = true;
  else if (flags[i] === "--bare-summary") options.bare = true;
  else if (flags[i] === "--padded") options.padded = true;
  else if (flags[i] === "--frames") options.frames = Number(flags[++i]);
  else if (flags[i] === "--matrix") options.matrix = true;
  else if (flags[i] === "--features") options.features = new Set(flags[++i].split(",").filter(Boolean));
  else throw new Error(`unknown option ${flags[i]}`);
}

// The writer makes its record builders without options: each record is
// written as by a builder told to pad, or not, as padRecords says.
let padRecords = false;
for (const name of Object.getOwnPropertyNames(McapRecordBuilder.prototype)) {
  const write = Object.getOwnPropertyDescriptor(McapRecordBuilder.prototype, name).value;
  if (!name.startsWith("write") || typeof write !== "function") continue;
  McapRecordBuilder.prototype[name] = function (...args) {
    this.options = { padRecords };
    return write.apply(this, args);
  };
}

const FEATURES = ["ch", "mx", "st", "rsh", "rch", "ax", "mdx", "chx", "sum", "pad"];

async function main() {
  await zstd.isLoaded;
  const chunks = await readChunks(input);
  if (!options.matrix) return convert(chunks, output, options.features);
  fs.mkdirSync(output, { recursive: true });
  for (let mask = 0; mask < 1 << FEATURES.length; ++mask) {
    const features = new Set(FEATURES.filter((_, i) => mask & (1 << i)));
    if (!features.has("ch") && (features.has("mx") || features.has("chx"))) continue;
    await convert(chunks, `${output}/${[...features].join("-") || "none"}.mcap`, features);
  }
}

async function convert(chunks, output, features) {
  padRecords = features ? features.has("pad") : options.padded;
  const attachments = options.attachments || features !== undefined;

  const out = fs.openSync(output, "w");
  let position = 0n;
  const writable = {
    write: async (buffer) => {
      fs.writeSync(out, buffer);
      position += BigInt(buffer.byteLength);
    },
    position: () => position,
  };
  // N frames: the data cut in N parts, each compressed alone.
  const zstdFrames = (data) => {
    const frames = [];
    for (let i = 0; i < options.frames; ++i) {
      const part = data.subarray(Math.floor((data.length * i) / options.frames),
        Math.floor((data.length * (i + 1)) / options.frames));
      frames.push(zstd.compress(part, 3));
    }
    return Buffer.concat(frames);
  };
  const compressChunk =
    options.compression === "zstd"
      ? (data) => ({ compression: "zstd", compressedData: zstdFrames(data) })
      : options.compression === "lz4"
      ? (data) => ({ compression: "lz4", compressedData: lz4.compressFrameSync(Buffer.from(data.buffer, data.byteOffset, data.byteLength)) })
      : undefined;
  const summary = options.summary && !options.bare;
  const layout = features
    ? {
      useChunks: features.has("ch"), useStatistics: features.has("st"),
      useSummaryOffsets: features.has("sum"), repeatSchemas: features.has("rsh"),
      repeatChannels: features.has("rch"), useAttachmentIndex: features.has("ax"),
      useMetadataIndex: features.has("mdx"), useMessageIndex: features.has("mx"),
      useChunkIndex: features.has("chx"),
    }
    : {
      useChunks: options.chunked, useStatistics: options.summary, useSummaryOffsets: summary,
      repeatSchemas: summary, repeatChannels: summary, useAttachmentIndex: summary,
      useMetadataIndex: summary, useMessageIndex: options.summary, useChunkIndex: summary,
    };
  const writer = new McapWriter({ writable, chunkSize: options.chunkSize, compressChunk, ...layout });
  await writer.start({ profile: "ros1", library: "tarnwick bag-to-mcap" });

  const schemaIds = new Map(); // by type, MD5 sum and definition
  const channelIds = new Map(); // by connection id
  const text = (bytes) => Buffer.from(bytes).toString("latin1");
  async function addConnection(conn, topic, connectionHeader) {
    const type = text(connectionHeader.get("type") ?? new Uint8Array());
    const definition = connectionHeader.get("message_definition") ?? new Uint8Array();
    const md5sum = text(connectionHeader.get("md5sum") ?? new Uint8Array());
    const key = `${type}\n${md5sum}\n${text(definition)}`;
    if (!options.schemas) {
      schemaIds.set(key, 0);
    } else if (!schemaIds.has(key)) {
      schemaIds.set(key, await writer.registerSchema({ name: type, encoding: "ros1msg", data: definition }));
    }
    const metadata = new Map();
    for (const [name, value] of connectionHeader) {
      if (!["topic", "type", "message_definition"].includes(name) && (options.md5sum || name !== "md5sum"))
        metadata.set(name, text(value));
    }
    channelIds.set(conn, await writer.registerChannel({
      topic, messageEncoding: "ros1", schemaId: schemaIds.get(key), metadata,
    }));
  }

  let sequence = 0;
  for (const chunk of chunks) {
    for (const { header, data } of recordsOf(chunk.data)) {
      const op = header.get("op")[0];
      const conn = new DataView(header.get("conn").buffer, header.get("conn").byteOffset).getUint32(0, true);
      if (op === 7 && !channelIds.has(conn)) {
        await addConnection(conn, text(header.get("topic")), fieldsOf(data));
      } else if (op === 2) {
        const time = new DataView(header.get("time").buffer, header.get("time").byteOffset);
        const nanoseconds = BigInt(time.getUint32(0, true)) * 1000000000n + BigInt(time.getUint32(4, true));
        await writer.addMessage({
          channelId: channelIds.get(conn), sequence: sequence++, logTime: nanoseconds, publishTime: nanoseconds, data,
        });
        if (attachments && sequence % 100 === 0) {
          await writer.addAttachment({
            name: `note-${sequence}.txt`, mediaType: "text/plain", logTime: nanoseconds, createTime: nanoseconds,
            data: new TextEncoder().encode(`after message ${sequence}`),
          });
          await writer.addMetadata({ name: `note-${sequence}`, metadata: new Map([["after", `${sequence}`]]) });
        }
      }
    }
  }
  await writer.end();
  fs.closeSync(out);
}

main().catch((error) => {
  console.error(`bag-to-mcap: ${error.message}`);
  process.exit(1);
});
