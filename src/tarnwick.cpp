// tarnwick: list the IMU, LiDAR and GPS messages of a ROS 1 bag, one
// fixed-width line each, in the order the messages are stored.
//
// The bag library opens the bag; tarnwick reads its records, each once, and
// checks each record's lengths before it decodes the message, since the
// library would trust them. Lines are assembled in a buffer of the tool's own
// and written with write(2), so that a signal handler can hand over every
// finished line without touching stdio; numbers are converted to the digits
// printf gives in the C locale, at a fraction of its cost.

#include <geometry_msgs/TwistStamped.h>
#include <rosbag/bag.h>
#include <rosbag/view.h>
#include <sensor_msgs/Imu.h>
#include <sensor_msgs/NavSatFix.h>
#include <sensor_msgs/PointCloud2.h>
#include <sensor_msgs/TimeReference.h>

#include <bzlib.h>
#include <console_bridge/console.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Exit statuses, as the README and the manual page document them.
enum ExitStatus {
  listedToTheEnd = 0,
  listingWriteFailed = 252,
  bagReadFailed = 253,
  bagOpenFailed = 254,
  usageOrInterrupted = 255,
};

// The library's reason, but out of memory said in words.
static const char *failureText(const std::exception &e)
{
  return dynamic_cast<const std::bad_alloc *>(&e) ? "out of memory" : e.what();
}

// The reason of the exception being handled.
static const char *currentFailure()
{
  try {
    throw;
  } catch (const std::exception &e) {
    return failureText(e);
  } catch (...) {
    return "unknown failure";
  }
}

// ---- Output buffer ------------------------------------------------------
//
// Finished lines occupy outBuf[0, outDone); the line being assembled follows
// them up to outDone + lineSize. Only finished lines are ever handed to a
// signal handler, so an interrupted listing ends on a line boundary. The one
// exception, a line longer than the buffer, goes out in pieces as it is
// assembled (lineInFlight), and a stop waits for its end.
static char outBuf[1 << 16];
static volatile sig_atomic_t outDone;
static size_t lineSize;
static bool flushEachLine;
static bool outputMayStall;  // a pipe, socket or terminal: its reader may stop reading
static volatile sig_atomic_t lineInFlight;
static volatile sig_atomic_t outputEndsALine = 1;  // the last byte stdout took was '\n'

// While outBuf is being written out, or a line is in flight, a stop signal
// only asks for the stop (stopAsked holds its number), so that the handler
// never writes bytes that write(2) has already taken nor cuts a line.
static volatile sig_atomic_t flushing;
static volatile sig_atomic_t stopAsked;
static volatile sig_atomic_t stopsAsked;  // counts them: a second one cuts any wait short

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

// After a stop, the finished lines in data go out: the rest of a line that
// write(2) cut off is waited for, the whole lines after it only as far as the
// reader takes them without a wait, so that a stalled reader cannot hold the
// tool.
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

static void flushLines()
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

void Stop(int signo)
{
  ++stopsAsked;
  if (!stopAsked)
    stopAsked = signo;
  if (flushing || lineInFlight) {
    alarm(1);
    return;
  }
  finishAfterStop(outBuf, outDone);
}

// ---- Fault containment --------------------------------------------------
//
// What a fault inside the bag library is reported as: the open-failure line
// on stdout while the bag is opened, the read-failure line on stderr after.
static int faultOutput;
static int faultStatus;
static const char *faultLine;  // " Bag file ... failed, <path>, msg = "
static size_t faultLineSize;

static const int stopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Set only while the bag library's code runs (opening, decrypting,
// decompressing, decoding): a fault anywhere else is the tool's own and must
// dump core.
static volatile sig_atomic_t inBagLibrary;

// On some damaged bags the bag library reads outside its buffers (an index it
// reads while opening the bag) and dies by SIGSEGV or SIGBUS, or stops on an
// assertion of its own (SIGABRT) when a buffer cannot grow. The fault is
// contained: the finished lines go out, one line names the failure, and the
// status is that of any other open or read failure. Only async-signal-safe
// calls are made here.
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
  writeOut(faultOutput, faultLine, faultLineSize, error, false);
  const char *reason = signo == SIGSEGV  ? segv
                       : signo == SIGBUS ? bus
                       : signo == SIGFPE ? fpe
                                         : abrt;
  writeOut(faultOutput, reason, strlen(reason), error, false);
  _exit(faultStatus);
}

static void reportFaultsAs(int output, int status, const std::string &line)
{
  faultOutput = output;
  faultStatus = status;
  faultLine = line.c_str();
  faultLineSize = line.size();
}

static const int faultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGABRT};

static void startFaultReports()
{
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
}

// ---- Line writers ----------------------------------------------------------
//
// Each writer appends its fields to the line being assembled in outBuf and
// ends the line with endLine, which alone makes it a finished line: a line is
// handed on whole or, on an interrupt, not at all.

// Makes room for size more bytes at the end of the line being assembled
// (size at most a quarter of the buffer).
static void makeRoom(size_t size)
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

static inline char *lineEnd(size_t size)
{
  if (outDone + lineSize + size > sizeof outBuf)
    makeRoom(size);
  return outBuf + outDone + lineSize;
}

// Control bytes in a bag's strings would forge lines (a newline) or drive
// the user's terminal (ESC, BEL, CR): each C0 byte and DEL is written as '?',
// one for one, so that widths stay. Every string from a bag passes here; all
// other bytes, valid UTF-8 or not, are written as they are. Written so that
// the compiler makes it a vector loop: topics and type names pass on every
// line.
static void showControlBytes(char *text, size_t size)
{
  for (size_t i = 0; i < size; ++i) {
    unsigned char c = text[i];
    text[i] = c < 0x20 || c == 0x7f ? '?' : c;
  }
}

static void put(const char *text, size_t size, bool fromBag = false)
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

// The widest gap and padding around a field of a listing.
static const size_t maxWidth = 32;

static void putSpaces(size_t count)
{
  memset(lineEnd(count), ' ', count);
  lineSize += count;
}

// Each field below is written with the spaces that precede it in its line's
// format ("  %-20s", " %12.6lf"): one reservation of room per field.

// Like printf's "<gap spaces>%-<width>s" for a string from the bag: its
// bytes up to the first NUL, control bytes shown, padded on the right.
static void putLeft(const std::string &text, size_t gap, size_t width)
{
  size_t size = strnlen(text.c_str(), text.size());
  size_t pad = size < width ? width - size : 0;
  if (size > sizeof outBuf / 8) {  // only in strange bags; goes out in pieces
    putSpaces(gap);
    put(text.c_str(), size, true);
    putSpaces(pad);
    return;
  }
  char *out = lineEnd(maxWidth + size + maxWidth);
  memset(out, ' ', maxWidth);  // a fixed size is two stores, not a call
  memcpy(out + gap, text.c_str(), size);
  showControlBytes(out + gap, size);
  memset(out + gap + size, ' ', maxWidth);
  lineSize += gap + size + pad;
}

static constexpr std::array<uint64_t, 20> powersOf10 = [] {
  std::array<uint64_t, 20> powers{};
  for (size_t i = 0, power = 1; i < powers.size(); ++i, power *= 10)
    powers[i] = power;
  return powers;
}();

static int decimalDigits(uint64_t value)
{
  // log10(2) ~ 1233 / 4096 estimates the count from the bit length, one
  // comparison corrects it: no loop over ten digits of every stamp.
  int bits = 64 - __builtin_clzll(value | 1);
  int digits = (bits * 1233) >> 12;
  return digits + ((value | 1) >= powersOf10[digits]);  // | 1: zero has one digit
}

// Writes the last count (at most 9) decimal digits of value so that they end
// at end. Two digits a step in 32 bits: this is the inner loop of a listing.
static void writeDigits32(char *end, uint32_t value, int count)
{
  static const char pairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  for (; count >= 2; count -= 2) {
    end -= 2;
    memcpy(end, pairs + 2 * (value % 100), 2);
    value /= 100;
  }
  if (count > 0)
    end[-1] = char('0' + value % 10);
}

// Inlined into every caller: the calls alone cost a twentieth of a
// listing's run time.
__attribute__((always_inline)) static inline void writeDigits(char *end, uint64_t value, int count)
{
  for (; count > 9; count -= 8, end -= 8) {
    writeDigits32(end, uint32_t(value % 100000000), 8);
    value /= 100000000;
  }
  writeDigits32(end, uint32_t(value), count);
}

