// Standard output, signals and fault containment. Lines are assembled in
// buffers of the tool's own and written with write(2) by one thread, so that
// a stop ends the output on a line boundary without touching stdio.
#include "output/output.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

thread_local Lines *lines;
static Lines messageLines;  // the usage and open-failure lines
volatile sig_atomic_t flushing;
volatile sig_atomic_t stopAsked;
volatile sig_atomic_t stopsAsked;
thread_local volatile sig_atomic_t inBagLibrary;

// The first contained fault's signal, set by the handler on the thread that
// faulted and read by the writer; and whether the writer has taken it up.
static std::atomic<int> faultSignal;
static bool inFaultMode;
static void (*jobFault)(int);

static bool outputMayStall;  // a pipe, socket or terminal: its reader may stop reading
static volatile sig_atomic_t outputEndsALine = 1;  // the last byte stdout took was '\n'

// After a stop, how long a reader may take nothing before the line in
// flight is given up; after a contained fault, before the listed lines are
// given up. A fault gets the longer wait: its lines were listed in full and
// are all the user gets, and a pager or a slow link takes a while, while a
// stop is asked for by a user who waits for it.
static const int stopStallMs = 1000;
static const int faultStallMs = 60000;

// How a failed write of stdout ends the run: the listing's failure line on
// stderr and its own status; for the usage and open-failure lines, their
// status alone.
static std::string writeFailedLine;
static int writeFailedStatus = usageOrInterrupted;
static int failureOutput = STDERR_FILENO;  // where the tool's failure lines go

static const int stopSignals[] = {SIGINT, SIGTERM, SIGHUP};

const char *failureText(const std::exception &e)
{
  return dynamic_cast<const std::bad_alloc *>(&e) ? "out of memory" : e.what();
}

const char *currentFailure()
{
  try {
    throw;
  } catch (const std::exception &e) {
    return failureText(e);
  } catch (...) {
    return "unknown failure";
  }
}

// Hands size bytes of data to fd and returns how many it took: all of them,
// or fewer when a write failed (error is then its errno) or, if stoppable,
// a stop was asked or a fault contained (error 0). A non-blocking fd,
// inherited from the parent, is waited for.
static size_t writeOut(int fd, const char *data, size_t size, int &error, bool stoppable = true)
{
  size_t done = 0;
  error = 0;
  while (done < size && !(stoppable && (stopAsked || faultSignal))) {
    ssize_t written = write(fd, data + done, size - done);
    if (written > 0) {
      done += written;
      if (fd == STDOUT_FILENO)
        outputEndsALine = data[done - 1] == '\n';
    } else if (written == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd ready = {fd, POLLOUT, 0};
      if (poll(&ready, 1, -1) < 0 && errno != EINTR) {
        error = errno;
        return done;
      }
    } else if (errno != EINTR) {
      error = errno;
      return done;
    }
  }
  return done;
}

// After a stop or a fault: hands data to stdout as far as its reader takes
// it, waiting stallMs each time for room (0: only what it has room for now,
// and then in whole lines). Pieces of at most PIPE_BUF bytes go into a pipe
// whole once poll says it has room, so no write blocks. A stop beyond the
// stops counted so far (stops) cuts the wait short. Returns the bytes taken;
// a file takes them all.
static size_t writeToReader(const char *data, size_t size, int stallMs, int stops)
{
  int error;
  if (!outputMayStall)
    return writeOut(STDOUT_FILENO, data, size, error, false);
  size_t done = 0;
  while (done < size) {
    if (stops != stopsAsked)
      stallMs = 0;
    pollfd ready = {STDOUT_FILENO, POLLOUT, 0};
    int polled = poll(&ready, 1, stallMs);
    if (polled < 0 && errno == EINTR)
      continue;
    if (polled != 1 || !(ready.revents & POLLOUT))
      break;
    size_t piece = std::min(size - done, size_t(PIPE_BUF));
    while (stallMs == 0 && piece > 0 && data[done + piece - 1] != '\n')
      --piece;
    ssize_t written = piece > 0 ? write(STDOUT_FILENO, data + done, piece) : 0;
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
      break;
    done += written;
    outputEndsALine = data[done - 1] == '\n';
  }
  return done;
}

// Ends the run after a stop: SIGINT by status 255, SIGTERM and SIGHUP by
// that signal itself, so that a caller sees the process killed.
void endByStop()
{
  if (stopAsked != SIGINT) {
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    sigaction(stopAsked, &byDefault, nullptr);
    sigset_t signal;
    sigemptyset(&signal);
    sigaddset(&signal, stopAsked);
    sigprocmask(SIG_UNBLOCK, &signal, nullptr);
    raise(stopAsked);
  }
  _exit(usageOrInterrupted);
}

