// Reading rosbag2's SQLite databases through libsqlite3: their topics as
// connections, their messages in ranges of rows as pieces.
#pragma once

#include "recording/recording.h"

#include <string>
#include <string_view>
#include <vector>

// How an SQLite database begins, with its NUL.
inline constexpr std::string_view sqliteMagic{"SQLite format 3", 16};

// Whether the file at path begins as an SQLite database does.
bool hasSqliteMagic(const std::string &path);

// Adds each database, in order, to the recording: its topics, each
// recognised by its definition, hash or name, and its rows in ranges (each
// message's data as stored, or decompressed where it is a zstd frame), the
// ties between them in the order of the databases, then of their rows.
// Opens each read-only so that nothing is written beside it, not even
// SQLite's -shm or -journal files, and only while it is read. A database
// that cannot be read, or only in part, ends the listing where it lies;
// throws OpenFailure where no database can be read at all.
void openDatabases(const std::vector<RecordingFile> &databases, Recording &recording);