// Like printf's "<gap spaces>%<width>ld", for counts (never negative).
static void putCount(uint64_t value, size_t gap, size_t width)
{
  size_t size = decimalDigits(value);
  size_t pad = gap + (size < width ? width - size : 0);
  char *out = lineEnd(maxWidth + size);
  memset(out, ' ', maxWidth);
  writeDigits(out + pad + size, value, size);
  lineSize += pad + size;
}

// Like printf's "<gap spaces>%<width>.<precision>lf" for a double below 2^63 in
// magnitude, exactly rounded (ties to even) in integer arithmetic: glibc's own
// conversion took two thirds of a listing's run time. Returns false for the
// doubles it leaves to the general conversion.
__attribute__((always_inline)) static inline bool putFastFixed(double value, size_t gap,
                                                               size_t width, int precision)
{
  uint64_t bits;
  memcpy(&bits, &value, sizeof bits);
  int biasedExponent = (bits >> 52) & 0x7ff;
  uint64_t mantissa = bits & ((uint64_t(1) << 52) - 1);
  if (biasedExponent == 0x7ff || precision < 1 || precision > 10)
    return false;
  if (biasedExponent == 0)
    biasedExponent = 1;  // subnormal
  else
    mantissa |= uint64_t(1) << 52;
  int shift = 1075 - biasedExponent;  // value = mantissa / 2^shift
  uint64_t whole = 0, fraction = 0;
  // Most sensor values take a shorter way: the double product of the value
  // and 10^precision, below 2^52, rounds to the integer that the exact
  // product rounds to, unless it lies within its own rounding error (half an
  // ulp, at most scaled * 2^-53) of a half. Those few, and larger products,
  // take the exact way.
  static const double scales[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10};
  double scaled = std::fabs(value) * scales[precision];
  uint64_t floored = scaled < 0x1p52 ? uint64_t(scaled) : 0;
  double beyond = scaled - double(floored);  // exact below 2^52
  if (scaled < 0x1p52 && std::fabs(beyond - 0.5) > scaled * 0x1p-52) {
    uint64_t rounded = floored + (beyond > 0.5);
    whole = rounded / powersOf10[precision];
    fraction = rounded - whole * powersOf10[precision];
  } else if (shift <= 0) {
    if (shift < -10)
      return false;
    whole = mantissa << -shift;
  } else if (shift <= 100) {  // beyond, the value rounds to zero at 10 decimals
    whole = shift < 64 ? mantissa >> shift : 0;
    uint64_t fractionBits = shift < 64 ? mantissa & ((uint64_t(1) << shift) - 1) : mantissa;
    unsigned __int128 scaled = (unsigned __int128)fractionBits * powersOf10[precision];
    unsigned __int128 half = (unsigned __int128)1 << (shift - 1);
    unsigned __int128 rest = scaled & ((half << 1) - 1);
    fraction = uint64_t(scaled >> shift);
    // Rounding goes either way at random in sensor data: no branch for it.
    fraction += (rest > half) | ((rest == half) & fraction & 1);
    if (fraction == powersOf10[precision]) {
      fraction = 0;
      ++whole;
    }
  }

  size_t sign = bits >> 63, wholeDigits = decimalDigits(whole);
  size_t size = sign + wholeDigits + 1 + precision;
  char *out = lineEnd(2 * maxWidth);
  memset(out, ' ', maxWidth);
  // A branch, not a select: where a number ends that fits its width, as
  // nearly all do, does not wait for its digits to be counted.
  size_t end = gap + width;
  if (__builtin_expect(size > width, 0))
    end = gap + size;
  out[end - size] = '-';  // overwritten by the first digit where there is no sign
  char *point = out + end - 1 - precision;
  writeDigits(out + end, fraction, precision);
  *point = '.';
  writeDigits(point, whole, wholeDigits);
  lineSize += end;
  return true;
}

// The same for the doubles beyond (-DBL_MAX takes 309 integer digits, NaN
// and infinity): the C library's own conversion, in the C locale, since the
// tool never sets one. No <charconv>: GCC 7's library lacks it.
static void putLibraryFixed(double value, size_t gap, size_t width, int precision)
{
  char digits[400];
  size_t size = snprintf(digits, sizeof digits, "%.*f", precision, value);
  putSpaces(gap + (size < width ? width - size : 0));
  put(digits, size);
}

// Like printf's "<gap spaces>%<width>.<precision>lf", for every double.
// Inlined where the line's width and precision are constants: a twentieth
// fewer instructions in a listing.
__attribute__((always_inline)) static inline void putFixed(double value, size_t gap, size_t width,
                                                           int precision)
{
  if (!putFastFixed(value, gap, width, precision))
    putLibraryFixed(value, gap, width, precision);
}

static void endLine()
{
  put("\n", 1);
  std::atomic_signal_fence(std::memory_order_release);
  outDone = outDone + lineSize;
  lineSize = 0;
  lineInFlight = 0;
  if (flushEachLine || stopAsked)
    flushLines();
}

// "%20ld  %25.10lf  %-20s  %-20s"
static void putPrefix(int64_t count, const ros::Time &stamp,
                      const rosbag::ConnectionInfo &connection)
{
  putCount(count, 0, 20);
  putFixed(stamp.toSec(), 2, 25, 10);
  putLeft(connection.topic, 2, 20);
  putLeft(connection.datatype, 2, 20);
}

// " %<width>.<precision>lf" for each value
template <size_t width, int precision>
static void putValues(std::initializer_list<double> values)
{
  for (double value : values)
    putFixed(value, 1, width, precision);
}

static void putImuLine(int64_t count, const rosbag::ConnectionInfo &connection,
                       const sensor_msgs::Imu &imu)
{
  putPrefix(count, imu.header.stamp, connection);
  putValues<12, 6>({imu.orientation.w, imu.orientation.x, imu.orientation.y, imu.orientation.z,
                    imu.angular_velocity.x, imu.angular_velocity.y, imu.angular_velocity.z,
                    imu.linear_acceleration.x, imu.linear_acceleration.y,
                    imu.linear_acceleration.z});
  endLine();
}

static void putCloudLine(int64_t count, const rosbag::ConnectionInfo &connection,
                         const sensor_msgs::PointCloud2 &cloud)
{
  putPrefix(count, cloud.header.stamp, connection);
  putCount(cloud.fields.size(), 2, 0);
  for (uint64_t ifield = 0; ifield < cloud.fields.size(); ++ifield)
    putLeft(cloud.fields[ifield].name, 2, 0);
  endLine();
}

static void putFixLine(int64_t count, const rosbag::ConnectionInfo &connection,
                       const sensor_msgs::NavSatFix &fix)
{
  putPrefix(count, fix.header.stamp, connection);
  putValues<13, 8>({fix.latitude, fix.longitude, fix.altitude});
  endLine();
}

static void putTimeLine(int64_t count, const rosbag::ConnectionInfo &connection,
                        const sensor_msgs::TimeReference &ref)
{
  putPrefix(count, ref.header.stamp, connection);
  putFixed(ref.time_ref.toSec(), 1, 13, 8);
  putLeft(ref.source, 1, 0);
  endLine();
}

static void putVelocityLine(int64_t count, const rosbag::ConnectionInfo &connection,
                            const geometry_msgs::TwistStamped &vel)
{
  const geometry_msgs::Twist &twist = vel.twist;
  putPrefix(count, vel.header.stamp, connection);
  putValues<13, 8>({twist.linear.x, twist.linear.y, twist.linear.z, twist.angular.x,
                    twist.angular.y, twist.angular.z});
  endLine();
}

// ---- Decoding -------------------------------------------------------------
//
// A message is decoded from its record's data, which the record check (below)
// has found to lie within its record's room, by the message packages' own
// deserialisation: it checks each string's length against the data's end
// before it copies the string. The cloud's two arrays are the exception: the
// decoder would size them to their declared lengths before finding the bytes
// missing (one damaged length took gigabytes), so their lengths are checked
// first, and the data array, which no line shows, is passed over uncopied.

// Decoding runs the message packages' code, so a fault in it is contained; the
// line writers, which take what it returns, are the tool's own code.
template <class T>
static const T &decoded(std::string_view data, T &message)
{
  inBagLibrary = 1;
  ros::serialization::IStream stream(reinterpret_cast<uint8_t *>(const_cast<char *>(data.data())),
                                     data.size());
  ros::serialization::deserialize(stream, message);
  inBagLibrary = 0;
  return message;
}

