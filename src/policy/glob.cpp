#include "policy/glob.hpp"

#include <cstddef>

namespace ostrel::policy {

// Greedy matching with backtracking to the last star only. Only the most recent star
// ever needs to be retried: since "*" matches anything, giving an earlier star more
// text can never let a later segment match where the last star's retry could not.
// This keeps the match in constant memory instead of a pattern × text table.
bool glob_match(std::string_view pattern, std::string_view text) {
  constexpr std::size_t kNoStar = std::string_view::npos;
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = kNoStar;  // position of the last star seen in the pattern
  std::size_t resume = 0;      // text position that star currently stops at
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != kNoStar) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') {
    ++p;
  }
  return p == pattern.size();
}

}  // namespace ostrel::policy
