// Preloaded into tarnwick by the tests: libbz2's decompressor faults for
// real (SIGSEGV) inside its own call once a stream has unpacked more than
// 16 MiB, as it might on a damaged chunk. Smaller streams unpack as usual.
#include <bzlib.h>
#include <dlfcn.h>

extern "C" int BZ2_bzDecompress(bz_stream *stream)
{
  static auto realDecompress =
      reinterpret_cast<int (*)(bz_stream *)>(dlsym(RTLD_NEXT, "BZ2_bzDecompress"));
  if (stream->total_out_hi32 > 0 || stream->total_out_lo32 > (16u << 20))
    *static_cast<volatile int *>(nullptr) = 0;
  return realDecompress(stream);
}
