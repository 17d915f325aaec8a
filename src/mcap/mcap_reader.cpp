// Reading an MCAP file: its magic, header and footer, the schemas and
// channels of its summary (or of its data section where the summary lacks
// them), the records of its data section up to the end of the last whole
// one, and each chunk's records. Every length is checked against the bytes
// it claims before they are read: a record never reaches past its
// container, and memory follows the bytes there, never a claim.
#include "mcap/mcap_reader.h"

#include <geometry_msgs/TwistStamped.h>
#include <sensor_msgs/Imu.h>
#include <sensor_msgs/NavSatFix.h>
#include <sensor_msgs/PointCloud2.h>
#include <sensor_msgs/TimeReference.h>

#include "output/output.h"
#include "sources/http.h"
#include "types/message_md5.h"
#include "types/ros2_types.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>

enum Opcode : uint8_t {
  headerOp = 0x01,
  footerOp = 0x02,
  schemaOp = 0x03,
  channelOp = 0x04,
  messageOp = 0x05,
  chunkOp = 0x06,
  messageIndexOp = 0x07,
  dataEndOp = 0x0f,
};

// A record's opcode and length, then its content.
const uint64_t recordHead = 9;
// The footer record and the closing magic.
const uint64_t footerBytes = recordHead + 20 + 8;
// A message record's fields before its data: channel, sequence, log and
// publish time.
const uint64_t messageFields = 2 + 4 + 8 + 8;
// Message records outside chunks are read in runs of about this many bytes.
const uint64_t runBytes = 4 << 20;
static const char pastTheEnd[] = "a record runs past the end of its section";

// A file of the recording, as its pieces' jobs read it: where it lies, its
// channels' connection ids (UINT32_MAX: none) by channel id, and while it
// is open, its descriptor (a decompressed copy's, for one compressed
// whole). A file of several is open only while the walk has pieces of it
// to read.
struct McapFile {
  std::string path;
  std::string name;
  bool wholeZstd = false;
  uint64_t size = 0;  // as the open read it
  std::vector<uint32_t> connectionOf;
  uint64_t latest = 0;    // the latest time its records give; the open's
  size_t piecesLeft = 0;  // not yet done by the walk; the main thread's
  std::mutex inUse;       // for file
  Source file;
};

// One recording a run: its files, by a piece's file.
static std::deque<McapFile> mcapFiles;

// Size bytes at offset, which the caller has found within the file, until
// the thread's next read.
static std::string_view readAt(const Source &file, uint64_t offset, uint64_t size)
{
  std::string_view bytes;
  if (!readWindow(file, offset, size, bytes))
    throw std::runtime_error("the file ends before its records do: damaged file");
  return bytes;
}

bool hasMcapMagic(const std::string &path)
{
  return sourceStartsWith(path, mcapMagic);
}

// The fields of a record, read in turn: a field past the record's end reads
// as 0 or empty and marks the record short.
struct Fields {
  std::string_view bytes;
  size_t at = 0;
  bool whole = true;

  uint64_t number(size_t size)
  {
    if (bytes.size() - at < size) {
      whole = false;
      at = bytes.size();
      return 0;
    }
    uint64_t value = numberAt(bytes, at, size);
    at += size;
    return value;
  }
  // A string or byte array after its length, of lengthSize bytes.
  std::string_view counted(size_t lengthSize = 4)
  {
    uint64_t size = number(lengthSize);
    if (bytes.size() - at < size) {
      whole = false;
      at = bytes.size();
      return {};
    }
    std::string_view value = bytes.substr(at, size);
    at += size;
    return value;
  }
};

struct Schema {
  std::string name;
  std::string encoding;
  std::string definition;
};

struct Channel {
  uint16_t schemaId;
  std::string topic;
  std::string encoding;
  std::string md5sum;
  bool hasMd5sum;
  std::string typeHash;  // ROS 2's, where the writer gives it
};

// What the open gathers: schemas and channels, each by the first record of
// its id, and why the listing will end in failure, if it will.
struct McapContents {
  std::map<uint16_t, Schema> schemas;
  std::map<uint16_t, Channel> channels;
};

// Whether a channel names a schema not found yet: a summary may repeat the
// channels and leave the schemas in the data section.
static bool schemaMissing(const McapContents &contents)
{
  for (const auto &idAndChannel : contents.channels)
    if (idAndChannel.second.schemaId != 0 && !contents.schemas.count(idAndChannel.second.schemaId))
      return true;
  return false;
}

