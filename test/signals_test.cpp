// The tool's output and its signals: stops on a line's boundary, stalled
// and slow readers, contained faults, and output that cannot be written.
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <sensor_msgs/Imu.h>
#include <sensor_msgs/PointCloud2.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <functional>

namespace {

// A bag whose listing (4 MB) is far larger than a pipe and the tool's buffer:
// 15,000 IMU lines, and among them, from byte 400,000 or so of the listing, a
// cloud's line of 1.25 MB.
struct LongBag {
  std::string path;
  std::string listing;  // as the tool lists it undisturbed
};

// Written once for all the tests that need it, and removed at exit.
const LongBag &longBag()
{
  static TempDir dir;
  static const LongBag bag = [] {
    std::string path = dir.path("long.bag");
    writeImuBag(path, rosbag::compression::Uncompressed, 15000, 768 * 1024);
    rosbag::Bag bag(path, rosbag::bagmode::Append);
    sensor_msgs::PointCloud2 cloud;
    sensor_msgs::PointField field;
    field.name = "fieldname";
    cloud.fields.assign(125000, field);
    bag.write("/lidar/points", ros::Time(1700000010), cloud);
    bag.close();
    return LongBag{path, runTarnwick({path}).out};
  }();
  return bag;
}

// The tool ended by exiting with status, not by a signal.
void expectExit(int wstatus, int status)
{
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == status) << "wait status " << wstatus;
}

// The processor time that a running child has used so far.
long cpuMilliseconds(pid_t child)
{
  std::string stat = readFile("/proc/" + std::to_string(child) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long userTicks = 0, systemTicks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14)
      userTicks = std::stol(field);
    if (i == 15)
      systemTicks = std::stol(field);
  }
  return (userTicks + systemTicks) * 1000 / sysconf(_SC_CLK_TCK);
}

// Sends SIGINT to child after a while, and returns its wait status.
int interruptAfter(pid_t child, useconds_t pause)
{
  usleep(pause);
  kill(child, SIGINT);
  return waitForExit(child);
}

void expectWholeLinesOf(const std::string &out, const std::string &intact)
{
  ASSERT_FALSE(out.empty());
  EXPECT_LT(out.size(), intact.size());
  EXPECT_EQ(out, intact.substr(0, out.size()));
  EXPECT_EQ(out.back(), '\n');
}

// The listing is read slowly through a pipe, so the tool is still busy (often
// blocked in a write) when the stop comes; from 1,000,000 bytes on it is in
// the middle of the cloud's long line, which must be finished. SIGTERM and
// SIGHUP end the tool by themselves once the lines are out.
TEST(Interrupt, StopsOnLineBoundary)
{
  const std::string &bagPath = longBag().path, &intact = longBag().listing;
  const struct {
    size_t readBeforeStop;
    int signal;
  } cases[] = {{1, SIGINT},       {100000, SIGINT},   {1000000, SIGINT},
               {1200000, SIGINT}, {1000000, SIGTERM}, {1000000, SIGHUP}};
  for (const auto &test : cases) {
    int fromTool;
    pid_t child = startTarnwick({bagPath}, fromTool);
    std::string out;
    char block[4096];
    ssize_t got = 1;
    while (out.size() < test.readBeforeStop && (got = read(fromTool, block, sizeof block)) > 0)
      out.append(block, got);
    kill(child, test.signal);
    out += readToEnd(fromTool);
    int wstatus = waitForExit(child);
    if (test.signal == SIGINT)
      expectExit(wstatus, 255);
    else
      EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == test.signal) << wstatus;
    expectWholeLinesOf(out, intact);
  }
}

// A reader that has stopped reading must not keep the tool alive after a
// SIGINT; what it gets is still whole lines.
TEST(Interrupt, StalledReaderDoesNotHoldTheTool)
{
  const std::string &bagPath = longBag().path, &intact = longBag().listing;
  int fromTool;
  pid_t child = startTarnwick({bagPath}, fromTool);
  waitUntilFull(child, fromTool);
  expectExit(interruptAfter(child, 0), 255);
  expectWholeLinesOf(readToEnd(fromTool), intact);
}

