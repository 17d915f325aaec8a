// The walk's order. The bag library's view keeps one cursor per connection in
// a vector sorted by the cursors' current times, latest first, so that the
// next message is at the back; after every message it advances the back
// cursor (or drops it when exhausted) and sorts the whole vector again with
// std::sort. At hundreds of connections that sort is nearly all of a
// listing's time. The walk keeps the same cursors in the same order, with
// the times from the bag's index, and relies on this: while no two cursors
// hold equal times the sorted order is unique, so the advanced cursor can be
// moved into place by a binary search; while any two are equal, the same
// std::sort with the same comparison of times alone runs on the same
// sequence, and so puts the ties where the view puts them. Each
// connection's messages come from a queue that the chunks fill as the walk
// reads them.
#include "walk/walk_order.h"

#include "output/output.h"

#include <algorithm>

static Cursor &cursorAt(CursorRing &cursors, size_t place)
{
  return cursors.ring[(cursors.head + place) & (cursors.ring.size() - 1)];
}

static bool laterFirst(const Cursor &a, const Cursor &b)
{
  return a.time > b.time;
}

// Sorts the cursors as the view sorts its own, and counts the equal
// neighbours among them.
static size_t sortCursors(CursorRing &cursors)
{
  std::rotate(cursors.ring.begin(), cursors.ring.begin() + cursors.head, cursors.ring.end());
  cursors.head = 0;
  std::sort(cursors.ring.begin(), cursors.ring.begin() + cursors.count, laterFirst);
  size_t ties = 0;
  for (size_t i = 1; i < cursors.count; ++i)
    ties += cursors.ring[i - 1].time == cursors.ring[i].time;
  return ties;
}

// Moves the back cursor on to the time of its next message (or, when it is
// exhausted, drops it) and puts it where the view's sort puts it; ties counts
// the equal neighbours.
static void moveBackCursor(CursorRing &cursors, size_t &ties, bool exhausted, uint64_t next)
{
  size_t last = cursors.count - 1;
  if (last > 0 && cursorAt(cursors, last - 1).time == cursorAt(cursors, last).time)
    --ties;
  if (exhausted)
    --cursors.count;
  else
    cursorAt(cursors, last).time = next;
  if (ties == 0 && !exhausted) {
    Cursor moved = cursorAt(cursors, last);
    size_t place = 0;  // of the first cursor not later than moved
    for (size_t end = last; place < end;) {
      size_t middle = place + (end - place) / 2;
      if (cursorAt(cursors, middle).time > moved.time)
        place = middle + 1;
      else
        end = middle;
    }
    if (place == last || cursorAt(cursors, place).time != moved.time) {
      if (last - place <= place) {
        for (size_t i = last; i > place; --i)
          cursorAt(cursors, i) = cursorAt(cursors, i - 1);
      } else {
        // Place 0 moves back one in the ring: the cursors before place move up.
        cursors.head = (cursors.head - 1) & (cursors.ring.size() - 1);
        for (size_t i = 0; i < place; ++i)
          cursorAt(cursors, i) = cursorAt(cursors, i + 1);
      }
      cursorAt(cursors, place) = moved;
      return;
    }
  } else if (ties == 0) {
    return;  // the rest was sorted and has no ties: std::sort would keep it
  }
  ties = sortCursors(cursors);
}

// Messages in the walk's order: by stored time, ties in the order of their
// pieces, then as each piece holds them.
struct QueuedBefore {
  const std::vector<Piece> &pieces;
  bool operator()(const StoredMessage &a, const StoredMessage &b) const
  {
    return a.time < b.time || (a.time == b.time && a.piece != b.piece &&
                               pieces[a.piece].tieOrder < pieces[b.piece].tieOrder);
  }
};

// The rest of the piece at place, which its job did not read: each rest
// goes among the pieces the walk has yet to read, by its first time.
static void addRest(Recording &index, uint32_t place, std::vector<Piece> &rest)
{
  for (size_t i = 0; i < rest.size(); ++i) {
    rest[i].tieOrder += index.pieces[place].tieOrder + 1 + i;
    uint32_t added = uint32_t(index.pieces.size());
    index.pieces.push_back(std::move(rest[i]));
    uint64_t firstTime = index.pieces[added].firstTime;
    auto unread = index.byFirstTime.begin() + index.piecesRead + 1;
    index.byFirstTime.insert(std::upper_bound(unread, index.byFirstTime.end(), firstTime,
                                              [&](uint64_t time, uint32_t other) {
                                                return time < index.pieces[other].firstTime;
                                              }),
                             added);
  }
}

