// tarnwick: list the IMU, LiDAR and GPS messages of a ROS 1 bag, an MCAP
// file or a ROS 2 recording, one fixed-width line each, in the order the
// messages are stored.
//
// This file holds the run: start-up, arguments and exit status, the stop
// handler, and the walk that recognises each message by its type's MD5 sum,
// has it decoded and its line written.
#include "bag/bag_reader.h"
#include "lines/lines.h"
#include "mcap/mcap_reader.h"
#include "output/output.h"
#include "ros2/cdr.h"
#include "ros2/rosbag2_reader.h"
#include "sources/http.h"
#include "threads/workers.h"
#include "walk/walk_order.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Every line handed to stdout has been written whole when no write is under
// way, so a stop then ends the run at once; after a contained fault it only
// cuts the wait for the reader short, and the run ends with the fault.
void Stop(int signo)
{
  ++stopsAsked;
  if (!stopAsked)
    stopAsked = signo;
  if (flushing || anyJobFaulted()) {
    alarm(1);
    return;
  }
  endByStop();
}

enum Kind { unlisted, imuKind, cloudKind, fixKind, timeKind, velocityKind };

// Recognition by MD5 sum, as MessageInstance::instantiate tests it, once per
// connection rather than five times per message.
static Kind kindOf(const Connection &connection)
{
  using ros::message_traits::md5sum;
  const std::string &md5 = connection.md5sum;
  return md5 == md5sum<sensor_msgs::Imu>()              ? imuKind
         : md5 == md5sum<sensor_msgs::PointCloud2>()    ? cloudKind
         : md5 == md5sum<sensor_msgs::NavSatFix>()      ? fixKind
         : md5 == md5sum<sensor_msgs::TimeReference>()  ? timeKind
         : md5 == md5sum<geometry_msgs::TwistStamped>() ? velocityKind
                                                        : unlisted;
}

// ---- The listing's work --------------------------------------------------
//
// The main thread walks the bag in the view's order, which the index alone
// fixes, and hands the work on whole: each chunk is read and checked by a job
// ahead of the walk, in the order the walk comes to chunks; each run of
// listed messages is decoded and made into lines by a job of its own. The
// main thread writes the runs' lines in order, and a failure found in a job
// counts when the writer comes to it, so the output is the same bytes on any
// number of threads.

// A listed message as its run takes it.
struct ListedMessage {
  int64_t count;
  Kind kind;
  const Connection *connection;
  StoredMessage message;
  const ChunkBytes *records;  // held by the run (null: format 1.2, in the file)
};

// A run of consecutive listed messages, and its lines once its job is done.
// The listing ends after its lines where it fails (the job's reason, which
// comes first, or the walk's) or where a chunk's job faulted.
struct Run {
  Job job;
  std::vector<ListedMessage> messages;
  // The records its messages lie in, let go by its job once its lines are
  // made; the same as counted while the run is in flight.
  std::vector<std::shared_ptr<const ChunkBytes>> records;
  std::vector<std::weak_ptr<const ChunkBytes>> countedRecords;
  size_t recordBytes = 0;
  Lines lines;
  std::string failure;
  bool fails = false;
  bool faultAfter = false;
};

struct ChunkJob {
  Job job;
  uint32_t place;
  Piece piece;  // the job's own copy
  PreparedPiece prepared;
};