// The rest of a line that write(2) cut off is waited for, the whole lines
// after it only as far as the reader takes them without a wait, so that a
// stalled reader cannot hold the tool.
[[noreturn]] static void finishAfterStop(const char *data, size_t size)
{
  size_t done = 0;
  if (!outputEndsALine) {
    const char *end = static_cast<const char *>(memchr(data, '\n', size));
    size_t rest = end ? end - data + 1 : size;
    done = writeToReader(data, rest, stopStallMs, stopsAsked);
    if (done < rest)
      endByStop();
  }
  writeToReader(data + done, size - done, 0, stopsAsked);
  endByStop();
}

[[noreturn]] static void listingWriteFailedWith(int error)
{
  if (!writeFailedLine.empty()) {
    std::string line = writeFailedLine + strerror(error) + "\n";
    int ignored;
    writeOut(failureOutput, line.data(), line.size(), ignored, false);
  }
  _exit(writeFailedStatus);
}

// Into an output that may stall, lines go in pieces of at most this many
// bytes, each ending at a line's end: a pipe of that size that a reader left
// full then refuses a piece whole, and a stop leaves no line cut.
static const size_t stallingPiece = 1 << 16;

static void writePiece(const char *data, size_t size);

void writeLines(const char *data, size_t size)
{
  while (outputMayStall && size > stallingPiece) {
    const char *lineEnd = static_cast<const char *>(memrchr(data, '\n', stallingPiece));
    size_t piece = lineEnd ? lineEnd - data + 1 : size;
    writePiece(data, piece);
    data += piece;
    size -= piece;
  }
  writePiece(data, size);
}

static void writePiece(const char *data, size_t size)
{
  if (inFaultMode) {
    if (writeToReader(data, size, faultStallMs, 0) < size)
      endWithFault();
    return;
  }
  flushing = 1;
  int error;
  size_t written = writeOut(STDOUT_FILENO, data, size, error);
  if (error != 0)
    listingWriteFailedWith(error);
  if (faultSignal && written < size) {
    enterFaultMode();
    writePiece(data + written, size - written);
    return;
  }
  if (stopAsked)
    finishAfterStop(data + written, size - written);
  flushing = 0;
}

// A stop signal, or a fault contained in a worker, in the instant between
// writeOut's check and its write(2) would leave that write blocked on a
// stalled reader: this alarm breaks it off a second later.
static void BreakStalledWrite(int) {}

// ---- Fault containment --------------------------------------------------
//
// What a fault inside the library is reported as: the open-failure line on
// stdout while the bag is opened, the read-failure line on stderr after.
static int faultOutput;
static int faultStatus;
static std::string faultLine;  // " Bag file ... failed, <path>, msg = "

static const char *faultReason(int signo)
{
  return signo == SIGSEGV  ? "the bag library read outside its buffers (SIGSEGV): damaged bag\n"
         : signo == SIGBUS ? "the bag library read outside its file (SIGBUS): damaged bag\n"
         : signo == SIGFPE ? "the bag library failed on a damaged value (SIGFPE): damaged bag\n"
                           : "the bag library failed an assertion (SIGABRT): damaged bag or out "
                             "of memory\n";
}

void endWithFault()
{
  int signo = faultSignal;
  int error;
  writeOut(faultOutput, faultLine.data(), faultLine.size(), error, false);
  const char *reason = faultReason(signo);
  writeOut(faultOutput, reason, strlen(reason), error, false);
  _exit(faultStatus);
}

void enterFaultMode()
{
  flushing = 1;  // for good: a stop now only cuts the wait for the reader short
  inFaultMode = true;
}

// On some damaged bags the library's code reads outside its buffers and dies
// by SIGSEGV or SIGBUS, or stops on an assertion of its own (SIGABRT) when a
// buffer cannot grow. The fault is contained: in a job, the job's thread
// stops there and the writer ends the run after the lines before it; in the
// open, the run ends at once. Only async-signal-safe calls are made here.
static void Fault(int signo)
{
  if (!inBagLibrary) {
    // The default action once the handler returns: a core dump.
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    sigaction(signo, &byDefault, nullptr);
    raise(signo);
    return;
  }
  int none = 0;
  faultSignal.compare_exchange_strong(none, signo);
  if (jobFault)
    jobFault(signo);  // returns only outside a job
  endWithFault();
}

void onContainedFault(void (*onFault)(int))
{
  jobFault = onFault;
}

static const int faultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGABRT};

// While the library runs, stderr is /dev/null: its plugin loader prints its
// errors there, and the C library an assertion's text, but stderr must hold
// the tool's own failure line alone. Returns the real stderr, for that line.
static int silenceStderr()
{
  int realStderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull >= 0 && devNull != STDERR_FILENO) {
    dup2(devNull, STDERR_FILENO);
    close(devNull);
  }
  return realStderr;
}