static void addSchema(std::string_view content, McapContents &contents)
{
  Fields fields{content};
  uint16_t id = fields.number(2);
  std::string_view name = fields.counted();
  // Its encoding: converters have written "ros1msg" and "msg" for ROS 1's.
  std::string_view encoding = fields.counted();
  std::string_view definition = fields.counted();
  if (fields.whole && id != 0)
    contents.schemas.emplace(
        id, Schema{std::string(name), std::string(encoding), std::string(definition)});
}

static void addChannel(std::string_view content, McapContents &contents)
{
  Fields fields{content};
  uint16_t id = fields.number(2);
  uint16_t schemaId = fields.number(2);
  std::string_view topic = fields.counted();
  std::string_view encoding = fields.counted();
  Fields metadata{fields.counted()};
  if (!fields.whole)
    return;
  Channel channel{schemaId, std::string(topic), std::string(encoding), "", false, ""};
  while (metadata.at < metadata.bytes.size()) {
    std::string_view key = metadata.counted(), value = metadata.counted();
    if (metadata.whole && key == "md5sum") {
      channel.md5sum = std::string(value);
      channel.hasMd5sum = true;
    } else if (metadata.whole && key == "topic_type_hash") {
      channel.typeHash = std::string(value);
    }
  }
  contents.channels.emplace(id, std::move(channel));
}

// Adds the schemas and channels among the records in bytes, up to the
// first that runs past them; false if one does.
static bool addDefinitions(std::string_view bytes, McapContents &contents)
{
  for (uint64_t at = 0; at < bytes.size();) {
    if (bytes.size() - at < recordHead)
      return false;
    uint8_t opcode = bytes[at];
    uint64_t length = numberAt(bytes, at + 1, 8);
    if (length > bytes.size() - at - recordHead)
      return false;
    std::string_view content = bytes.substr(at + recordHead, length);
    if (opcode == schemaOp)
      addSchema(content, contents);
    else if (opcode == channelOp)
      addChannel(content, contents);
    at += recordHead + length;
  }
  return true;
}

static Compression compressionNamed(const std::string &name)
{
  return name.empty()     ? Compression::none
         : name == "lz4"  ? Compression::lz4
         : name == "zstd" ? Compression::zstd
                          : Compression::unknown;
}

// The record at at in the file: its opcode and content length; false where
// its head or content runs past end.
static bool recordAt(const Source &file, uint64_t at, uint64_t end, uint8_t &opcode,
                     uint64_t &length)
{
  if (at > end || end - at < recordHead)
    return false;
  std::string_view head = readAt(file, at, recordHead);
  opcode = head[0];
  length = numberAt(head, 1, 8);
  return length <= end - at - recordHead;
}

// The type that an MD5 sum names, among those tarnwick lists, for a channel
// without a schema.
static std::string typeOfSum(const std::string &sum)
{
  using ros::message_traits::datatype;
  using ros::message_traits::md5sum;
  const std::pair<const char *, const char *> known[] = {
      {md5sum<sensor_msgs::Imu>(), datatype<sensor_msgs::Imu>()},
      {md5sum<sensor_msgs::PointCloud2>(), datatype<sensor_msgs::PointCloud2>()},
      {md5sum<sensor_msgs::NavSatFix>(), datatype<sensor_msgs::NavSatFix>()},
      {md5sum<sensor_msgs::TimeReference>(), datatype<sensor_msgs::TimeReference>()},
      {md5sum<geometry_msgs::TwistStamped>(), datatype<geometry_msgs::TwistStamped>()}};
  for (const auto &type : known)
    if (sum == type.first)
      return type.second;
  return "";
}

// The channels as the walk takes connections: a channel whose messages are
// neither ROS 1's nor CDR has no MD5 sum, and is counted but never listed.
static void addConnections(const McapContents &contents, McapFile &mcapFile, Recording &index)
{
  for (const auto &idAndChannel : contents.channels) {
    const Channel &channel = idAndChannel.second;
    auto schema = contents.schemas.find(channel.schemaId);
    bool hasSchema = channel.schemaId != 0 && schema != contents.schemas.end();
    Connection connection{uint32_t(index.connections.size()), channel.topic, "", ""};
    if (idAndChannel.first >= mcapFile.connectionOf.size())
      mcapFile.connectionOf.resize(idAndChannel.first + 1, UINT32_MAX);
    if (hasSchema)
      connection.datatype = schema->second.name;
    if (channel.encoding == "ros1") {
      if (channel.hasMd5sum)
        connection.md5sum = channel.md5sum;
      else if (hasSchema)
        connection.md5sum = definitionMd5(schema->second.name, schema->second.definition);
    } else if (channel.encoding == "cdr") {
      connection.encoding = Encoding::cdr;
      connection.md5sum = hasSchema ? ros2TypeMd5(schema->second.name, schema->second.encoding,
                                                  schema->second.definition, channel.typeHash)
                                    : "";
    }
    if (!hasSchema)
      connection.datatype = typeOfSum(connection.md5sum);
    mcapFile.connectionOf[idAndChannel.first] = addConnection(index, std::move(connection));
  }
}

