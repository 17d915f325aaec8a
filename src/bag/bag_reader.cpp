// Opening the bag: tarnwick reads the version line, the file header, the
// connection records, the chunk infos and each chunk's index records as the
// bag library's open reads them, asking of each at least what the library
// asks, and keeps each connection's stored times. Lengths in a bag can point
// anywhere, so nothing is read by one before it is checked against the file.
#include "bag/bag_reader.h"

#include "sources/http.h"

#include "output/output.h"
#include "threads/workers.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <deque>
#include <new>

// ---- Stored times -------------------------------------------------------------

static const uint32_t wideStep = UINT32_MAX;

static void appendTime(StoredTimes &times, uint64_t time)
{
  uint64_t step = time - times.last;
  times.inOrder = times.inOrder && time >= times.last;
  if (step < wideStep) {
    times.steps.push_back(uint32_t(step));
  } else {
    times.steps.push_back(wideStep);
    times.wide.push_back(time);
  }
  times.last = time;
}

uint64_t readTime(TimesReader &reader)
{
  uint32_t step = reader.times->steps[reader.next++];
  reader.time = step == wideStep ? reader.times->wide[reader.nextWide++] : reader.time + step;
  return reader.time;
}

// Puts a connection's times in the library's order (by time, ties in the
// order read) where the bag did not store them so, and gives back what the
// index promised beyond what it holds.
static void putInOrder(StoredTimes &times)
{
  if (!times.inOrder) {
    std::vector<uint64_t> all;
    all.reserve(times.steps.size());
    for (TimesReader reader{&times, 0, 0, 0}; reader.next < times.steps.size();)
      all.push_back(readTime(reader));
    std::stable_sort(all.begin(), all.end());
    times = StoredTimes();
    for (uint64_t time : all)
      appendTime(times, time);
  }
  if (times.steps.capacity() > times.steps.size() + times.steps.size() / 8)
    times.steps.shrink_to_fit();
  times.wide.shrink_to_fit();
}

// Makes room in advance for the messages that the index promises each
// connection, within what the file can hold (an entry takes entrySize
// bytes of it), so that the lists never grow by doubling.
static void reserveMessages(Recording &index, const std::map<uint32_t, uint64_t> &promised,
                            size_t entrySize)
{
  uint64_t left = index.file.size / entrySize;
  for (const auto &connection : promised) {
    uint64_t count = std::min(connection.second, left);
    index.timesOf[connection.first].steps.reserve(count);
    left -= count;
  }
}

// Files the entries read under their connections; returns the earliest
// time among them, time 0 aside (UINT64_MAX if none).
static uint64_t fileMessages(const std::vector<IndexEntry> &entries, Recording &index)
{
  uint64_t firstTime = UINT64_MAX;
  StoredTimes *times = nullptr;
  uint32_t timesOf = 0;  // the connection whose times times points to
  for (const IndexEntry &entry : entries) {
    if (entry.time == 0) {
      ++index.bag.leftOut;
      continue;
    }
    if (!times || timesOf != entry.connection) {
      times = &index.timesOf[entry.connection];
      timesOf = entry.connection;
    }
    appendTime(*times, entry.time);
    firstTime = std::min(firstTime, entry.time);
  }
  return firstTime;
}

// ---- The index ------------------------------------------------------------------

