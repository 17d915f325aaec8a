// The bag's bytes as its readers take them: reads at an offset, record
// headers and their fields, and a chunk's index records. Any thread may
// read; each read position is its caller's own.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "recording/recording.h"

// Why tarnwick does not read a file as a bag. The library's open is asked
// for its verdict unless libraryOpensIt: tarnwick has read every record that
// the library's open reads and found only what it refuses and the library
// does not.
struct Refusal : std::runtime_error {
  bool libraryOpensIt;
  Refusal(const std::string &reason, bool libraryOpens)
      : std::runtime_error(reason), libraryOpensIt(libraryOpens)
  {
  }
};

// A read past the file's end: where the index runs there, the file was cut.
struct PastTheEnd : Refusal {
  PastTheEnd() : Refusal("the bag's index does not match its records: damaged bag", false) {}
};

// A header that the library's open parses past its end: what it reads there
// is not the bag's, and its verdict may differ from run to run, so tarnwick
// gives its own and does not ask.
struct LibraryReadsPast : Refusal {
  LibraryReadsPast()
      : Refusal(
            "a record header's field runs past the header's end, where the bag library "
            "reads memory that is not the bag's: damaged bag",
            false)
  {
  }
};

extern const char indexDamaged[];

// The bag's bytes: size at offset, through a window that lasts until the
// next call (throws a Refusal past the file's end).
std::string_view readAt(const Source &file, uint64_t offset, uint64_t size);

// A stored time as ros::Time makes it of seconds and nanoseconds (the
// nanoseconds past a second carried into the seconds), packed to compare as
// it does; false where it refuses one past its range.
inline bool storedTime(uint64_t sec, uint64_t nsec, uint64_t &time)
{
  sec += nsec / 1000000000;
  time = sec << 32 | nsec % 1000000000;
  return sec <= UINT32_MAX;
}

// A record header as the library's parse reads it: each field inside it, at
// most 1,000,000 bytes, with an '='; or one the library fails; or one whose
// field runs past its end. expectParses refuses all but a whole one (a
// LibraryReadsPast for the last). fieldOf: the value of the last field of a
// name, if any.
enum class HeaderParse { whole, fails, readsPast };
HeaderParse parseOf(std::string_view header);
inline bool parses(std::string_view header)
{
  return parseOf(header) == HeaderParse::whole;
}
void expectParses(std::string_view header);
bool fieldOf(std::string_view header, std::string_view name, std::string_view &value);
void fieldsOf(std::string_view header, const std::string_view *names, size_t count,
              std::string_view *values, bool *found);

// A field the library requires, of a size within [least, most] (a refusal
// where it is missing); one that may be missing, as text; a number of size
// bytes; the op field, which must be op.
std::string_view requiredField(std::string_view header, std::string_view name, size_t least = 1,
                               size_t most = SIZE_MAX);
std::string textOrEmpty(std::string_view header, std::string_view name);
uint64_t numberField(std::string_view header, std::string_view name, size_t size);
void expectOp(std::string_view header, uint8_t op);

// A record at the read position: its header, which must parse, and the
// 32-bit length after it (its data's, or a connection header's). The view
// lasts until the next read.
struct RecordHead {
  std::string_view header;
  uint32_t dataSize;
};
RecordHead recordAt(Source &file);

// Reads count index entries of entrySize bytes at file's read position,
// under connection, as the library's open reads them.
void readEntries(const Recording &index, Source &file, uint64_t count, size_t entrySize,
                 uint32_t connection, std::vector<IndexEntry> &entries);

// Reads the index records that follow a chunk's data.
void readChunkEntries(const Recording &index, const Piece &chunk, std::vector<IndexEntry> &entries);
