// Recognising a ROS 2 type as one of the five listed, by its structure: the
// same fields, types and nested types as the standard one, constants and
// defaults aside.
#pragma once

#include <string>
#include <string_view>

// The MD5 sum of the ROS 1 type whose ROS 2 counterpart type is, or ""
// where it is none of the five. The structure comes from the definition
// where the recording holds it whole ("ros2msg": the type's own text, then
// each type it embeds after a line of '=' and "MSG: "); else from the RIHS01
// hash; else from the name alone, with or without "/msg/".
std::string ros2TypeMd5(std::string_view type, std::string_view definitionEncoding,
                        std::string_view definition, std::string_view hash);