// The data section's records from at to end, as far as they are whole:
// chunks, and runs of message records outside chunks, become the index's
// chunks; schemas and channels are gathered (and, when the summary does not
// give them, those inside chunks too). Returns where the reading stopped
// and why, if before end: "" at the end of the section.
static std::string scanDataSection(Recording &index, uint32_t fileIndex, uint64_t at, uint64_t end,
                                   bool definitionsInChunks, McapContents &contents,
                                   uint64_t &stoppedAt)
{
  const Source &file = mcapFiles[fileIndex].file;
  Piece run;  // message records outside chunks, being gathered
  size_t runMessages = 0;
  auto endRun = [&] {
    if (runMessages > 0)
      index.pieces.push_back(run);
    runMessages = 0;
  };
  // The last chunk, whose schemas and channels are read unless the message
  // indexes after it name only channels known already and no known channel
  // lacks its schema: a recorder writes them after each chunk, and most
  // chunks then need no decompressing in the open. A channel that they
  // leave out fails where its messages are met, as one that the file does
  // not define. They are whole only where a record follows them: after the
  // last record, the chunk is read.
  size_t undecided = SIZE_MAX;
  bool indexed = false, unknownIndexed = false;
  auto decide = [&](bool indexesWhole) {
    if (undecided == SIZE_MAX)
      return;
    if (!indexesWhole || !indexed || unknownIndexed || schemaMissing(contents)) {
      PreparedPiece prepared;
      prepareMcapChunk(index, index.pieces[undecided], undecided, prepared);
      if (prepared.bytes)
        addDefinitions(std::string_view(prepared.bytes->data.get(), prepared.bytes->size),
                       contents);
    }
    undecided = SIZE_MAX;
  };
  std::string stopped;
  for (;;) {
    uint8_t opcode;
    uint64_t length;
    if (at == end) {
      break;
    } else if (!recordAt(file, at, end, opcode, length)) {
      stopped = pastTheEnd;
      break;
    }
    uint64_t contentAt = at + recordHead;
    if (opcode == messageIndexOp && undecided != SIZE_MAX && length >= 2) {
      indexed = true;
      unknownIndexed =
          unknownIndexed || !contents.channels.count(numberAt(readAt(file, contentAt, 2), 0, 2));
    } else {
      decide(true);
    }
    if (opcode == dataEndOp)
      break;
    bool inRun = opcode == messageOp || opcode == schemaOp || opcode == channelOp;
    if (!inRun || (runMessages > 0 && contentAt + length - run.dataAt > runBytes))
      endRun();
    if (opcode == schemaOp || opcode == channelOp) {
      std::string_view content = readAt(file, contentAt, length);
      opcode == schemaOp ? addSchema(content, contents) : addChannel(content, contents);
    } else if (opcode == messageOp) {
      if (length < messageFields || length > UINT32_MAX - runBytes) {
        stopped = "a message record is shorter than its fields, or holds more than 4 GiB";
        break;
      }
      uint64_t logTime = numberAt(readAt(file, contentAt + 6, 8), 0, 8);
      if (runMessages == 0) {
        run = Piece();
        run.file = fileIndex;
        run.messagesOutsideChunks = true;
        run.dataAt = at;
        run.firstTime = logTime;
      }
      ++runMessages;
      run.firstTime = std::min(run.firstTime, logTime);
      mcapFiles[fileIndex].latest = std::max(mcapFiles[fileIndex].latest, logTime);
      run.dataSize = run.claimedSize = contentAt + length - run.dataAt;
    } else if (opcode == chunkOp) {
      Fields fields{readAt(file, contentAt, std::min<uint64_t>(length, 1 << 16))};
      Piece chunk;
      chunk.file = fileIndex;
      chunk.firstTime = fields.number(8);
      mcapFiles[fileIndex].latest = std::max(mcapFiles[fileIndex].latest, fields.number(8));
      uint64_t claimed = fields.number(8);
      chunk.crc = fields.number(4);
      chunk.compressionName = std::string(fields.counted());
      uint64_t dataSize = fields.number(8);
      if (!fields.whole || dataSize > length - fields.at) {
        stopped = "a chunk's records run past its end";
        break;
      }
      if (dataSize > UINT32_MAX || claimed > UINT32_MAX) {
        stopped = "a chunk holds more than 4 GiB";
        break;
      }
      chunk.compression = compressionNamed(chunk.compressionName);
      chunk.dataAt = contentAt + fields.at;
      chunk.dataSize = dataSize;
      chunk.claimedSize = claimed;
      index.pieces.push_back(std::move(chunk));
      // Its schemas and channels are needed before the walk comes to it;
      // a chunk that cannot be read fails where the walk does come to it.
      if (definitionsInChunks) {
        undecided = index.pieces.size() - 1;
        indexed = unknownIndexed = false;
      }
    }
    at = contentAt + length;
  }
  decide(false);
  endRun();
  stoppedAt = at;
  return stopped;
}

