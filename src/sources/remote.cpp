// Sources on a server as the tool reaches them: through the module that
// holds libcurl, loaded the first time a recording on a server is opened.
#include "sources/http.h"

#include "modules/modules.h"
#include "sources/remote_module.h"

// The module; throws why it cannot be loaded. Loaded once, by the open,
// before any job reads a source.
static const RemoteModule &module()
{
  static const RemoteModule *loaded;
  if (!loaded) {
    std::string why;
    auto entry = reinterpret_cast<const RemoteModule *(*)()>(
        moduleEntry("tarnwick-remote.so", "tarnwickRemoteModule", why));
    loaded = entry ? entry() : nullptr;
    if (!loaded)
      throw std::runtime_error("cannot load the module that reads servers: " + why);
  }
  return *loaded;
}

std::shared_ptr<Remote> openRemote(const std::string &url, std::string &why)
{
  try {
    return module().open(url, why);
  } catch (const std::runtime_error &e) {
    why = e.what();
    return nullptr;
  }
}

uint64_t remoteSize(const Remote &remote)
{
  return module().size(remote);
}

uint64_t readRemote(const Remote &remote, uint64_t offset, uint64_t size, char *into)
{
  return module().read(remote, offset, size, into);
}

bool fetchSoon(const Source &source, uint64_t offset, uint64_t size)
{
  return source.remote && module().fetchSoon(*source.remote, offset, size);
}

uint64_t fetchedUpTo(const Source &source, uint64_t offset)
{
  return source.remote ? module().fetchedUpTo(*source.remote, offset) : 0;
}

bool takeFetched(const Source &source, uint64_t offset, uint64_t size,
                 std::unique_ptr<char[]> &data, uint64_t &capacity)
{
  return source.remote && module().takeFetched(*source.remote, offset, size, data, capacity);
}

bool listRemote(const std::string &prefix, std::vector<std::string> &names, std::string &why)
{
  try {
    return module().list(prefix, names, why);
  } catch (const std::runtime_error &e) {
    why = e.what();
    return false;
  }
}

void noteReads(const Source &source)
{
  if (source.remote)
    module().noteReads(*source.remote);
}

int copyOfNoted(const Source &source, std::string &why)
{
  return module().copyOfNoted(*source.remote, why);
}
