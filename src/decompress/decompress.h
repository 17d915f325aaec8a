// Decompression of a chunk's data into memory: LZ4 frames, bzip2 streams and
// zstd frames, each to the end of its data; and the CRC-32 of data. Any
// thread may decompress.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

// A chunk's records in memory: size bytes in a buffer of capacity.
struct ChunkBytes {
  std::unique_ptr<char[]> data;
  size_t capacity = 0;
  size_t size = 0;
};

// Makes bytes hold at least capacity bytes, keeping its first kept bytes.
void reserveBytes(ChunkBytes &bytes, size_t capacity, size_t kept = 0);

// Gives back the room bytes has beyond its size, where that is more than
// it holds: a buffer reserved by an estimate that was too large.
void fitBytes(ChunkBytes &bytes);

// Decompresses inputSize bytes of input into bytes; claimed is what a header
// says they decompress to, trusted only as far as the input could reach it.
// Throws the reason it cannot, in words ("...: damaged bag").
void decompressLz4(const char *input, size_t inputSize, uint32_t claimed, ChunkBytes &bytes);
void decompressBz2(const char *input, size_t inputSize, uint32_t claimed, ChunkBytes &bytes);
void decompressZstd(const char *input, size_t inputSize, uint32_t claimed, ChunkBytes &bytes);

enum class Compression : uint8_t { none, lz4, bz2, zstd, unknown };

// The same by the compression named, none copying the input.
void decompressAs(Compression compression, const char *input, size_t inputSize, uint32_t claimed,
                  ChunkBytes &bytes);

// Reads size bytes at offset into into, all of them, or throws why not.
using ReadAt = std::function<void(uint64_t offset, uint64_t size, char *into)>;

// Decodes the inputSize bytes of zstd data that readAt reads into bytes,
// a block of them in memory at a time: true where they are one frame that
// says its size, as writers make them; false where they are not, or do not
// decode so, for the caller to read them whole (decompressZstd names the
// fault).
bool decompressZstdInBlocks(const ReadAt &readAt, uint64_t inputSize, ChunkBytes &bytes);

// Reads a file's next bytes into into, at most size: how many, 0 at its
// end, -1 with errno set where the read fails.
using ReadNext = std::function<int64_t(char *into, size_t size)>;

// The zstd frames of a file, as readNext reads it, decompressed into
// anonymous memory, which the file descriptor returned reads
// (close-on-exec), or -1 where they do not decompress: systemError is the
// system's reason where that was a read, memory or the descriptors running
// short, else 0 (the data is damaged or cut). Nothing is written to disk.
int decompressZstdFile(const ReadNext &readNext, int &systemError);

// Whether the zstd frames of a file, as readNext reads it, begin with
// magic once decompressed; only as much is read as that takes.
bool zstdStartsWith(const ReadNext &readNext, std::string_view magic);

// The CRC-32 of size bytes at data, as zlib computes it; of the bytes whose
// CRC-32 is before, then these.
uint32_t crc32Of(const char *data, size_t size, uint32_t before = 0);
