// Where a recording's bytes come from: a source, read at an offset by any
// thread. Readers and the SQLite VFS read through it alone.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

// An object on a server.
struct Remote;

// An open source: a local file's descriptor, or an object on a server, and
// its size. serial tells sources apart (a closed file's descriptor is
// reused); at is a reader's own read position.
struct Source {
  int fd = -1;
  std::shared_ptr<const Remote> remote;
  uint64_t size = 0;
  uint64_t at = 0;
  uint64_t serial = 0;
};

// A read that failed for a reason other than the bytes (the system's or a
// server's): the text names the source and the reason, never damage.
struct SourceFailure : std::runtime_error {
  std::string reason;  // without the name
  SourceFailure(const std::string &name, const std::string &why)
      : std::runtime_error(name + ": " + why), reason(why)
  {
  }
};

// Reads source from its start, one call after another, as ReadNext does:
// how many bytes, 0 at its end, -1 where a read fails (failure, where
// given, gets why).
struct SequentialRead {
  const Source &source;
  std::string *failure;
  uint64_t at = 0;
  int64_t operator()(char *into, size_t size);
};

// Opens path (a local file, or an http://, https:// or s3:// URL) read-only as
// source; false where it cannot, with the reason in openFailure().
bool openSource(const std::string &path, Source &source);

// Why this thread's last openSource failed: the system's reason, or the
// server's.
std::string openFailure();

inline bool isOpen(const Source &source)
{
  return source.fd >= 0 || source.remote;
}

// Lets go of source; reads after it fail.
void closeSource(Source &source);

// Reads size bytes at offset into into; returns how many there were.
uint64_t readInto(const Source &source, uint64_t offset, uint64_t size, char *into);

// Size bytes at offset through a window of the source, which lasts until
// the thread's next call: small reads of records that lie close together
// cost one read. False where the source ends first.
bool readWindow(const Source &source, uint64_t offset, uint64_t size, std::string_view &bytes);

// Where size bytes at offset of source were fetched ahead from a server,
// in a buffer of their own that starts with them: that buffer and its
// capacity, in place of data and capacity's. False where they were not (a
// local file's never are).
bool takeFetched(const Source &source, uint64_t offset, uint64_t size,
                 std::unique_ptr<char[]> &data, uint64_t &capacity);

// Whether path begins with magic.
bool sourceStartsWith(const std::string &path, std::string_view magic);

// The reason a source could not be opened or read, as the system gives it
// ("Too many open files", "Permission denied"): never damage.
std::string systemReason(int error);

// A little-endian number of size bytes at at, as bags and MCAP files store
// them. Inline: every field and index entry is read through it.
inline uint64_t numberAt(std::string_view bytes, size_t at, size_t size)
{
  uint64_t number = 0;
  memcpy(&number, bytes.data() + at, size);
  return number;
}