// imuLines IMU samples, then nine clouds of 24 MB in BZ2 chunks of their own,
// which take seconds to unpack.
void writeSlowBag(const std::string &path, uint32_t imuLines)
{
  writeBag(path, rosbag::compression::BZ2, [&](rosbag::Bag &bag) {
    sensor_msgs::Imu imu;
    for (uint32_t i = 1; i <= imuLines; ++i)
      bag.write("/imu/data", ros::Time(i), imu);
    bag.setChunkThreshold(1);  // the IMU lines come before any cloud is unpacked
    for (uint32_t i = 1; i <= 9; ++i) {
      sensor_msgs::PointCloud2 big;
      big.data.assign(24 << 20, 0);
      bag.write("/lidar/points", ros::Time(imuLines + i), big);
    }
  });
}

// Waits until the tool has used some processor time since it last wrote: it
// is then among the clouds. The processor time, not the clock: a loaded
// machine must not make the signal come too early. Reads what the tool writes
// meanwhile, if fromTool is a pipe.
std::string waitUntilAmongTheClouds(pid_t child, int fromTool = -1)
{
  std::string out;
  long busySince = cpuMilliseconds(child);
  for (int waited = 0; waited < patienceMs && cpuMilliseconds(child) - busySince < 150;
       waited += 5) {
    pollfd ready = {fromTool, POLLIN, 0};
    char block[4096];
    ssize_t got;
    if (poll(&ready, 1, 5) == 1 && (got = read(fromTool, block, sizeof block)) > 0) {
      out.append(block, got);
      busySince = cpuMilliseconds(child);
    }
  }
  return out;
}

// Lines listed before the interrupt stay whole in a file: the stop comes
// once they are there and the tool is among the clouds (a sanitized build's
// slow start must not make it come sooner).
TEST(Interrupt, BufferedLinesReachAFile)
{
  TempDir dir;
  std::string bagPath = dir.path("slow.bag"), outPath = dir.path("listing.txt");
  writeSlowBag(bagPath, 3);
  std::string intact = runTarnwick({bagPath}).out;
  int fromTool;
  pid_t child = startTarnwick({bagPath}, fromTool, [&] {
    dup2(open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDOUT_FILENO);
  });
  close(fromTool);
  for (int waited = 0; waited < patienceMs && splitLines(readFile(outPath)).size() < 3; waited += 5)
    usleep(5000);
  waitUntilAmongTheClouds(child);
  expectExit(interruptAfter(child, 0), 255);
  std::string out = readFile(outPath);
  EXPECT_GE(splitLines(out).size(), 3u);
  expectWholeLinesOf(out, intact);
}

// The lines before a chunk that takes long to read (1 MiB or more) reach a
// pipe before it is read: here its decompressor never returns, and a stop
// meanwhile keeps them. On one CPU and on all.
TEST(Interrupt, LinesBeforeASlowChunkGoOutFirst)
{
  TempDir dir;
  std::string bagPath = dir.path("slow.bag");
  writeSlowBag(bagPath, 3);
  std::string full = runTarnwick({bagPath}).out;
  std::string imuLines = full.substr(0, full.rfind('\n', full.find("/lidar/points")) + 1);
  for (bool pinned : {true, false}) {
    int fromTool;
    pid_t child = startTarnwick({bagPath}, fromTool, [&] {
      setenv("LD_PRELOAD", BZ2_FAULTS_SHIM, 1);
      setenv("BZ2_STALLS", "1", 1);
      if (pinned)
        pinToOneCpu();
    });
    std::string out;
    char block[4096];
    for (int waited = 0; out.size() < imuLines.size() && waited < patienceMs; waited += 100) {
      pollfd ready = {fromTool, POLLIN, 0};
      ssize_t got;
      if (poll(&ready, 1, 100) == 1 && (got = read(fromTool, block, sizeof block)) > 0)
        out.append(block, got);
    }
    expectExit(interruptAfter(child, 0), 255);
    out += readToEnd(fromTool);
    close(fromTool);
    EXPECT_TRUE(out == imuLines) << (pinned ? "one CPU: " : "all CPUs: ") << out;
  }
}

