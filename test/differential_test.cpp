// Valid bags of random shape, written byte by byte (the C++ writer refuses
// time 0 and writes one layout), listed by tarnwick and walked by one full
// rosbag::View here: the listing must be the view's, message for message.
#include "tool_runner.h"

#include <console_bridge/console.h>
#include <gtest/gtest.h>
#include <rosbag/view.h>
#include <sensor_msgs/PointCloud2.h>
#include <sensor_msgs/TimeReference.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

template <class T>
std::string bytesOf(T value)
{
  return std::string(reinterpret_cast<const char *>(&value), sizeof value);
}

struct BagWriter {
  std::mt19937 &random;

  // A record with its header fields in random order, now and then with a
  // field no reader knows, short or of a thousand bytes and more (of '=',
  // which only the first splits from the name), and a field given twice:
  // first with another value, which the library's map does not keep.
  std::string record(Fields fields, const std::string &data)
  {
    if (random() % 4 == 0)
      fields.emplace_back("unknown_field", random() % 6 == 0
                                               ? std::string(1000 + random() % 1000, '=')
                                               : std::string(random() % 40, 'u'));
    std::shuffle(fields.begin(), fields.end(), random);
    if (!fields.empty() && random() % 5 == 0) {
      size_t kept = random() % fields.size();
      std::string decoy(random() % 10, '\0');
      for (char &c : decoy)
        c = char(random());
      fields.insert(fields.begin() + random() % (kept + 1), {fields[kept].first, decoy});
    }
    std::string header;
    for (const auto &field : fields)
      header += bytesOf(uint32_t(field.first.size() + 1 + field.second.size())) + field.first +
                "=" + field.second;
    return bytesOf(uint32_t(header.size())) + header + bytesOf(uint32_t(data.size())) + data;
  }
};

struct Message {
  uint32_t connection;
  uint32_t sec, nsec;
  std::string data;
};

struct Shape {
  std::string bytes;
  uint64_t atTimeZero = 0;
};

std::string md5Of(uint32_t connection)
{
  // Every fifth connection carries a type that is not listed.
  return connection % 5 == 4 ? std::string(32, 'f')
                             : ros::message_traits::md5sum<sensor_msgs::TimeReference>();
}

std::string topicOf(uint32_t connection)
{
  return "/t" + std::to_string(connection / 2);  // two connections a topic in format 2.0
}

// Each index record's entries, split in two, shuffled or kept in order.
std::vector<std::vector<const Message *>> indexRecords(std::vector<const Message *> entries,
                                                       std::mt19937 &random)
{
  if (random() % 3 == 0)
    std::shuffle(entries.begin(), entries.end(), random);
  if (entries.size() > 1 && random() % 3 == 0) {
    size_t split = 1 + random() % (entries.size() - 1);
    return {{entries.begin(), entries.begin() + split}, {entries.begin() + split, entries.end()}};
  }
  return {entries};
}

