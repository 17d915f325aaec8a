// ROS 2 recordings written from bags by writers that are not tarnwick's
// (convert/bag-to-ros2.js: sql.js, @mcap/core, @foxglove/rosmsg2-
// serialization; Python's sqlite3): each lists as its bag does, type names
// aside, in the order the formats' own readers give (test/ros2_oracle.js);
// damaged and hostile ones end with the lines before the damage.
#include "tool_runner.h"

#include <geometry_msgs/TwistStamped.h>
#include <gtest/gtest.h>
#include <sensor_msgs/Imu.h>
#include <sensor_msgs/NavSatFix.h>
#include <sensor_msgs/PointCloud2.h>
#include <sensor_msgs/TimeReference.h>
#include <std_msgs/String.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <set>

namespace {

void convertToRos2(const std::string &bag, const std::string &out,
                   const std::vector<std::string> &options)
{
  std::vector<std::string> args{bag, out};
  args.insert(args.end(), options.begin(), options.end());
  std::string ignored;
  ASSERT_TRUE(runScript("convert/bag-to-ros2.js", args, ignored)) << bag;
}

// A line with its type column as a bag names the type (no "/msg/"), and the
// padding after it cut to one space.
std::string asBagLine(const std::string &line)
{
  size_t typeAt = line.find_first_not_of(' ', line.find(' ', 49));
  size_t typeEnd = std::min(line.find(' ', typeAt), line.size());
  std::string type = line.substr(typeAt, typeEnd - typeAt);
  size_t msg = type.find("/msg/");
  if (msg != std::string::npos)
    type.erase(msg, 4);
  size_t restAt = line.find_first_not_of(' ', typeEnd);
  return line.substr(0, typeAt) + type +
         (restAt == std::string::npos ? "" : " " + line.substr(restAt));
}

std::vector<std::string> asBagLines(const std::string &listing)
{
  std::vector<std::string> lines = splitLines(listing);
  for (std::string &line : lines)
    line = asBagLine(line);
  return lines;
}

// The recording lists the bag's lines, each at the place the formats' own
// readers give its message; where no two of the bag's messages share a
// stored time, as the bag, line for line.
void expectListsAsItsBag(const ToolRun &bag, const std::string &recording, bool ties,
                         const std::string &name)
{
  ToolRun run = runOnOneCpuAndAll({recording});
  EXPECT_EQ(run.status, 0) << name << ": " << run.err;
  std::string out;
  ASSERT_TRUE(runScript("test/ros2_oracle.js", {"order", recording}, out)) << name;
  std::vector<std::string> order = splitLines(out);
  std::multiset<std::string> listed, expected;
  for (const std::string &line : asBagLines(run.out)) {
    listed.insert(line.substr(20));
    size_t count = std::stoull(line.substr(0, 20));
    ASSERT_LT(count, order.size()) << name;
    EXPECT_EQ(line.substr(49, order[count].size() + 1), order[count] + " ") << name << ": " << line;
  }
  std::vector<std::string> bagLines = asBagLines(bag.out);
  for (const std::string &line : bagLines)
    expected.insert(line.substr(20));
  EXPECT_TRUE(listed == expected) << name;
  if (!ties) {
    EXPECT_TRUE(asBagLines(run.out) == bagLines) << name;
  }
}

// The layouts that rosbag2 and rosbags-convert write.
const std::vector<std::vector<std::string>> layouts = {
    {},  // schema 4, metadata 9: rosbags-convert's
    {"--storage", "mcap"},
    {"--schema", "3", "--metadata", "5", "--split", "3", "--compression", "message"},
    {"--schema", "2", "--metadata", "4", "--compression", "file"},
    {"--storage", "mcap", "--split", "2", "--compression", "file"},
    {"--schema", "0", "--metadata", "1"},  // 2018-2019: no serialization_format, no /msg/
    {"--big-endian", "--split", "2"},
    {"--storage", "mcap", "--big-endian"},
    {"--pad"},  // as DDS middleware sends it
    {"--storage", "mcap", "--split", "3", "--channels-by-file", "--pad"}};

TEST(Ros2, ConversionsListAsTheirBags)
{
  SKIP_WITHOUT_NODE();
  TempDir dir;
  std::string bagPath = dir.path("shape.bag");
  int converted = 0;
  for (unsigned seed = 1; seed <= 2 * layouts.size(); ++seed) {
    writeShape(bagPath, seed, seed % 2 == 0);
    ToolRun bag = runTarnwick({bagPath});
    ASSERT_EQ(bag.status, 0) << bag.err;
    std::string recording = dir.path("shape" + std::to_string(seed));
    convertToRos2(bagPath, recording, layouts[seed % layouts.size()]);
    expectListsAsItsBag(bag, recording, hasTies(bagPath), "seed " + std::to_string(seed));
    ++converted;
  }
  std::vector<std::string> corpus = corpusBags();
  for (size_t i = 0; i < corpus.size(); ++i) {
    ToolRun bag = runTarnwick({corpus[i]});
    std::string recording = dir.path("corpus" + std::to_string(i)), out;
    std::vector<std::string> args{corpus[i], recording};
    args.insert(args.end(), layouts[i % layouts.size()].begin(), layouts[i % layouts.size()].end());
    if (bag.status != 0 || !runScript("convert/bag-to-ros2.js", args, out))
      continue;  // damaged, encrypted or unindexed: no converter reads it
    expectListsAsItsBag(bag, recording, hasTies(corpus[i]), corpus[i]);
    ++converted;
  }
  std::cout << converted << " conversions listed\n";
}

// A bag of every kind, of no ties, and its listing.
struct SampleBag {
  std::string path;
  ToolRun listing;
};

SampleBag sampleBag(const TempDir &dir)
{
  SampleBag sample{dir.path("sample.bag"), {}};
  writeShape(sample.path, 5, false, false);
  sample.listing = runTarnwick({sample.path});
  return sample;
}

// A copy of the IMU's type under another name lists; a type under the
// IMU's name with another structure does not, whether the structure comes
// from the definitions or from the RIHS01 hashes alone.
TEST(Ros2, TypesRecognisedByStructure)
{
  SKIP_WITHOUT_NODE();
  TempDir dir;
  std::string bagPath = dir.path("types.bag");
  writeBag(bagPath, rosbag::compression::Uncompressed, [&](rosbag::Bag &bag) {
    sensor_msgs::Imu imu;
    std_msgs::String text;
    for (uint32_t i = 1; i <= 3; ++i) {
      imu.header.stamp = ros::Time(i, 5);
      imu.orientation.w = i;
      writeAs(bag, "/imu/copy", ros::Time(i, 1), imu, "my_msgs/ImuCopy",
              ros::message_traits::md5sum(imu));
      bag.write("/text", ros::Time(i, 2), text);
    }
  });
  ToolRun bag = runTarnwick({bagPath});
  ASSERT_EQ(splitLines(bag.out).size(), 3u);
  const std::string namesake = "std_msgs/String=sensor_msgs/msg/Imu";
  const std::string imuHash =
      "RIHS01_7d9a00ff131080897a5ec7e26e315954b8eae3353c3f995c55faf71574000b5b";
  const std::vector<std::vector<std::string>> rows = {
      {"--rename", namesake},
      {"--rename", namesake, "--storage", "mcap"},
      {"--rename", namesake, "--bare-header"},  // "Header header", as ROS 1 names it
      {"--rename", namesake, "--no-definitions", "--hash", "my_msgs/msg/ImuCopy=" + imuHash,
       "--hash", "sensor_msgs/msg/Imu=RIHS01_" + std::string(64, '0')},
      {"--rename", namesake, "--no-definitions", "--storage", "mcap", "--hash",
       "my_msgs/msg/ImuCopy=" + imuHash, "--hash",
       "sensor_msgs/msg/Imu=RIHS01_" + std::string(64, 'f')}};
  for (size_t row = 0; row < rows.size(); ++row) {
    std::string recording = dir.path("types" + std::to_string(row));
    convertToRos2(bagPath, recording, rows[row]);
    expectListsAsItsBag(bag, recording, false, "row " + std::to_string(row));
  }
  // A definition that embeds itself is no type's: not listed, in bounded
  // depth.
  std::string looped = dir.path("looped");
  convertToRos2(bagPath, looped,
                {"--definition", "my_msgs/msg/ImuCopy=my_msgs/Loop loop\\n" + std::string(80, '=') +
                                     "\\nMSG: my_msgs/Loop\\nmy_msgs/Loop next\\n"});
  ToolRun run = runOnOneCpuAndAll({looped});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
}

// ROS 2's seconds are signed: a stamp or reference time that a bag holds
// past 2^31 seconds keeps its bytes, and lists as the negative time that
// ROS 2 reads.
TEST(Ros2, StampsAreSignedSeconds)
{
  SKIP_WITHOUT_NODE();
  TempDir dir;
  std::string bagPath = dir.path("late.bag"), recording = dir.path("late");
  writeBag(bagPath, rosbag::compression::Uncompressed, [&](rosbag::Bag &bag) {
    sensor_msgs::TimeReference reference;
    reference.header.stamp = ros::Time(3000000000u, 500000000);
    reference.time_ref = ros::Time(3000000000u, 250000000);
    reference.source = "gps";
    bag.write("/time", ros::Time(5), reference);
  });
  convertToRos2(bagPath, recording, {"--big-endian"});
  ToolRun run = runTarnwick({recording});
  EXPECT_EQ(run.out,
            "                   0     -1294967295.5000000000  /time                 "
            "sensor_msgs/msg/TimeReference -1294967295.75000000 gps\n");
}

// What the directory holds: each file's name, size, time of change and
// bytes.
std::string stateOf(const std::string &directory)
{
  std::string out;
  EXPECT_TRUE(runScript("test/ros2_oracle.js", {"state", directory}, out));
  return out;
}

// A recording whose recorder did not end: without metadata.yaml, or with
// its rows in a -wal file, which is read without a byte written beside it;
// where SQLite cannot read it so, the rest is listed and the run says so.
TEST(Ros2, RecordingsThatDidNotEnd)
{
  SKIP_WITHOUT_NODE();
  TempDir dir;
  SampleBag sample = sampleBag(dir);
  std::vector<std::string> bagLines = asBagLines(sample.listing.out);

  // Without metadata.yaml, files in split order (NAME_10 after NAME_9, as
  // a recording whose messages share one stored time shows), compressed
  // whole or not.
  const std::vector<std::vector<std::string>> splits = {
      {"--split", "3"}, {"--split", "3", "--compression", "file"}, {"--split", "12"}};
  ToolRun run;
  for (size_t row = 0; row < splits.size(); ++row) {
    std::string split = dir.path("split" + std::to_string(row)), ignored;
    convertToRos2(sample.path, split, splits[row]);
    int files = std::stoi(splits[row][1]);
    for (int file = 0; file < files && files > 3; ++file)
      ASSERT_TRUE(runScript("test/rewrite_row.py",
                            {split + "/split2_" + std::to_string(file) + ".db3", "--timestamp",
                             "all", "1700000000000000000"},
                            ignored));
    ToolRun withMetadata = runTarnwick({split});
    ASSERT_EQ(remove((split + "/metadata.yaml").c_str()), 0);
    run = runOnOneCpuAndAll({split});
    EXPECT_EQ(run.out, withMetadata.out) << row;
    EXPECT_TRUE(files > 3 || asBagLines(run.out) == bagLines) << row;
    EXPECT_EQ(run.status, 253);
    EXPECT_NE(run.err.find("a recording without its metadata.yaml (one that did not end): listed "
                           "from " +
                           std::to_string(files) + " files in split order"),
              std::string::npos)
        << run.err;
  }

  std::string whole = dir.path("whole"), wal = dir.path("wal");
  convertToRos2(sample.path, whole, {});
  ASSERT_EQ(mkdir(wal.c_str(), 0755), 0);
  writeFile(wal + "/metadata.yaml", readFile(whole + "/metadata.yaml"));
  writeFile(wal + "/whole_1.db3", readFile(whole + "/whole_0.db3"));  // a stray copy
  std::string ignored;
  ASSERT_TRUE(
      runScript("test/leave_in_wal.py", {whole + "/whole_0.db3", wal + "/whole_0.db3"}, ignored));
  std::string before = stateOf(wal);
  ASSERT_NE(before.find("whole_0.db3-wal"), std::string::npos) << before;
  for (const std::string &path : {wal, wal + "/whole_0.db3"}) {
    run = runOnOneCpuAndAll({path});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(asBagLines(run.out) == bagLines) << path;
    EXPECT_EQ(stateOf(wal), before);
  }
  // Without its -shm file, SQLite would write one to read the -wal file.
  ASSERT_EQ(remove((wal + "/whole_0.db3-shm").c_str()), 0);
  before = stateOf(wal);
  run = runTarnwick({wal});
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.status, 253);
  EXPECT_NE(run.err.find("whole_0.db3-wal holds messages that SQLite cannot read without writing"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(stateOf(wal), before);
}

// What public recordings hold lists: a directory named as a bag, a WAL-mode
// database whose -wal file is empty beside its -shm file, an MCAP file
// with two rosbag2 metadata records, no messages at all.
TEST(Ros2, WhatRealRecordingsHold)
{
  SKIP_WITHOUT_NODE();
  TempDir dir;
  SampleBag sample = sampleBag(dir);
  std::string named = dir.path("named.bag"), checkpointed = dir.path("checkpointed.db3");
  convertToRos2(sample.path, named, {});
  std::string ignored;
  ASSERT_TRUE(runScript("test/leave_in_wal.py",
                        {named + "/named.bag_0.db3", checkpointed, "--checkpointed"}, ignored));
  struct stat wal;
  ASSERT_EQ(stat((checkpointed + "-wal").c_str(), &wal), 0);
  EXPECT_EQ(wal.st_size, 0);
  std::string twice = dir.path("twice");
  convertToRos2(sample.path, twice, {"--storage", "mcap", "--rosbag2-records", "2"});
  for (const std::string &recording : {named, checkpointed, twice})
    expectListsAsItsBag(sample.listing, recording, false, recording);
  std::string emptyBag = dir.path("empty.bag");
  writeBag(emptyBag, rosbag::compression::Uncompressed, [](rosbag::Bag &) {});
  for (const char *storage : {"sqlite", "mcap"}) {
    std::string empty = dir.path(std::string("empty-") + storage);
    convertToRos2(emptyBag, empty, {"--storage", storage});
    ToolRun run = runOnOneCpuAndAll({empty});
    EXPECT_EQ(run.status, 0) << storage << ": " << run.err;
    EXPECT_EQ(run.out, "") << storage;
  }
}

// The listing ends with the lines before the damage, then status 253 and a
// line saying what it is; run ends as the listing did up to there.
void expectEndsAtDamage(const ToolRun &run, const ToolRun &whole, const std::string &reason,
                        const std::string &name)
{
  EXPECT_EQ(run.status, 253) << name << ": " << run.err;
  EXPECT_NE(run.err.find(reason), std::string::npos) << name << ": " << run.err;
  EXPECT_EQ(whole.out.compare(0, run.out.size(), run.out), 0) << name;
  EXPECT_LT(run.out.size(), whole.out.size()) << name;
}

// Damage in a database's pages ends the listing where SQLite finds it;
// hostile lengths and encapsulations in a message's CDR where the message
// is, in memory that follows the bytes there.
TEST(Ros2, DamageEndsTheListing)
{
  SKIP_WITHOUT_NODE();
  TempDir dir;
  SampleBag sample = sampleBag(dir);
  std::string clean = dir.path("clean");
  convertToRos2(sample.path, clean, {});
  std::string database = clean + "/clean_0.db3", pages = readFile(database);
  ToolRun whole = runTarnwick({clean});
  ASSERT_EQ(whole.status, 0);
  std::string damaged = dir.path("damaged.db3");
  // A table's leaf page (its first byte 0x0d), a tenth, half and nine
  // tenths into the file, its type made one that no page has.
  std::vector<size_t> leaves;
  for (size_t page = 1; page < pages.size() / 4096; ++page)
    if (pages[page * 4096] == 0x0d)
      leaves.push_back(page);
  ASSERT_GT(leaves.size(), 10u);
  for (size_t page :
       {leaves[leaves.size() / 10], leaves[leaves.size() / 2], leaves[leaves.size() * 9 / 10]}) {
    std::string bytes = pages;
    bytes[page * 4096] ^= 0xff;
    writeFile(damaged, bytes);
    ToolRun run = runOnOneCpuAndAll({damaged});
    expectEndsAtDamage(run, whole, "SQLite cannot read", "page " + std::to_string(page));
    // The rows before a damaged page are listed, though the open's scan
    // meets it first.
    if (page != leaves[leaves.size() / 10]) {
      EXPECT_GT(splitLines(run.out).size(), splitLines(whole.out).size() / 3) << page;
    }
  }
  // The offsets of a length or encapsulation in the sample's CDR (its
  // frame ids are empty).
  const struct {
    const char *type;
    const char *offset;
    const char *bytes;
    const char *reason;
  } rows[] = {
      {"sensor_msgs/msg/Imu", "12", "f0ffffff", "claims more elements than its data"},
      {"sensor_msgs/msg/PointCloud2", "28", "ffffff7f", "claims more elements than its data"},
      // More fields than the bytes left could hold, though not more bytes.
      {"sensor_msgs/msg/PointCloud2", "28", "409c0000", "its data holds in its fields"},
      {"sensor_msgs/msg/TimeReference", "18", "cut", "ends before its fields do"},  // in padding
      {"sensor_msgs/msg/PointCloud2", "12", "10000000", "damaged data"},  // a longer frame id
      {"sensor_msgs/msg/TimeReference", "28", "ffffffff", "claims more elements than its data"},
      // A string whose length is cut short of its NUL.
      {"sensor_msgs/msg/TimeReference", "28", "01000000",
       "a source that does not end with its NUL"},
      {"sensor_msgs/msg/PointCloud2", "32", "01000000", "a field name that does not end with its"},
      {"sensor_msgs/msg/NavSatFix", "0", "0003", "in encapsulation 0x0003"},       // parameter list
      {"geometry_msgs/msg/TwistStamped", "0", "0007", "in encapsulation 0x0007"},  // XCDR2
  };
  for (const auto &row : rows) {
    writeFile(damaged, pages);
    std::string ignored;
    ASSERT_TRUE(
        runScript("test/rewrite_row.py", {damaged, row.type, row.offset, row.bytes}, ignored));
    ToolRun run = runOnOneCpuAndAll({damaged});
    expectEndsAtDamage(run, whole, row.reason, row.type);
    EXPECT_LT(run.peakKiB, 200 * 1024) << row.type;
  }
}

// A database whose table's tree hides rows from a search by id, with no
// error from SQLite: what is found is listed, and the run says what is
// wrong.
TEST(Ros2, RowsHiddenByADamagedKeyAreFound)
{
  SKIP_WITHOUT_NODE();
  TempDir dir;
  SampleBag sample = sampleBag(dir);
  std::string clean = dir.path("clean"), hidden = dir.path("hidden.db3"), count;
  convertToRos2(sample.path, clean, {});
  ASSERT_TRUE(runScript("test/hide_rows.py", {clean + "/clean_0.db3", hidden}, count));
  ASSERT_GT(std::stoi(count), 0);
  ToolRun run = runOnOneCpuAndAll({hidden});
  EXPECT_EQ(run.status, 253);
  EXPECT_NE(run.err.find("the database's table and its index disagree"), std::string::npos)
      << run.err;
  EXPECT_LT(splitLines(run.out).size(), splitLines(sample.listing.out).size());
}

// Descriptors as a shell leaves them, for a run that must not need more.
ChildSetup withDescriptors(rlim_t most)
{
  return [most] {
    struct rlimit limit = {most, most};
    setrlimit(RLIMIT_NOFILE, &limit);
  };
}

// A recording of thousands of split files, as a day of a recorder's
// minutes leaves it, lists as the same messages in one file, within a few
// descriptors and about the memory one file takes; with or without its
// metadata.
TEST(Ros2, ThousandsOfSplitFilesInBoundedResources)
{
  SKIP_WITHOUT_NODE();
  TempDir dir;
  std::string bagPath = dir.path("imu.bag");
  writeImuBag(bagPath, rosbag::compression::Uncompressed, 6000);
  for (const char *storage : {"sqlite", "mcap"}) {
    std::string one = dir.path(std::string("one-") + storage);
    std::string split = dir.path(std::string("split-") + storage);
    convertToRos2(bagPath, one, {"--storage", storage});
    convertToRos2(bagPath, split, {"--storage", storage, "--split", "2000"});
    ToolRun whole = runTarnwick({one}, withDescriptors(256));
    ASSERT_EQ(whole.status, 0) << whole.err;
    ASSERT_EQ(splitLines(whole.out).size(), 6000u);
    // One file's peak varies by a megabyte from run to run, with the
    // pieces that the threads happen to hold at once: its larger of two.
    whole.peakKiB = std::max(whole.peakKiB, runTarnwick({one}, withDescriptors(256)).peakKiB);
    for (bool metadata : {true, false}) {
      if (!metadata) {
        ASSERT_EQ(remove((split + "/metadata.yaml").c_str()), 0);
      }
      ToolRun run = runTarnwick({split}, withDescriptors(256));
      std::string name = std::string(storage) + (metadata ? "" : " without metadata");
      EXPECT_EQ(run.status, metadata ? 0 : 253) << name << ": " << run.err;
      EXPECT_TRUE(run.out == whole.out) << name;
      EXPECT_LE(run.peakKiB, whole.peakKiB * 6 / 5) << name;
    }
  }
}

// A file of a split recording that cannot be read, cut short by a copy or
// missing, is met where it lies: every message stored before it is listed
// (at least those of the files before it), then the run ends naming it.
TEST(Ros2, UnreadableFileMetWhereItLies)
{
  SKIP_WITHOUT_NODE();
  TempDir dir;
  SampleBag sample = sampleBag(dir);
  enum Damage { cutInHalf, missing };
  const struct {
    const char *storage;
    int file;  // of 4
    Damage damage;
  } rows[] = {{"sqlite", 3, cutInHalf}, {"sqlite", 1, cutInHalf}, {"sqlite", 2, missing},
              {"mcap", 3, cutInHalf},   {"mcap", 1, cutInHalf},   {"mcap", 2, missing}};
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    const auto &row = rows[i];
    std::string extension = std::string(row.storage) == "sqlite" ? ".db3" : ".mcap";
    std::string name = std::string(row.storage) + " file " + std::to_string(row.file);
    std::string parent = dir.path(std::to_string(i)), recording = parent + "/rec";
    std::string before = parent + "/before";
    ASSERT_EQ(mkdir(parent.c_str(), 0755), 0);
    convertToRos2(sample.path, recording, {"--storage", row.storage, "--split", "4"});
    ToolRun whole = runTarnwick({recording});
    // The files before it alone, listed as a recording without metadata.
    ASSERT_EQ(mkdir(before.c_str(), 0755), 0);
    for (int file = 0; file < row.file; ++file) {
      std::string base = "/rec_" + std::to_string(file) + extension;
      writeFile(before + base, readFile(recording + base));
    }
    ToolRun filesBefore = runTarnwick({before});
    ASSERT_FALSE(filesBefore.out.empty());
    std::string damaged = recording + "/rec_" + std::to_string(row.file) + extension;
    if (row.damage == missing) {
      ASSERT_EQ(remove(damaged.c_str()), 0);
    } else {
      std::string bytes = readFile(damaged);
      writeFile(damaged, bytes.substr(0, bytes.size() / 2));
    }
    ToolRun run = runOnOneCpuAndAll({recording});
    expectEndsAtDamage(run, whole, damaged, name);
    EXPECT_EQ(run.out.compare(0, filesBefore.out.size(), filesBefore.out), 0) << name;
  }
}

// A run of tarnwick in a memory cgroup of its own, and the most memory the
// kernel charged it: its pages and those of the files it made in memory,
// which no RSS counts. Skipped where the tests can make no such cgroup.
long chargedPeakKiB(const std::vector<std::string> &args, ToolRun &run)
{
  std::string cgroup = "/sys/fs/cgroup/memory/tarnwick-test-" + std::to_string(getpid());
  std::string peakFile = "memory.max_usage_in_bytes";  // v1
  if (mkdir(cgroup.c_str(), 0755) != 0) {
    cgroup = "/sys/fs/cgroup/tarnwick-test-" + std::to_string(getpid());
    peakFile = "memory.peak";  // v2, Linux 5.19 on
    if (mkdir(cgroup.c_str(), 0755) != 0)
      return -1;
  }
  run =
      runTarnwick(args, [&] { std::ofstream(cgroup + "/cgroup.procs") << getpid() << std::flush; });
  long peak = -1;
  std::ifstream(cgroup + "/" + peakFile) >> peak;
  rmdir(cgroup.c_str());
  return peak < 0 ? -1 : peak / 1024;
}

// A recording whose files are compressed whole holds two of them
// decompressed at most, in memory, beside what it takes uncompressed.
TEST(Ros2, FilesCompressedWholeHeldTwoAtATime)
{
  SKIP_WITHOUT_NODE();
  TempDir dir;
  std::string bagPath = dir.path("clouds.bag");
  const int files = 8, cloudsAFile = 8;
  writeBag(bagPath, rosbag::compression::Uncompressed, [&](rosbag::Bag &bag) {
    sensor_msgs::PointCloud2 cloud;
    cloud.data.resize(1 << 20);
    uint32_t noise = 1;  // xorshift: points no compression makes smaller
    for (int i = 0; i < files * cloudsAFile; ++i) {
      for (uint8_t &byte : cloud.data) {
        noise ^= noise << 13, noise ^= noise >> 17, noise ^= noise << 5;
        byte = uint8_t(noise);
      }
      cloud.header.stamp = ros::Time(100 + i);
      bag.write("/lidar/points", cloud.header.stamp, cloud);
    }
  });
  for (const char *storage : {"sqlite", "mcap"}) {
    std::string plain = dir.path(std::string("plain-") + storage);
    std::string compressed = dir.path(std::string("compressed-") + storage);
    std::vector<std::string> split{"--storage", storage, "--split", std::to_string(files)};
    convertToRos2(bagPath, plain, split);
    split.insert(split.end(), {"--compression", "file"});
    convertToRos2(bagPath, compressed, split);
    ToolRun plainRun, compressedRun;
    long plainKiB = chargedPeakKiB({plain}, plainRun);
    if (plainKiB < 0)
      GTEST_SKIP() << "no memory cgroup can be made here: " << strerror(errno);
    long compressedKiB = chargedPeakKiB({compressed}, compressedRun);
    EXPECT_EQ(compressedRun.status, 0) << storage << ": " << compressedRun.err;
    EXPECT_TRUE(compressedRun.out == plainRun.out) << storage;
    long fileKiB = cloudsAFile << 10;
    EXPECT_LE(compressedKiB, plainKiB + 2 * fileKiB + 4096) << storage;
    std::cout << storage << ": " << plainKiB / 1024 << " MiB plain, " << compressedKiB / 1024
              << " MiB compressed whole\n";
  }
}

// A database of several pieces: a row stored before the rows of the piece
// before it is listed in its place, with timestamp_idx and without, and in
// the second of two files, which is cut into pieces when the walk comes to
// its earliest row; damage in its middle ends the listing there, nothing
// after it listed.
TEST(Ros2, DatabasesOfManyPieces)
{
  SKIP_WITHOUT_NODE();
  TempDir dir;
  std::string bagPath = dir.path("imu.bag");
  writeImuBag(bagPath, rosbag::compression::Uncompressed, 40000);
  ToolRun bag = runTarnwick({bagPath});
  std::string retimedListing;  // of the first layout, one file: the order of them all
  struct Layout {
    std::string name, folder;
    std::vector<std::string> options;
    std::string file, row;  // the database changed (its name's end), and row 30000's id there
    bool dropIndex;
  };
  for (const Layout &layout :
       {Layout{"indexed", "indexed", {}, "_0.db3", "30000", false},
        Layout{"without timestamp_idx", "plain", {}, "_0.db3", "30000", true},
        Layout{"split", "split", {"--split", "2"}, "_1.db3", "10000", false}}) {
    const std::string &name = layout.name;
    std::string recording = dir.path(layout.folder), ignored;
    auto databaseIn = [&layout](const std::string &folder) {
      return folder + folder.substr(folder.rfind('/')) + layout.file;
    };
    std::string database = databaseIn(recording);
    // Row 30000 stored at row 5000's time (1700000025 s, as writeImuBag
    // stamps it): of a split recording, in a copy of the whole of it.
    std::string retimed = layout.options.empty() ? dir.path(name + ".db3") : recording + "-retimed";
    for (const std::string &made : {recording, retimed}) {
      if (made == retimed && layout.options.empty())
        break;
      convertToRos2(bagPath, made, layout.options);
      if (layout.dropIndex) {
        ASSERT_TRUE(runScript("test/rewrite_row.py", {databaseIn(made), "--drop-index"}, ignored));
      }
    }
    if (layout.options.empty())
      writeFile(retimed, readFile(database));
    std::string retimedFile = layout.options.empty() ? retimed : databaseIn(retimed);
    ASSERT_TRUE(runScript("test/rewrite_row.py",
                          {retimedFile, "--timestamp", layout.row, "1700000024995000000"},
                          ignored));
    expectListsAsItsBag(bag, retimed, true, name);
    std::string listing = runTarnwick({retimed}).out;
    if (retimedListing.empty())
      retimedListing = listing;
    EXPECT_TRUE(listing == retimedListing) << name;
    ToolRun whole = runTarnwick({recording});
    std::string pages = readFile(database);
    std::vector<size_t> leaves;
    for (size_t page = 1; page < pages.size() / 4096; ++page)
      if (pages[page * 4096] == 0x0d)
        leaves.push_back(page);
    pages[leaves[leaves.size() / 2] * 4096] ^= 0xff;
    writeFile(database, pages);
    ToolRun run = runOnOneCpuAndAll({recording});
    expectEndsAtDamage(run, whole, "SQLite cannot read", name);
    EXPECT_GT(splitLines(run.out).size(), layout.options.empty() ? 10000u : 25000u) << name;
  }
  // A later file whose index holds a row at a time of the file before it:
  // damage that the ends of its index do not show. Its table whole, every
  // row lists in its place; its row stored then too, the walk is past that
  // time when it comes to the file, and the listing ends there.
  for (bool tableToo : {false, true}) {
    std::string name = tableToo ? "both" : "misplaced", misplaced = dir.path(name), ignored;
    convertToRos2(bagPath, misplaced, {"--split", "2"});
    ToolRun whole = runTarnwick({misplaced});
    std::vector<std::string> edit{misplaced + "/" + name + "_1.db3", "--index-time", "10000",
                                  "1700000024995000000"};
    if (tableToo)
      edit.push_back("--table-too");
    ASSERT_TRUE(runScript("test/rewrite_row.py", edit, ignored)) << ignored;
    if (!tableToo) {
      expectListsAsItsBag(bag, misplaced, false, name);
      continue;
    }
    ToolRun run = runOnOneCpuAndAll({misplaced});
    expectEndsAtDamage(run, whole, name + "_1.db3: the database's table and its index disagree",
                       name);
    EXPECT_EQ(splitLines(run.out).size(), 20000u) << name;
  }
  // A file compressed whole and cut inside its frame: refused, not hung.
  std::string compressed = dir.path("compressed");
  convertToRos2(bagPath, compressed, {"--compression", "file"});
  std::string file = compressed + "/compressed_0.db3.zstd", bytes = readFile(file);
  writeFile(file, bytes.substr(0, bytes.size() / 2));
  ToolRun cut = runTarnwick({compressed});
  EXPECT_FALSE(cut.hung);
  EXPECT_EQ(cut.status, 254) << cut.err;
  EXPECT_NE(cut.out.find("its zstd data does not decompress"), std::string::npos) << cut.out;
}

// Each of the five kinds recognised by its RIHS01 hash alone, as a copy
// type whose definition the recording does not hold.
TEST(Ros2, KindsRecognisedByTheirHashes)
{
  SKIP_WITHOUT_NODE();
  TempDir dir;
  std::string bagPath = dir.path("copies.bag");
  writeBag(bagPath, rosbag::compression::Uncompressed, [&](rosbag::Bag &bag) {
    sensor_msgs::Imu imu;
    sensor_msgs::PointCloud2 cloud;
    cloud.fields.resize(1);
    cloud.fields[0].name = "x";
    sensor_msgs::NavSatFix fix;
    sensor_msgs::TimeReference reference;
    reference.source = "gps";
    geometry_msgs::TwistStamped velocity;
    using ros::message_traits::md5sum;
    writeAs(bag, "/imu", ros::Time(1), imu, "my_msgs/ImuCopy", md5sum(imu));
    writeAs(bag, "/cloud", ros::Time(2), cloud, "my_msgs/CloudCopy", md5sum(cloud));
    writeAs(bag, "/fix", ros::Time(3), fix, "my_msgs/FixCopy", md5sum(fix));
    writeAs(bag, "/time", ros::Time(4), reference, "my_msgs/TimeCopy", md5sum(reference));
    writeAs(bag, "/velocity", ros::Time(5), velocity, "my_msgs/VelocityCopy", md5sum(velocity));
  });
  ToolRun bag = runTarnwick({bagPath});
  ASSERT_EQ(splitLines(bag.out).size(), 5u);
  const std::vector<std::string> hashes = {
      "my_msgs/msg/ImuCopy=RIHS01_7d9a00ff131080897a5ec7e26e315954b8eae3353c3f995c55faf71574000b5b",
      "my_msgs/msg/"
      "CloudCopy=RIHS01_9198cabf7da3796ae6fe19c4cb3bdd3525492988c70522628af5daa124bae2b5",
      "my_msgs/msg/FixCopy=RIHS01_62223ab3fe210a15976021da7afddc9e200dc9ec75231c1b6a557fc598a65404",
      "my_msgs/msg/"
      "TimeCopy=RIHS01_dd66e84cf40bbb5d5a40472e6ecf2675a031334d4c426abdb2ad41801a8efc99",
      "my_msgs/msg/VelocityCopy="
      "RIHS01_5f0fcd4f81d5d06ad9b4c4c63e3ea51b82d6ae4d0558f1d475229b1121db6f64"};
  for (const char *storage : {"sqlite", "mcap"}) {
    std::vector<std::string> options{"--no-definitions", "--storage", storage};
    for (const std::string &hash : hashes)
      options.insert(options.end(), {"--hash", hash});
    std::string recording = dir.path(storage);
    convertToRos2(bagPath, recording, options);
    expectListsAsItsBag(bag, recording, false, storage);
  }
}
}  // namespace
