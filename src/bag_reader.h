// Reading the bag: its version line, file header, connection records, chunk
// infos and index records, each chunk's records (decompressed or decrypted),
// and the messages decoded from them.
#pragma once

#include "bag_library.h"
#include "bag_records.h"
#include "decompress.h"
#include "lines.h"

#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// A file that is refused before the library is asked, with its open-failure
// reason.
struct OpenFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Why a message's record cannot be read: it starts too near the end of its
// room for its header, its data runs past the room, it is not a message
// record at all, or its chunk could not be read.
enum class RecordDamage : uint8_t { none, outside, claimsTooMuch, notARecord, unreadable };

// A message as the walk takes it: stored when, where its data lies in its
// chunk's records (format 1.2: in the file), whether it can be read, and the
// chunk's place in the index, which orders a connection's ties.
struct ChunkMessage {
  uint64_t time;
  uint64_t dataAt;
  uint32_t dataSize;  // claimsTooMuch: what the record claims
  uint32_t chunk;
  uint32_t connection;  // in an MCAP file; a bag's walk knows it by its queue
  RecordDamage damage;
};

enum class Compression : uint8_t { none, lz4, bz2, zstd, unknown };

// A chunk, read when the walk comes to the earliest time its index gives (time
// 0 aside): its data as stored, its index records, and its records while held.
struct ChunkPlace {
  uint64_t firstTime = 0;
  uint64_t dataAt = 0;
  uint32_t dataSize = 0;
  uint32_t claimedSize = 0;            // what the chunk header says it decompresses to
  uint32_t crc = 0;                    // an MCAP chunk's records' CRC-32; 0: none given
  bool messagesOutsideChunks = false;  // an MCAP file's run of message records
  Compression compression = Compression::none;
  std::string compressionName;
  uint64_t indexAt = 0;
  size_t indexRecords = 0;
  bool fromRecords = false;  // no whole index records: its entries are its records
  size_t messagesLeft = 0;   // queued for the walk, not yet taken
  // Its records while held; shared with the runs of lines that decode
  // from them.
  std::shared_ptr<const ChunkBytes> bytes;
  std::string unreadable;  // why it could not be read
};

// A chunk made ready for the walk, in a job: its entries, each entry's
// record checked, and its records. The job owns it until done.
struct PreparedChunk {
  std::vector<IndexEntry> entries;  // format 1.2: handed in, every entry of the bag
  std::vector<ChunkMessage> messages;
  std::shared_ptr<const ChunkBytes> bytes;  // null where it could not be read
  std::string unreadable;                   // why not
  std::exception_ptr failure;               // its index records unread, or memory out
};

// A connection's stored times (seconds in the high 32 bits, nanoseconds in
// the low, which compares as ros::Time does) in order, four bytes a
// message: each as its step from the one before (the first's from 0) or,
// where the step does not fit in 32 bits, wideStep and the time itself in
// wide. Messages of one connection mostly come less than a second apart,
// and 2^32 is a second past the same nanosecond.
struct StoredTimes {
  std::vector<uint32_t> steps;
  std::vector<uint64_t> wide;
  uint64_t last = 0;
  bool inOrder = true;
};

// Reads a connection's stored times one after another.
struct TimesReader {
  const StoredTimes *times;
  size_t next, nextWide;
  uint64_t time;
};

uint64_t readTime(TimesReader &reader);

// Walks records from the start of bytes to the last whole one, as the
// library's writer lays them out: each message record as an entry (its
// connection, time and offset), each connection record into connections
// (the first of an id counts). Stops at a record that does not parse or
// lacks what its kind needs. Returns where the last whole record ends, and
// counts the message records.
uint64_t scanRecords(std::string_view bytes, std::vector<IndexEntry> *entries,
                     std::map<uint32_t, Connection> *connections, size_t *messages);

// An encrypted bag's encryptor, which decrypts one chunk at a time.
struct Encryption {
  Decryptor *decryptor = nullptr;
  std::mutex inUse;
};

// The bag as the walk reads it: its connections by id, each connection's
// stored times, and the chunks in the index's order and by their first
// times.
struct BagIndex {
  BagFile file;
  bool version102 = false;
  // An MCAP file: stored times are log times in nanoseconds, and ties go in
  // the order the file holds the messages.
  bool mcap = false;
  std::string ending;                   // an MCAP file read only in part: why, and how much
  std::vector<Connection> connections;  // by id, as the library's view takes them
  std::map<uint32_t, StoredTimes> timesOf;
  uint64_t leftOut = 0;            // messages stored at time 0, which the library leaves out
  std::vector<ChunkPlace> chunks;  // format 1.2: one, the whole file
  std::vector<uint32_t> byFirstTime;
  size_t chunksRead = 0;               // of byFirstTime
  std::vector<IndexEntry> entries102;  // a format 1.2 bag's, all in its one index
  Encryption encryption;
  // A bag without its index, read from its chunks: how much of it.
  struct {
    bool read = false;
    size_t wholeChunks = 0;
    size_t unfinishedMessages = 0;  // of an uncompressed chunk cut short
    uint64_t trailingBytes = 0;     // past the last whole record
  } unindexed;
};

// The bytes of chunks held at once, past which the earliest read are let go.
const size_t heldLimit = 256 << 20;

// Reads the bag at path up to its chunks' data, asking at least what the
// library's open asks of it. Throws Refusal, or OpenFailure.
void openBag(const std::string &path, BagIndex &index);

// What an unindexed bag's listing ends with: how it was read.
std::string unindexedReason(const BagIndex &index);

// A buffer for a chunk's records: one let go by an earlier chunk where there
// is one, so that its pages are faulted in once, not for every chunk. It
// goes back for the next chunks when its last holder lets it go.
std::shared_ptr<ChunkBytes> chunkBuffer();

// Reads the records of chunk into bytes: decrypted, decompressed to the end
// of its data whatever its header claims. Throws the reason it cannot. Any
// thread may read a chunk.
void readChunk(BagIndex &index, const ChunkPlace &chunk, ChunkBytes &bytes);

// Makes the chunk at place in the index ready for the walk: its entries (from
// its index records, or from its records where it has no whole ones), its
// records (those held since the open, or read), each entry's record checked.
// A job, on any thread.
void prepareChunk(BagIndex &index, uint32_t place, PreparedChunk &prepared);

// A listed message's data, from its chunk's bytes or, in format 1.2, the file.
std::string_view messageData(const BagIndex &index, const ChunkMessage &message,
                             const ChunkBytes *bytes);

// Why the walk cannot read a listed message of the given type.
[[noreturn]] void refuseDamagedRecord(const ChunkMessage &message, const std::string &type,
                                      const ChunkPlace &chunk);

// Decodes a message from its data with the message packages' own code, under
// fault containment. A cloud's array lengths are checked against the data
// first, and its data array, which no line shows, is passed over.
void decode(std::string_view data, sensor_msgs::Imu &message);
void decode(std::string_view data, sensor_msgs::NavSatFix &message);
void decode(std::string_view data, sensor_msgs::TimeReference &message);
void decode(std::string_view data, geometry_msgs::TwistStamped &message);
void decode(std::string_view data, const std::string &type, sensor_msgs::PointCloud2 &cloud);

// Asks the library's open for its verdict on a file that tarnwick refuses:
// whether it opens it, and if not, its reason.
bool libraryOpens(const std::string &path, std::string &failure);