Shape randomShape(unsigned seed)
{
  std::mt19937 random(seed);
  BagWriter writer{random};
  Shape shape;
  const uint32_t connectionCounts[] = {1, 2, 3, 5, 8, 17, 70, 150};
  uint32_t connections = connectionCounts[random() % 8];
  size_t messageCount = random() % (4 * connections + 20);
  bool version102 = random() % 4 == 0;
  std::vector<Message> messages;
  uint32_t timeZeroOdds = random() % 3 * 3;  // 0: no message at second 0
  for (size_t i = 0; i < messageCount; ++i) {
    uint32_t connection = random() % connections;
    if (version102)
      connection -= connection % 2;  // one connection a topic
    // Stored times from a small pool: ties within and across connections.
    uint32_t sec = timeZeroOdds && random() % timeZeroOdds == 0 ? 0 : 1 + random() % 4;
    uint32_t nsec = sec == 0 && random() % 2 ? 0 : (random() % 3) * 500000000;
    sensor_msgs::TimeReference ref;
    ref.header.stamp = ros::Time(7, 0);
    ref.source = "c" + std::to_string(connection) + "m" + std::to_string(i);
    std::string data(ros::serialization::serializationLength(ref), '\0');
    ros::serialization::OStream out(reinterpret_cast<uint8_t *>(&data[0]), data.size());
    ros::serialization::serialize(out, ref);
    messages.push_back({connection, sec, nsec, data});
    shape.atTimeZero += sec == 0 && nsec == 0;
  }
  auto connectionHeader = [&](uint32_t connection) {
    return writer.record({{"topic", topicOf(connection)},
                          {"type", "sensor_msgs/TimeReference"},
                          {"md5sum", md5Of(connection)},
                          {"message_definition", "time time_ref\nstring source\n"},
                          {"callerid", "/p" + std::to_string(connection % 2)}},
                         "");
  };
  auto headerOnly = [](const std::string &record) {  // a record's header, without data
    return record.substr(0, record.size() - 4);
  };

  std::string bytes = version102 ? "#ROSBAG V1.2" : "#ROSBAG V2.0";
  // The library reads 1,023 bytes of a version line that has no newline by then.
  bytes += random() % 6 == 0 ? std::string(1023 - bytes.size(), ' ') : "\n";
  size_t fileHeaderAt = bytes.size();
  bytes += std::string(4096, ' ');  // the file header, written last
  Fields fileHeader;
  if (version102) {
    // Every message behind a definition record, as the library accepts.
    std::map<uint32_t, std::vector<const Message *>> byConnection;
    std::map<const Message *, uint64_t> offsetOf;
    for (const Message &m : messages) {
      offsetOf[&m] = bytes.size();
      byConnection[m.connection].push_back(&m);
      bytes += writer.record({{"op", "\x01"},
                              {"topic", topicOf(m.connection)},
                              {"md5", md5Of(m.connection)},
                              {"type", "sensor_msgs/TimeReference"},
                              {"def", "time time_ref\nstring source\n"}},
                             "");
      bytes += writer.record({{"op", "\x02"},
                              {"topic", topicOf(m.connection)},
                              {"md5", md5Of(m.connection)},
                              {"type", "sensor_msgs/TimeReference"}},
                             m.data);
    }
    fileHeader = {{"op", "\x03"}, {"index_pos", bytesOf(uint64_t(bytes.size()))}};
    for (auto &connection : byConnection) {
      // The library reads a topic's definition at its earliest message.
      const Message *first = nullptr;
      for (const Message *m : connection.second)
        if ((m->sec || m->nsec) &&
            (!first || std::make_pair(m->sec, m->nsec) < std::make_pair(first->sec, first->nsec)))
          first = m;
      if (!first)
        continue;  // no message the library reads: the topic would have no definition
      for (const auto &entries : indexRecords(connection.second, random)) {
        std::string data;
        for (const Message *m : entries)
          data += bytesOf(m->sec) + bytesOf(m->nsec) + bytesOf(offsetOf[m]);
        bytes += writer.record({{"op", "\x04"},
                                {"ver", bytesOf(uint32_t(0))},
                                {"topic", topicOf(connection.first)},
                                {"count", bytesOf(uint32_t(entries.size()))}},
                               data);
      }
    }
    // Messages of a topic whose every message is at time 0 are in no index.
    shape.atTimeZero = 0;
    for (auto &connection : byConnection)
      for (const Message *m : connection.second)
        for (const Message *other : connection.second)
          if (!m->sec && !m->nsec && (other->sec || other->nsec)) {
            ++shape.atTimeZero;
            break;
          }
  } else {
    std::vector<std::string> chunkInfos;
    std::set<uint32_t> written;
    size_t first = 0;
    do {
      size_t size = random() % 3 == 0 ? 0 : 1 + random() % 12;  // some chunks empty
      size_t end = std::min(messages.size(), first + size);
      std::string contents;
      std::map<uint32_t, std::vector<const Message *>> byConnection;
      std::map<const Message *, uint64_t> offsetOf;
      if (random() % 4 == 0)  // a chunk of connection records alone, or with messages
        for (uint32_t c = 0; c < connections; c += 1 + random() % 3)
          contents += writer.record({{"op", "\x07"}, {"conn", bytesOf(c)}, {"topic", topicOf(c)}},
                                    headerOnly(connectionHeader(c)).substr(4));
      for (size_t i = first; i < end; ++i) {
        const Message &m = messages[i];
        if (written.insert(m.connection).second || random() % 8 == 0)
          contents += writer.record(
              {{"op", "\x07"}, {"conn", bytesOf(m.connection)}, {"topic", topicOf(m.connection)}},
              headerOnly(connectionHeader(m.connection)).substr(4));
        offsetOf[&m] = contents.size();
        byConnection[m.connection].push_back(&m);
        contents += writer.record({{"op", "\x02"},
                                   {"conn", bytesOf(m.connection)},
                                   {"time", bytesOf(m.sec) + bytesOf(m.nsec)}},
                                  m.data);
      }
      // As the library writes chunks, and as converters do: LZ4 frames with
      // the content size and block checksums, and sizes that claim 1 byte
      // (as rosbags 0.9.0 to 0.9.15 wrote BZ2 chunks) or far more.
      static const struct {
        const char *compression;
        ChunkWriter writer;
      } chunkWriters[] = {{"none", {}},       {"lz4", {}},          {"bz2", {}},
                          {"lz4", {"frame"}}, {"bz2", {"", 1}},     {"bz2", {"", 0x7ffffff0}},
                          {"none", {"", 1}},  {"lz4", {"frame", 1}}};
      const auto &stored = contents.empty() ? chunkWriters[0] : chunkWriters[random() % 8];
      uint32_t claim = stored.writer.claim == UINT32_MAX ? contents.size() : stored.writer.claim;
      uint64_t chunkAt = bytes.size();
      bytes += writer.record(
          {{"op", "\x05"}, {"compression", stored.compression}, {"size", bytesOf(claim)}},
          compressChunk(stored.compression, contents, stored.writer));
      std::vector<uint32_t> listed;  // the connections that the chunk info names
      for (auto &connection : byConnection)
        for (const auto &entries : indexRecords(connection.second, random)) {
          std::string data;
          for (const Message *m : entries)
            data += bytesOf(m->sec) + bytesOf(m->nsec) + bytesOf(uint32_t(offsetOf[m]));
          bytes += writer.record({{"op", "\x04"},
                                  {"ver", bytesOf(uint32_t(1))},
                                  {"conn", bytesOf(connection.first)},
                                  {"count", bytesOf(uint32_t(entries.size()))}},
                                 data);
          listed.push_back(connection.first);
        }
      // An empty index record for a connection with no message in this chunk.
      if (random() % 4 == 0 && written.size() > byConnection.size()) {
        for (uint32_t c : written)
          if (!byConnection.count(c) && std::count(listed.begin(), listed.end(), c) == 0) {
            bytes += writer.record({{"op", "\x04"},
                                    {"ver", bytesOf(uint32_t(1))},
                                    {"conn", bytesOf(c)},
                                    {"count", bytesOf(uint32_t(0))}},
                                   "");
            listed.push_back(c);
            break;
          }
      }
      // As many distinct ids in the chunk info as index records follow.
      std::string counts;
      std::set<uint32_t> distinct;
      for (uint32_t c : listed) {
        while (distinct.count(c))
          c = (c + 1) % std::max<uint32_t>(connections, listed.size() + 1);
        distinct.insert(c);
        counts += bytesOf(c) + bytesOf(uint32_t(1));
      }
      chunkInfos.push_back(writer.record({{"op", "\x06"},
                                          {"ver", bytesOf(uint32_t(1))},
                                          {"chunk_pos", bytesOf(chunkAt)},
                                          {"start_time", bytesOf(uint64_t(0))},
                                          {"end_time", bytesOf(uint64_t(0))},
                                          {"count", bytesOf(uint32_t(distinct.size()))}},
                                         counts));
      first = end;
    } while (first < messages.size());
    // The index section: connection records out of order, some twice.
    std::vector<uint32_t> order(written.begin(), written.end());
    std::shuffle(order.begin(), order.end(), random);
    if (!order.empty() && random() % 3 == 0)
      order.push_back(order[random() % order.size()]);
    uint64_t indexAt = bytes.size();
    for (uint32_t c : order)
      bytes += headerOnly(writer.record(
                   {{"op", "\x07"}, {"conn", bytesOf(c)}, {"topic", topicOf(c)}}, "")) +
               headerOnly(connectionHeader(c));
    for (const std::string &info : chunkInfos)
      bytes += info;
    fileHeader = {{"op", "\x03"},
                  {"index_pos", bytesOf(indexAt)},
                  {"conn_count", bytesOf(uint32_t(order.size()))},
                  {"chunk_count", bytesOf(uint32_t(chunkInfos.size()))}};
  }
  std::string header = writer.record(fileHeader, "");
  header = header.substr(0, header.size() - 4);
  header +=
      bytesOf(uint32_t(4096 - header.size() - 4)) + std::string(4096 - header.size() - 4, ' ');
  bytes.replace(fileHeaderAt, 4096, header);
  shape.bytes = bytes;
  return shape;
}

