// Reading chunks and records: each chunk's data read, decrypted by the
// encryptor that the file header names and decompressed to the end of its
// data whatever the chunk header claims; then each listed message's record,
// checked within its room before the message packages' own code decodes it;
// and the bag library's module, loaded where a bag needs the library.
#include "bag/bag_reader.h"
#include "modules/modules.h"

#include "decompress/decompress.h"
#include "output/output.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

// ---- Chunks -------------------------------------------------------------------

void readChunk(Recording &index, const Piece &chunk, ChunkBytes &bytes)
{
  Encryption &encryption = index.bag.encryption;
  if (!encryption.decryptor) {
    readStoredPiece(index.file, chunk, bytes, "bag");
    return;
  }
  if (chunk.compression == Compression::unknown)
    throw std::runtime_error("Unknown compression: " + chunk.compressionName);
  // The decrypted data is the encryptor's until it decrypts the next chunk.
  std::lock_guard<std::mutex> decrypting(encryption.inUse);
  const char *data;
  size_t size;
  const BagLibrary &library = bagLibrary();
  inBagLibrary = 1;
  library.decryptChunk(encryption.decryptor, chunk.compressionName, chunk.dataSize,
                       chunk.claimedSize, chunk.dataAt, data, size);
  inBagLibrary = 0;
  decompressAs(chunk.compression, data, size, chunk.claimedSize, bytes);
}

// ---- Records --------------------------------------------------------------------

// The records of a chunk, size bytes of them: in memory (bytes), or, in a
// format 1.2 bag, in the file from its start.
struct Records {
  const char *bytes;
  const Source *file;
  uint64_t size;
};

static std::string_view recordBytes(const Records &records, uint64_t at, uint64_t size)
{
  return records.bytes ? std::string_view(records.bytes + at, size)
                       : readAt(*records.file, at, size);
}

// What the library's record reader would find at a message's offset:
// record headers (each a 32-bit length, "name=value" fields, then the data's
// 32-bit length), past those of definition records and, in format 2.0,
// connection records, whose data it reads as the next header, to a
// message's. Its header keeps the last op field seen across them all. Read
// here so, except that every byte must lie before roomEnd, fields inside
// their header, or the record is damaged: past either would be what is not
// the record's.
static StoredMessage checkRecord(const Records &records, uint64_t at, uint64_t roomEnd,
                                 bool version102)
{
  int op = -1;  // the op field's byte; -1: none yet, -2: a value of another size
  for (;;) {
    if (roomEnd < at || roomEnd - at < 8)
      return {0, 0, 0, 0, 0, RecordDamage::outside};
    uint64_t headerSize = numberAt(recordBytes(records, at, 4), 0, 4);
    if (headerSize > roomEnd - at - 8)
      return {0, 0, 0, 0, 0, RecordDamage::outside};
    std::string_view header = recordBytes(records, at + 4, headerSize);
    for (size_t field = 0; field < header.size();) {
      if (header.size() - field < 4)
        return {0, 0, 0, 0, 0, RecordDamage::outside};
      size_t size = numberAt(header, field, 4);
      if (size > header.size() - field - 4)
        return {0, 0, 0, 0, 0, RecordDamage::outside};
      // A field's name ends at its first '='.
      const char *text = header.data() + field + 4;
      if (size >= 3 && memcmp(text, "op=", 3) == 0)
        op = size == 4 ? uint8_t(text[3]) : -2;
      else if (std::find(text, text + size, '=') == text + size)  // names are short: no call
        return {0, 0, 0, 0, 0, RecordDamage::notARecord};
      field += 4 + size;
    }
    uint32_t dataSize = numberAt(recordBytes(records, at + 4 + headerSize, 4), 0, 4);
    at += 8 + headerSize;
    const int messageDefinition = 0x01, message = 0x02, connection = 0x07;
    if (op == messageDefinition || (op == connection && !version102))
      continue;
    if (op != message)
      return {0, 0, 0, 0, 0, RecordDamage::notARecord};
    if (dataSize > roomEnd - at)
      return {0, at, dataSize, 0, 0, RecordDamage::claimsTooMuch};
    return {0, at, dataSize, 0, 0, RecordDamage::none};
  }
}

