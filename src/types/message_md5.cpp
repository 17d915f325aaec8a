// A message type's MD5 sum from its definition: the text that ROS hashes
// (constants, then fields, each embedded type replaced by its own sum), and
// MD5 itself, written from RFC 1321.
#include "types/message_md5.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

// ---- MD5 ---------------------------------------------------------------------

static uint32_t rotateLeft(uint32_t value, int bits)
{
  // The shift counts used here run from 4 to 23, so neither shift ever reaches the full 32 bits.
  return value << bits | value >> (32 - bits);
}

static std::string md5Hex(std::string_view text)
{
  // Each of the 64 constants is floor(|sin(i + 1)| * 2^32), built once on first call and shared by
  // later calls.
  static const std::array<uint32_t, 64> sines = [] {
    std::array<uint32_t, 64> k{};
    for (int i = 0; i < 64; ++i)
      k[i] = uint32_t(std::floor(std::fabs(std::sin(i + 1.0)) * 4294967296.0));
    return k;
  }();
  static const int shifts[4][4] = {
      {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
  // The padding appends 0x80, then zeros until the length is 56 mod 64, then the bit length in 8
  // little-endian bytes, giving whole 64-byte blocks: "abc" grows to 3 + 1 + 52 + 8 = 64 bytes
  // with bits = 24, and empty text still makes one block.
  std::string padded(text);
  padded += char(0x80);
  while (padded.size() % 64 != 56)
    padded += char(0);
  uint64_t bits = uint64_t(text.size()) * 8;
  for (int i = 0; i < 8; ++i)
    padded += char(bits >> (8 * i));
  uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  for (size_t block = 0; block < padded.size(); block += 64) {
    uint32_t words[16];
    for (int i = 0; i < 16; ++i) {
      const unsigned char *at = reinterpret_cast<const unsigned char *>(&padded[block + 4 * i]);
      // Words are read little-endian; going through unsigned char keeps high bytes from
      // sign-extending, and the top byte is widened to uint32_t before its shift into bit 31.
      words[i] = at[0] | at[1] << 8 | at[2] << 16 | uint32_t(at[3]) << 24;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    // There are four rounds of 16 steps, each with its own mixing function and word order: in
    // round 1 step i = 16 reads word (5 * 16 + 1) % 16 = 1.
    for (int i = 0; i < 64; ++i) {
      int round = i / 16;
      uint32_t mixed;
      int word;
      if (round == 0) {
        mixed = (b & c) | (~b & d);
        word = i;
      } else if (round == 1) {
        mixed = (d & b) | (~d & c);
        word = (5 * i + 1) % 16;
      } else if (round == 2) {
        mixed = b ^ c ^ d;
        word = (3 * i + 5) % 16;
      } else {
        mixed = c ^ (b | ~d);
        word = (7 * i) % 16;
      }
      // The four registers rotate one place per step, and only b takes the newly mixed value.
      uint32_t next = d;
      d = c;
      c = b;
      b += rotateLeft(a + mixed + sines[i] + words[word], shifts[round][i % 4]);
      a = next;
    }
    // Each block's result is added into the running state, so every block affects the sum.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
  }
  static const char hex[] = "0123456789abcdef";
  std::string sum;
  // Each state word gives its bytes lowest first as two lowercase hex digits, 32 characters in
  // all.
  for (uint32_t word : state)
    for (int byte = 0; byte < 4; ++byte) {
      unsigned value = word >> (8 * byte) & 0xff;
      sum += hex[value >> 4];
      sum += hex[value & 0xf];
    }
  return sum;
}

// ---- The text ROS hashes ---------------------------------------------------

static const char *const builtinTypes[] = {
    "int8",    "uint8",   "int16",  "uint16", "int32", "uint32", "int64", "uint64",
    "float32", "float64", "string", "bool",   "char",  "byte",   "time",  "duration"};

// A field's type without its array brackets.
static std::string_view bareType(std::string_view type)
{
  return type.substr(0, type.find('['));
}

static bool isBuiltin(std::string_view type)
{
  for (const char *builtin : builtinTypes)
    if (type == builtin)
      return true;
  return false;
}

// Python's str.strip(): ASCII whitespace off both ends.
static std::string_view stripped(std::string_view text)
{
  // This is the same six-character set as the whitespace Python strips by default.
  const char *space = " \t\n\r\v\f";
  size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos)
    return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// The line's words between single spaces, each stripped, empty ones left out.
static std::vector<std::string_view> words(std::string_view line)
{
  std::vector<std::string_view> found;
  // Running to at == size lets a trailing word with no space after it be read too.
  for (size_t at = 0; at <= line.size();) {
    size_t end = std::min(line.find(' ', at), line.size());
    std::string_view word = stripped(line.substr(at, end - at));
    if (!word.empty())
      found.push_back(word);
    at = end + 1;
  }
  return found;
}

struct Definitions {
  std::map<std::string, std::string_view, std::less<>> textOf;  // by full type name
  std::map<std::string, std::string, std::less<>> md5Of;
};

static std::string md5Of(Definitions &definitions, std::string_view type, int depth);

// The text hashed for type, whose definition is text; false where a line
// does not parse or an embedded type is missing.
static bool md5Text(Definitions &definitions, std::string_view type, std::string_view text,
                    int depth, std::string &hashed)
{
  // The package is the text before the first '/', or empty for a name without one.
  std::string package(
      type.substr(0, type.find('/') == std::string_view::npos ? 0 : type.find('/')));
  std::string constants, fields;
  for (size_t at = 0; at <= text.size();) {
    size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // A '#' and everything after it is dropped before a line is classed.
    std::string_view clean = stripped(line.substr(0, line.find('#')));
    if (clean.empty())
      continue;
    std::vector<std::string_view> parts = words(clean);
    // Any '=' makes the line a constant, whatever its position.
    if (clean.find('=') != std::string_view::npos) {
      std::string_view name, value;
      if (parts[0] == "string") {
        // Everything after '=' is the value, comments and all.
        size_t equals = line.find('=');
        size_t space = line.find(' ');
        if (space == std::string_view::npos || space + 1 > equals)
          return false;
        // The name is cut from the raw line between its first space and the '='.
        name = line.substr(space + 1, equals - space - 1);
        value = stripped(line.substr(equals + 1));
      } else {
        // For "int32 X = 5" the words after the type join as "X = 5", which has exactly one '=',
        // so "int32 X=5" is written.
        std::string rest;
        for (size_t i = 1; i < parts.size(); ++i)
          rest += (i > 1 ? " " : "") + std::string(parts[i]);
        size_t equals = rest.find('=');
        if (equals == std::string::npos || rest.find('=', equals + 1) != std::string::npos)
          return false;
        constants += std::string(parts[0]) + " " + std::string(stripped(rest.substr(0, equals))) +
                     "=" + std::string(stripped(rest.substr(equals + 1))) + "\n";
        continue;
      }
      constants +=
          std::string(parts[0]) + " " + std::string(name) + "=" + std::string(value) + "\n";
      continue;
    }
    // A field line must be exactly a type and a name.
    if (parts.size() != 2)
      return false;
    std::string fieldType(parts[0]);
    if (fieldType == "Header")
      fieldType = "std_msgs/Header";
    else if (fieldType.find('/') == std::string::npos && !isBuiltin(bareType(fieldType)))
      fieldType = package + "/" + fieldType;
    if (isBuiltin(bareType(fieldType))) {
      // Built-in fields keep their array brackets in the hashed text, as "uint8[16] id".
      fields += fieldType + " " + std::string(parts[1]) + "\n";
    } else {
      // An embedded type is hashed without its brackets, and its sum stands where the type name
      // stood.
      std::string embedded = md5Of(definitions, bareType(fieldType), depth + 1);
      if (embedded.empty())
        return false;
      fields += embedded + " " + std::string(parts[1]) + "\n";
    }
  }
  // Constants always come before fields, whatever their order in the definition, and the last
  // newline is dropped.
  hashed = std::string(stripped(constants + fields));
  return true;
}

// A type's sum, once computed; empty where it cannot be.
static std::string md5Of(Definitions &definitions, std::string_view type, int depth)
{
  // Failed types are cached too, as an empty sum, so each type name is resolved at most once.
  auto known = definitions.md5Of.find(type);
  if (known != definitions.md5Of.end())
    return known->second;
  auto text = definitions.textOf.find(type);
  if (text == definitions.textOf.end()) {
    // Older definitions embed Header as roslib/Header: the one type of the
    // same short name stands in for it.
    std::string_view shortName = type.substr(type.rfind('/') + 1);
    int found = 0;
    for (auto candidate = definitions.textOf.begin(); candidate != definitions.textOf.end();
         ++candidate) {
      std::string_view name = candidate->first;
      if (name.substr(name.rfind('/') + 1) == shortName && name.find('/') != std::string::npos &&
          ++found == 1)
        text = candidate;
    }
    // No match, or more than one match, leaves the type without text.
    if (found != 1)
      text = definitions.textOf.end();
  }
  std::string hashed, sum;
  // A type that embeds itself, however deeply, has no sum.
  if (text != definitions.textOf.end() && depth < 64 &&
      md5Text(definitions, type, text->second, depth, hashed))
    sum = md5Hex(hashed);
  // The result is stored under the name as asked, so a fallback name gets its own entry.
  definitions.md5Of.emplace(type, sum);
  return sum;
}

std::string definitionMd5(std::string_view type, std::string_view definition)
{
  // A section break is a line of exactly 80 '=' characters, followed by a "MSG: package/Type" line
  // naming the next section.
  static const std::string separator(80, '=');
  Definitions definitions;
  std::string_view name = type, rest = definition;
  for (;;) {
    // The next separator line, where the text after it names a type.
    size_t at = 0, found = std::string_view::npos;
    while ((at = rest.find(separator, at)) != std::string_view::npos) {
      bool startsLine = at == 0 || rest[at - 1] == '\n';
      size_t after = at + separator.size();
      // A run of '=' inside a longer line is skipped, so a 90-character row does not split the
      // text.
      if (startsLine && (after == rest.size() || rest[after] == '\n' || rest[after] == '\r')) {
        found = at;
        break;
      }
      at = after;
    }
    // The first section belongs to the type asked about; for a name that repeats, emplace keeps
    // the first text.
    definitions.textOf.emplace(std::string(name), rest.substr(0, found));
    if (found == std::string_view::npos)
      break;
    rest = rest.substr(found + separator.size());
    // The search starts at 1 to step past the newline ending the separator line; a separator at
    // the very end leaves an empty header and so gives "".
    size_t lineEnd = rest.find('\n', 1);
    std::string_view header = stripped(rest.substr(0, lineEnd));
    if (header.compare(0, 4, "MSG:") != 0)
      return "";
    name = stripped(header.substr(4));
    rest = lineEnd == std::string_view::npos ? std::string_view() : rest.substr(lineEnd + 1);
  }
  return md5Of(definitions, type, 0);
}
