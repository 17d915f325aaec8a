// Decompression of a chunk's data into memory: LZ4 frames by liblz4's frame
// decoder, bzip2 streams by libbz2, zstd frames by libzstd, each to the end
// of its data whatever a header claims, in memory that grows with what the
// data decompresses to; and the checksums that decompressed data is held to.
#include "decompress/decompress.h"

#include "output/output.h"

#include <bzlib.h>
#include <lz4.h>
#include <lz4frame.h>
#include <sys/mman.h>
#include <unistd.h>
// For ZSTD_d_stableOutBuffer alone, a parameter that libzstd checks when it
// is set (1.4.4 and later know it); no function of the static API is used.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

// A chunk's offsets are 32-bit: no record lies beyond 4 GiB of its data.
static const uint64_t largestChunk = uint64_t(1) << 32;

// Makes bytes hold at least capacity bytes, keeping its first kept bytes.
// A buffer is kept for the next chunks, so it grows by an eighth more: room
// for a next chunk a little larger, without new pages to fault in.
void reserveBytes(ChunkBytes &bytes, size_t capacity, size_t kept)
{
  if (capacity <= bytes.capacity)
    return;
  capacity =
      std::min<uint64_t>(capacity + capacity / 8, std::max<uint64_t>(capacity, largestChunk));
  std::unique_ptr<char[]> data(new char[capacity]);
  memcpy(data.get(), bytes.data.get(), kept);
  bytes.data = std::move(data);
  bytes.capacity = capacity;
}

void fitBytes(ChunkBytes &bytes)
{
  if (bytes.capacity - bytes.size <= bytes.size + 4096)
    return;
  std::unique_ptr<char[]> data(new char[std::max<size_t>(bytes.size, 1)]);
  memcpy(data.get(), bytes.data.get(), bytes.size);
  bytes.data = std::move(data);
  bytes.capacity = std::max<size_t>(bytes.size, 1);
}

// Room for the next bytes of a decompression: twice as much, to 4 GiB.
static void growBytes(ChunkBytes &bytes, size_t used)
{
  if (bytes.capacity >= largestChunk)
    throw std::runtime_error("a chunk decompresses to more than 4 GiB: damaged bag");
  reserveBytes(bytes, std::min<uint64_t>(2 * bytes.capacity, largestChunk), used);
}

// Where a decompression starts: the header's claim, unless the input could
// not decompress to it (at most expansion times its size), so that a false
// claim of gigabytes costs nothing.
static void reserveForClaim(ChunkBytes &bytes, uint32_t claimed, size_t inputSize,
                            uint64_t expansion)
{
  uint64_t reachable = inputSize * expansion + (1 << 16);
  reserveBytes(bytes, std::max<uint64_t>(1 << 16, std::min<uint64_t>(claimed, reachable)));
}

// XXH32 with seed 0, the checksum of an LZ4 frame's content, written from
// the algorithm's description: four lanes of 32-bit words, then the rest.
// Kept scalar: without SSE4.1 the compiler's vector form of its multiplies
// is slower than the plain one (Debian's liblz4 is built so, and spends as
// long on the checksum as on the decompression).
__attribute__((optimize("no-tree-vectorize"))) static uint32_t contentChecksum(const char *data,
                                                                               size_t size)
{
  const uint32_t prime1 = 2654435761u, prime2 = 2246822519u, prime3 = 3266489917u,
                 prime4 = 668265263u, prime5 = 374761393u;
  auto rotate = [](uint32_t value, int bits) {
    return value << bits | value >> (32 - bits);
  };
  auto word = [data](size_t at) {
    uint32_t value;
    memcpy(&value, data + at, 4);  // little-endian, as the frame stores it
    return value;
  };
  size_t at = 0;
  uint32_t hash = prime5;
  if (size >= 16) {
    uint32_t lane1 = prime1 + prime2, lane2 = prime2, lane3 = 0, lane4 = 0 - prime1;
    for (; size - at >= 16; at += 16) {
      lane1 = rotate(lane1 + word(at) * prime2, 13) * prime1;
      lane2 = rotate(lane2 + word(at + 4) * prime2, 13) * prime1;
      lane3 = rotate(lane3 + word(at + 8) * prime2, 13) * prime1;
      lane4 = rotate(lane4 + word(at + 12) * prime2, 13) * prime1;
    }
    hash = rotate(lane1, 1) + rotate(lane2, 7) + rotate(lane3, 12) + rotate(lane4, 18);
  }
  hash += uint32_t(size);
  for (; size - at >= 4; at += 4)
    hash = rotate(hash + word(at) * prime3, 17) * prime4;
  for (; at < size; ++at)
    hash = rotate(hash + uint8_t(data[at]) * prime5, 11) * prime1;
  hash ^= hash >> 15;
  hash *= prime2;
  hash ^= hash >> 13;
  hash *= prime3;
  return hash ^ hash >> 16;
}

