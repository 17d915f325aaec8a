// What the formats' own readers make of a ROS 2 recording, for the tests:
// "order PATH" prints each message's topic in stored-time order, ties in
// the order of the files (metadata.yaml's, else their split numbers), then
// of their rows (SQLite through sql.js) or records (MCAP through
// @mcap/core's stream reader).
//
// "state DIR" prints each file of the directory with its size, time of
// change and SHA-256: what a run must leave as it was.
//
//   NODE_PATH=convert/node_modules node test/ros2_oracle.js order PATH
"use strict";
const fs = require("fs");
const path = require("path");
const { McapStreamReader } = require("@mcap/core");
const zstd = require("@foxglove/wasm-zstd");
const lz4 = require("@foxglove/wasm-lz4");
const initSqlJs = require("sql.js");

// The files of a recording, in order.
function filesOf(recording) {
  if (!fs.statSync(recording).isDirectory()) return [recording];
  const metadata = path.join(recording, "metadata.yaml");
  if (fs.existsSync(metadata)) {
    const lines = fs.readFileSync(metadata, "latin1").split("\n");
    const start = lines.findIndex((line) => line.trim() === "relative_file_paths:");
    const files = [];
    for (const line of lines.slice(start + 1)) {
      const item = line.match(/^\s+- (.*)$/);
      if (!item) break;
      // Versions before 4 named the directory before each file.
      const named = path.join(recording, item[1]);
      files.push(fs.existsSync(named) ? named : path.join(recording, path.basename(item[1])));
    }
    return files;
  }
  const split = (name) => Number((name.match(/_(\d+)\.(db3|mcap)(\.zstd)?$/) ?? [0, -1])[1]);
  return fs.readdirSync(recording).filter((name) => split(name) >= 0)
    .sort((a, b) => split(a) - split(b)).map((name) => path.join(recording, name));
}

// A zstd frame's content size, from its header.
function contentSize(bytes) {
  const descriptor = bytes[4];
  const fcsFlag = descriptor >> 6, singleSegment = (descriptor >> 5) & 1;
  const at = 5 + (singleSegment ? 0 : 1) + [0, 1, 2, 4][descriptor & 3];
  const size = fcsFlag === 0 ? (singleSegment ? 1 : 0) : [0, 2, 4, 8][fcsFlag];
  let value = 0n;
  for (let i = size - 1; i >= 0; --i) value = (value << 8n) | BigInt(bytes[at + i]);
  return Number(fcsFlag === 1 ? value + 256n : value);
}

async function messagesOf(file, index, SQL) {
  let bytes = fs.readFileSync(file);
  if (bytes.readUInt32LE(0) === 0xfd2fb528) bytes = Buffer.from(zstd.decompress(bytes, contentSize(bytes)));
  const messages = [];
  if (bytes.subarray(0, 15).toString("latin1") === "SQLite format 3") {
    const db = new SQL.Database(bytes);
    const rows = db.exec(`SELECT CAST(m.timestamp AS TEXT), t.name FROM messages m
      LEFT JOIN topics t ON t.id = m.topic_id ORDER BY m.id`);
    for (const [time, topic] of rows.length ? rows[0].values : [])
      messages.push({ time: BigInt(time), file: index, order: messages.length, topic });
    db.close();
  } else {
    const reader = new McapStreamReader({
      decompressHandlers: {
        zstd: (data, size) => zstd.decompress(data, Number(size)),
        lz4: (data, size) => lz4(data, Number(size)),
      },
    });
    reader.append(bytes);
    const channels = new Map();
    for (let record; (record = reader.nextRecord());) {
      if (record.type === "Channel") channels.set(record.id, record.topic);
      if (record.type === "Message")
        messages.push({ time: record.logTime, file: index, order: messages.length, topic: channels.get(record.channelId) });
    }
  }
  return messages;
}

async function main() {
  const [mode, recording] = process.argv.slice(2);
  if (mode === "version") return;
  if (mode === "state") {
    for (const name of fs.readdirSync(recording).sort()) {
      const file = path.join(recording, name), status = fs.statSync(file);
      const hash = require("crypto").createHash("sha256").update(fs.readFileSync(file)).digest("hex");
      process.stdout.write(`${name} ${status.size} ${status.mtimeMs} ${status.ctimeMs} ${hash}\n`);
    }
    return;
  }
  await zstd.isLoaded;
  await lz4.isLoaded;
  const SQL = await initSqlJs();
  const all = [];
  const files = filesOf(recording);
  for (let index = 0; index < files.length; ++index) all.push(...(await messagesOf(files[index], index, SQL)));
  all.sort((a, b) => (a.time < b.time ? -1 : a.time > b.time ? 1 : a.file - b.file || a.order - b.order));
  process.stdout.write(all.map((message) => `${message.topic}\n`).join(""));
}

main().catch((error) => {
  console.error(`ros2_oracle: ${error.message}`);
  process.exit(1);
});
