// How SQLite reads a database that nothing changes while it is listed.
#pragma once

#include <string>

// The name of a VFS that reads a database file as given (no symbolic link
// resolved: a decompressed copy's /proc/self/fd/N is one), read-only,
// without locks, journal or any file beside it, in reads of a few hundred
// KiB rather than SQLite's one page a call. Registered on first use.
const char *immutableVfs();

// Why this thread's last read through the VFS of a source on a server
// failed, naming it; empty where none failed since the last call.
std::string takeSourceFailure();
