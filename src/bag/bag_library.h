// What tarnwick asks of the bag library (rosbag_storage, with its plugin
// loader, rospack and Python), which lives in a module of its own that is
// loaded only for a bag that needs it: an encrypted bag's decryption, and
// the verdict of the library's open on a file that tarnwick refuses. A plain
// bag's run loads none of it.
#pragma once

#include <cstdint>
#include <string>

// An encrypted bag's encryptor, as the library loads it, reading the file.
struct Decryptor;

struct BagLibrary {
  // Whether the library's open opens the file at path; if not, its reason.
  bool (*opens)(const std::string &path, std::string &failure);
  // The encryptor called name, given the file header's bytes as the record
  // holds them; gpg is asked for the bag's key. Throws what the library does.
  Decryptor *(*loadEncryptor)(const std::string &path, const std::string &name,
                              const std::string &fileHeader);
  // The encrypted header at at, as a record holds it; at moves past it.
  // False where it does not parse.
  bool (*decryptHeader)(Decryptor *decryptor, uint64_t &at, std::string &header);
  // A chunk's data, decrypted: size bytes at data, until the next call.
  void (*decryptChunk)(Decryptor *decryptor, const std::string &compression, uint32_t dataSize,
                       uint32_t claimedSize, uint64_t dataAt, const char *&data, size_t &size);
};

// The module's one entry point.
extern "C" const BagLibrary *tarnwickBagLibrary();

// The module, loaded from beside the executable (or the package's library
// folder) the first time it is asked for. Throws the reason it cannot be.
const BagLibrary &bagLibrary();
