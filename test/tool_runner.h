// Shared by the tests: temporary bags written with rosbag::Bag, and runs of
// the real tarnwick executable with its output and exit status.
#pragma once

#include <ros/time.h>
#include <rosbag/bag.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// How long a run or a wait may last before the test calls the tool hung:
// far beyond any run's time on a machine with every core busy.
const int patienceMs = 120000;

// tarnwick's own open failure for a header that the library's open would
// parse past its end.
const std::string libraryReadsPast =
    "a record header's field runs past the header's end, where the bag library reads memory "
    "that is not the bag's: damaged bag";

struct ToolRun {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 if the tool died by a signal
  int signal = 0;
  bool hung = false;  // killed after patienceMs
  long peakKiB = 0;   // the child's peak resident memory
};

// Runs in the child just before tarnwick is executed: environment, working
// folder, limits, signal dispositions.
using ChildSetup = std::function<void()>;

// Runs tarnwick with exactly these arguments after the program name.
ToolRun runTarnwick(const std::vector<std::string> &args, const ChildSetup &setup = nullptr);

// Runs tarnwick twice, pinned to one CPU (as `taskset -c` pins it: no worker
// thread) and on every CPU the tests may use, and expects the same bytes and
// status from both; returns the second run.
ToolRun runOnOneCpuAndAll(const std::vector<std::string> &args);

// The first CPU the tests may use, alone: the affinity of a pinned run.
void pinToOneCpu();

// Runs tarnwick (or the copy at program) with this whole argument vector,
// program name included.
ToolRun runTarnwickArgv(const std::vector<std::string> &argv, const ChildSetup &setup = nullptr,
                        const std::string &program = TARNWICK_PATH);

// Starts tarnwick with its stdout into a pipe, whose read end it returns in
// readEnd; stderr goes to /dev/null.
pid_t startTarnwick(const std::vector<std::string> &args, int &readEnd,
                    const ChildSetup &setup = nullptr);

// Waits for child to end, at most 30 s (then kills it and returns -1);
// returns its wait status.
int waitForExit(pid_t child);

// Waits until the tool has filled the pipe that it writes into and is
// blocked in write(2) on it, as the kernel says.
void waitUntilFull(pid_t child, int pipeEnd);

// Waits until the tool's main thread is in a system call that the kernel
// shows beginning with one of calls (its number and first arguments).
void waitUntilInCall(pid_t child, const std::vector<std::string> &calls);

// Everything left in fd until its end; closes fd.
std::string readToEnd(int fd);

// A folder under /tmp, removed with everything in it when the test ends.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  std::string path(const std::string &name) const;

 private:
  std::string root;
};

// Writes a bag at path; fill adds the messages.
void writeBag(const std::string &path, rosbag::compression::CompressionType compression,
              const std::function<void(rosbag::Bag &)> &fill, uint32_t chunkThreshold = 768 * 1024);

// Writes messages IMU samples on /imu/data, at their stamps.
void writeImuBag(const std::string &path, rosbag::compression::CompressionType compression,
                 int messages, uint32_t chunkThreshold = 4096);

// Writes msg under a connection that claims the given type name and MD5 sum,
// from the given publisher.
template <class T>
void writeAs(rosbag::Bag &bag, const std::string &topic, const ros::Time &time, const T &msg,
             const std::string &type, const std::string &md5,
             const std::string &publisher = "/recorder")
{
  auto header = boost::make_shared<ros::M_string>();
  (*header)["type"] = type;
  (*header)["md5sum"] = md5;
  (*header)["message_definition"] = ros::message_traits::definition(msg);
  (*header)["callerid"] = publisher;
  bag.write(topic, time, msg, header);
}

// One record of a bag file: a header of name=value fields and a data block,
// each behind a 32-bit length. Offsets are into the file.
struct BagRecord {
  uint8_t op;
  uint64_t headerSizeAt;                         // the record's first byte
  std::map<std::string, uint64_t> fieldSizeAt;   // by field name
  std::map<std::string, uint64_t> fieldValueAt;  // by field name
  uint64_t dataSizeAt;
  uint64_t dataAt;
  uint32_t dataSize;
};
enum : uint8_t { opIndexData = 0x04, opChunk = 0x05 };
std::vector<BagRecord> bagRecords(const std::string &bytes);
std::vector<BagRecord> bagRecords(const std::string &bytes, uint8_t op);
// The records of a chunk's contents; offsets are into the contents.
std::vector<BagRecord> chunkRecords(const std::string &contents);

enum : uint8_t { opFileHeader = 0x03, opChunkInfo = 0x06 };

// How a chunk is stored: its compression's own writer ("": the bag
// library's), or an LZ4 frame as other writers make them ("frame": content
// size and block checksums, as python-lz4 writes; "checksummed": with a
// content checksum); and the size its header claims (UINT32_MAX: its own).
struct ChunkWriter {
  std::string lz4 = "";
  uint32_t claim = UINT32_MAX;
};

// Hands each chunk of a bag to damage, uncompressed, and stores it again with
// its own compression, as writer says, moving the records after it.
void damageChunks(std::string &bytes, const std::function<void(std::string &contents)> &damage,
                  const ChunkWriter &writer = ChunkWriter());

// A chunk's contents compressed as "none", "lz4" or "bz2" says.
std::string compressChunk(const std::string &compression, const std::string &contents,
                          const ChunkWriter &writer = ChunkWriter());

// Overwrites the 32-bit little-endian number at offset.
void patchUint32(std::string &bytes, uint64_t offset, uint32_t value);

std::string readFile(const std::string &path);
void writeFile(const std::string &path, const std::string &bytes);
std::vector<std::string> splitLines(const std::string &text);

// The project's folder, where its scripts and converters lie.
const std::string sourceDir = TARNWICK_SOURCE_DIR;

// Runs a script of the project's (Node for .js, Python for .py) with
// these arguments; its stdout, and whether it exited 0.
bool runScript(const std::string &script, const std::vector<std::string> &args, std::string &out);

// The writers' packages are installed by scripts/install-deps; where Node
// is older than @mcap/core asks (bullseye's 12), the tests of files they
// write cannot run.
#define SKIP_WITHOUT_NODE()                                                               \
  do {                                                                                    \
    std::string version;                                                                  \
    if (!runScript("test/mcap_oracle.js", {"version"}, version))                          \
      GTEST_SKIP() << "no Node with @mcap/core here: scripts/install-deps installs them"; \
  } while (0)

// A bag of the five kinds and another in small chunks; with ties, some
// messages share the stored time of the one before; out of order, some are
// stored before the one before.
void writeShape(const std::string &path, unsigned seed, bool ties, bool outOfOrder = true);

// Whether two of the bag's messages share a stored time.
bool hasTies(const std::string &bagPath);

// The bags of the corpus (../shared/corpus), by path; none where it is not.
std::vector<std::string> corpusBags();
