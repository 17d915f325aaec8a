// Reading a ROS 2 recording as rosbag2 leaves it: a directory of its
// metadata.yaml and the files it names (SQLite databases or MCAP files,
// each maybe zstd-compressed whole), or one such file given alone.
#pragma once

#include "recording/recording.h"

#include <string>

// Whether path is a directory, or a file whose bytes start as an SQLite
// database or a zstd frame does: what openRosbag2 reads.
bool isRosbag2(const std::string &path);

// Opens the recording at path: its files in order, each read by its kind's
// reader. Throws OpenFailure where it cannot be read at all; where it is
// read in part, or without its metadata, recording.ending says how.
void openRosbag2(const std::string &path, Recording &recording);
