// Standard output, signals and fault containment. Lines are assembled in a
// buffer of the tool's own and written with write(2), so that a signal
// handler can hand over every finished line without touching stdio.
#include "output.h"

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

char outBuf[1 << 16];
volatile sig_atomic_t outDone;
size_t lineSize;
volatile sig_atomic_t lineInFlight;
volatile sig_atomic_t flushing;
volatile sig_atomic_t stopAsked;
volatile sig_atomic_t stopsAsked;
volatile sig_atomic_t inBagLibrary;

static bool flushEachLine;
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
// a stop was asked (error 0). A non-blocking fd, inherited from the parent,
// is waited for.
static size_t writeOut(int fd, const char *data, size_t size, int &error, bool stoppable = true)
{
  size_t done = 0;
  error = 0;
  while (done < size && !(stoppable && stopAsked)) {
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
[[noreturn]] static void endByStop()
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
void finishAfterStop(const char *data, size_t size)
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

void flushLines()
{
  flushing = 1;
  int error;
  size_t written = writeOut(STDOUT_FILENO, outBuf, outDone, error);
  if (stopAsked && !lineInFlight)
    finishAfterStop(outBuf + written, outDone - written);
  if (stopAsked && error == 0 && written < size_t(outDone)) {
    // A stop while a line is in flight: the line goes on to a reader that reads.
    written += writeToReader(outBuf + written, outDone - written, stopStallMs, stopsAsked);
    if (written < size_t(outDone))
      endByStop();
  }
  if (error != 0)
    listingWriteFailedWith(error);
  memmove(outBuf, outBuf + outDone, lineSize);
  outDone = 0;
  flushing = 0;
}

// A stop signal in the instant between flushLines' check of stopAsked and its
// write(2) would leave that write blocked on a stalled reader: this alarm
// breaks it off a second later.
static void BreakStalledWrite(int) {}

// ---- Fault containment --------------------------------------------------
//
// What a fault inside the library is reported as: the open-failure line on
// stdout while the bag is opened, the read-failure line on stderr after.
static int faultOutput;
static int faultStatus;
static std::string faultLine;  // " Bag file ... failed, <path>, msg = "

// On some damaged bags the library's code reads outside its buffers and dies
// by SIGSEGV or SIGBUS, or stops on an assertion of its own (SIGABRT) when a
// buffer cannot grow. The fault is contained: the finished lines go out, one
// line names the failure, and the status is that of any other open or read
// failure. Only async-signal-safe calls are made here.
static void Fault(int signo)
{
  static const char segv[] = "the bag library read outside its buffers (SIGSEGV): damaged bag\n";
  static const char bus[] = "the bag library read outside its file (SIGBUS): damaged bag\n";
  static const char fpe[] = "the bag library failed on a damaged value (SIGFPE): damaged bag\n";
  static const char abrt[] =
      "the bag library failed an assertion (SIGABRT): damaged bag or out of memory\n";
  if (!inBagLibrary) {
    raise(signo);  // the handler is reset already: the default action, a core dump
    return;
  }
  // Every listed line reaches a reader that is still reading, however
  // slowly; from here on a stop signal only cuts the wait short, a stop that
  // came with the fault and was held back until here among them.
  flushing = 1;
  int stopsBefore = stopsAsked;
  sigset_t stops;
  sigemptyset(&stops);
  for (int stop : stopSignals)
    sigaddset(&stops, stop);
  sigprocmask(SIG_UNBLOCK, &stops, nullptr);
  writeToReader(outBuf, outDone, faultStallMs, stopsBefore);
  int error;
  writeOut(faultOutput, faultLine.data(), faultLine.size(), error, false);
  const char *reason = signo == SIGSEGV  ? segv
                       : signo == SIGBUS ? bus
                       : signo == SIGFPE ? fpe
                                         : abrt;
  writeOut(faultOutput, reason, strlen(reason), error, false);
  _exit(faultStatus);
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
  onFault.sa_flags = SA_ONSTACK | SA_RESETHAND;
  for (int stop : stopSignals)
    sigaddset(&onFault.sa_mask, stop);  // Stop would write the same lines again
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

void makeRoom(size_t size)
{
  if (outDone > 0)
    flushLines();
  if (lineSize + size > sizeof outBuf) {
    // A line longer than the buffer goes out in pieces.
    lineInFlight = 1;
    outDone = lineSize;
    lineSize = 0;
    flushLines();
  }
}

void put(const char *text, size_t size, bool fromBag)
{
  while (size > 0) {
    size_t piece = std::min(size, sizeof outBuf / 4);
    char *out = lineEnd(piece);
    memcpy(out, text, piece);
    if (fromBag)
      showControlBytes(out, piece);
    lineSize += piece;
    text += piece;
    size -= piece;
  }
}

void putSpaces(size_t count)
{
  memset(lineEnd(count), ' ', count);
  lineSize += count;
}

void endLine()
{
  put("\n", 1);
  std::atomic_signal_fence(std::memory_order_release);
  outDone = outDone + lineSize;
  lineSize = 0;
  lineInFlight = 0;
  if (flushEachLine || stopAsked)
    flushLines();
}

void putMessage(std::string_view start, std::string_view reason, int status)
{
  writeFailedStatus = status;
  put(start.data(), start.size());
  put(reason.data(), reason.size(), true);
  endLine();
  flushLines();
}

void endWithReadFailure(const char *reason)
{
  // The listing so far stays intact on stdout; the reason goes to stderr.
  inBagLibrary = 0;
  lineSize = 0;
  flushLines();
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
  flushLines();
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
  flushEachLine = isatty(STDOUT_FILENO);
  outputMayStall = fstat(STDOUT_FILENO, &output) != 0 || !S_ISREG(output.st_mode);
}
