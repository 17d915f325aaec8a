// What every reader of a recording shares: the buffers that pieces are
// read into, and counted words for the reasons a listing ends with.
#include "recording.h"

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
