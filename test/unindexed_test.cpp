// Bags without their index: recordings that did not end, and copies cut
// short. Every whole message is listed in the view's order, and the listing
// ends with status 253 and one line that says how the bag was read. The
// oracles: `rosbag reindex` (python3-rosbag) on a copy, which keeps what
// tarnwick lists but an unfinished chunk, and the library's own listing of
// the same messages in a bag that was closed.
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <sensor_msgs/Imu.h>
#include <sensor_msgs/NavSatFix.h>

#include <sys/wait.h>

#include <unistd.h>
#include <cstring>
#include <functional>

namespace {

// A recording of IMU samples and GPS fixes, each at a stored time of its own.
void record(rosbag::Bag &bag, int messages)
{
  for (int i = 0; i < messages; ++i) {
    ros::Time time(1700000000 + i / 1000, 1000000 * (i % 1000));
    if (i % 10 == 9) {
      sensor_msgs::NavSatFix fix;
      fix.header.stamp = time;
      fix.latitude = i;
      bag.write("/gps/fix", time, fix);
    } else {
      sensor_msgs::Imu imu;
      imu.header.stamp = time;
      imu.linear_acceleration.z = i;
      bag.write("/imu/data", time, imu);
    }
  }
}

const uint32_t chunkThreshold = 16 << 10;
const int messagesRecorded = 2000;

// What `rosbag reindex` makes of a copy of the file, listed.
std::string reindexedListing(const TempDir &dir, const std::string &path)
{
  std::string copy = dir.path("reindexed.bag");
  writeFile(copy, readFile(path));
  EXPECT_EQ(system(("rosbag reindex --quiet --force " + copy + " >/dev/null 2>&1").c_str()), 0);
  ToolRun run = runOnOneCpuAndAll({copy});
  EXPECT_EQ(run.status, 0) << run.err;
  return run.out;
}

bool startsWith(const std::string &text, const std::string &start)
{
  return text.compare(0, start.size(), start) == 0;
}

// The whole message records of an uncompressed bag's file, counted record by
// record as they lie: in chunks, and after the header of an unfinished one.
size_t wholeMessages(const std::string &bytes, uint64_t at, uint64_t end)
{
  size_t messages = 0;
  auto number = [&](uint64_t offset) {
    uint32_t value;
    memcpy(&value, &bytes[offset], 4);
    return value;
  };
  while (at <= end && end - at >= 8 && number(at) <= end - at - 8) {
    uint64_t headerSize = number(at), dataAt = at + 8 + headerSize;
    std::string header = bytes.substr(at + 4, headerSize);
    uint64_t dataSize = number(at + 4 + headerSize);
    bool chunk = header.find(std::string("op=\x05", 4)) != std::string::npos;
    if (!chunk && dataSize > end - dataAt)
      break;
    if (chunk)
      messages += wholeMessages(bytes, dataAt, std::min(end, dataAt + dataSize));
    messages += header.find(std::string("op=\x02", 4)) != std::string::npos;
    at = chunk && dataSize == 0 ? dataAt : dataAt + dataSize;
  }
  return messages;
}

// The messages of the chunks whose data lies before cut, by the index
// records of the closed bag.
size_t messagesOfWholeChunks(const std::string &closed, uint64_t cut)
{
  size_t messages = 0;
  bool whole = false;
  for (const BagRecord &record : bagRecords(closed)) {
    if (record.op == opChunk) {
      whole = record.dataAt + record.dataSize <= cut;
    } else if (record.op == opIndexData && whole) {
      uint32_t count;
      memcpy(&count, &closed[record.fieldValueAt.at("count")], 4);
      messages += count;
    }
  }
  return messages;
}

// The listing of a file without its index: expected lines (every message is
// listed), then 253 and the line. The reindexed copy lists a prefix of it,
// and it is a prefix of the whole recording's listing, the messages being
// stored in the order written.
ToolRun expectListedWithoutIndex(const TempDir &dir, const std::string &path,
                                 const std::string &whole, size_t expected, const std::string &name)
{
  ToolRun run = runOnOneCpuAndAll({path});
  EXPECT_EQ(run.status, 253) << name;
  EXPECT_TRUE(startsWith(run.err, " Bag file read failed, " + path +
                                      ", msg = the bag has no index (a recording that did not "
                                      "end, or a file cut short): "))
      << name << ": " << run.err;
  std::string reindexed = reindexedListing(dir, path);
  EXPECT_TRUE(startsWith(whole, run.out)) << name;
  EXPECT_TRUE(startsWith(run.out, reindexed)) << name;
  EXPECT_EQ(splitLines(run.out).size(), expected)
      << name << ": " << splitLines(reindexed).size() << " reindexed";
  EXPECT_LT(run.peakKiB, 100 << 10) << name;
  return run;
}

const rosbag::compression::CompressionType everyCompression[] = {
    rosbag::compression::Uncompressed, rosbag::compression::LZ4, rosbag::compression::BZ2};

// A recording by rosbag::Bag's writer that ends before close(): no index,
// the last chunk unfinished, its header's sizes still 0 (and its compressed
// data never written).
void writeUnfinished(const std::string &path, rosbag::compression::CompressionType compression)
{
  pid_t child = fork();
  if (child == 0) {
    rosbag::Bag bag(path, rosbag::bagmode::Write);
    bag.setCompression(compression);
    bag.setChunkThreshold(chunkThreshold);
    record(bag, messagesRecorded);
    _exit(0);  // no close(): the index is never written
  }
  ASSERT_TRUE(WIFEXITED(waitForExit(child)));
}

// The same recording, closed.
void writeClosed(const std::string &path, rosbag::compression::CompressionType compression)
{
  writeBag(
      path, compression, [](rosbag::Bag &bag) { record(bag, messagesRecorded); }, chunkThreshold);
}

TEST(Unindexed, RecordingThatDidNotEnd)
{
  for (auto compression : everyCompression) {
    TempDir dir;
    std::string closed = dir.path("closed.bag"), unfinished = dir.path("unfinished.bag");
    writeClosed(closed, compression);
    writeUnfinished(unfinished, compression);
    // Every whole record of an uncompressed file; what reindex keeps of a
    // compressed one, whose last chunk was never written.
    std::string bytes = readFile(unfinished);
    size_t expected = compression == rosbag::compression::Uncompressed
                          ? wholeMessages(bytes, bytes.find('\n') + 1, bytes.size())
                          : splitLines(reindexedListing(dir, unfinished)).size();
    ToolRun run = expectListedWithoutIndex(dir, unfinished, runTarnwick({closed}).out, expected,
                                           "compression " + std::to_string(compression));
    if (compression != rosbag::compression::Uncompressed)
      continue;
    // The ending line, word for word: the chunks before the unfinished
    // one, its whole messages, and what follows its last whole record.
    std::vector<BagRecord> chunks = bagRecords(bytes, opChunk);
    std::vector<BagRecord> unfinishedRecords = chunkRecords(bytes.substr(chunks.back().dataAt));
    ASSERT_EQ(chunks.back().dataSize, 0u);
    uint64_t lastEnd =
        chunks.back().dataAt + unfinishedRecords.back().dataAt + unfinishedRecords.back().dataSize;
    size_t unfinishedMessages = wholeMessages(bytes, chunks.back().dataAt, bytes.size());
    std::string ending = " Bag file read failed, " + unfinished +
                         ", msg = the bag has no index (a recording that did not end, or a file "
                         "cut short): listed from " +
                         std::to_string(chunks.size() - 1) + " whole chunks and " +
                         std::to_string(unfinishedMessages) + " messages of an unfinished one";
    if (lastEnd < bytes.size())
      ending +=
          "; the last " + std::to_string(bytes.size() - lastEnd) + " bytes hold no whole message";
    EXPECT_EQ(run.err, ending + "\n");
  }
}

// A closed bag cut short: inside a chunk's data, inside the index records
// after it, inside the index at the end.
TEST(Unindexed, FilesCutShort)
{
  for (auto compression : everyCompression) {
    TempDir dir;
    std::string closed = dir.path("closed.bag"), cut = dir.path("cut.bag");
    writeClosed(closed, compression);
    std::string bytes = readFile(closed), whole = runTarnwick({closed}).out;
    BagRecord chunk = bagRecords(bytes, opChunk).at(3),
              index = bagRecords(bytes, opIndexData).at(3), firstIndexOfChunk = index;
    for (const BagRecord &record : bagRecords(bytes, opIndexData))
      if (record.headerSizeAt > chunk.dataAt) {
        firstIndexOfChunk = record;
        break;
      }
    uint64_t indexAt = bagRecords(bytes, opChunkInfo).at(0).headerSizeAt - 40;
    // Every whole message record of an uncompressed file; the messages of
    // every whole chunk of a compressed one (Python's reindex leaves out a
    // chunk whose index records are cut, and writes no message of an LZ4
    // bag cut inside its index).
    const struct {
      const char *name;
      uint64_t size;
    } cuts[] = {
        {"inside a chunk's data", chunk.dataAt + chunk.dataSize / 2},
        {"inside its index records", index.dataAt + 5},
        {"between its index records", firstIndexOfChunk.dataAt + firstIndexOfChunk.dataSize},
        {"inside the index", indexAt},
    };
    for (const auto &test : cuts) {
      std::string cutBytes = bytes.substr(0, test.size);
      writeFile(cut, cutBytes);
      size_t expected = compression == rosbag::compression::Uncompressed
                            ? wholeMessages(cutBytes, cutBytes.find('\n') + 1, cutBytes.size())
                            : messagesOfWholeChunks(bytes, test.size);
      expectListedWithoutIndex(
          dir, cut, whole, expected,
          test.name + std::string(", compression ") + std::to_string(compression));
    }
  }
}

// A chunk that holds nothing, its header followed by the next chunk's, in a
// recording whose index was never written: an empty chunk, not an
// unfinished one, and every message after it is listed.
TEST(Unindexed, EmptyChunkBeforeAnother)
{
  for (auto compression : everyCompression) {
    TempDir dir;
    std::string closed = dir.path("closed.bag"), changed = dir.path("changed.bag");
    writeClosed(closed, compression);
    std::string bytes = readFile(closed);
    BagRecord chunk = bagRecords(bytes, opChunk).at(3);
    std::string empty = bytes.substr(chunk.headerSizeAt, chunk.dataAt - chunk.headerSizeAt);
    patchUint32(empty, chunk.fieldValueAt.at("size") - chunk.headerSizeAt, 0);
    patchUint32(empty, chunk.dataSizeAt - chunk.headerSizeAt, 0);
    bytes.insert(chunk.headerSizeAt, empty);
    // As a recorder leaves the file until it closes the bag: no index.
    uint64_t indexPosAt = bagRecords(bytes, opFileHeader).at(0).fieldValueAt.at("index_pos");
    bytes.resize(bagRecords(bytes, 0x07).at(0).headerSizeAt);  // the index's connection records on
    bytes.replace(indexPosAt, 8, 8, '\0');
    writeFile(changed, bytes);
    ToolRun run = runOnOneCpuAndAll({changed});
    EXPECT_EQ(run.status, 253);
    EXPECT_TRUE(run.out == runTarnwick({closed}).out) << "compression " << compression;
    // The last chunk's index records are not followed by another record:
    // its messages come from its own records, and those index records trail.
    BagRecord last = bagRecords(bytes, opChunk).back();
    EXPECT_EQ(run.err, " Bag file read failed, " + changed +
                           ", msg = the bag has no index (a recording that did not end, or a "
                           "file cut short): listed from " +
                           std::to_string(bagRecords(bytes, opChunk).size()) +
                           " whole chunks; the last " +
                           std::to_string(bytes.size() - last.dataAt - last.dataSize) +
                           " bytes hold no whole message\n");
  }
}

// Lengths in an unfinished recording aimed at the reading without an index:
// each ends in bounded time and memory, with the whole messages before it.
TEST(Unindexed, HostileFilesGetNoMore)
{
  TempDir dir;
  std::string unfinished = dir.path("unfinished.bag"), damaged = dir.path("damaged.bag");
  writeUnfinished(unfinished, rosbag::compression::Uncompressed);
  std::string bytes = readFile(unfinished), intact = runTarnwick({unfinished}).out;
  // The unfinished chunk: the last chunk header, whose data length is 0.
  BagRecord last = bagRecords(bytes, opChunk).back();
  for (const BagRecord &chunk : bagRecords(bytes, opChunk))
    if (chunk.dataSize == 0)
      last = chunk;
  ASSERT_EQ(last.dataSize, 0u);
  const struct {
    const char *name;
    std::function<void(std::string &)> damage;
    bool allListed;
  } cases[] = {
      {"a chunk header claiming gigabytes",
       [&](std::string &b) { patchUint32(b, last.dataSizeAt, 0xfffffff0); }, true},
      {"a record claiming more than the file holds",
       [&](std::string &b) {
         std::vector<BagRecord> records = chunkRecords(b.substr(last.dataAt, 2048));
         patchUint32(b, last.dataAt + records.at(3).dataSizeAt, 0x7ffffff0);
       },
       false},
      {"a stored time past ros::Time's range",
       [&](std::string &b) {
         std::vector<BagRecord> records = chunkRecords(b.substr(last.dataAt, 2048));
         for (const BagRecord &record : records)
           if (record.op == 0x02) {
             uint64_t timeAt = last.dataAt + record.fieldValueAt.at("time");
             patchUint32(b, timeAt, 0xffffffff);
             patchUint32(b, timeAt + 4, 1000000000);  // carried into the seconds: past 2^32
             break;
           }
       },
       false},
      {"zero-length records after an unfinished chunk's header",
       [&](std::string &b) { b = b.substr(0, last.dataAt) + std::string(4 << 20, '\0'); }, false},
  };
  for (const auto &test : cases) {
    std::string changed = bytes;
    test.damage(changed);
    writeFile(damaged, changed);
    ToolRun run = runOnOneCpuAndAll({damaged});
    EXPECT_EQ(run.status, 253) << test.name << ": " << run.err;
    EXPECT_TRUE(startsWith(intact, run.out)) << test.name;
    EXPECT_EQ(run.out == intact, test.allListed) << test.name;
    EXPECT_LT(run.peakKiB, 100 << 10) << test.name;
  }
}

}  // namespace
