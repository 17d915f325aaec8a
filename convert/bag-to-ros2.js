// Converts a ROS 1 bag to a ROS 2 recording as rosbags-convert lays one out:
// a rosbag2 directory of SQLite databases (sql.js) or MCAP files
// (@mcap/core, profile "ros2"), each message converted to CDR by
// @foxglove/rosmsg2-serialization: types renamed "pkg/msg/Name", the
// header without seq, times as builtin_interfaces/Time; messages in stored
// time order (ties in the bag's file order), stored at the bag's times.
//
//   node convert/bag-to-ros2.js IN.bag OUTDIR [options]
//     --storage sqlite|mcap     (sqlite)
//     --schema 0|2|3|4          the database's schema (4); 0: as 2018-2019
//                               recorders wrote it, topics without
//                               serialization_format, types without /msg/
//     --metadata N              metadata.yaml version (9); 0: none
//     --split N                 N files, the messages cut in N runs
//     --compression none|message|file   zstd, as rosbag2 compresses (none)
//     --big-endian              CDR in big-endian byte order
//     --no-definitions          no message_definitions rows, MCAP schemas
//                               without their text
//     --hash TYPE=HASH          the RIHS01 hash stored for TYPE (ROS 2 name)
//     --rename OLD=NEW          the bag's type OLD stored as NEW
//     --rosbag2-records N       MCAP: N metadata records named "rosbag2", as
//                               some recorders wrote (1)
//     --pad                     CDR padded to a multiple of 4 bytes, the pad
//                               count in the encapsulation options, as DDS
//                               middleware writes it
//     --bare-header             definitions name std_msgs' Header bare, as
//                               ROS 1 definitions do ("Header header")
//     --definition TYPE=TEXT    the definition stored for TYPE (ROS 2 name)
//     --channels-by-file        MCAP: each file registers its channels in
//                               another order, so that a topic's channel id
//                               differs from file to file
//
// convert/package.json names the packages; `npm install --prefix convert`.
"use strict";
const fs = require("fs");
const path = require("path");
const { McapWriter } = require("@mcap/core");
const { readChunks, fieldsOf, recordsOf } = require("./bag-records.js");
const { parse } = require("@foxglove/rosmsg");
const { MessageReader } = require("@foxglove/rosmsg-serialization");
const { MessageWriter } = require("@foxglove/rosmsg2-serialization");
const { CdrWriter, EncapsulationKind } = require("@foxglove/cdr");
const zstd = require("@foxglove/wasm-zstd");
const initSqlJs = require("sql.js");

const options = {
  storage: "sqlite", schema: 4, metadata: 9, split: 1, compression: "none", bigEndian: false,
  definitions: true, renames: new Map(), hashes: new Map(), rosbag2Records: 1, pad: false,
  channelsByFile: false, bareHeader: false, definitionTexts: new Map(),
};
const [input, output, ...flags] = process.argv.slice(2);
for (let i = 0; i < flags.length; ++i) {
  if (flags[i] === "--storage") options.storage = flags[++i];
  else if (flags[i] === "--schema") options.schema = Number(flags[++i]);
  else if (flags[i] === "--metadata") options.metadata = Number(flags[++i]);
  else if (flags[i] === "--split") options.split = Number(flags[++i]);
  else if (flags[i] === "--compression") options.compression = flags[++i];
  else if (flags[i] === "--big-endian") options.bigEndian = true;
  else if (flags[i] === "--no-definitions") options.definitions = false;
  else if (flags[i] === "--rename") options.renames.set(...flags[++i].split("="));
  else if (flags[i] === "--hash") options.hashes.set(...flags[++i].split("="));
  else if (flags[i] === "--rosbag2-records") options.rosbag2Records = Number(flags[++i]);
  else if (flags[i] === "--pad") options.pad = true;
  else if (flags[i] === "--channels-by-file") options.channelsByFile = true;
  else if (flags[i] === "--bare-header") options.bareHeader = true;
  else if (flags[i] === "--definition") {
    const [type, ...text] = flags[++i].split("=");
    options.definitionTexts.set(type, text.join("=").replace(/\\n/g, "\n"));
  }
  else throw new Error(`unknown option ${flags[i]}`);
}
const bare = options.storage === "sqlite" && options.schema === 0;

