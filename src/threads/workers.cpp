// The listing's threads: the CPUs the process may use, the pool of worker
// threads and its queue of jobs, and what becomes of a job whose library
// code faults.
#include "threads/workers.h"

#include "output/output.h"

#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <csetjmp>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

// ---- Usable CPUs ------------------------------------------------------------

// The quota (CPUs' worth of time) of the cgroup folder at and above folder,
// down to top: the least of them, or 0 where none is set.
static double quotaFrom(std::string folder, const std::string &top, bool version2)
{
  double least = 0;
  for (;;) {
    double quota = 0, period = 0;
    if (version2) {
      std::ifstream max(folder + "/cpu.max");
      std::string limit;
      if (max >> limit >> period && limit != "max")
        quota = std::stod(limit);
    } else {
      std::ifstream quotaFile(folder + "/cpu.cfs_quota_us"),
          periodFile(folder + "/cpu.cfs_period_us");
      quotaFile >> quota;
      periodFile >> period;
    }
    if (quota > 0 && period > 0 && (least == 0 || quota / period < least))
      least = quota / period;
    if (folder.size() <= top.size())
      return least;
    folder.erase(std::max(folder.rfind('/'), top.size()));
  }
}

// The CPU quota of the process's cgroup, v2 or v1, found through the
// mounts that this process sees (a container sees its own cgroup as a
// root). 0: none.
static double cgroupQuota()
{
  std::ifstream cgroups("/proc/self/cgroup"), mounts("/proc/self/mountinfo");
  std::string line, v2Path, v1Path;
  while (std::getline(cgroups, line)) {
    size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos)
      continue;
    std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
    if (line.compare(0, first, "0") == 0 && controllers == ",,")
      v2Path = line.substr(second + 1);
    else if (controllers.find(",cpu,") != std::string::npos)
      v1Path = line.substr(second + 1);
  }
  double least = 0;
  while (std::getline(mounts, line)) {
    // id parent device root mount-point options [optional fields] - type source super-options
    std::istringstream fields(line);
    std::string skip, root, mountPoint, field, type, source, superOptions;
    fields >> skip >> skip >> skip >> root >> mountPoint;
    while (fields >> field && field != "-")
      ;
    fields >> type >> source >> superOptions;
    bool version2 = type == "cgroup2";
    const std::string &path = version2 ? v2Path : v1Path;
    if ((!version2 &&
         (type != "cgroup" || ("," + superOptions + ",").find(",cpu,") == std::string::npos)) ||
        path.empty() || path.compare(0, root.size(), root) != 0)
      continue;
    std::string below = root == "/" ? path : path.substr(root.size());
    double quota = quotaFrom(mountPoint + (below == "/" ? "" : below), mountPoint, version2);
    if (quota > 0 && (least == 0 || quota < least))
      least = quota;
  }
  return least;
}

unsigned usableCpus()
{
  unsigned cpus = std::max<long>(sysconf(_SC_NPROCESSORS_ONLN), 1);
  cpu_set_t *set = CPU_ALLOC(CPU_SETSIZE * 8);
  size_t setSize = CPU_ALLOC_SIZE(CPU_SETSIZE * 8);
  if (set && sched_getaffinity(0, setSize, set) == 0)
    cpus = std::max(CPU_COUNT_S(setSize, set), 1);
  CPU_FREE(set);
  double quota = cgroupQuota();
  if (quota > 0)
    cpus = std::min<unsigned>(cpus, std::max(1.0, std::ceil(quota)));
  return cpus;
}

// ---- The pool -------------------------------------------------------------

static std::mutex poolLock;
static std::condition_variable workToDo;
static std::deque<Job *> urgentJobs, otherJobs;
// Posted when a job ends or faults: the main thread waits on it, and a
// fault handler may post it.
static sem_t progress;
static pid_t mainThread;

static thread_local Job *currentJob;
static std::atomic<bool> aJobFaulted;
static sigjmp_buf mainJobFaulted;
static const Job noOtherJob = {};

