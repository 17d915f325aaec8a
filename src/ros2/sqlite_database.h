// rosbag2's SQLite databases as the reader's open and jobs share them:
// each database's state, its connections (opened through the VFS, kept
// for the next job), statements, and SQLite's failures in words.
#pragma once

#include "recording/recording.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

// A piece's rows: up to this many bytes of data (or one row), and rows.
// Pieces cut by the index's counts and the rows' average size aim at three
// quarters of pieceBytes; a job that meets more hands back the rest from
// the first block that would take it past pieceBytes.
inline const uint64_t pieceBytes = 4 << 20;
inline const uint64_t pieceRows = 16384;
// The blocks of ids that the pass over timestamp_idx counts: at most
// this many a database, so that their counts take at most 768 KiB.
inline const uint64_t mostBlocks = 65536;

// A database as the jobs read it: where it lies, its topics' connection
// ids, and while it is open, its connections not in use, one for each job
// at a time. One compressed whole is decompressed into memory while open.
struct Database {
  std::string path;
  std::string name;
  bool wholeZstd = false;
  std::string query;  // of the URI SQLite opens it by
  std::unordered_map<int64_t, uint32_t> connectionOfTopic;
  // From the pass over timestamp_idx that cut it: for each block of
  // blockIds ids from firstId, its rows and the earliest time among them.
  // Read-only once it is cut; empty where the pieces come from a pass over
  // the table itself.
  int64_t firstId = 0;
  uint64_t blockIds = 0;
  std::vector<uint32_t> blockRows;
  std::vector<uint64_t> blockEarliest;
  // The files before it, as the open read them: where a failure met when
  // it is cut lies.
  FilesInTurn filesBefore;
  bool hasStart = false;
  uint64_t start = 0;
  // Pieces not yet done by the walk; a job that hands back the rest of its
  // piece adds one.
  std::atomic<size_t> piecesLeft{0};
  std::mutex inUse;        // for the rest
  std::string uri;         // empty: closed
  int copy = -1;           // the decompressed copy's descriptor
  uint64_t copyBytes = 0;  // its size
  std::vector<sqlite3 *> spare;
};

// SQLite's reason for its last failure on db, naming the database: the
// system's where a file could not be opened or read (descriptors, memory,
// permissions run short), damage only where SQLite found it.
std::runtime_error sqliteFailure(const Database &database, sqlite3 *db);

// The URI to open database by, its file decompressed first where it is
// compressed whole. Under database.inUse.
std::string openedUri(Database &database);

// Closes database's connections and its decompressed copy: no piece of it
// is read again. Any thread, once no job reads it.
void closeDatabase(Database &database);

sqlite3 *openConnection(Database &database);

// A connection of database's for one job, given back when done.
struct Borrowed {
  Database &database;
  sqlite3 *db;
  explicit Borrowed(Database &from) : database(from), db(nullptr)
  {
    std::lock_guard<std::mutex> lock(database.inUse);
    if (!database.spare.empty()) {
      db = database.spare.back();
      database.spare.pop_back();
    }
  }
  ~Borrowed()
  {
    if (!db)
      return;
    std::lock_guard<std::mutex> lock(database.inUse);
    database.spare.push_back(db);
  }
  sqlite3 *get()
  {
    if (!db)
      db = openConnection(database);
    return db;
  }
};

struct Statement {
  sqlite3_stmt *statement = nullptr;
  ~Statement()
  {
    sqlite3_finalize(statement);
  }
};

void prepare(const Database &database, sqlite3 *db, const char *sql, Statement &statement);

// A stored time in nanoseconds, signed, as the walk compares times.
uint64_t timeKey(int64_t timestamp);

bool hasTable(const Database &database, sqlite3 *db, const char *table);

// rosbag2's index of the messages' times, which holds each row's id too.
bool hasIndex(const Database &database, sqlite3 *db, const char *index);

// Rows that a search by id finds against those another tree holds: so many
// a block, or in all, none stored before its block's earliest time.
std::runtime_error tableAndIndexDisagree(const Database &database, const std::string &counts = "");
