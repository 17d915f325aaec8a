// Reading rosbag2's SQLite databases: schemas 2 to 4 and the recorders of
// 2018-2019 before them (topics without serialization_format). The open
// reads each database in turn, its topics and definitions, then every
// row's id and stored time from timestamp_idx (or, where it has none, with
// each row's size from the table) to cut the rows into pieces of a few
// MiB, and closes it again. The walk's jobs read each piece's rows, on any
// thread, each through a connection of its own, and count them against the
// open's; a database is open only while the walk has pieces of it to
// read, so that descriptors and memory do not grow with the number of
// files.
#include "ros2/sqlite_reader.h"

#include "ros2/sqlite_files.h"
#include "threads/workers.h"
#include "types/ros2_types.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <unordered_map>

namespace {

// A piece's rows: up to this many bytes of data (or one row), and rows.
// Pieces cut by the index's counts and the rows' average size aim at three
// quarters of pieceBytes; a job that meets more hands back the rest from
// the first block that would take it past pieceBytes.
const uint64_t pieceBytes = 4 << 20;
const uint64_t pieceRows = 16384;
// The blocks of ids that the open's pass over timestamp_idx counts: at
// most this many a database, so that their counts take at most 768 KiB.
const uint64_t mostBlocks = 65536;

// A database as the jobs read it: where it lies, its topics' connection
// ids, and while it is open, its connections not in use, one for each job
// at a time. One compressed whole is decompressed into memory while open.
struct Database {
  std::string path;
  std::string name;
  bool wholeZstd = false;
  std::string query;  // of the URI SQLite opens it by
  std::unordered_map<int64_t, uint32_t> connectionOfTopic;
  // From the open's pass over timestamp_idx: for each block of blockIds
  // ids from firstId, its rows and the earliest time among them. Read-only
  // once the walk starts; empty where the pieces come from a pass over the
  // table itself.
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

// One recording a run: its databases, by a piece's file.
std::deque<Database> databases;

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

// A path as the file: URI takes it, every byte that could end or change
// it escaped; an absolute one after an empty authority, so that "//x" is
// no host.
std::string uriOf(const std::string &path, const std::string &query)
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

void prepare(const Database &database, sqlite3 *db, const char *sql, Statement &statement)
{
  if (sqlite3_prepare_v2(db, sql, -1, &statement.statement, nullptr) != SQLITE_OK)
    throw sqliteFailure(database, db);
}

// Run as root, SQLite hands each -wal and -shm file it opens to the
// database's owner, which changes them (their time of change) even where
// the owner is the same. tarnwick owns nothing beside the database.
int fchownNothing(int, uid_t, gid_t)
{
  return 0;
}

void changeNoOwners()
{
  static const bool set = [] {
    sqlite3_vfs *vfs = sqlite3_vfs_find(nullptr);
    return vfs->iVersion >= 3 && vfs->xSetSystemCall &&
           vfs->xSetSystemCall(vfs, "fchown", sqlite3_syscall_ptr(fchownNothing)) == SQLITE_OK;
  }();
  (void)set;
}

bool nonEmptyFile(const std::string &path)
{
  struct stat status;
  return stat(path.c_str(), &status) == 0 && status.st_size > 0;
}

// A stored time in nanoseconds, signed, as the walk compares times.
uint64_t timeKey(int64_t timestamp)
{
  return uint64_t(timestamp) ^ (uint64_t(1) << 63);
}

std::string textOf(sqlite3_stmt *statement, int column)
{
  const unsigned char *text = sqlite3_column_text(statement, column);
  return text ? std::string(reinterpret_cast<const char *>(text),
                            sqlite3_column_bytes(statement, column))
              : std::string();
}

bool hasEntry(const Database &database, sqlite3 *db, const char *type, const char *name)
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

// The definitions that schema 4 stores, by type: encoding and text, hash.
struct Definition {
  std::string encoding, text, hash;
};

std::unordered_map<std::string, Definition> definitionsOf(const Database &database, sqlite3 *db)
{
  std::unordered_map<std::string, Definition> definitions;
  if (!hasTable(database, db, "message_definitions"))
    return definitions;
  Statement statement;
  prepare(database, db,
          "SELECT topic_type, encoding, encoded_message_definition, type_description_hash "
          "FROM message_definitions ORDER BY id",
          statement);
  while (sqlite3_step(statement.statement) == SQLITE_ROW)
    definitions.emplace(textOf(statement.statement, 0),
                        Definition{textOf(statement.statement, 1), textOf(statement.statement, 2),
                                   textOf(statement.statement, 3)});
  return definitions;
}

// The topics as connections, recognised by the structure the database
// gives: a serialization other than CDR is counted but never listed.
void addTopics(Database &database, sqlite3 *db, Recording &recording)
{
  std::unordered_map<std::string, Definition> definitions = definitionsOf(database, db);
  Statement statement;
  prepare(database, db, "SELECT * FROM topics ORDER BY id", statement);
  int id = -1, name = -1, type = -1, format = -1, hash = -1;
  for (int column = 0; column < sqlite3_column_count(statement.statement); ++column) {
    std::string columnName = sqlite3_column_name(statement.statement, column);
    int *named = columnName == "id"                      ? &id
                 : columnName == "name"                  ? &name
                 : columnName == "type"                  ? &type
                 : columnName == "serialization_format"  ? &format
                 : columnName == "type_description_hash" ? &hash
                                                         : nullptr;
    if (named)
      *named = column;
  }
  if (id < 0 || name < 0 || type < 0)
    throw OpenFailure(database.name + ": its topics table lacks an id, name or type column");
  int status;
  while ((status = sqlite3_step(statement.statement)) == SQLITE_ROW) {
    sqlite3_stmt *row = statement.statement;
    Connection connection{uint32_t(recording.connections.size()), textOf(row, name),
                          textOf(row, type), "", Encoding::cdr};
    std::string serialization = format >= 0 ? textOf(row, format) : "cdr";
    if (serialization == "cdr") {
      auto definition = definitions.find(connection.datatype);
      Definition given = definition != definitions.end() ? definition->second : Definition{};
      std::string typeHash = hash >= 0 ? textOf(row, hash) : "";
      connection.md5sum = ros2TypeMd5(connection.datatype, given.encoding, given.text,
                                      typeHash.empty() ? given.hash : typeHash);
    }
    database.connectionOfTopic[sqlite3_column_int64(row, id)] =
        addConnection(recording, std::move(connection));
  }
  if (status != SQLITE_DONE)
    throw sqliteFailure(database, db);
}

// The rows of ids from first to last cut into pieces: the time each
// starts at, and its data's size; how many rows there were and the latest
// time among them. stopped: SQLite's reason where it stops early. A job,
// on any thread, through a connection of its own.
struct RowScan {
  Job job;
  int64_t first, last;
  std::vector<Piece> pieces;
  uint64_t rows = 0;
  uint64_t latest = 0;
  std::string stopped;
};

void scanRows(Database &database, uint32_t file, RowScan &scan)
{
  try {
    Borrowed borrowed(database);
    sqlite3 *db = borrowed.get();
    Statement statement;
    // length() of a blob reads its size, not its pages of overflow.
    prepare(database, db,
            "SELECT id, timestamp, length(data) FROM messages WHERE id BETWEEN ? AND ? ORDER BY id",
            statement);
    sqlite3_bind_int64(statement.statement, 1, scan.first);
    sqlite3_bind_int64(statement.statement, 2, scan.last);
    Piece piece;
    uint64_t rows = 0;
    int status;
    while ((status = sqlite3_step(statement.statement)) == SQLITE_ROW) {
      int64_t id = sqlite3_column_int64(statement.statement, 0);
      uint64_t time = timeKey(sqlite3_column_int64(statement.statement, 1));
      uint64_t size = sqlite3_column_int64(statement.statement, 2);
      if (rows > 0 && (piece.dataSize + size > pieceBytes || rows == pieceRows)) {
        scan.pieces.push_back(piece);
        rows = 0;
      }
      if (rows == 0) {
        piece = Piece();
        piece.file = file;
        piece.dataAt = uint64_t(id);
        piece.firstTime = time;
      }
      ++rows;
      ++scan.rows;
      scan.latest = std::max(scan.latest, time);
      piece.firstTime = std::min(piece.firstTime, time);
      piece.lastRow = uint64_t(id);
      piece.dataSize = std::min<uint64_t>(piece.dataSize + size, UINT32_MAX);
    }
    if (rows > 0)
      scan.pieces.push_back(piece);
    if (status != SQLITE_DONE)
      scan.stopped = sqliteFailure(database, db).what();
  } catch (const std::exception &e) {
    scan.stopped = e.what();
  }
}

// A job of the open's scans: handed to the pool, or run here where the
// scan is itself a job's (a worker does not wait for the pool's others).
void begin(Job &job, bool here)
{
  if (here)
    job.work();
  else
    submit(job);
}

void finish(Job &job, bool here)
{
  if (!here)
    waitUntil([&job] { return job.done; }, &job);
}

// How many rows the table holds, counted through another tree than the
// searches by id take: SQLite counts the smallest index's entries
// (rosbag2's timestamp_idx), or the table's, page after page. A damaged key
// in an interior page of the table hides rows from a search by id with no
// error at all; a count follows the pages' links and never compares a key.
struct RowCount {
  Job job;
  int64_t rows = -1;
  std::string stopped;
};

// Opens db, a connection of its own that reads a page a call, for a walk
// over an index, whose pages lie scattered among the table's; the caller
// closes it, also where this throws.
void openPageReader(Database &database, sqlite3 *&db)
{
  std::string uri;
  {
    std::lock_guard<std::mutex> lock(database.inUse);
    uri = openedUri(database);
  }
  uri += uri.find("vfs=") != std::string::npos ? "&window=0" : "";
  if (sqlite3_open_v2(uri.c_str(), &db,
                      SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK)
    throw sqliteFailure(database, db);
}

void countRows(Database &database, RowCount &count)
{
  sqlite3 *db = nullptr;
  try {
    openPageReader(database, db);
    Statement statement;
    prepare(database, db, "SELECT count(*) FROM messages", statement);
    if (sqlite3_step(statement.statement) != SQLITE_ROW)
      throw sqliteFailure(database, db);
    count.rows = sqlite3_column_int64(statement.statement, 0);
  } catch (const std::exception &e) {
    count.stopped = e.what();
  }
  sqlite3_close(db);
}

// The rows whose times lie from first to last, as timestamp_idx holds them
// (a covering index: their ids and times, not their data), counted by
// block of ids with the earliest time in each. whole: every entry read,
// each id within the table's. A job, on any thread.
struct IndexScan {
  Job job;
  int64_t first, last;
  std::vector<uint32_t> rows;
  std::vector<uint64_t> earliest;
  bool whole = true;
};

void scanIndex(Database &database, IndexScan &scan)
{
  sqlite3 *db = nullptr;
  try {
    openPageReader(database, db);
    Statement statement;
    prepare(database, db,
            "SELECT id, timestamp FROM messages INDEXED BY timestamp_idx "
            "WHERE timestamp BETWEEN ? AND ?",
            statement);
    sqlite3_bind_int64(statement.statement, 1, scan.first);
    sqlite3_bind_int64(statement.statement, 2, scan.last);
    scan.rows.assign(database.blockRows.size(), 0);
    scan.earliest.assign(database.blockRows.size(), UINT64_MAX);
    int status;
    while ((status = sqlite3_step(statement.statement)) == SQLITE_ROW) {
      uint64_t block =
          (uint64_t(sqlite3_column_int64(statement.statement, 0)) - uint64_t(database.firstId)) /
          database.blockIds;
      if (block >= scan.rows.size()) {
        scan.whole = false;
        break;
      }
      ++scan.rows[block];
      scan.earliest[block] =
          std::min(scan.earliest[block], timeKey(sqlite3_column_int64(statement.statement, 1)));
    }
    scan.whole = scan.whole && status == SQLITE_DONE;
  } catch (const std::exception &) {
    scan.whole = false;
  }
  sqlite3_close(db);
}

// Rows that a search by id finds against those another tree holds: so many
// a block, or in all, none stored before its block's earliest time.
std::runtime_error tableAndIndexDisagree(const Database &database, const std::string &counts = "")
{
  return std::runtime_error("SQLite cannot read " + database.name +
                            ": the database's table and its index disagree" +
                            (counts.empty() ? "" : " (" + counts + ")") + ": damaged database");
}

// What the open's scan found of a database: why it stops early (SQLite's
// reason, or a count that differs) and the latest time of the rows before.
struct Scanned {
  std::string stopped;
  bool anyRows = false;
  uint64_t latest = 0;
};

// Counts the rows from first to last id by block through timestamp_idx,
// its time ranges scanned by jobs on every CPU, and cuts them into pieces
// of blocks, each of about pieceBytes by their average size. False, with
// nothing added, where the index is not whole or holds other than the
// rows count found: the table's own pass then cuts them.
bool addPiecesByIndex(Database &database, sqlite3 *db, uint32_t file, int64_t first, int64_t last,
                      RowCount &count, bool here, std::vector<Piece> &pieces, Scanned &scanned)
{
  Statement statement;
  prepare(database, db,
          "SELECT (SELECT min(timestamp) FROM messages), (SELECT max(timestamp) FROM messages), "
          "(SELECT page_count * page_size FROM pragma_page_count, pragma_page_size)",
          statement);
  if (sqlite3_step(statement.statement) != SQLITE_ROW)
    return false;
  int64_t earliest = sqlite3_column_int64(statement.statement, 0);
  int64_t latest = sqlite3_column_int64(statement.statement, 1);
  uint64_t fileBytes = sqlite3_column_int64(statement.statement, 2);
  uint64_t ids = uint64_t(last) - uint64_t(first) + 1;  // 0: all of them
  database.firstId = first;
  database.blockIds = (ids == 0 ? UINT64_MAX : ids) / mostBlocks + 1;
  uint64_t blocks = ids == 0 ? mostBlocks + 1 : (ids - 1) / database.blockIds + 1;
  database.blockRows.assign(blocks, 0);
  database.blockEarliest.assign(blocks, UINT64_MAX);
  // Time ranges: as many as the CPUs, up to four, each of some 65,536 rows
  // or more (a connection's open costs more than fewer rows).
  uint64_t span = uint64_t(latest) - uint64_t(earliest);
  uint64_t ranges = std::max<uint64_t>(
      1, std::min<uint64_t>({workerCpus(), 4, span, (ids == 0 ? UINT64_MAX : ids) / 65536}));
  std::deque<IndexScan> scans(ranges);
  for (uint64_t range = 0; range < ranges; ++range) {
    IndexScan &scan = scans[range];
    scan.first = int64_t(uint64_t(earliest) + span / ranges * range);
    scan.last = range + 1 == ranges ? latest
                                    : int64_t(uint64_t(earliest) + span / ranges * (range + 1) - 1);
    scan.job.work = [&database, &scan] {
      scanIndex(database, scan);
    };
    begin(scan.job, here);
  }
  bool whole = true;
  uint64_t rows = 0;
  for (IndexScan &scan : scans) {
    finish(scan.job, here);
    whole = whole && scan.whole;
    for (uint64_t block = 0; whole && block < blocks; ++block) {
      database.blockRows[block] += scan.rows[block];
      database.blockEarliest[block] = std::min(database.blockEarliest[block], scan.earliest[block]);
      rows += scan.rows[block];
    }
  }
  finish(count.job, here);
  if (!whole || !count.stopped.empty() || uint64_t(count.rows) != rows || rows == 0) {
    database.blockRows.clear();
    database.blockEarliest.clear();
    return false;
  }
  uint64_t rowsAPiece = std::max<uint64_t>(
      1, std::min(pieceRows, pieceBytes * 3 / 4 / std::max<uint64_t>(1, fileBytes / rows)));
  // Pieces cover every id from first to last, blocks without rows too: a
  // row that the index does not hold is found where a piece's rows are
  // counted.
  Piece piece;
  piece.file = file;
  piece.dataAt = uint64_t(first);
  piece.firstTime = UINT64_MAX;
  uint64_t rowsSoFar = 0;
  for (uint64_t block = 0; block < blocks; ++block) {
    rowsSoFar += database.blockRows[block];
    piece.firstTime = std::min(piece.firstTime, database.blockEarliest[block]);
    if (block + 1 < blocks && rowsSoFar < rowsAPiece)
      continue;
    piece.lastRow = block + 1 == blocks ? uint64_t(last)
                                        : uint64_t(first) + (block + 1) * database.blockIds - 1;
    piece.dataSize = uint32_t(pieceBytes);  // at most, but a block's rows
    pieces.push_back(piece);
    piece.dataAt = piece.lastRow + 1;
    piece.firstTime = UINT64_MAX;
    rowsSoFar = 0;
  }
  scanned.anyRows = true;
  scanned.latest = timeKey(latest);
  return true;
}

// Cuts the database's rows into pieces, by id, through timestamp_idx
// where it has one, else by the table's own pass, its ranges scanned by
// jobs on every CPU (or here, see begin) and counted through another tree
// beside. The pieces before the first range that stops early are kept.
Scanned addPieces(Database &database, sqlite3 *db, uint32_t file, bool here,
                  std::vector<Piece> &pieces)
{
  Scanned scanned;
  Statement statement;
  // Each alone, so that SQLite reads them from the ends of the tree.
  prepare(database, db, "SELECT (SELECT min(id) FROM messages), (SELECT max(id) FROM messages)",
          statement);
  if (sqlite3_step(statement.statement) != SQLITE_ROW) {
    scanned.stopped = sqliteFailure(database, db).what();
    return scanned;
  }
  RowCount count;
  count.job.work = [&database, &count] {
    countRows(database, count);
  };
  begin(count.job, here);
  std::deque<RowScan> scans;
  if (sqlite3_column_type(statement.statement, 0) != SQLITE_NULL) {
    int64_t first = sqlite3_column_int64(statement.statement, 0);
    int64_t last = sqlite3_column_int64(statement.statement, 1);
    if (hasIndex(database, db, "timestamp_idx") &&
        addPiecesByIndex(database, db, file, first, last, count, here, pieces, scanned))
      return scanned;
    // Four ranges a CPU, each of some thousands of ids at least (ids wraps
    // to 0 only across all of them).
    uint64_t ids = uint64_t(last) - uint64_t(first) + 1;
    uint64_t ranges = ids == 0
                          ? 4 * workerCpus()
                          : std::max<uint64_t>(1, std::min<uint64_t>(4 * workerCpus(), ids / 4096));
    uint64_t step = (ids == 0 ? UINT64_MAX : ids) / ranges;
    scans.resize(ranges);
    for (uint64_t range = 0; range < ranges; ++range) {
      RowScan &scan = scans[range];
      scan.first = int64_t(uint64_t(first) + step * range);
      scan.last = range + 1 == ranges ? last : int64_t(uint64_t(first) + step * (range + 1) - 1);
      scan.job.work = [&database, file, &scan] {
        scanRows(database, file, scan);
      };
      begin(scan.job, here);
    }
  }
  uint64_t rows = 0;
  for (RowScan &scan : scans) {
    finish(scan.job, here);
    if (!scanned.stopped.empty())
      continue;
    pieces.insert(pieces.end(), scan.pieces.begin(), scan.pieces.end());
    rows += scan.rows;
    if (scan.rows > 0)
      scanned.latest = scanned.anyRows ? std::max(scanned.latest, scan.latest) : scan.latest;
    scanned.anyRows |= scan.rows > 0;
    scanned.stopped = scan.stopped;
  }
  finish(count.job, here);
  if (scanned.stopped.empty() && !count.stopped.empty())
    scanned.stopped = count.stopped;
  else if (scanned.stopped.empty() && uint64_t(count.rows) != rows)
    scanned.stopped = tableAndIndexDisagree(database, counted(rows, "row") + " found by id, " +
                                                          std::to_string(count.rows) + " counted")
                          .what();
  return scanned;
}

// Reads the piece's rows into bytes, each message's data after the one
// before; messages, where given, gets each message's entry. Where rows
// were counted by block, it stops at the first block whose first row would
// take it past pieceBytes, the same on every read of the piece; rest,
// where given, gets the rest.
void readRows(const Piece &piece, uint32_t place, ChunkBytes &bytes,
              std::vector<StoredMessage> *messages, std::vector<Piece> *rest)
{
  Database &database = databases[piece.file];
  Borrowed borrowed(database);
  sqlite3 *db = borrowed.get();
  Statement statement;
  prepare(database, db,
          "SELECT topic_id, timestamp, data, id FROM messages WHERE id BETWEEN ? AND ? ORDER BY id",
          statement);
  sqlite3_bind_int64(statement.statement, 1, int64_t(piece.dataAt));
  sqlite3_bind_int64(statement.statement, 2, int64_t(piece.lastRow));
  bool byBlock = !database.blockRows.empty();
  reserveBytes(bytes, std::max<size_t>(piece.dataSize, 1));
  bytes.size = 0;
  static thread_local ChunkBytes decompressed;
  auto blockOf = [&database](int64_t id) {
    return (uint64_t(id) - uint64_t(database.firstId)) / database.blockIds;
  };
  uint64_t firstBlock = byBlock ? blockOf(int64_t(piece.dataAt)) : 0, block = firstBlock;
  uint64_t endBlock = byBlock ? blockOf(int64_t(piece.lastRow)) + 1 : 0, rows = 0;
  // Where the next block starts, as an id's offset from the first: ids come
  // in order, so a row's block is worked out only where it passes that.
  auto nextBlockAt = [&database](uint64_t current) {
    return current + 1 < database.blockRows.size() ? (current + 1) * database.blockIds : UINT64_MAX;
  };
  uint64_t blockEnds = byBlock ? nextBlockAt(block) : 0;
  int status;
  while ((status = sqlite3_step(statement.statement)) == SQLITE_ROW) {
    sqlite3_stmt *row = statement.statement;
    int64_t id = sqlite3_column_int64(row, 3);
    uint64_t time = timeKey(sqlite3_column_int64(row, 1));
    if (byBlock) {
      if (uint64_t(id) - uint64_t(database.firstId) >= blockEnds) {
        uint64_t rowBlock = blockOf(id);
        if (bytes.size > 0 && bytes.size + uint64_t(sqlite3_column_bytes(row, 2)) > pieceBytes) {
          endBlock = rowBlock;
          break;
        }
        block = rowBlock;
        blockEnds = nextBlockAt(block);
      }
      if (block >= database.blockRows.size() || time < database.blockEarliest[block])
        throw tableAndIndexDisagree(database);
    }
    ++rows;
    int64_t topic = sqlite3_column_int64(row, 0);
    const char *data = static_cast<const char *>(sqlite3_column_blob(row, 2));
    size_t size = sqlite3_column_bytes(row, 2);
    // rosbag2's MESSAGE mode: each message a zstd frame, told by its magic
    // (CDR starts with a zero byte).
    if (size >= 4 && memcmp(data, "\x28\xb5\x2f\xfd", 4) == 0) {
      decompressZstd(data, size, 0, decompressed);
      data = decompressed.data.get();
      size = decompressed.size;
    }
    if (size > UINT32_MAX - bytes.size)
      throw std::runtime_error(database.name + ": a piece of its rows holds more than 4 GiB");
    // Beyond an estimate, at most to what a piece may take: pieceBytes and
    // a block's rows past it.
    if (bytes.size + size > bytes.capacity)
      reserveBytes(bytes,
                   std::max<uint64_t>(bytes.size + size,
                                      std::min<uint64_t>(bytes.capacity * 2, pieceBytes + size)),
                   bytes.size);
    if (size > 0)
      memcpy(bytes.data.get() + bytes.size, data, size);
    if (messages) {
      auto connection = database.connectionOfTopic.find(topic);  // none: the walk fails there
      messages->push_back(
          {time, bytes.size, uint32_t(size), place,
           connection == database.connectionOfTopic.end() ? UINT32_MAX : connection->second,
           RecordDamage::none});
    }
    bytes.size += size;
    // Not a step past the last: the page after it may be one that damage
    // made unreadable, where the open's scan stopped.
    if (id >= int64_t(piece.lastRow)) {
      status = SQLITE_DONE;
      break;
    }
  }
  // Where the size was an estimate, what it held beyond goes back: runs of
  // lines may hold many small pieces' buffers.
  fitBytes(bytes);
  uint64_t lastBlock = byBlock ? blockOf(int64_t(piece.lastRow)) : 0;
  if (status != SQLITE_DONE && status != SQLITE_ROW) {
    if (!byBlock || !rest)
      throw sqliteFailure(database, db);
    // Damage met in the rows: those before it are listed, as far as they
    // were stored before the earliest time of the rows not read.
    Piece failed;
    failed.firstTime = UINT64_MAX;
    for (uint64_t unread = block; unread <= lastBlock; ++unread)
      failed.firstTime = std::min(failed.firstTime, database.blockEarliest[unread]);
    failed.failure = sqliteFailure(database, db).what();
    rest->push_back(failed);
    return;
  }
  if (!byBlock)
    return;
  uint64_t expected = 0;
  for (uint64_t counted = firstBlock; counted < endBlock; ++counted)
    expected += database.blockRows[counted];
  if (rows != expected)
    throw tableAndIndexDisagree(database);
  if (!rest || endBlock == lastBlock + 1)
    return;
  Piece left = piece;
  left.tieOrder = 0;  // just after the piece
  left.dataAt = uint64_t(database.firstId) + endBlock * database.blockIds;
  left.firstTime = UINT64_MAX;
  for (uint64_t counted = endBlock; counted <= lastBlock; ++counted)
    left.firstTime = std::min(left.firstTime, database.blockEarliest[counted]);
  rest->push_back(left);
  ++database.piecesLeft;
}

// A connection to a database of rosbag2's, checked to be one.
sqlite3 *openDatabase(Database &database)
{
  sqlite3 *db = openConnection(database);
  try {
    if (!hasTable(database, db, "messages") || !hasTable(database, db, "topics"))
      throw OpenFailure(database.name +
                        ": a database without rosbag2's topics and messages tables");
  } catch (...) {
    sqlite3_close(db);
    throw;
  }
  return db;
}

// A file the walk has come to, cut into its pieces (handed back as the
// rest, each after the one before it in tie order), its rows scanned on
// this thread; it stays open for them. Damage met on the way lies after the
// rows before it, as where the open cuts a file.
void cutFile(const Piece &uncut, PreparedPiece &prepared)
{
  Database &database = databases[uncut.file];
  Borrowed borrowed(database);
  std::vector<Piece> &pieces = prepared.rest;
  Scanned scanned = addPieces(database, borrowed.get(), uncut.file, true, pieces);
  for (size_t i = 0; i < pieces.size(); ++i) {
    // The walk has passed the earliest time the index's end gave.
    if (pieces[i].firstTime < uncut.firstTime)
      throw tableAndIndexDisagree(database);
    pieces[i].tieOrder = uint64_t(i) << 15;  // room for their own rests
  }
  database.piecesLeft += pieces.size();
  if (scanned.stopped.empty())
    return;
  FilesInTurn turn = database.filesBefore;
  Piece failed;
  failed.firstTime = scanned.anyRows ? fileHolds(turn, scanned.latest)
                                     : placeOfNextFile(turn, database.hasStart, database.start);
  failed.failure = scanned.stopped;
  failed.tieOrder = uint64_t(pieces.size()) << 15;
  pieces.push_back(failed);
}

void prepareRows(Recording &, const Piece &piece, uint32_t place, PreparedPiece &prepared)
{
  if (piece.uncutFile) {
    try {
      cutFile(piece, prepared);
    } catch (...) {
      prepared.failure = std::current_exception();
    }
    return;
  }
  try {
    std::shared_ptr<ChunkBytes> bytes = pieceBuffer();
    readRows(piece, place, *bytes, &prepared.messages, &prepared.rest);
    prepared.bytes = std::move(bytes);
  } catch (...) {
    prepared.failure = std::current_exception();
  }
}

void readRowsAgain(Recording &, const Piece &piece, ChunkBytes &bytes)
{
  readRows(piece, 0, bytes, nullptr, nullptr);  // no messages, so no place
}

// A database is closed once the walk is done with its last piece.
void rowsDone(Recording &recording, uint32_t place)
{
  const Piece &piece = recording.pieces[place];
  Database &database = databases[piece.file];
  if (piece.failure.empty() && --database.piecesLeft == 0)
    closeDatabase(database);
}

// The rows of a database that the walk comes to later: one uncut piece at
// the earliest time its index holds, cut by a job then, so that its rows
// are scanned while the files before it are listed; what the ends of its
// index hold. False where it cannot be cut so: an index that gives no
// ends is cut now, with every check.
bool addUncut(Database &database, sqlite3 *db, uint32_t file, Recording &recording,
              Scanned &scanned)
{
  if (!hasIndex(database, db, "timestamp_idx"))
    return false;
  Statement statement;
  // Each alone, so that SQLite reads them from the ends of the index.
  prepare(database, db,
          "SELECT (SELECT min(timestamp) FROM messages), (SELECT max(timestamp) FROM messages)",
          statement);
  if (sqlite3_step(statement.statement) != SQLITE_ROW ||
      sqlite3_column_type(statement.statement, 0) == SQLITE_NULL)
    return false;
  Piece uncut;
  uncut.file = file;
  uncut.firstTime = timeKey(sqlite3_column_int64(statement.statement, 0));
  uncut.uncutFile = true;
  recording.pieces.push_back(uncut);
  database.piecesLeft = 1;
  scanned.anyRows = true;
  scanned.latest = timeKey(sqlite3_column_int64(statement.statement, 1));
  return true;
}

// Opens the database at file into recording: its topics and its rows'
// pieces (cut now where cutNow, else as it is come to, see addUncut), each
// piece's file given as file. Returns what its scan found. Throws where it
// cannot be read at all; ending says where a -wal file's messages are left
// out.
Scanned openDatabaseFile(const RecordingFile &file, Database &database, uint32_t fileIndex,
                         bool cutNow, Recording &recording, std::string &ending)
{
  database.path = file.path;
  database.name = file.name;
  database.wholeZstd = file.wholeZstd;
  // Committed messages may lie in a -wal file beside it: read them
  // without writing (SQLite keeps its index of them in memory, not in a
  // -shm file), or, where SQLite cannot, read the database alone.
  bool walHolds = !file.wholeZstd && nonEmptyFile(file.path + "-wal");
  std::string immutable = std::string("immutable=1&vfs=") + immutableVfs();
  database.query = walHolds ? "mode=ro&readonly_shm=1" : immutable;
  sqlite3 *db = nullptr;
  try {
    db = openDatabase(database);
  } catch (const std::runtime_error &e) {
    if (!walHolds || dynamic_cast<const OpenFailure *>(&e))
      throw;
    closeDatabase(database);
    database.query = immutable;
    db = openDatabase(database);
    ending = file.name +
             "-wal holds messages that SQLite cannot read without writing "
             "beside the database: listed without them";
  }
  {
    std::lock_guard<std::mutex> lock(database.inUse);
    database.spare.push_back(db);
  }
  addTopics(database, db, recording);
  Scanned scanned;
  // A file decompressed whole, or with a -wal file, is cut now: it is
  // opened once more only to be read.
  if (!cutNow && !file.wholeZstd && !walHolds &&
      addUncut(database, db, fileIndex, recording, scanned))
    return scanned;
  size_t firstPiece = recording.pieces.size();
  scanned = addPieces(database, db, fileIndex, false, recording.pieces);
  database.piecesLeft = recording.pieces.size() - firstPiece;
  for (size_t place = firstPiece; place < recording.pieces.size() && file.wholeZstd; ++place)
    recording.pieces[place].fileBytes = database.copyBytes;
  return scanned;
}

}  // namespace

bool hasSqliteMagic(const std::string &path)
{
  return sourceStartsWith(path, sqliteMagic);
}

void openDatabases(const std::vector<RecordingFile> &files, Recording &recording)
{
  changeNoOwners();
  recording.fileOrder = true;
  recording.prepare = prepareRows;
  recording.readAgain = readRowsAgain;
  recording.pieceDone = rowsDone;
  std::string ending;
  FilesInTurn turn;
  for (const RecordingFile &file : files) {
    uint64_t failAt = placeOfNextFile(turn, file.hasStart, timeKey(file.start));
    databases.emplace_back();
    Database &database = databases.back();
    uint32_t fileIndex = uint32_t(databases.size() - 1);
    std::string failure = file.failure;
    Scanned scanned;
    database.filesBefore = turn;
    database.hasStart = file.hasStart;
    database.start = timeKey(file.start);
    if (failure.empty()) {
      size_t firstPiece = recording.pieces.size();
      try {
        // The first file is cut now, by every CPU: the walk starts there.
        scanned = openDatabaseFile(file, database, fileIndex, !turn.anyOpened, recording, ending);
        turn.anyOpened = true;
      } catch (const std::exception &e) {
        recording.pieces.resize(firstPiece);
        database.piecesLeft = 0;
        failure = e.what();
      }
      closeDatabase(database);  // opened again when the walk comes to it
    }
    if (scanned.anyRows)
      failAt = fileHolds(turn, scanned.latest);
    if (failure.empty())
      failure = scanned.stopped;
    if (!failure.empty())
      fileFails(recording, turn, failAt, failure);
  }
  expectOneOpened(turn);
  recording.ending = ending;
  orderByFirstTime(recording);
}