// A fault contained inside the bag library: libbz2 faults for real as it
// unpacks the first cloud. Every line listed before it reaches a reader that
// is slow but reading, through a pipe too small for the lines the tool holds.
TEST(Interrupt, ContainedFaultWaitsForASlowReader)
{
  TempDir dir;
  std::string bagPath = dir.path("slow.bag");
  writeSlowBag(bagPath, 3000);
  std::string full = runTarnwick({bagPath}).out;
  size_t imuBytes = full.rfind('\n', full.find("/lidar/points")) + 1;
  int fromTool;
  pid_t child = startTarnwick({bagPath}, fromTool, [] {
    setenv("LD_PRELOAD", BZ2_FAULTS_SHIM, 1);
    // Before the tool writes: a pipe holding more than 4096 bytes does not shrink.
    fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 4096);
  });
  std::string out;
  char block[1024];
  for (ssize_t got; (got = read(fromTool, block, sizeof block)) > 0; usleep(2000))
    out.append(block, got);
  close(fromTool);
  expectExit(waitForExit(child), 253);
  EXPECT_TRUE(out == full.substr(0, imuBytes)) << out.size() << " bytes, not " << imuBytes;
}

// A stop cuts short the wait for a reader after a contained fault: nothing
// reads here, and the wait would last a minute. The run has failed, and says
// so. On one CPU the tool writes the lines before the clouds before it reads
// them, so the stop comes while it waits for the reader before any fault,
// and ends the run as a stop.
TEST(Interrupt, StopCutsTheWaitAfterAContainedFaultShort)
{
  TempDir dir;
  std::string bagPath = dir.path("slow.bag"), errPath = dir.path("stderr");
  writeSlowBag(bagPath, 100);  // more lines than the pipe takes
  std::string full = runTarnwick({bagPath}).out;
  size_t imuBytes = full.rfind('\n', full.find("/lidar/points")) + 1;
  cpu_set_t usable;
  sched_getaffinity(0, sizeof usable, &usable);
  bool workers = CPU_COUNT(&usable) > 1;
  for (int stop : {SIGTERM, SIGINT}) {
    int fromTool;
    pid_t child = startTarnwick({bagPath}, fromTool, [&] {
      setenv("LD_PRELOAD", BZ2_FAULTS_SHIM, 1);
      dup2(open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDERR_FILENO);
      fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 4096);
    });
    if (workers)  // waiting for the reader after the fault, a minute at most
      waitUntilInCall(child, {std::to_string(SYS_poll) + " ", std::to_string(SYS_ppoll) + " "});
    else  // blocked writing the lines before the clouds
      waitUntilFull(child, fromTool);
    kill(child, stop);
    int wstatus = waitForExit(child);
    if (workers)
      expectExit(wstatus, 253);
    else if (stop == SIGINT)
      expectExit(wstatus, 255);
    else
      EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == stop) << wstatus;
    std::string out = readToEnd(fromTool);
    EXPECT_LT(out.size(), imuBytes) << "the pipe took every line: nothing was waited for";
    EXPECT_TRUE(full.compare(0, out.size(), out) == 0) << out.size() << " bytes, not a prefix";
    EXPECT_EQ(readFile(errPath).find("msg = the bag library read outside its buffers (SIGSEGV)") !=
                  std::string::npos,
              workers);
  }
}

// A script's background job starts with SIGINT ignored, and keeps it so.
TEST(Interrupt, IgnoredOnEntryStaysIgnored)
{
  const std::string &bagPath = longBag().path, &intact = longBag().listing;
  int fromTool;
  pid_t child = startTarnwick({bagPath}, fromTool, [] { signal(SIGINT, SIG_IGN); });
  char block[4096];
  ssize_t got = read(fromTool, block, sizeof block);
  ASSERT_GT(got, 0);
  kill(child, SIGINT);
  std::string out = std::string(block, got) + readToEnd(fromTool);
  expectExit(waitForExit(child), 0);
  EXPECT_EQ(out.size(), intact.size());
}

