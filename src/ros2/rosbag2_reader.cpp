// Reading a rosbag2 directory: metadata.yaml (versions 1 to 9, through
// yaml-cpp) names the files in split order; without it, as a recording
// left when its recorder died, the files are taken by their split numbers.
// A file compressed whole is decompressed into memory, never to disk, by
// its reader.
#include "ros2/rosbag2_reader.h"

#include "decompress/decompress.h"
#include "mcap/mcap_reader.h"
#include "ros2/sqlite_reader.h"
#include "sources/http.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>

namespace {

// On a server, a directory is a URL that ends with "/".
bool isDirectory(const std::string &path)
{
  if (isRemote(path))
    return path.back() == '/';
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// On a server, what is not found (404) does not exist; any other failure
// to ask ends the open.
bool exists(const std::string &path)
{
  if (isRemote(path)) {
    Source source;
    if (openSource(path, source))
      return true;
    if (openFailure().compare(0, 4, "404 ") == 0)
      return false;
    throw OpenFailure(shownName(path) + ": " + openFailure());
  }
  struct stat status;
  return stat(path.c_str(), &status) == 0;
}

// A file's path in directory.
std::string inDirectory(const std::string &directory, const std::string &name)
{
  return directory.back() == '/' ? directory + name : directory + "/" + name;
}

// How a zstd frame begins.
constexpr std::string_view zstdMagic{"\x28\xb5\x2f\xfd", 4};

// The whole file at path into text; false with why where it cannot.
bool readWhole(const std::string &path, std::string &text, std::string &why)
{
  Source file;
  if (!openSource(path, file)) {
    why = openFailure();
    return false;
  }
  text.resize(file.size);
  std::string failure;
  bool whole = SequentialRead{file, &failure}(&text[0], file.size) == int64_t(file.size);
  closeSource(file);
  why = whole ? "" : !failure.empty() ? failure : systemReason(errno ? errno : EIO);
  return whole;
}

// What metadata.yaml says of the recording's files, gathered from the
// parser's events: a tree of the whole document would take some KiB a file,
// more than the listing of a thousand files takes.
struct MetadataEvents : YAML::EventHandler {
  // Where the parser is: each map's key or "-" for a sequence's element.
  std::vector<std::string> at;
  std::vector<bool> inMap, keyNext, wasKey;
  bool information = false, pathsAreAList = true;
  std::vector<std::string> paths;
  std::map<std::string, int64_t> startOf;
  std::string filePath, fileStart;

  bool atPath(std::initializer_list<const char *> path) const
  {
    return at.size() == path.size() && std::equal(at.begin(), at.end(), path.begin());
  }
  // A node (scalar, map, sequence or null) begins where the parser is;
  // true where it is a map's key, which is where the parser is next.
  bool begins(bool scalar, const std::string &text)
  {
    if (!inMap.empty() && inMap.back() && keyNext.back()) {
      keyNext.back() = false;
      at.push_back(scalar ? text : "?");
      return true;
    }
    if (atPath({"rosbag2_bagfile_information", "relative_file_paths"}))
      pathsAreAList = false;
    if (scalar && atPath({"rosbag2_bagfile_information", "relative_file_paths", "-"}))
      paths.push_back(text);
    if (scalar && atPath({"rosbag2_bagfile_information", "files", "-", "path"}))
      filePath = text;
    if (scalar && atPath({"rosbag2_bagfile_information", "files", "-", "starting_time",
                          "nanoseconds_since_epoch"}))
      fileStart = text;
    return false;
  }
  // A value has ended: in a map, its key goes and the next key comes.
  void valueEnds()
  {
    if (!inMap.empty() && inMap.back() && !at.empty()) {
      at.pop_back();
      keyNext.back() = true;
    }
  }
  void scalar(const std::string &text)
  {
    if (!begins(true, text))
      valueEnds();
  }
  void opens(bool map)
  {
    bool key = begins(false, "");
    information |= map && atPath({"rosbag2_bagfile_information"});
    if (!map && atPath({"rosbag2_bagfile_information", "relative_file_paths"}))
      pathsAreAList = true;
    if (atPath({"rosbag2_bagfile_information", "files", "-"}))
      filePath = fileStart = "";
    inMap.push_back(map);
    keyNext.push_back(true);
    wasKey.push_back(key);
    if (!map)
      at.push_back("-");
  }
  void closes()
  {
    if (inMap.empty())
      return;
    if (!inMap.back() && !at.empty())
      at.pop_back();
    bool key = wasKey.back();
    inMap.pop_back();
    keyNext.pop_back();
    wasKey.pop_back();
    if (atPath({"rosbag2_bagfile_information", "files", "-"}) && !filePath.empty() &&
        !fileStart.empty()) {
      try {
        startOf[filePath] = std::stoll(fileStart);
      } catch (const std::exception &) {
        // no start: where the file cannot be read, the files before place it
      }
    }
    if (!key)
      valueEnds();
  }

  void OnDocumentStart(const YAML::Mark &) {}
  void OnDocumentEnd() {}
  void OnNull(const YAML::Mark &, YAML::anchor_t)
  {
    scalar("");
  }
  void OnAlias(const YAML::Mark &, YAML::anchor_t)
  {
    scalar("*");
  }
  // yaml-cpp passes the scalar by reference up to 0.7, by value from 0.8.
  void OnScalar(const YAML::Mark &, const std::string &, YAML::anchor_t, const std::string &text)
  {
    scalar(text);
  }
  void OnScalar(const YAML::Mark &, const std::string &, YAML::anchor_t, std::string text)
  {
    scalar(text);
  }
  void OnSequenceStart(const YAML::Mark &, const std::string &, YAML::anchor_t,
                       YAML::EmitterStyle::value)
  {
    opens(false);
  }
  void OnSequenceEnd()
  {
    closes();
  }
  void OnMapStart(const YAML::Mark &, const std::string &, YAML::anchor_t,
                  YAML::EmitterStyle::value)
  {
    opens(true);
  }
  void OnMapEnd()
  {
    closes();
  }
};

// The files that metadata.yaml names, in order, each with the time it
// starts at where the metadata gives one (versions 5 on); false where it
// is absent.
bool filesNamed(const std::string &directory, std::vector<RecordingFile> &files)
{
  std::string metadata = inDirectory(directory, "metadata.yaml");
  if (!exists(metadata))
    return false;
  // Read here, not by yaml-cpp, which names every failure to open "bad file".
  std::string text, why;
  if (!readWhole(metadata, text, why))
    throw OpenFailure(shownName(metadata) + ": " + why);
  MetadataEvents events;
  try {
    std::istringstream stream(text);
    text.clear();
    YAML::Parser parser(stream);
    parser.HandleNextDocument(events);
  } catch (const YAML::Exception &e) {
    throw OpenFailure(metadata + ": " + e.what());
  }
  if (!events.information)
    throw OpenFailure(metadata + ": no rosbag2_bagfile_information");
  if (!events.pathsAreAList)
    throw OpenFailure(metadata + ": its relative_file_paths is not a list");
  for (const std::string &name : events.paths) {
    // Early versions named each file with the directory's own path.
    std::string named = inDirectory(directory, name);
    std::string base = inDirectory(directory, name.substr(name.rfind('/') + 1));
    RecordingFile file;
    file.path = named == base || exists(named) || !exists(base) ? named : base;
    file.name = shownName(file.path);
    auto start = events.startOf.find(name);
    file.hasStart = start != events.startOf.end();
    file.start = file.hasStart ? start->second : 0;
    files.push_back(std::move(file));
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
std::vector<RecordingFile> filesBySplit(const std::string &directory)
{
  std::vector<std::string> names;
  if (isRemote(directory)) {
    std::string why;
    if (!listRemote(directory, names, why))
      throw OpenFailure("no metadata.yaml, and the files cannot be listed: " + why);
  } else {
    DIR *dir = opendir(directory.c_str());
    if (!dir)
      throw OpenFailure("cannot read the directory: " + systemReason(errno));
    while (dirent *entry = readdir(dir))
      names.push_back(entry->d_name);
    closedir(dir);
  }
  std::vector<std::pair<long, std::string>> splits;
  for (const std::string &name : names)
    if (splitOf(name) >= 0)
      splits.emplace_back(splitOf(name), inDirectory(directory, name));
  std::sort(splits.begin(), splits.end());
  std::vector<RecordingFile> files;
  for (const auto &split : splits) {
    files.emplace_back();
    files.back().path = split.second;
    files.back().name = shownName(split.second);
  }
  return files;
}

enum class FileKind { failed, sqlite, mcap };

// What file holds, told by its first bytes (once decompressed, where it is
// compressed whole); where it cannot be told, file.failure says why.
FileKind kindOf(RecordingFile &file)
{
  Source source;
  if (!openSource(file.path, source)) {
    file.failure = file.name + ": " + openFailure();
    return FileKind::failed;
  }
  char start[16] = {};
  std::string readFailure;
  int64_t got = SequentialRead{source, &readFailure}(start, sizeof start);
  int readError = errno;
  std::string_view bytes(start, got > 0 ? size_t(got) : 0);
  file.wholeZstd = bytes.substr(0, zstdMagic.size()) == zstdMagic;
  FileKind kind = FileKind::failed;
  for (auto candidate :
       {std::make_pair(sqliteMagic, FileKind::sqlite), std::make_pair(mcapMagic, FileKind::mcap)})
    if (file.wholeZstd ? zstdStartsWith(SequentialRead{source, &readFailure}, candidate.first)
                       : bytes.substr(0, candidate.first.size()) == candidate.first)
      kind = candidate.second;
  closeSource(source);
  if (kind == FileKind::failed)
    file.failure =
        file.name + (!readFailure.empty() ? ": " + readFailure
                     : got < 0            ? ": " + systemReason(readError)
                     : file.wholeZstd     ? ": its zstd data does not decompress to an SQLite "
                                            "database or an MCAP file: damaged file"
                                          : ": neither an SQLite database nor an MCAP file");
  return kind;
}

}  // namespace

bool isRosbag2(const std::string &path)
{
  return isDirectory(path) || hasSqliteMagic(path) || sourceStartsWith(path, zstdMagic);
}

void openRosbag2(const std::string &path, Recording &recording)
{
  std::vector<RecordingFile> files;
  std::string ending;
  if (!isDirectory(path)) {
    files.emplace_back();
    files.back().path = path;
    files.back().name = shownName(path);
  } else if (!filesNamed(path, files)) {
    files = filesBySplit(path);
    if (files.empty())
      throw OpenFailure("neither a metadata.yaml nor a file of a recording in the directory");
    ending = "a recording without its metadata.yaml (one that did not end): listed from " +
             counted(files.size(), "file") + " in split order";
  }
  if (files.empty())
    return;  // a metadata.yaml that names no file: nothing recorded
  // A file that cannot be read is handed on all the same: the listing ends
  // where it lies.
  size_t databases = 0, mcapFiles = 0;
  std::string firstFailure;
  for (RecordingFile &file : files) {
    FileKind kind = kindOf(file);
    databases += kind == FileKind::sqlite;
    mcapFiles += kind == FileKind::mcap;
    if (kind == FileKind::failed && firstFailure.empty())
      firstFailure = file.failure;
  }
  if (databases == 0 && mcapFiles == 0)
    throw OpenFailure(firstFailure);
  if (databases > 0 && mcapFiles > 0)
    throw OpenFailure("a recording of both SQLite and MCAP files: not read");
  if (databases > 0)
    openDatabases(files, recording);
  else
    openMcapFiles(files, recording);
  if (!ending.empty())
    recording.ending = recording.ending.empty() ? ending : ending + "; " + recording.ending;
}