// Whether the data section, up to the DataEnd record at dataEndAt, is whole
// by the CRC that record gives (0: none). Chunks have CRCs of their own;
// message records outside chunks have only this one, so a file that holds
// any is checked whole before any of it is listed.
static bool dataSectionWhole(const Source &file, const Piece *pieces, const Piece *end,
                             uint64_t dataEndAt)
{
  uint8_t opcode;
  uint64_t length;
  if (!recordAt(file, dataEndAt, file.size, opcode, length) || length < 4 ||
      std::none_of(pieces, end, [](const Piece &chunk) { return chunk.messagesOutsideChunks; }))
    return true;
  uint32_t expected = numberAt(readAt(file, dataEndAt + recordHead, 4), 0, 4);
  if (expected == 0)
    return true;
  const uint64_t blockSize = 4 << 20;
  std::unique_ptr<char[]> block(new char[blockSize]);
  uint32_t crc = 0;
  for (uint64_t at = 0; at < dataEndAt;) {
    uint64_t size = std::min(blockSize, dataEndAt - at);
    if (readInto(file, at, size, block.get()) != size)
      return false;
    crc = crc32Of(block.get(), size, crc);
    at += size;
  }
  return crc == expected;
}

// Opens file, decompressed where it is compressed whole; throws where it
// cannot. Under file.inUse, or before any job reads it.
static void openFile(McapFile &file)
{
  if (isOpen(file.file))
    return;
  std::string path = file.path, why;
  if (file.wholeZstd) {
    int copy = decompressedCopy(file.path, why);
    if (copy < 0)
      throw std::runtime_error(file.name + ": " + why);
    path = "/proc/self/fd/" + std::to_string(copy);
    bool opened = openSource(path, file.file);
    close(copy);  // the copy lives on through the descriptor opened
    if (!opened)
      throw std::runtime_error(file.name + ": " + openFailure());
  } else if (!openSource(path, file.file)) {
    throw OpenFailure("cannot open the file: " + openFailure());
  }
}

static void closeFile(McapFile &file)
{
  std::lock_guard<std::mutex> lock(file.inUse);
  closeSource(file.file);
}

// The file that a piece of it is read from, opened again where it was
// closed: the same bytes as the open read, or the listing ends.
static Source fileOf(const Piece &piece)
{
  McapFile &file = mcapFiles[piece.file];
  std::lock_guard<std::mutex> lock(file.inUse);
  if (!isOpen(file.file)) {
    try {
      openFile(file);
    } catch (const OpenFailure &e) {
      throw std::runtime_error(file.name + ": " + e.what());
    }
    if (file.file.size != file.size)
      throw std::runtime_error(file.name + ": its size changed while it was being listed");
  }
  return file.file;
}

