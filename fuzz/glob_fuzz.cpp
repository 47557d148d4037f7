// The path glob matcher against a plain dynamic-programming matcher. The input is
// "pattern\0text"; without a NUL byte the whole input is both pattern and text.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "policy/glob.hpp"

namespace {

// matches[i][j]: the first i pattern bytes match the first j text bytes.
bool reference_match(std::string_view pattern, std::string_view text) {
  std::vector<std::vector<bool>> matches(pattern.size() + 1,
                                         std::vector<bool>(text.size() + 1, false));
  matches[0][0] = true;
  for (std::size_t i = 1; i <= pattern.size(); ++i) {
    const char p = pattern[i - 1];
    for (std::size_t j = 0; j <= text.size(); ++j) {
      if (p == '*') {
        matches[i][j] = matches[i - 1][j] || (j > 0 && matches[i][j - 1]);
      } else {
        matches[i][j] = j > 0 && matches[i - 1][j - 1] && text[j - 1] == p;
      }
    }
  }
  return matches[pattern.size()][text.size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string_view pattern = input.substr(0, split);
  const std::string_view text = split == std::string_view::npos ? input : input.substr(split + 1);
  const bool matched = ostrel::policy::glob_match(pattern, text);
  // The reference costs |pattern| × |text|; long inputs only check the matcher's own
  // bounds (no crash, no time-out).
  if (pattern.size() * text.size() <= 64 * 1024) {
    OSTREL_FUZZ_CHECK(matched == reference_match(pattern, text));
  }
  // A pattern always matches itself when it holds no "*".
  if (pattern.find('*') == std::string_view::npos) {
    OSTREL_FUZZ_CHECK(ostrel::policy::glob_match(pattern, pattern));
  }
  return 0;
}
