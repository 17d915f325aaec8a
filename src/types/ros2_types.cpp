// Recognising ROS 2 types by structure. A definition is expanded into one
// string, each nested type's fields in place of its name, and compared with
// the expansion of the standard definition: a copy under another name
// matches, a namesake with other fields does not.
#include "types/ros2_types.h"

#include <geometry_msgs/TwistStamped.h>
#include <sensor_msgs/Imu.h>
#include <sensor_msgs/NavSatFix.h>
#include <sensor_msgs/PointCloud2.h>
#include <sensor_msgs/TimeReference.h>

#include <map>
#include <vector>

namespace {

// The standard types as ROS 2 defines them (comments and constants left
// out, which recognition ignores), each with the types it embeds.
const char header[] =
    "================================================================================\n"
    "MSG: std_msgs/msg/Header\n"
    "builtin_interfaces/Time stamp\n"
    "string frame_id\n"
    "================================================================================\n"
    "MSG: builtin_interfaces/msg/Time\n"
    "int32 sec\n"
    "uint32 nanosec\n";
// Appended after header wherever a type embeds Vector3; sectionsOf keys each section by its MSG:
// name, so the order of the appended sections does not change the expansion.
const char vector3[] =
    "================================================================================\n"
    "MSG: geometry_msgs/msg/Vector3\n"
    "float64 x\n"
    "float64 y\n"
    "float64 z\n";

// One recognised type: ros2TypeMd5 returns md5 when a recording's expanded definition equals
// structure, or its RIHS01 hash equals hash, or its name equals name.
struct Standard {
  const char *name;  // package/Name, as ROS 1 and early rosbag2 name it
  std::string definition;
  const char *hash;  // RIHS01, as rosidl computes it
  const char *md5;   // the ROS 1 type's
  // Empty in the table below; standards() fills it on its first call.
  std::string structure;
};

// Declared ahead because standards() expands its definitions before expand is defined.
bool structureOf(std::string_view type, std::string_view definition, std::string &structure);

const std::vector<Standard> &standards()
{
  using ros::message_traits::md5sum;
  // A function-local static, so the table is built on the first call; each md5 comes from the ROS
  // 1 message traits of the matching compiled type.
  static std::vector<Standard> all = {
      {"sensor_msgs/Imu",
       std::string("std_msgs/Header header\n"
                   "geometry_msgs/Quaternion orientation\n"
                   "float64[9] orientation_covariance\n"
                   "geometry_msgs/Vector3 angular_velocity\n"
                   "float64[9] angular_velocity_covariance\n"
                   "geometry_msgs/Vector3 linear_acceleration\n"
                   "float64[9] linear_acceleration_covariance\n") +
           header + vector3 +
           "================================================================================\n"
           "MSG: geometry_msgs/msg/Quaternion\n"
           "float64 x 0\n"
           "float64 y 0\n"
           "float64 z 0\n"
           "float64 w 1\n",
       "RIHS01_7d9a00ff131080897a5ec7e26e315954b8eae3353c3f995c55faf71574000b5b",
       md5sum<sensor_msgs::Imu>(),
       {}},
      {"sensor_msgs/PointCloud2",
       std::string("std_msgs/Header header\n"
                   "uint32 height\n"
                   "uint32 width\n"
                   "PointField[] fields\n"
                   "bool is_bigendian\n"
                   "uint32 point_step\n"
                   "uint32 row_step\n"
                   "uint8[] data\n"
                   "bool is_dense\n") +
           header +
           "================================================================================\n"
           "MSG: sensor_msgs/msg/PointField\n"
           "uint8 INT8 = 1\n"
           "string name\n"
           "uint32 offset\n"
           "uint8 datatype\n"
           "uint32 count\n",
       "RIHS01_9198cabf7da3796ae6fe19c4cb3bdd3525492988c70522628af5daa124bae2b5",
       md5sum<sensor_msgs::PointCloud2>(),
       {}},
      {"sensor_msgs/NavSatFix",
       std::string("std_msgs/Header header\n"
                   "NavSatStatus status\n"
                   "float64 latitude\n"
                   "float64 longitude\n"
                   "float64 altitude\n"
                   "float64[9] position_covariance\n"
                   "uint8 position_covariance_type\n") +
           header +
           "================================================================================\n"
           "MSG: sensor_msgs/msg/NavSatStatus\n"
           "int8 status\n"
           "uint16 service\n",
       "RIHS01_62223ab3fe210a15976021da7afddc9e200dc9ec75231c1b6a557fc598a65404",
       md5sum<sensor_msgs::NavSatFix>(),
       {}},
      {"sensor_msgs/TimeReference",
       std::string("std_msgs/Header header\n"
                   "builtin_interfaces/Time time_ref\n"
                   "string source\n") +
           header,
       "RIHS01_dd66e84cf40bbb5d5a40472e6ecf2675a031334d4c426abdb2ad41801a8efc99",
       md5sum<sensor_msgs::TimeReference>(),
       {}},
      {"geometry_msgs/TwistStamped",
       std::string("std_msgs/Header header\n"
                   "Twist twist\n") +
           header + vector3 +
           "================================================================================\n"
           "MSG: geometry_msgs/msg/Twist\n"
           "Vector3 linear\n"
           "Vector3 angular\n",
       "RIHS01_5f0fcd4f81d5d06ad9b4c4c63e3ea51b82d6ae4d0558f1d475229b1121db6f64",
       md5sum<geometry_msgs::TwistStamped>(),
       {}},
  };
  // A static's initialiser runs once, so each standard's definition is expanded into its structure
  // only on the first call, with the standard's own name as the top section.
  static const bool expanded = [] {
    for (Standard &standard : all)
      structureOf(standard.name, standard.definition, standard.structure);
    return true;
  }();
  (void)expanded;
  return all;
}

// "pkg/msg/Name" as "pkg/Name", which early rosbag2 and ROS 1 write.
std::string withoutMsg(std::string_view name)
{
  // Only the first "/msg/" is cut, keeping its final slash: "sensor_msgs/msg/Imu" gives slash 11,
  // then "sensor_msgs" + "/Imu". A name without "/msg/" comes back unchanged.
  size_t slash = name.find("/msg/");
  if (slash == std::string_view::npos)
    return std::string(name);
  return std::string(name.substr(0, slash)) + std::string(name.substr(slash + 4));
}

bool isPrimitive(std::string_view type)
{
  static const char *const primitives[] = {"bool",   "byte",  "char",  "float32", "float64",
                                           "int8",   "uint8", "int16", "uint16",  "int32",
                                           "uint32", "int64", "uint64"};
  for (const char *primitive : primitives)
    if (type == primitive)
      return true;
  // A prefix test, so bounded strings such as "string<=10" also count as primitive.
  return type.substr(0, 6) == "string" || type.substr(0, 7) == "wstring";
}

std::string_view trimmed(std::string_view text)
{
  size_t start = text.find_first_not_of(" \t\r");
  if (start == std::string_view::npos)
    return {};
  // Strips spaces, tabs and CR from both ends: " a b \r" gives "a b"; an all-blank line gives an
  // empty view.
  return text.substr(start, text.find_last_not_of(" \t\r") + 1 - start);
}

// A definition's types by name (package/Name): each one's field lines.
using Sections = std::map<std::string, std::vector<std::string_view>>;

Sections sectionsOf(std::string_view type, std::string_view definition)
{
  Sections sections;
  // The first section is the type's own text; a pointer into the map stays valid because std::map
  // never moves its nodes on insert.
  std::vector<std::string_view> *fields = &sections[withoutMsg(type)];
  bool nameNext = false;
  while (!definition.empty()) {
    size_t end = definition.find('\n');
    std::string_view line = definition.substr(0, end);
    // A last line without a newline is taken whole and ends the loop.
    definition = end == std::string_view::npos ? "" : definition.substr(end + 1);
    // Everything from '#' on is a comment, so comment-only lines become empty and are skipped.
    line = trimmed(line.substr(0, line.find('#')));
    if (line.empty())
      continue;
    // A line of three or more '=' only arms the next "MSG:" line; a "MSG:" line without it is kept
    // as a field line.
    if (line.find_first_not_of('=') == std::string_view::npos && line.size() >= 3) {
      nameNext = true;
    } else if (nameNext && line.substr(0, 4) == "MSG:") {
      // A name given twice reuses its section, so the fields of both are appended together.
      fields = &sections[withoutMsg(trimmed(line.substr(4)))];
      nameNext = false;
    } else {
      fields->push_back(line);
    }
  }
  return sections;
}

// The structure of the type named name (package/Name): each field's type
// (nested types expanded) and name, constants and defaults left out; false
// where a type it embeds is missing, or embeds itself.
bool expand(const Sections &sections, const std::string &name, int depth, std::string &out)
{
  auto found = sections.find(name);
  // A missing section fails, and depth past 32 stops a type that embeds itself from recursing
  // without end.
  if (found == sections.end() || depth > 32)
    return false;
  // The package resolves unqualified nested types: in geometry_msgs/Twist, "Vector3 linear"
  // becomes geometry_msgs/Vector3.
  std::string package = name.substr(0, name.find('/'));
  out += '{';
  for (std::string_view line : found->second) {
    size_t space = line.find_first_of(" \t");
    // A field line needs a type, then whitespace, then a name.
    if (space == std::string_view::npos)
      return false;
    std::string_view type = line.substr(0, space);
    std::string_view rest = trimmed(line.substr(space));
    std::string_view field = rest.substr(0, rest.find_first_of(" \t="));
    std::string_view after = trimmed(rest.substr(field.size()));
    // The name ends at whitespace or '='. For "uint8 INT8 = 1" what follows starts with '=', so
    // the line is skipped; a default such as "float64 w 1" leaves "1", so the field is kept and
    // its value is never written.
    if (!after.empty() && after[0] == '=')
      continue;  // a constant
    // "float64[9]" splits into base "float64" and array "[9]"; "PointField[]" into "PointField"
    // and "[]". The suffix follows the primitive or the nested braces.
    std::string_view base = type.substr(0, type.find('['));
    std::string_view array = type.substr(base.size());
    if (isPrimitive(base)) {
      out += base;
    } else {
      std::string nested = withoutMsg(base);
      if (nested.find('/') == std::string::npos) {
        std::string local = package + "/" + nested;
        // An unqualified name takes the local package unless it is "Header" with no local section,
        // which becomes std_msgs/Header: in sensor_msgs/PointCloud2, "PointField" gives
        // sensor_msgs/PointField.
        nested = sections.count(local) || nested != "Header" ? local : "std_msgs/Header";
      }
      if (!expand(sections, nested, depth + 1, out))
        return false;
    }
    out += array;
    out += ' ';
    // Only types and field names go into the structure, never type names: TimeReference gives
    // "{{{int32 sec;uint32 nanosec;} stamp;string frame_id;} header;{int32 sec;uint32 nanosec;}
    // time_ref;string source;}".
    out += field;
    out += ';';
  }
  out += '}';
  return true;
}

bool structureOf(std::string_view type, std::string_view definition, std::string &structure)
{
  return expand(sectionsOf(type, definition), withoutMsg(type), 0, structure);
}

}  // namespace

std::string ros2TypeMd5(std::string_view type, std::string_view definitionEncoding,
                        std::string_view definition, std::string_view hash)
{
  std::string structure;
  // The definition counts only for the "ros2msg" or "msg" encodings, when it is not blank and
  // every embedded type expands.
  bool defined = (definitionEncoding == "ros2msg" || definitionEncoding == "msg") &&
                 !trimmed(definition).empty() && structureOf(type, definition, structure);
  // Every branch below depends only on the recording, so one rule holds for all standards: a
  // definition that matches none gives "" without the hash being tried, and an RIHS01 hash that
  // matches none gives "" without the name being tried.
  for (const Standard &standard : standards()) {
    if (defined) {
      if (structure == standard.structure)
        return standard.md5;
    } else if (hash.substr(0, 7) == "RIHS01_") {
      if (hash == standard.hash)
        return standard.md5;
    } else if (withoutMsg(type) == standard.name) {
      return standard.md5;
    }
  }
  return "";
}
