// Reading a rosbag2 directory: metadata.yaml (versions 1 to 9, through
// yaml-cpp) names the files in split order; without it, as a recording
// left when its recorder died, the files are taken by their split numbers.
// A file compressed whole is decompressed into memory, never to disk.
#include "rosbag2_reader.h"

#include "decompress.h"
#include "mcap_reader.h"
#include "sqlite_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

bool isDirectory(const std::string &path)
{
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool exists(const std::string &path)
{
  struct stat status;
  return stat(path.c_str(), &status) == 0;
}

bool hasZstdMagic(const std::string &path)
{
  return fileStartsWith(path, "\x28\xb5\x2f\xfd");
}

// The files that metadata.yaml names, in order; false where it is absent.
bool filesNamed(const std::string &directory, std::vector<std::string> &files)
{
  std::string metadata = directory + "/metadata.yaml";
  if (!exists(metadata))
    return false;
  try {
    YAML::Node information = YAML::LoadFile(metadata)["rosbag2_bagfile_information"];
    if (!information || !information.IsMap())
      throw OpenFailure(metadata + ": no rosbag2_bagfile_information");
    YAML::Node paths = information["relative_file_paths"];
    if (paths && !paths.IsSequence())
      throw OpenFailure(metadata + ": its relative_file_paths is not a list");
    for (const YAML::Node &path : paths) {
      std::string name = path.as<std::string>();
      // Early versions named each file with the directory's own path.
      std::string inDirectory = directory + "/" + name;
      std::string base = directory + "/" + name.substr(name.rfind('/') + 1);
      files.push_back(exists(inDirectory) || !exists(base) ? inDirectory : base);
    }
  } catch (const YAML::Exception &e) {
    throw OpenFailure(metadata + ": " + e.what());
  }
  return true;
}

// The split number of a file that rosbag2 names NAME_N.db3 or NAME_N.mcap
// (either maybe .zstd), or -1.
long splitOf(const std::string &name)
{
  std::string stem = name;
  if (stem.size() > 5 && stem.compare(stem.size() - 5, 5, ".zstd") == 0)
    stem.resize(stem.size() - 5);
  size_t dot = stem.rfind('.');
  if (dot == std::string::npos || (stem.substr(dot) != ".db3" && stem.substr(dot) != ".mcap"))
    return -1;
  size_t underscore = stem.rfind('_', dot);
  if (underscore == std::string::npos || underscore + 1 == dot || dot - underscore - 1 > 9 ||
      !std::all_of(stem.begin() + underscore + 1, stem.begin() + dot, ::isdigit))
    return -1;
  return std::stol(stem.substr(underscore + 1, dot - underscore - 1));
}

// A directory's files by split number, where it has no metadata.yaml.
std::vector<std::string> filesBySplit(const std::string &directory)
{
  std::vector<std::pair<long, std::string>> splits;
  DIR *dir = opendir(directory.c_str());
  if (!dir)
    throw OpenFailure(std::string("cannot read the directory: ") + strerror(errno));
  while (dirent *entry = readdir(dir)) {
    long split = splitOf(entry->d_name);
    if (split >= 0)
      splits.emplace_back(split, directory + "/" + entry->d_name);
  }
  closedir(dir);
  std::sort(splits.begin(), splits.end());
  std::vector<std::string> files;
  for (const auto &split : splits)
    files.push_back(split.second);
  return files;
}

// A file compressed whole, decompressed into anonymous memory: the path
// that reads it, while the run lasts.
std::string decompressedCopy(const std::string &path)
{
  int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0)
    throw OpenFailure(path + ": " + strerror(errno));
  int copy = decompressZstdFile(in);
  close(in);
  if (copy < 0)
    throw OpenFailure(path + ": its zstd data does not decompress: damaged file");
  return "/proc/self/fd/" + std::to_string(copy);
}

}  // namespace

bool isRosbag2(const std::string &path)
{
  return isDirectory(path) || hasSqliteMagic(path) || hasZstdMagic(path);
}

void openRosbag2(const std::string &path, Recording &recording)
{
  std::vector<std::string> files;
  std::string ending;
  if (!isDirectory(path)) {
    files.push_back(path);
  } else if (!filesNamed(path, files)) {
    files = filesBySplit(path);
    if (files.empty())
      throw OpenFailure("neither a metadata.yaml nor a file of a recording in the directory");
    ending = "a recording without its metadata.yaml (one that did not end): listed from " +
             counted(files.size(), "file") + " in split order";
  }
  std::vector<DatabaseFile> databases;
  std::vector<std::string> mcapFiles, mcapNames;
  for (const std::string &file : files) {
    std::string readFrom = hasZstdMagic(file) ? decompressedCopy(file) : file;
    if (hasSqliteMagic(readFrom)) {
      databases.push_back({readFrom, file});
    } else if (hasMcapMagic(readFrom)) {
      mcapFiles.push_back(readFrom);
      mcapNames.push_back(file);
    } else {
      throw OpenFailure(file + (exists(file) ? ": neither an SQLite database nor an MCAP file"
                                             : ": " + std::string(strerror(ENOENT))));
    }
  }
  if (!databases.empty() && !mcapFiles.empty())
    throw OpenFailure("a recording of both SQLite and MCAP files: not read");
  if (!databases.empty())
    openDatabases(databases, recording);
  else
    openMcapFiles(mcapFiles, mcapNames, recording);
  if (!ending.empty())
    recording.ending = recording.ending.empty() ? ending : ending + "; " + recording.ending;
}