// Whether the LZ4 frame that starts at input carries a checksum of its
// content and none of its blocks (as the bag library's writer makes them):
// liblz4 (1.9.4 on) can then be told to skip the checksum, which is checked
// here. Elsewhere liblz4 checks every checksum itself.
static bool checksumChecksHere(const char *input, size_t size)
{
#if LZ4_VERSION_NUMBER >= 10904
  const uint32_t frameMagic = 0x184D2204;
  uint32_t magic;
  if (size < 5)
    return false;
  memcpy(&magic, input, 4);
  uint8_t flags = input[4];
  return magic == frameMagic && (flags & 0x04) && !(flags & 0x10);
#else
  (void)input, (void)size;
  return false;
#endif
}

[[noreturn]] static void lz4Fails(LZ4F_dctx *&context, const std::string &name)
{
  LZ4F_freeDecompressionContext(context);
  context = nullptr;
  if (name.find("hecksum") != std::string::npos)
    throw std::runtime_error("the lz4 data of a chunk fails its checksum: damaged bag");
  throw std::runtime_error("the lz4 data of a chunk " + name + ": damaged bag");
}

// Every LZ4 frame in input, whatever its options: content size or not,
// linked or independent blocks, block and content checksums or not. A match
// expands a byte of input to at most 255 of output.
void decompressLz4(const char *input, size_t inputSize, uint32_t claimed, ChunkBytes &bytes)
{
  // Each thread's, kept from chunk to chunk; made anew after a failure.
  static thread_local LZ4F_dctx *context;
  if (!context && LZ4F_isError(LZ4F_createDecompressionContext(&context, LZ4F_VERSION)))
    throw std::bad_alloc();
  reserveForClaim(bytes, claimed, inputSize, 256);
  size_t done = 0, taken = 0, next = 0;  // next: 0 at a frame's end
  size_t frameStart = 0;                 // where the frame's content begins in bytes
  bool checkedHere = false;              // the frame's content checksum
  LZ4F_decompressOptions_t options = {};
  while (taken < inputSize) {
    if (next == 0) {
      frameStart = done;
      checkedHere = checksumChecksHere(input + taken, inputSize - taken);
#if LZ4_VERSION_NUMBER >= 10904
      options.skipChecksums = checkedHere;
#endif
    }
    if (done == bytes.capacity)
      growBytes(bytes, done);
    size_t produced = bytes.capacity - done, consumed = inputSize - taken;
    inBagLibrary = 1;
    next = LZ4F_decompress(context, bytes.data.get() + done, &produced, input + taken, &consumed,
                           &options);
    inBagLibrary = 0;
    if (LZ4F_isError(next))
      lz4Fails(context, std::string("does not decompress (") + LZ4F_getErrorName(next) + ")");
    if (produced == 0 && consumed == 0 && done < bytes.capacity)
      lz4Fails(context, "does not decompress (no progress)");
    done += produced;
    taken += consumed;
    uint32_t stored;  // a frame's last 4 bytes
    if (next == 0 && checkedHere) {
      memcpy(&stored, input + taken - 4, 4);
      if (contentChecksum(bytes.data.get() + frameStart, done - frameStart) != stored)
        lz4Fails(context, "checksum");
    }
  }
  if (next != 0)
    lz4Fails(context, "ends inside a frame");
  bytes.size = done;
}

