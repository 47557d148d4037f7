// The proxy's warnings: one line each on standard error.
#pragma once

#include <string_view>

namespace ostrel::mcp_proxy {

// Writes "ostrel: {message}\n" to standard error in one write, so lines from the two
// relay threads never interleave. A failed write is ignored.
void warn(std::string_view message);

}  // namespace ostrel::mcp_proxy
