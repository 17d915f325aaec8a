// Bags that cannot be opened or read, and long paths.
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <sensor_msgs/Imu.h>
#include <sensor_msgs/PointCloud2.h>
#include <sensor_msgs/TimeReference.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <functional>

namespace {

// An IMU bag whose bytes damage then changes.
std::string writeChangedImuBag(const TempDir &dir, rosbag::compression::CompressionType compression,
                               int messages, const std::function<void(std::string &)> &damage)
{
  std::string bagPath = dir.path("changed.bag");
  writeImuBag(bagPath, compression, messages);
  std::string bytes = readFile(bagPath);
  damage(bytes);
  writeFile(bagPath, bytes);
  return bagPath;
}

std::string openFailure(const std::string &path, const std::string &reason)
{
  return " Bag file open failed, " + path + ", msg = " + reason + "\n";
}

TEST(OpenFailure, FilesThatAreNoBags)
{
  TempDir dir;
  std::string missing = dir.path("missing.bag");
  ToolRun run = runTarnwick({missing});
  EXPECT_EQ(run.out, openFailure(missing, "Error opening file: " + missing));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 254);

  std::string text = dir.path("notes.txt");
  writeFile(text, "not a bag at all\n");
  run = runTarnwick({text});
  EXPECT_EQ(run.out, openFailure(text, "Error reading version line"));
  EXPECT_EQ(run.status, 254);

  std::string empty = dir.path("empty.bag");
  writeFile(empty, "");
  run = runTarnwick({empty});
  EXPECT_EQ(run.out, openFailure(empty, "Error reading version line"));
  EXPECT_EQ(run.status, 254);
}

// With five file descriptors a bag is listed, since tarnwick reads it with
// one. A file that it refuses goes to the library's open, whose plugin
// loader throws when it cannot open its files: an open failure like any
// other.
TEST(OpenFailure, TooFewFileDescriptors)
{
  TempDir dir;
  std::string bagPath = dir.path("imu.bag"), text = dir.path("notes.txt");
  writeImuBag(bagPath, rosbag::compression::Uncompressed, 3);
  writeFile(text, "not a bag at all\n");
  auto fewDescriptors = [] {
    for (int fd = 3; fd < 64; ++fd)
      close(fd);
    struct rlimit few = {5, 5};
    setrlimit(RLIMIT_NOFILE, &few);
  };
  ToolRun run = runTarnwick({bagPath}, fewDescriptors);
  EXPECT_EQ(splitLines(run.out).size(), 3u);
  EXPECT_EQ(run.status, 0) << run.err;

  run = runTarnwick({text}, fewDescriptors);
  std::string start = openFailure(text, "");
  EXPECT_EQ(run.out.substr(0, start.size() - 1), start.substr(0, start.size() - 1));
  EXPECT_EQ(splitLines(run.out).size(), 1u);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 254);
}

// A file cut right after its bag header: read without an index, it holds
// nothing whole, and says so.
TEST(ReadFailure, NothingWholeAfterTheHeader)
{
  TempDir dir;
  std::string whole = dir.path("whole.bag"), cut = dir.path("cut.bag");
  writeImuBag(whole, rosbag::compression::LZ4, 1000);
  std::string bytes = readFile(whole);

  const struct {
    size_t size;
    const char *rest;
  } cuts[] = {
      {bagRecords(bytes, opChunk).at(0).headerSizeAt + 10,
       "; the last 10 bytes hold no whole message"},
      {1000, ""},  // inside the file header's padding
  };
  for (const auto &test : cuts) {
    writeFile(cut, bytes.substr(0, test.size));
    ToolRun run = runTarnwick({cut});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, " Bag file read failed, " + cut +
                           ", msg = the bag has no index (a recording that did not end, or a "
                           "file cut short): nothing whole after its header" +
                           test.rest + "\n");
    EXPECT_EQ(run.status, 253);
  }
}

