// Preloaded into tarnwick by the tests: libbz2's decompressor faults for
// real (SIGSEGV) inside its own call once a stream has unpacked more than
// 16 MiB, as it might on a damaged chunk; or, with BZ2_STALLS set, never
// returns from that call, as on a chunk that takes long to read. Smaller
// streams unpack as usual.
#include <bzlib.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>

extern "C" int BZ2_bzDecompress(bz_stream *stream)
{
  static auto realDecompress =
      reinterpret_cast<int (*)(bz_stream *)>(dlsym(RTLD_NEXT, "BZ2_bzDecompress"));
  static const bool stalls = getenv("BZ2_STALLS");
  if (stream->total_out_hi32 > 0 || stream->total_out_lo32 > (16u << 20)) {
    while (stalls)
      pause();
    *static_cast<volatile int *>(nullptr) = 0;
  }
  return realDecompress(stream);
}
