// Standard output, signals and fault containment: the buffer that lines are
// assembled in, how it reaches stdout (also after a stop or a fault), the
// exit statuses, and the failure lines.
#pragma once

#include <csignal>
#include <cstddef>
#include <exception>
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

// Finished lines occupy outBuf[0, outDone); the line being assembled follows
// them up to outDone + lineSize. Only finished lines are ever handed to a
// signal handler, so an interrupted listing ends on a line boundary. The one
// exception, a line longer than the buffer, goes out in pieces as it is
// assembled (lineInFlight), and a stop waits for its end.
extern char outBuf[1 << 16];
extern volatile sig_atomic_t outDone;
extern size_t lineSize;
extern volatile sig_atomic_t lineInFlight;

// While outBuf is being written out, or a line is in flight, a stop signal
// only asks for the stop (stopAsked holds its number), so that the handler
// never writes bytes that write(2) has already taken nor cuts a line.
extern volatile sig_atomic_t flushing;
extern volatile sig_atomic_t stopAsked;
extern volatile sig_atomic_t stopsAsked;  // counts them: a second one cuts any wait short

// Set only while library code runs on the bag's bytes (decompressing,
// decrypting, decoding, the library's open): a fault anywhere else is the
// tool's own and must dump core.
extern volatile sig_atomic_t inBagLibrary;

// Looks at stdout (a terminal is flushed line by line; a file never stalls),
// puts back how the parent handed SIGPIPE over, and installs onStop for each
// stop signal that was not ignored.
void setUpOutput(void (*onStop)(int));

// After a stop, the finished lines in data go out as far as the reader takes
// them, and the run ends by the stop.
[[noreturn]] void finishAfterStop(const char *data, size_t size);

// Hands the finished lines to stdout.
void flushLines();

// Makes room for size more bytes at the end of the line being assembled
// (size at most a quarter of the buffer).
void makeRoom(size_t size);

inline char *lineEnd(size_t size)
{
  if (outDone + lineSize + size > sizeof outBuf)
    makeRoom(size);
  return outBuf + outDone + lineSize;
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
void endLine();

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
