/*
 * Helpers for the tests that run the tarnwick tool and build the bags it reads. Each run forks a
 * child that resets its stop signals, applies an optional setup such as a CPU pin or a cgroup
 * move, and execs the tool. A run either waits for exit with stdout and stderr in temporary files,
 * or leaves the tool writing into a pipe that the test lets fill. Bags are written through rosbag,
 * then parsed byte by byte into records so that damageChunks can rebuild their chunks and re-point
 * the index positions at the records' new offsets. Waiting everywhere is by polling, bounded by
 * patienceMs.
 */
#include "tool_runner.h"

#include <bzlib.h>
#include <geometry_msgs/TwistStamped.h>
#include <gtest/gtest.h>
#include <lz4.h>
#include <lz4frame.h>
#include <rosbag/view.h>
#include <roslz4/lz4s.h>
#include <sensor_msgs/Imu.h>
#include <sensor_msgs/NavSatFix.h>
#include <sensor_msgs/PointCloud2.h>
#include <sensor_msgs/TimeReference.h>
#include <std_msgs/String.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

// The tool as a shell starts it in the foreground, whatever the test runner
// hands on (a background job of a script starts with SIGINT ignored): the
// stop signals at their default, which setup may change.
static void asInTheForeground()
{
  for (int stop : {SIGINT, SIGTERM, SIGHUP})
    signal(stop, SIG_DFL);
}

ToolRun runTarnwick(const std::vector<std::string> &args, const ChildSetup &setup)
{
  // argv[0] is the tool's path and the caller's arguments follow it; the program to exec is left
  // to runTarnwickArgv's default.
  std::vector<std::string> argv{TARNWICK_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return runTarnwickArgv(argv, setup);
}

void pinToOneCpu()
{
  // Keeps the lowest-numbered CPU of the current mask: usable {2,3,5} gives {2}. Called in a child
  // between fork and exec, so the tool starts with that one-CPU mask.
  cpu_set_t usable, one;
  CPU_ZERO(&one);
  sched_getaffinity(0, sizeof usable, &usable);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &usable)) {
      CPU_SET(cpu, &one);
      break;
    }
  sched_setaffinity(0, sizeof one, &one);
}

ToolRun runOnOneCpuAndAll(const std::vector<std::string> &args)
{
  // The pinned run goes first. Only the unpinned run is returned, and named is just for failure
  // messages, empty when there are no arguments.
  ToolRun pinned = runTarnwick(args, pinToOneCpu), unpinned = runTarnwick(args);
  std::string named = args.empty() ? "" : args[0];
  EXPECT_TRUE(pinned.out == unpinned.out) << "stdout differs on one CPU and on all: " << named;
  EXPECT_EQ(pinned.err, unpinned.err) << named;
  EXPECT_EQ(pinned.status, unpinned.status) << named;
  EXPECT_EQ(pinned.signal, unpinned.signal) << named;
  return unpinned;
}

ToolRun runTarnwickArgv(const std::vector<std::string> &argv, const ChildSetup &setup,
                        const std::string &program)
{
  // The temporary directory lives only for this call, so the output files are read before it is
  // removed at return.
  TempDir dir;
  std::string outPath = dir.path("stdout"), errPath = dir.path("stderr");
  // The argument pointers are built before fork, so the child only passes them to execv.
  std::vector<char *> pointers;
  for (const std::string &arg : argv)
    pointers.push_back(const_cast<char *>(arg.c_str()));
  pointers.push_back(nullptr);

  pid_t child = fork();
  if (child == 0) {
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    // Signals are reset before setup, so any change setup makes stands.
    asInTheForeground();
    if (setup)
      setup();
    execv(program.c_str(), pointers.data());
    // _exit rather than exit, so a failed exec does not run the test process's destructors or
    // atexit handlers in the child.
    _exit(127);
  }
  ToolRun run;
  int wstatus = 0;
  struct rusage usage = {};
  // Polls in 2 ms steps. waited counts those steps, not clock time. Once it reaches patienceMs the
  // tool is killed and reaped, and the run is marked hung.
  for (int waited = 0; wait4(child, &wstatus, WNOHANG, &usage) == 0; waited += 2) {
    if (waited >= patienceMs) {
      run.hung = true;
      kill(child, SIGKILL);
      wait4(child, &wstatus, 0, &usage);
      break;
    }
    usleep(2000);
  }
  // wait4 on one pid fills usage for that child alone; ru_maxrss is its peak resident set in KiB
  // on Linux.
  run.peakKiB = usage.ru_maxrss;
  run.out = readFile(outPath);
  run.err = readFile(errPath);
  // Only one of status and signal is set; the other keeps the value ToolRun starts with.
  if (WIFEXITED(wstatus))
    run.status = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus))
    run.signal = WTERMSIG(wstatus);
  return run;
}