void containFaults(const std::string &bagFileName)
{
  faultOutput = STDOUT_FILENO;
  faultStatus = bagOpenFailed;
  faultLine = " Bag file open failed, " + bagFileName + ", msg = ";
  static char faultStack[64 * 1024];  // a fault may come from a blown stack
  stack_t altStack = {};
  altStack.ss_sp = faultStack;
  altStack.ss_size = sizeof faultStack;
  sigaltstack(&altStack, nullptr);
  struct sigaction onFault = {};
  onFault.sa_handler = Fault;
  onFault.sa_flags = SA_ONSTACK;  // a fault in each of several jobs is contained
  for (int stop : stopSignals)
    sigaddset(&onFault.sa_mask, stop);  // a stop does not cut the fault's line short
  for (int signo : faultSignals)
    sigaction(signo, &onFault, nullptr);
  failureOutput = silenceStderr();
}

void reportFailuresOfTheListing(const std::string &bagFileName)
{
  std::string readFailed = " Bag file read failed, " + bagFileName + ", msg = ";
  writeFailedLine = " Listing write failed, " + bagFileName + ", msg = ";
  writeFailedStatus = listingWriteFailed;
  faultOutput = failureOutput;
  faultStatus = bagReadFailed;
  faultLine = readFailed;
}

// ---- Lines ----------------------------------------------------------------

void growLines(size_t size)
{
  size_t needed = lines->done + lines->lineSize + size;
  size_t capacity = std::max<size_t>(needed + needed / 2, 1 << 16);
  std::unique_ptr<char[]> data(new char[capacity]);
  memcpy(data.get(), lines->data.get(), lines->done + lines->lineSize);
  lines->data = std::move(data);
  lines->capacity = capacity;
}

void put(const char *text, size_t size, bool fromBag)
{
  char *out = lineEnd(size);
  memcpy(out, text, size);
  if (fromBag)
    showControlBytes(out, size);
  lines->lineSize += size;
}

void putSpaces(size_t count)
{
  memset(lineEnd(count), ' ', count);
  lines->lineSize += count;
}

void putMessage(std::string_view start, std::string_view reason, int status)
{
  writeFailedStatus = status;
  lines = &messageLines;
  put(start.data(), start.size());
  put(reason.data(), reason.size(), true);
  endLine();
  writeLines(lines->data.get(), lines->done);
  lines->done = 0;
}

void endWithReadFailure(const char *reason)
{
  // The listing so far is on stdout; the reason goes to stderr.
  int ignored;
  try {
    std::string line = faultLine + reason;
    showControlBytes(&line[faultLine.size()], line.size() - faultLine.size());
    line += '\n';
    writeOut(failureOutput, line.data(), line.size(), ignored, false);
  } catch (const std::bad_alloc &) {
    std::string_view outOfMemory = "out of memory\n";
    writeOut(failureOutput, faultLine.data(), faultLine.size(), ignored, false);
    writeOut(failureOutput, outOfMemory.data(), outOfMemory.size(), ignored, false);
  }
  _exit(bagReadFailed);
}

int endListing()
{
  if (close(STDOUT_FILENO) != 0 && errno != EINTR)
    listingWriteFailedWith(errno);
  return listedToTheEnd;
}

// ---- Signals ----------------------------------------------------------------

// On some platforms the libraries that the bag library loads block SIGPIPE
// as they start, before main, and `| head` would then end in a write error
// rather than by the signal. How the parent handed SIGPIPE over (its action
// and whether it was blocked) is read from the executable's preinit array,
// which runs before any library's start-up, and put back in setUpOutput.
static struct sigaction inheritedSigpipe;
static sigset_t inheritedMask;

static void readInheritedSigpipe()
{
  sigaction(SIGPIPE, nullptr, &inheritedSigpipe);
  sigprocmask(SIG_BLOCK, nullptr, &inheritedMask);
}

__attribute__((section(".preinit_array"),
               used)) static void (*const readSigpipeFirst)() = readInheritedSigpipe;

void setUpOutput(void (*onStop)(int))
{
  sigaction(SIGPIPE, &inheritedSigpipe, nullptr);
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  sigprocmask(sigismember(&inheritedMask, SIGPIPE) ? SIG_BLOCK : SIG_UNBLOCK, &pipeSignal, nullptr);
  // Each left ignored when the parent ignored it: a background job of a
  // script should not die of a Ctrl-C meant for the script, nor a nohup job
  // of a hang-up.
  struct sigaction onStopSignal = {};
  onStopSignal.sa_handler = onStop;  // no SA_RESTART: a blocked write must see the stop
  for (int stop : stopSignals)
    sigaddset(&onStopSignal.sa_mask, stop);
  for (int stop : stopSignals) {
    struct sigaction inherited;
    if (sigaction(stop, nullptr, &inherited) == 0 && inherited.sa_handler != SIG_IGN)
      sigaction(stop, &onStopSignal, nullptr);
  }
  struct sigaction onAlarm = {};
  onAlarm.sa_handler = BreakStalledWrite;
  sigaction(SIGALRM, &onAlarm, nullptr);
  // A full file size limit then fails a write with EFBIG, reported like any
  // other write error, rather than killing the tool with a core dump.
  signal(SIGXFSZ, SIG_IGN);

  struct stat output;
  outputMayStall = fstat(STDOUT_FILENO, &output) != 0 || !S_ISREG(output.st_mode);
}