// Writes a bag of 2,000 IMU samples in some 30 chunks, damages it, and checks
// that the listing stops at the damage: whole lines of the intact listing up
// to there (some lines at least, unless the damage is met before the first
// message), then one line on stderr and status 253.
void expectListingUpToDamage(rosbag::compression::CompressionType compression,
                             const std::function<void(std::string &bytes)> &damage,
                             const std::string &reason, bool metAtOnce = false)
{
  TempDir dir;
  std::string bagPath = dir.path("damaged.bag");
  writeImuBag(bagPath, compression, 2000);
  std::string intact = runTarnwick({bagPath}).out;
  std::string bytes = readFile(bagPath);
  ASSERT_GT(bagRecords(bytes, opChunk).size(), 20u);
  damage(bytes);
  writeFile(bagPath, bytes);

  ToolRun run = runTarnwick({bagPath});
  EXPECT_EQ(run.err, " Bag file read failed, " + bagPath + ", msg = " + reason + "\n");
  EXPECT_EQ(run.status, 253);
  EXPECT_LT(run.out.size(), intact.size() / 4);
  if (metAtOnce) {
    EXPECT_EQ(run.out, "");
    return;
  }
  // The lines of the chunks before the damage, still in the tool's buffer
  // when the damage is met, must survive.
  ASSERT_FALSE(run.out.empty());
  EXPECT_EQ(run.out, intact.substr(0, run.out.size()));
  EXPECT_EQ(run.out.back(), '\n');
}

const rosbag::compression::CompressionType everyCompression[] = {
    rosbag::compression::Uncompressed, rosbag::compression::BZ2, rosbag::compression::LZ4};

const std::string outsideBuffers =
    "the bag library read outside its buffers (SIGSEGV): damaged bag";

TEST(ReadFailure, DamagedChunkKeepsLinesBeforeIt)
{
  auto overwriteFifthChunk = [](std::string &bytes) {
    BagRecord chunk = bagRecords(bytes, opChunk)[4];
    bytes.replace(chunk.dataAt + chunk.dataSize / 4, chunk.dataSize / 2, chunk.dataSize / 2,
                  '\xff');
  };
  expectListingUpToDamage(
      rosbag::compression::LZ4, overwriteFifthChunk,
      "the lz4 data of a chunk does not decompress (ERROR_decompressionFailed): damaged bag");
  expectListingUpToDamage(
      rosbag::compression::BZ2, overwriteFifthChunk,
      "the bz2 data of a chunk does not decompress (BZ_DATA_ERROR): damaged bag");
  // One byte of a checksummed LZ4 frame flipped: its content checksum.
  auto flipChecksumOfFifthChunk = [](std::string &bytes) {
    damageChunks(bytes, [](std::string &) {}, {"checksummed"});
    BagRecord chunk = bagRecords(bytes, opChunk)[4];
    bytes[chunk.dataAt + chunk.dataSize - 1] ^= 1;
  };
  expectListingUpToDamage(rosbag::compression::LZ4, flipChecksumOfFifthChunk,
                          "the lz4 data of a chunk fails its checksum: damaged bag");
  // The bag library's own frames: a content checksum, no block checksums.
  auto flipLibraryChecksumOfFifthChunk = [](std::string &bytes) {
    BagRecord chunk = bagRecords(bytes, opChunk)[4];
    bytes[chunk.dataAt + chunk.dataSize - 1] ^= 1;
  };
  expectListingUpToDamage(rosbag::compression::LZ4, flipLibraryChecksumOfFifthChunk,
                          "the lz4 data of a chunk fails its checksum: damaged bag");
}

// The offsets of the index are checked before anything is read by them: an
// offset beyond its chunk stops the listing there.
TEST(ReadFailure, DamagedIndexIsMetBeforeTheLibraryReadsByIt)
{
  auto offsetBeyondItsChunk = [](std::string &bytes) {
    BagRecord index = bagRecords(bytes, opIndexData)[4];
    patchUint32(bytes, index.dataAt + 8, 0x7ffffff0);  // entry 0: sec, nsec, offset
  };
  const std::string outsideItsChunk =
      "the bag's index puts a sensor_msgs/Imu message outside its chunk: damaged bag";
  for (auto compression : everyCompression)
    expectListingUpToDamage(compression, offsetBeyondItsChunk, outsideItsChunk);
}

