// The listing on every CPU the process may use: the same bytes and status
// on one CPU and on many, a damaged chunk met at the same line in every run,
// and as many threads as the CPU set and the cgroup's quota allow.
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <sensor_msgs/Imu.h>
#include <sensor_msgs/PointCloud2.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace {

// IMU samples 5 ms apart, in LZ4 chunks of about 4 KiB: 20 messages each.
void writeManyChunks(const std::string &path, int messages)
{
  writeBag(
      path, rosbag::compression::LZ4,
      [&](rosbag::Bag &bag) {
        sensor_msgs::Imu imu;
        imu.orientation.w = 1;
        for (int i = 0; i < messages; ++i) {
          imu.header.stamp = ros::Time(1700000000 + i / 200, (i % 200) * 5000000);
          imu.linear_acceleration.z = 9.80665 + i * 1e-4;
          bag.write("/imu/data", imu.header.stamp, imu);
        }
      },
      4096);
}

// The bags that other software wrote, where they stand beside the project.
TEST(Threads, CorpusListsTheSameOnOneCpuAndAll)
{
  std::string corpus = TARNWICK_SOURCE_DIR "/../shared/corpus";
  DIR *folder = opendir(corpus.c_str());
  if (!folder)
    GTEST_SKIP() << "no corpus at " << corpus;
  int bags = 0;
  while (dirent *entry = readdir(folder)) {
    std::string name = entry->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".bag") == 0) {
      SCOPED_TRACE(name);
      runOnOneCpuAndAll({corpus + "/" + name});
      ++bags;
    }
  }
  closedir(folder);
  EXPECT_GT(bags, 0);
}

// A checksummed chunk with a byte flipped, the 20th of 40: every run lists
// exactly the messages of the 19 chunks before it, then fails, however the
// chunks were shared out among the threads.
TEST(Threads, DamagedChunkMetAtTheSameLineInEveryRun)
{
  TempDir dir;
  std::string bagPath = dir.path("forty.bag");
  writeManyChunks(bagPath, 470);
  std::vector<std::string> intact = splitLines(runTarnwick({bagPath}).out);
  std::string bytes = readFile(bagPath);
  damageChunks(bytes, [](std::string &) {}, {"checksummed"});
  std::vector<BagRecord> records = bagRecords(bytes);
  size_t chunks = 0, before = 0;  // messages in the chunks before the 20th
  for (size_t i = 0; i < records.size() && chunks < 20; ++i) {
    chunks += records[i].op == opChunk;
    if (records[i].op == opIndexData && chunks < 20)
      before += records[i].dataSize / 12;
    if (records[i].op == opChunk && chunks == 20)
      bytes[records[i].dataAt + records[i].dataSize - 1] ^= 1;
  }
  ASSERT_EQ(bagRecords(bytes, opChunk).size(), 40u);
  writeFile(bagPath, bytes);
  std::string expected;
  for (size_t line = 0; line < before; ++line)
    expected += intact[line] + "\n";
  for (int run = 0; run < 5; ++run) {
    ToolRun listed = runOnOneCpuAndAll({bagPath});
    EXPECT_EQ(listed.status, 253);
    EXPECT_TRUE(listed.out == expected) << listed.out.size() << " bytes, not " << expected.size();
    EXPECT_EQ(listed.err, " Bag file read failed, " + bagPath +
                              ", msg = the lz4 data of a chunk fails its checksum: damaged bag\n");
  }
}

// The tool's worker threads while it is blocked writing to a full pipe.
int workersOfTheTool(const std::string &bagPath, const ChildSetup &setup)
{
  int fromTool;
  pid_t child = startTarnwick({bagPath}, fromTool, setup);
  waitUntilFull(child, fromTool);
  std::string tasks = "/proc/" + std::to_string(child) + "/task";
  int threads = 0;
  DIR *folder = opendir(tasks.c_str());
  while (dirent *task = folder ? readdir(folder) : nullptr)
    threads += readFile(tasks + "/" + task->d_name + "/comm") == "tarnwick-work\n";
  if (folder)
    closedir(folder);
  kill(child, SIGKILL);
  waitForExit(child);
  close(fromTool);
  return threads;
}