static void letGo(Piece &chunk, Walk &walk)
{
  walk.heldBytes -= chunk.bytes->size;
  chunk.bytes.reset();
}

// Reads every chunk that holds a message stored at or before time, checks its
// records and queues its messages, before the walk takes any message stored
// then. Every message of a connection stored up to time is then queued, so
// the front of its queue is its next message. Only walked connections have
// queues; the others' messages are never read.
static void readChunksUpTo(uint64_t time, Recording &index, Walk &walk)
{
  std::vector<size_t> filled;  // the queues that the chunk being read fills
  for (; index.piecesRead < index.byFirstTime.size() &&
         index.pieces[index.byFirstTime[index.piecesRead]].firstTime <= time;
       ++index.piecesRead) {
    uint32_t place = index.byFirstTime[index.piecesRead];
    if (!index.pieces[place].failure.empty())
      throw std::runtime_error(index.pieces[place].failure);
    PreparedPiece prepared;
    walk.prepared(index.piecesRead, prepared);
    if (prepared.failure)
      std::rethrow_exception(prepared.failure);
    addRest(index, place, prepared.rest);
    Piece &chunk = index.pieces[place];
    chunk.bytes = std::move(prepared.bytes);
    chunk.unreadable = std::move(prepared.unreadable);
    const std::vector<StoredMessage> &messages = prepared.messages;
    // A recording in file order has its messages share one queue in the
    // order it holds them, each keeping its connection.
    static const size_t onlyQueue = 0;
    const size_t *slot = index.fileOrder ? &onlyQueue : nullptr;
    uint32_t slotFor = 0;  // the connection whose slot slot points to
    for (size_t i = 0; i < messages.size(); ++i) {
      if (!index.fileOrder) {
        if (messages[i].time == 0)
          continue;
        if (!slot || slotFor != messages[i].connection) {
          auto found = walk.slotOf.find(messages[i].connection);
          slot = found == walk.slotOf.end() ? nullptr : &found->second;
          slotFor = messages[i].connection;
          if (!slot)
            continue;
        }
      }
      MessageQueue &queue = walk.queues[*slot];
      if (queue.newFrom == SIZE_MAX) {
        if (queue.head > 0 && queue.head * 2 >= queue.messages.size()) {
          queue.messages.erase(queue.messages.begin(), queue.messages.begin() + queue.head);
          queue.head = 0;
        }
        queue.newFrom = queue.messages.size();
        filled.push_back(*slot);
      }
      queue.messages.push_back(messages[i]);
      ++chunk.messagesLeft;
    }
    for (size_t filledSlot : filled) {
      MessageQueue &queue = walk.queues[filledSlot];
      auto &queued = queue.messages;
      auto from = queued.begin() + queue.newFrom, head = queued.begin() + queue.head;
      QueuedBefore queuedBefore{index.pieces};
      if (!std::is_sorted(from, queued.end(), queuedBefore))
        std::stable_sort(from, queued.end(), queuedBefore);
      if (from != head && queuedBefore(*from, from[-1]))
        std::inplace_merge(head, from, queued.end(), queuedBefore);
      queue.newFrom = SIZE_MAX;
    }
    filled.clear();
    if (chunk.bytes) {
      walk.heldBytes += chunk.bytes->size;
      walk.heldInOrder.push_back(place);
      if (chunk.messagesLeft == 0)
        letGo(chunk, walk);
    }
    if (chunk.messagesLeft == 0 && index.pieceDone)
      index.pieceDone(index, place);
    // The earliest read go first; those let go already are passed over.
    while (!walk.heldInOrder.empty() &&
           (!index.pieces[walk.heldInOrder.front()].bytes ||
            (walk.heldBytes > heldLimit && walk.heldInOrder.front() != place))) {
      Piece &earliest = index.pieces[walk.heldInOrder.front()];
      walk.heldInOrder.pop_front();
      if (earliest.bytes)
        letGo(earliest, walk);
    }
  }
}