// "position source" of each TimeReference that one full view yields.
std::vector<std::string> viewListing(const std::string &bagPath)
{
  rosbag::Bag bag(bagPath);
  rosbag::View view(bag, ros::TIME_MIN, ros::TIME_MAX, false);
  std::vector<std::string> listing;
  size_t position = 0;
  for (const rosbag::MessageInstance &m : view) {
    if (auto ref = m.instantiate<sensor_msgs::TimeReference>())
      listing.push_back(std::to_string(position) + " " + ref->source);
    ++position;
  }
  return listing;
}

// The view's listing of the same messages, with every chunk as the library
// stores it (written at path).
std::vector<std::string> viewAsTheLibraryStores(std::string bytes, const std::string &path)
{
  damageChunks(bytes, [](std::string &) {});
  writeFile(path, bytes);
  return viewListing(path);
}

// "position source" of each line that tarnwick lists.
std::vector<std::string> listedPositionsAndSources(const std::string &out)
{
  std::vector<std::string> listed;
  for (const std::string &line : splitLines(out)) {
    size_t count = line.find_first_not_of(' ');
    listed.push_back(line.substr(count, line.find(' ', count) - count) + " " +
                     line.substr(line.rfind(' ') + 1));
  }
  return listed;
}

TEST(Differential, RandomValidShapesListAsTheViewWalksThem)
{
  console_bridge::setLogLevel(console_bridge::CONSOLE_BRIDGE_LOG_NONE);
  TempDir dir;
  std::string bagPath = dir.path("shape.bag");
  int shapes = 0, withTimeZero = 0, version102 = 0, lines = 0;
  for (unsigned seed = 1; seed <= 300; ++seed) {
    Shape shape = randomShape(seed);
    std::vector<std::string> expected = viewAsTheLibraryStores(shape.bytes, bagPath);
    writeFile(bagPath, shape.bytes);
    ToolRun run = runOnOneCpuAndAll({bagPath});
    std::vector<std::string> listed = listedPositionsAndSources(run.out);
    EXPECT_TRUE(listed == expected) << "seed " << seed << ": " << listed.size() << " lines, "
                                    << expected.size() << " expected; " << run.err;
    if (shape.atTimeZero == 0) {
      EXPECT_EQ(run.status, 0) << "seed " << seed << ": " << run.err;
    } else {
      EXPECT_EQ(run.status, 253) << "seed " << seed;
      std::string count = std::to_string(shape.atTimeZero);
      EXPECT_NE(run.err.find("msg = " + count + (shape.atTimeZero == 1 ? " message" : " messages") +
                             " stored at time 0 not listed"),
                std::string::npos)
          << "seed " << seed << ": " << run.err;
    }
    ++shapes;
    withTimeZero += shape.atTimeZero > 0;
    version102 += shape.bytes[11] == '2' && shape.bytes[9] == '1';
    lines += expected.size();
  }
  EXPECT_GT(withTimeZero, 50);
  EXPECT_GT(version102, 40);
  std::cout << shapes << " shapes (" << withTimeZero << " with messages at time 0, " << version102
            << " of format 1.2), " << lines << " lines\n";
}

