// The listing's threads: how many CPUs the process may use, and jobs that
// the main thread hands whole to worker threads, which hand their results
// back whole. While it waits, the main thread runs the urgent jobs and the
// one it waits for itself, never a job that may hold it longer: one usable
// CPU means no worker thread at all, and it runs every job in turn.
#pragma once

#include <atomic>
#include <functional>

// A piece of work. It owns what it works on until it is done; only the pool
// writes taken and done, under its lock. A job whose library code faulted
// is never done: its thread stopped there.
struct Job {
  std::function<void()> work;
  bool urgent = false;  // taken before the others: the writer waits for it
  bool taken = false;
  bool done = false;
  std::atomic<bool> faulted{false};
};

// The CPUs in the process's affinity mask, within its cgroup's CPU quota.
unsigned usableCpus();

// Starts a worker thread for each CPU, or none for one; they never see a
// stop signal. workerCpus() tells how many CPUs they were started for.
void startWorkers(unsigned cpus);
unsigned workerCpus();

// Hands job to the first thread free; it must stay in place until done.
void submit(Job &job);

// Runs urgent jobs and awaited (if no thread has taken it), or waits for a
// job to end or fault, until until() holds. until is asked under the pool's
// lock, so it may read jobs' done and faulted flags and nothing a job
// writes.
void waitUntil(const std::function<bool()> &until, const Job *awaited);

// Whether job is done.
bool isDone(const Job &job);

// Whether a fault was contained in any job; async-signal-safe.
bool anyJobFaulted();
