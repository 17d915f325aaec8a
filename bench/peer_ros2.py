#!/usr/bin/python3
"""The listing of a rosbag2 SQLite recording as a user would write it with
Python's sqlite3 and struct: every message in stored-time order, only the
five kinds decoded (by their type names) from little-endian CDR, each line
printed as tarnwick prints it. For bench/run's ros2 table.

    bench/peer_ros2.py DIR_OR_DB3 > LISTING
"""
import glob
import os
import sqlite3
import struct
import sys

KINDS = {
    "sensor_msgs/msg/Imu": "imu",
    "sensor_msgs/msg/PointCloud2": "cloud",
    "sensor_msgs/msg/NavSatFix": "fix",
    "sensor_msgs/msg/TimeReference": "time",
    "geometry_msgs/msg/TwistStamped": "velocity",
}


class Cdr:
    """Little-endian CDR after the 4-byte encapsulation header, aligned from there."""

    def __init__(self, data):
        self.data, self.at = data, 4

    def take(self, fmt, align):
        self.at += -(self.at - 4) % align
        values = struct.unpack_from("<" + fmt, self.data, self.at)
        self.at += struct.calcsize("<" + fmt)
        return values

    def string(self):
        (size,) = self.take("I", 4)
        text = self.data[self.at:self.at + size - 1].decode("latin-1")
        self.at += size
        return text

    def stamp(self):
        sec, nanosec = self.take("iI", 4)
        return sec + 1e-9 * nanosec


def shown(text):
    return text.split("\0", 1)[0].translate({c: "?" for c in list(range(0x20)) + [0x7F]})


def line(count, topic, type_name, kind, data):
    cdr = Cdr(data)
    stamp = cdr.stamp()
    cdr.string()  # frame_id
    prefix = "%20d  %25.10f  %-20s  %-20s" % (count, stamp, shown(topic), shown(type_name))
    if kind == "imu":
        x, y, z, w = cdr.take("4d", 8)
        cdr.take("9d", 8)
        angular = cdr.take("3d", 8)
        cdr.take("9d", 8)
        linear = cdr.take("3d", 8)
        return prefix + "".join(" %12.6f" % v for v in (w, x, y, z) + angular + linear)
    if kind == "cloud":
        cdr.take("II", 4)
        (fields,) = cdr.take("I", 4)
        names = []
        for _ in range(fields):
            names.append(cdr.string())
            cdr.take("I", 4)
            cdr.take("B", 1)
            cdr.take("I", 4)
        return prefix + "  %d" % fields + "".join("  " + shown(name) for name in names)
    if kind == "fix":
        cdr.take("b", 1)
        cdr.take("H", 2)
        return prefix + " %13.8f %13.8f %13.8f" % cdr.take("3d", 8)
    if kind == "time":
        time_ref = cdr.stamp()
        return prefix + " %13.8f %s" % (time_ref, shown(cdr.string()))
    return prefix + "".join(" %13.8f" % v for v in cdr.take("6d", 8))


def main():
    path = sys.argv[1]
    files = sorted(glob.glob(os.path.join(path, "*.db3"))) if os.path.isdir(path) else [path]
    out, lines, count = sys.stdout, [], 0
    for file in files:
        db = sqlite3.connect(f"file:{file}?immutable=1", uri=True)
        topics = {id: (name, type_name) for id, name, type_name in
                  db.execute("SELECT id, name, type FROM topics")}
        for topic_id, data in db.execute(
                "SELECT topic_id, data FROM messages ORDER BY timestamp, id"):
            topic, type_name = topics[topic_id]
            kind = KINDS.get(type_name)
            if kind:
                lines.append(line(count, topic, type_name, kind, data))
                if len(lines) >= 10000:
                    out.write("\n".join(lines) + "\n")
                    lines = []
            count += 1
    if lines:
        out.write("\n".join(lines) + "\n")


main()