// A bz2 stream to its end. bzip2 expands runs: a byte of input can stand for
// thousands, so the claim is trusted further, and the buffer grows as the
// data asks.
void decompressBz2(const char *input, size_t inputSize, uint32_t claimed, ChunkBytes &bytes)
{
  bz_stream stream = {};
  if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK)
    throw std::bad_alloc();
  reserveForClaim(bytes, claimed, inputSize, 1024);
  stream.next_in = const_cast<char *>(input);  // only read
  stream.avail_in = inputSize;
  size_t done = 0;
  int result = BZ_OK;
  while (result == BZ_OK) {
    if (done == bytes.capacity) {
      try {
        growBytes(bytes, done);
      } catch (...) {
        BZ2_bzDecompressEnd(&stream);
        throw;
      }
    }
    unsigned int room = std::min<uint64_t>(bytes.capacity - done, UINT32_MAX);
    stream.next_out = bytes.data.get() + done;
    stream.avail_out = room;
    inBagLibrary = 1;
    result = BZ2_bzDecompress(&stream);
    inBagLibrary = 0;
    done += room - stream.avail_out;
    if (result == BZ_OK && stream.avail_in == 0 && stream.avail_out > 0)
      result = BZ_UNEXPECTED_EOF;
  }
  BZ2_bzDecompressEnd(&stream);
  if (result == BZ_MEM_ERROR)
    throw std::bad_alloc();
  if (result == BZ_UNEXPECTED_EOF)
    throw std::runtime_error("the bz2 data of a chunk ends before its stream does: damaged bag");
  if (result != BZ_STREAM_END)
    throw std::runtime_error(
        "the bz2 data of a chunk does not decompress (" +
        std::string(result == BZ_DATA_ERROR_MAGIC ? "BZ_DATA_ERROR_MAGIC" : "BZ_DATA_ERROR") +
        "): damaged bag");
  bytes.size = done;
}

// A zstd block of one repeated byte is 4 bytes for 128 KiB.
static const uint64_t zstdExpansion = 32768;

[[noreturn]] static void zstdFailed(size_t result)
{
  throw std::runtime_error("the zstd data of a chunk does not decompress (" +
                           std::string(ZSTD_getErrorName(result)) + "): damaged file");
}

void decompressZstd(const char *input, size_t inputSize, uint32_t claimed, ChunkBytes &bytes)
{
  // One context a thread, reset for each chunk.
  static thread_local std::unique_ptr<ZSTD_DStream, size_t (*)(ZSTD_DStream *)> stream(
      ZSTD_createDStream(), ZSTD_freeDStream);
  if (!stream)
    throw std::bad_alloc();
  uint64_t reachable = inputSize * zstdExpansion + (1 << 16);
  // One frame that says its size, as writers make them: decoded in one call,
  // straight into its buffer.
  unsigned long long frameSize = ZSTD_getFrameContentSize(input, inputSize);
  if (frameSize <= reachable && ZSTD_findFrameCompressedSize(input, inputSize) == inputSize) {
    reserveBytes(bytes, std::max<size_t>(frameSize, 1));
    size_t result =
        ZSTD_decompressDCtx(stream.get(), bytes.data.get(), frameSize, input, inputSize);
    if (ZSTD_isError(result))
      zstdFailed(result);
    bytes.size = result;
    return;
  }
  if (ZSTD_isError(ZSTD_initDStream(stream.get())))
    throw std::bad_alloc();
  reserveForClaim(bytes, claimed, inputSize, zstdExpansion);
  ZSTD_inBuffer in = {input, inputSize, 0};
  size_t done = 0, result = 1;
  // A result of 0 ends a frame; input left is another frame. The output
  // buffer full, more may be waiting.
  while (in.pos < in.size || (result != 0 && done == bytes.capacity)) {
    if (done == bytes.capacity)
      growBytes(bytes, done);
    ZSTD_outBuffer out = {bytes.data.get() + done, bytes.capacity - done, 0};
    result = ZSTD_decompressStream(stream.get(), &out, &in);
    done += out.pos;
    if (ZSTD_isError(result))
      zstdFailed(result);
  }
  if (result != 0)
    throw std::runtime_error("the zstd data of a chunk ends inside a frame: damaged file");
  bytes.size = done;
}