static const sensor_msgs::PointCloud2 &decodedCloud(std::string_view data, const std::string &type,
                                                    sensor_msgs::PointCloud2 &cloud)
{
  inBagLibrary = 1;
  ros::serialization::IStream stream(reinterpret_cast<uint8_t *>(const_cast<char *>(data.data())),
                                     data.size());
  auto lengthFits = [&](uint32_t count, uint32_t smallestElement) {
    if (count > stream.getLength() / smallestElement)
      throw std::runtime_error("a length in a " + type + " message exceeds its " +
                               std::to_string(data.size()) + " bytes: damaged bag");
  };
  ros::serialization::deserialize(stream, cloud.header);
  stream.next(cloud.height);
  stream.next(cloud.width);
  uint32_t count;
  stream.next(count);
  lengthFits(count, 13);  // a field of an empty name: its length, offset, datatype and count
  cloud.fields.resize(count);
  for (sensor_msgs::PointField &field : cloud.fields)
    ros::serialization::deserialize(stream, field);
  stream.next(cloud.is_bigendian);
  stream.next(cloud.point_step);
  stream.next(cloud.row_step);
  stream.next(count);
  lengthFits(count, 1);
  stream.advance(count);
  stream.next(cloud.is_dense);
  inBagLibrary = 0;
  return cloud;
}

// ---- Reading the bag --------------------------------------------------------
//
// The index is read as the library reads it while opening the bag, then each
// chunk as the walk comes to its earliest message. A record is read by the
// lengths in it, which a damaged bag can make point anywhere, so each message
// has a room, the bytes from its record to the next record of its chunk or
// the chunk's end, and its headers and data must lie within it. A record that
// does not is refused when the walk comes to it: the lines before it stay.

// Why a message's record cannot be read: it starts too near the end of its
// room for its header, its data runs past the room, it is not a message
// record at all, or its chunk could not be read.
enum class RecordDamage : uint8_t { none, outside, claimsTooMuch, notARecord, unreadable };

// An entry of an index record, as read: which connection's message, stored
// when, and where in its chunk (in a format 1.2 bag, in the file).
struct IndexEntry {
  uint32_t connection;
  uint64_t time;
  uint64_t offset;
};

// The bag's file as the index reader walks it: at is the read position.
struct BagFile {
  int fd;
  uint64_t size;
  uint64_t at;
};

static const char indexDamaged[] = "the bag's index does not match its records: damaged bag";

// Reads size bytes at offset into into; returns how many there were.
static uint64_t readInto(const BagFile &file, uint64_t offset, uint64_t size, char *into)
{
  uint64_t done = 0;
  while (done < size) {
    ssize_t got = pread(file.fd, into + done, size - done, offset + done);
    if (got <= 0 && !(got < 0 && errno == EINTR))
      break;
    done += std::max(got, ssize_t(0));
  }
  return done;
}

// Reads size bytes at offset, through a window of the file: the index comes
// in records of a few bytes each, thousands of them at many connections. The
// bytes stay until the next call.
static std::string_view readAt(const BagFile &file, uint64_t offset, uint64_t size)
{
  static std::string window;
  static uint64_t windowAt;
  if (offset > file.size || size > file.size - offset)
    throw std::runtime_error(indexDamaged);
  if (offset < windowAt || offset + size > windowAt + window.size()) {
    window.assign(std::min(std::max<uint64_t>(size, 1 << 16), file.size - offset), '\0');
    windowAt = offset;
    if (readInto(file, offset, window.size(), &window[0]) < window.size())
      throw std::runtime_error(indexDamaged);
  }
  return std::string_view(window).substr(offset - windowAt, size);
}

static uint64_t numberAt(std::string_view bytes, size_t at, size_t size)
{
  uint64_t number = 0;
  memcpy(&number, bytes.data() + at, size);  // little-endian, as the bag
  return number;
}

// The value of a record header's field ("name=value" entries, each behind a
// 32-bit length); the last one, as the library keeps it.
static std::string fieldOf(std::string_view header, std::string_view name)
{
  std::string value;
  for (size_t at = 0; at + 4 <= header.size();) {
    size_t size = std::min<size_t>(numberAt(header, at, 4), header.size() - at - 4);
    if (size > name.size() && header.substr(at + 4, name.size()) == name &&
        header[at + 4 + name.size()] == '=')
      value = header.substr(at + 5 + name.size(), size - name.size() - 1);
    at += 4 + size;
  }
  return value;
}

static uint64_t numberField(std::string_view header, std::string_view name, size_t size)
{
  std::string value = fieldOf(header, name);
  if (value.size() != size)
    throw std::runtime_error(indexDamaged);
  return numberAt(value, 0, size);
}

// Reads the header behind a 32-bit length at the read position and moves past
// it; the view lasts until the next read.
static std::string_view headerViewAt(BagFile &file)
{
  uint64_t size = numberAt(readAt(file, file.at, 4), 0, 4);
  std::string_view header = readAt(file, file.at + 4, size);
  file.at += 4 + size;
  return header;
}

// Reads the count index entries of an index record's data, entrySize bytes
// each (seconds, nanoseconds, then the offset), as the library does: by the
// count, whatever the data length says.
static void readEntries(BagFile &file, uint64_t count, size_t entrySize, uint32_t connection,
                        std::vector<IndexEntry> &entries)
{
  std::string_view bytes = readAt(file, file.at + 4, count * entrySize);
  file.at += 4 + count * entrySize;
  for (size_t at = 0; at < bytes.size(); at += entrySize) {
    // As ros::Time normalises it.
    uint64_t sec = numberAt(bytes, at, 4), nsec = numberAt(bytes, at + 4, 4);
    uint64_t time = (sec + nsec / 1000000000) << 32 | nsec % 1000000000;
    entries.push_back({connection, time, numberAt(bytes, at + 8, entrySize - 8)});
  }
}

// The records of a chunk as the library holds them once it has read the
// chunk, size bytes of them: in memory (bytes), or, in a format 1.2 bag, in
// the file from its start.
struct Records {
  const char *bytes;
  const BagFile *file;
  uint64_t size;
};

static std::string_view recordBytes(const Records &records, uint64_t at, uint64_t size)
{
  return records.bytes ? std::string_view(records.bytes + at, size)
                       : readAt(*records.file, at, size);
}

// A message as the walk takes it: stored when, where its data lies in its
// chunk's records (format 1.2: in the file), whether it can be read, and the
// chunk's place in the index, which orders a connection's ties.
struct ChunkMessage {
  uint64_t time;
  uint64_t dataAt;
  uint32_t dataSize;  // claimsTooMuch: what the record claims
  uint32_t chunk;
  RecordDamage damage;
};

// What the library finds at a message's offset: record headers (each a
// 32-bit length, "name=value" fields, then the data's 32-bit length), past
// those of definition records and, in format 2.0, connection records, whose
// data it reads as the next header, to a message's. Its header keeps the
// last op field seen across them all. Read here as it reads them, except
// that every byte must lie before roomEnd, fields inside their header, or
// the record is damaged: past either the library would read what is not
// the record's.
static ChunkMessage checkRecord(const Records &records, uint64_t at, uint64_t roomEnd,
                                bool version102)
{
  int op = -1;  // the op field's byte; -1: none yet, -2: a value of another size
  for (;;) {
    if (roomEnd < at || roomEnd - at < 8)
      return {0, 0, 0, 0, RecordDamage::outside};
    uint64_t headerSize = numberAt(recordBytes(records, at, 4), 0, 4);
    if (headerSize > roomEnd - at - 8)
      return {0, 0, 0, 0, RecordDamage::outside};
    std::string_view header = recordBytes(records, at + 4, headerSize);
    for (size_t field = 0; field < header.size();) {
      if (header.size() - field < 4)
        return {0, 0, 0, 0, RecordDamage::outside};
      size_t size = numberAt(header, field, 4);
      if (size > header.size() - field - 4)
        return {0, 0, 0, 0, RecordDamage::outside};
      // A field's name ends at its first '='.
      const char *text = header.data() + field + 4;
      if (size >= 3 && memcmp(text, "op=", 3) == 0)
        op = size == 4 ? uint8_t(text[3]) : -2;
      else if (std::find(text, text + size, '=') == text + size)  // names are short: no call
        return {0, 0, 0, 0, RecordDamage::notARecord};
      field += 4 + size;
    }
    uint32_t dataSize = numberAt(recordBytes(records, at + 4 + headerSize, 4), 0, 4);
    at += 8 + headerSize;
    const int messageDefinition = 0x01, message = 0x02, connection = 0x07;
    if (op == messageDefinition || (op == connection && !version102))
      continue;
    if (op != message)
      return {0, 0, 0, 0, RecordDamage::notARecord};
    if (dataSize > roomEnd - at)
      return {0, at, dataSize, 0, RecordDamage::claimsTooMuch};
    return {0, at, dataSize, 0, RecordDamage::none};
  }
}

