// Quoting for POSIX shell command lines, as the hook commands written into agents'
// settings use it. Pure; never fails.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::config {

// `bytes` as one word on a POSIX shell command line: decoded as UTF-8 (each invalid
// sequence becomes U+FFFD); empty stays empty; a word made only of ASCII letters,
// digits, "-", ".", "/" and "_" stays as it is; anything else is wrapped in single
// quotes with each "'" written as "'\''", so the shell expands nothing inside it.
std::string shell_word(std::string_view bytes);

}  // namespace ostrel::config