pid_t startTarnwick(const std::vector<std::string> &args, int &readEnd, const ChildSetup &setup)
{
  int pipeEnds[2];
  // Throws before any fork when no pipe can be made.
  if (pipe(pipeEnds) != 0)
    throw std::runtime_error("pipe failed");
  pid_t child = fork();
  if (child == 0) {
    // The child keeps the write end only as its stdout and discards stderr.
    dup2(pipeEnds[1], STDOUT_FILENO);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, STDERR_FILENO);
    asInTheForeground();
    if (setup)
      setup();
    std::vector<char *> argv{const_cast<char *>(TARNWICK_PATH)};
    for (const std::string &arg : args)
      argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    execv(TARNWICK_PATH, argv.data());
    _exit(127);
  }
  // The parent drops its write end so that reads see end of file once the tool exits. The caller
  // owns readEnd and must close it.
  close(pipeEnds[1]);
  readEnd = pipeEnds[0];
  return child;
}

int waitForExit(pid_t child)
{
  int wstatus = 0;
  // Returns the raw wait status, or -1 after killing the child once about patienceMs of 2 ms polls
  // have passed.
  for (int waited = 0; waitpid(child, &wstatus, WNOHANG) == 0; waited += 2) {
    if (waited >= patienceMs) {
      kill(child, SIGKILL);
      waitpid(child, &wstatus, 0);
      return -1;
    }
    usleep(2000);
  }
  return wstatus;
}

// Waits until the tool has filled the pipe that it writes into and is
// blocked in write(2) on it, as the kernel says: in its own code, not in the
// bag library's.
void waitUntilFull(pid_t child, int pipeEnd)
{
  // Polls every 5 ms until more than the pipe's capacity less 4096 is queued: with a 65536-byte
  // pipe, more than 61440 bytes.
  int queued = 0;
  for (int waited = 0; waited < patienceMs && queued < fcntl(pipeEnd, F_GETPIPE_SZ) - 4096;
       waited += 5) {
    usleep(5000);
    ioctl(pipeEnd, FIONREAD, &queued);
  }
  // "/proc/<pid>/syscall" begins with the call number and its first argument in hex. "0x1" is
  // stdout, and the trailing space keeps 0x10 from matching.
  waitUntilInCall(child, {std::to_string(SYS_write) + " 0x1 "});
}

