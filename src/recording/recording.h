// A recording as the walk serves it, whatever container holds it: its
// connections, its pieces (a bag's chunk, an MCAP chunk or run of records
// outside chunks, a range of database rows) and their messages. Each reader
// fills these; the walk, the runs and the lines know nothing else of it.
#pragma once

#include "decompress/decompress.h"
#include "sources/source.h"

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// A recording that cannot be read at all, with the reason: the listing's
// open failure.
struct OpenFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// How a connection's messages are serialized: ROS 1's, or CDR as ROS 2
// stores them (with its 4-byte encapsulation header).
enum class Encoding : uint8_t { ros1, cdr };

// A connection as its recording names it. md5sum is the ROS 1 type's MD5
// sum; for a CDR connection, that of the ROS 1 type whose structure its type
// has, where it is one of those listed, else empty: recognition is the MD5
// rule for both.
struct Connection {
  uint32_t id;
  std::string topic;
  std::string datatype;
  std::string md5sum;
  Encoding encoding = Encoding::ros1;
};

// Why a message's record cannot be read: it starts too near the end of its
// room for its header, its data runs past the room, it is not a message
// record at all, or its piece could not be read.
enum class RecordDamage : uint8_t { none, outside, claimsTooMuch, notARecord, unreadable };

// A message as the walk takes it: stored when, where its data lies in its
// piece's bytes (a format 1.2 bag's: in the file), its piece's place, its
// connection's id, and whether it can be read.
struct StoredMessage {
  uint64_t time;
  uint64_t dataAt;
  uint32_t dataSize;  // claimsTooMuch: what the record claims
  uint32_t piece;
  uint32_t connection;
  RecordDamage damage;
};

// A piece, read when the walk comes to the earliest time it holds (time 0
// aside in a bag): where its data lies as stored, and its bytes while held.
struct Piece {
  uint64_t firstTime = 0;
  uint32_t file = 0;     // of a recording of several files
  uint64_t dataAt = 0;   // rows: the first row id
  uint64_t lastRow = 0;  // rows: the last row id
  uint32_t dataSize = 0;
  uint32_t claimedSize = 0;            // what its header says it decompresses to
  uint32_t crc = 0;                    // its records' CRC-32 where the container gives one; 0: none
  bool messagesOutsideChunks = false;  // a run of records that no chunk holds
  Compression compression = Compression::none;
  std::string compressionName;
  uint64_t indexAt = 0;
  size_t indexRecords = 0;
  bool fromRecords = false;  // no whole index records: its entries are its records
  size_t messagesLeft = 0;   // queued for the walk, not yet taken
  // Its bytes while held; shared with the runs of lines that decode from
  // them.
  std::shared_ptr<const ChunkBytes> bytes;
  std::string unreadable;  // why it could not be read
  // Memory its job may take beside its data: the file it lies in, where
  // that is compressed whole and decompressed while it is read. The read
  // ahead counts it, so that few such files are held at once.
  uint64_t fileBytes = 0;
  // Where its messages go among those of other pieces stored at the same
  // time: the recording's order of the pieces (the rest of a piece that its
  // job handed back goes just after it).
  uint64_t tieOrder = 0;
  // A file of the recording that cannot be read, placed at the earliest
  // time it can hold: the listing ends here, with this reason, after every
  // message stored before it.
  std::string failure;
  // A file of the recording not yet cut into pieces, placed at the earliest
  // time it holds: its job cuts it and hands its pieces back as the rest,
  // so that a file is read when the walk comes to it.
  bool uncutFile = false;
};

// A piece made ready for the walk, in a job: its messages and bytes. The
// job owns it until done.
struct PreparedPiece {
  std::vector<StoredMessage> messages;
  std::shared_ptr<const ChunkBytes> bytes;  // null where it could not be read
  std::string unreadable;                   // why not
  std::exception_ptr failure;               // its index unread, or memory out
  // Where its job read only part of it, the rest, with its first time:
  // the walk orders it in among the pieces it has yet to read. Each one's
  // tie order is counted from its piece's: 0 but where the job spaces them.
  std::vector<Piece> rest;
};

// A connection's stored times (seconds in the high 32 bits, nanoseconds in
// the low, which compares as ros::Time does) in order, four bytes a
// message: each as its step from the one before (the first's from 0) or,
// where the step does not fit in 32 bits, wideStep and the time itself in
// wide. Messages of one connection mostly come less than a second apart,
// and 2^32 is a second past the same nanosecond.
struct StoredTimes {
  std::vector<uint32_t> steps;
  std::vector<uint64_t> wide;
  uint64_t last = 0;
  bool inOrder = true;
};

// Reads a connection's stored times one after another.
struct TimesReader {
  const StoredTimes *times;
  size_t next, nextWide;
  uint64_t time;
};

uint64_t readTime(TimesReader &reader);

// An entry of a bag's index records, as read: which connection's message,
// stored when, and where in its chunk (in a format 1.2 bag, in the file).
struct IndexEntry {
  uint32_t connection;
  uint64_t time;
  uint64_t offset;
};

// An encrypted bag's encryptor, which decrypts one chunk at a time.
struct Decryptor;
struct Encryption {
  Decryptor *decryptor = nullptr;
  std::mutex inUse;
};

