// Where a path points: a local file, an object on a web server, one on S3;
// and how lines name it. Built into the tool and its module of remote
// sources alike.
#pragma once

#include <string>

// Whether path names an object on a server (http://, https://, s3://)
// rather than a local file.
bool isRemote(const std::string &path);

bool isS3(const std::string &path);

// path as lines show it: a URL without its user information.
std::string shownName(const std::string &path);
