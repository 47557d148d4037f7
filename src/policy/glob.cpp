#include "policy/glob.hpp"

#include <cstddef>

#include "policy/substring.hpp"

namespace ostrel::policy {

// The pattern is a list of star-free segments. The first must start the text and the
// last must end it; every segment in between is placed at its leftmost occurrence after
// the previous one. Leftmost placement is never worse than any other (a star can absorb
// whatever is skipped), so no earlier choice needs revisiting: no table, no recursion,
// and each middle segment is one forward search.
bool glob_match(std::string_view pattern, std::string_view text) {
  const std::size_t first_star = pattern.find('*');
  if (first_star == std::string_view::npos) return pattern == text;

  const std::string_view head = pattern.substr(0, first_star);
  const std::string_view tail = pattern.substr(pattern.rfind('*') + 1);
  if (head.size() + tail.size() > text.size()) return false;
  if (!text.starts_with(head) || !text.ends_with(tail)) return false;

  // The middle segments must fit between head and tail.
  std::string_view rest = text.substr(head.size(), text.size() - head.size() - tail.size());
  std::string_view middle = pattern.substr(first_star, pattern.size() - first_star - tail.size());
  std::size_t position = 0;
  while (position < middle.size()) {
    if (middle[position] == '*') {
      ++position;
      continue;
    }
    std::size_t end = middle.find('*', position);
    const std::string_view segment = middle.substr(position, end - position);
    const std::size_t found = find_substring(rest, segment);
    if (found == std::string_view::npos) return false;
    rest.remove_prefix(found + segment.size());
    position = end;
  }
  return true;
}

}  // namespace ostrel::policy