// Reads one file of the recording into it: its pieces after those of the
// files before. Returns why it ends early, or "".
static std::string openMcapFile(uint32_t fileIndex, Recording &index)
{
  McapFile &mcapFile = mcapFiles[fileIndex];
  size_t firstPiece = index.pieces.size();
  openFile(mcapFile);
  Source &file = mcapFile.file;
  mcapFile.size = file.size;
  uint8_t opcode;
  uint64_t length;
  if (!recordAt(file, mcapMagic.size(), file.size, opcode, length) || opcode != headerOp)
    throw OpenFailure("an MCAP file without its header record: not read");
  uint64_t dataStart = mcapMagic.size() + recordHead + length;

  // A file that ends as a whole one does: its footer, then the magic again.
  uint64_t footerAt = file.size - footerBytes, summaryStart = 0;
  bool ends = file.size >= dataStart + footerBytes && readAt(file, file.size - 8, 8) == mcapMagic &&
              recordAt(file, footerAt, file.size - 8, opcode, length) && opcode == footerOp &&
              length == 20;
  McapContents contents;
  bool summaryRead = false;
  std::string damage;
  if (ends) {
    summaryStart = numberAt(readAt(file, footerAt + recordHead, 8), 0, 8);
    if (summaryStart != 0 && (summaryStart < dataStart || summaryStart > footerAt)) {
      damage = "its footer places its summary outside the file";
      summaryStart = 0;
    } else if (summaryStart != 0) {
      summaryRead = addDefinitions(readAt(file, summaryStart, footerAt - summaryStart), contents);
      if (!summaryRead)
        damage = "a record of its summary runs past the summary's end";
    }
  }
  // Without channels, or their schemas, in the summary, those in chunks are
  // read in the open.
  bool definitionsInChunks = !summaryRead || contents.channels.empty() || schemaMissing(contents);
  // The data section is read up to its DataEnd record, wherever the footer
  // places the summary: a summary that starts before it is not trusted.
  uint64_t dataEnd = !ends ? file.size : footerAt;
  uint64_t stoppedAt;
  std::string stopped = scanDataSection(index, fileIndex, dataStart, dataEnd, definitionsInChunks,
                                        contents, stoppedAt);
  bool atDataEnd = stopped.empty() && stoppedAt < dataEnd;
  if (atDataEnd && summaryStart != 0 && summaryStart <= stoppedAt && damage.empty())
    damage = "its footer places its summary inside its data section";
  if (atDataEnd && !dataSectionWhole(file, index.pieces.data() + firstPiece,
                                     index.pieces.data() + index.pieces.size(), stoppedAt)) {
    index.pieces.resize(firstPiece);
    damage = "its data section fails its CRC";
  }
  addConnections(contents, mcapFile, index);
  mcapFile.piecesLeft = index.pieces.size() - firstPiece;
  for (size_t place = firstPiece; place < index.pieces.size() && mcapFile.wholeZstd; ++place)
    index.pieces[place].fileBytes = file.size;

  size_t chunks = 0, messagesOutside = 0;
  for (size_t place = firstPiece; place < index.pieces.size(); ++place)
    index.pieces[place].messagesOutsideChunks ? ++messagesOutside : ++chunks;
  std::string ending, read = "listed from " + counted(chunks, "whole chunk");
  if (messagesOutside > 0)
    read += " and " + counted(messagesOutside, "run") + " of messages outside chunks";
  if (!ends) {
    ending =
        "the MCAP file has no footer (a recording that did not end, or a file cut "
        "short): " +
        read;
    if (stopped != pastTheEnd && !stopped.empty())
      ending += "; " + stopped + " at byte " + std::to_string(stoppedAt);
    else if (stoppedAt < file.size)
      ending += "; the last " + counted(file.size - stoppedAt, "byte") + " hold no whole record";
  } else if (!stopped.empty() || !damage.empty()) {
    ending = (stopped.empty() ? damage : stopped) + ": damaged file, " + read;
  }

  return ending;
}

// The walk is done with a piece: a file of several is closed after its
// last.
static void mcapPieceDone(Recording &index, uint32_t place)
{
  const Piece &piece = index.pieces[place];
  if (piece.failure.empty() && --mcapFiles[piece.file].piecesLeft == 0 && mcapFiles.size() > 1)
    closeFile(mcapFiles[piece.file]);
}

void openMcap(const std::string &path, Recording &index)
{
  RecordingFile file;
  file.path = path;
  file.name = shownName(path);
  openMcapFiles({file}, index);
}

