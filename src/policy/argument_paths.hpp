// The file paths among an MCP tool call's arguments, so that a call reaching the
// system's files or likely secrets is decided like a file tool aimed at them.
#pragma once

#include <string>
#include <vector>

#include "model/strict_json.hpp"

namespace ostrel::policy {

// Every string under a member named "path", "paths", "source", "destination" or "file"
// (the string itself, or the strings of an array), and under "uri" when it begins with
// "file://" (the rest, with an authority of "localhost" or none dropped), at any depth
// of `arguments`. Values are kept as sent otherwise; the order carries no meaning.
std::vector<std::string> mcp_argument_paths(const strict_json::Node& arguments);

}  // namespace ostrel::policy