void startWalk(Recording &index, Walk &walk)
{
  if (index.fileOrder) {
    for (const Connection &connection : index.connections) {
      if (connection.id >= walk.slotOfChannel.size())
        walk.slotOfChannel.resize(connection.id + 1, SIZE_MAX);
      walk.slotOfChannel[connection.id] = walk.connections.size();
      walk.connections.push_back(&connection);
    }
    walk.queues.resize(1);
    return;
  }
  for (const Connection &connection : index.connections) {
    auto indexed = index.timesOf.find(connection.id);
    if (indexed == index.timesOf.end() || indexed->second.steps.empty())
      continue;
    walk.timesOf.push_back({&indexed->second, 0, 0, 0});
    walk.cursors.ring.push_back({readTime(walk.timesOf.back()), walk.connections.size()});
    walk.slotOf[connection.id] = walk.connections.size();
    walk.connections.push_back(&connection);
  }
  walk.cursors.count = walk.cursors.ring.size();
  size_t ringSize = 1;
  while (ringSize < walk.cursors.count)
    ringSize *= 2;
  walk.cursors.ring.resize(ringSize);
  walk.ties = sortCursors(walk.cursors);
  walk.queues.resize(walk.connections.size());
}

// The next message of a recording in file order: its earliest stored, ties
// in the order the recording holds them. A piece's messages are queued when
// the walk comes to its first time, so every message stored up to the
// queue's front is queued.
static bool nextInFileOrder(Recording &index, Walk &walk, StoredMessage &message, size_t &slot)
{
  MessageQueue &queue = walk.queues[0];
  for (size_t chunksRead = SIZE_MAX; chunksRead != index.piecesRead;) {
    chunksRead = index.piecesRead;
    if (queue.head < queue.messages.size())
      readChunksUpTo(queue.messages[queue.head].time, index, walk);
    else if (index.piecesRead < index.byFirstTime.size())
      readChunksUpTo(index.pieces[index.byFirstTime[index.piecesRead]].firstTime, index, walk);
  }
  if (queue.head == queue.messages.size())
    return false;
  message = queue.messages[queue.head];
  if (++queue.head == queue.messages.size()) {
    queue.messages.clear();
    queue.head = 0;
  }
  slot = message.connection < walk.slotOfChannel.size() ? walk.slotOfChannel[message.connection]
                                                        : SIZE_MAX;
  if (slot == SIZE_MAX)
    throw std::runtime_error(
        "a message of a channel or topic that its file does not define: damaged file");
  return true;
}

bool nextMessage(Recording &index, Walk &walk, StoredMessage &message, size_t &slot)
{
  if (index.fileOrder)
    return nextInFileOrder(index, walk, message, slot);
  if (walk.cursors.count == 0)
    return false;
  const Cursor next = cursorAt(walk.cursors, walk.cursors.count - 1);
  slot = next.slot;
  readChunksUpTo(next.time, index, walk);
  MessageQueue &queue = walk.queues[slot];
  if (queue.head == queue.messages.size() || queue.messages[queue.head].time != next.time)
    throw std::runtime_error("the bag's index does not match its records: damaged bag");
  message = queue.messages[queue.head];
  if (++queue.head == queue.messages.size()) {
    queue.messages.clear();
    queue.head = 0;
  }
  TimesReader &times = walk.timesOf[slot];
  bool exhausted = times.next == times.times->steps.size();
  moveBackCursor(walk.cursors, walk.ties, exhausted, exhausted ? 0 : readTime(times));
  return true;
}

const std::shared_ptr<const ChunkBytes> &recordsOf(Recording &index, Walk &walk,
                                                   const StoredMessage &message)
{
  Piece &chunk = index.pieces[message.piece];
  if (chunk.bytes || index.dataInFile)
    return chunk.bytes;
  if (walk.rereadChunk != message.piece) {
    walk.rereadChunk = UINT32_MAX;
    walk.reread = nullptr;
    walk.reread = walk.readAgain(message.piece);
    walk.rereadChunk = message.piece;
  }
  return walk.reread;
}

void doneWith(Recording &index, Walk &walk, const StoredMessage &message)
{
  Piece &chunk = index.pieces[message.piece];
  if (--chunk.messagesLeft != 0)
    return;
  if (chunk.bytes)
    letGo(chunk, walk);
  if (index.pieceDone)
    index.pieceDone(index, message.piece);
}
