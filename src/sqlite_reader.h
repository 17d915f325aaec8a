// Reading rosbag2's SQLite databases through libsqlite3: their topics as
// connections, their messages in ranges of rows as pieces.
#pragma once

#include "recording.h"

#include <string>

// Whether the file at path begins as an SQLite database does.
bool hasSqliteMagic(const std::string &path);

// A database of a recording: where it is read from (a decompressed copy
// lies elsewhere than its name) and the name that messages give.
struct DatabaseFile {
  std::string readFrom;
  std::string name;
};

// Adds each database, in order, to the recording: its topics, each
// recognised by its definition, hash or name, and its rows in ranges (each
// message's data as stored, or decompressed where it is a zstd frame), the
// ties between them in the order of the databases, then of their rows.
// Opens each read-only so that nothing is written beside it, not even
// SQLite's -shm or -journal files. Throws OpenFailure where a database
// cannot be read at all; where one can be read only in part, the rest is
// listed and recording.ending says why.
void openDatabases(const std::vector<DatabaseFile> &databases, Recording &recording);