// What the bag library makes of a file, in a child of its own, since it may
// fault: its open's failure text, or the view's listing; walked: whether
// the walk ended (it may fail where the open did not). The child's free
// memory is filled with fill first: where the library reads past its
// buffers, its verdict depends on what lies there.
struct LibraryVerdict {
  bool opened = false, walked = false, faulted = false;
  std::string failure;
  std::vector<std::string> listing;
  bool operator!=(const LibraryVerdict &other) const
  {
    return opened != other.opened || walked != other.walked || faulted != other.faulted ||
           failure != other.failure || listing != other.listing;
  }
};

LibraryVerdict libraryVerdict(const std::string &bagPath, char fill)
{
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    std::vector<void *> blocks;
    for (size_t size = 16; size <= 4096; size += size / 4)
      for (int i = 0; i < 64; ++i)
        blocks.push_back(memset(malloc(size), fill, size));
    for (void *block : blocks)
      free(block);
    FILE *out = fdopen(fds[1], "w");
    try {
      rosbag::Bag bag(bagPath);
      fprintf(out, "opened\n");
      fflush(out);
      for (const std::string &line : viewListing(bagPath))
        fprintf(out, "%s\n", line.c_str());
      fprintf(out, "walked\n");
    } catch (const std::exception &e) {
      fprintf(out, "failed\n%s", e.what());
    }
    fclose(out);
    _exit(0);
  }
  close(fds[1]);
  std::vector<std::string> lines = splitLines(readToEnd(fds[0]));
  int status = waitForExit(child);
  LibraryVerdict verdict;
  verdict.faulted = !WIFEXITED(status);
  verdict.opened = !lines.empty() && lines[0] == "opened";
  verdict.walked = !lines.empty() && lines.back() == "walked";
  if (!lines.empty() && lines[0] == "failed")
    for (size_t i = 1; i < lines.size(); ++i)
      verdict.failure += (i > 1 ? "\n" : "") + lines[i];
  if (verdict.walked)
    verdict.listing.assign(lines.begin() + 1, lines.end() - 1);
  return verdict;
}