// Each record's room ends at the next record of its chunk (by the index's
// offsets) or at the chunk's end. Messages stored at time 0 are read by no
// one: the library leaves them out.
static void checkRecords(const Recording &index, const std::vector<IndexEntry> &entries,
                         const ChunkBytes *chunkBytes, uint32_t chunk,
                         std::vector<StoredMessage> &messages)
{
  Records records = {nullptr, &index.file, index.pieces[chunk].indexAt};
  if (!index.bag.version102 && chunkBytes)
    records = {chunkBytes->data.get(), nullptr, chunkBytes->size};
  bool readable = index.bag.version102 || chunkBytes;
  // Each entry's offset beside it. Each index record lists its connection's
  // messages in the order they lie: a few such runs are merged, many sorted.
  std::vector<std::pair<uint64_t, uint32_t>> byOffset(entries.size());
  std::vector<size_t> runs;
  for (uint32_t i = 0; i < byOffset.size(); ++i) {
    byOffset[i] = {entries[i].offset, i};
    if (i == 0 || entries[i].offset < entries[i - 1].offset)
      runs.push_back(i);
  }
  if (runs.size() > 16) {
    // A chunk's offsets fit in 32 bits: each sorts as one 64-bit key, the
    // entry's index below its offset, by radix, in linear time.
    uint64_t largest = 0;
    for (const auto &placed : byOffset)
      largest = std::max(largest, placed.first);
    if (largest <= UINT32_MAX) {
      std::vector<uint64_t> keys(byOffset.size()), sorted(byOffset.size());
      for (size_t i = 0; i < keys.size(); ++i)
        keys[i] = byOffset[i].first << 32 | byOffset[i].second;
      // Least significant digit first, 11 bits at a time: as many passes
      // as the largest offset has digits, each stable.
      for (int shift = 32; shift < 64 && largest >> (shift - 32) > 0; shift += 11) {
        size_t starts[2049] = {};
        for (uint64_t key : keys)
          ++starts[(key >> shift & 2047) + 1];
        for (size_t digit = 1; digit < 2049; ++digit)
          starts[digit] += starts[digit - 1];
        for (uint64_t key : keys)
          sorted[starts[key >> shift & 2047]++] = key;
        keys.swap(sorted);
      }
      for (size_t i = 0; i < keys.size(); ++i)
        byOffset[i] = {keys[i] >> 32, uint32_t(keys[i])};
    } else {
      std::sort(byOffset.begin(), byOffset.end());
    }
  }
  for (size_t step = 1; runs.size() <= 16 && step < runs.size(); step *= 2)
    for (size_t run = 0; run + step < runs.size(); run += 2 * step)
      std::inplace_merge(byOffset.begin() + runs[run], byOffset.begin() + runs[run + step],
                         byOffset.begin() + (run + 2 * step < runs.size() ? runs[run + 2 * step]
                                                                          : byOffset.size()));
  messages.resize(entries.size());
  size_t next = 0;  // the first entry by offset that lies beyond the current one
  for (const auto &placed : byOffset) {
    const IndexEntry &entry = entries[placed.second];
    while (next < byOffset.size() && byOffset[next].first <= entry.offset)
      ++next;
    StoredMessage &message = messages[placed.second];
    message = {0, 0, 0, 0, 0, RecordDamage::unreadable};
    if (readable && entry.time != 0) {
      uint64_t roomEnd =
          next == byOffset.size() ? records.size : std::min(byOffset[next].first, records.size);
      message = checkRecord(records, entry.offset, roomEnd, index.bag.version102);
    }
    message.time = entry.time;
    message.piece = chunk;
    message.connection = entry.connection;
  }
}

uint64_t scanRecords(std::string_view bytes, std::vector<IndexEntry> *entries,
                     std::map<uint32_t, Connection> *connections, size_t *messages)
{
  uint64_t at = 0;
  while (bytes.size() - at >= 8) {
    uint64_t headerSize = numberAt(bytes, at, 4);
    if (headerSize > bytes.size() - at - 8)
      break;
    std::string_view header = bytes.substr(at + 4, headerSize), op, connection, time;
    uint64_t dataSize = numberAt(bytes, at + 4 + headerSize, 4);
    uint64_t dataAt = at + 8 + headerSize;
    if (dataSize > bytes.size() - dataAt || !parses(header) || !fieldOf(header, "op", op) ||
        op.size() != 1 || !fieldOf(header, "conn", connection) || connection.size() != 4)
      break;
    uint32_t id = numberAt(connection, 0, 4);
    if (op[0] == 0x02) {
      if (!fieldOf(header, "time", time) || time.size() != 8)
        break;
      uint64_t stored;
      if (!storedTime(numberAt(time, 0, 4), numberAt(time, 4, 4), stored))
        break;
      if (entries)
        entries->push_back({id, stored, at});
      if (messages)
        ++*messages;
    } else if (op[0] == 0x07) {
      std::string_view topic, connectionHeader = bytes.substr(dataAt, dataSize), type, md5sum;
      if (!fieldOf(header, "topic", topic) || topic.empty() || !parses(connectionHeader))
        break;
      if (connections && !connections->count(id)) {
        fieldOf(connectionHeader, "type", type);
        fieldOf(connectionHeader, "md5sum", md5sum);
        connections->emplace(
            id, Connection{id, std::string(topic), std::string(type), std::string(md5sum)});
      }
    }
    at = dataAt + dataSize;
  }
  return at;
}