// Checks the records of a chunk's entries (a format 1.2 bag's, all of them),
// each within its room; messages gets each entry's outcome, in the entries'
// order (null records: the chunk could not be read). Messages stored at time
// 0 are read by no one: the library leaves them out.
static void checkRecords(const std::vector<IndexEntry> &entries, const Records *records,
                         bool version102, uint32_t chunk, std::vector<ChunkMessage> &messages)
{
  // Each entry's offset beside it. Each index record lists its connection's
  // messages in the order they lie: a few such runs are merged, many sorted.
  std::vector<std::pair<uint64_t, uint32_t>> byOffset(entries.size());
  std::vector<size_t> runs;
  for (uint32_t i = 0; i < byOffset.size(); ++i) {
    byOffset[i] = {entries[i].offset, i};
    if (i == 0 || entries[i].offset < entries[i - 1].offset)
      runs.push_back(i);
  }
  if (runs.size() > 16)
    std::sort(byOffset.begin(), byOffset.end());
  for (size_t step = 1; runs.size() <= 16 && step < runs.size(); step *= 2)
    for (size_t run = 0; run + step < runs.size(); run += 2 * step)
      std::inplace_merge(byOffset.begin() + runs[run], byOffset.begin() + runs[run + step],
                         byOffset.begin() + (run + 2 * step < runs.size() ? runs[run + 2 * step]
                                                                          : byOffset.size()));
  messages.resize(entries.size());
  size_t next = 0;  // the first entry by offset that lies beyond the current one
  for (const auto &placed : byOffset) {
    const IndexEntry &entry = entries[placed.second];
    while (next < byOffset.size() && byOffset[next].first <= entry.offset)
      ++next;
    ChunkMessage &message = messages[placed.second];
    message = {0, 0, 0, 0, RecordDamage::unreadable};
    if (records && entry.time != 0) {
      uint64_t roomEnd =
          next == byOffset.size() ? records->size : std::min(byOffset[next].first, records->size);
      message = checkRecord(*records, entry.offset, roomEnd, version102);
    }
    message.time = entry.time;
    message.chunk = chunk;
  }
}

// A chunk's records in memory: size bytes in a buffer of capacity, never
// filled beyond what the chunk holds (a claim of gigabytes costs address space).
struct ChunkBytes {
  std::unique_ptr<char[]> data;
  size_t capacity = 0;
  size_t size = 0;
};

static char *sizeFor(ChunkBytes &bytes, size_t size)
{
  if (size > bytes.capacity) {
    bytes = ChunkBytes();                         // empty, should the allocation fail
    bytes.data.reset(new char[size + size / 8]);  // room for a next chunk a little larger
    bytes.capacity = size + size / 8;
  }
  bytes.size = size;
  return bytes.data.get();
}

// Where the file header starts: the library reads the version line with
// fgets into 1,024 bytes, so it ends at its newline or after 1,023 bytes.
static uint64_t fileHeaderAt(const BagFile &file)
{
  std::string_view versionLine = readAt(file, 0, std::min<uint64_t>(1023, file.size));
  size_t newline = versionLine.find('\n');
  return newline == std::string::npos ? versionLine.size() : newline + 1;
}

static BagFile bagFileOf(int fd)
{
  struct stat status;
  if (fstat(fd, &status) != 0)
    throw std::runtime_error(std::string("cannot read the bag's index: ") + strerror(errno));
  return {fd, uint64_t(status.st_size), 0};
}

