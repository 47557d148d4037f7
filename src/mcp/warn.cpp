#include "mcp/warn.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace ostrel::mcp_proxy {

void warn(std::string_view message) {
  std::string line = "ostrel: ";
  line += message;
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace ostrel::mcp_proxy
