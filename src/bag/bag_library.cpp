// The bag library's module: the library's open, an encrypted bag's
// encryptor, and where the library's plugin loader looks. Built as a module
// of its own and loaded only when a bag needs it, so that a plain bag's run
// loads neither rosbag_storage nor pluginlib, rospack and libpython.
#include "bag/bag_library.h"

#include <console_bridge/console.h>
#include <rosbag/bag.h>
#include <rosbag/buffer.h>
#include <rosbag/chunked_file.h>
#include <rosbag/encryptor.h>

#include <pluginlib/class_loader.hpp>

#include <clocale>
#include <cstring>
#include <memory>
#include <new>

struct Decryptor {
  std::unique_ptr<pluginlib::ClassLoader<rosbag::EncryptorBase>> loader;
  boost::shared_ptr<rosbag::EncryptorBase> encryptor;
  rosbag::ChunkedFile file;
  rosbag::Buffer decrypted;
};

static bool opens(const std::string &path, std::string &failure)
{
  // Left open: the process ends right after.
  static rosbag::Bag *bag;
  try {
    bag = new rosbag::Bag;
    bag->open(path, rosbag::bagmode::Read);
    setlocale(LC_ALL, "C");  // an encrypted bag's gpgme set-up takes the environment's
    return true;
  } catch (const std::bad_alloc &) {
    failure = "out of memory";
  } catch (const std::exception &e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  return false;
}

// The encryptor's initialize takes a bag, and asks it only its mode, which
// the bag's constructor leaves as it finds it: zeroed storage makes it none.
static const rosbag::Bag &closedBag()
{
  alignas(rosbag::Bag) static char storage[sizeof(rosbag::Bag)];
  static const rosbag::Bag *bag = new (storage) rosbag::Bag;
  return *bag;
}

static Decryptor *loadEncryptor(const std::string &path, const std::string &name,
                                const std::string &fileHeader)
{
  ros::M_string fields;
  for (size_t at = 0; at + 4 <= fileHeader.size();) {
    uint32_t size;
    memcpy(&size, fileHeader.data() + at, 4);
    std::string field = fileHeader.substr(at + 4, size);
    size_t equals = field.find('=');
    fields[field.substr(0, equals)] = field.substr(equals + 1);
    at += 4 + size;
  }
  auto decryptor = std::make_unique<Decryptor>();
  decryptor->file.openRead(path);
  decryptor->loader.reset(
      new pluginlib::ClassLoader<rosbag::EncryptorBase>("rosbag_storage", "rosbag::EncryptorBase"));
  decryptor->encryptor = decryptor->loader->createInstance(name);
  decryptor->encryptor->initialize(closedBag(), "");
  decryptor->encryptor->readFieldsFromFileHeader(fields);
  setlocale(LC_ALL, "C");  // gpgme's set-up takes the environment's
  return decryptor.release();
}

static bool decryptHeader(Decryptor *decryptor, uint64_t &at, std::string &header)
{
  ros::Header parsed;
  rosbag::Buffer buffer;
  decryptor->file.seek(at);
  if (!decryptor->encryptor->readEncryptedHeader([](ros::Header &) { return false; }, parsed,
                                                 buffer, decryptor->file))
    return false;
  at = decryptor->file.getOffset();
  header.clear();
  for (const auto &field : *parsed.getValues()) {
    uint32_t size = field.first.size() + 1 + field.second.size();
    header.append(reinterpret_cast<const char *>(&size), 4);
    header += field.first + "=" + field.second;
  }
  return true;
}

static void decryptChunk(Decryptor *decryptor, const std::string &compression, uint32_t dataSize,
                         uint32_t claimedSize, uint64_t dataAt, const char *&data, size_t &size)
{
  rosbag::ChunkHeader header;
  header.compression = compression;
  header.compressed_size = dataSize;
  header.uncompressed_size = claimedSize;
  decryptor->file.seek(dataAt);
  decryptor->encryptor->decryptChunk(header, decryptor->decrypted, decryptor->file);
  data = reinterpret_cast<const char *>(decryptor->decrypted.getData());
  size = decryptor->decrypted.getSize();
}

const BagLibrary *tarnwickBagLibrary()
{
  // The library's own log lines would repeat its exception's text on
  // stderr, which must hold the one failure line alone.
  console_bridge::setLogLevel(console_bridge::CONSOLE_BRIDGE_LOG_NONE);
  static const BagLibrary library = {opens, loadEncryptor, decryptHeader, decryptChunk};
  return &library;
}

// ---- Where the bag library's plugin loader looks -------------------------
//
// Constructing a rosbag::Bag, as an encrypted bag and an open failure do,
// builds a pluginlib loader for its encryptor plugins, which asks roslib's
// ros::package (rospack, in-process) for the rosbag_storage package's folder
// and plugin description: rospack crawls ROS_PACKAGE_PATH (all of /usr/share
// on Debian) and reads and writes a cache in ~/.ros, which can hang on a
// FIFO or a loop of links. Both answers are known when tarnwick is built,
// and these definitions stand in for roslib's for the bag library's calls:
// the dynamic linker looks in this module before the libraries it loads.
// pluginlib uses the folder only to see that the package exists and to look
// for the plugin library in it, so the answer is the folder of that
// library: found at once, it is loaded once, not tried and unloaded first.
namespace ros {
namespace package {
std::string getPath(const std::string &package_name)
{
  return package_name == "rosbag_storage" ? ROSBAG_STORAGE_PLUGIN_FOLDER : "";
}

void getPlugins(const std::string &package, const std::string &attribute,
                std::vector<std::string> &plugins, bool)
{
  if (package == "rosbag_storage" && attribute == "plugin")
    plugins.push_back(ROSBAG_STORAGE_PLUGINS);
}
}  // namespace package
}  // namespace ros