// A ROS 1 type's ROS 2 name.
const ros2Name = (type) => {
  const renamed = options.renames.get(type) ?? type;
  const [pkg, name] = renamed.split("/").filter((part) => part !== "msg");
  return bare ? `${pkg}/${name}` : `${pkg}/msg/${name}`;
};
const time = [{ type: "int32", name: "sec", isArray: false, isComplex: false },
  { type: "uint32", name: "nanosec", isArray: false, isComplex: false }];

// The parsed ROS 1 definitions as ROS 2's: names with /msg/, no seq in the
// header, time and duration as builtin_interfaces' types.
function ros2Definitions(definitions) {
  const converted = definitions.map((definition) => ({
    name: definition.name === undefined ? undefined : ros2Name(definition.name),
    definitions: definition.definitions
      .filter((field) => !(definition.name === "std_msgs/Header" && field.name === "seq"))
      .map((field) => {
        if (field.type === "time" || field.type === "duration")
          return { ...field, type: `builtin_interfaces/msg/${field.type === "time" ? "Time" : "Duration"}`, isComplex: true };
        if (field.isComplex) return { ...field, type: ros2Name(field.type) };
        if (field.type === "byte") return { ...field, type: "int8" };
        if (field.type === "char") return { ...field, type: "uint8" };
        return field;
      }),
  }));
  for (const name of ["Time", "Duration"])
    converted.push({ name: `builtin_interfaces/msg/${name}`, definitions: time });
  return converted;
}

// The ros2msg text of a converted definition: the type's own fields, then
// each type it uses after a line of '=' and its name.
function definitionText(definitions) {
  const fieldsText = (fields) => fields.map((field) => {
    const array = field.isArray ? `[${field.arrayLength ?? ""}]` : "";
    return field.isConstant ? `${field.type} ${field.name}=${field.valueText ?? field.value}`
      : `${field.type}${array} ${field.name}`;
  }).join("\n") + "\n";
  const used = new Set();
  const visit = (fields) => {
    for (const field of fields) {
      if (!field.isComplex || used.has(field.type)) continue;
      used.add(field.type);
      visit(definitions.find((definition) => definition.name === field.type).definitions);
    }
  };
  visit(definitions[0].definitions);
  let text = fieldsText(definitions[0].definitions);
  for (const name of used) {
    text += `${"=".repeat(80)}\nMSG: ${name}\n`;
    text += fieldsText(definitions.find((definition) => definition.name === name).definitions);
  }
  return options.bareHeader ? text.replace(/^std_msgs\/(msg\/)?Header /gm, "Header ") : text;
}

// A decoded ROS 1 value as its ROS 2 counterpart.
function ros2Value(fields, definitions, value) {
  const converted = {};
  for (const field of fields) {
    if (field.isConstant) continue;
    const convert = (item) => {
      if (field.type === "time" || field.type === "duration") return { sec: item.sec, nanosec: item.nsec };
      if (!field.isComplex) return item;
      const nested = definitions.find((definition) => definition.name === field.type).definitions;
      return ros2Value(nested.filter((inner) => !(field.type === "std_msgs/Header" && inner.name === "seq")),
        definitions, item);
    };
    const item = value[field.name];
    converted[field.name] = field.isArray && (field.isComplex || field.type === "time" || field.type === "duration")
      ? item.map(convert) : convert(item);
  }
  return converted;
}

