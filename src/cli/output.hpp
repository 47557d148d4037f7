// How `ostrel` writes to its standard streams: raw writes, no buffering layer, so
// nothing is lost when a command ends the process itself.
#pragma once

#include <string_view>

namespace ostrel::cli {

// Writes `text` to standard output unchanged (the caller supplies any final newline).
// A failed write is dropped: there is nowhere left to report it.
void print_out(std::string_view text);

// Writes `message` and one newline to standard error, without any prefix.
void print_error(std::string_view message);

}  // namespace ostrel::cli
