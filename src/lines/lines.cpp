// Lines and numbers: the five layouts of a listing line, and numbers
// converted to the digits printf gives in the C locale, at a fraction of its
// cost.
#include "lines/lines.h"

#include "output/output.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

// The widest gap and padding around a field of a listing.
static const size_t maxWidth = 32;

// Each field below is written with the spaces that precede it in its line's
// format ("  %-20s", " %12.6lf"): one reservation of room per field.

// Like printf's "<gap spaces>%-<width>s" for a string from the bag: its
// bytes up to the first NUL, control bytes shown, padded on the right.
static void putLeft(const std::string &text, size_t gap, size_t width)
{
  size_t size = strnlen(text.c_str(), text.size());
  size_t pad = size < width ? width - size : 0;
  char *out = lineEnd(maxWidth + size + maxWidth);
  memset(out, ' ', maxWidth);  // a fixed size is two stores, not a call
  memcpy(out + gap, text.c_str(), size);
  showControlBytes(out + gap, size);
  memset(out + gap + size, ' ', maxWidth);
  lines->lineSize += gap + size + pad;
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
  lines->lineSize += pad + size;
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
  lines->lineSize += end;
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

// A stamp in seconds, as ros::Time::toSec gives it; ROS 2's seconds are
// signed.
static double secondsOf(const ros::Time &stamp, const Connection &connection)
{
  if (connection.encoding == Encoding::cdr)
    return double(int32_t(stamp.sec)) + 1e-9 * double(stamp.nsec);
  return stamp.toSec();
}

// "%20ld  %25.10lf  %-20s  %-20s"
static void putPrefix(int64_t count, const ros::Time &stamp, const Connection &connection)
{
  putCount(count, 0, 20);
  putFixed(secondsOf(stamp, connection), 2, 25, 10);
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

void putImuLine(int64_t count, const Connection &connection, const sensor_msgs::Imu &imu)
{
  putPrefix(count, imu.header.stamp, connection);
  putValues<12, 6>({imu.orientation.w, imu.orientation.x, imu.orientation.y, imu.orientation.z,
                    imu.angular_velocity.x, imu.angular_velocity.y, imu.angular_velocity.z,
                    imu.linear_acceleration.x, imu.linear_acceleration.y,
                    imu.linear_acceleration.z});
  endLine();
}

void putCloudLine(int64_t count, const Connection &connection,
                  const sensor_msgs::PointCloud2 &cloud)
{
  putPrefix(count, cloud.header.stamp, connection);
  putCount(cloud.fields.size(), 2, 0);
  for (uint64_t ifield = 0; ifield < cloud.fields.size(); ++ifield)
    putLeft(cloud.fields[ifield].name, 2, 0);
  endLine();
}

void putFixLine(int64_t count, const Connection &connection, const sensor_msgs::NavSatFix &fix)
{
  putPrefix(count, fix.header.stamp, connection);
  putValues<13, 8>({fix.latitude, fix.longitude, fix.altitude});
  endLine();
}

void putTimeLine(int64_t count, const Connection &connection, const sensor_msgs::TimeReference &ref)
{
  putPrefix(count, ref.header.stamp, connection);
  putFixed(secondsOf(ref.time_ref, connection), 1, 13, 8);
  putLeft(ref.source, 1, 0);
  endLine();
}

void putVelocityLine(int64_t count, const Connection &connection,
                     const geometry_msgs::TwistStamped &vel)
{
  const geometry_msgs::Twist &twist = vel.twist;
  putPrefix(count, vel.header.stamp, connection);
  putValues<13, 8>({twist.linear.x, twist.linear.y, twist.linear.z, twist.angular.x,
                    twist.angular.y, twist.angular.z});
  endLine();
}