// A worker thread for each CPU in the affinity mask beside the main thread,
// or none for one CPU, also where a cgroup's quota allows one (where the
// tests may make a cgroup: as root, on cgroup v1 or v2). Workers are named
// so, whatever threads a sanitizer adds.
TEST(Threads, FollowTheCpuSetAndTheQuota)
{
  TempDir dir;
  std::string bagPath = dir.path("many.bag");
  writeManyChunks(bagPath, 4000);
  cpu_set_t usable;
  sched_getaffinity(0, sizeof usable, &usable);
  int cpus = CPU_COUNT(&usable);
  EXPECT_EQ(workersOfTheTool(bagPath, pinToOneCpu), 0);
  EXPECT_EQ(workersOfTheTool(bagPath, nullptr), cpus == 1 ? 0 : cpus);

  std::string cgroup = "/sys/fs/cgroup/cpu/tarnwick-test-" + std::to_string(getpid());
  std::string quotaFile = "cpu.cfs_quota_us", quota = "100000";  // one CPU's worth, v1
  if (mkdir(cgroup.c_str(), 0755) != 0) {
    cgroup = "/sys/fs/cgroup/tarnwick-test-" + std::to_string(getpid());
    quotaFile = "cpu.max", quota = "100000 100000";  // v2
    if (mkdir(cgroup.c_str(), 0755) != 0)
      GTEST_SKIP() << "no cgroup can be made here: " << strerror(errno);
  }
  std::ofstream(cgroup + "/" + quotaFile) << quota;
  // The quota on the tool's own cgroup, and on its parent (a systemd slice,
  // a pod) with none on its own.
  std::string child = cgroup + "/tool";
  bool nested = mkdir(child.c_str(), 0755) == 0;
  for (const std::string &own : {cgroup, child}) {
    if (own == child && !nested)
      continue;
    int workers = workersOfTheTool(
        bagPath, [&] { std::ofstream(own + "/cgroup.procs") << getpid() << std::flush; });
    EXPECT_EQ(workers, 0) << own;
  }
  rmdir(child.c_str());
  rmdir(cgroup.c_str());
  EXPECT_TRUE(nested) << "no cgroup can be made inside " << cgroup << ": " << strerror(errno);
}

// What is held ahead is bounded by totals, not by the CPU count: over a bag
// of 32 MiB chunks of clouds the tool holds the chunk it lists, one read
// ahead (two would pass 24 MiB), and one that runs of lines in flight still
// hold (two would pass 32 MiB): 96 MiB at most, whatever the timing, beside
// some 5 MiB of code and libraries. With a chunk ahead for each worker, two
// CPUs take it past 130.
TEST(Threads, WorkAheadHeldWithinItsBound)
{
  TempDir dir;
  std::string bagPath = dir.path("big-chunks.bag");
  writeBag(
      bagPath, rosbag::compression::Uncompressed,
      [](rosbag::Bag &bag) {
        sensor_msgs::PointCloud2 cloud;
        cloud.data.assign(1 << 20, 1);
        for (uint32_t i = 1; i <= 32 * 8; ++i)
          bag.write("/lidar/points", ros::Time(i), cloud);
      },
      32 << 20);
  ToolRun run = runTarnwick({bagPath});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(splitLines(run.out).size(), 32u * 8);
  EXPECT_LT(run.peakKiB, 112 * 1024) << "peak RSS";
  std::cout << "peak RSS " << run.peakKiB / 1024 << " MiB\n";
}

// A plain bag's listing loads none of the bag library (rosbag_storage, its
// plugin loader, rospack, Python); a file that tarnwick refuses loads it,
// from beside the tool, for the library's reason, and a tool without it
// says so, and still lists a plain bag.
TEST(Threads, BagLibraryLoadedOnlyWhenNeeded)
{
  TempDir dir;
  std::string bagPath = dir.path("many.bag"), notABag = dir.path("text.bag");
  writeManyChunks(bagPath, 4000);
  writeFile(notABag, "not a bag\n");
  int fromTool;
  pid_t child = startTarnwick({bagPath}, fromTool);
  waitUntilFull(child, fromTool);
  std::string maps = readFile("/proc/" + std::to_string(child) + "/maps");
  kill(child, SIGKILL);
  waitForExit(child);
  close(fromTool);
  EXPECT_NE(maps.find("/liblz4"), std::string::npos);
  for (const char *library :
       {"librosbag_storage", "libpython", "librospack", "tarnwick-bag-library"})
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " loaded for a plain bag";
  EXPECT_EQ(runTarnwick({notABag}).out,
            " Bag file open failed, " + notABag + ", msg = Error reading version line\n");

  // The tool alone, without its module beside it.
  std::string alone = dir.path("tarnwick");
  writeFile(alone, readFile(TARNWICK_PATH));
  chmod(alone.c_str(), 0755);
  ToolRun run = runTarnwickArgv({alone, notABag}, nullptr, alone);
  EXPECT_EQ(run.status, 254);
  EXPECT_EQ(run.out, " Bag file open failed, " + notABag +
                         ", msg = cannot load the bag library's module: tarnwick-bag-library.so "
                         "is not beside " +
                         dir.path("").substr(0, dir.path("").size() - 1) + "\n");
  run = runTarnwickArgv({alone, bagPath}, nullptr, alone);
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(run.out == runTarnwick({bagPath}).out);
}

}  // namespace