// gpg's own home folder, where a key to decrypt a bag would be: without it,
// the library's encryptor would have gpg create it and start an agent that
// outlives the tool, for a bag that cannot be decrypted anyway.
static bool gnupgHomeExists()
{
  const char *gnupgHome = getenv("GNUPGHOME");
  const char *home = getenv("HOME");
  if (!home || !*home) {
    const passwd *user = getpwuid(getuid());
    home = user ? user->pw_dir : nullptr;
  }
  std::string folder = gnupgHome && *gnupgHome ? gnupgHome
                       : home                  ? std::string(home) + "/.gnupg"
                                               : "";
  struct stat status;
  return !folder.empty() && stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// A chunk, read when the walk comes to the earliest time its index gives (time
// 0 aside): where it and its index records are, and its records while held.
struct ChunkPlace {
  uint64_t firstTime;
  uint64_t position;
  uint64_t indexAt;
  size_t indexRecords;
  size_t messagesLeft = 0;  // queued for the walk, not yet taken
  bool held = false;        // bytes holds its records
  ChunkBytes bytes;
  std::string unreadable;  // why it could not be read
};

// A connection's stored times (seconds in the high 32 bits, nanoseconds in
// the low, which compares as ros::Time does) in order, four bytes a
// message: each as its step from the one before (the first's from 0) or,
// where the step does not fit in 32 bits, wideStep and the time itself in
// wide. Messages of one connection mostly come less than a second apart,
// and 2^32 is a second past the same nanosecond.
struct StoredTimes {
  std::vector<uint32_t> steps;
  std::vector<uint64_t> wide;
  uint64_t last = 0;
  bool inOrder = true;
};
static const uint32_t wideStep = UINT32_MAX;

static void appendTime(StoredTimes &times, uint64_t time)
{
  uint64_t step = time - times.last;
  times.inOrder = times.inOrder && time >= times.last;
  if (step < wideStep) {
    times.steps.push_back(uint32_t(step));
  } else {
    times.steps.push_back(wideStep);
    times.wide.push_back(time);
  }
  times.last = time;
}

// Reads a connection's stored times one after another.
struct TimesReader {
  const StoredTimes *times;
  size_t next, nextWide;
  uint64_t time;
};

static uint64_t readTime(TimesReader &reader)
{
  uint32_t step = reader.times->steps[reader.next++];
  reader.time = step == wideStep ? reader.times->wide[reader.nextWide++] : reader.time + step;
  return reader.time;
}

// Puts a connection's times in the library's order (by time, ties in the
// order read) where the bag did not store them so, and gives back what the
// index promised beyond what it holds.
static void putInOrder(StoredTimes &times)
{
  if (!times.inOrder) {
    std::vector<uint64_t> all;
    all.reserve(times.steps.size());
    for (TimesReader reader{&times, 0, 0, 0}; reader.next < times.steps.size();)
      all.push_back(readTime(reader));
    std::stable_sort(all.begin(), all.end());
    times = StoredTimes();
    for (uint64_t time : all)
      appendTime(times, time);
  }
  if (times.steps.capacity() > times.steps.size() + times.steps.size() / 8)
    times.steps.shrink_to_fit();
  times.wide.shrink_to_fit();
}

// The bag's index as the walk uses it: each connection's stored times, and the
// chunks in the index's order and by their first times.
struct BagIndex {
  BagFile file;
  std::string fileHeader;
  bool version102 = false;
  std::string refused;  // why the index is refused before the library opens the bag
  std::map<uint32_t, StoredTimes> timesOf;
  uint64_t leftOut = 0;            // messages stored at time 0, which the library leaves out
  std::vector<ChunkPlace> chunks;  // format 1.2: one, the whole file
  std::vector<uint32_t> byFirstTime;
  size_t chunksRead = 0;               // of byFirstTime
  std::vector<IndexEntry> entries102;  // a format 1.2 bag's, all in its one index
};

// Makes room in advance for the messages that the index promises each
// connection, within what the file can hold (an entry takes entrySize
// bytes of it), so that the lists never grow by doubling.
static void reserveMessages(BagIndex &index, const std::map<uint32_t, uint64_t> &promised,
                            size_t entrySize)
{
  uint64_t left = index.file.size / entrySize;
  for (const auto &connection : promised) {
    uint64_t count = std::min(connection.second, left);
    index.timesOf[connection.first].steps.reserve(count);
    left -= count;
  }
}

// Files the entries read under their connections; returns the earliest
// time among them, time 0 aside (UINT64_MAX if none).
static uint64_t fileMessages(std::vector<IndexEntry> &entries, BagIndex &index)
{
  uint64_t firstTime = UINT64_MAX;
  StoredTimes *times = nullptr;
  uint32_t timesOf = 0;  // the connection whose times times points to
  for (const IndexEntry &entry : entries) {
    if (entry.time == 0) {
      ++index.leftOut;
      continue;
    }
    if (!times || timesOf != entry.connection) {
      times = &index.timesOf[entry.connection];
      timesOf = entry.connection;
    }
    appendTime(*times, entry.time);
    firstTime = std::min(firstTime, entry.time);
  }
  return firstTime;
}

// Reads the index records that follow a chunk's data.
static void readChunkEntries(BagFile &file, size_t indexRecords, std::vector<IndexEntry> &entries)
{
  for (size_t i = 0; i < indexRecords; ++i) {
    std::string_view indexHeader = headerViewAt(file);
    uint64_t count = numberField(indexHeader, "count", 4);
    readEntries(file, count, 12, numberField(indexHeader, "conn", 4), entries);
  }
}

// Reads the index of the bag open as fd as the library reads it. A chunk that
// the index lists twice is refused here, before the library opens the bag:
// it would read the chunk's index records again for each listing, and yield
// each of its messages as often.
static void readBagIndex(int fd, BagIndex &index)
{
  BagFile &file = index.file;
  file = bagFileOf(fd);
  // The library reads the version line up to a NUL, as a C string, and
  // accepts no other than 1.2 and 2.0.
  file.at = fileHeaderAt(file);
  int major = 0, minor = 0;
  char kind[1024];
  sscanf(std::string(readAt(file, 0, file.at)).c_str(), "#ROS%1023s V%d.%d", kind, &major, &minor);
  index.version102 = major * 100 + minor == 102;
  index.fileHeader = std::string(headerViewAt(file));
  uint64_t indexAt = numberField(index.fileHeader, "index_pos", 8);
  std::vector<IndexEntry> entries;
  std::map<uint32_t, uint64_t> promised;  // messages the index gives each connection

  if (index.version102) {
    // Index records at the end of the file, one or more per topic; the
    // library numbers the topics' connections as they come.
    std::map<std::string, uint32_t> connectionOfTopic;
    for (file.at = indexAt; file.at < file.size;) {
      std::string header(headerViewAt(file));
      uint32_t connection =
          connectionOfTopic.emplace(fieldOf(header, "topic"), connectionOfTopic.size())
              .first->second;
      uint64_t count = numberField(header, "count", 4);
      promised[connection] += count;
      readEntries(file, count, 16, connection, index.entries102);
    }
    reserveMessages(index, promised, 16);
    index.chunks.resize(1);
    index.chunks[0].firstTime = fileMessages(index.entries102, index);
    index.chunks[0].indexAt = indexAt;
  } else {
    file.at = indexAt;
    for (uint64_t i = numberField(index.fileHeader, "conn_count", 4); i > 0; --i) {
      headerViewAt(file);  // the record's header,
      headerViewAt(file);  // then the connection's
    }
    std::set<uint64_t> chunkPositions;
    for (uint64_t i = numberField(index.fileHeader, "chunk_count", 4); i > 0; --i) {
      std::string info(headerViewAt(file));
      uint64_t count = numberField(info, "count", 4);
      std::string_view counts = readAt(file, file.at + 4, 8 * count);
      file.at += 4 + 8 * count;
      std::vector<uint32_t> connections;  // the library keeps one count per connection
      for (size_t j = 0; j < counts.size(); j += 8) {
        connections.push_back(numberAt(counts, j, 4));
        promised[connections.back()] += numberAt(counts, j + 4, 4);
      }
      std::sort(connections.begin(), connections.end());
      connections.erase(std::unique(connections.begin(), connections.end()), connections.end());
      uint64_t position = numberField(info, "chunk_pos", 8);
      if (!chunkPositions.insert(position).second) {
        index.refused = "the bag's index lists a chunk twice: damaged bag";
        return;
      }
      index.chunks.emplace_back();
      index.chunks.back().position = position;
      index.chunks.back().indexRecords = connections.size();
    }
    reserveMessages(index, promised, 12);
    for (ChunkPlace &chunk : index.chunks) {
      file.at = chunk.position;
      headerViewAt(file);
      chunk.indexAt = file.at + 4 + numberAt(readAt(file, file.at, 4), 0, 4);
      file.at = chunk.indexAt;
      readChunkEntries(file, chunk.indexRecords, entries);
      chunk.firstTime = fileMessages(entries, index);
      entries.clear();
    }
  }
  for (uint32_t i = 0; i < index.chunks.size(); ++i)
    index.byFirstTime.push_back(i);
  std::stable_sort(index.byFirstTime.begin(), index.byFirstTime.end(), [&](uint32_t a, uint32_t b) {
    return index.chunks[a].firstTime < index.chunks[b].firstTime;
  });
  for (auto &connection : index.timesOf)
    putInOrder(connection.second);
}

// What reads the chunks, and the chunks held: each while the walk has messages
// of it to take, up to heldLimit bytes; past that the earliest read are let
// go, and read again into reread, one at a time, as the library reads all.
struct ChunkReader {
  rosbag::ChunkedFile file;
  std::unique_ptr<pluginlib::ClassLoader<rosbag::EncryptorBase>> loader;
  boost::shared_ptr<rosbag::EncryptorBase> encryptor;
  rosbag::Buffer decrypted;
  ChunkBytes stored;              // a compressed chunk's data as stored
  std::vector<ChunkBytes> spare;  // buffers of chunks let go, for the next ones
  std::deque<uint32_t> heldInOrder;
  size_t heldBytes = 0;
  ChunkBytes reread;
  uint32_t rereadChunk = UINT32_MAX;
};
static const size_t heldLimit = 256 << 20;

// Opens the bag's file for its chunks and, where the file header names an
// encryptor, loads it as the library does and hands it the same header: gpg
// is asked for the bag's key once more.
static void openChunks(const rosbag::Bag &bag, const BagIndex &index, ChunkReader &reader)
{
  if (index.version102)
    return;  // no chunks: records are read from the file
  reader.file.openRead(bag.getFileName());
  std::string encryptor = fieldOf(index.fileHeader, "encryptor");
  if (encryptor.empty() || encryptor == "rosbag/NoEncryptor")
    return;
  reader.loader.reset(
      new pluginlib::ClassLoader<rosbag::EncryptorBase>("rosbag_storage", "rosbag::EncryptorBase"));
  reader.encryptor = reader.loader->createInstance(encryptor);
  reader.encryptor->initialize(bag, "");
  ros::Header fields;
  std::string error;  // the header was read already
  fields.parse(reinterpret_cast<uint8_t *>(const_cast<char *>(index.fileHeader.data())),
               index.fileHeader.size(), error);
  reader.encryptor->readFieldsFromFileHeader(*fields.getValues());
  setlocale(LC_ALL, "C");  // gpgme's set-up takes the environment's
}

// Reads the records of chunk into bytes as the library would hold them, with
// its own decryptor and decompressor calls, which throw its own reasons. A bz2
// chunk ends where its data does, whatever its header claims: past that the
// library's buffer would hold an earlier chunk's bytes.
static void readChunk(BagIndex &index, ChunkReader &reader, const ChunkPlace &chunk,
                      ChunkBytes &bytes)
{
  BagFile &file = index.file;
  file.at = chunk.position;
  std::string header(headerViewAt(file));
  rosbag::ChunkHeader stored;
  stored.compression = fieldOf(header, "compression");
  stored.compressed_size = numberAt(readAt(file, file.at, 4), 0, 4);
  stored.uncompressed_size = numberField(header, "size", 4);
  bool none = stored.compression == "none";
  if (!none && stored.compression != "lz4" && stored.compression != "bz2")
    throw std::runtime_error("Unknown compression: " + stored.compression);
  inBagLibrary = 1;
  const char *data;
  uint32_t size = stored.compressed_size;
  if (reader.encryptor) {
    reader.file.seek(file.at + 4);
    reader.encryptor->decryptChunk(stored, reader.decrypted, reader.file);
    data = reinterpret_cast<const char *>(reader.decrypted.getData());
    size = reader.decrypted.getSize();
    if (none)
      memcpy(sizeFor(bytes, size), data, size);
  } else {
    char *into = sizeFor(none ? bytes : reader.stored, size);
    uint64_t got = readInto(file, file.at + 4, size, into);
    if (got < size)  // in the library's words
      throw std::runtime_error("Error reading from file: wanted " + std::to_string(size) +
                               " bytes, read " + std::to_string(got) + " bytes");
    data = into;
  }
  // The decompressors take their input as writable, and only read it.
  uint8_t *input = reinterpret_cast<uint8_t *>(const_cast<char *>(data));
  unsigned int claimed = stored.uncompressed_size, decompressed = claimed;
  if (stored.compression == "lz4") {
    reader.file.decompress(rosbag::compression::LZ4,
                           reinterpret_cast<uint8_t *>(sizeFor(bytes, claimed)), claimed, input,
                           size);
  } else if (stored.compression == "bz2") {
    char *into = sizeFor(bytes, claimed);
    if (BZ2_bzBuffToBuffDecompress(into, &decompressed, const_cast<char *>(data), size, 0, 0) !=
        BZ_OK)
      reader.file.decompress(rosbag::compression::BZ2, reinterpret_cast<uint8_t *>(into), claimed,
                             input, size);  // fails alike, with the library's reason
    bytes.size = decompressed;
  }
  inBagLibrary = 0;
}

// Where the walk comes to a listed message that cannot be read.
[[noreturn]] static void refuseDamagedRecord(const ChunkMessage &message, const std::string &type,
                                             const ChunkPlace &chunk)
{
  if (message.damage == RecordDamage::outside)
    throw std::runtime_error("the bag's index puts a " + type +
                             " message outside its chunk: damaged bag");
  if (message.damage == RecordDamage::claimsTooMuch)
    throw std::runtime_error("a " + type + " message claims " + std::to_string(message.dataSize) +
                             " bytes, more than its chunk holds: damaged bag");
  throw std::runtime_error(message.damage == RecordDamage::unreadable ? chunk.unreadable
                                                                      : indexDamaged);
}

// A message's data: from the file (format 1.2), or its chunk, held or read again.
static std::string_view messageData(const ChunkMessage &message, BagIndex &index,
                                    ChunkReader &reader)
{
  if (index.version102)
    return readAt(index.file, message.dataAt, message.dataSize);
  ChunkPlace &chunk = index.chunks[message.chunk];
  const ChunkBytes *bytes = &chunk.bytes;
  if (!chunk.held) {
    if (reader.rereadChunk != message.chunk) {
      reader.rereadChunk = UINT32_MAX;
      readChunk(index, reader, chunk, reader.reread);
      reader.rereadChunk = message.chunk;
    }
    bytes = &reader.reread;
  }
  // The chunk read again must be the chunk that was checked.
  if (message.dataAt > bytes->size || message.dataSize > bytes->size - message.dataAt)
    throw std::runtime_error(indexDamaged);
  return std::string_view(bytes->data.get() + message.dataAt, message.dataSize);
}

static void letGo(ChunkPlace &chunk, ChunkReader &reader)
{
  reader.heldBytes -= chunk.bytes.size;
  if (reader.spare.size() < 4)
    reader.spare.push_back(std::move(chunk.bytes));
  chunk.bytes = ChunkBytes();
  chunk.held = false;
}

// ---- The walk -----------------------------------------------------------
//
// The bag library's view keeps one cursor per connection in a vector sorted
// by the cursors' current times, latest first, so that the next message is at
// the back; after every message it advances the back cursor (or drops it when
// exhausted) and sorts the whole vector again with std::sort. At hundreds of
// connections that sort is nearly all of a listing's time. The walk keeps the
// same cursors in the same order, with the times from the bag's index, and
// relies on this: while no two cursors hold equal times the sorted order is
// unique, so the advanced cursor can be moved into place by a binary search;
// while any two are equal, the same std::sort with the same comparison of
// times alone runs on the same sequence, and so puts the ties where the view
// puts them. Each connection's messages come from a queue that the chunks
// fill as the walk reads them (below).

// A connection's place in the walk: the time of its next message (as
// StoredTimes keeps it) and its slot.
struct Cursor {
  uint64_t time;
  uint64_t slot;
};

// The cursors in the view's order, from place 0 (the latest) to count - 1
// (the next), in a ring whose size is a power of two: the advanced cursor
// goes where fewer cursors move to make room, and none move when it goes to
// the front, as it does on every message when connections take turns.
// While ties remain, the ring starts at 0, for std::sort.
struct CursorRing {
  std::vector<Cursor> ring;
  size_t head;  // the ring's index of place 0
  size_t count;
};

static Cursor &cursorAt(CursorRing &cursors, size_t place)
{
  return cursors.ring[(cursors.head + place) & (cursors.ring.size() - 1)];
}

static bool laterFirst(const Cursor &a, const Cursor &b)
{
  return a.time > b.time;
}

// Sorts the cursors as the view sorts its own, and counts the equal
// neighbours among them.
static size_t sortCursors(CursorRing &cursors)
{
  std::rotate(cursors.ring.begin(), cursors.ring.begin() + cursors.head, cursors.ring.end());
  cursors.head = 0;
  std::sort(cursors.ring.begin(), cursors.ring.begin() + cursors.count, laterFirst);
  size_t ties = 0;
  for (size_t i = 1; i < cursors.count; ++i)
    ties += cursors.ring[i - 1].time == cursors.ring[i].time;
  return ties;
}

// Moves the back cursor on to the time of its next message (or, when it is
// exhausted, drops it) and puts it where the view's sort puts it; ties counts
// the equal neighbours.
static void moveBackCursor(CursorRing &cursors, size_t &ties, bool exhausted, uint64_t next)
{
  size_t last = cursors.count - 1;
  if (last > 0 && cursorAt(cursors, last - 1).time == cursorAt(cursors, last).time)
    --ties;
  if (exhausted)
    --cursors.count;
  else
    cursorAt(cursors, last).time = next;
  if (ties == 0 && !exhausted) {
    Cursor moved = cursorAt(cursors, last);
    size_t place = 0;  // of the first cursor not later than moved
    for (size_t end = last; place < end;) {
      size_t middle = place + (end - place) / 2;
      if (cursorAt(cursors, middle).time > moved.time)
        place = middle + 1;
      else
        end = middle;
    }
    if (place == last || cursorAt(cursors, place).time != moved.time) {
      if (last - place <= place) {
        for (size_t i = last; i > place; --i)
          cursorAt(cursors, i) = cursorAt(cursors, i - 1);
      } else {
        // Place 0 moves back one in the ring: the cursors before place move up.
        cursors.head = (cursors.head - 1) & (cursors.ring.size() - 1);
        for (size_t i = 0; i < place; ++i)
          cursorAt(cursors, i) = cursorAt(cursors, i + 1);
      }
      cursorAt(cursors, place) = moved;
      return;
    }
  } else if (ties == 0) {
    return;  // the rest was sorted and has no ties: std::sort would keep it
  }
  ties = sortCursors(cursors);
}

enum Kind { unlisted, imuKind, cloudKind, fixKind, timeKind, velocityKind };

// Recognition by MD5 sum, as MessageInstance::instantiate tests it, once per
// connection rather than five times per message.
static Kind kindOf(const rosbag::ConnectionInfo &connection)
{
  using ros::message_traits::md5sum;
  const std::string &md5 = connection.md5sum;
  return md5 == md5sum<sensor_msgs::Imu>()              ? imuKind
         : md5 == md5sum<sensor_msgs::PointCloud2>()    ? cloudKind
         : md5 == md5sum<sensor_msgs::NavSatFix>()      ? fixKind
         : md5 == md5sum<sensor_msgs::TimeReference>()  ? timeKind
         : md5 == md5sum<geometry_msgs::TwistStamped>() ? velocityKind
                                                        : unlisted;
}

// A connection's messages from the chunks read so far, in the library's
// order: by stored time, then by the chunk's place in the index, then as the
// chunk's index lists them. From head on, the walk has yet to take them.
struct MessageQueue {
  std::vector<ChunkMessage> messages;
  size_t head = 0;
  size_t newFrom = SIZE_MAX;  // where the messages of the chunk being read start
};

static bool queuedBefore(const ChunkMessage &a, const ChunkMessage &b)
{
  return a.time < b.time || (a.time == b.time && a.chunk < b.chunk);
}

// Reads every chunk that holds a message stored at or before time, checks its
// records and queues its messages, before the walk takes any message stored
// then. Every message of a connection stored up to time is then queued, so
// the front of its queue is its next message. slotOf gives each walked
// connection's queue; the others' messages are never read.
static void readChunksUpTo(uint64_t time, BagIndex &index, ChunkReader &reader,
                           const std::unordered_map<uint32_t, size_t> &slotOf,
                           std::vector<MessageQueue> &queues)
{
  std::vector<IndexEntry> entries;
  std::vector<ChunkMessage> messages;
  std::vector<size_t> filled;  // the queues that the chunk being read fills
  for (; index.chunksRead < index.byFirstTime.size() &&
         index.chunks[index.byFirstTime[index.chunksRead]].firstTime <= time;
       ++index.chunksRead) {
    uint32_t place = index.byFirstTime[index.chunksRead];
    ChunkPlace &chunk = index.chunks[place];
    if (index.version102) {
      entries.swap(index.entries102);
      Records records = {nullptr, &index.file, chunk.indexAt};
      checkRecords(entries, &records, true, place, messages);
    } else {
      index.file.at = chunk.indexAt;
      readChunkEntries(index.file, chunk.indexRecords, entries);
      if (!reader.spare.empty()) {
        chunk.bytes = std::move(reader.spare.back());
        reader.spare.pop_back();
      }
      try {
        readChunk(index, reader, chunk, chunk.bytes);
        chunk.held = true;
      } catch (const std::exception &e) {
        inBagLibrary = 0;
        chunk.unreadable = failureText(e);
        chunk.bytes = ChunkBytes();
      }
      Records records = {chunk.bytes.data.get(), nullptr, chunk.bytes.size};
      checkRecords(entries, chunk.held ? &records : nullptr, false, place, messages);
    }
    const size_t *slot = nullptr;
    uint32_t slotFor = 0;  // the connection whose slot slot points to
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].time == 0)
        continue;
      if (!slot || slotFor != entries[i].connection) {
        auto found = slotOf.find(entries[i].connection);
        slot = found == slotOf.end() ? nullptr : &found->second;
        slotFor = entries[i].connection;
        if (!slot)
          continue;
      }
      MessageQueue &queue = queues[*slot];
      if (queue.newFrom == SIZE_MAX) {
        if (queue.head > 0 && queue.head * 2 >= queue.messages.size()) {
          queue.messages.erase(queue.messages.begin(), queue.messages.begin() + queue.head);
          queue.head = 0;
        }
        queue.newFrom = queue.messages.size();
        filled.push_back(*slot);
      }
      queue.messages.push_back(messages[i]);
      ++chunk.messagesLeft;
    }
    entries.clear();
    for (size_t filledSlot : filled) {
      MessageQueue &queue = queues[filledSlot];
      auto &queued = queue.messages;
      auto from = queued.begin() + queue.newFrom, head = queued.begin() + queue.head;
      if (!std::is_sorted(from, queued.end(), queuedBefore))
        std::stable_sort(from, queued.end(), queuedBefore);
      if (from != head && queuedBefore(*from, from[-1]))
        std::inplace_merge(head, from, queued.end(), queuedBefore);
      queue.newFrom = SIZE_MAX;
    }
    filled.clear();
    if (chunk.held) {
      reader.heldBytes += chunk.bytes.size;
      reader.heldInOrder.push_back(place);
      if (chunk.messagesLeft == 0)
        letGo(chunk, reader);
    }
    // The earliest read go first; those let go already are passed over.
    while (!reader.heldInOrder.empty() &&
           (!index.chunks[reader.heldInOrder.front()].held ||
            (reader.heldBytes > heldLimit && reader.heldInOrder.front() != place))) {
      ChunkPlace &earliest = index.chunks[reader.heldInOrder.front()];
      reader.heldInOrder.pop_front();
      if (earliest.held)
        letGo(earliest, reader);
    }
  }
}