// How the library's parse reads the header of size bytes at at: whole
// (its fields into fields), failed (a field of over 1,000,000 bytes or
// without '='), or past its end (a field's length not checked against it).
enum class Parse { whole, fails, readsPast };
Parse libraryParse(const std::string &bytes, uint64_t at, uint32_t size,
                   std::map<std::string, std::string> &fields)
{
  std::string header = bytes.substr(at, size);
  for (size_t field = 0; field < header.size();) {
    uint32_t length;
    if (header.size() - field < 4)
      return Parse::readsPast;
    memcpy(&length, &header[field], 4);
    if (length > 1000000)
      return Parse::fails;
    if (length > header.size() - field - 4)
      return Parse::readsPast;
    size_t equals = header.find('=', field + 4);
    if (equals >= field + 4 + length)
      return Parse::fails;
    fields[header.substr(field + 4, equals - field - 4)] =
        header.substr(equals + 1, field + 4 + length - equals - 1);
    field += 4 + length;
  }
  return Parse::whole;
}

// Whether the library's open, reading records from the one at at as it does
// (a connection record's data as a header; after an index record or a chunk
// info, the entries its count gives, whatever its data length says), parses
// a header past its end before a record that it fails.
bool readsPastAsTheLibraryReads(const std::string &bytes, uint64_t at)
{
  for (int record = 0; record < 8; ++record) {
    uint32_t size, dataSize;
    std::map<std::string, std::string> fields, connection;
    if (at + 8 > bytes.size() || (memcpy(&size, &bytes[at], 4), size > bytes.size() - at - 8))
      return false;
    Parse parse = libraryParse(bytes, at + 4, size, fields);
    if (parse != Parse::whole)
      return parse == Parse::readsPast;
    memcpy(&dataSize, &bytes[at + 4 + size], 4);
    uint64_t dataAt = at + 8 + size, step = dataSize;
    std::string op = fields["op"], count = fields["count"];
    if (op == "\x07" && dataSize <= bytes.size() - dataAt &&
        libraryParse(bytes, dataAt, dataSize, connection) == Parse::readsPast)
      return true;
    if ((op == "\x04" || op == "\x06") && count.size() == 4) {
      uint32_t entries;
      memcpy(&entries, count.data(), 4);
      step = uint64_t(entries) * (op == "\x04" ? 12 : 8);
    }
    at = dataAt + step;
  }
  return false;
}

// A bag of randomShape(seed) with damage aimed at one record outside its
// chunks: the bytes, the records as written, and the one damaged.
struct DamagedBag {
  std::string original, bytes;
  std::vector<BagRecord> read;
  BagRecord target;
  size_t versionEnd;
};