bool decompressZstdInBlocks(const ReadAt &readAt, uint64_t inputSize, ChunkBytes &bytes)
{
#if ZSTD_VERSION_NUMBER >= 10404  // ZSTD_d_stableOutBuffer: 1.4.4 on
  const size_t blockSize = 256 << 10;
  static thread_local std::unique_ptr<char[]> block(new char[blockSize]);
  // A context of its own, set to decode straight into the buffer given
  // (which must then stay where it is), with no window of its own.
  static thread_local std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx *)> direct(
      [] {
        ZSTD_DCtx *context = ZSTD_createDCtx();
        if (context && ZSTD_isError(ZSTD_DCtx_setParameter(context, ZSTD_d_stableOutBuffer, 1))) {
          ZSTD_freeDCtx(context);
          context = nullptr;
        }
        return context;
      }(),
      ZSTD_freeDCtx);
  if (!direct || inputSize == 0)
    return false;
  uint64_t size = std::min<uint64_t>(inputSize, blockSize);
  readAt(0, size, block.get());
  unsigned long long frameSize = ZSTD_getFrameContentSize(block.get(), size);
  if (frameSize == ZSTD_CONTENTSIZE_UNKNOWN || frameSize == ZSTD_CONTENTSIZE_ERROR ||
      frameSize > inputSize * zstdExpansion + (1 << 16))
    return false;
  ZSTD_DCtx_reset(direct.get(), ZSTD_reset_session_only);
  reserveBytes(bytes, std::max<size_t>(frameSize, 1));
  ZSTD_outBuffer out = {bytes.data.get(), size_t(frameSize), 0};
  size_t result = 1;
  bool whole = true;  // one frame, to the data's end, decoded so far
  for (uint64_t taken = 0; whole;) {
    ZSTD_inBuffer in = {block.get(), size_t(size), 0};
    while (whole && in.pos < in.size && result != 0) {
      size_t before = in.pos + out.pos;
      result = ZSTD_decompressStream(direct.get(), &out, &in);
      whole = !ZSTD_isError(result) && in.pos + out.pos != before;
    }
    taken += size;
    // Input left after the frame's end: another frame follows.
    whole = whole && in.pos == in.size && (result != 0 || taken == inputSize);
    if (!whole || taken == inputSize)
      break;
    size = std::min<uint64_t>(inputSize - taken, blockSize);
    readAt(taken, size, block.get());
  }
  // The frame ended with the data, and filled what it said.
  if (!whole || result != 0 || out.pos != frameSize) {
    ZSTD_DCtx_reset(direct.get(), ZSTD_reset_session_only);
    return false;
  }
  bytes.size = out.pos;
  return true;
#else
  (void)readAt, (void)inputSize, (void)bytes;
  return false;
#endif
}

// CRC-32 (the polynomial of zlib and MCAP), eight bytes a step through eight
// tables, each the one before advanced by a byte.
static const std::array<std::array<uint32_t, 256>, 8> crcTables = [] {
  std::array<std::array<uint32_t, 256>, 8> tables{};
  for (uint32_t byte = 0; byte < 256; ++byte) {
    uint32_t crc = byte;
    for (int bit = 0; bit < 8; ++bit)
      crc = crc & 1 ? (crc >> 1) ^ 0xedb88320 : crc >> 1;
    tables[0][byte] = crc;
  }
  for (uint32_t byte = 0; byte < 256; ++byte)
    for (size_t table = 1; table < 8; ++table)
      tables[table][byte] =
          (tables[table - 1][byte] >> 8) ^ tables[0][tables[table - 1][byte] & 0xff];
  return tables;
}();

