// The system's error text, in one form everywhere.
#pragma once

#include <string>

namespace ostrel {

// "{strerror(code)} (os error {code})", e.g. "No such file or directory (os error 2)".
std::string os_error_text(int code);

// os_error_text(errno) for the current errno.
std::string last_os_error_text();

// The text used when bytes that should be text are not valid UTF-8.
inline constexpr const char* kInvalidUtf8Text = "stream did not contain valid UTF-8";

}  // namespace ostrel
