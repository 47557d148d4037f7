// The `ostrel` program: words in, one command, one handler, one exit code. Reads no
// environment variable and opens nothing itself; handlers build what they need.
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "cli/dispatch.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> words(argv + 1, argv + argc);
  return ostrel::cli::dispatch(ostrel::cli::parse_args(words));
}
