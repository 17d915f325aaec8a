// Finding and loading tarnwick's modules.
#include "modules/modules.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>

void *moduleEntry(const char *file, const char *entry, std::string &why)
{
  char executable[PATH_MAX + 1];
  // readlink leaves no terminating null and returns -1 on failure; clamping to 0 leaves the folder
  // empty rather than using unset bytes.
  ssize_t size = readlink("/proc/self/exe", executable, PATH_MAX);
  std::string folder(executable, std::max<ssize_t>(size, 0));
  folder.erase(folder.rfind('/') == std::string::npos ? 0 : folder.rfind('/'));
  why.clear();
  // The executable's own folder is tried first, then the module folder beneath it.
  for (const char *place : {"/", "/" TARNWICK_MODULE_FOLDER "/"}) {
    std::string path = folder + place + file;
    if (access(path.c_str(), F_OK) != 0)
      continue;
    void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    void *found = module ? dlsym(module, entry) : nullptr;
    if (found)
      return found;
    const char *reason = dlerror();
    // Only the last failure is kept, and the loop goes on to the next place.
    why = reason ? reason : path + " has no entry point";
  }
  // An empty why means neither place had the file.
  if (why.empty())
    why = std::string(file) + " is not beside " + folder;
  return nullptr;
}