// gpg's own home folder, where a key to decrypt a bag would be: without it,
// the encryptor would have gpg create it and start an agent that outlives
// the tool, for a bag that cannot be decrypted anyway.
static bool gnupgHomeExists()
{
  const char *gnupgHome = getenv("GNUPGHOME");
  const char *home = getenv("HOME");
  if (!home || !*home) {
    const passwd *user = getpwuid(getuid());
    home = user ? user->pw_dir : nullptr;
  }
  std::string folder = gnupgHome && *gnupgHome ? gnupgHome
                       : home                  ? std::string(home) + "/.gnupg"
                                               : "";
  struct stat status;
  return !folder.empty() && stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Loads the encryptor that the file header names, as the library does, and
// hands it the same header: gpg is asked for the bag's key.
static void loadEncryptor(const std::string &path, const std::string &name,
                          const std::string &fileHeader, Encryption &encryption)
{
  const BagLibrary &library = bagLibrary();
  inBagLibrary = 1;
  encryption.decryptor = library.loadEncryptor(path, name, fileHeader);
  inBagLibrary = 0;
}

// An encrypted bag's header at the read position, decrypted by its
// encryptor, as a record holds it.
static std::string decryptedHeaderAt(Recording &index)
{
  std::string header;
  inBagLibrary = 1;
  bool parsed = bagLibrary().decryptHeader(index.bag.encryption.decryptor, index.file.at, header);
  inBagLibrary = 0;
  if (!parsed)
    throw Refusal(indexDamaged, false);
  return header;
}

// The connection records of a format 2.0 bag: the first of an id counts.
static void readConnections(Recording &index, uint64_t count)
{
  std::map<uint32_t, Connection> connections;
  for (uint64_t i = 0; i < count; ++i) {
    std::string recordHeader, connectionHeader;
    uint32_t connectionSize = 0;
    if (index.bag.encryption.decryptor) {
      recordHeader = decryptedHeaderAt(index);
    } else {
      RecordHead head = recordAt(index.file);
      recordHeader = std::string(head.header);
      connectionSize = head.dataSize;  // the record's data is the connection's header
    }
    expectOp(recordHeader, 0x07);
    uint32_t id = numberField(recordHeader, "conn", 4);
    std::string topic(requiredField(recordHeader, "topic"));
    if (index.bag.encryption.decryptor) {
      connectionHeader = decryptedHeaderAt(index);
    } else {
      connectionHeader = std::string(readAt(index.file, index.file.at, connectionSize));
      index.file.at += connectionSize;
      expectParses(connectionHeader);
    }
    connections.emplace(id, Connection{id, topic, textOrEmpty(connectionHeader, "type"),
                                       textOrEmpty(connectionHeader, "md5sum")});
  }
  for (auto &connection : connections)
    index.connections.push_back(std::move(connection.second));
}

// The chunk infos, the end of the index: where each chunk is, and how
// large its index records are where the library's writer wrote them.
static void readChunkInfos(Recording &index, uint64_t count, std::vector<uint64_t> &positions,
                           std::vector<uint64_t> &indexBytes)
{
  Source &file = index.file;
  std::map<uint32_t, uint64_t> promised;  // messages the index gives each connection
  for (uint64_t i = 0; i < count; ++i) {
    RecordHead head = recordAt(file);
    expectOp(head.header, 0x06);
    uint64_t version = numberField(head.header, "ver", 4);
    uint64_t position = numberField(head.header, "chunk_pos", 8);
    numberField(head.header, "start_time", 8);
    numberField(head.header, "end_time", 8);
    uint64_t counts = numberField(head.header, "count", 4);
    if (version != 1)
      throw Refusal(indexDamaged, false);
    std::string_view countBytes = readAt(file, file.at, 8 * counts);
    file.at += 8 * counts;
    // The library keeps one count per connection, and reads an index record
    // for each.
    std::vector<uint32_t> connections;
    for (size_t j = 0; j < countBytes.size(); j += 8) {
      connections.push_back(numberAt(countBytes, j, 4));
      promised[connections.back()] += numberAt(countBytes, j + 4, 4);
    }
    std::sort(connections.begin(), connections.end());
    connections.erase(std::unique(connections.begin(), connections.end()), connections.end());
    positions.push_back(position);
    // Each index record: its lengths, a header of op, ver, conn and count
    // (47 bytes), and 12 bytes an entry.
    uint64_t entries = 0;
    for (size_t j = 0; j < countBytes.size(); j += 8)
      entries += numberAt(countBytes, j + 4, 4);
    indexBytes.push_back(connections.size() * (8 + 47) + 12 * entries);
    index.pieces.emplace_back();
    index.pieces.back().indexRecords = connections.size();
  }
  reserveMessages(index, promised, 12);
}

// A chunk's header record, head, whose data starts at dataAt: what the
// library requires of it, into chunk.
static void readChunkHeader(const RecordHead &head, uint64_t dataAt, Piece &chunk)
{
  expectOp(head.header, 0x05);
  chunk.compressionName = std::string(requiredField(head.header, "compression"));
  chunk.claimedSize = numberField(head.header, "size", 4);
  chunk.compression = chunk.compressionName == "none"  ? Compression::none
                      : chunk.compressionName == "lz4" ? Compression::lz4
                      : chunk.compressionName == "bz2" ? Compression::bz2
                                                       : Compression::unknown;
  chunk.dataAt = dataAt;
  chunk.dataSize = head.dataSize;
}

// A chunk's header and index records, read by a job: a bag has thousands
// of chunks, and each is read on its own, in a read position of its own.
struct ChunkIndexRead {
  Job job;
  Piece chunk;
  std::vector<IndexEntry> entries;
  std::exception_ptr failure;
};

static void readChunkIndex(const Recording &index, uint64_t position, ChunkIndexRead &read)
{
  try {
    Source file = index.file;
    file.at = position;
    RecordHead head = recordAt(file);
    readChunkHeader(head, file.at, read.chunk);
    read.chunk.indexAt = file.at + head.dataSize;
    readChunkEntries(index, read.chunk, read.entries);
  } catch (...) {
    read.failure = std::current_exception();
  }
}

// For each chunk, its header and index records, read by jobs ahead of the
// filing of their times, which goes in the index's order. A chunk that the
// index lists twice is refused, but only once the rest is read: the
// library would open the bag, reading that chunk's index records again for
// each listing, and yield each of its messages as often.
static void readChunks(Recording &index, const std::vector<uint64_t> &positions,
                       const std::vector<uint64_t> &indexBytes, uint64_t indexAt)
{
  // A chunk listed again reads as it read the first time.
  std::vector<uint64_t> sorted = positions;
  std::sort(sorted.begin(), sorted.end());
  // On a server, each chunk's header and index records are fetched ahead,
  // many at once: its index records end where the next chunk starts, or
  // the bag's index.
  auto fetchIndexSoon = [&](size_t chunk) {
    uint64_t position = positions[chunk];
    auto next = std::upper_bound(sorted.begin(), sorted.end(), position);
    uint64_t end = next == sorted.end() ? indexAt : *next;
    uint64_t indexSize = std::min(end - std::min(end, position), indexBytes[chunk] + 1024);
    fetchSoon(index.file, position, 512) && fetchSoon(index.file, end - indexSize, indexSize);
  };
  bool listedTwice = std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
  std::vector<Piece> chunks;
  std::deque<std::unique_ptr<ChunkIndexRead>> reads;  // in the index's order
  const size_t readsAhead = 64;
  size_t handedOn = 0;
  try {
    while (handedOn < positions.size() || !reads.empty()) {
      for (; handedOn < positions.size() && reads.size() < readsAhead; ++handedOn) {
        auto begin = positions.begin();
        if (listedTwice &&
            std::find(begin, begin + handedOn, positions[handedOn]) != begin + handedOn)
          continue;
        fetchIndexSoon(handedOn);
        reads.push_back(std::make_unique<ChunkIndexRead>());
        ChunkIndexRead *read = reads.back().get();
        read->chunk = std::move(index.pieces[handedOn]);
        uint64_t position = positions[handedOn];
        read->job.work = [&index, position, read] {
          readChunkIndex(index, position, *read);
        };
        submit(read->job);
      }
      if (reads.empty())
        break;
      ChunkIndexRead &read = *reads.front();
      waitUntil([&read] { return read.job.done; }, &read.job);
      if (read.failure)
        std::rethrow_exception(read.failure);
      read.chunk.firstTime = fileMessages(read.entries, index);
      uint64_t position = positions[chunks.size()];
      auto next = std::upper_bound(sorted.begin(), sorted.end(), position);
      index.bag.chunkEnds.push_back(next == sorted.end() ? indexAt : *next);
      chunks.push_back(std::move(read.chunk));
      reads.pop_front();
    }
  } catch (...) {
    // The reads in flight write into what is theirs here.
    for (auto &read : reads)
      waitUntil([&read] { return read->job.done; }, &read->job);
    throw;
  }
  if (listedTwice)
    throw Refusal("the bag's index lists a chunk twice: damaged bag", true);
  index.pieces = std::move(chunks);
}

// A format 1.2 bag: index records at the end of the file, one or more per
// topic; the library numbers the topics' connections as they come, and
// takes each one's type from the definition record at its earliest message.
static void readIndex102(Recording &index, uint64_t indexAt)
{
  Source &file = index.file;
  std::map<std::string, uint32_t> connectionOfTopic;
  std::map<uint32_t, uint64_t> promised;
  for (file.at = indexAt; file.at < file.size;) {
    RecordHead head = recordAt(file);
    expectOp(head.header, 0x04);
    uint64_t version = numberField(head.header, "ver", 4);
    std::string topic(requiredField(head.header, "topic"));
    uint64_t count = numberField(head.header, "count", 4);
    if (version != 0)
      throw Refusal(indexDamaged, false);
    uint32_t connection = connectionOfTopic.emplace(topic, connectionOfTopic.size()).first->second;
    promised[connection] += count;
    readEntries(index, file, count, 16, connection, index.bag.entries102);
  }
  reserveMessages(index, promised, 16);
  index.connections.resize(connectionOfTopic.size());
  for (const auto &topic : connectionOfTopic)
    index.connections[topic.second] = {topic.second, topic.first, "", ""};
  for (Connection &connection : index.connections) {
    const IndexEntry *earliest = nullptr;
    for (const IndexEntry &entry : index.bag.entries102)
      if (entry.connection == connection.id && entry.time != 0 &&
          (!earliest || entry.time < earliest->time))
        earliest = &entry;
    // Without one the library reads past its empty index; under another
    // topic its definition names another connection.
    if (!earliest)
      throw Refusal(indexDamaged, false);
    file.at = earliest->offset;
    RecordHead head = recordAt(file);
    expectOp(head.header, 0x01);
    connection.datatype = std::string(requiredField(head.header, "type"));
    connection.md5sum = std::string(requiredField(head.header, "md5", 32, 32));
    requiredField(head.header, "def", 0);
    if (requiredField(head.header, "topic") != connection.topic)
      throw Refusal(indexDamaged, false);
  }
  index.pieces.resize(1);
  index.pieces[0].firstTime = fileMessages(index.bag.entries102, index);
  index.pieces[0].indexAt = indexAt;
}

// ---- A bag without its index ---------------------------------------------------

// Whether a whole record header lies at at: its lengths and header inside the
// file, the header parsing, its op op. The read position is then past it.
static bool wholeHeaderAt(Source &file, uint64_t at, uint8_t op, RecordHead &head)
{
  std::string_view value;
  if (at > file.size || file.size - at < 8 ||
      numberAt(readAt(file, at, 4), 0, 4) > file.size - at - 8)
    return false;
  file.at = at;
  try {
    head = recordAt(file);
  } catch (const Refusal &) {
    return false;
  }
  return fieldOf(head.header, "op", value) && value.size() == 1 && uint8_t(value[0]) == op;
}

// Where the index records that follow a chunk's data end, if they are whole
// and the writer went on past them (to another chunk, or the index); 0 if
// not. records gets how many there are.
static uint64_t wholeIndexRecordsEnd(Source &file, uint64_t at, size_t &records)
{
  RecordHead head;
  std::string_view count;
  for (records = 0; wholeHeaderAt(file, at, 0x04, head); ++records) {
    if (!fieldOf(head.header, "count", count) || count.size() != 4 ||
        head.dataSize != 12 * numberAt(count, 0, 4) || head.dataSize > file.size - file.at)
      return 0;
    at = file.at + head.dataSize;
  }
  bool wentOn = wholeHeaderAt(file, at, 0x05, head) || wholeHeaderAt(file, at, 0x07, head) ||
                wholeHeaderAt(file, at, 0x06, head);
  return records > 0 && wentOn ? at : 0;
}

// A bag without its index (a recording that did not end, or a file cut
// short), read from the first record after its file header as the library's
// writer lays records out: each chunk followed by its index records, the
// connection records inside the chunks. A whole chunk whose index records
// follow whole is read as in an indexed bag; any other whole chunk, and the
// whole records of an uncompressed chunk cut short or never finished, give
// their messages from their own records; a compressed chunk cut short is not
// read. Nothing past the last whole message is guessed at. Chunks read here
// for their records or connections stay held for the walk, within its limit.
static void readUnindexed(Recording &index, uint64_t at)
{
  Source &file = index.file;
  index.bag.unindexed.read = true;
  std::map<uint32_t, Connection> connections;
  std::vector<IndexEntry> entries;
  uint64_t wholeEnd = at;  // where the last whole record ends
  size_t held = 0;
  RecordHead head;
  while (wholeHeaderAt(file, at, 0x05, head)) {
    Piece chunk;
    try {
      readChunkHeader(head, file.at, chunk);
    } catch (const Refusal &) {
      break;
    }
    // The writer's header of a chunk it has not finished claims no data; a
    // chunk that holds none is followed by the next chunk or its index.
    RecordHead next;
    bool empty = head.dataSize == 0 && (wholeHeaderAt(file, chunk.dataAt, 0x05, next) ||
                                        wholeHeaderAt(file, chunk.dataAt, 0x04, next));
    bool whole = (head.dataSize > 0 || empty) && head.dataSize <= file.size - chunk.dataAt;
    if (!whole && chunk.compression != Compression::none)
      break;
    size_t records = 0;
    uint64_t indexEnd =
        whole ? wholeIndexRecordsEnd(file, chunk.dataAt + chunk.dataSize, records) : 0;
    bool needsRecords = indexEnd == 0;
    if (!needsRecords) {
      chunk.indexAt = chunk.dataAt + chunk.dataSize;
      chunk.indexRecords = records;
      try {
        readChunkEntries(index, chunk, entries);
      } catch (const Refusal &) {
        entries.clear();
        needsRecords = true;
      }
    }
    // Entries come by connection: one look-up for each run of them.
    for (size_t i = 0; i < entries.size() && !needsRecords; ++i)
      needsRecords = (i == 0 || entries[i].connection != entries[i - 1].connection) &&
                     !connections.count(entries[i].connection);
    if (needsRecords) {
      // Its connection records lie in its data, and so do its messages
      // where no whole index records give them.
      chunk.fromRecords = chunk.fromRecords || indexEnd == 0 || entries.empty();
      if (!whole)
        chunk.dataSize = std::min<uint64_t>(file.size - chunk.dataAt, UINT32_MAX);
      auto bytes = std::make_shared<ChunkBytes>();
      try {
        if (!empty)  // nothing to decompress: no bytes are no bz2 stream
          readChunk(index, chunk, *bytes);
      } catch (const std::exception &) {
        inBagLibrary = 0;
        break;
      }
      size_t messages = 0;
      uint64_t extent =
          scanRecords(std::string_view(bytes->data.get(), bytes->size),
                      chunk.fromRecords ? &entries : nullptr, &connections, &messages);
      if (!whole) {
        chunk.dataSize = bytes->size = extent;
        index.bag.unindexed.unfinishedMessages = messages;
        wholeEnd = chunk.dataAt + extent;
      }
      if (held + bytes->size <= heldLimit) {
        held += bytes->size;
        chunk.bytes = std::move(bytes);
      }
    }
    chunk.firstTime = fileMessages(entries, index);
    entries.clear();
    uint64_t dataEnd = chunk.dataAt + chunk.dataSize;
    index.pieces.push_back(std::move(chunk));
    if (!whole)
      break;
    ++index.bag.unindexed.wholeChunks;
    at = wholeEnd = indexEnd ? indexEnd : dataEnd;
  }
  // The file header's own padding may run past the end of a file cut short.
  index.bag.unindexed.trailingBytes = file.size - std::min(wholeEnd, file.size);
  for (auto &connection : connections)
    index.connections.push_back(std::move(connection.second));
}

// What an unindexed bag's listing ends with: how it was read.
static std::string unindexedReason(const Recording &index)
{
  std::string reason = "the bag has no index (a recording that did not end, or a file cut short): ";
  const auto &read = index.bag.unindexed;
  if (read.wholeChunks == 0 && read.unfinishedMessages == 0)
    reason += "nothing whole after its header";
  else if (read.unfinishedMessages == 0)
    reason += "listed from " + counted(read.wholeChunks, "whole chunk");
  else
    reason += "listed from " + counted(read.wholeChunks, "whole chunk") + " and " +
              counted(read.unfinishedMessages, "message") + " of an unfinished one";
  if (read.trailingBytes > 0)
    reason += "; the last " + counted(read.trailingBytes, "byte") + " hold no whole message";
  return reason;
}

void openBag(const std::string &path, Recording &index)
{
  index.prepare = prepareChunk;
  index.readAgain = readChunk;
  Source &file = index.file;
  if (!openSource(path, file))
    throw Refusal("cannot open the bag: " + openFailure(), false);
  // On a server, a chunk's job finds its index records (which it reads
  // again) and its data fetched ahead.
  if (file.remote)
    index.readSoon = [](Recording &recording, uint32_t place) {
      const Piece &chunk = recording.pieces[place];
      if (recording.bag.encryption.decryptor || place >= recording.bag.chunkEnds.size() ||
          chunk.bytes)
        return true;  // nothing of it to fetch
      uint64_t end = recording.bag.chunkEnds[place];
      return fetchSoon(recording.file, chunk.indexAt, end - std::min(end, chunk.indexAt)) &&
             fetchSoon(recording.file, chunk.dataAt, chunk.dataSize);
    };

  // The library reads the version line with fgets into 1,024 bytes, so it
  // ends at its newline or after 1,023 bytes, and scans it as a C string
  // (to a NUL) into a type name of at most 99 bytes.
  std::string_view start = readAt(file, 0, std::min<uint64_t>(1023, file.size));
  size_t newline = start.find('\n');
  std::string versionLine(
      start.substr(0, newline == std::string::npos ? start.size() : newline + 1));
  file.at = versionLine.size();
  char kind[1024];
  int major = 0, minor = 0;
  if (sscanf(versionLine.c_str(), "#ROS%1023s V%d.%d", kind, &major, &minor) != 3 ||
      strlen(kind) > 99 || (major * 100 + minor != 102 && major * 100 + minor != 200))
    throw Refusal(indexDamaged, false);
  index.bag.version102 = major * 100 + minor == 102;
  index.dataInFile = index.bag.version102;

  RecordHead head = recordAt(file);
  std::string fileHeader(head.header);
  uint64_t fileHeaderEnd = file.at + head.dataSize;
  expectOp(fileHeader, 0x03);
  uint64_t indexAt = numberField(fileHeader, "index_pos", 8);
  if (indexAt == 0 && index.bag.version102)
    throw Refusal("the bag has no index: damaged bag", false);
  if (index.bag.version102) {
    readIndex102(index, indexAt);
  } else {
    uint64_t connections = numberField(fileHeader, "conn_count", 4);
    uint64_t chunks = numberField(fileHeader, "chunk_count", 4);
    std::string encryptor = textOrEmpty(fileHeader, "encryptor");
    if (!encryptor.empty() && encryptor != "rosbag/NoEncryptor") {
      if (file.remote)
        throw OpenFailure("the bag is encrypted (" + encryptor +
                          "), and the bag library decrypts only a local file: not read");
      if (!gnupgHomeExists())
        throw OpenFailure("the bag is encrypted (" + encryptor +
                          ") and there is no GnuPG home with a key to decrypt it");
      loadEncryptor(path, encryptor, fileHeader, index.bag.encryption);
    }
    // No index, or one that runs past the file's end: the file was cut, or
    // its recording never ended.
    std::vector<uint64_t> positions, indexBytes;
    try {
      if (indexAt == 0 || indexAt > file.size)
        throw PastTheEnd();
      file.at = indexAt;
      readConnections(index, connections);
      readChunkInfos(index, chunks, positions, indexBytes);
    } catch (const PastTheEnd &) {
      if (index.bag.encryption.decryptor)
        throw;
      index.connections.clear();
      index.pieces.clear();
      index.timesOf.clear();
      readUnindexed(index, fileHeaderEnd);
    }
    if (!index.bag.unindexed.read)
      readChunks(index, positions, indexBytes, indexAt);
  }
  orderByFirstTime(index);
  for (auto &connection : index.timesOf)
    putInOrder(connection.second);
  if (index.bag.unindexed.read)
    index.ending = unindexedReason(index);
  if (index.bag.leftOut > 0)
    index.ending += (index.ending.empty() ? "" : "; ") + counted(index.bag.leftOut, "message") +
                    " stored at time 0 not listed: the bag library does not read them";
}

bool libraryOpens(const std::string &path, std::string &failure)
{
  try {
    const BagLibrary &library = bagLibrary();
    inBagLibrary = 1;
    bool opened = library.opens(path, failure);
    inBagLibrary = 0;
    return opened;
  } catch (...) {
    inBagLibrary = 0;
    failure = currentFailure();
    return false;
  }
}
