// Preloaded into tarnwick by the tests: close(2) of standard output fails
// with EIO, as NFS reports a write that failed only when the file is closed.
// Every other close is the C library's own.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>

extern "C" int close(int fd)
{
  static auto realClose = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "close"));
  if (fd != STDOUT_FILENO)
    return realClose(fd);
  realClose(fd);
  errno = EIO;
  return -1;
}