// Out of memory while reading is a read failure like any other: the lines
// before it stay. With 200 MB of address space the cloud's chunk cannot be
// unpacked; with 500 MB it can, and the cloud is listed without a copy of
// its 300 MB of data.
TEST(ReadFailure, OutOfMemoryKeepsTheLinesBeforeIt)
{
  TempDir dir;
  std::string bagPath = dir.path("big-cloud.bag");
  writeBag(
      bagPath, rosbag::compression::LZ4,
      [](rosbag::Bag &bag) {
        sensor_msgs::Imu imu;
        for (uint32_t i = 1; i <= 3; ++i)
          bag.write("/imu/data", ros::Time(i), imu);
        sensor_msgs::PointCloud2 cloud;
        cloud.data.assign(300 << 20, 0);
        bag.write("/lidar/points", ros::Time(4), cloud);
      },
      1);  // a chunk for every message
  std::string intact = runTarnwick({bagPath}).out;
  const struct {
    rlim_t addressSpace;
    std::string reason;  // "": listed to the end
    size_t lines;
  } cases[] = {
      {200 << 20, "out of memory", 3},
      {640 << 20, "", 4},  // room too for each thread's malloc arena (64 MiB of addresses)
  };
  for (const auto &test : cases) {
    ToolRun run = runTarnwick({bagPath}, [&] {
      struct rlimit limit = {test.addressSpace, test.addressSpace};
      setrlimit(RLIMIT_AS, &limit);
    });
    EXPECT_EQ(splitLines(run.out).size(), test.lines) << test.reason;
    EXPECT_EQ(run.out, intact.substr(0, run.out.size()));
    EXPECT_EQ(run.err, test.reason.empty()
                           ? ""
                           : " Bag file read failed, " + bagPath + ", msg = " + test.reason + "\n");
    EXPECT_EQ(run.status, test.reason.empty() ? 0 : 253);
  }
}

// Adds a field of size bytes (with its length) to the header of the last
// record of a chunk's contents: the record stays valid, its data further on.
void padLastRecordHeader(std::string &contents, uint32_t size)
{
  BagRecord last = chunkRecords(contents).back();
  uint32_t fieldSize = size - 4;
  std::string field(reinterpret_cast<const char *>(&fieldSize), 4);
  field += "pad=" + std::string(fieldSize - 4, 'p');
  contents.insert(last.dataSizeAt, field);
  patchUint32(contents, last.headerSizeAt, last.dataSizeAt - last.headerSizeAt - 4 + size);
}

