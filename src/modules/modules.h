// tarnwick's own modules: code loaded only for the recordings that need it
// (the bag library's, libcurl's), so that a plain bag's run loads none.
#pragma once

#include <string>

// The entry point called entry of the module file, beside the executable
// in a build and a catkin workspace, and in the package's library folder
// from it once installed; null with why where it cannot be loaded.
void *moduleEntry(const char *file, const char *entry, std::string &why);