DamagedBag damagedIndexBag(unsigned seed)
{
  DamagedBag damaged;
  std::string &bytes = damaged.bytes;
  bytes = damaged.original = randomShape(seed).bytes;
  std::mt19937 random(seed);
  size_t &versionEnd = damaged.versionEnd;
  versionEnd = bytes.find('\n') < 1023 ? bytes.find('\n') + 1 : 1023;
  std::string records = bytes.substr(versionEnd);
  damaged.read = chunkRecords(records);
  std::vector<BagRecord> targets;
  for (BagRecord record : damaged.read)
    if (record.op != 0x02 && record.op != 0x05 + 100)
      targets.push_back(record);
  damaged.target = targets[random() % targets.size()];
  const BagRecord &target = damaged.target;
  auto at = [&](uint64_t offset) {
    return versionEnd + offset;
  };
  auto someField = [&](const std::map<std::string, uint64_t> &fields) {
    auto field = fields.begin();
    std::advance(field, random() % fields.size());
    return field->second;
  };
  const uint32_t lengths[] = {0, 1, 7, 999999, 1000001, 0xfffffff0};
  uint32_t number;
  switch (random() % 9) {
    case 0:  // the header's length
      memcpy(&number, &bytes[at(target.headerSizeAt)], 4);
      patchUint32(bytes, at(target.headerSizeAt),
                  random() % 2 ? number + int(random() % 9) - 4 : lengths[random() % 6]);
      break;
    case 1:  // a field's length
      memcpy(&number, &bytes[at(someField(target.fieldSizeAt))], 4);
      patchUint32(bytes, at(someField(target.fieldSizeAt)),
                  random() % 2 ? number + int(random() % 3) - 1 : lengths[random() % 6]);
      break;
    case 2:  // a byte of a field's name, '=' among them
      bytes[at(someField(target.fieldSizeAt)) + 4 + random() % 3] ^= 1 << (random() % 8);
      break;
    case 3:  // a byte of a field's value
      bytes[at(someField(target.fieldValueAt))] ^= 1 << (random() % 8);
      break;
    case 4:  // the data's length
      patchUint32(bytes, at(target.dataSizeAt),
                  random() % 2 ? target.dataSize + int(random() % 17) - 8 : lengths[random() % 6]);
      break;
    case 5:  // a 32-bit field's whole value: a version, a count, an id
    case 6: {
      std::map<std::string, uint64_t> numbers;
      for (const auto &field : target.fieldSizeAt) {
        uint32_t size;
        memcpy(&size, &records[field.second], 4);
        if (size == field.first.size() + 5)
          numbers[field.first] = target.fieldValueAt.at(field.first);
      }
      const uint32_t values[] = {0, 1, 2, 0xffffffff};
      if (!numbers.empty())
        patchUint32(bytes, at(someField(numbers)), values[random() % 4]);
      break;
    }
    case 7:  // an index entry's time, both numbers at once
      if (target.op == 0x04 && target.dataSize >= 12) {
        uint64_t entry = at(target.dataAt) + (random() % (target.dataSize / 12)) * 12;
        const uint32_t secs[] = {0, 1, 0xffffffff}, nsecs[] = {0, 999999999, 1000000000};
        patchUint32(bytes, entry, secs[random() % 3]);
        patchUint32(bytes, entry + 4, nsecs[random() % 3]);
      }
      break;
    default:  // a number in the data: an index entry's time or offset, a count
      if (target.dataSize >= 4) {
        uint64_t where = at(target.dataAt) + (random() % (target.dataSize / 4)) * 4;
        const uint32_t values[] = {0, 1, 999999999, 1000000000, 0xffffffff};
        patchUint32(bytes, where, values[random() % 5]);
      }
      break;
  }
  return damaged;
}

