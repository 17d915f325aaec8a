// What a path names, told by its scheme.
#include "sources/urls.h"

bool isS3(const std::string &path)
{
  // compare takes at most five characters, so a path shorter than the scheme is simply unequal.
  return path.compare(0, 5, "s3://") == 0;
}

bool isRemote(const std::string &path)
{
  return path.compare(0, 7, "http://") == 0 || path.compare(0, 8, "https://") == 0 || isS3(path);
}

std::string shownName(const std::string &path)
{
  if (!isRemote(path) || isS3(path))
    return path;
  size_t hostAt = path.find("://") + 3;
  size_t hostEnd = path.find_first_of("/?#", hostAt);
  size_t at = path.rfind('@', hostEnd == std::string::npos ? path.size() : hostEnd);
  if (at == std::string::npos || at < hostAt)
    return path;
  return path.substr(0, hostAt) + path.substr(at + 1);
}
