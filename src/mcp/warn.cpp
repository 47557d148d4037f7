/*
 * Builds the whole line in memory first, so that one write call carries it.
 */
#include "mcp/warn.hpp"

#include <unistd.h>

#include <string>

#include "model/fs.hpp"

namespace ostrel::mcp_proxy {

void warn(std::string_view message) {
  std::string line = "ostrel: ";
  line += message;
  line += '\n';
  (void)fs::write_all(STDERR_FILENO, line);
}

}  // namespace ostrel::mcp_proxy
