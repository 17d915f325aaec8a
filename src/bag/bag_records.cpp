// The bag's bytes as its readers take them: reads at an offset, checked
// against the file's end; record headers and their fields, parsed as the
// bag library parses them; and the index records that follow a chunk.
// Every reader of the file calls here; nothing here calls a reader.
#include "bag/bag_records.h"

#include "bag/bag_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

const char indexDamaged[] = "the bag's index does not match its records: damaged bag";

// ---- The file ---------------------------------------------------------------

// Reads size bytes at offset, through a window of the file: the index comes
// in records of a few bytes each, thousands of them at many connections. The
// bytes stay until the thread's next call.
std::string_view readAt(const Source &file, uint64_t offset, uint64_t size)
{
  if (offset > file.size || size > file.size - offset)
    throw PastTheEnd();
  std::string_view bytes;
  if (!readWindow(file, offset, size, bytes))
    throw Refusal(indexDamaged, false);
  return bytes;
}

// ---- Record headers -----------------------------------------------------------
//
// A record header is a run of fields, each a 32-bit length and "name=value".
// The library parses it into a map, so the last field of a name is the one
// it keeps; it fails a field of over 1,000,000 bytes or without '='. It
// does not check a field's length against the header's end: where fewer
// than 4 bytes are left for the length, or the field runs past the end, it
// reads on into whatever memory lies there.

HeaderParse parseOf(std::string_view header)
{
  for (size_t at = 0; at < header.size();) {
    if (header.size() - at < 4)
      return HeaderParse::readsPast;
    uint64_t size = numberAt(header, at, 4);
    if (size > 1000000)
      return HeaderParse::fails;
    if (size > header.size() - at - 4)
      return HeaderParse::readsPast;
    if (!memchr(header.data() + at + 4, '=', size))
      return HeaderParse::fails;
    at += 4 + size;
  }
  return HeaderParse::whole;
}

void expectParses(std::string_view header)
{
  HeaderParse parse = parseOf(header);
  if (parse == HeaderParse::readsPast)
    throw LibraryReadsPast();
  if (parse == HeaderParse::fails)
    throw Refusal(indexDamaged, false);
}

// The values of the last fields of count names, in one pass (an index has
// hundreds of thousands of records at many connections); header parses.
void fieldsOf(std::string_view header, const std::string_view *names, size_t count,
              std::string_view *values, bool *found)
{
  std::fill(found, found + count, false);
  for (size_t at = 0; at < header.size();) {
    size_t size = numberAt(header, at, 4);
    const char *text = header.data() + at + 4;
    // A field's name ends at its first '=', and no name asked for holds one.
    for (size_t i = 0; i < count; ++i) {
      std::string_view name = names[i];
      if (size > name.size() && text[name.size()] == '=' &&
          memcmp(text, name.data(), name.size()) == 0) {
        values[i] = std::string_view(text + name.size() + 1, size - name.size() - 1);
        found[i] = true;
      }
    }
    at += 4 + size;
  }
}

bool fieldOf(std::string_view header, std::string_view name, std::string_view &value)
{
  bool found;
  fieldsOf(header, &name, 1, &value, &found);
  return found;
}

std::string textOrEmpty(std::string_view header, std::string_view name)
{
  std::string_view value;
  return fieldOf(header, name, value) ? std::string(value) : std::string();
}

// A field the library requires, of a size within [least, most].
std::string_view requiredField(std::string_view header, std::string_view name, size_t least,
                               size_t most)
{
  std::string_view value;
  if (!fieldOf(header, name, value) || value.size() < least || value.size() > most)
    throw Refusal(indexDamaged, false);
  return value;
}

uint64_t numberField(std::string_view header, std::string_view name, size_t size)
{
  return numberAt(requiredField(header, name, size, size), 0, size);
}

void expectOp(std::string_view header, uint8_t op)
{
  if (numberField(header, "op", 1) != op)
    throw Refusal(indexDamaged, false);
}

RecordHead recordAt(Source &file)
{
  uint64_t size = numberAt(readAt(file, file.at, 4), 0, 4);
  std::string_view bytes = readAt(file, file.at + 4, size + 4);
  file.at += 8 + size;
  RecordHead head = {bytes.substr(0, size), uint32_t(numberAt(bytes, size, 4))};
  expectParses(head.header);
  return head;
}

static bool knownConnection(const Recording &index, uint32_t id)
{
  auto byId = [](const Connection &c, uint32_t id) {
    return c.id < id;
  };
  auto found = std::lower_bound(index.connections.begin(), index.connections.end(), id, byId);
  return found != index.connections.end() && found->id == id;
}

// Reads the count entries of an index record's data, entrySize bytes each
// (seconds, nanoseconds, then the offset), as the library does: by the
// count, whatever the data length says. ros::Time normalises each time, and
// refuses one past its range; the library's open reports an entry at time 0
// with its connection's topic, which a connection it has no record of lacks
// (a bag read without its index knows its connections only later).
void readEntries(const Recording &index, Source &file, uint64_t count, size_t entrySize,
                 uint32_t connection, std::vector<IndexEntry> &entries)
{
  std::string_view bytes = readAt(file, file.at, count * entrySize);
  file.at += count * entrySize;
  for (size_t at = 0; at < bytes.size(); at += entrySize) {
    uint64_t time;
    if (!storedTime(numberAt(bytes, at, 4), numberAt(bytes, at + 4, 4), time) ||
        (time == 0 && !index.bag.version102 && !index.bag.unindexed.read &&
         !knownConnection(index, connection)))
      throw Refusal(indexDamaged, false);
    entries.push_back({connection, time, numberAt(bytes, at + 8, entrySize - 8)});
  }
}

void readChunkEntries(const Recording &index, const Piece &chunk, std::vector<IndexEntry> &entries)
{
  Source file = index.file;  // a read position of its own: chunks are read in jobs
  file.at = chunk.indexAt;
  static const std::string_view names[] = {"op", "ver", "conn", "count"};
  const size_t sizes[] = {1, 4, 4, 4};
  for (size_t i = 0; i < chunk.indexRecords; ++i) {
    RecordHead head = recordAt(file);
    std::string_view values[4];
    bool found[4];
    fieldsOf(head.header, names, 4, values, found);
    for (size_t field = 0; field < 4; ++field)
      if (!found[field] || values[field].size() != sizes[field])
        throw Refusal(indexDamaged, false);
    if (uint8_t(values[0][0]) != 0x04 || numberAt(values[1], 0, 4) != 1)
      throw Refusal(indexDamaged, false);
    readEntries(index, file, numberAt(values[3], 0, 4), 12, numberAt(values[2], 0, 4), entries);
  }
}