// Damage aimed at what the open reads (record and field lengths, field
// names and values, data lengths, the index's times and offsets) in the
// records outside chunks: tarnwick must refuse every file that the library
// refuses, with the library's own line, and list what the library's view
// walks wherever it lists to the end.
TEST(Differential, DamagedIndexesAsTheLibraryOpensThem)
{
  console_bridge::setLogLevel(console_bridge::CONSOLE_BRIDGE_LOG_NONE);
  TempDir dir;
  std::string bagPath = dir.path("damaged.bag");
  int refused = 0, listed = 0, undefined = 0, readWithoutIndex = 0, readPast = 0;
  const std::string withoutIndex = "msg = the bag has no index (a recording that did not end";
  for (unsigned seed = 1; seed <= 400; ++seed) {
    DamagedBag damaged = damagedIndexBag(seed);
    std::string &bytes = damaged.bytes;
    const BagRecord &target = damaged.target;
    const std::vector<BagRecord> &read = damaged.read;
    auto at = [&](uint64_t offset) {
      return damaged.versionEnd + offset;
    };
    std::vector<std::string> undamaged = viewAsTheLibraryStores(damaged.original, bagPath);
    writeFile(bagPath, bytes);
    LibraryVerdict library = libraryVerdict(bagPath, 0);
    ToolRun run = runOnOneCpuAndAll({bagPath});
    std::string name = "seed " + std::to_string(seed) + ", op " + std::to_string(target.op);
    ASSERT_FALSE(run.hung) << name;
    ASSERT_NE(run.status, -1) << name << ": tarnwick died by signal " << run.signal;
    std::string openFailed = " Bag file open failed, " + bagPath + ", msg = ";
    std::string faultLine = openFailed + "the bag library read outside its buffers";
    // tarnwick's own verdict, whatever the library's says: from the damaged
    // record on, the library would parse a header past its end.
    if (run.out.find(libraryReadsPast) != std::string::npos) {
      EXPECT_TRUE(readsPastAsTheLibraryReads(bytes, at(target.headerSizeAt))) << name;
      EXPECT_EQ(run.status, 254) << name;
      ++readPast;
      continue;
    }
    bool asTheLibrary =
        library.opened ? run.status != 254
                       : run.status == 254 &&
                             (run.out.compare(0, faultLine.size(), faultLine) == 0 ||
                              (!library.faulted && run.out == openFailed + library.failure + "\n"));
    if (!asTheLibrary && library != libraryVerdict(bagPath, '\xa5')) {
      // The library reads what lies past its buffers: tarnwick refuses.
      EXPECT_TRUE(run.status == 254 || (run.status == 253 && run.out.empty())) << name;
      ++undefined;
      continue;
    }
    std::vector<std::string> lines = listedPositionsAndSources(run.out);
    if (!library.opened && run.status == 253 && run.err.find(withoutIndex) != std::string::npos) {
      // An index that runs past the file's end, as a cut file's does: read
      // from the intact chunks, all of them, or up to one that cannot be
      // read (then the view's order over fewer messages is another).
      size_t chunks = 0;
      for (const BagRecord &record : read)
        chunks += record.op == 0x05;
      if (run.err.find("listed from " + std::to_string(chunks) + " whole chunk") !=
          std::string::npos) {
        EXPECT_TRUE(lines == undamaged) << name;
      }
      auto sourceOf = [](const std::string &line) {
        return line.substr(line.find(' '));
      };
      for (const std::string &line : lines)
        EXPECT_TRUE(std::any_of(undamaged.begin(), undamaged.end(), [&](const std::string &u) {
          return sourceOf(u) == sourceOf(line);
        })) << name;
      ++readWithoutIndex;
      continue;
    }
    if (!library.opened) {
      // The library's own line, or its fault where the library faults in
      // tarnwick's process alone.
      std::string expected = openFailed + (library.faulted ? "the bag library" : library.failure);
      if (run.out.compare(0, faultLine.size(), faultLine) != 0) {
        EXPECT_EQ(run.out.substr(0, expected.size()), expected) << name << ": " << run.err;
      }
      EXPECT_EQ(run.status, 254) << name;
      ++refused;
      continue;
    }
    EXPECT_NE(run.status, 254) << name << ": " << run.out;
    if (library.walked && run.status == 0) {
      EXPECT_TRUE(lines == library.listing) << name;
      ++listed;
    } else if (library.walked) {
      EXPECT_TRUE(std::equal(lines.begin(), lines.end(), library.listing.begin())) << name;
    }
  }
  std::cout << refused << " refused as the library refuses them, " << undefined
            << " where the library reads past its buffers, " << readPast
            << " where it would parse a header past its end, " << readWithoutIndex
            << " read without their index, " << listed << " listed to the end\n";
  EXPECT_GT(refused, 100);
  EXPECT_GT(listed, 40);
}

// Damaged bags whose first damage, in the order the library's open reads,
// is a header that it parses past its end: one verdict, tarnwick's, on any
// number of CPUs and whatever the library would make of the memory there
// (bullseye's library gave seed 55 one reason on one CPU, another on two).
TEST(Differential, HeadersParsedPastTheirEndGetOneVerdict)
{
  TempDir dir;
  std::string bagPath = dir.path("damaged.bag");
  for (unsigned seed : {55u, 166u, 187u, 218u, 252u, 266u, 327u}) {
    writeFile(bagPath, damagedIndexBag(seed).bytes);
    ToolRun run = runOnOneCpuAndAll({bagPath});
    EXPECT_EQ(run.status, 254) << "seed " << seed;
    EXPECT_EQ(run.out, " Bag file open failed, " + bagPath + ", msg = " + libraryReadsPast + "\n")
        << "seed " << seed;
  }
}