// A bag's own: its format, a format 1.2 bag's one index, its encryptor,
// and for a bag without its index, how much of it was read from its
// chunks.
struct BagParts {
  bool version102 = false;
  uint64_t leftOut = 0;             // messages stored at time 0, which the bag library leaves out
  std::vector<uint64_t> chunkEnds;  // by place: where each chunk's index records end
  std::vector<IndexEntry> entries102;
  Encryption encryption;
  struct {
    bool read = false;
    size_t wholeChunks = 0;
    size_t unfinishedMessages = 0;  // of an uncompressed chunk cut short
    uint64_t trailingBytes = 0;     // past the last whole record
  } unindexed;
};

// The recording as the walk reads it: its connections by id, and the
// pieces in its order and by their first times. Either each connection's
// stored times order the walk (a bag, as rosbag::View does), or fileOrder:
// stored times in nanoseconds, ties in the order the recording holds the
// messages.
struct Recording {
  Source file;
  bool fileOrder = false;
  // Why it is read only in part, and how much: the listing ends with it.
  std::string ending;
  std::vector<Connection> connections;  // by id, as the walk takes them
  // A recording of several files: each connection's id by its topic, type,
  // MD5 sum and encoding, one for all the files that repeat it.
  std::unordered_map<std::string, uint32_t> connectionIds;
  std::map<uint32_t, StoredTimes> timesOf;
  std::vector<Piece> pieces;  // format 1.2: one, the whole file
  bool dataInFile = false;    // messages' data read from the file, no piece held (format 1.2)
  std::vector<uint32_t> byFirstTime;
  size_t piecesRead = 0;  // of byFirstTime
  // The reader's: makes the piece at a place ready for the walk (a job, on
  // any thread, given its own copy of the piece: the walk may add pieces
  // meanwhile), and reads a piece's bytes again once let go.
  void (*prepare)(Recording &recording, const Piece &piece, uint32_t place,
                  PreparedPiece &prepared) = nullptr;
  void (*readAgain)(Recording &recording, const Piece &piece, ChunkBytes &bytes) = nullptr;
  // Where set, the reader's: the walk has taken every message of the piece
  // at place (or it held none), so it is never read again; a reader of
  // several files closes each once all its pieces are done.
  void (*pieceDone)(Recording &recording, uint32_t place) = nullptr;
  // Where set, the reader's: the piece will be read soon, so its bytes may
  // be fetched ahead from a server; false where no more may be now.
  bool (*readSoon)(Recording &recording, uint32_t place) = nullptr;
  BagParts bag;
};

// A file of a recording kept as several (a rosbag2 directory), as its
// reader takes it.
struct RecordingFile {
  std::string path;        // where its bytes are
  std::string name;        // as reasons name it
  bool wholeZstd = false;  // compressed whole: decompressed while it is read
  // The earliest time it can hold where its recording's metadata gives one,
  // in signed nanoseconds.
  bool hasStart = false;
  int64_t start = 0;
  std::string failure;  // why it cannot be read at all, found before it is opened
};

// Adds connection to a recording in file order, or finds the one that an
// earlier file gave it: its id. Thousands of split files repeat their
// topics, and the listing does not tell them apart.
uint32_t addConnection(Recording &recording, Connection connection);

// A reader's files of one recording, opened in turn, and where one that
// cannot be read, or only in part, lies in the walk: at the earliest time
// it can hold, its metadata's start where given, else just after the
// latest time of the files before; past what was read of it, just after
// the latest time of that.
struct FilesInTurn {
  bool anyOpened = false;
  bool anyTime = false;
  uint64_t latest = 0;  // of the files read so far
  std::string firstFailure;
};

// Where the next file lies before any of it is read: at start where the
// metadata gives one (as the reader keeps times), else just after the
// files before.
uint64_t placeOfNextFile(const FilesInTurn &files, bool hasStart, uint64_t start);

// The file just read holds messages up to latest: where it lies past them.
uint64_t fileHolds(FilesInTurn &files, uint64_t latest);

// The file fails with reason at time: a piece that ends the listing there,
// met where it lies in the walk.
void fileFails(Recording &recording, FilesInTurn &files, uint64_t time, const std::string &reason);

// Throws the first file's failure where no file could be opened at all.
void expectOneOpened(const FilesInTurn &files);

// The bytes of pieces held at once, past which the earliest read are let go.
const size_t heldLimit = 256 << 20;

// A buffer for a piece's bytes: one let go by an earlier piece where there
// is one, so that its pages are faulted in once, not for every piece. It
// goes back for the next pieces when its last holder lets it go.
std::shared_ptr<ChunkBytes> pieceBuffer();

// A zstd-compressed file decompressed whole into anonymous memory, never to
// disk: its descriptor; -1 with why (the system's reason, or damage).
int decompressedCopy(const std::string &path, std::string &why);

// Reads a piece's data as stored in file and decompresses it into bytes;
// throws where it cannot ("...: damaged " + what, for a bag or a file).
// crc, where given, gets the CRC-32 of the bytes: of data stored as it is,
// block by block as it is read, while each block is still in the cache.
void readStoredPiece(const Source &file, const Piece &piece, ChunkBytes &bytes, const char *what,
                     uint32_t *crc = nullptr);

// Puts the pieces in byFirstTime by their first times, ties in their order.
void orderByFirstTime(Recording &recording);

// "1 chunk", "2 chunks": a count and its word.
std::string counted(uint64_t count, const char *what);
