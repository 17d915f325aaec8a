// A VFS of SQLite's for immutable databases: each file read through a
// descriptor of its own, with a window of the bytes after the last read.
// SQLite reads one page a call, 4 KiB at a time as rosbag2 writes them; a
// listing reads every page of the messages table twice, and the calls cost
// more than the copying. A database opened with window=0 in its URI reads
// a page a call: a walk over an index, whose pages lie scattered.
#include "ros2/sqlite_files.h"

#include "recording/recording.h"
#include "sources/http.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace {

const char vfsName[] = "tarnwick-immutable";
const int windowBytes = 256 << 10;

struct WindowedFile {
  sqlite3_file base;
  Source *source;
  sqlite3_int64 size;
  std::unique_ptr<char[]> *window;  // of windowCapacity
  int windowCapacity;
  sqlite3_int64 windowAt;
  int windowSize;
  sqlite3_int64 lastMissEnd;  // end of the last page read alone
};

WindowedFile &windowed(sqlite3_file *file)
{
  return *reinterpret_cast<WindowedFile *>(file);
}

// The system's reason for this thread's last failure to open or read a
// file, which SQLite asks for to name it.
thread_local int lastError;

// Why this thread's last read of a source on a server failed, naming it.
thread_local std::string lastSourceFailure;

// All of size bytes at offset; false where the file ends first or fails.
bool readAll(const WindowedFile &f, char *into, size_t size, sqlite3_int64 offset)
{
  errno = 0;
  bool whole;
  try {
    whole = readInto(*f.source, offset, size, into) == size;
  } catch (const SourceFailure &e) {
    // Not through SQLite's frames: it is C.
    lastSourceFailure = e.what();
    whole = false;
  }
  lastError = errno;
  return whole;
}

int windowedRead(sqlite3_file *file, void *out, int amount, sqlite3_int64 offset)
{
  WindowedFile &f = windowed(file);
  char *into = static_cast<char *>(out);
  lastError = 0;
  if (offset < 0 || offset >= f.size || amount > f.size - offset) {
    // Past the end: what there is, then zeros, as SQLite asks.
    sqlite3_int64 there =
        std::max<sqlite3_int64>(0, std::min<sqlite3_int64>(amount, f.size - offset));
    memset(into + there, 0, amount - there);
    if (there > 0 && !readAll(f, into, there, offset))
      return SQLITE_IOERR_READ;
    return SQLITE_IOERR_SHORT_READ;
  }
  if (offset < f.windowAt || offset + amount > f.windowAt + f.windowSize) {
    // A page away from the run being read (a tree's interior page, the
    // first page of another piece) is read alone: a window there would be
    // read again whole when the run goes on. A window starts where pages
    // follow one another.
    bool followsOn = offset == f.windowAt + f.windowSize || offset == f.lastMissEnd;
    if (amount > f.windowCapacity || !followsOn) {
      f.lastMissEnd = offset + amount;
      return readAll(f, into, amount, offset) ? SQLITE_OK : SQLITE_IOERR_READ;
    }
    f.windowAt = offset;
    f.windowSize = int(std::min<sqlite3_int64>(f.windowCapacity, f.size - offset));
    if (!readAll(f, f.window->get(), f.windowSize, offset)) {
      f.windowSize = 0;
      return SQLITE_IOERR_READ;
    }
  }
  memcpy(into, f.window->get() + (offset - f.windowAt), amount);
  return SQLITE_OK;
}

int windowedClose(sqlite3_file *file)
{
  WindowedFile &f = windowed(file);
  closeSource(*f.source);
  delete f.source;
  delete f.window;
  return SQLITE_OK;
}