// A damaged length inside a message's data, or in its record, is met in
// bounded time and memory, before anything is read by it: the decoder would
// size an array to it, and the library would read past its chunk and list
// what lies there. Strings are checked by the decoder itself before they are
// copied. The damage is done to the uncompressed chunk, in every compression.
TEST(ReadFailure, DamagedLengthInsideAMessage)
{
  sensor_msgs::PointCloud2 cloud;
  cloud.header.frame_id = "cloudframe";
  sensor_msgs::PointField field;
  field.name = "fieldmark";
  cloud.fields = {field, field};
  cloud.data.assign(256, 'd');
  std::copy_n("DATAMARK", 8, cloud.data.begin());
  sensor_msgs::Imu imu;
  imu.header.frame_id = "imu-frame";
  sensor_msgs::TimeReference reference;
  reference.source = "gps-source";
  uint32_t cloudSize = ros::serialization::serializationLength(cloud);
  const std::string cloudDamage = "a length in a sensor_msgs/PointCloud2 message exceeds its " +
                                  std::to_string(cloudSize) + " bytes: damaged bag";
  auto writeCloud = [&](rosbag::Bag &bag) {
    bag.write("/lidar/points", ros::Time(2), cloud);
  };
  auto writeReference = [&](rosbag::Bag &bag) {
    bag.write("/gps/time_reference", ros::Time(2), reference);
  };
  const struct {
    const char *name;
    std::function<void(rosbag::Bag &)> writeDamaged;
    std::string marker;  // the bytes right after the damaged length
    // {how far before the marker a length is, its new value}
    std::vector<std::pair<int, uint32_t>> lengths;
    std::string reason;
    uint32_t headerPadding = 0;  // bytes of a field added to the last record's header first
    size_t linesBefore = 1;      // listed before the damage
  } cases[] = {
      {"cloud data", writeCloud, "DATAMARK", {{4, 0xdcd7030b}}, cloudDamage},
      {"cloud fields", writeCloud, "fieldmark", {{8, 0x02000000}}, cloudDamage},
      // 257 bytes follow the data's length: its 256 and the dense flag's one.
      {"cloud data one byte past its record", writeCloud, "DATAMARK", {{4, 258}}, cloudDamage},
      {"cloud data over the dense flag", writeCloud, "DATAMARK", {{4, 257}}, "Buffer Overrun"},
      {"cloud record",
       writeCloud,
       "cloudframe",
       {{20, 0xdcd7030b}},
       "a sensor_msgs/PointCloud2 message claims 3705078539 bytes, more than its chunk holds: "
       "damaged bag"},
      {"IMU frame",
       [&](rosbag::Bag &bag) { bag.write("/imu/data", ros::Time(2), imu); },
       "imu-frame",
       {{4, 0xdcd7030b}},
       "Buffer Overrun"},
      {"time reference source", writeReference, "gps-source", {{4, 0xdcd7030b}}, "Buffer Overrun"},
      // Record and source both claim what lies past the chunk.
      {"time reference record and source",
       writeReference,
       "gps-source",
       {{32, 4034}, {4, 4010}},
       "a sensor_msgs/TimeReference message claims 4034 bytes, more than its chunk holds: "
       "damaged bag"},
      // 30 bytes past: as far as the framing of a usual record header would
      // let a count of 16 bytes for it reach.
      {"time reference record and source, 30 bytes past",
       writeReference,
       "gps-source",
       {{32, 38 + 30}, {4, 10 + 30}},
       "a sensor_msgs/TimeReference message claims 68 bytes, more than its chunk holds: "
       "damaged bag"},
      // Into the next record, of a connection that the chunk's index lists
      // before this one.
      {"time reference record and source, 30 bytes into a later record",
       [&](rosbag::Bag &bag) {
         writeReference(bag);
         bag.write("/imu/before", ros::Time(3), imu);
       },
       "gps-source",
       {{32, 38 + 30}, {4, 10 + 30}},
       "a sensor_msgs/TimeReference message claims 68 bytes, more than its chunk holds: "
       "damaged bag"},
      {"time reference record and source, after a padded header",
       writeReference,
       "gps-source",
       {{32, 38 + 1500}, {4, 10 + 1500}},
       "a sensor_msgs/TimeReference message claims 1538 bytes, more than its chunk holds: "
       "damaged bag",
       1600},
      // After an intact message of its connection stored at the same time,
      // which is listed.
      {"time reference record and source, after a tie",
       [&](rosbag::Bag &bag) {
         sensor_msgs::TimeReference tied;
         tied.source = "tied-source";
         bag.write("/gps/time_reference", ros::Time(2), tied);
         writeReference(bag);
       },
       "gps-source",
       {{32, 38 + 30}, {4, 10 + 30}},
       "a sensor_msgs/TimeReference message claims 68 bytes, more than its chunk holds: "
       "damaged bag",
       0,
       2},
  };
  for (const auto &test : cases) {
    for (auto compression : everyCompression) {
      TempDir dir;
      std::string bagPath = dir.path("damaged.bag");
      writeBag(bagPath, compression, [&](rosbag::Bag &bag) {
        bag.write("/imu/before", ros::Time(1), sensor_msgs::Imu());
        test.writeDamaged(bag);
      });
      std::string bytes = readFile(bagPath);
      damageChunks(bytes, [&](std::string &contents) {
        if (test.headerPadding > 0)
          padLastRecordHeader(contents, test.headerPadding);
        for (const auto &length : test.lengths)
          patchUint32(contents, contents.find(test.marker) - length.first, length.second);
      });
      writeFile(bagPath, bytes);

      ToolRun run = runOnOneCpuAndAll({bagPath});
      std::string name = test.name + std::string(", compression ") + std::to_string(compression);
      EXPECT_EQ(run.err, " Bag file read failed, " + bagPath + ", msg = " + test.reason + "\n")
          << name;
      EXPECT_EQ(run.status, 253) << name;
      EXPECT_EQ(splitLines(run.out).size(), test.linesBefore) << name;
      EXPECT_EQ(run.out.substr(0, 60),
                "                   0               0.0000000000  /imu/before")
          << name;
      EXPECT_LT(run.peakKiB, 100 << 10) << name;
    }
  }
}

