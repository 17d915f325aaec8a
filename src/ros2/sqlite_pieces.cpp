// Cutting a database's rows into pieces: the passes over timestamp_idx or
// the table, by range, and the count through another tree that checks
// them.
#include "ros2/sqlite_pieces.h"

#include "threads/workers.h"

#include <algorithm>
#include <deque>

namespace {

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

// A job of a scan: handed to the pool, or run on this thread where here.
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

}  // namespace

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
