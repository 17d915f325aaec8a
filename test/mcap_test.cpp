// MCAP files written by the MCAP project's own writer (@mcap/core, through
// convert/bag-to-mcap.js) from bags: each lists as its bag does, in the
// order the project's own readers give (test/mcap_oracle.js); cut, damaged
// and hostile files end as the whole messages before the damage allow.
#include "types/message_md5.h"
#include "tool_runner.h"

#include <dirent.h>
#include <geometry_msgs/TwistStamped.h>
#include <gtest/gtest.h>
#include <rosbag/view.h>
#include <sensor_msgs/Imu.h>
#include <sensor_msgs/NavSatFix.h>
#include <sensor_msgs/PointCloud2.h>
#include <sensor_msgs/TimeReference.h>
#include <std_msgs/String.h>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>

namespace {

void convert(const std::string &bag, const std::string &mcap,
             const std::vector<std::string> &options)
{
  std::vector<std::string> args{bag, mcap};
  args.insert(args.end(), options.begin(), options.end());
  std::string out;
  ASSERT_TRUE(runScript("convert/bag-to-mcap.js", args, out)) << bag;
}

std::vector<std::string> oracleOrder(const std::string &mcap)
{
  std::string out;
  EXPECT_TRUE(runScript("test/mcap_oracle.js", {"order", mcap}, out)) << mcap;
  return splitLines(out);
}

// A listed line's position and topic.
int64_t countOf(const std::string &line)
{
  return std::stoll(line.substr(0, 20));
}
std::string topicOf(const std::string &line)
{
  std::string rest = line.substr(49);
  return rest.substr(0, rest.find("  "));
}

// The MCAP file lists the bag's lines, each at the place the project's
// readers give its message; where no two of the bag's messages share a
// stored time, byte for byte as the bag.
void expectListsAsItsBag(const ToolRun &bag, const std::string &mcap, bool ties,
                         const std::string &name)
{
  ToolRun run = runOnOneCpuAndAll({mcap});
  EXPECT_EQ(run.status, 0) << name << ": " << run.err;
  std::vector<std::string> order = oracleOrder(mcap);
  std::multiset<std::string> listed, expected;
  for (const std::string &line : splitLines(run.out)) {
    listed.insert(line.substr(20));
    int64_t count = countOf(line);
    ASSERT_LT(count, int64_t(order.size())) << name;
    EXPECT_EQ(topicOf(line), order[count].substr(0, topicOf(line).size())) << name << ": " << line;
  }
  for (const std::string &line : splitLines(bag.out))
    expected.insert(line.substr(20));
  EXPECT_TRUE(listed == expected) << name;
  if (!ties) {
    EXPECT_TRUE(run.out == bag.out) << name;
  }
}

const std::vector<std::vector<std::string>> layouts = {
    {},
    {"--compression", "lz4"},
    {"--compression", "none"},
    {"--unchunked"},
    {"--no-summary"},
    {"--no-md5sum"},
    {"--no-md5sum", "--no-summary", "--compression", "lz4"},
    {"--compression", "none", "--chunk-size", "1"},  // a chunk per message: CRCs of every length
    {"--attachments", "--padded", "--no-md5sum"},    // records longer than their fields
    // Chunks found by scanning; channels read only from chunks that message
    // indexes show to bring new ones.
    {"--bare-summary", "--attachments", "--compression", "lz4"},
    {"--unchunked", "--schemaless", "--attachments", "--padded"},
    {"--frames", "2"}};  // a chunk of two zstd frames

TEST(Mcap, ConversionsListAsTheirBags)
{
  SKIP_WITHOUT_NODE();
  TempDir dir;
  std::string bagPath = dir.path("shape.bag"), mcapPath = dir.path("shape.mcap");
  int converted = 0, withTies = 0;
  for (unsigned seed = 1; seed <= 2 * layouts.size(); ++seed) {
    writeShape(bagPath, seed, seed % 2 == 0);
    ToolRun bag = runTarnwick({bagPath});
    ASSERT_EQ(bag.status, 0) << bag.err;
    bool ties = hasTies(bagPath);
    withTies += ties;
    const std::vector<std::string> &layout = layouts[seed % layouts.size()];
    convert(bagPath, mcapPath, layout);
    expectListsAsItsBag(bag, mcapPath, ties, "seed " + std::to_string(seed));
    ++converted;
  }
  EXPECT_GT(withTies, 3);
  // Real recordings, where they stand: each bag that lists cleanly, in one
  // of the layouts.
  std::vector<std::string> corpus = corpusBags();
  for (size_t i = 0; i < corpus.size(); ++i) {
    const std::string &path = corpus[i];
    ToolRun bag = runTarnwick({path});
    std::string out;
    std::vector<std::string> args{path, mcapPath};
    args.insert(args.end(), layouts[i % layouts.size()].begin(), layouts[i % layouts.size()].end());
    if (bag.status != 0 || !runScript("convert/bag-to-mcap.js", args, out))
      continue;  // damaged, encrypted or unindexed: no converter reads it
    expectListsAsItsBag(bag, mcapPath, hasTies(path), path);
    ++converted;
  }
  std::cout << converted << " conversions listed, " << withTies << " shapes with ties\n";
}

// Every layout of the MCAP conformance suite's feature matrix (chunks,
// message and chunk indexes, statistics, schemas and channels repeated in
// the summary or not, attachment and metadata indexes, summary offsets,
// padding), with attachments and metadata, lists as its bag, with and
// without md5sum: among them summaries that repeat the channels and leave
// their schemas in the data section. Alternately on one CPU and on all.
TEST(Mcap, ConformanceLayoutsListAsTheirBags)
{
  SKIP_WITHOUT_NODE();
  TempDir dir;
  std::string bagPath = dir.path("shape.bag");
  writeShape(bagPath, 3, false, false);
  std::string listing = runTarnwick({bagPath}).out;
  int layouts = 0;
  for (bool md5sum : {true, false}) {
    std::string folder = dir.path(md5sum ? "md5sum" : "no-md5sum");
    std::vector<std::string> options{"--matrix", "--compression", "none", "--chunk-size", "16384"};
    if (!md5sum)
      options.push_back("--no-md5sum");
    convert(bagPath, folder, options);
    DIR *files = opendir(folder.c_str());
    for (dirent *entry; files && (entry = readdir(files));) {
      if (entry->d_name[0] == '.')
        continue;
      std::string path = folder + "/" + entry->d_name;
      ToolRun run = runTarnwick({path}, ++layouts % 2 ? pinToOneCpu : ChildSetup());
      EXPECT_EQ(run.status, 0) << path << ": " << run.err;
      EXPECT_TRUE(run.out == listing) << path;
    }
    if (files)
      closedir(files);
  }
  EXPECT_EQ(layouts, 2 * 640);
}

// Types whose definitions embed themselves, directly or through another,
// have no MD5 sum: a channel of one without md5sum is counted, not listed.
TEST(Mcap, SchemasThatEmbedThemselvesAreNotListed)
{
  SKIP_WITHOUT_NODE();
  TempDir dir;
  std::string bagPath = dir.path("loops.bag"), mcapPath = dir.path("loops.mcap");
  const std::string separator(80, '=');
  writeBag(bagPath, rosbag::compression::Uncompressed, [&](rosbag::Bag &bag) {
    const std::pair<const char *, std::string> loops[] = {
        {"loop/Self", "loop/Self next\n"},
        {"loop/A", "loop/B b\n" + separator + "\nMSG: loop/B\nloop/A a\n"}};
    std_msgs::String text;
    sensor_msgs::Imu imu;
    for (uint32_t i = 1; i <= 4; ++i) {
      for (const auto &loop : loops) {
        auto header = boost::make_shared<ros::M_string>();
        (*header)["type"] = loop.first;
        (*header)["md5sum"] = "0123456789abcdef0123456789abcdef";
        (*header)["message_definition"] = loop.second;
        bag.write(std::string("/") + loop.first, ros::Time(i, 2 * i), text, header);
      }
      imu.header.stamp = ros::Time(i);
      bag.write("/imu", ros::Time(i, 3 * i), imu);
    }
  });
  ToolRun bag = runTarnwick({bagPath});
  ASSERT_EQ(splitLines(bag.out).size(), 4u);
  convert(bagPath, mcapPath, {"--no-md5sum"});
  expectListsAsItsBag(bag, mcapPath, false, "loops");
}

// The MD5 sum computed from each definition in the corpus is the one its
// connection stores.
TEST(Mcap, Md5SumsComputedFromDefinitions)
{
  std::string corpus = sourceDir + "/../shared/corpus";
  DIR *folder = opendir(corpus.c_str());
  if (!folder)
    GTEST_SKIP() << "no corpus at " << corpus;
  std::set<std::string> types;
  for (dirent *entry; (entry = readdir(folder));) {
    std::string name = entry->d_name;
    if (name.size() < 4 || name.substr(name.size() - 4) != ".bag")
      continue;
    try {
      rosbag::Bag bag(corpus + "/" + name);
      rosbag::View view(bag);
      for (const rosbag::ConnectionInfo *connection : view.getConnections()) {
        if (connection->msg_def.empty())
          continue;
        EXPECT_EQ(definitionMd5(connection->datatype, connection->msg_def), connection->md5sum)
            << name << ": " << connection->datatype;
        types.insert(connection->datatype);
      }
    } catch (const std::exception &) {
      // A bag the library cannot open has no definitions to read.
    }
  }
  closedir(folder);
  EXPECT_GT(types.size(), 5u);
  std::cout << types.size() << " types\n";
}

// The lines of listing whose position is below count.
std::string linesBefore(const std::string &listing, int64_t count)
{
  std::string kept;
  for (const std::string &line : splitLines(listing))
    if (countOf(line) < count)
      kept += line + "\n";
  return kept;
}

// A recording stored in order without ties, in uncompressed chunks of
// 64 KiB, and without chunks: its whole messages are the first listed.
struct Recording {
  TempDir dir;
  std::string chunked = dir.path("chunked.mcap"), unchunked = dir.path("unchunked.mcap");
  std::string listing;
  Recording()
  {
    std::string bagPath = dir.path("source.bag");
    writeShape(bagPath, 5, false, false);
    listing = runTarnwick({bagPath}).out;
    convert(bagPath, chunked, {"--compression", "none", "--chunk-size", "65536"});
    convert(bagPath, unchunked, {"--unchunked"});
  }
};

std::vector<std::pair<uint64_t, uint64_t>> chunksOf(const std::string &mcap)
{
  std::string out;
  EXPECT_TRUE(runScript("test/mcap_oracle.js", {"chunks", mcap}, out));
  std::vector<std::pair<uint64_t, uint64_t>> chunks;
  for (const std::string &line : splitLines(out))
    chunks.push_back({std::stoull(line), std::stoull(line.substr(line.find(' ') + 1))});
  return chunks;
}

// Cut anywhere in its data section, a file lists exactly the messages the
// streaming reader reaches (whole chunks, whole message records) and ends
// with 253; a chunk whose records fail their CRC ends the listing there.
TEST(Mcap, CutAndDamagedFilesListTheirWholeMessages)
{
  SKIP_WITHOUT_NODE();
  Recording recording;
  std::string cutPath = recording.dir.path("cut.mcap");
  std::vector<std::pair<uint64_t, uint64_t>> chunks = chunksOf(recording.chunked);
  ASSERT_GT(chunks.size(), 5u);
  for (const std::string &path : {recording.chunked, recording.unchunked}) {
    std::string bytes = readFile(path);
    for (uint64_t cut : {uint64_t(8), uint64_t(100), chunks[2].first + chunks[2].second / 2,
                         chunks[3].first, uint64_t(bytes.size() / 3), uint64_t(bytes.size() - 9)}) {
      writeFile(cutPath, bytes.substr(0, cut));
      ToolRun run = runOnOneCpuAndAll({cutPath});
      int64_t whole = oracleOrder(cutPath).size();
      std::string shown = path + " cut at " + std::to_string(cut);
      EXPECT_EQ(run.status, cut <= 8 ? 254 : 253) << shown << ": " << run.err;
      EXPECT_TRUE(run.out == (cut <= 8 ? run.out : linesBefore(recording.listing, whole)))
          << shown << ": " << run.out.size() << " bytes";
      if (cut > 8) {
        EXPECT_NE(run.err.find("has no footer"), std::string::npos) << shown << ": " << run.err;
      }
    }
  }
  // A byte flipped in the fourth chunk's records.
  std::string bytes = readFile(recording.chunked);
  writeFile(cutPath, bytes.substr(0, chunks[3].first));
  int64_t before = oracleOrder(cutPath).size();
  bytes[chunks[3].first + chunks[3].second - 10] ^= 0x40;
  writeFile(cutPath, bytes);
  ToolRun run = runOnOneCpuAndAll({cutPath});
  EXPECT_EQ(run.status, 253);
  EXPECT_TRUE(run.out == linesBefore(recording.listing, before)) << run.out.size() << " bytes";
  EXPECT_NE(run.err.find("a chunk's records fail their CRC: damaged file"), std::string::npos)
      << run.err;
}

// What the checks catch, a row each: a chunk whose damaged data still
// decompresses (no frame checksum) fails its CRC; a chunk holding a message
// logged before the time its header starts at ends the listing there; a
// footer whose summary starts inside the data section is not trusted; a
// byte flipped in a message outside chunks fails the data section's CRC.
TEST(Mcap, ChecksCatchDamage)
{
  SKIP_WITHOUT_NODE();
  Recording recording;
  std::string damagedPath = recording.dir.path("damaged.mcap");
  auto expectEnd = [&](const std::string &bytes, const std::string &out, const char *reason,
                       const std::string &row) {
    writeFile(damagedPath, bytes);
    ToolRun run = runOnOneCpuAndAll({damagedPath});
    EXPECT_EQ(run.status, 253) << row << ": " << run.err;
    EXPECT_NE(run.err.find(reason), std::string::npos) << row << ": " << run.err;
    EXPECT_TRUE(run.out == out) << row << ": " << run.out.size() << " bytes";
  };
  std::vector<std::pair<uint64_t, uint64_t>> chunks = chunksOf(recording.chunked);
  std::string bytes = readFile(recording.chunked);
  writeFile(damagedPath, bytes.substr(0, chunks[3].first));
  std::string beforeFourth = linesBefore(recording.listing, oracleOrder(damagedPath).size());
  std::string damaged = bytes;
  uint64_t startTime;
  memcpy(&startTime, &damaged[chunks[3].first + 9], 8);
  ++startTime;
  memcpy(&damaged[chunks[3].first + 9], &startTime, 8);
  expectEnd(damaged, beforeFourth, "a message logged before the time its header starts at",
            "start time");
  damaged = bytes;
  uint64_t summaryStart = chunks[0].first;
  memcpy(&damaged[damaged.size() - 8 - 20], &summaryStart, 8);
  expectEnd(damaged, recording.listing, "its footer places its summary inside its data section",
            "summary start");
  damaged = readFile(recording.unchunked);
  memcpy(&summaryStart, &damaged[damaged.size() - 8 - 20], 8);
  damaged[summaryStart - 13 - 1] ^= 0x01;  // the last message's last byte, before DataEnd
  expectEnd(damaged, "", "its data section fails its CRC", "outside chunks");

  // A cloud of random bytes, which both compressors store as they are, as
  // an uncompressed chunk does (its CRC computed as it is read, in blocks
  // of 256 KiB).
  std::string bagPath = recording.dir.path("random.bag"), mcapPath = recording.dir.path("c.mcap");
  sensor_msgs::PointCloud2 cloud;
  std::mt19937 random(7);
  for (int i = 0; i < 300000; ++i)
    cloud.data.push_back(random());
  writeBag(bagPath, rosbag::compression::Uncompressed,
           [&](rosbag::Bag &bag) { bag.write("/points", ros::Time(1), cloud); });
  std::string sample(cloud.data.begin() + 30000, cloud.data.begin() + 30032);
  for (const char *compression : {"zstd", "lz4", "none"}) {
    convert(bagPath, mcapPath, {"--compression", compression});
    ToolRun whole = runTarnwick({mcapPath});
    EXPECT_EQ(whole.status, 0) << compression << ": " << whole.err;
    EXPECT_EQ(splitLines(whole.out).size(), 1u) << compression;
    damaged = readFile(mcapPath);
    size_t found = damaged.find(sample);
    ASSERT_NE(found, std::string::npos) << compression;
    damaged[found + 16] ^= 0x01;
    expectEnd(damaged, "", "a chunk's records fail their CRC", compression);
  }
}

// Offsets of the 64-bit lengths of records (opcode, then length), from at
// to end, and inside the chunks among them.
void recordLengths(const std::string &bytes, uint64_t at, uint64_t end,
                   std::vector<uint64_t> &found)
{
  while (at + 9 <= end) {
    uint64_t length;
    memcpy(&length, &bytes[at + 1], 8);
    found.push_back(at + 1);
    if (length > end - at - 9)
      return;
    if (bytes[at] == 0x06) {  // a chunk: its compression's and records' lengths
      uint64_t nameAt = at + 9 + 28, nameSize = 0;
      memcpy(&nameSize, &bytes[nameAt], 4);
      found.push_back(nameAt);
      found.push_back(nameAt + 4 + nameSize);
      if (nameSize == 0)
        recordLengths(bytes, nameAt + 12, at + 9 + length, found);
    }
    at += 9 + length;
  }
}

// Every length a record, chunk, index or footer gives, set to values a
// hostile file holds: 0 with the whole listing, or 253 or 254 after lines
// of the listing alone, in bounded time and memory.
TEST(Mcap, HostileLengthsGetNoMore)
{
  SKIP_WITHOUT_NODE();
  Recording recording;
  std::string damagedPath = recording.dir.path("damaged.mcap");
  int runs = 0, failed = 0;
  for (const std::string &path : {recording.chunked, recording.unchunked}) {
    ToolRun intact = runTarnwick({path});
    EXPECT_EQ(intact.status, 0) << path << ": " << intact.err;
    EXPECT_TRUE(intact.out == recording.listing) << path;
    std::string bytes = readFile(path);
    std::vector<uint64_t> lengths;
    recordLengths(bytes, 8, bytes.size() - 8, lengths);
    lengths.push_back(bytes.size() - 8 - 20);  // the footer's summary start
    for (size_t i = 0; i < lengths.size(); i += std::max<size_t>(1, lengths.size() / 40)) {
      uint64_t original;
      memcpy(&original, &bytes[lengths[i]], 8);
      for (uint64_t value :
           {uint64_t(0), uint64_t(1), original - 1, original + 1, uint64_t(1) << 31,
            uint64_t(1) << 32, uint64_t(1) << 63, ~uint64_t(0)}) {
        std::string damaged = bytes;
        memcpy(&damaged[lengths[i]], &value, 8);
        writeFile(damagedPath, damaged);
        ToolRun run = runTarnwick({damagedPath});
        std::string shown =
            path + ": " + std::to_string(value) + " at " + std::to_string(lengths[i]);
        ASSERT_FALSE(run.hung) << shown;
        EXPECT_LT(run.peakKiB, 300 * 1024) << shown;
        ++runs;
        if (run.status == 0) {
          EXPECT_TRUE(run.out == recording.listing) << shown;
          continue;
        }
        ++failed;
        ASSERT_TRUE(run.status == 253 || run.status == 254) << shown << ": " << run.status;
        if (run.status == 254)
          EXPECT_EQ(run.out.compare(0, 23, " Bag file open failed, "), 0) << shown << run.out;
        else
          EXPECT_TRUE(recording.listing.compare(0, run.out.size(), run.out) == 0) << shown;
      }
    }
  }
  EXPECT_GT(failed, runs / 4);
  std::cout << runs << " damaged files, " << failed << " failed\n";
}

}  // namespace