// A chunk whose header claims more than its data holds: a chunk ends where
// its data does, whatever the claim, so a record that claims bytes past that
// end (where the library's buffer would hold the chunk before's) is refused.
TEST(ReadFailure, ChunkClaimingMoreThanItHolds)
{
  sensor_msgs::TimeReference stale, reference;
  stale.source = std::string(1500, 's');
  reference.source = "gps-source";
  const struct {
    rosbag::compression::CompressionType compression;
    std::string reason;
  } cases[] = {
      {rosbag::compression::BZ2,
       "a sensor_msgs/TimeReference message claims 938 bytes, more than its chunk holds: "
       "damaged bag"},
      {rosbag::compression::Uncompressed,
       "a sensor_msgs/TimeReference message claims 938 bytes, more than its chunk holds: "
       "damaged bag"},
      {rosbag::compression::LZ4,
       "a sensor_msgs/TimeReference message claims 938 bytes, more than its chunk holds: "
       "damaged bag"},
  };
  for (const auto &test : cases) {
    TempDir dir;
    std::string bagPath = dir.path("claiming.bag");
    writeBag(
        bagPath, test.compression,
        [&](rosbag::Bag &bag) {
          bag.write("/imu/data", ros::Time(1), sensor_msgs::Imu());
          bag.write("/gps/time_reference", ros::Time(2), stale);
          bag.write("/gps/time_reference", ros::Time(3), reference);
        },
        1);  // a chunk for every message
    std::vector<std::string> intact = splitLines(runTarnwick({bagPath}).out);
    std::string bytes = readFile(bagPath);
    damageChunks(bytes, [](std::string &contents) {
      size_t source = contents.find("gps-source");
      if (source != std::string::npos) {
        patchUint32(contents, source - 32, 38 + 900);
        patchUint32(contents, source - 4, 10 + 900);
      }
    });
    BagRecord last = bagRecords(bytes, opChunk).back();
    patchUint32(bytes, last.fieldValueAt.at("size"), 1000);
    writeFile(bagPath, bytes);

    ToolRun run = runOnOneCpuAndAll({bagPath});
    EXPECT_EQ(run.err, " Bag file read failed, " + bagPath + ", msg = " + test.reason + "\n")
        << test.compression;
    EXPECT_EQ(run.status, 253);
    EXPECT_EQ(run.out, intact.at(0) + "\n" + intact.at(1) + "\n");
  }
}

// The bag library leaves out messages stored at time 0, which Python's
// rosbag writes and reads: the others are listed, and the failure says how
// many are missing.
TEST(ReadFailure, MessagesAtTimeZeroAreReported)
{
  TempDir dir;
  // rosbag::Bag refuses time 0 itself: written at 1 ns, then set to 0.
  std::string bagPath =
      writeChangedImuBag(dir, rosbag::compression::LZ4, 3, [](std::string &bytes) {
        BagRecord index = bagRecords(bytes, opIndexData)[0];
        for (uint64_t entry : {0, 1})
          for (uint64_t field : {0, 4})
            patchUint32(bytes, index.dataAt + 12 * entry + field, 0);
      });

  ToolRun run = runTarnwick({bagPath});
  EXPECT_EQ(run.out.substr(0, 60), "                   0      1700000000.0099999905  /imu/data  ");
  EXPECT_EQ(splitLines(run.out).size(), 1u);
  EXPECT_EQ(run.err, " Bag file read failed, " + bagPath +
                         ", msg = 2 messages stored at time 0 not listed: the bag library does "
                         "not read them\n");
  EXPECT_EQ(run.status, 253);
}