void prepareChunk(Recording &index, const Piece &chunk, uint32_t place, PreparedPiece &prepared)
{
  try {
    // A format 1.2 bag's one index is taken whole by the job of its one
    // piece; no other job touches it.
    std::vector<IndexEntry> entries;
    if (index.bag.version102) {
      entries = std::move(index.bag.entries102);
      checkRecords(index, entries, nullptr, place, prepared.messages);
      return;
    }
    if (!chunk.fromRecords)
      readChunkEntries(index, chunk, entries);
    prepared.bytes = chunk.bytes;  // the open of a bag without its index holds some
    if (!prepared.bytes) {
      try {
        std::shared_ptr<ChunkBytes> bytes = pieceBuffer();
        readChunk(index, chunk, *bytes);
        prepared.bytes = std::move(bytes);
      } catch (const std::exception &e) {
        inBagLibrary = 0;
        prepared.unreadable = failureText(e);
      }
    }
    if (chunk.fromRecords && prepared.bytes)
      scanRecords(std::string_view(prepared.bytes->data.get(), prepared.bytes->size), &entries,
                  nullptr, nullptr);
    checkRecords(index, entries, prepared.bytes.get(), place, prepared.messages);
  } catch (...) {
    // Its index records could not be read, or memory ran out: the walk
    // fails where it comes to the chunk.
    prepared.failure = std::current_exception();
  }
}

std::string_view messageData(const Recording &index, const StoredMessage &message,
                             const ChunkBytes *bytes)
{
  if (index.dataInFile)
    return readAt(index.file, message.dataAt, message.dataSize);
  // A chunk read again must be the chunk that was checked.
  if (message.dataAt > bytes->size || message.dataSize > bytes->size - message.dataAt)
    throw std::runtime_error(indexDamaged);
  return std::string_view(bytes->data.get() + message.dataAt, message.dataSize);
}

void refuseDamagedRecord(const StoredMessage &message, const std::string &type, const Piece &chunk)
{
  if (message.damage == RecordDamage::outside)
    throw std::runtime_error("the bag's index puts a " + type +
                             " message outside its chunk: damaged bag");
  if (message.damage == RecordDamage::claimsTooMuch)
    throw std::runtime_error("a " + type + " message claims " + std::to_string(message.dataSize) +
                             " bytes, more than its chunk holds: damaged bag");
  throw std::runtime_error(message.damage == RecordDamage::unreadable ? chunk.unreadable
                                                                      : indexDamaged);
}

// ---- Decoding -------------------------------------------------------------------
//
// The message packages' deserialisation checks each string's length against
// the data's end before it copies the string. The cloud's two arrays are the
// exception: the decoder would size them to their declared lengths before
// finding the bytes missing (one damaged length took gigabytes).

static ros::serialization::IStream streamOf(std::string_view data)
{
  return ros::serialization::IStream(reinterpret_cast<uint8_t *>(const_cast<char *>(data.data())),
                                     data.size());
}

template <class T>
static void decodeMessage(std::string_view data, T &message)
{
  ros::serialization::IStream stream = streamOf(data);
  inBagLibrary = 1;
  ros::serialization::deserialize(stream, message);
  inBagLibrary = 0;
}

void decode(std::string_view data, sensor_msgs::Imu &message)
{
  decodeMessage(data, message);
}

void decode(std::string_view data, sensor_msgs::NavSatFix &message)
{
  decodeMessage(data, message);
}

void decode(std::string_view data, sensor_msgs::TimeReference &message)
{
  decodeMessage(data, message);
}

void decode(std::string_view data, geometry_msgs::TwistStamped &message)
{
  decodeMessage(data, message);
}

void decode(std::string_view data, const std::string &type, sensor_msgs::PointCloud2 &cloud)
{
  ros::serialization::IStream stream = streamOf(data);
  auto lengthFits = [&](uint32_t count, uint32_t smallestElement) {
    if (count > stream.getLength() / smallestElement) {
      inBagLibrary = 0;
      throw std::runtime_error("a length in a " + type + " message exceeds its " +
                               std::to_string(data.size()) + " bytes: damaged bag");
    }
  };
  inBagLibrary = 1;
  ros::serialization::deserialize(stream, cloud.header);
  stream.next(cloud.height);
  stream.next(cloud.width);
  uint32_t count;
  stream.next(count);
  lengthFits(count, 13);  // a field of an empty name: its length, offset, datatype and count
  cloud.fields.resize(count);
  for (sensor_msgs::PointField &field : cloud.fields)
    ros::serialization::deserialize(stream, field);
  stream.next(cloud.is_bigendian);
  stream.next(cloud.point_step);
  stream.next(cloud.row_step);
  stream.next(count);
  lengthFits(count, 1);
  stream.advance(count);
  stream.next(cloud.is_dense);
  inBagLibrary = 0;
}

// ---- The bag library ------------------------------------------------------------

// The module, beside the executable in a build and a catkin workspace, and
// in the package's library folder from it once installed.
const BagLibrary &bagLibrary()
{
  static const BagLibrary *library;
  if (library)
    return *library;
  std::string error;
  // Its static constructors run under fault containment.
  inBagLibrary = 1;
  auto entry = reinterpret_cast<const BagLibrary *(*)()>(
      moduleEntry("tarnwick-bag-library.so", "tarnwickBagLibrary", error));
  library = entry ? entry() : nullptr;
  inBagLibrary = 0;
  if (!library)
    throw std::runtime_error("cannot load the bag library's module: " + error);
  return *library;
}
