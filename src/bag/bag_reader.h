// Reading the bag: its version line, file header, connection records, chunk
// infos and index records, each chunk's records (decompressed or decrypted),
// and the messages decoded from them.
#pragma once

#include "bag/bag_library.h"
#include "bag/bag_records.h"
#include "decompress/decompress.h"
#include "lines/lines.h"
#include "recording/recording.h"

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

// Walks records from the start of bytes to the last whole one, as the
// library's writer lays them out: each message record as an entry (its
// connection, time and offset), each connection record into connections
// (the first of an id counts). Stops at a record that does not parse or
// lacks what its kind needs. Returns where the last whole record ends, and
// counts the message records.
uint64_t scanRecords(std::string_view bytes, std::vector<IndexEntry> *entries,
                     std::map<uint32_t, Connection> *connections, size_t *messages);

// Reads the bag at path up to its chunks' data, asking at least what the
// library's open asks of it. Throws Refusal, or OpenFailure.
void openBag(const std::string &path, Recording &index);

// Reads the records of chunk into bytes: decrypted, decompressed to the end
// of its data whatever its header claims. Throws the reason it cannot. Any
// thread may read a chunk.
void readChunk(Recording &index, const Piece &chunk, ChunkBytes &bytes);

// Makes the chunk at place in the index ready for the walk: its entries (from
// its index records, or from its records where it has no whole ones), its
// records (those held since the open, or read), each entry's record checked.
// A job, on any thread.
void prepareChunk(Recording &index, const Piece &chunk, uint32_t place, PreparedPiece &prepared);

// A listed message's data, from its chunk's bytes or, in format 1.2, the file.
std::string_view messageData(const Recording &index, const StoredMessage &message,
                             const ChunkBytes *bytes);

// Why the walk cannot read a listed message of the given type.
[[noreturn]] void refuseDamagedRecord(const StoredMessage &message, const std::string &type,
                                      const Piece &chunk);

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