// Advances a CRC register (not yet inverted) over size bytes.
static uint32_t crcByTables(uint32_t crc, const unsigned char *at, size_t size)
{
  const auto &t = crcTables;
  for (; size >= 8; size -= 8, at += 8) {
    uint32_t low, high;
    memcpy(&low, at, 4);
    memcpy(&high, at + 4, 4);
    low ^= crc;
    crc = t[7][low & 0xff] ^ t[6][(low >> 8) & 0xff] ^ t[5][(low >> 16) & 0xff] ^ t[4][low >> 24] ^
          t[3][high & 0xff] ^ t[2][(high >> 8) & 0xff] ^ t[1][(high >> 16) & 0xff] ^
          t[0][high >> 24];
  }
  for (; size > 0; --size, ++at)
    crc = (crc >> 8) ^ t[0][(crc ^ *at) & 0xff];
  return crc;
}

#if defined(__x86_64__) || defined(__i386__)
// The same register advanced over a multiple of 16 bytes, at least 64, by
// folding with carry-less multiplies (Gopal et al., "Fast CRC computation
// for generic polynomials using PCLMULQDQ", Intel, 2009): four 128-bit
// lanes are each carried 512 bits on per step, merged into one, carried
// down to 64 and then 32 bits, and reduced by Barrett's method. Ten times
// the tables' speed; a chunk's CRC would otherwise cost more than its zstd.
// The constants are x^n mod P for the distances folded, bit-reflected as the
// CRC's bits are, and P with its Barrett quotient.
#define FOLDING __attribute__((target("pclmul,sse2")))

FOLDING static __m128i load16(const unsigned char *from)
{
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(from));
}

// Carries a lane the distance of constants on, onto next.
FOLDING static __m128i fold(__m128i lane, __m128i constants, __m128i next)
{
  __m128i low = _mm_clmulepi64_si128(lane, constants, 0x00);
  __m128i high = _mm_clmulepi64_si128(lane, constants, 0x11);
  return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

// The register in one lane of 128 bits with size bytes (a multiple of 16)
// to come: folded over them, then to 64 and 32 bits.
FOLDING static uint32_t finishFolding(__m128i folded, const unsigned char *at, size_t size)
{
  const __m128i by128 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
  const __m128i by64 = _mm_set_epi64x(0, 0x163cd6124);
  const __m128i barrett = _mm_set_epi64x(0x1f7011641, 0x1db710641);
  const __m128i low32 = _mm_set_epi32(0, -1, 0, -1);
  for (; size >= 16; at += 16, size -= 16)
    folded = fold(folded, by128, load16(at));
  // 128 bits to 64: the low half carried 64 bits on, onto the high half.
  folded = _mm_xor_si128(_mm_clmulepi64_si128(folded, by128, 0x10), _mm_srli_si128(folded, 8));
  // 64 bits to 32: the low 32 carried 32 bits on, onto the rest.
  folded = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(folded, low32), by64, 0x00),
                         _mm_srli_si128(folded, 4));
  // Barrett: the quotient by P from mu, then the remainder.
  __m128i quotient =
      _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(folded, low32), barrett, 0x10), low32);
  folded = _mm_xor_si128(folded, _mm_clmulepi64_si128(quotient, barrett, 0x00));
  return uint32_t(_mm_cvtsi128_si32(_mm_srli_si128(folded, 4)));
}

// Four lanes, the first earliest, merged into one.
FOLDING static __m128i mergeLanes(const __m128i lanes[4])
{
  const __m128i by128 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
  __m128i folded = lanes[0];
  for (int i = 1; i < 4; ++i)
    folded = fold(folded, by128, lanes[i]);
  return folded;
}

FOLDING static uint32_t crcByFolding(uint32_t crc, const unsigned char *at, size_t size)
{
  const __m128i by512 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
  __m128i lanes[4] = {_mm_xor_si128(load16(at), _mm_cvtsi32_si128(int(crc))), load16(at + 16),
                      load16(at + 32), load16(at + 48)};
  for (at += 64, size -= 64; size >= 64; at += 64, size -= 64)
    for (int i = 0; i < 4; ++i)
      lanes[i] = fold(lanes[i], by512, load16(at + 16 * i));
  return finishFolding(mergeLanes(lanes), at, size);
}

