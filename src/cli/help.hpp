// The help and version texts of `ostrel`: fixed text, nothing read from the machine.
#pragma once

#include <string>

namespace ostrel::cli {

// The whole help text, every line ending with a newline.
std::string render_help();

// "ostrel 0.4.0-beta.1" and a newline.
std::string render_version();

}  // namespace ostrel::cli