// What the main thread has handed on: the runs not yet written, in order,
// and the chunks read ahead of the walk, from the walk's next one on. Both
// are bounded, so that memory does not grow with the bag, and by totals
// that do not grow with the CPUs: users run one tarnwick per core.
struct Listing {
  Recording *index;
  std::deque<std::unique_ptr<Run>> runs;
  std::unique_ptr<Run> next;                          // being filled by the walk
  std::deque<std::unique_ptr<ChunkJob>> chunksAhead;  // in the order handed to jobs
  std::vector<bool> submitted;                        // by place
  // Pieces whose bytes are fetched ahead, by place; those before
  // hintedUpTo in byFirstTime are fetched or submitted.
  std::vector<bool> hinted;
  size_t hintedUpTo = 0;
  size_t maxChunksAhead, maxRuns, runMessages;
  // Chunks read ahead: their bytes up to this, or one chunk.
  size_t maxBytesAhead;
  // The records that runs in flight hold, each buffer once however many
  // runs hold it: up to this, or one run's. Counted until a run is written,
  // though its job let go before: by owner, not address, since a buffer let
  // go may hold another chunk meanwhile.
  size_t maxRunRecordBytes = 32 << 20;
  struct Holding {
    size_t runs, bytes;
  };
  std::map<std::weak_ptr<const ChunkBytes>, Holding,
           std::owner_less<std::weak_ptr<const ChunkBytes>>>
      runsHolding;
  size_t runRecordBytes = 0;
  // A run holds records of chunks up to this many bytes, or one chunk's,
  // so that runs in flight hold little beyond the chunks the walk holds
  // (a chunk larger than this costs a run of its own, not a run a message).
  size_t recordBytesOfARun = 4 << 20;
  std::vector<Lines> spareLines;  // buffers of runs written, for the next ones
  // For each chunk, the run that last took its records and which buffer
  // they were (a chunk read again has another), so that a run holds each
  // once however its messages alternate between chunks.
  size_t runsMade = 0;
  std::vector<std::pair<size_t, const ChunkBytes *>> recordsTaken;
};

// Decodes each message of a run and writes its line; a job.
static void makeLines(const Recording &index, Run &run)
{
  // Decoded in place, message after message: each decode sets every field.
  static thread_local sensor_msgs::Imu imu_data;
  static thread_local sensor_msgs::PointCloud2 lidar_data;
  static thread_local sensor_msgs::NavSatFix gps_pos_data;
  static thread_local sensor_msgs::TimeReference gps_pos_time;
  static thread_local geometry_msgs::TwistStamped gps_vel_data;
  lines = &run.lines;
  try {
    for (const ListedMessage &listed : run.messages) {
      const Connection &connection = *listed.connection;
      std::string_view data = messageData(index, listed.message, listed.records);
      // Decoded as its connection's encoding: ROS 1's by the message
      // packages, CDR by tarnwick's own reader.
      bool cdr = connection.encoding == Encoding::cdr;
      const std::string &type = connection.datatype;
      switch (listed.kind) {
        case imuKind:
          cdr ? decodeCdr(data, type, imu_data) : decode(data, imu_data);
          putImuLine(listed.count, connection, imu_data);
          break;
        case cloudKind:
          cdr ? decodeCdr(data, type, lidar_data) : decode(data, type, lidar_data);
          putCloudLine(listed.count, connection, lidar_data);
          break;
        case fixKind:
          cdr ? decodeCdr(data, type, gps_pos_data) : decode(data, gps_pos_data);
          putFixLine(listed.count, connection, gps_pos_data);
          break;
        case timeKind:
          cdr ? decodeCdr(data, type, gps_pos_time) : decode(data, gps_pos_time);
          putTimeLine(listed.count, connection, gps_pos_time);
          break;
        case velocityKind:
          cdr ? decodeCdr(data, type, gps_vel_data) : decode(data, gps_vel_data);
          putVelocityLine(listed.count, connection, gps_vel_data);
          break;
        case unlisted:
          break;
      }
    }
  } catch (...) {
    inBagLibrary = 0;
    run.lines.lineSize = 0;
    run.failure = currentFailure();
    run.fails = true;
  }
}

static std::unique_ptr<Run> newRun(Listing &listing)
{
  auto run = std::make_unique<Run>();
  ++listing.runsMade;
  if (!listing.spareLines.empty()) {
    run->lines = std::move(listing.spareLines.back());
    listing.spareLines.pop_back();
  }
  return run;
}