#if __GNUC__ >= 8  // the first with VPCLMULQDQ's intrinsics
// The same with 512-bit registers, four lanes of 128 bits each: four
// registers carried 2,048 bits on per step, merged 512 bits at a time, their
// lanes then as above. Twice to four times the speed again where the CPU
// has it (Ice Lake and later, Zen 4).
#define WIDE_FOLDING __attribute__((target("avx512f,vpclmulqdq,pclmul,sse2")))

WIDE_FOLDING static __m512i fold512(__m512i lane, __m512i constants, __m512i next)
{
  __m512i low = _mm512_clmulepi64_epi128(lane, constants, 0x00);
  __m512i high = _mm512_clmulepi64_epi128(lane, constants, 0x11);
  return _mm512_xor_si512(_mm512_xor_si512(low, high), next);
}

WIDE_FOLDING static uint32_t crcByWideFolding(uint32_t crc, const unsigned char *at, size_t size)
{
  const __m512i by2048 = _mm512_set_epi64(0x1322d1430, 0x11542778a, 0x1322d1430, 0x11542778a,
                                          0x1322d1430, 0x11542778a, 0x1322d1430, 0x11542778a);
  const __m512i by512 = _mm512_set_epi64(0x1c6e41596, 0x154442bd4, 0x1c6e41596, 0x154442bd4,
                                         0x1c6e41596, 0x154442bd4, 0x1c6e41596, 0x154442bd4);
  __m512i start = _mm512_inserti32x4(_mm512_setzero_si512(), _mm_cvtsi32_si128(int(crc)), 0);
  __m512i wide[4];
  for (int i = 0; i < 4; ++i)
    wide[i] = _mm512_loadu_si512(at + 64 * i);
  wide[0] = _mm512_xor_si512(wide[0], start);
  for (at += 256, size -= 256; size >= 256; at += 256, size -= 256)
    for (int i = 0; i < 4; ++i)
      wide[i] = fold512(wide[i], by2048, _mm512_loadu_si512(at + 64 * i));
  __m512i folded = wide[0];
  for (int i = 1; i < 4; ++i)
    folded = fold512(folded, by512, wide[i]);
  alignas(64) __m128i lanes[4];
  _mm512_store_si512(lanes, folded);
  return finishFolding(mergeLanes(lanes), at, size);
}

// AVX-512 and VPCLMULQDQ (CPUID leaf 7), and the system saving the 512-bit
// registers (XCR0: SSE, AVX and the three AVX-512 states).
static bool cpuFoldsWide()
{
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || !(ecx & bit_OSXSAVE) ||
      !__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) || !(ebx & bit_AVX512F) ||
      !(ecx & (1u << 10)))
    return false;
  uint32_t low, high;
  __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (low & 0xe6) == 0xe6;
}
static const bool canFoldWide = cpuFoldsWide();
#else
static const bool canFoldWide = false;
static uint32_t crcByWideFolding(uint32_t crc, const unsigned char *, size_t)
{
  return crc;
}
#endif

// Whether the CPU has PCLMULQDQ: CPUID leaf 1, ECX bit 1 (asked directly,
// as every compiler since GCC 4.4 allows).
static const bool canFold = [] {
  unsigned eax, ebx, ecx, edx;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_PCLMUL);
}();
#endif

uint32_t crc32Of(const char *data, size_t size, uint32_t before)
{
  const unsigned char *at = reinterpret_cast<const unsigned char *>(data);
  uint32_t crc = ~before;
#if defined(__x86_64__) || defined(__i386__)
  if (canFold && size >= 64) {
    size_t folded = size & ~size_t(15);
    crc = canFoldWide && size >= 256 ? crcByWideFolding(crc, at, folded)
                                     : crcByFolding(crc, at, folded);
    at += folded;
    size -= folded;
  }
#endif
  return ~crcByTables(crc, at, size);
}

