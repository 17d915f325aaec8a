// The listing of a ROS 2 MCAP file as a user would write it with @mcap/core
// and @foxglove/rosmsg2-serialization on Node: every message in log-time
// order, only the five kinds decoded (by their schemas' names, with readers
// built from the schemas' definitions), each line as tarnwick prints it. For
// bench/run's ros2 table; bench/run installs the packages it needs.
//
//   NODE_PATH=DIR/node_modules node bench/peer_ros2.js FILE > LISTING
"use strict";
const { MessageReader } = require("@foxglove/rosmsg2-serialization");
const { parse } = require("@foxglove/rosmsg");
const { writeListing } = require("./peer_foxglove.js");
const { indexedReader } = require("./peer_mcap.js");

const KINDS = {
  "sensor_msgs/msg/Imu": "imu",
  "sensor_msgs/msg/PointCloud2": "cloud",
  "sensor_msgs/msg/NavSatFix": "fix",
  "sensor_msgs/msg/TimeReference": "time",
  "geometry_msgs/msg/TwistStamped": "velocity",
};

async function main() {
  const { reader, handle } = await indexedReader(process.argv[2]);
  const readers = new Map();
  for (const [id, channel] of reader.channelsById) {
    const schema = reader.schemasById.get(channel.schemaId);
    const kind = channel.messageEncoding === "cdr" && schema && KINDS[schema.name];
    if (kind) {
      const definition = parse(new TextDecoder().decode(schema.data), { ros2: true });
      // Stamps as the lines take them: seconds and nanoseconds.
      readers.set(id, { kind, connection: { topic: channel.topic, type: schema.name },
                        reader: new MessageReader(definition, { timeType: "sec,nsec" }) });
    }
  }
  await writeListing(reader.readMessages(), (message) => message.channelId, readers);
  await handle.close();
}

main().catch((error) => {
  console.error(`peer_ros2: ${process.argv[2]}: ${error.message}`);
  process.exit(1);
});
