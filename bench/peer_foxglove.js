// The listing as a user would write it with @foxglove/rosbag on Node: every
// message read in stored-time order (LZ4 and BZ2 chunks through Foxglove's
// WebAssembly decompressors), only the five kinds decoded (by MD5 sum, with
// readers built from the bag's own definitions), each line printed as
// tarnwick prints it. For bench/run's peers table; bench/run installs the
// packages it needs.
//
//   NODE_PATH=DIR/node_modules node bench/peer_foxglove.js BAG > LISTING
"use strict";
const { Bag } = require("@foxglove/rosbag");
const { FileReader } = require("@foxglove/rosbag/node");
const { MessageReader } = require("@foxglove/rosmsg-serialization");
const { parse } = require("@foxglove/rosmsg");
const lz4 = require("@foxglove/wasm-lz4");
const Bzip2 = require("@foxglove/wasm-bz2");

const KINDS = {
  "6a62c6daae103f4ff57a132d6f95cec2": "imu",
  "1158d486dd51d683ce2f1be655c3c181": "cloud",
  "2d3a8cd499b9b4a0249fb98fd05cfa48": "fix",
  "fded64a0265108ba86c3d38fb11c0c16": "time",
  "98d34b0043a2093cf9d9345ab6eef12e": "velocity",
};

// A bag's string as tarnwick shows it: up to its first NUL, control bytes as '?'.
const shown = (text) => text.split("\0")[0].replace(/[\x00-\x1f\x7f]/g, "?");
// printf's "%.<digits>f", sign of negative zero included.
const fixed = (value, digits) =>
  value < 0 || Object.is(value, -0) ? "-" + (-value).toFixed(digits) : value.toFixed(digits);
const column = (value, width, digits) => " " + fixed(value, digits).padStart(width);
// As ros::Time::toSec computes it.
const seconds = (time) => time.sec + 1e-9 * time.nsec;

function line(count, connection, kind, msg) {
  let text =
    String(count).padStart(20) +
    "  " + fixed(seconds(msg.header.stamp), 10).padStart(25) +
    "  " + shown(connection.topic).padEnd(20) +
    "  " + shown(connection.type).padEnd(20);
  if (kind === "imu") {
    const [q, w, a] = [msg.orientation, msg.angular_velocity, msg.linear_acceleration];
    for (const v of [q.w, q.x, q.y, q.z, w.x, w.y, w.z, a.x, a.y, a.z]) text += column(v, 12, 6);
  } else if (kind === "cloud") {
    text += "  " + msg.fields.length + msg.fields.map((f) => "  " + shown(f.name)).join("");
  } else if (kind === "fix") {
    for (const v of [msg.latitude, msg.longitude, msg.altitude]) text += column(v, 13, 8);
  } else if (kind === "time") {
    text += column(seconds(msg.time_ref), 13, 8) + " " + shown(msg.source);
  } else {
    const t = msg.twist;
    for (const v of [t.linear.x, t.linear.y, t.linear.z, t.angular.x, t.angular.y, t.angular.z])
      text += column(v, 13, 8);
  }
  return text + "\n";
}

async function main() {
  await lz4.isLoaded;
  const bzip2 = await Bzip2.init();
  const bag = new Bag(new FileReader(process.argv[2]), {
    parse: false,
    decompress: {
      lz4: (buffer, size) => lz4(buffer, size),
      bz2: (buffer, size) => bzip2.decompress(buffer, size, { small: false }),
    },
  });
  await bag.open();
  const readers = new Map();
  for (const [id, connection] of bag.connections) {
    const kind = KINDS[connection.md5sum];
    if (kind) readers.set(id, { kind, connection, reader: new MessageReader(parse(connection.messageDefinition)) });
  }
  await writeListing(bag.messageIterator(), (event) => event.connectionId, readers);
}

// Writes the line of each listed message of messages (by the id channelOf
// gives, among readers), counting every message, in writes of about 1 MiB.
async function writeListing(messages, channelOf, readers) {
  let count = 0;
  let pending = "";
  const flush = () =>
    new Promise((done) => (process.stdout.write(pending) ? done() : process.stdout.once("drain", done)));
  for await (const message of messages) {
    const listed = readers.get(channelOf(message));
    if (listed) {
      pending += line(count, listed.connection, listed.kind, listed.reader.readMessage(message.data));
      if (pending.length > 1 << 20) {
        await flush();
        pending = "";
      }
    }
    ++count;
  }
  await flush();
}

// bench/peer_mcap.js makes its lines here too.
module.exports = { KINDS, writeListing };
if (require.main === module) {
  main().catch((error) => {
    console.error(`peer_foxglove: ${process.argv[2]}: ${error.message}`);
    process.exit(1);
  });
}