// A GnuPG home of the test's own, with a key pair to encrypt bags for (none
// if with no key); the agent that gpg starts there ends with it.
struct GnupgHome {
  TempDir dir;
  std::string path = dir.path("gnupg");

  explicit GnupgHome(bool withKey)
  {
    mkdir(path.c_str(), 0700);
    if (withKey) {
      EXPECT_EQ(system(("gpg --batch --quiet --homedir " + path +
                        " --passphrase '' --quick-gen-key tarnwick-test future-default default "
                        "never 2>/dev/null")
                           .c_str()),
                0);
    }
  }
  ~GnupgHome()
  {
    EXPECT_EQ(system(("gpgconf --homedir " + path + " --kill gpg-agent").c_str()), 0);
  }
};

// Bags that the library encrypts, in every compression, with their chunks
// overlapping in time and ties across connections: listed with the key as
// the view walks them, and without it refused as the library refuses them.
TEST(Differential, EncryptedBagsListAsTheViewWalksThem)
{
  console_bridge::setLogLevel(console_bridge::CONSOLE_BRIDGE_LOG_NONE);
  GnupgHome keyed(true), keyless(false);
  TempDir dir;
  std::string bagPath = dir.path("encrypted.bag");
  for (auto compression :
       {rosbag::compression::Uncompressed, rosbag::compression::LZ4, rosbag::compression::BZ2}) {
    setenv("GNUPGHOME", keyed.path.c_str(), 1);
    std::mt19937 random(compression);
    writeBag(
        bagPath, compression,
        [&](rosbag::Bag &bag) {
          bag.setEncryptorPlugin("rosbag/AesCbcEncryptor", "tarnwick-test");
          for (int i = 0; i < 300; ++i) {
            sensor_msgs::TimeReference ref;
            ref.source = "m" + std::to_string(i);
            bag.write("/t" + std::to_string(random() % 5), ros::Time(1 + random() % 20), ref);
          }
        },
        2048);
    std::vector<std::string> expected = viewListing(bagPath);
    ToolRun run = runOnOneCpuAndAll({bagPath});
    EXPECT_EQ(run.status, 0) << compression << ": " << run.err;
    EXPECT_EQ(expected.size(), 300u);
    EXPECT_TRUE(listedPositionsAndSources(run.out) == expected) << compression;

    setenv("GNUPGHOME", keyless.path.c_str(), 1);
    run = runOnOneCpuAndAll({bagPath});
    EXPECT_EQ(run.status, 254) << compression;
    EXPECT_EQ(
        run.out.rfind(" Bag file open failed, " + bagPath + ", msg = Failed to decrypt bag", 0), 0u)
        << run.out;
  }
  unsetenv("GNUPGHOME");
}

// Chunks that overlap in time beyond what the walk holds (256 MiB of
// records): 300 LZ4 chunks of about 1 MiB each, chunk k holding the messages
// stored at 1 + k, 1001 + k, 2001 + k and 3001 + k seconds. Every chunk is read
// before the walk passes 300 s; the earliest read are let go and read again,
// and the listing is still in stored-time order, in bounded memory.
TEST(Differential, OverlappingChunksBeyondWhatIsHeld)
{
  TempDir dir;
  std::string bagPath = dir.path("overlapping.bag");
  const int chunks = 300;
  writeBag(
      bagPath, rosbag::compression::LZ4,
      [&](rosbag::Bag &bag) {
        sensor_msgs::PointCloud2 cloud;
        cloud.data.assign(256 << 10, 0);
        cloud.fields.resize(1);
        for (int chunk = 0; chunk < chunks; ++chunk)
          for (int i = 0; i < 4; ++i) {
            int stored = 1000 * i + chunk + 1;
            cloud.fields[0].name = "s" + std::to_string(stored);
            bag.write("/lidar/points", ros::Time(stored), cloud);
          }
      },
      1 << 20);
  ASSERT_EQ(bagRecords(readFile(bagPath), opChunk).size(), size_t(chunks));
  std::vector<std::string> expected;
  for (int i = 0; i < 4; ++i)
    for (int chunk = 0; chunk < chunks; ++chunk)
      expected.push_back(std::to_string(expected.size()) + " s" +
                         std::to_string(1000 * i + chunk + 1));

  ToolRun run = runTarnwick({bagPath});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(listedPositionsAndSources(run.out) == expected);
  EXPECT_LT(run.peakKiB, 300 << 10);
}

}  // namespace