// Writes the runs whose jobs are done, in order, as far as they go; ends
// the run where one fails, or at a fault.
static void writeDone(Listing &listing)
{
  if (anyJobFaulted())
    enterFaultMode();
  while (!listing.runs.empty()) {
    Run &run = *listing.runs.front();
    if (!run.job.faulted && !isDone(run.job))
      return;
    writeLines(run.lines.data.get(), run.lines.done);
    if (run.job.faulted || run.faultAfter)
      endWithFault();
    if (run.fails)
      endWithReadFailure(run.failure.c_str());
    run.lines.done = 0;
    listing.spareLines.push_back(std::move(run.lines));
    for (const auto &records : run.countedRecords) {
      auto holding = listing.runsHolding.find(records);
      if (--holding->second.runs == 0) {
        listing.runRecordBytes -= holding->second.bytes;
        listing.runsHolding.erase(holding);
      }
    }
    listing.runs.pop_front();
  }
}

// Runs jobs, or waits, until job is done or the first run can be written.
static void waitForProgress(Listing &listing, const Job &job)
{
  const Run *first = listing.runs.empty() ? nullptr : listing.runs.front().get();
  waitUntil(
      [&] { return job.done || job.faulted || (first && (first->job.done || first->job.faulted)); },
      &job);
  writeDone(listing);
}

// The bytes of the records that run holds and no run in flight holds yet.
static size_t newRecordBytes(const Listing &listing, const Run &run)
{
  size_t bytes = 0;
  for (const auto &records : run.records)
    if (!listing.runsHolding.count(records))
      bytes += records->size;
  return bytes;
}

// Hands the run being filled to a job, once fewer than the most are in
// flight and the records they hold leave room for its own.
static void handOver(Listing &listing)
{
  if (listing.next->messages.empty() && !listing.next->fails && !listing.next->faultAfter)
    return;
  writeDone(listing);
  while (listing.runs.size() >= listing.maxRuns ||
         (!listing.runs.empty() && listing.runRecordBytes + newRecordBytes(listing, *listing.next) >
                                       listing.maxRunRecordBytes))
    waitForProgress(listing, listing.runs.front()->job);
  for (const auto &records : listing.next->records) {
    Listing::Holding &holding = listing.runsHolding[records];
    if (holding.runs++ == 0)
      listing.runRecordBytes += holding.bytes = records->size;
    listing.next->countedRecords.push_back(records);
  }
  std::unique_ptr<Run> fresh = newRun(listing);  // the walk always has a run to fill
  Run *run = listing.next.get();
  const Recording *index = listing.index;
  run->job.urgent = true;
  run->job.work = [index, run] {
    makeLines(*index, *run);
    run->records.clear();  // for the chunks ahead to read into
  };
  listing.runs.push_back(std::move(listing.next));
  submit(run->job);
  listing.next = std::move(fresh);
}

// Every run written; ends the run where one fails.
static void writeEverything(Listing &listing)
{
  handOver(listing);
  while (!listing.runs.empty())
    waitForProgress(listing, listing.runs.front()->job);
}

// A job's fault at the walk's place: every line before it is written, and
// the run ends with the fault.
[[noreturn]] static void endAtFault(Listing &listing)
{
  listing.next->faultAfter = true;
  writeEverything(listing);
  endWithFault();
}

// What reading a chunk takes in memory: its data or its records, the larger,
// and a file it opens in memory.
static size_t chunkBytes(const Piece &chunk)
{
  return std::max(chunk.dataSize, chunk.claimedSize) + chunk.fileBytes;
}

// A chunk this large takes a millisecond or more to read.
static const uint32_t slowChunkBytes = 1 << 20;

