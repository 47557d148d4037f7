#include "model/os_error.hpp"

#include <cerrno>
#include <cstring>

namespace ostrel {

std::string os_error_text(int code) {
  // strerror_r (GNU form) may return a static string instead of filling the buffer.
  char buffer[256];
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

std::string last_os_error_text() { return os_error_text(errno); }

}  // namespace ostrel
