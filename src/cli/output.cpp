#include "cli/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace ostrel::cli {
namespace {

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void print_out(std::string_view text) { write_all(STDOUT_FILENO, text); }

void print_error(std::string_view message) {
  // One write, so that concurrent writers cannot split the line from its newline.
  std::string line(message);
  line += '\n';
  write_all(STDERR_FILENO, line);
}

}  // namespace ostrel::cli