// Hands the chunk at place to a job.
static void submitChunk(Listing &listing, uint32_t place)
{
  Recording &index = *listing.index;
  listing.submitted[place] = true;
  auto chunkJob = std::make_unique<ChunkJob>();
  ChunkJob *job = chunkJob.get();
  job->place = place;
  job->piece = index.pieces[place];
  // A file that cannot be read has nothing to prepare: the walk ends there.
  job->job.work = [&index, job] {
    if (job->piece.failure.empty())
      index.prepare(index, job->piece, job->place, job->prepared);
  };
  listing.chunksAhead.push_back(std::move(chunkJob));
  submit(job->job);
}

// The walk's chunk at byFirstTime, read ahead by a job; the chunks after it
// that no job has are handed to jobs up to the bound. A chunk whose job
// handed back the rest of it may put that rest before chunks already ahead.
static void takePrepared(Listing &listing, size_t byFirstTime, PreparedPiece &prepared)
{
  Recording &index = *listing.index;
  // Pieces that jobs handed back are taken here first, before any message
  // of theirs reaches the walk.
  listing.submitted.resize(index.pieces.size());
  listing.recordsTaken.resize(index.pieces.size());
  uint32_t place = index.byFirstTime[byFirstTime];
  // The run being filled, where it cannot take this chunk's records too, is
  // handed over now, not at the chunk's first listed message, which comes
  // only once the chunk is read: its lines are made, and the chunks only it
  // holds go back for the chunks ahead, while this one is read.
  if (!listing.next->records.empty() &&
      listing.next->recordBytes + chunkBytes(index.pieces[place]) > listing.recordBytesOfARun)
    handOver(listing);
  if (!listing.submitted[place])
    submitChunk(listing, place);
  size_t bytesAhead = 0;
  for (const auto &ahead : listing.chunksAhead)
    bytesAhead += chunkBytes(ahead->piece);
  for (size_t at = byFirstTime + 1;
       at < index.byFirstTime.size() && listing.chunksAhead.size() < listing.maxChunksAhead; ++at) {
    uint32_t next = index.byFirstTime[at];
    if (listing.submitted[next])
      continue;
    bytesAhead += chunkBytes(index.pieces[next]);
    if (bytesAhead > listing.maxBytesAhead)
      break;
    submitChunk(listing, next);
  }
  // Past the jobs, the pieces after are fetched ahead where the recording
  // lies on a server, as far as the fetches may hold.
  listing.hinted.resize(index.pieces.size());
  for (size_t at = std::max(listing.hintedUpTo, byFirstTime + 1);
       index.readSoon && at < index.byFirstTime.size(); listing.hintedUpTo = ++at) {
    uint32_t next = index.byFirstTime[at];
    if (listing.submitted[next] || listing.hinted[next])
      continue;
    if (!index.readSoon(index, next))
      break;
    listing.hinted[next] = true;
  }
  auto found = std::find_if(
      listing.chunksAhead.begin(), listing.chunksAhead.end(),
      [place](const std::unique_ptr<ChunkJob> &ahead) { return ahead->place == place; });
  ChunkJob &job = **found;
  // The lines before a chunk that takes a while to read go out first: every
  // run is written before the main thread may take up the chunk itself.
  if (chunkBytes(job.piece) >= slowChunkBytes && !isDone(job.job))
    writeEverything(listing);
  while (!isDone(job.job)) {
    if (job.job.faulted)
      endAtFault(listing);
    waitForProgress(listing, job.job);
  }
  prepared = std::move(job.prepared);
  listing.chunksAhead.erase(found);
}

// A chunk that the walk let go, read again by a job.
static std::shared_ptr<const ChunkBytes> readAgain(Listing &listing, uint32_t place)
{
  std::shared_ptr<ChunkBytes> bytes = pieceBuffer();
  std::exception_ptr failure;
  const Piece piece = listing.index->pieces[place];
  Job job;
  job.urgent = true;
  job.work = [&] {
    try {
      listing.index->readAgain(*listing.index, piece, *bytes);
    } catch (...) {
      inBagLibrary = 0;
      failure = std::current_exception();
    }
  };
  submit(job);
  while (!isDone(job)) {
    if (job.faulted)
      endAtFault(listing);
    waitForProgress(listing, job);
  }
  if (failure)
    std::rethrow_exception(failure);
  return bytes;
}

