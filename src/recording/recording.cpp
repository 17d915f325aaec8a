// What every reader of a recording shares: opening and reading its files
// (and those compressed whole), the reasons the system gives, the buffers
// that pieces are read into, the pieces' order by first time, and counted
// words for the reasons a listing ends with.
#include "recording/recording.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

// Buffers let go, at most spareBuffers of them and spareBytes in all: what a
// few chunks in flight per thread take, not a large chunk kept for good.
static std::mutex spareLock;
static std::vector<ChunkBytes *> spare;
static size_t spareHeld;
static const size_t spareBuffers = 16, spareBytes = 128 << 20;

std::shared_ptr<ChunkBytes> pieceBuffer()
{
  ChunkBytes *bytes = nullptr;
  {
    std::lock_guard<std::mutex> lock(spareLock);
    if (!spare.empty()) {
      bytes = spare.back();
      spare.pop_back();
      spareHeld -= bytes->capacity;
    }
  }
  if (!bytes)
    bytes = new ChunkBytes;
  bytes->size = 0;
  return std::shared_ptr<ChunkBytes>(bytes, [](ChunkBytes *letGo) {
    std::lock_guard<std::mutex> lock(spareLock);
    if (spare.size() < spareBuffers && spareHeld + letGo->capacity <= spareBytes) {
      spare.push_back(letGo);
      spareHeld += letGo->capacity;
    } else {
      delete letGo;
    }
  });
}

std::string counted(uint64_t count, const char *what)
{
  return std::to_string(count) + " " + what + (count == 1 ? "" : "s");
}

void readStoredPiece(const Source &file, const Piece &piece, ChunkBytes &bytes, const char *what,
                     uint32_t *crc)
{
  if (piece.compression == Compression::unknown)
    throw std::runtime_error("Unknown compression: " + piece.compressionName);
  static thread_local ChunkBytes stored;  // compressed data as stored
  bool asStored = piece.compression == Compression::none;
  ChunkBytes &into = asStored ? bytes : stored;
  const uint64_t block = 256 << 10;  // well within a core's cache
  uint64_t done = 0;
  if (crc)
    *crc = 0;
  auto readFromFile = [&](uint64_t at, uint64_t size, char *to) {
    if (readInto(file, piece.dataAt + at, size, to) < size)
      throw std::runtime_error(
          std::string("a chunk's data runs past the end of the file: damaged ") + what);
  };
  // Fetched ahead from a server: its buffer is taken as it is, not copied.
  bool fetched = takeFetched(file, piece.dataAt, piece.dataSize, into.data, into.capacity);
  // zstd data (MCAP writers' chunks of megabytes) is read a block at a
  // time, not held whole beside what it decompresses to on every thread.
  if (!fetched && piece.compression == Compression::zstd &&
      decompressZstdInBlocks(readFromFile, piece.dataSize, bytes)) {
    if (crc)
      *crc = crc32Of(bytes.data.get(), bytes.size);
    return;
  }
  if (fetched) {
    done = piece.dataSize;
    if (asStored && crc)
      *crc = crc32Of(into.data.get(), piece.dataSize);
  } else {
    reserveBytes(into, std::max<size_t>(piece.dataSize, 1));
  }
  for (uint64_t size; done < piece.dataSize; done += size) {
    size =
        asStored && crc ? std::min<uint64_t>(block, piece.dataSize - done) : piece.dataSize - done;
    readFromFile(done, size, into.data.get() + done);
    if (asStored && crc)
      *crc = crc32Of(into.data.get() + done, size, *crc);
  }
  decompressAs(piece.compression, into.data.get(), piece.dataSize, piece.claimedSize, bytes);
  if (!asStored && crc)
    *crc = crc32Of(bytes.data.get(), bytes.size);
}

uint32_t addConnection(Recording &recording, Connection connection)
{
  std::string key = connection.topic + '\0' + connection.datatype + '\0' + connection.md5sum +
                    char('0' + int(connection.encoding));
  auto found = recording.connectionIds.find(key);
  if (found != recording.connectionIds.end())
    return found->second;
  connection.id = uint32_t(recording.connections.size());
  recording.connectionIds.emplace(std::move(key), connection.id);
  recording.connections.push_back(std::move(connection));
  return recording.connections.back().id;
}

// The earliest time after time, where there is one.
static uint64_t justAfter(uint64_t time)
{
  return time + (time < UINT64_MAX);
}

uint64_t placeOfNextFile(const FilesInTurn &files, bool hasStart, uint64_t start)
{
  return hasStart ? start : files.anyTime ? justAfter(files.latest) : 0;
}

uint64_t fileHolds(FilesInTurn &files, uint64_t latest)
{
  files.latest = files.anyTime ? std::max(files.latest, latest) : latest;
  files.anyTime = true;
  return justAfter(latest);
}

void fileFails(Recording &recording, FilesInTurn &files, uint64_t time, const std::string &reason)
{
  Piece failed;
  failed.firstTime = time;
  failed.failure = reason;
  recording.pieces.push_back(std::move(failed));
  if (files.firstFailure.empty())
    files.firstFailure = reason;
}

void expectOneOpened(const FilesInTurn &files)
{
  if (!files.anyOpened)
    throw OpenFailure(files.firstFailure);
}

void orderByFirstTime(Recording &recording)
{
  recording.byFirstTime.resize(recording.pieces.size());
  for (uint32_t place = 0; place < recording.pieces.size(); ++place) {
    recording.byFirstTime[place] = place;
    recording.pieces[place].tieOrder = uint64_t(place) << 32;  // room for the rests of each
  }
  std::stable_sort(recording.byFirstTime.begin(), recording.byFirstTime.end(),
                   [&](uint32_t a, uint32_t b) {
                     return recording.pieces[a].firstTime < recording.pieces[b].firstTime;
                   });
}

int decompressedCopy(const std::string &path, std::string &why)
{
  Source in;
  if (!openSource(path, in)) {
    why = openFailure();
    return -1;
  }
  int systemError;
  std::string readFailure;
  int copy = decompressZstdFile(SequentialRead{in, &readFailure}, systemError);
  closeSource(in);
  if (copy < 0)
    why = !readFailure.empty() ? readFailure
          : systemError != 0   ? "cannot decompress it: " + systemReason(systemError)
                               : "its zstd data does not decompress: damaged file";
  return copy;
}
