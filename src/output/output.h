// Standard output, signals and fault containment: the buffer that lines are
// assembled in, how it reaches stdout (also after a stop or a fault), the
// exit statuses, and the failure lines.
#pragma once

#include <csignal>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

// Exit statuses, as the README and the manual page document them.
enum ExitStatus {
  listedToTheEnd = 0,
  listingWriteFailed = 252,
  bagReadFailed = 253,
  bagOpenFailed = 254,
  usageOrInterrupted = 255,
};

// Lines are assembled by each thread into the buffer that lines points to:
// finished lines in data[0, done), the line being assembled after them, up
// to done + lineSize. A buffer grows as its lines ask, so a line is always
// handed on whole.
struct Lines {
  std::unique_ptr<char[]> data;
  size_t capacity = 0;
  size_t done = 0;
  size_t lineSize = 0;
};
extern thread_local Lines *lines;

// While lines are being written out, or after a contained fault, a stop
// signal only asks for the stop (stopAsked holds its number), so that the
// handler never writes bytes that write(2) has already taken nor cuts a line.
extern volatile sig_atomic_t flushing;
extern volatile sig_atomic_t stopAsked;
extern volatile sig_atomic_t stopsAsked;  // counts them: a second one cuts any wait short

// Set only while library code runs on the bag's bytes in this thread
// (decompressing, decrypting, decoding, the library's open): a fault
// anywhere else is the tool's own and must dump core.
extern thread_local volatile sig_atomic_t inBagLibrary;

// Looks at stdout (a file never stalls), puts back how the parent handed
// SIGPIPE over, and installs onStop for each stop signal that was not
// ignored.
void setUpOutput(void (*onStop)(int));

// Ends the run by the stop asked for.
[[noreturn]] void endByStop();

// Hands size bytes of finished lines to stdout. After a contained fault,
// they go only as far as a reader takes them (see enterFaultMode).
void writeLines(const char *data, size_t size);

// Makes room for size more bytes at the end of the line being assembled.
void growLines(size_t size);

inline char *lineEnd(size_t size)
{
  if (lines->done + lines->lineSize + size > lines->capacity)
    growLines(size);
  return lines->data.get() + lines->done + lines->lineSize;
}

// Control bytes in a bag's strings would forge lines (a newline) or drive
// the user's terminal (ESC, BEL, CR): each C0 byte and DEL is written as '?',
// one for one, so that widths stay. Written so that the compiler makes it a
// vector loop: topics and type names pass here on every line.
inline void showControlBytes(char *text, size_t size)
{
  for (size_t i = 0; i < size; ++i) {
    unsigned char c = text[i];
    text[i] = c < 0x20 || c == 0x7f ? '?' : c;
  }
}

// Appends text to the line; fromBag: its control bytes shown as '?'.
void put(const char *text, size_t size, bool fromBag = false);
void putSpaces(size_t count);
// Makes the line a finished line: it is handed on whole or, on an interrupt,
// not at all.
inline void endLine()
{
  *lineEnd(1) = '\n';
  lines->done += lines->lineSize + 1;
  lines->lineSize = 0;
}

// The usage or open-failure line on stdout, flushed; nothing here allocates,
// so that it holds when memory has run out. The reason may carry bytes from
// the bag. A failed write ends the run with status.
void putMessage(std::string_view start, std::string_view reason, int status);

// From here on a failed write of stdout ends the run with the listing's
// failure line (on stderr) and status 252; faults of the library are read
// failures, reported on stderr after every listed line.
void reportFailuresOfTheListing(const std::string &bagFileName);

// Contains faults of the library from here on: reported as open failures
// (stdout, 254) until reportFailuresOfTheListing. stderr becomes /dev/null,
// so that the library's and the C library's own messages stay off it.
void containFaults(const std::string &bagFileName);

// A fault contained while a job ran (see workers.h): the job's thread
// stops there, and the writer ends the run where the job's lines end.
// onFault is called in the handler, with the signal, on the job's thread:
// it records the fault and does not return.
void onContainedFault(void (*onFault)(int signo));

// After a contained fault every listed line goes out only as far as a
// reader takes it, however slowly, and a stop cuts that wait short rather
// than ending the run: the run ends with the fault's line.
void enterFaultMode();
[[noreturn]] void endWithFault();

// Ends the listing with the read-failure line on stderr, after every listed
// line.
[[noreturn]] void endWithReadFailure(const char *reason);

// The reason of an exception in words (out of memory said so), and of the
// one being handled.
const char *failureText(const std::exception &e);
const char *currentFailure();

// The listing's end: the last lines out, and stdout closed, as the careful
// Unix tools do: an output that fails only when closed (NFS) fails too.
int endListing();