// Big-endian CDR, written field by field with @foxglove/cdr's writer: the
// message writer writes only little-endian.
function writeBigEndian(definitions, message) {
  const writer = new CdrWriter({ kind: EncapsulationKind.CDR_BE });
  const primitive = (type, value) => {
    const write = {
      bool: (v) => writer.int8(v ? 1 : 0), int8: (v) => writer.int8(v), uint8: (v) => writer.uint8(v),
      byte: (v) => writer.uint8(v), char: (v) => writer.uint8(v), int16: (v) => writer.int16(v),
      uint16: (v) => writer.uint16(v), int32: (v) => writer.int32(v), uint32: (v) => writer.uint32(v),
      int64: (v) => writer.int64(BigInt(v)), uint64: (v) => writer.uint64(BigInt(v)),
      float32: (v) => writer.float32(v), float64: (v) => writer.float64(v), string: (v) => writer.string(v),
    }[type];
    write(value);
  };
  const struct = (fields, value) => {
    for (const field of fields) {
      if (field.isConstant) continue;
      const item = value[field.name];
      const one = (element) => field.isComplex
        ? struct(definitions.find((definition) => definition.name === field.type).definitions, element)
        : primitive(field.type, element);
      if (!field.isArray) one(item);
      else {
        if (field.arrayLength === undefined) writer.sequenceLength(item.length);
        for (const element of item) one(element);
      }
    }
  };
  struct(definitions[0].definitions, message);
  return writer.data;
}

async function main() {
  await zstd.isLoaded;
  const topics = []; // by connection id: the topic as stored
  const messages = []; // in the bag's file order
  for (const chunk of await readChunks(input)) {
    for (const { header, data } of recordsOf(chunk.data)) {
      const op = header.get("op")[0];
      const conn = new DataView(header.get("conn").buffer, header.get("conn").byteOffset).getUint32(0, true);
      if (op === 7 && topics[conn] === undefined) {
        topics[conn] = connectionOf(text(header.get("topic")), fieldsOf(data));
      } else if (op === 2) {
        const stored = new DataView(header.get("time").buffer, header.get("time").byteOffset);
        const ns = BigInt(stored.getUint32(0, true)) * 1000000000n + BigInt(stored.getUint32(4, true));
        messages.push({ conn, time: ns, data });
      }
    }
  }
  // Stored time order, ties in the bag's file order (sort is stable).
  messages.sort((a, b) => (a.time < b.time ? -1 : a.time > b.time ? 1 : 0));
  for (const message of messages) message.cdr = topics[message.conn].convert(message.data);

  fs.mkdirSync(output, { recursive: true });
  const name = path.basename(output);
  const extension = options.storage === "sqlite" ? "db3" : "mcap";
  const files = [];
  for (let part = 0; part < options.split; ++part) {
    const from = Math.floor((messages.length * part) / options.split);
    const to = Math.floor((messages.length * (part + 1)) / options.split);
    let fileName = `${name}_${part}.${extension}`;
    const bytes = options.storage === "sqlite"
      ? await writeDatabase(topics, messages.slice(from, to))
      : await writeMcap(topics, messages.slice(from, to), part);
    let stored = bytes;
    if (options.compression === "file") {
      stored = zstd.compress(bytes, 3);
      fileName += ".zstd";
    }
    fs.writeFileSync(path.join(output, fileName), stored);
    files.push({ path: fileName, messages: messages.slice(from, to) });
  }
  if (options.metadata > 0) fs.writeFileSync(path.join(output, "metadata.yaml"), metadataYaml(topics, messages, files));
}

const text = (bytes) => Buffer.from(bytes).toString("latin1");

// A connection as stored in ROS 2, with its converter from ROS 1 data.
function connectionOf(topic, header) {
  const type = text(header.get("type"));
  const ros1 = parse(text(header.get("message_definition") ?? new Uint8Array()));
  const reader = new MessageReader(ros1);
  const ros2 = ros2Definitions(ros1);
  const writer = new MessageWriter(ros2);
  return {
    topic, type: ros2Name(type),
    definition: options.definitionTexts.get(ros2Name(type)) ?? definitionText(ros2),
    hash: options.hashes.get(ros2Name(type)) ?? "",
    convert: (data) => {
      const message = ros2Value(ros1[0].definitions, ros1, reader.readMessage(data));
      const cdr = options.bigEndian ? writeBigEndian(ros2, message) : writer.writeMessage(message);
      return options.pad ? padded(cdr) : cdr;
    },
  };
}

