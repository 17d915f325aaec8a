// Reading rosbag2's SQLite databases: schemas 2 to 4 and the recorders of
// 2018-2019 before them (topics without serialization_format). The open
// reads each database in turn, its topics and definitions and where its
// rows begin and end, and closes it again; the first is cut into pieces
// of a few MiB then, each other one by a job when the walk comes to its
// earliest row. The walk's jobs read each piece's rows, on any thread,
// each through a connection of its own, and count them against the cut's;
// a database is open only while the walk has pieces of it to read, so
// that descriptors and memory do not grow with the number of files.
#include "ros2/sqlite_reader.h"

#include "ros2/sqlite_database.h"
#include "ros2/sqlite_files.h"
#include "ros2/sqlite_pieces.h"
#include "types/ros2_types.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <unordered_map>

namespace {

// One recording a run: its databases, by a piece's file.
std::deque<Database> databases;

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

std::string textOf(sqlite3_stmt *statement, int column)
{
  const unsigned char *text = sqlite3_column_text(statement, column);
  return text ? std::string(reinterpret_cast<const char *>(text),
                            sqlite3_column_bytes(statement, column))
              : std::string();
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
    // Stored before the piece's first time: the walk may have passed it.
    if (time < piece.firstTime)
      throw tableAndIndexDisagree(database);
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
    // The walk is past the earliest time the index's end gave: a piece
    // that a damaged index puts before it is read now, and any row of it
    // stored before then fails (see readRows).
    pieces[i].firstTime = std::max(pieces[i].firstTime, uncut.firstTime);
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
