#!/usr/bin/python3
"""The listing as a user would write it with Debian's python3-rosbag: every
message read raw in stored-time order, only the five kinds decoded (by MD5
sum, with the classes the package builds from the bag's own definitions),
each line printed as tarnwick prints it. For bench/run's peers table.

    bench/peer_rosbag.py BAG > LISTING
"""
import sys

import rosbag

KINDS = {
    "6a62c6daae103f4ff57a132d6f95cec2": "imu",
    "1158d486dd51d683ce2f1be655c3c181": "cloud",
    "2d3a8cd499b9b4a0249fb98fd05cfa48": "fix",
    "fded64a0265108ba86c3d38fb11c0c16": "time",
    "98d34b0043a2093cf9d9345ab6eef12e": "velocity",
}
CONTROL = {c: "?" for c in list(range(0x20)) + [0x7F]}


def shown(text):
    """A bag's string as tarnwick shows it: up to its first NUL, control bytes as '?'."""
    return text.split("\0", 1)[0].translate(CONTROL)


def seconds(time):
    # As ros::Time::toSec computes it (genpy's to_sec divides, and can differ in the last digit).
    return time.secs + 1e-9 * time.nsecs


def line(count, topic, datatype, kind, msg):
    prefix = "%20d  %25.10f  %-20s  %-20s" % (
        count, seconds(msg.header.stamp), shown(topic), shown(datatype))
    if kind == "imu":
        q, w, a = msg.orientation, msg.angular_velocity, msg.linear_acceleration
        values = (q.w, q.x, q.y, q.z, w.x, w.y, w.z, a.x, a.y, a.z)
        return prefix + "".join(" %12.6f" % v for v in values)
    if kind == "cloud":
        return prefix + "  %d" % len(msg.fields) + "".join("  " + shown(f.name) for f in msg.fields)
    if kind == "fix":
        return prefix + " %13.8f %13.8f %13.8f" % (msg.latitude, msg.longitude, msg.altitude)
    if kind == "time":
        return prefix + " %13.8f %s" % (seconds(msg.time_ref), shown(msg.source))
    t = msg.twist
    values = (t.linear.x, t.linear.y, t.linear.z, t.angular.x, t.angular.y, t.angular.z)
    return prefix + "".join(" %13.8f" % v for v in values)


def main():
    out = sys.stdout
    lines = []
    with rosbag.Bag(sys.argv[1]) as bag:
        for count, (topic, raw, _) in enumerate(bag.read_messages(raw=True)):
            datatype, data, md5sum, _, pytype = raw
            kind = KINDS.get(md5sum)
            if kind:
                msg = pytype()
                msg.deserialize(data)
                lines.append(line(count, topic, datatype, kind, msg))
                if len(lines) >= 10000:
                    out.write("\n".join(lines) + "\n")
                    lines = []
    if lines:
        out.write("\n".join(lines) + "\n")


main()
