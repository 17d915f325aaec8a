// Decoding ROS 2 messages from CDR. After the 4-byte encapsulation header,
// each primitive is aligned to its own size, counted from the header's end;
// a string is its length with its NUL, then its bytes (a length of 0, which
// some writers use, is an empty string); a sequence is its count, then its
// elements. The data may end in up to 3 bytes of padding.
#include "ros2/cdr.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

struct CdrReader {
  std::string_view data;  // past the encapsulation header
  size_t at = 0;
  bool bigEndian = false;
  const std::string *type;

  [[noreturn]] void fail(const char *what) const
  {
    throw std::runtime_error("a " + *type + " message " + what + " (" +
                             std::to_string(data.size() + 4) + " bytes of CDR): damaged data");
  }

  // The next size bytes, aligned to align.
  const char *take(size_t size, size_t align)
  {
    size_t padding = (align - at % align) % align;
    if (data.size() - at < padding || data.size() - at - padding < size)
      fail("ends before its fields do");
    at += padding;
    const char *bytes = data.data() + at;
    at += size;
    return bytes;
  }

  template <class T>
  T number()
  {
    const char *bytes = take(sizeof(T), sizeof(T));
    T value;
    if (!bigEndian) {
      memcpy(&value, bytes, sizeof(T));  // as this machine stores it
      return value;
    }
    char ordered[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i)
      ordered[i] = bytes[sizeof(T) - 1 - i];
    memcpy(&value, ordered, sizeof(T));
    return value;
  }

  // A count of field's elements of at least smallest bytes each, checked
  // against the bytes left: memory follows the data, never a claim.
  uint32_t count(size_t smallest, const char *field)
  {
    uint32_t elements = number<uint32_t>();
    if (elements > (data.size() - at) / smallest)
      fail((std::string("claims more elements than its data holds in its ") + field).c_str());
    return elements;
  }

  // A string ends with its NUL: one that does not was cut or overrun, and
  // its bytes would be listed as something it never held.
  std::string text(const char *field)
  {
    uint32_t size = count(1, field);
    const char *bytes = take(size, 1);
    if (size > 0 && bytes[size - 1] != '\0')
      fail((std::string("has a ") + field + " that does not end with its NUL").c_str());
    return std::string(bytes, size > 0 ? size - 1 : 0);  // the NUL is not the string's
  }

  void time(ros::Time &time)
  {
    time.sec = uint32_t(number<int32_t>());  // signed in ROS 2: the lines read it so
    time.nsec = number<uint32_t>();
  }

  void header(std_msgs::Header &header)
  {
    header.seq = 0;  // ROS 2 has none
    time(header.stamp);
    header.frame_id = text("header.frame_id");
  }

  void vector3(geometry_msgs::Vector3 &vector)
  {
    vector.x = number<double>();
    vector.y = number<double>();
    vector.z = number<double>();
  }

  template <size_t size>
  void doubles(boost::array<double, size> &values)
  {
    for (double &value : values)
      value = number<double>();
  }
};

// The reader past the encapsulation header: plain CDR, either byte order.
CdrReader readerOf(std::string_view data, const std::string &type)
{
  CdrReader reader{data.substr(std::min<size_t>(4, data.size())), 0, false, &type};
  if (data.size() < 4)
    reader.fail("is shorter than its encapsulation header");
  if (data[0] != 0 || (data[1] != 0 && data[1] != 1)) {
    char kind[8];
    snprintf(kind, sizeof kind, "%02x%02x", uint8_t(data[0]), uint8_t(data[1]));
    throw std::runtime_error("a " + type + " message in encapsulation 0x" + kind +
                             ", which tarnwick does not read (only plain CDR, XCDR1)");
  }
  reader.bigEndian = data[1] == 0;
  return reader;
}

void expectEnd(const CdrReader &reader)
{
  if (reader.data.size() - reader.at > 3)
    reader.fail("holds more than its fields and padding");
}

}  // namespace

void decodeCdr(std::string_view data, const std::string &type, sensor_msgs::Imu &message)
{
  CdrReader reader = readerOf(data, type);
  reader.header(message.header);
  message.orientation.x = reader.number<double>();
  message.orientation.y = reader.number<double>();
  message.orientation.z = reader.number<double>();
  message.orientation.w = reader.number<double>();
  reader.doubles(message.orientation_covariance);
  reader.vector3(message.angular_velocity);
  reader.doubles(message.angular_velocity_covariance);
  reader.vector3(message.linear_acceleration);
  reader.doubles(message.linear_acceleration_covariance);
  expectEnd(reader);
}

void decodeCdr(std::string_view data, const std::string &type, sensor_msgs::PointCloud2 &message)
{
  CdrReader reader = readerOf(data, type);
  reader.header(message.header);
  message.height = reader.number<uint32_t>();
  message.width = reader.number<uint32_t>();
  // A field of an empty name: its length, offset, datatype (padded), count.
  message.fields.resize(reader.count(4 + 4 + 4 + 4, "fields"));
  for (sensor_msgs::PointField &field : message.fields) {
    field.name = reader.text("field name");
    field.offset = reader.number<uint32_t>();
    field.datatype = reader.number<uint8_t>();
    field.count = reader.number<uint32_t>();
  }
  message.is_bigendian = reader.number<uint8_t>();
  message.point_step = reader.number<uint32_t>();
  message.row_step = reader.number<uint32_t>();
  reader.take(reader.count(1, "data"), 1);  // the points, which no line shows
  message.is_dense = reader.number<uint8_t>();
  expectEnd(reader);
}

void decodeCdr(std::string_view data, const std::string &type, sensor_msgs::NavSatFix &message)
{
  CdrReader reader = readerOf(data, type);
  reader.header(message.header);
  message.status.status = reader.number<int8_t>();
  message.status.service = reader.number<uint16_t>();
  message.latitude = reader.number<double>();
  message.longitude = reader.number<double>();
  message.altitude = reader.number<double>();
  reader.doubles(message.position_covariance);
  message.position_covariance_type = reader.number<uint8_t>();
  expectEnd(reader);
}

void decodeCdr(std::string_view data, const std::string &type, sensor_msgs::TimeReference &message)
{
  CdrReader reader = readerOf(data, type);
  reader.header(message.header);
  reader.time(message.time_ref);
  message.source = reader.text("source");
  expectEnd(reader);
}

void decodeCdr(std::string_view data, const std::string &type, geometry_msgs::TwistStamped &message)
{
  CdrReader reader = readerOf(data, type);
  reader.header(message.header);
  reader.vector3(message.twist.linear);
  reader.vector3(message.twist.angular);
  expectEnd(reader);
}
