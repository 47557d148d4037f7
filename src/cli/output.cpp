#include "cli/output.hpp"

#include <unistd.h>

#include <string>

#include "model/fs.hpp"

namespace ostrel::cli {

// A failed write to our own standard streams has nowhere left to be reported.
void print_out(std::string_view text) { (void)fs::write_all(STDOUT_FILENO, text); }

void print_error(std::string_view message) {
  // One write, so that concurrent writers cannot split the line from its newline.
  std::string line(message);
  line += '\n';
  (void)fs::write_all(STDERR_FILENO, line);
}

}  // namespace ostrel::cli