// A header field whose length runs past its header, which the library's
// parse reads past (it faults, or reads on into what lies there), refused
// with tarnwick's own reason: a field's length under the library's limit of
// a million bytes, and a header one byte short of its last field.
TEST(OpenFailure, HeaderFieldLengthBeyondItsRecord)
{
  const std::function<void(std::string &)> damages[] = {
      [](std::string &bytes) {
        patchUint32(bytes, bagRecords(bytes, opIndexData)[1].fieldSizeAt.at("op"), 999999);
      },
      [](std::string &bytes) {
        BagRecord index = bagRecords(bytes, opIndexData)[4];
        patchUint32(bytes, index.headerSizeAt, index.dataSizeAt - index.headerSizeAt - 4 - 1);
      }};
  for (auto compression : everyCompression)
    for (const auto &damage : damages) {
      TempDir dir;
      std::string bagPath = writeChangedImuBag(dir, compression, 200, damage);
      ToolRun run = runTarnwick({bagPath});
      EXPECT_EQ(run.out, openFailure(bagPath, libraryReadsPast));
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(run.status, 254);
    }
}

// The index's connection records read as the library's open reads them: a
// header field of over a million bytes refused with its reason, one of a
// million read; a connection id given again, under another topic, read as
// its first record says.
TEST(OpenFailure, ConnectionRecordsAsTheLibraryReadsThem)
{
  // The first connection record of the index, changed by change.
  auto connectionRecord = [](std::function<void(std::string & record)> change) {
    return [change](std::string &bytes) {
      BagRecord connection = bagRecords(bytes, 0x07).at(0);
      size_t end = connection.dataAt + connection.dataSize;
      std::string record = bytes.substr(connection.headerSizeAt, end - connection.headerSizeAt);
      change(record);
      bytes.replace(connection.headerSizeAt, end - connection.headerSizeAt, record);
    };
  };
  // A field "x=..." of size bytes at the end of a record's header.
  auto longField = [&](uint32_t size) {
    return connectionRecord([size](std::string &record) {
      uint32_t headerSize;
      memcpy(&headerSize, record.data(), 4);
      std::string field(4 + size, 'x');
      memcpy(&field[0], &size, 4);
      field[5] = '=';
      record.insert(4 + headerSize, field);
      patchUint32(record, 0, headerSize + field.size());
    });
  };
  auto sameIdOtherTopic = [&](std::string &bytes) {
    connectionRecord([](std::string &record) {
      std::string again = record;
      size_t topic = again.find("topic=/imu/data");
      again.replace(topic, 15, "topic=/imu/dat2");
      record += again;
    })(bytes);
    BagRecord header = bagRecords(bytes, opFileHeader).at(0);
    patchUint32(bytes, header.fieldValueAt.at("conn_count"), 2);
  };
  const struct {
    const char *name;
    std::function<void(std::string &)> change;
    bool opens;
  } cases[] = {
      {"a field of 1,000,001 bytes", longField(1000001), false},
      {"a field of 1,000,000 bytes", longField(1000000), true},
      {"a connection id again, under another topic", sameIdOtherTopic, true},
  };
  for (const auto &test : cases) {
    TempDir dir;
    std::string intact = dir.path("intact.bag");
    writeImuBag(intact, rosbag::compression::Uncompressed, 3);
    std::string bagPath =
        writeChangedImuBag(dir, rosbag::compression::Uncompressed, 3, test.change);
    std::string libraryFailure;
    try {
      rosbag::Bag(bagPath, rosbag::bagmode::Read);
    } catch (const std::exception &e) {
      libraryFailure = e.what();
    }
    ASSERT_EQ(libraryFailure.empty(), test.opens) << test.name << ": " << libraryFailure;
    ToolRun run = runTarnwick({bagPath});
    EXPECT_EQ(run.status, test.opens ? 0 : 254) << test.name;
    EXPECT_EQ(run.out,
              test.opens ? runTarnwick({intact}).out : openFailure(bagPath, libraryFailure))
        << test.name;
  }
}

