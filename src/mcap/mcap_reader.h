// Reading an MCAP file into the plan that a bag's index gives the walk: its
// channels as connections, its chunks (and its runs of messages outside
// chunks) as chunks, each chunk's messages in the order it holds them.
#pragma once

#include "recording/recording.h"

#include <string>
#include <string_view>
#include <vector>

// How an MCAP file begins.
inline constexpr std::string_view mcapMagic{"\x89MCAP0\r\n", 8};

// Whether the file at path begins with MCAP's magic bytes.
bool hasMcapMagic(const std::string &path);

// Reads the MCAP file at path up to its chunks' records: its summary where
// it has one, and the record headers of its data section. Throws
// OpenFailure where it cannot read the file at all. What it could not read
// of a file without its end or with damage after its start is left in
// index.ending, and the listing ends with it.
void openMcap(const std::string &path, Recording &index);

// The same for the files of one recording, in order: a rosbag2 recording
// split into several. Ties between files go in their order. Each file is
// open while it is read; one that cannot be read, or only in part, ends the
// listing where it lies. Throws OpenFailure where no file can be read.
void openMcapFiles(const std::vector<RecordingFile> &files, Recording &index);

// Reads a piece's records into bytes, decompressed. Any thread.
void readMcapPiece(Recording &index, const Piece &piece, ChunkBytes &bytes);

// Makes the chunk at place ready for the walk: its records read,
// decompressed and checked, each message's entry in the order the chunk
// holds them. A job, on any thread.
void prepareMcapChunk(Recording &index, const Piece &chunk, uint32_t place,
                      PreparedPiece &prepared);