const sqlite3_io_methods windowedMethods = [] {
  sqlite3_io_methods methods = {};
  methods.iVersion = 1;
  methods.xClose = windowedClose;
  methods.xRead = windowedRead;
  methods.xWrite = [](sqlite3_file *, const void *, int, sqlite3_int64) {
    return SQLITE_READONLY;
  };
  methods.xTruncate = [](sqlite3_file *, sqlite3_int64) {
    return SQLITE_READONLY;
  };
  methods.xSync = [](sqlite3_file *, int) {
    return SQLITE_OK;
  };
  methods.xFileSize = [](sqlite3_file *file, sqlite3_int64 *size) {
    *size = windowed(file).size;
    return SQLITE_OK;
  };
  methods.xLock = [](sqlite3_file *, int) {
    return SQLITE_OK;
  };
  methods.xUnlock = [](sqlite3_file *, int) {
    return SQLITE_OK;
  };
  methods.xCheckReservedLock = [](sqlite3_file *, int *reserved) {
    *reserved = 0;
    return SQLITE_OK;
  };
  methods.xFileControl = [](sqlite3_file *, int, void *) {
    return SQLITE_NOTFOUND;
  };
  methods.xSectorSize = [](sqlite3_file *) {
    return 4096;
  };
  methods.xDeviceCharacteristics = [](sqlite3_file *) {
    return SQLITE_IOCAP_IMMUTABLE;
  };
  return methods;
}();

// The main database opens here; anything else SQLite asks for (a temporary
// file) from its own VFS.
int windowedOpen(sqlite3_vfs *, const char *name, sqlite3_file *file, int flags, int *outFlags)
{
  file->pMethods = nullptr;
  if (!name || !(flags & SQLITE_OPEN_MAIN_DB)) {
    sqlite3_vfs *own = sqlite3_vfs_find("unix");
    return own->xOpen(own, name, file, flags, outFlags);
  }
  Source opened;
  if (!openSource(name, opened)) {
    lastError = errno;
    if (isRemote(name))
      lastSourceFailure = shownName(name) + ": " + openFailure();
    return SQLITE_CANTOPEN;
  }
  WindowedFile &f = windowed(file);
  f.source = new Source(opened);
  f.size = sqlite3_int64(opened.size);
  f.windowCapacity = int(std::max<sqlite3_int64>(
      0, std::min<sqlite3_int64>(windowBytes, sqlite3_uri_int64(name, "window", windowBytes))));
  f.window = new std::unique_ptr<char[]>(new char[std::max(f.windowCapacity, 1)]);
  f.windowAt = 0;
  f.windowSize = 0;
  f.lastMissEnd = -1;
  file->pMethods = &windowedMethods;
  if (outFlags)
    *outFlags = SQLITE_OPEN_READONLY;
  return SQLITE_OK;
}

}  // namespace

std::string takeSourceFailure()
{
  std::string failure;
  failure.swap(lastSourceFailure);
  return failure;
}

const char *immutableVfs()
{
  static sqlite3_vfs vfs = [] {
    // No count of memory in use, which takes a lock every allocation:
    // several connections read at once. Set before SQLite starts.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_vfs own = *sqlite3_vfs_find("unix");  // its clock, randomness and sleep
    own.iVersion = 1;
    own.szOsFile = std::max<int>(own.szOsFile, sizeof(WindowedFile));
    own.pNext = nullptr;
    own.zName = vfsName;
    own.xOpen = windowedOpen;
    own.xDelete = [](sqlite3_vfs *, const char *, int) {
      return SQLITE_IOERR_DELETE;
    };
    own.xAccess = [](sqlite3_vfs *, const char *, int, int *exists) {
      *exists = 0;  // no journal, no -wal file
      return SQLITE_OK;
    };
    own.xGetLastError = [](sqlite3_vfs *, int, char *) {
      return lastError;
    };
    own.xFullPathname = [](sqlite3_vfs *, const char *name, int size, char *out) {
      if (strlen(name) >= size_t(size))
        return SQLITE_CANTOPEN;
      strcpy(out, name);
      return SQLITE_OK;
    };
    return own;
  }();
  static const int registered = sqlite3_vfs_register(&vfs, 0);
  (void)registered;
  return vfs.zName;
}
