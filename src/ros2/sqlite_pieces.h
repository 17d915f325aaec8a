// Cutting a database's rows into pieces of a few MiB: the passes over
// rosbag2's timestamp_idx (ids and times only) or over the table, their
// ranges on every CPU, each counted through another tree beside.
#pragma once

#include "ros2/sqlite_database.h"

#include <cstdint>
#include <string>
#include <vector>

// What the open's scan found of a database: why it stops early (SQLite's
// reason, or a count that differs) and the latest time of the rows before.
struct Scanned {
  std::string stopped;
  bool anyRows = false;
  uint64_t latest = 0;
};

// Cuts the database's rows into pieces, by id, through timestamp_idx
// where it has one, else by the table's own pass, counted through another
// tree beside: its ranges scanned by jobs on every CPU, or all on this
// thread where here (a job's own cut: a worker does not wait for the
// pool's others). The pieces before the first range that stops early are
// kept.
Scanned addPieces(Database &database, sqlite3 *db, uint32_t file, bool here,
                  std::vector<Piece> &pieces);