// Waits until the tool's main thread is in a system call that the kernel
// shows beginning with one of calls (its number and first arguments).
void waitUntilInCall(pid_t child, const std::vector<std::string> &calls)
{
  // The file for the process's own pid describes its main thread, not its workers.
  std::string syscall = "/proc/" + std::to_string(child) + "/syscall";
  auto inCall = [&] {
    std::string now = readFile(syscall);
    for (const std::string &call : calls)
      if (now.compare(0, call.size(), call) == 0)
        return true;
    return false;
  };
  siginfo_t ended = {};
  for (int waited = 0; waited < patienceMs && !inCall(); waited += 5) {
    // WNOWAIT leaves the child unreaped for a later waitForExit. si_pid is checked because WNOHANG
    // returns 0 with si_pid 0 while the child still runs.
    if (waitid(P_PID, child, &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == child)
      return;  // it never will
    usleep(5000);
  }
}

std::string readToEnd(int fd)
{
  std::string bytes;
  char block[4096];
  ssize_t got;
  // Reads until end of file or an error. The fd is closed either way, so the caller gives it up.
  while ((got = read(fd, block, sizeof block)) > 0)
    bytes.append(block, got);
  close(fd);
  return bytes;
}

TempDir::TempDir()
{
  // mkdtemp replaces the XXXXXX in place and creates the directory with mode 0700.
  char pattern[] = "/tmp/tarnwick-test-XXXXXX";
  if (!mkdtemp(pattern))
    throw std::runtime_error("mkdtemp failed");
  root = pattern;
}

TempDir::~TempDir()
{
  std::string command = "rm -rf '" + root + "'";
  // A failed removal is only reported, so the destructor never throws.
  if (system(command.c_str()) != 0)
    fprintf(stderr, "could not remove %s\n", root.c_str());
}

std::string TempDir::path(const std::string &name) const
{
  return root + "/" + name;
}

void writeBag(const std::string &path, rosbag::compression::CompressionType compression,
              const std::function<void(rosbag::Bag &)> &fill, uint32_t chunkThreshold)
{
  rosbag::Bag bag(path, rosbag::bagmode::Write);
  bag.setCompression(compression);
  bag.setChunkThreshold(chunkThreshold);
  // Closing writes the last chunk and the index. Each chunk is closed once its data passes
  // chunkThreshold.
  fill(bag);
  bag.close();
}

// IMU samples at 200 Hz from 1700000000, each acceleration a little above
// the one before.
void writeImuBag(const std::string &path, rosbag::compression::CompressionType compression,
                 int messages, uint32_t chunkThreshold)
{
  writeBag(
      path, compression,
      [&](rosbag::Bag &bag) {
        for (int i = 0; i < messages; ++i) {
          sensor_msgs::Imu imu;
          imu.header.stamp = ros::Time(1700000000 + i / 200, (i % 200) * 5000000);
          imu.orientation.w = 1;
          imu.linear_acceleration.z = 9.80665 + i * 1e-4;
          bag.write("/imu/data", imu.header.stamp, imu);
        }
      },
      chunkThreshold);
}

static uint32_t readUint32(const std::string &bytes, uint64_t offset)
{
  if (offset + 4 > bytes.size())
    throw std::runtime_error("bag record runs past the end of the file");
  uint32_t value;
  // Copies the 4 bytes in host byte order.
  memcpy(&value, bytes.data() + offset, 4);
  return value;
}

// The records from offset on, to the last whose header and lengths the bytes
// hold whole (its data may run past their end).
static std::vector<BagRecord> recordsFrom(const std::string &bytes, uint64_t offset)
{
  std::vector<BagRecord> records;
  // Stops unless both the header-length field and the data-length field lie inside bytes: a header
  // of 40 bytes at offset 13 needs 13 + 48 <= size.
  while (offset + 4 <= bytes.size() && offset + 8 + readUint32(bytes, offset) <= bytes.size()) {
    BagRecord record{};
    record.headerSizeAt = offset;
    uint64_t headerEnd = offset + 4 + readUint32(bytes, offset);
    // Each header field is a 4-byte length, then "name=value". The name runs to the first '=', and
    // fieldValueAt points just past that '='.
    for (uint64_t field = offset + 4; field < headerEnd;) {
      uint32_t fieldSize = readUint32(bytes, field);
      std::string text = bytes.substr(field + 4, fieldSize);
      std::string name = text.substr(0, text.find('='));
      record.fieldSizeAt[name] = field;
      record.fieldValueAt[name] = field + 4 + name.size() + 1;
      if (name == "op")
        record.op = uint8_t(text.back());
      field += 4 + fieldSize;
    }
    record.dataSizeAt = headerEnd;
    record.dataAt = headerEnd + 4;
    record.dataSize = readUint32(bytes, headerEnd);
    records.push_back(record);
    // When a record's data length runs past the end, the next pass fails its bounds check and the
    // list ends with that record.
    offset = record.dataAt + record.dataSize;
  }
  return records;
}

// A bag file is a version line (to its newline, or 1,023 bytes) and then
// records.
std::vector<BagRecord> bagRecords(const std::string &bytes)
{
  // "#ROSBAG V2.0\n" has its newline at 12, so records start at 13. With no newline, npos + 1
  // wraps to 0 and parsing starts at the first byte.
  return recordsFrom(bytes, std::min<size_t>(bytes.find('\n') + 1, 1023));
}

std::vector<BagRecord> chunkRecords(const std::string &contents)
{
  // Decompressed chunk contents have no version line, so their records start at 0.
  return recordsFrom(contents, 0);
}

std::vector<BagRecord> bagRecords(const std::string &bytes, uint8_t op)
{
  std::vector<BagRecord> records;
  for (const BagRecord &record : bagRecords(bytes))
    if (record.op == op)
      records.push_back(record);
  return records;
}

static std::string fieldValue(const std::string &bytes, const BagRecord &record,
                              const std::string &name)
{
  uint64_t at = record.fieldValueAt.at(name);
  // The value length is the field length less "name=": "compression=lz4" is 15 bytes, so 15 - 12 =
  // 3 bytes, "lz4".
  return bytes.substr(at, readUint32(bytes, record.fieldSizeAt.at(name)) - name.size() - 1);
}

// An LZ4 frame of data with the content size, and checksums as writer says.
static std::string lz4Frame(const std::string &data, const ChunkWriter &writer)
{
  LZ4F_preferences_t preferences;
  // Zeroed preferences leave every setting not made here at the library's default.
  memset(&preferences, 0, sizeof preferences);
  preferences.frameInfo.contentSize = data.size();
  preferences.frameInfo.contentChecksumFlag =
      writer.lz4 == "checksummed" ? LZ4F_contentChecksumEnabled : LZ4F_noContentChecksum;
#if LZ4_VERSION_NUMBER >= 10800  // block checksums came with 1.8.0
  preferences.frameInfo.blockChecksumFlag = LZ4F_blockChecksumEnabled;
#endif
  // With 64 KiB blocks, any chunk above 64 KiB spans several blocks, each with its own block
  // checksum where the library has one.
  preferences.frameInfo.blockSizeID = LZ4F_max64KB;  // several blocks a chunk
  std::string out(LZ4F_compressFrameBound(data.size(), &preferences), '\0');
  size_t size = LZ4F_compressFrame(&out[0], out.size(), data.data(), data.size(), &preferences);
  if (LZ4F_isError(size))
    throw std::runtime_error("LZ4F_compressFrame failed on a chunk");
  return out.substr(0, size);
}

// A chunk's data, compressed as it says, or uncompressed when it is "lz4" or "bz2".
static std::string recompressed(const std::string &compression, const std::string &data,
                                uint32_t uncompressedSize, bool compress,
                                const ChunkWriter &writer = ChunkWriter())
{
  // "none" passes data through unchanged in both directions.
  if (compression == "none")
    return data;
  // Compresses as a frame only when writer names an lz4 style; otherwise lz4 chunks are compressed
  // by roslz4 below.
  if (compression == "lz4" && compress && !writer.lz4.empty())
    return lz4Frame(data, writer);
  char *in = const_cast<char *>(data.data());
  if (compression == "lz4" && !compress) {
    // Any frame, whatever the chunk claims: into a buffer that grows.
    LZ4F_decompressionContext_t context;
    LZ4F_createDecompressionContext(&context, LZ4F_VERSION);
    std::string out;
    size_t taken = 0, next = 1;
    // Decompresses in 1 MiB pieces. LZ4F_decompress returns 0 once the frame ends and a size hint
    // otherwise. Anything but a finished frame throws, including empty data, where next stays 1.
    while (taken < data.size() && next != 0 && !LZ4F_isError(next)) {
      std::string piece(1 << 20, '\0');
      size_t produced = piece.size(), consumed = data.size() - taken;
      next = LZ4F_decompress(context, &piece[0], &produced, in + taken, &consumed, nullptr);
      out.append(piece, 0, produced);
      taken += consumed;
    }
    LZ4F_freeDecompressionContext(context);
    if (next != 0)
      throw std::runtime_error("lz4 failed on a chunk");
    return out;
  }
  // Compressing starts at twice the input plus 1024 bytes. Decompressing starts at the claimed
  // size, capped at 1 MiB, plus 1024: a claim of 4096 gives 5120. bz2 decompression doubles the
  // buffer until it fits.
  std::string out(compress ? data.size() * 2 + 1024 : std::min(uncompressedSize, 1u << 20) + 1024,
                  '\0');
  for (;;) {
    unsigned int size = out.size();
    // lz4 only reaches this call when compressing. A status of 0 is taken as success for both
    // libraries.
    int status = compression == "lz4"
                     ? roslz4_buffToBuffCompress(in, data.size(), &out[0], &size, 6)
                 : compress ? BZ2_bzBuffToBuffCompress(&out[0], &size, in, data.size(), 9, 0, 30)
                            : BZ2_bzBuffToBuffDecompress(&out[0], &size, in, data.size(), 0, 0);
    if (status == BZ_OUTBUFF_FULL && !compress) {
      out.resize(out.size() * 2);  // the claim was too small
      continue;
    }
    if (status != 0)
      throw std::runtime_error(compression + " failed on a chunk");
    return out.substr(0, size);
  }
}

void damageChunks(std::string &bytes, const std::function<void(std::string &contents)> &damage,
                  const ChunkWriter &writer)
{
  // The rebuilt bag starts with the same version line, and each record is appended in file order.
  std::string rebuilt = bytes.substr(0, bagRecords(bytes)[0].headerSizeAt);
  // Maps each record's old offset to its new one, for the positions rewritten below.
  std::map<uint64_t, uint64_t> movedTo;
  for (const BagRecord &record : bagRecords(bytes)) {
    movedTo[record.headerSizeAt] = rebuilt.size();
    std::string data = bytes.substr(record.dataAt, record.dataSize);
    uint32_t contentsSize = 0;
    if (record.op == opChunk) {
      std::string compression = fieldValue(bytes, record, "compression");
      std::string contents =
          recompressed(compression, data, readUint32(bytes, record.fieldValueAt.at("size")), false);
      // damage sees the decompressed contents, which are then compressed again in the chunk's own
      // format, styled by writer.
      damage(contents);
      contentsSize = contents.size();
      data = recompressed(compression, contents, 0, true, writer);
    }
    rebuilt += bytes.substr(record.headerSizeAt, record.dataSizeAt - record.headerSizeAt);
    if (record.op == opChunk)
      patchUint32(rebuilt, rebuilt.size() - record.dataSizeAt + record.fieldValueAt.at("size"),
                  writer.claim == UINT32_MAX ? contentsSize : writer.claim);
    uint32_t size = data.size();
    // The data length is written anew, in host order, because recompression changes it.
    rebuilt += std::string(reinterpret_cast<const char *>(&size), 4) + data;
  }
  // An index position at the very end of the file maps to the new end.
  movedTo[bytes.size()] = rebuilt.size();  // an index of no records
  for (const BagRecord &record : bagRecords(rebuilt)) {
    // Only the file header and chunk-info records carry positions here. movedTo.at throws for a
    // position that is neither a record's start nor the end.
    const char *position = record.op == opFileHeader  ? "index_pos"
                           : record.op == opChunkInfo ? "chunk_pos"
                                                      : nullptr;
    if (position) {
      uint64_t at = record.fieldValueAt.at(position), old;
      // Positions are 8 bytes, read and written in host order.
      memcpy(&old, &rebuilt[at], 8);
      memcpy(&rebuilt[at], &movedTo.at(old), 8);
    }
  }
  bytes = rebuilt;
}

std::string compressChunk(const std::string &compression, const std::string &contents,
                          const ChunkWriter &writer)
{
  return recompressed(compression, contents, 0, true, writer);
}

void patchUint32(std::string &bytes, uint64_t offset, uint32_t value)
{
  // Throws rather than grow bytes; the value goes in host order.
  if (offset + 4 > bytes.size())
    throw std::runtime_error("patch beyond the end of the file");
  memcpy(&bytes[offset], &value, 4);
}

std::string readFile(const std::string &path)
{
  // A file that cannot be opened reads as empty, which the thread count relies on for entries that
  // have no comm file.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void writeFile(const std::string &path, const std::string &bytes)
{
  // Truncates any file already at path.
  std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<std::string> splitLines(const std::string &text)
{
  std::vector<std::string> lines;
  std::istringstream in(text);
  // Splits on '\n': "a\nb\n" gives {"a", "b"} and "a\n\nb" gives {"a", "", "b"}. A final newline
  // adds no empty line.
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// The tests' own main: gtest_main is a library of its own in some builds of
// GoogleTest and not in others.
int main(int argc, char **argv)
{
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

bool runScript(const std::string &script, const std::vector<std::string> &args, std::string &out)
{
  // ".js" scripts run under node with sourceDir's convert/node_modules on NODE_PATH; any other
  // script runs under python3.
  bool node = script.size() > 3 && script.substr(script.size() - 3) == ".js";
  std::string command =
      node ? "NODE_PATH='" + sourceDir + "/convert/node_modules' node" : std::string("python3");
  command += " '" + sourceDir + "/" + script + "'";
  for (const std::string &arg : args)
    command += " '" + arg + "'";
  // stderr is discarded. Success means only that the script exited with status 0.
  FILE *pipe = popen((command + " 2>/dev/null").c_str(), "r");
  out.clear();
  char block[4096];
  for (size_t got; (got = fread(block, 1, sizeof block, pipe)) > 0;)
    out.append(block, got);
  return pclose(pipe) == 0;
}

void writeShape(const std::string &path, unsigned seed, bool ties, bool outOfOrder)
{
  // Every value comes from one seeded generator in a fixed order, so moving or adding a call
  // changes everything drawn after it for that seed.
  std::mt19937 random(seed);
  auto uniform = [&](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  rosbag::compression::CompressionType compressions[] = {
      rosbag::compression::Uncompressed, rosbag::compression::LZ4, rosbag::compression::BZ2};
  writeBag(
      path, compressions[seed % 3],
      [&](rosbag::Bag &bag) {
        // Compression cycles with seed % 3, and each bag has 20 to 400 messages.
        uint64_t time = 1600000000ull * 1000000000 + uniform(0, 1000000);
        int messages = uniform(20, 400);
        for (int i = 0; i < messages; ++i) {
          // Receive times step by 1 ns to 3 ms. With ties asked for, about one step in five is 0.
          time += ties && uniform(0, 4) == 0 ? 0 : uniform(1, 3000000);
          ros::Time stored;
          // With outOfOrder asked for, about one message in ten is stored k ms before its time
          // plus 1 ns: k = 3 gives time - 2999999.
          stored.fromNSec(outOfOrder && uniform(0, 9) == 0 ? time - uniform(1, 1000) * 1000000 + 1
                                                           : time);
          ros::Time stamp;
          // Header stamps lie up to 1 ms before the receive time, on topics ending /t0, /t1 or
          // /t2.
          stamp.fromNSec(time - uniform(0, 1000000));
          std::string topic = "/t" + std::to_string(uniform(0, 2));
          switch (uniform(0, 5)) {
            case 0: {
              sensor_msgs::Imu imu;
              imu.header.stamp = stamp;
              imu.orientation.w = uniform(-1000, 1000) / 7.0;
              imu.linear_acceleration.z = uniform(-1000, 1000) / 3.0;
              bag.write("/imu" + topic, stored, imu);
              break;
            }
            case 1: {
              sensor_msgs::PointCloud2 cloud;
              cloud.header.stamp = stamp;
              cloud.fields.resize(uniform(0, 4));
              for (auto &field : cloud.fields)
                field.name = "f" + std::to_string(uniform(0, 99));
              cloud.data.assign(uniform(0, 100000), 7);
              bag.write("/points" + topic, stored, cloud);
              break;
            }
            case 2: {
              sensor_msgs::NavSatFix fix;
              fix.header.stamp = stamp;
              fix.latitude = uniform(-90000, 90000) / 1000.0;
              bag.write("/fix" + topic, stored, fix);
              break;
            }
            case 3: {
              sensor_msgs::TimeReference reference;
              reference.header.stamp = stamp;
              reference.time_ref = stamp;
              reference.source = "gps" + topic;
              bag.write("/time" + topic, stored, reference);
              break;
            }
            case 4: {
              geometry_msgs::TwistStamped velocity;
              velocity.header.stamp = stamp;
              velocity.twist.linear.x = uniform(-100, 100) / 9.0;
              bag.write("/vel" + topic, stored, velocity);
              break;
            }
            // The sixth kind, a String, is written with the rest.
            default: {
              std_msgs::String text;
              text.data = "not listed";
              bag.write("/text" + topic, stored, text);
            }
          }
        }
      },
      uniform(1, 4) * 16 * 1024);
}

bool hasTies(const std::string &bagPath)
{
  rosbag::Bag bag(bagPath);
  rosbag::View view(bag);
  std::set<ros::Time> times;
  size_t messages = 0;
  for (const rosbag::MessageInstance &message : view) {
    times.insert(message.getTime());
    ++messages;
  }
  // True when any two messages share a receive time, since the set keeps each time once.
  return times.size() != messages;
}

std::vector<std::string> corpusBags()
{
  std::string corpus = sourceDir + "/../shared/corpus";
  DIR *folder = opendir(corpus.c_str());
  std::vector<std::string> paths;
  // A missing corpus folder gives an empty list.
  for (dirent *entry; folder && (entry = readdir(folder));) {
    std::string name = entry->d_name;
    if (name.size() > 4 && name.substr(name.size() - 4) == ".bag")
      paths.push_back(corpus + "/" + name);
  }
  if (folder)
    closedir(folder);
  // Sorted, so the order does not depend on readdir.
  std::sort(paths.begin(), paths.end());
  return paths;
}