void listBagMessages(Recording &index)
{
  unsigned cpus = workerCpus();
  Listing listing;
  listing.index = &index;
  // Two chunks ahead for each CPU keep every worker busy, within 6 MiB a
  // CPU (a 4 MiB chunk, as MCAP writers make them, with room for its last
  // message, or several of a bag's) up to four CPUs: 24 MiB, or 32 of a
  // bag's chunks. More gains no speed and costs memory on many cores; the
  // same goes for runs in flight past 18, and for more than 32 chunks
  // ahead, which may be as many files of a split recording held open.
  listing.maxChunksAhead = std::min(2 * cpus, 32u);
  listing.maxBytesAhead = std::min(cpus, 4u) * (size_t(6) << 20);
  listing.maxRuns = std::min(2 * cpus + 2, 18u);
  // A terminal shows each line as it is listed.
  listing.runMessages = isatty(STDOUT_FILENO) ? 1 : 2048;
  listing.recordsTaken.resize(index.pieces.size());
  listing.next = newRun(listing);

  Walk walk;
  walk.prepared = [&](size_t byFirstTime, PreparedPiece &prepared) {
    takePrepared(listing, byFirstTime, prepared);
  };
  walk.readAgain = [&](uint32_t place) {
    return readAgain(listing, place);
  };
  try {
    startWalk(index, walk);
    std::vector<Kind> kinds;
    for (const Connection *connection : walk.connections)
      kinds.push_back(kindOf(*connection));
    int64_t count = 0;
    StoredMessage message;
    size_t slot;
    while (nextMessage(index, walk, message, slot)) {
      if (kinds[slot] != unlisted) {
        const Connection &connection = *walk.connections[slot];
        if (message.damage != RecordDamage::none)
          refuseDamagedRecord(message, connection.datatype, index.pieces[message.piece]);
        const std::shared_ptr<const ChunkBytes> &records = recordsOf(index, walk, message);
        auto &taken = listing.recordsTaken[message.piece];
        if (records && (taken.first != listing.runsMade || taken.second != records.get())) {
          if (!listing.next->records.empty() &&
              listing.next->recordBytes + records->size > listing.recordBytesOfARun)
            handOver(listing);
          taken = {listing.runsMade, records.get()};
          listing.next->records.push_back(records);
          listing.next->recordBytes += records->size;
        }
        Run &run = *listing.next;
        run.messages.push_back({count, kinds[slot], &connection, message, records.get()});
        if (run.messages.size() >= listing.runMessages)
          handOver(listing);
      }
      doneWith(index, walk, message);
      ++count;
    }
    if (!index.ending.empty())
      throw std::runtime_error(index.ending);
  } catch (...) {
    listing.next->failure = currentFailure();
    listing.next->fails = true;
  }
  writeEverything(listing);
  // Chunks read ahead that the walk never came to (their messages all at
  // time 0, or of connections it does not walk): their jobs end, or stop by
  // a fault, before what they write into goes.
  for (auto &ahead : listing.chunksAhead)
    waitUntil([&ahead] { return ahead->job.done || ahead->job.faulted; }, &ahead->job);
}

