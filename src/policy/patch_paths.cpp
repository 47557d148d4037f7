/*
 * Finds the files a patch text names by scanning it line by line, with no full patch parser behind
 * it. patch_lines cuts the text into views that stay valid only while the caller's text lives, and
 * the extractors copy each path they keep into a string of its own. path_after matches the Codex
 * markers and git's rename and copy lines, while "+++ " headers are read separately because they
 * count only after a "--- " line. Paths come out in text order, with repeats.
 */
#include "policy/patch_paths.hpp"

#include "model/text.hpp"

namespace ostrel::policy {
namespace {

// The trimmed rest of `line` after `marker`, when the line starts with it (after any
// leading white space) and the rest is not blank.
std::optional<std::string> path_after(std::string_view line, std::string_view marker) {
  line = text::trim_start(line);
  if (!line.starts_with(marker)) return std::nullopt;
  const std::string_view rest = text::trim(line.substr(marker.size()));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

}  // namespace

std::vector<std::string_view> patch_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    // A final line feed leaves the text empty and ends the loop, so "a\n\nb\n" gives "a", "" and
    // "b".
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<std::string> patched_path_from_line(std::string_view line) {
  for (std::string_view marker : {"*** Update File:", "*** Add File:", "*** Delete File:"}) {
    if (auto path = path_after(line, marker)) return path;
  }
  return std::nullopt;
}

std::vector<std::string> patch_candidate_paths(std::string_view text) {
  std::vector<std::string> paths;
  for (std::string_view line : patch_lines(text)) {
    if (auto path = patched_path_from_line(line)) {
      paths.push_back(std::move(*path));
    } else if (auto destination = path_after(line, "*** Move to:")) {
      // A rename writes its destination: left out, a move onto a protected file would
      // never be evaluated.
      paths.push_back(std::move(*destination));
    }
  }
  return paths;
}

bool holds_codex_patch(std::string_view text) {
  if (text.find("*** Begin Patch") == std::string_view::npos) return false;
  for (std::string_view line : patch_lines(text)) {
    // The marker must be the whole trimmed line: a sentence that merely mentions it passes the
    // quick search above but not this test.
    if (text::trim(line) == "*** Begin Patch") return true;
  }
  return false;
}

std::vector<std::string> unified_diff_paths(std::string_view text) {
  std::vector<std::string> paths;
  bool after_old_header = false;
  for (std::string_view line : patch_lines(text)) {
    const bool old_header = line.starts_with("--- ");
    std::optional<std::string> path;
    // An added line whose own text starts with "++ " also reads "+++ " in a diff, so one without
    // "--- " directly before it is not taken for a header.
    if (after_old_header && line.starts_with("+++ ")) {
      std::string_view named = line.substr(4);
      named = text::trim(named.substr(0, named.find('\t')));
      if (named != "/dev/null" && !named.empty()) {
        if (named.starts_with("a/") || named.starts_with("b/")) named.remove_prefix(2);
        path = std::string(named);
      }
    } else if (!(path = path_after(line, "rename to "))) {
      path = path_after(line, "copy to ");
    }
    if (path && !path->empty()) paths.push_back(std::move(*path));
    after_old_header = old_header;
  }
  return paths;
}

}  // namespace ostrel::policy
