// The walk's order: the messages of every connection in the order that one
// full rosbag::View over the bag yields them, read from the chunks as the
// walk comes to them.
#pragma once

#include "recording/recording.h"

#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

// A connection's place in the walk: the time of its next message (as
// StoredTimes keeps it) and its slot.
struct Cursor {
  uint64_t time;
  uint64_t slot;
};

// The cursors in the view's order, from place 0 (the latest) to count - 1
// (the next), in a ring whose size is a power of two: the advanced cursor
// goes where fewer cursors move to make room, and none move when it goes to
// the front, as it does on every message when connections take turns.
// While ties remain, the ring starts at 0, for std::sort.
struct CursorRing {
  std::vector<Cursor> ring;
  size_t head = 0;  // the ring's index of place 0
  size_t count = 0;
};

// A connection's messages from the chunks read so far, in the library's
// order: by stored time, then by the chunk's place in the index, then as the
// chunk's index lists them. From head on, the walk has yet to take them.
struct MessageQueue {
  std::vector<StoredMessage> messages;
  size_t head = 0;
  size_t newFrom = SIZE_MAX;  // where the messages of the chunk being read start
};

// The walk: a slot for each connection with messages, as the view holds a
// cursor, and the chunks held: each while the walk has messages of it to
// take, up to heldLimit bytes; past that the earliest read are let go, and
// read again into reread, one at a time, as the library reads all.
struct Walk {
  std::vector<const Connection *> connections;  // by slot
  std::unordered_map<uint32_t, size_t> slotOf;
  std::vector<size_t> slotOfChannel;  // in file order, by connection id (SIZE_MAX: none)
  std::vector<TimesReader> timesOf;
  CursorRing cursors;
  size_t ties = 0;  // equal neighbours among the cursors
  std::vector<MessageQueue> queues;
  std::deque<uint32_t> heldInOrder;
  size_t heldBytes = 0;
  std::shared_ptr<const ChunkBytes> reread;
  uint32_t rereadChunk = UINT32_MAX;
  // Where the chunks come from: the next by first time made ready (the
  // walk takes each once, in that order), and a chunk let go read again.
  std::function<void(size_t byFirstTime, PreparedPiece &prepared)> prepared;
  std::function<std::shared_ptr<const ChunkBytes>(uint32_t place)> readAgain;
};

void startWalk(Recording &index, Walk &walk);

// The next message and its connection's slot; false after the last.
bool nextMessage(Recording &index, Walk &walk, StoredMessage &message, size_t &slot);

// The records that hold message: its chunk's, held or read again (null in a
// format 1.2 bag, whose records lie in the file), until the next message.
const std::shared_ptr<const ChunkBytes> &recordsOf(Recording &index, Walk &walk,
                                                   const StoredMessage &message);

// Once message is listed: its chunk is let go with its last message.
void doneWith(Recording &index, Walk &walk, const StoredMessage &message);