// CDR as DDS middleware sends it: zeros to a multiple of 4 bytes after the
// last field, their count in the encapsulation options' last byte.
function padded(cdr) {
  const pad = (4 - (cdr.length % 4)) % 4;
  const out = new Uint8Array(cdr.length + pad);
  out.set(cdr);
  out[3] = pad;
  return out;
}

// The topics actually used, in connection order, each with its id.
function usedTopics(topics, messages) {
  const used = new Set(messages.map((message) => message.conn));
  return topics.map((topic, conn) => ({ ...topic, conn })).filter((topic) => topic && used.has(topic.conn));
}

async function writeDatabase(topics, messages) {
  const SQL = await initSqlJs();
  const db = new SQL.Database();
  const qos = "";
  if (bare) {
    db.run("CREATE TABLE topics(id INTEGER PRIMARY KEY, name TEXT NOT NULL, type TEXT NOT NULL)");
  } else {
    db.run(`CREATE TABLE topics(id INTEGER PRIMARY KEY, name TEXT NOT NULL, type TEXT NOT NULL,
      serialization_format TEXT NOT NULL, offered_qos_profiles TEXT NOT NULL
      ${options.schema >= 4 ? ", type_description_hash TEXT NOT NULL" : ""})`);
  }
  db.run(`CREATE TABLE messages(id INTEGER PRIMARY KEY, topic_id INTEGER NOT NULL,
    timestamp INTEGER NOT NULL, data BLOB NOT NULL)`);
  db.run("CREATE INDEX timestamp_idx ON messages (timestamp ASC)");
  if (options.schema >= 3) {
    db.run("CREATE TABLE schema(schema_version INTEGER PRIMARY KEY, ros_distro TEXT NOT NULL)");
    db.run("INSERT INTO schema VALUES (?, ?)", [options.schema, options.schema >= 4 ? "jazzy" : "humble"]);
    db.run("CREATE TABLE metadata(id INTEGER PRIMARY KEY, metadata_version INTEGER NOT NULL, metadata TEXT NOT NULL)");
  }
  if (options.schema >= 4) {
    db.run(`CREATE TABLE message_definitions(id INTEGER PRIMARY KEY, topic_type TEXT NOT NULL,
      encoding TEXT NOT NULL, encoded_message_definition TEXT NOT NULL, type_description_hash TEXT NOT NULL)`);
  }
  const ids = new Map();
  const types = new Set();
  for (const topic of usedTopics(topics, messages)) {
    ids.set(topic.conn, ids.size + 1);
    if (bare) db.run("INSERT INTO topics VALUES (?, ?, ?)", [ids.size, topic.topic, topic.type]);
    else if (options.schema >= 4) db.run("INSERT INTO topics VALUES (?, ?, ?, 'cdr', ?, ?)", [ids.size, topic.topic, topic.type, qos, topic.hash]);
    else db.run("INSERT INTO topics VALUES (?, ?, ?, 'cdr', ?)", [ids.size, topic.topic, topic.type, qos]);
    if (options.schema >= 4 && options.definitions && !types.has(topic.type)) {
      types.add(topic.type);
      db.run("INSERT INTO message_definitions(topic_type, encoding, encoded_message_definition, type_description_hash) VALUES (?, 'ros2msg', ?, ?)",
        [topic.type, topic.definition, topic.hash]);
    }
  }
  db.run("BEGIN");
  // The time as text, cast by SQLite: exact where a JS number is not.
  const insert = db.prepare("INSERT INTO messages(topic_id, timestamp, data) VALUES (?, CAST(? AS INTEGER), ?)");
  for (const message of messages) {
    const data = options.compression === "message" ? zstd.compress(message.cdr, 3) : message.cdr;
    insert.run([ids.get(message.conn), message.time.toString(), data]);
  }
  insert.free();
  db.run("COMMIT");
  const bytes = db.export();
  db.close();
  return bytes;
}