int main(int argc, char **argv)
{
  // Where ros::init stood: it would take the remapping arguments away, but it
  // also creates ~/.ros/log, parses the ROS environment, sets parameters on
  // a master and ignores SIGPIPE, and aborts or hangs when any of that goes
  // wrong. Its rule for what it takes away is kept: every argument holding
  // ":=". Not even roscpp's removeROSArgs is called: linking roscpp loads
  // rosconsole, whose start-up runs a log4j.properties found in the working
  // directory (appenders that truncate files or write into stdout).
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i)
    if (!strstr(argv[i], ":="))
      args.push_back(argv[i]);

  setUpOutput(Stop);
  if (args.size() <= 1) {
    bool hasName = !args.empty() && !args[0].empty();
    putMessage(" Usage : " + (hasName ? args[0] : "tarnwick") + " xxx.bag", "", usageOrInterrupted);
    return usageOrInterrupted;
  }
  const std::string bagFileName = args[1];  // any length the system takes, so never cut
  // A URL's user information never reaches a line.
  const std::string shownFileName = shownName(bagFileName);
  const std::string openFailed = " Bag file open failed, " + shownFileName + ", msg = ";

  containFaults(shownFileName);
  startWorkers(usableCpus());  // the open reads chunks' index records in jobs too; from here
                               // on the run ends by _exit

  // An object on a server that cannot be had: the server's reason.
  Source remote;
  if (isRemote(bagFileName) && bagFileName.back() != '/' && !openSource(bagFileName, remote)) {
    putMessage(openFailed, openFailure(), bagOpenFailed);
    _exit(bagOpenFailed);
  }
  // tarnwick opens the bag itself. Where it refuses the file, the library's
  // open is the one source of open-failure texts: where it opens the file
  // all the same, tarnwick's reason ends the listing.
  Recording index;
  bool refused = false, libraryOpensIt = false;
  std::string reason;
  bool mcap = hasMcapMagic(bagFileName);
  if (mcap || isRosbag2(bagFileName)) {
    // No library reads MCAP or ROS 2 recordings: tarnwick's reason is the
    // open failure.
    try {
      mcap ? openMcap(bagFileName, index) : openRosbag2(bagFileName, index);
    } catch (...) {
      putMessage(openFailed, currentFailure(), bagOpenFailed);
      _exit(bagOpenFailed);
    }
    reportFailuresOfTheListing(shownFileName);
    listBagMessages(index);
    _exit(endListing());
  }
  noteReads(remote);
  try {
    openBag(bagFileName, index);
  } catch (const OpenFailure &e) {
    putMessage(openFailed, e.what(), bagOpenFailed);
    _exit(bagOpenFailed);
  } catch (const LibraryReadsPast &e) {
    putMessage(openFailed, e.what(), bagOpenFailed);
    _exit(bagOpenFailed);
  } catch (const Refusal &e) {
    refused = true;
    reason = e.what();
    libraryOpensIt = e.libraryOpensIt;
  } catch (...) {
    refused = true;
    reason = currentFailure();
  }
  inBagLibrary = 0;
  std::string failure;
  // The library reads local files only: it is asked of a copy in memory
  // of what tarnwick's open read of an object on a server, which is at
  // least what the library's reads, and its text names the URL.
  std::string askedOf = bagFileName;
  if (refused && !libraryOpensIt && isOpen(remote)) {
    int copy = copyOfNoted(remote, failure);
    if (copy < 0) {
      putMessage(openFailed, failure, bagOpenFailed);
      _exit(bagOpenFailed);
    }
    askedOf = "/proc/self/fd/" + std::to_string(copy);
  }
  if (refused && !libraryOpensIt && !libraryOpens(askedOf, failure)) {
    for (size_t at; askedOf != bagFileName && (at = failure.find(askedOf)) != std::string::npos;)
      failure.replace(at, askedOf.size(), shownFileName);
    putMessage(openFailed, failure, bagOpenFailed);
    _exit(bagOpenFailed);
  }

  reportFailuresOfTheListing(shownFileName);
  if (refused)
    endWithReadFailure(reason.c_str());
  listBagMessages(index);
  // Like every other end of a run with workers: a worker may still read a
  // chunk that the walk never came to, or stand stopped by a fault in one,
  // and no destructor must wait for it.
  _exit(endListing());
}
