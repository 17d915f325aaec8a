// A message type's MD5 sum, computed from its full definition (the type's
// own text, then each type it embeds after a line of 80 '=' and "MSG: "
// with its name), by the rule ROS's message generators follow.
#pragma once

#include <string>
#include <string_view>

// The MD5 sum of type (package/Name) as hex; empty where the definition
// does not parse or lacks a type it embeds.
std::string definitionMd5(std::string_view type, std::string_view definition);
