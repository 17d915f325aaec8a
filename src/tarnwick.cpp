// tarnwick: list the IMU, LiDAR and GPS messages of a ROS 1 bag, one
// fixed-width line each, in the order the messages are stored.
//
// This file holds the run: start-up, arguments and exit status, the stop
// handler, and the walk that recognises each message by its type's MD5 sum,
// decodes it and writes its line.
#include "bag_reader.h"
#include "lines.h"
#include "output.h"
#include "walk_order.h"

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

void Stop(int signo)
{
  ++stopsAsked;
  if (!stopAsked)
    stopAsked = signo;
  if (flushing || lineInFlight) {
    alarm(1);
    return;
  }
  finishAfterStop(outBuf, outDone);
}

enum Kind { unlisted, imuKind, cloudKind, fixKind, timeKind, velocityKind };

// Recognition by MD5 sum, as MessageInstance::instantiate tests it, once per
// connection rather than five times per message.
static Kind kindOf(const Connection &connection)
{
  using ros::message_traits::md5sum;
  const std::string &md5 = connection.md5sum;
  return md5 == md5sum<sensor_msgs::Imu>()              ? imuKind
         : md5 == md5sum<sensor_msgs::PointCloud2>()    ? cloudKind
         : md5 == md5sum<sensor_msgs::NavSatFix>()      ? fixKind
         : md5 == md5sum<sensor_msgs::TimeReference>()  ? timeKind
         : md5 == md5sum<geometry_msgs::TwistStamped>() ? velocityKind
                                                        : unlisted;
}

void listBagMessages(BagIndex &index)
{
  Walk walk;
  startWalk(index, walk);
  std::vector<Kind> kinds;
  for (const Connection *connection : walk.connections)
    kinds.push_back(kindOf(*connection));

  // Decoded in place, message after message: each decode sets every field.
  sensor_msgs::Imu imu_data;
  sensor_msgs::PointCloud2 lidar_data;
  sensor_msgs::NavSatFix gps_pos_data;
  sensor_msgs::TimeReference gps_pos_time;
  geometry_msgs::TwistStamped gps_vel_data;
  int64_t count = 0;
  ChunkMessage message;
  size_t slot;
  while (nextMessage(index, walk, message, slot)) {
    if (kinds[slot] != unlisted) {
      const Connection &connection = *walk.connections[slot];
      if (message.damage != RecordDamage::none)
        refuseDamagedRecord(message, connection.datatype, index.chunks[message.chunk]);
      std::string_view data = messageData(index, message, recordsOf(index, walk, message));
      switch (kinds[slot]) {
        case imuKind:
          decode(data, imu_data);
          putImuLine(count, connection, imu_data);
          break;
        case cloudKind:
          decode(data, connection.datatype, lidar_data);
          putCloudLine(count, connection, lidar_data);
          break;
        case fixKind:
          decode(data, gps_pos_data);
          putFixLine(count, connection, gps_pos_data);
          break;
        case timeKind:
          decode(data, gps_pos_time);
          putTimeLine(count, connection, gps_pos_time);
          break;
        case velocityKind:
          decode(data, gps_vel_data);
          putVelocityLine(count, connection, gps_vel_data);
          break;
        case unlisted:
          break;
      }
    }
    doneWith(index, walk, message);
    ++count;
  }
  std::string ending = index.unindexed.read ? unindexedReason(index) : "";
  if (index.leftOut > 0)
    ending += (ending.empty() ? "" : "; ") + std::to_string(index.leftOut) +
              (index.leftOut == 1 ? " message" : " messages") +
              " stored at time 0 not listed: the bag library does not read them";
  if (!ending.empty())
    throw std::runtime_error(ending);
}

int main(int argc, char **argv)
{
  // Where ros::init stood: it would take the remapping arguments away, but it
  // also creates ~/.ros/log, parses the ROS environment, sets parameters on
  // a master and ignores SIGPIPE, and aborts or hangs when any of that goes
  // wrong. Its rule for what it takes away is kept: every argument holding
  // ":=". Not even roscpp's removeROSArgs is called: linking roscpp loads
  // rosconsole, whose start-up runs a log4j.properties found in the working
  // directory (appenders that truncate files or write into stdout).
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i)
    if (!strstr(argv[i], ":="))
      args.push_back(argv[i]);

  setUpOutput(Stop);
  if (args.size() <= 1) {
    bool hasName = !args.empty() && !args[0].empty();
    putMessage(" Usage : " + (hasName ? args[0] : "tarnwick") + " xxx.bag", "", usageOrInterrupted);
    return usageOrInterrupted;
  }
  const std::string bagFileName = args[1];  // any length the system takes, so never cut
  const std::string openFailed = " Bag file open failed, " + bagFileName + ", msg = ";

  // The library's own log lines would repeat its exception's text on
  // stderr, which must hold the one failure line alone.
  console_bridge::setLogLevel(console_bridge::CONSOLE_BRIDGE_LOG_NONE);
  containFaults(bagFileName);

  // tarnwick opens the bag itself. Where it refuses the file, the library's
  // open is the one source of open-failure texts: where it opens the file
  // all the same, tarnwick's reason ends the listing.
  BagIndex index;
  bool refused = false, libraryOpensIt = false;
  std::string reason;
  try {
    openBag(bagFileName, index);
  } catch (const OpenFailure &e) {
    putMessage(openFailed, e.what(), bagOpenFailed);
    return bagOpenFailed;
  } catch (const Refusal &e) {
    refused = true;
    reason = e.what();
    libraryOpensIt = e.libraryOpensIt;
  } catch (...) {
    refused = true;
    reason = currentFailure();
  }
  inBagLibrary = 0;
  std::string failure;
  if (refused && !libraryOpensIt && !libraryOpens(bagFileName, failure)) {
    putMessage(openFailed, failure, bagOpenFailed);
    return bagOpenFailed;
  }

  reportFailuresOfTheListing(bagFileName);
  try {
    if (refused)
      throw std::runtime_error(reason);
    listBagMessages(index);
  } catch (...) {
    // Nothing runs after it: the lines so far, then the reason.
    endWithReadFailure(currentFailure());
  }
  return endListing();
}
