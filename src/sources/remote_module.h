// What the module of sources on a server (libcurl, OpenSSL) offers the
// tool, which loads it only for a recording there: a plain bag's run
// loads neither library. Each is as sources/http.h tells.
#pragma once

#include "sources/source.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct RemoteModule {
  std::shared_ptr<Remote> (*open)(const std::string &url, std::string &why);
  uint64_t (*size)(const Remote &remote);
  uint64_t (*read)(const Remote &remote, uint64_t offset, uint64_t size, char *into);
  bool (*fetchSoon)(const Remote &remote, uint64_t offset, uint64_t size);
  uint64_t (*fetchedUpTo)(const Remote &remote, uint64_t offset);
  bool (*takeFetched)(const Remote &remote, uint64_t offset, uint64_t size,
                      std::unique_ptr<char[]> &data, uint64_t &capacity);
  bool (*list)(const std::string &prefix, std::vector<std::string> &names, std::string &why);
  void (*noteReads)(const Remote &remote);
  int (*copyOfNoted)(const Remote &remote, std::string &why);
};

// The module's one entry point.
extern "C" const RemoteModule *tarnwickRemoteModule();