void listBagMessages(const rosbag::Bag &bag, BagIndex &index)
{
  ChunkReader reader;
  inBagLibrary = 1;
  openChunks(bag, index, reader);
  // The connections in the order the full view takes them (by id): a query
  // that accepts none is asked about each in turn.
  std::vector<const rosbag::ConnectionInfo *> connections;
  rosbag::View(
      bag,
      [&](const rosbag::ConnectionInfo *connection) {
        connections.push_back(connection);
        return false;
      },
      ros::TIME_MIN, ros::TIME_MAX, false);
  inBagLibrary = 0;
  // A slot for each connection with messages, as the view holds a cursor.
  std::vector<const rosbag::ConnectionInfo *> slots;
  std::unordered_map<uint32_t, size_t> slotOf;
  std::vector<TimesReader> timesOf;
  std::vector<Kind> kinds;
  CursorRing cursors{{}, 0, 0};
  for (const rosbag::ConnectionInfo *connection : connections) {
    auto indexed = index.timesOf.find(connection->id);
    if (indexed == index.timesOf.end() || indexed->second.steps.empty())
      continue;
    timesOf.push_back({&indexed->second, 0, 0, 0});
    cursors.ring.push_back({readTime(timesOf.back()), slots.size()});
    slotOf[connection->id] = slots.size();
    slots.push_back(connection);
    kinds.push_back(kindOf(*connection));
  }
  cursors.count = cursors.ring.size();
  size_t ringSize = 1;
  while (ringSize < cursors.count)
    ringSize *= 2;
  cursors.ring.resize(ringSize);
  size_t ties = sortCursors(cursors);
  std::vector<MessageQueue> queues(slots.size());

  // Decoded in place, message after message: each decode sets every field.
  sensor_msgs::Imu imu_data;
  sensor_msgs::PointCloud2 lidar_data;
  sensor_msgs::NavSatFix gps_pos_data;
  sensor_msgs::TimeReference gps_pos_time;
  geometry_msgs::TwistStamped gps_vel_data;
  int64_t count = 0;
  while (cursors.count > 0) {
    const Cursor next = cursorAt(cursors, cursors.count - 1);
    size_t slot = next.slot;
    readChunksUpTo(next.time, index, reader, slotOf, queues);
    MessageQueue &queue = queues[slot];
    if (queue.head == queue.messages.size() || queue.messages[queue.head].time != next.time)
      throw std::runtime_error(indexDamaged);
    const ChunkMessage message = queue.messages[queue.head];
    if (++queue.head == queue.messages.size()) {
      queue.messages.clear();
      queue.head = 0;
    }
    if (kinds[slot] != unlisted) {
      const rosbag::ConnectionInfo &connection = *slots[slot];
      if (message.damage != RecordDamage::none)
        refuseDamagedRecord(message, connection.datatype, index.chunks[message.chunk]);
      std::string_view data = messageData(message, index, reader);
      switch (kinds[slot]) {
        case imuKind:
          putImuLine(count, connection, decoded(data, imu_data));
          break;
        case cloudKind:
          putCloudLine(count, connection, decodedCloud(data, connection.datatype, lidar_data));
          break;
        case fixKind:
          putFixLine(count, connection, decoded(data, gps_pos_data));
          break;
        case timeKind:
          putTimeLine(count, connection, decoded(data, gps_pos_time));
          break;
        case velocityKind:
          putVelocityLine(count, connection, decoded(data, gps_vel_data));
          break;
        case unlisted:
          break;
      }
    }
    ChunkPlace &chunk = index.chunks[message.chunk];
    if (--chunk.messagesLeft == 0 && chunk.held)
      letGo(chunk, reader);  // with its last message
    ++count;
    TimesReader &times = timesOf[slot];
    bool exhausted = times.next == times.times->steps.size();
    moveBackCursor(cursors, ties, exhausted, exhausted ? 0 : readTime(times));
  }
  if (index.leftOut > 0)
    throw std::runtime_error(std::to_string(index.leftOut) +
                             (index.leftOut == 1 ? " message" : " messages") +
                             " stored at time 0 not listed: the bag library does not read them");
}