// Faults are contained only while the bag library runs: one that comes while
// the tool writes (here sent from outside) is not reported as a damaged bag.
TEST(Interrupt, FaultOutsideTheBagLibraryIsNotContained)
{
  const std::string &bagPath = longBag().path;
  int fromTool;
  pid_t child = startTarnwick({bagPath}, fromTool, [] {
    struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
  });
  waitUntilFull(child, fromTool);
  kill(child, SIGSEGV);
  int wstatus = waitForExit(child);
  close(fromTool);
  EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGSEGV) << "wait status " << wstatus;
}

// stdout as the tool finds it, and what it must report.
struct OutputCase {
  const char *name;
  std::function<void()> setup;
  std::vector<std::string> args;  // {bag} when empty
  int status;
  std::string reason;  // after " Listing write failed, BAG, msg = "
};

void toDevFull()
{
  dup2(open("/dev/full", O_WRONLY), STDOUT_FILENO);
}

TEST(Output, WriteFailuresAreReported)
{
  TempDir dir;
  const std::string &bagPath = longBag().path;
  const OutputCase cases[] = {
      {"full device", toDevFull, {}, 252, "No space left on device"},
      {"closed stdout", [] { close(STDOUT_FILENO); }, {}, 252, "Bad file descriptor"},
      {"file size limit",
       [] {
         struct rlimit small = {10000, 10000};
         setrlimit(RLIMIT_FSIZE, &small);
       },
       {},
       252,
       "File too large"},
      {"reader gone, SIGPIPE ignored",
       [] {
         int ends[2];
         if (pipe(ends) == 0) {
           close(ends[0]);
           dup2(ends[1], STDOUT_FILENO);
         }
         signal(SIGPIPE, SIG_IGN);
       },
       {},
       252,
       "Broken pipe"},
      {"stdout that fails when closed",
       [] { setenv("LD_PRELOAD", CLOSE_FAILS_SHIM, 1); },
       {},
       252,
       "Input/output error"},
      // These lines keep the status of what they report.
      {"usage line to a full device", toDevFull, {"__ns:=/a"}, 255, ""},
      {"open failure to a full device", toDevFull, {dir.path("missing.bag")}, 254, ""},
  };
  for (const OutputCase &test : cases) {
    ToolRun run =
        runTarnwick(test.args.empty() ? std::vector<std::string>{bagPath} : test.args, test.setup);
    EXPECT_EQ(run.status, test.status) << test.name;
    EXPECT_EQ(run.err, test.reason.empty()
                           ? ""
                           : " Listing write failed, " + bagPath + ", msg = " + test.reason + "\n")
        << test.name;
  }
}

// `tarnwick BAG | head -1` ends by SIGPIPE at the first write after head
// has gone, not after the whole walk.
TEST(Output, ReaderThatLeavesEndsTheToolBySigpipe)
{
  const std::string &bagPath = longBag().path;
  int fromTool;
  // As a shell starts it, whatever the test runner hands on: SIGPIPE at its
  // default action and not blocked.
  pid_t child = startTarnwick({bagPath}, fromTool, [] {
    signal(SIGPIPE, SIG_DFL);
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigprocmask(SIG_UNBLOCK, &pipeSignal, nullptr);
  });
  char first;
  ASSERT_EQ(read(fromTool, &first, 1), 1);
  close(fromTool);
  int wstatus = waitForExit(child);
  EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGPIPE) << "wait status " << wstatus;
}

// A parent (Node.js, Python) may hand over a non-blocking pipe: every byte
// must still arrive, in order, however slowly it is read.
TEST(Output, NonBlockingPipeGetsEveryByte)
{
  const std::string &bagPath = longBag().path, &intact = longBag().listing;
  int fromTool;
  pid_t child = startTarnwick({bagPath}, fromTool, [] {
    fcntl(STDOUT_FILENO, F_SETFL, fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
  });
  std::string out;
  char block[65536];
  for (ssize_t got, reads = 0; (got = read(fromTool, block, sizeof block)) > 0; ++reads) {
    out.append(block, got);
    if (reads < 20)
      usleep(20000);  // the tool meets a full pipe, again and again
  }
  close(fromTool);
  expectExit(waitForExit(child), 0);
  EXPECT_EQ(out.size(), intact.size());
  EXPECT_TRUE(out == intact);
}

}  // namespace
