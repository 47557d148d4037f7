// The protected files a shell command may reach: the markers, their last names, and the
// concrete files and hook-settings directories under the home and the workspace, matched
// against a path as written, as folded, or as a pattern.
#include <fnmatch.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "policy/command_tokens_internal.hpp"
#include "policy/protected_paths.hpp"
#include "policy/shell_reader.hpp"

namespace ostrel::policy::shell_facts {
namespace {

// Splits `path` into its components (no "." or empty ones).
void split_components(std::string_view path, std::vector<std::string_view>& out) {
  out.clear();
  for_each_path_component(path, [&](std::string_view piece) { out.push_back(piece); });
}

}  // namespace

bool ProtectedFiles::holds_marker_end(std::string_view path) const {
  list_last_names();
  split_components(path, scratch_);
  return std::any_of(scratch_.begin(), scratch_.end(), [&](std::string_view c) {
    return std::find(last_names_.begin(), last_names_.end(), c) != last_names_.end();
  });
}

// Each marker's last component alone, found from its end: every command asks for these,
// few need the markers split whole.
void ProtectedFiles::list_last_names() const {
  if (last_names_listed_) return;
  last_names_listed_ = true;
  for (const auto& marker : markers_) {
    std::string_view rest = marker;
    while (!rest.empty()) {
      const std::size_t slash = rest.rfind('/');
      const std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
      if (!last.empty() && last != ".") {
        last_names_.push_back(last);
        break;
      }
      if (slash == std::string_view::npos) break;
      rest = rest.substr(0, slash);
    }
  }
}

void ProtectedFiles::split_markers() const {
  if (markers_split_) return;
  markers_split_ = true;
  split_.resize(markers_.size());
  for (std::size_t i = 0; i < markers_.size(); ++i) split_components(markers_[i], split_[i]);
}

void ProtectedFiles::list_concrete() const {
  if (concrete_listed_) return;
  concrete_listed_ = true;
  for (const auto& marker : markers_) {
    if (marker.starts_with('/')) add_concrete(marker, marker);
  }
  if (environment_.home) {
    for (const auto& marker : protected_paths::default_protected_path_markers()) {
      add_concrete(*environment_.home + marker, *environment_.home + marker);
    }
    // The agents' hook-bearing directories, whole.
    add_directory(*environment_.home + "/.claude", "/settings.json");
    add_directory(*environment_.home + "/.qwen", "/settings.json");
    add_directory(*environment_.home + "/.codex", "/config.toml");
  }
  if (environment_.workspace.starts_with('/')) {
    add_directory(environment_.workspace + "/.claude", "/settings.json", true);
    add_directory(environment_.workspace + "/.qwen", "/settings.json", true);
  }
  concrete_split_.resize(concrete_.size());
  for (std::size_t i = 0; i < concrete_.size(); ++i) {
    split_components(concrete_[i].path, concrete_split_[i]);
  }
}

bool ProtectedFiles::is_protected(std::string_view path) const {
  list_last_names();
  split_components(path, scratch_);
  // A run of a marker's components ends in its last one: without such a name the
  // path holds none.
  const bool may_hold = std::any_of(scratch_.begin(), scratch_.end(), [&](std::string_view c) {
    return std::find(last_names_.begin(), last_names_.end(), c) != last_names_.end();
  });
  if (!may_hold) return false;
  split_markers();
  fold_dots(scratch_);
  for (const auto& marker : split_) {
    if (!marker.empty() && marker.size() <= scratch_.size() &&
        std::search(scratch_.begin(), scratch_.end(), marker.begin(), marker.end()) !=
            scratch_.end()) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> ProtectedFiles::reached_by_entry_change(std::string_view path,
                                                                  bool glob) const {
  list_concrete();
  split_components(path, scratch_);
  // Components are matched as patterns only when the path holds a glob byte at all; the
  // rest compare plainly, without looking for one again for every protected path.
  const bool pattern = glob && path.find_first_of("*?[") != std::string_view::npos;
  for (std::size_t i = 0; i < concrete_.size(); ++i) {
    const auto& target = concrete_split_[i];
    // Without a glob only an agent's settings directory is looked at here (itself or a
    // path in it); the ancestors of the markers are protected_paths' to tell.
    if (!glob && !concrete_[i].whole) continue;
    if (!glob && scratch_.size() < target.size()) continue;
    const std::size_t common = std::min(scratch_.size(), target.size());
    bool same = true;
    for (std::size_t k = 0; k < common && same; ++k) {
      same = pattern ? component_matches(scratch_[k], target[k], true) : scratch_[k] == target[k];
    }
    if (!same) continue;
    // An ancestor of (or the) protected path, except for a workspace's settings
    // directory, which a delete of the whole workspace may take; inside it only for a
    // whole directory.
    if (scratch_.size() < target.size() && concrete_[i].only_itself) continue;
    if (scratch_.size() <= target.size() || concrete_[i].whole) return concrete_[i].file;
  }
  return std::nullopt;
}

bool ProtectedFiles::component_matches(std::string_view pattern, std::string_view name,
                                       bool glob) {
  if (!glob || pattern.find_first_of("*?[") == std::string_view::npos) return pattern == name;
  const std::string p(pattern);
  const std::string n(name);
  // As the shell globs: a leading "." is matched only by a "." in the pattern.
  return ::fnmatch(p.c_str(), n.c_str(), FNM_PERIOD) == 0;
}

void ProtectedFiles::fold_dots(std::vector<std::string_view>& parts) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == ".." && out > 0 && parts[out - 1] != "..") {
      --out;
    } else {
      parts[out++] = parts[i];
    }
  }
  parts.resize(out);
}

}  // namespace ostrel::policy::shell_facts