// ---- Start-up, arguments and exit status -----------------------------------

// The usage or open-failure line; nothing here allocates, so that it holds
// when memory has run out. The reason may carry bytes from the bag.
static void putMessage(std::string_view start, std::string_view reason = "")
{
  put(start.data(), start.size());
  put(reason.data(), reason.size(), true);
  endLine();
}

// The read-failure line on stderr, after every listed line.
static void reportReadFailure(const std::string &start, const char *reason)
{
  int ignored;
  try {
    std::string line = start + reason;
    showControlBytes(&line[start.size()], line.size() - start.size());
    line += '\n';
    writeOut(failureOutput, line.data(), line.size(), ignored, false);
  } catch (const std::bad_alloc &) {
    std::string_view outOfMemory = "out of memory\n";
    writeOut(failureOutput, start.data(), start.size(), ignored, false);
    writeOut(failureOutput, outOfMemory.data(), outOfMemory.size(), ignored, false);
  }
}

// ---- Where the bag library's plugin loader looks -------------------------
//
// Constructing a rosbag::Bag builds a pluginlib loader for its encryptor
// plugins, which asks roslib's ros::package (rospack, in-process) for the
// rosbag_storage package's folder and plugin description: rospack crawls
// ROS_PACKAGE_PATH (all of /usr/share on Debian) and reads and writes a cache
// in ~/.ros, which can hang on a FIFO or a loop of links. Both answers are
// known when tarnwick is built, and these definitions stand in for roslib's
// in the whole process, the bag library's calls included: the dynamic linker
// looks in the executable first. pluginlib uses the folder only to see that
// the package exists and to look for the plugin library in it, so the answer
// is the folder of that library: found at once, it is loaded once, not tried
// and unloaded first.
namespace ros {
namespace package {
std::string getPath(const std::string &package_name)
{
  return package_name == "rosbag_storage" ? ROSBAG_STORAGE_PLUGIN_FOLDER : "";
}

void getPlugins(const std::string &package, const std::string &attribute,
                std::vector<std::string> &plugins, bool)
{
  if (package == "rosbag_storage" && attribute == "plugin")
    plugins.push_back(ROSBAG_STORAGE_PLUGINS);
}
}  // namespace package
}  // namespace ros

