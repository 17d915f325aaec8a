// Sources: a local file read by pread, or an object on a server, at any
// offset, from any thread.
#include "sources/source.h"

#include "sources/http.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>

static thread_local std::string lastFailure;

std::string openFailure()
{
  return lastFailure;
}

bool openSource(const std::string &path, Source &source)
{
  static std::atomic<uint64_t> opened{0};
  if (isRemote(path)) {
    std::shared_ptr<Remote> remote = openRemote(path, lastFailure);
    if (!remote)
      return false;
    source = Source{-1, remote, remoteSize(*remote), 0, ++opened};
    return true;
  }
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat status;
  if (fd < 0 || fstat(fd, &status) != 0) {
    int error = errno;
    if (fd >= 0)
      close(fd);
    lastFailure = systemReason(error);
    errno = error;
    return false;
  }
  source = Source{fd, nullptr, uint64_t(status.st_size), 0, ++opened};
  return true;
}

void closeSource(Source &source)
{
  if (source.fd >= 0)
    close(source.fd);
  source.fd = -1;
  source.remote.reset();
}

uint64_t readInto(const Source &source, uint64_t offset, uint64_t size, char *into)
{
  if (source.remote)
    return readRemote(*source.remote, offset, size, into);
  uint64_t done = 0;
  while (done < size) {
    ssize_t got = pread(source.fd, into + done, size - done, offset + done);
    if (got <= 0 && !(got < 0 && errno == EINTR))
      break;
    done += std::max(got, ssize_t(0));
  }
  return done;
}

bool readWindow(const Source &source, uint64_t offset, uint64_t size, std::string_view &bytes)
{
  // Its bytes are read over, never cleared: at thousands of connections a
  // bag chunk's index records fill several windows.
  static thread_local std::unique_ptr<char[]> window;
  static thread_local uint64_t windowAt, windowSize, capacity;
  // A recording may be several sources, each closed once read.
  static thread_local uint64_t windowSerial;
  if (offset > source.size || size > source.size - offset)
    return false;
  if (source.serial != windowSerial || offset < windowAt || offset + size > windowAt + windowSize) {
    windowSerial = source.serial;
    windowSize = std::min(std::max<uint64_t>(size, 1 << 16), source.size - offset);
    // On a server, a window of what was fetched ahead: none of it fetched
    // twice, nothing past it fetched in a request of its own.
    if (uint64_t fetchedEnd = fetchedUpTo(source, offset))
      windowSize = std::max(size, std::min(windowSize, fetchedEnd - offset));
    else if (source.remote)
      windowSize = std::min(std::max<uint64_t>(size, 16 << 10), source.size - offset);
    if (windowSize > capacity) {
      window.reset();  // the old window goes first: it may be as large as the source
      window.reset(new char[windowSize]);
      capacity = windowSize;
    }
    windowAt = offset;
    if (readInto(source, offset, windowSize, window.get()) < windowSize) {
      windowSize = 0;
      return false;
    }
  }
  bytes = std::string_view(window.get() + (offset - windowAt), size);
  return true;
}

int64_t SequentialRead::operator()(char *into, size_t size)
{
  try {
    errno = 0;
    uint64_t got = readInto(
        source, at, std::min<uint64_t>(size, source.size - std::min(at, source.size)), into);
    at += got;
    if (got == 0 && at < source.size) {
      errno = errno ? errno : EIO;
      return -1;
    }
    return int64_t(got);
  } catch (const SourceFailure &e) {
    if (failure)
      *failure = e.reason;
    errno = EIO;
    return -1;
  }
}

bool sourceStartsWith(const std::string &path, std::string_view magic)
{
  Source source;
  if (!openSource(path, source))
    return false;
  std::string start(magic.size(), '\0');
  bool starts = readInto(source, 0, magic.size(), &start[0]) == magic.size() && start == magic;
  closeSource(source);
  return starts;
}

std::string systemReason(int error)
{
  return strerror(error);
}
