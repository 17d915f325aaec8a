// Objects on servers (http://, https://, s3://) as sources: their size,
// their identity (the ETag the first response gave) and reads at an offset,
// and reads ahead.
#pragma once

#include "sources/source.h"
#include "sources/urls.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The object at url, opened once for the whole run; null with why (the
// server's status and reason, or libcurl's) where it cannot be read.
std::shared_ptr<Remote> openRemote(const std::string &url, std::string &why);

uint64_t remoteSize(const Remote &remote);

// Asks for size bytes at offset of source to be fetched now, for a read of
// them (or of their parts, in order) soon: false where it is not on a
// server, or as much is fetched ahead as may be held.
bool fetchSoon(const Source &source, uint64_t offset, uint64_t size);

// Where a fetch ahead that holds the byte at offset of source ends; 0
// where none does.
uint64_t fetchedUpTo(const Source &source, uint64_t offset);

// Reads size bytes at offset into into, trying again where a fault is
// transient; returns how many there were. Throws SourceFailure where the
// object changed or the server fails past the tries.
uint64_t readRemote(const Remote &remote, uint64_t offset, uint64_t size, char *into);

// The names of the objects under prefix (an s3:// location ending in /),
// as a directory's; false with why where it cannot be listed (a web
// server's cannot).
bool listRemote(const std::string &prefix, std::vector<std::string> &names, std::string &why);

// From here on, the ranges of source that are read are noted (a local
// file's are not): what the bag library's open may read of an object that
// tarnwick refuses, for the library's verdict.
void noteReads(const Source &source);

// The object with the ranges noted read again into anonymous memory of its
// size (the rest reads as zeros): its descriptor, or -1 with why. Noting
// ends.
int copyOfNoted(const Source &source, std::string &why);