// A chunk that the index lists again and again, which the library would
// list as often, spending memory on each: refused before the library opens
// the bag.
TEST(ReadFailure, ChunkListedTwice)
{
  TempDir dir;
  std::string bagPath = dir.path("repeated.bag");
  writeImuBag(bagPath, rosbag::compression::LZ4, 4000, 1 << 20);  // one chunk
  std::string bytes = readFile(bagPath);
  BagRecord info = bagRecords(bytes, opChunkInfo)[0];
  for (int again = 0; again < 2000; ++again)
    bytes += bytes.substr(info.headerSizeAt, info.dataAt + info.dataSize - info.headerSizeAt);
  uint64_t countAt = bagRecords(bytes, opFileHeader)[0].fieldValueAt.at("chunk_count");
  patchUint32(bytes, countAt, bagRecords(bytes, opChunkInfo).size());
  writeFile(bagPath, bytes);

  ToolRun run = runTarnwick({bagPath});
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, " Bag file read failed, " + bagPath +
                         ", msg = the bag's index lists a chunk twice: damaged bag\n");
  EXPECT_EQ(run.status, 253);
  EXPECT_LT(run.peakKiB, 50 << 10);
}

// An encrypted bag with no GnuPG home to find its key in is refused before
// gpg runs: gpg would make ~/.gnupg and leave its agent running.
TEST(OpenFailure, EncryptedBagWithoutGnupgHome)
{
  TempDir dir;
  std::string home = dir.path("home");
  mkdir(home.c_str(), 0700);
  auto encrypted = [](std::string &bytes) {
    BagRecord header = bagRecords(bytes, opFileHeader)[0];
    std::string fields =
        bytes.substr(header.headerSizeAt + 4, header.dataSizeAt - header.headerSizeAt - 4);
    for (std::string field :
         {"encryptor=rosbag/AesCbcEncryptor", "gpg_key_user=nobody@example.com"}) {
      uint32_t size = field.size();
      fields += std::string(reinterpret_cast<const char *>(&size), 4) + field;
    }
    uint32_t fieldsSize = fields.size(),
             padding = header.dataAt + header.dataSize - header.headerSizeAt - 8 - fieldsSize;
    bytes.replace(header.headerSizeAt, header.dataAt + header.dataSize - header.headerSizeAt,
                  std::string(reinterpret_cast<const char *>(&fieldsSize), 4) + fields +
                      std::string(reinterpret_cast<const char *>(&padding), 4) +
                      std::string(padding, ' '));
  };
  std::string bagPath = writeChangedImuBag(dir, rosbag::compression::Uncompressed, 10, encrypted);

  ToolRun run = runTarnwick({bagPath}, [&] {
    setenv("HOME", home.c_str(), 1);
    unsetenv("GNUPGHOME");
  });
  EXPECT_EQ(run.out, openFailure(bagPath,
                                 "the bag is encrypted (rosbag/AesCbcEncryptor) and there "
                                 "is no GnuPG home with a key to decrypt it"));
  EXPECT_EQ(run.status, 254);
  EXPECT_NE(access((home + "/.gnupg").c_str(), F_OK), 0) << "gpg made its home";
}

TEST(LongPath, HeldWhole)
{
  TempDir dir;
  std::string folder = dir.path(std::string(120, 'd'));
  mkdir(folder.c_str(), 0700);
  folder += "/" + std::string(120, 'e');
  mkdir(folder.c_str(), 0700);
  std::string bagPath = folder + "/recording.bag";
  ASSERT_GT(bagPath.size(), 255u);
  writeImuBag(bagPath, rosbag::compression::Uncompressed, 3);

  ToolRun run = runTarnwick({bagPath});
  EXPECT_EQ(
      run.out,
      "                   0      1700000000.0000000000  /imu/data             sensor_msgs/Imu      "
      "    1.000000     0.000000     0.000000     0.000000     0.000000     0.000000     0.000000 "
      "    0.000000     0.000000     9.806650\n"
      "                   1      1700000000.0050001144  /imu/data             sensor_msgs/Imu      "
      "    1.000000     0.000000     0.000000     0.000000     0.000000     0.000000     0.000000 "
      "    0.000000     0.000000     9.806750\n"
      "                   2      1700000000.0099999905  /imu/data             sensor_msgs/Imu      "
      "    1.000000     0.000000     0.000000     0.000000     0.000000     0.000000     0.000000 "
      "    0.000000     0.000000     9.806850\n");
  EXPECT_EQ(run.status, 0);

  std::string missing = folder + "/" + std::string(200, 'm') + ".bag";
  run = runTarnwick({missing});
  EXPECT_EQ(run.out, openFailure(missing, "Error opening file: " + missing));
  EXPECT_EQ(run.status, 254);
}

}  // namespace
