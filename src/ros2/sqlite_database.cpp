// Connections to rosbag2's databases through tarnwick's VFS, kept for the
// next job; statements; SQLite's failures in words.
#include "ros2/sqlite_database.h"

#include "ros2/sqlite_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

// SQLite's reason for its last failure on db, naming the database: the
// system's where a file could not be opened or read (descriptors, memory,
// permissions run short), damage only where SQLite found it.
std::runtime_error sqliteFailure(const Database &database, sqlite3 *db)
{
  std::string reason = "SQLite cannot read " + database.name + ": ";
  if (!db)
    return std::runtime_error(reason + "out of memory");
  reason += sqlite3_errmsg(db);
  int code = sqlite3_extended_errcode(db), error = sqlite3_system_errno(db);
  std::string sourceFailure = takeSourceFailure();
  if (((code & 0xff) == SQLITE_CANTOPEN || (code & 0xff) == SQLITE_IOERR) && !sourceFailure.empty())
    return std::runtime_error(sourceFailure);
  if (code == SQLITE_NOMEM)
    return std::runtime_error(reason);
  if ((code & 0xff) == SQLITE_CANTOPEN || ((code & 0xff) == SQLITE_IOERR && error != 0))
    return std::runtime_error(reason + ": " + (error != 0 ? systemReason(error) : "not opened"));
  return std::runtime_error(reason + ": damaged database");
}

static  // A path as the file: URI takes it, every byte that could end or change
    // it escaped; an absolute one after an empty authority, so that "//x" is
    // no host.
    std::string
    uriOf(const std::string &path, const std::string &query)
{
  std::string uri = path[0] == '/' ? "file://" : "file:";
  for (unsigned char c : path) {
    if (isalnum(c) || strchr("/-_.~", c)) {
      uri += char(c);
    } else {
      char escaped[4];
      snprintf(escaped, sizeof escaped, "%%%02X", c);
      uri += escaped;
    }
  }
  return uri + "?" + query;
}

// The URI to open database by, its file decompressed first where it is
// compressed whole. Under database.inUse.
std::string openedUri(Database &database)
{
  if (!database.uri.empty())
    return database.uri;
  std::string readFrom = database.path;
  if (database.wholeZstd) {
    std::string why;
    database.copy = decompressedCopy(database.path, why);
    if (database.copy < 0)
      throw std::runtime_error(database.name + ": " + why);
    readFrom = "/proc/self/fd/" + std::to_string(database.copy);
    struct stat status;
    database.copyBytes = fstat(database.copy, &status) == 0 ? uint64_t(status.st_size) : 0;
  }
  database.uri = uriOf(readFrom, database.query);
  return database.uri;
}

// Closes database's connections and its decompressed copy: no piece of it
// is read again. Any thread, once no job reads it.
void closeDatabase(Database &database)
{
  std::lock_guard<std::mutex> lock(database.inUse);
  for (sqlite3 *db : database.spare)
    sqlite3_close(db);
  database.spare.clear();
  if (database.copy >= 0)
    close(database.copy);
  database.copy = -1;
  database.uri.clear();
}

sqlite3 *openConnection(Database &database)
{
  std::string uri;
  {
    std::lock_guard<std::mutex> lock(database.inUse);
    uri = openedUri(database);
  }
  sqlite3 *db = nullptr;
  int status = sqlite3_open_v2(
      uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (status != SQLITE_OK) {
    std::runtime_error failure = sqliteFailure(database, db);
    sqlite3_close(db);
    throw failure;
  }
  // Each page is read once, in order: SQLite's cache (2 MiB a connection by
  // default, a connection a CPU) would hold nothing read again.
  sqlite3_exec(db, "PRAGMA cache_size = -256", nullptr, nullptr, nullptr);
  return db;
}

void prepare(const Database &database, sqlite3 *db, const char *sql, Statement &statement)
{
  if (sqlite3_prepare_v2(db, sql, -1, &statement.statement, nullptr) != SQLITE_OK)
    throw sqliteFailure(database, db);
}

// A stored time in nanoseconds, signed, as the walk compares times.
uint64_t timeKey(int64_t timestamp)
{
  return uint64_t(timestamp) ^ (uint64_t(1) << 63);
}

static bool hasEntry(const Database &database, sqlite3 *db, const char *type, const char *name)
{
  Statement statement;
  prepare(database, db, "SELECT 1 FROM sqlite_master WHERE type = ? AND name = ?", statement);
  sqlite3_bind_text(statement.statement, 1, type, -1, SQLITE_STATIC);
  sqlite3_bind_text(statement.statement, 2, name, -1, SQLITE_STATIC);
  return sqlite3_step(statement.statement) == SQLITE_ROW;
}

bool hasTable(const Database &database, sqlite3 *db, const char *table)
{
  return hasEntry(database, db, "table", table);
}

// rosbag2's index of the messages' times, which holds each row's id too.
bool hasIndex(const Database &database, sqlite3 *db, const char *index)
{
  return hasEntry(database, db, "index", index);
}

// Rows that a search by id finds against those another tree holds: so many
// a block, or in all, none stored before its block's earliest time.
std::runtime_error tableAndIndexDisagree(const Database &database, const std::string &counts)
{
  return std::runtime_error("SQLite cannot read " + database.name +
                            ": the database's table and its index disagree" +
                            (counts.empty() ? "" : " (" + counts + ")") + ": damaged database");
}