// The first urgent job, else the first other one (or, given only, that one
// if it waits), taken off its queue.
static Job *takeJob(const Job *only = nullptr)
{
  std::deque<Job *> &queue = urgentJobs.empty() ? otherJobs : urgentJobs;
  auto found =
      &queue == &otherJobs && only ? std::find(queue.begin(), queue.end(), only) : queue.begin();
  if (found == queue.end())
    return nullptr;
  Job *job = *found;
  queue.erase(found);
  job->taken = true;
  return job;
}

static void finished(Job &job)
{
  {
    std::lock_guard<std::mutex> lock(poolLock);
    job.done = true;
  }
  sem_post(&progress);
}

// A fault in library code while a job ran: the writer is told, and the
// job's thread goes no further (the main thread back to where it took the
// job up). Async-signal-safe.
static void jobFaulted(int)
{
  if (!currentJob)
    return;
  currentJob->faulted = true;
  aJobFaulted = true;
  sem_post(&progress);
  // A write of the writer's blocked on a stalled reader is broken off now,
  // or, if it had not begun, a second later.
  syscall(SYS_tgkill, getpid(), mainThread, SIGALRM);
  alarm(1);
  if (syscall(SYS_gettid) == mainThread)
    siglongjmp(mainJobFaulted, 1);
  for (;;)
    pause();
}

static void work()
{
  // A stack of its own for the fault handler, as the main thread has.
  std::unique_ptr<char[]> faultStack(new char[64 << 10]);
  stack_t altStack = {};
  altStack.ss_sp = faultStack.get();
  altStack.ss_size = 64 << 10;
  sigaltstack(&altStack, nullptr);
  for (;;) {
    Job *job;
    {
      std::unique_lock<std::mutex> lock(poolLock);
      workToDo.wait(lock, [] { return !urgentJobs.empty() || !otherJobs.empty(); });
      job = takeJob();
    }
    currentJob = job;
    job->work();
    currentJob = nullptr;
    finished(*job);
  }
}

static unsigned cpusOfWorkers = 1;

unsigned workerCpus()
{
  return cpusOfWorkers;
}

void startWorkers(unsigned cpus)
{
  cpusOfWorkers = cpus;
  sem_init(&progress, 0, 0);
  mainThread = syscall(SYS_gettid);
  onContainedFault(jobFaulted);
  sigset_t mainOnly, before;
  sigemptyset(&mainOnly);
  for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGALRM})
    sigaddset(&mainOnly, signo);
  pthread_sigmask(SIG_BLOCK, &mainOnly, &before);
  // Detached: the process ends by _exit, whatever its workers do then.
  // Named here, not by the worker: a worker that has not run yet already
  // shows its name (as top -H and the tests see it).
  for (unsigned i = 0; cpus > 1 && i < cpus; ++i) {
    std::thread worker(work);
    pthread_setname_np(worker.native_handle(), "tarnwick-work");
    worker.detach();
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void submit(Job &job)
{
  {
    std::lock_guard<std::mutex> lock(poolLock);
    (job.urgent ? urgentJobs : otherJobs).push_back(&job);
  }
  workToDo.notify_one();
}

bool isDone(const Job &job)
{
  std::lock_guard<std::mutex> lock(poolLock);
  return job.done;
}

bool anyJobFaulted()
{
  return aJobFaulted;
}

// A job that the main thread takes up itself. A fault in it comes back here,
// and the job stays not done.
static void runOnMainThread(Job &job)
{
  currentJob = &job;
  if (sigsetjmp(mainJobFaulted, 1) == 0) {
    job.work();
    currentJob = nullptr;
    finished(job);
  }
  currentJob = nullptr;
  inBagLibrary = 0;
}

void waitUntil(const std::function<bool()> &until, const Job *awaited)
{
  for (;;) {
    Job *job;
    {
      std::lock_guard<std::mutex> lock(poolLock);
      if (until())
        return;
      job = takeJob(awaited ? awaited : &noOtherJob);
    }
    if (job)
      runOnMainThread(*job);
    else
      while (sem_wait(&progress) != 0 && errno == EINTR)
        ;
  }
}