async function writeMcap(topics, messages, part = 0) {
  const chunks = [];
  let position = 0n;
  const writable = {
    write: async (buffer) => { chunks.push(Buffer.from(buffer)); position += BigInt(buffer.byteLength); },
    position: () => position,
  };
  const writer = new McapWriter({
    writable, chunkSize: 4 * 1024 * 1024,
    compressChunk: (data) => ({ compression: "zstd", compressedData: zstd.compress(data, 3) }),
  });
  await writer.start({ profile: "ros2", library: "tarnwick bag-to-ros2" });
  const channelIds = new Map();
  const schemaIds = new Map();
  const used = usedTopics(topics, messages);
  if (options.channelsByFile) used.push(...used.splice(0, part % Math.max(1, used.length)));
  for (const topic of used) {
    if (!schemaIds.has(topic.type)) {
      schemaIds.set(topic.type, await writer.registerSchema({
        name: topic.type, encoding: "ros2msg",
        data: new TextEncoder().encode(options.definitions ? topic.definition : ""),
      }));
    }
    const metadata = new Map([["offered_qos_profiles", ""]]);
    if (topic.hash) metadata.set("topic_type_hash", topic.hash);
    channelIds.set(topic.conn, await writer.registerChannel({
      topic: topic.topic, messageEncoding: "cdr", schemaId: schemaIds.get(topic.type), metadata,
    }));
  }
  let sequence = 0;
  for (const message of messages) {
    await writer.addMessage({
      channelId: channelIds.get(message.conn), sequence: sequence++, logTime: message.time,
      publishTime: message.time, data: message.cdr,
    });
  }
  for (let record = 0; record < options.rosbag2Records; ++record) {
    await writer.addMetadata({
      name: "rosbag2", metadata: new Map([["serialized_metadata", metadataYaml(topics, messages, [])]]),
    });
  }
  await writer.end();
  return Buffer.concat(chunks);
}

function metadataYaml(topics, messages, files) {
  const version = options.metadata;
  const name = path.basename(output);
  const start = messages.length ? messages[0].time : 0n;
  const end = messages.length ? messages[messages.length - 1].time : 0n;
  const lines = ["rosbag2_bagfile_information:", `  version: ${version}`,
    `  storage_identifier: ${options.storage === "sqlite" ? "sqlite3" : "mcap"}`,
    "  duration:", `    nanoseconds: ${end - start}`, "  starting_time:",
    `    nanoseconds_since_epoch: ${start}`, `  message_count: ${messages.length}`, "  topics_with_message_count:"];
  for (const topic of usedTopics(topics, messages)) {
    lines.push("    - topic_metadata:", `        name: ${topic.topic}`, `        type: ${topic.type}`,
      "        serialization_format: cdr", "        offered_qos_profiles: \"\"");
    if (version >= 7) lines.push(`        type_description_hash: "${topic.hash}"`);
    lines.push(`      message_count: ${messages.filter((message) => message.conn === topic.conn).length}`);
  }
  const compression = options.compression === "none" ? "" : "zstd";
  const mode = { none: "", message: "MESSAGE", file: "FILE" }[options.compression];
  lines.push(`  compression_format: "${compression}"`, `  compression_mode: "${mode}"`, "  relative_file_paths:");
  // Versions before 4 named each file with the directory's name before it.
  for (const file of files) lines.push(`    - ${version < 4 ? `${name}/` : ""}${file.path}`);
  if (version >= 5) {
    lines.push("  files:");
    for (const file of files) {
      const first = file.messages.length ? file.messages[0].time : 0n;
      const last = file.messages.length ? file.messages[file.messages.length - 1].time : 0n;
      lines.push(`    - path: ${file.path}`, "      starting_time:", `        nanoseconds_since_epoch: ${first}`,
        "      duration:", `        nanoseconds: ${last - first}`, `      message_count: ${file.messages.length}`);
    }
  }
  if (version >= 6) lines.push("  custom_data: ~");
  if (version >= 8) lines.push("  ros_distro: jazzy");
  return lines.join("\n") + "\n";
}

main().catch((error) => {
  console.error(`bag-to-ros2: ${error.stack}`);
  process.exit(1);
});