void decompressAs(Compression compression, const char *input, size_t inputSize, uint32_t claimed,
                  ChunkBytes &bytes)
{
  if (compression == Compression::lz4) {
    decompressLz4(input, inputSize, claimed, bytes);
  } else if (compression == Compression::bz2) {
    decompressBz2(input, inputSize, claimed, bytes);
  } else if (compression == Compression::zstd) {
    decompressZstd(input, inputSize, claimed, bytes);
  } else {
    if (input != bytes.data.get()) {
      reserveBytes(bytes, std::max<size_t>(inputSize, 1));
      memcpy(bytes.data.get(), input, inputSize);
    }
    bytes.size = inputSize;
  }
}

// Writes all of size bytes at data to fd.
static bool writeAll(int fd, const char *data, size_t size)
{
  while (size > 0) {
    ssize_t written = write(fd, data, size);
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
      return false;
    data += written;
    size -= written;
  }
  return true;
}

int decompressZstdFile(const ReadNext &readNext, int &systemError)
{
  systemError = 0;
  int copy = memfd_create("tarnwick-decompressed", MFD_CLOEXEC);
  if (copy < 0) {
    systemError = errno;
    return -1;
  }
  std::unique_ptr<ZSTD_DStream, size_t (*)(ZSTD_DStream *)> stream(ZSTD_createDStream(),
                                                                   ZSTD_freeDStream);
  std::vector<char> input(ZSTD_DStreamInSize()), output(ZSTD_DStreamOutSize());
  size_t result = stream ? ZSTD_initDStream(stream.get()) : 1;
  if (!stream)
    systemError = ENOMEM;
  bool whole = stream && !ZSTD_isError(result);
  // A failed read or write is the system's (memory run short, most often),
  // not the data's.
  auto written = [&](const char *data, size_t size) {
    if (writeAll(copy, data, size))
      return true;
    systemError = errno ? errno : ENOSPC;
    return false;
  };
  for (int64_t got; whole && (got = readNext(input.data(), input.size())) != 0;) {
    if (got < 0) {
      whole = false;
      systemError = errno;
      continue;
    }
    ZSTD_inBuffer in = {input.data(), size_t(got), 0};
    while (whole && in.pos < in.size) {
      ZSTD_outBuffer out = {output.data(), output.size(), 0};
      result = ZSTD_decompressStream(stream.get(), &out, &in);
      whole = !ZSTD_isError(result) && written(output.data(), out.pos);
    }
  }
  // Output left in the stream once the input is used up; none: the last
  // frame was cut.
  for (size_t left = result; whole && left != 0;) {
    ZSTD_inBuffer in = {nullptr, 0, 0};
    ZSTD_outBuffer out = {output.data(), output.size(), 0};
    left = ZSTD_decompressStream(stream.get(), &out, &in);
    whole = !ZSTD_isError(left) && out.pos > 0 && written(output.data(), out.pos);
  }
  if (!whole) {
    close(copy);
    return -1;
  }
  return copy;
}

bool zstdStartsWith(const ReadNext &readNext, std::string_view magic)
{
  std::unique_ptr<ZSTD_DStream, size_t (*)(ZSTD_DStream *)> stream(ZSTD_createDStream(),
                                                                   ZSTD_freeDStream);
  if (!stream || ZSTD_isError(ZSTD_initDStream(stream.get())))
    return false;
  std::vector<char> input(4096);
  std::string start(magic.size(), '\0');
  ZSTD_outBuffer out = {&start[0], start.size(), 0};
  for (int64_t got; out.pos < out.size && (got = readNext(input.data(), input.size())) > 0;) {
    ZSTD_inBuffer in = {input.data(), size_t(got), 0};
    while (in.pos < in.size && out.pos < out.size)
      if (ZSTD_isError(ZSTD_decompressStream(stream.get(), &out, &in)))
        return false;
  }
  return out.pos == out.size && start == magic;
}