// While the bag library runs, stderr is /dev/null: its plugin loader prints
// its errors there, and the C library an assertion's text, but stderr must
// hold the tool's own failure line alone. Returns the real stderr, for that
// line.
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

// On some platforms the libraries that the bag library loads block SIGPIPE
// as they start, before main, and `| head` would then end in a write error
// rather than by the signal. How the parent handed SIGPIPE over (its action
// and whether it was blocked) is read from the executable's preinit array,
// which runs before any library's start-up, and put back in main.
static struct sigaction inheritedSigpipe;
static sigset_t inheritedMask;

static void readInheritedSigpipe()
{
  sigaction(SIGPIPE, nullptr, &inheritedSigpipe);
  sigprocmask(SIG_BLOCK, nullptr, &inheritedMask);
}

__attribute__((section(".preinit_array"),
               used)) static void (*const readSigpipeFirst)() = readInheritedSigpipe;

static void setUpSignals()
{
  sigaction(SIGPIPE, &inheritedSigpipe, nullptr);
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  sigprocmask(sigismember(&inheritedMask, SIGPIPE) ? SIG_BLOCK : SIG_UNBLOCK, &pipeSignal, nullptr);
  // Each left ignored when the parent ignored it: a background job of a
  // script should not die of a Ctrl-C meant for the script, nor a nohup job
  // of a hang-up.
  struct sigaction onStop = {};
  onStop.sa_handler = Stop;  // no SA_RESTART: a blocked write must see the stop
  for (int stop : stopSignals)
    sigaddset(&onStop.sa_mask, stop);
  for (int stop : stopSignals) {
    struct sigaction inherited;
    if (sigaction(stop, nullptr, &inherited) == 0 && inherited.sa_handler != SIG_IGN)
      sigaction(stop, &onStop, nullptr);
  }
  struct sigaction onAlarm = {};
  onAlarm.sa_handler = BreakStalledWrite;
  sigaction(SIGALRM, &onAlarm, nullptr);
  // A full file size limit then fails a write with EFBIG, reported like any
  // other write error, rather than killing the tool with a core dump.
  signal(SIGXFSZ, SIG_IGN);
}

int main(int argc, char **argv)
{
  // Where ros::init stood: it would take the remapping arguments away, but it
  // also creates ~/.ros/log, parses the ROS environment, sets parameters on
  // a master and ignores SIGPIPE, and aborts or hangs when any of that goes
  // wrong. Its rule for what it takes away is kept: every argument holding
  // ":=". Not even roscpp's removeROSArgs is called: linking roscpp loads
  // rosconsole, whose start-up runs a log4j.properties found in the working
  // directory (appenders that truncate files or write into stdout).
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i)
    if (!strstr(argv[i], ":="))
      args.push_back(argv[i]);

  setUpSignals();
  struct stat output;
  flushEachLine = isatty(STDOUT_FILENO);
  outputMayStall = fstat(STDOUT_FILENO, &output) != 0 || !S_ISREG(output.st_mode);

  if (args.size() <= 1) {
    bool hasName = !args.empty() && !args[0].empty();
    putMessage(" Usage : " + (hasName ? args[0] : "tarnwick") + " xxx.bag");
    flushLines();
    return usageOrInterrupted;
  }
  const std::string bagFileName = args[1];  // any length the system takes, so never cut
  const std::string openFailed = " Bag file open failed, " + bagFileName + ", msg = ";
  const std::string readFailed = " Bag file read failed, " + bagFileName + ", msg = ";

  // The library's own log lines would repeat its exception's text on
  // stderr, which must hold the one failure line alone.
  console_bridge::setLogLevel(console_bridge::CONSOLE_BRIDGE_LOG_NONE);
  reportFaultsAs(STDOUT_FILENO, bagOpenFailed, openFailed);
  startFaultReports();
  failureOutput = silenceStderr();

  // The index is read before the library opens the bag, from the same file,
  // so that an index the library would spend memory or time on is refused
  // first. Any other failure here waits for the library's open, whose own
  // failure comes first.
  int bagFd = open(bagFileName.c_str(), O_RDONLY | O_CLOEXEC);
  BagIndex index;
  std::string indexFailure;
  try {
    readBagIndex(bagFd, index);
  } catch (const std::exception &e) {
    indexFailure = failureText(e);
  }
  std::unique_ptr<rosbag::Bag> bag;
  std::string encryptor = fieldOf(index.fileHeader, "encryptor");
  if (!encryptor.empty() && encryptor != "rosbag/NoEncryptor" && !gnupgHomeExists()) {
    writeFailedStatus = bagOpenFailed;
    putMessage(openFailed, "the bag is encrypted (" + encryptor +
                               ") and there is no GnuPG home with a key to decrypt it");
    flushLines();
    return bagOpenFailed;
  }
  try {
    inBagLibrary = 1;
    bag.reset(new rosbag::Bag);
    if (index.refused.empty())
      bag->open(bagFileName, rosbag::bagmode::Read);
    inBagLibrary = 0;
    setlocale(LC_ALL, "C");  // an encrypted bag's gpgme set-up takes the environment's
  } catch (...) {
    inBagLibrary = 0;
    writeFailedStatus = bagOpenFailed;
    putMessage(openFailed, currentFailure());
    flushLines();
    return bagOpenFailed;
  }

  reportFaultsAs(failureOutput, bagReadFailed, readFailed);
  writeFailedLine = " Listing write failed, " + bagFileName + ", msg = ";
  writeFailedStatus = listingWriteFailed;
  try {
    if (!index.refused.empty() || !indexFailure.empty())
      throw std::runtime_error(index.refused.empty() ? indexFailure : index.refused);
    listBagMessages(*bag, index);
    // Not closed: the bag was only read, and closing would free the library's
    // index node by node (tens of milliseconds at a million messages); the
    // process's end gives it all back at once.
    bag.release();
  } catch (...) {
    // The listing so far stays intact on stdout; the reason goes to stderr.
    // Nothing runs after it: the bag's destructor would read the damaged bag
    // again.
    inBagLibrary = 0;
    lineSize = 0;
    flushLines();
    reportReadFailure(readFailed, currentFailure());
    _exit(bagReadFailed);
  }
  flushLines();
  // As the careful Unix tools do: an output that fails only when closed
  // (NFS, a closed descriptor) fails the listing too.
  if (close(STDOUT_FILENO) != 0 && errno != EINTR)
    listingWriteFailedWith(errno);
  return listedToTheEnd;
}