void openMcapFiles(const std::vector<RecordingFile> &files, Recording &index)
{
  index.fileOrder = true;
  index.prepare = prepareMcapChunk;
  index.readAgain = readMcapPiece;
  index.pieceDone = mcapPieceDone;
  // On a server, a chunk's job finds its data fetched ahead.
  if (!files.empty() && isRemote(files[0].path))
    index.readSoon = [](Recording &recording, uint32_t place) {
      const Piece &piece = recording.pieces[place];
      McapFile &file = mcapFiles[piece.file];
      std::lock_guard<std::mutex> lock(file.inUse);
      return isOpen(file.file) && !file.wholeZstd &&
             fetchSoon(file.file, piece.dataAt, piece.dataSize);
    };
  FilesInTurn turn;
  for (const RecordingFile &given : files) {
    mcapFiles.emplace_back();
    McapFile &file = mcapFiles.back();
    file.path = given.path;
    file.name = given.name;
    file.wholeZstd = given.wholeZstd;
    uint64_t failAt = placeOfNextFile(turn, given.hasStart, uint64_t(given.start));
    std::string failure = given.failure;
    size_t firstPiece = index.pieces.size();
    if (failure.empty()) {
      try {
        std::string ending = openMcapFile(uint32_t(mcapFiles.size() - 1), index);
        turn.anyOpened = true;
        if (!ending.empty() && files.size() == 1)
          index.ending = ending;
        else if (!ending.empty())
          failure = file.name + ": " + ending;
      } catch (const std::exception &e) {
        if (files.size() == 1)
          throw;
        index.pieces.resize(firstPiece);
        file.piecesLeft = 0;
        failure = file.name + ": " + e.what();
      }
      if (files.size() > 1)
        closeFile(file);  // opened again when the walk comes to it
    }
    if (index.pieces.size() > firstPiece)
      failAt = fileHolds(turn, file.latest);
    if (!failure.empty())
      fileFails(index, turn, failAt, failure);
  }
  expectOneOpened(turn);
  orderByFirstTime(index);
}

// Reads a piece's records into bytes, decompressed, and where crc is given,
// their CRC-32.
static void readMcapRecords(const Piece &piece, ChunkBytes &bytes, uint32_t *crc)
{
  if (piece.dataSize == 0 && piece.claimedSize == 0 && piece.compression != Compression::unknown) {
    bytes.size = 0;  // no stream to decompress
    if (crc)
      *crc = 0;
  } else {
    readStoredPiece(fileOf(piece), piece, bytes, "file", crc);
  }
}

void readMcapPiece(Recording &, const Piece &piece, ChunkBytes &bytes)
{
  readMcapRecords(piece, bytes, nullptr);
}

void prepareMcapChunk(Recording &, const Piece &chunk, uint32_t place, PreparedPiece &prepared)
{
  try {
    const std::vector<uint32_t> &connectionOf = mcapFiles[chunk.file].connectionOf;
    std::shared_ptr<ChunkBytes> bytes = pieceBuffer();
    bool checked = !chunk.messagesOutsideChunks && chunk.crc != 0;
    uint32_t crc = 0;
    readMcapRecords(chunk, *bytes, checked ? &crc : nullptr);
    std::string_view records(bytes->data.get(), bytes->size);
    if (!chunk.messagesOutsideChunks) {
      if (records.size() != chunk.claimedSize)
        throw std::runtime_error("a chunk decompresses to " + std::to_string(records.size()) +
                                 " bytes, not the " + std::to_string(chunk.claimedSize) +
                                 " its header gives: damaged file");
      if (checked && crc != chunk.crc)
        throw std::runtime_error("a chunk's records fail their CRC: damaged file");
    }
    for (uint64_t at = 0; at < records.size();) {
      if (records.size() - at < recordHead ||
          numberAt(records, at + 1, 8) > records.size() - at - recordHead)
        throw std::runtime_error("a record in a chunk runs past the chunk's end: damaged file");
      uint64_t length = numberAt(records, at + 1, 8), contentAt = at + recordHead;
      if (records[at] == messageOp) {
        if (length < messageFields)
          throw std::runtime_error("a message record is shorter than its fields: damaged file");
        uint32_t channel = numberAt(records, contentAt, 2);
        uint64_t logTime = numberAt(records, contentAt + 6, 8);
        if (logTime < chunk.firstTime)
          throw std::runtime_error(
              "a chunk holds a message logged before the time its header starts at: damaged file");
        uint64_t dataAt = contentAt + messageFields;
        uint32_t connection = channel < connectionOf.size() ? connectionOf[channel] : UINT32_MAX;
        prepared.messages.push_back({logTime, dataAt, uint32_t(length - messageFields), place,
                                     connection, RecordDamage::none});
      }
      at = contentAt + length;
    }
    prepared.bytes = std::move(bytes);
  } catch (...) {
    inBagLibrary = 0;
    prepared.failure = std::current_exception();
  }
}
