/*
 * Decides by text alone whether a path touches a guarded file or directory, without looking at the
 * disk. Paths and markers are both cut into components by split_components, which also settles "."
 * and "..", and a marker matches as a run of whole components. A caller first builds a marker
 * list, the built-in markers or those plus the runtime paths, and passes it to one of the two
 * checks: path_is_ostrel_protected covers the marked places and what lies below them,
 * path_is_protected_or_ancestor also directories above them.
 */
#include "policy/protected_paths.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "model/text.hpp"

namespace ostrel::protected_paths {
namespace {

// Each is matched anywhere in a path, by whole components: "/ostrel/policy" fits
// "/srv/ostrel/policy/x.toml" but not "/srv/ostrel/policy.d".
constexpr std::array<std::string_view, 12> kDefaultMarkers = {
    "/.config/ostrel", "/.local/share/ostrel", "/ostrel/policy", "/ostrel/config",
    "/ostrel/hooks", "/ostrel/audit",
    // The audit database and its side files under the default state directory.
    "/.local/state/ostrel",
    // Settings that can switch an agent's hooks off or point them elsewhere, in the home
    // directory and in any project alike.
    "/.claude/settings.json", "/.claude/settings.local.json", "/.qwen/settings.json",
    "/.codex/config.toml", "/.codex/hooks.json"};

bool is_absolute(std::string_view path) {
  return !path.empty() && (path.front() == '/' || path.front() == '\\');
}

// Components as views into `path`; "\" is a separator just like "/", so nothing needs
// rewriting before the split.
void split_components(std::string_view path, std::vector<std::string_view>& out) {
  out.clear();
  const bool absolute = is_absolute(path);
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view piece = path.substr(start, end - start);
    start = end + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      // A ".." removes the component before it, so "/a/b/../c" becomes a, c. In a relative path
      // with nothing left to remove it is kept: "../../x" stays as three components.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!out.empty() || !absolute) {
        out.push_back(piece);
      }
      // ".." at the root stays at the root.
      continue;
    }
    out.push_back(piece);
  }
}

bool contains_run(const std::vector<std::string_view>& haystack,
                  const std::vector<std::string_view>& run) {
  // std::search finds an empty run at once, so without this test a marker with no components, such
  // as "/", would match every path that has any.
  if (run.empty() || run.size() > haystack.size()) return false;
  return std::search(haystack.begin(), haystack.end(), run.begin(), run.end()) != haystack.end();
}

// True when the last components of `path` equal the first ones of `marker` (at least
// one, fewer than all): the marker continues below the path.
bool ends_where_marker_begins(const std::vector<std::string_view>& path,
                              const std::vector<std::string_view>& marker) {
  // The empty marker is singled out because 0 - 1 would wrap to a huge unsigned number. For
  // "/home/u/.config" and marker "/.config/ostrel" one component is tried, and ".config" matches.
  const std::size_t most = std::min(path.size(), marker.size() == 0 ? 0 : marker.size() - 1);
  for (std::size_t k = 1; k <= most; ++k) {
    if (std::equal(path.end() - static_cast<std::ptrdiff_t>(k), path.end(), marker.begin())) {
      return true;
    }
  }
  return false;
}

bool begins_marker(const std::vector<std::string_view>& path,
                   const std::vector<std::string_view>& marker) {
  return path.size() < marker.size() && std::equal(path.begin(), path.end(), marker.begin());
}

}  // namespace

MarkerList default_protected_path_markers() {
  return {kDefaultMarkers.begin(), kDefaultMarkers.end()};
}

MarkerList protected_path_markers_from_runtime(const config::RuntimePaths& paths) {
  MarkerList markers = default_protected_path_markers();
  push_runtime_path(markers, paths.config_dir, "config_dir");
  push_runtime_path(markers, paths.config_file, "config_file");
  push_runtime_path(markers, paths.policy_file, "policy_file");
  push_runtime_path(markers, paths.audit_db, "audit_db");
  // The whole state directory: SQLite's "-wal", "-shm" and "-journal" files beside the
  // database hold the record too.
  push_runtime_path(markers, paths.audit_db.parent_path(), "state_dir");
  push_runtime_path(markers, paths.executable, "executable");
  if (paths.claude_code_settings) {
    push_runtime_path(markers, *paths.claude_code_settings, "claude_code_settings");
  }
  if (const auto codex_hooks = config::codex_hooks_path()) {
    push_runtime_path(markers, *codex_hooks, "codex_hooks");
  }
  return markers;
}

MarkerList resolve_protected_path_markers(const config::RuntimePaths& paths) {
  return protected_path_markers_from_runtime(paths);
}

void push_runtime_path(MarkerList& markers, const std::filesystem::path& path,
                       std::string_view /*label*/) {
  std::string marker = text::to_utf8_lossy(path.native());
  std::replace(marker.begin(), marker.end(), '\\', '/');
  // A bare file name as audit_db has an empty parent path, which is dropped here. The next test
  // drops a marker already listed, compared letter for letter.
  if (marker.empty()) return;
  if (std::find(markers.begin(), markers.end(), marker) != markers.end()) return;
  markers.push_back(std::move(marker));
}

std::vector<std::string> normalized_components(std::string_view path) {
  std::vector<std::string_view> views;
  split_components(path, views);
  return {views.begin(), views.end()};
}

bool path_is_ostrel_protected(std::string_view path, const MarkerList& markers) {
  std::vector<std::string_view> path_components;
  split_components(path, path_components);
  if (path_components.empty()) return false;
  std::vector<std::string_view> marker_components;
  for (const auto& marker : markers) {
    split_components(marker, marker_components);
    if (contains_run(path_components, marker_components)) return true;
  }
  return false;
}

bool path_is_protected_or_ancestor(std::string_view path, const MarkerList& markers) {
  std::vector<std::string_view> components;
  split_components(path, components);
  const bool absolute = is_absolute(path);
  // No components in an absolute path means the root, which lies above all absolute markers; ""
  // and "." give false.
  if (components.empty()) return absolute;
  if (components.size() == 1 && components.front() == "~" && !absolute) return true;
  std::vector<std::string_view> marker_components;
  for (const auto& marker : markers) {
    split_components(marker, marker_components);
    if (contains_run(components, marker_components)) return true;
    // Both must be absolute, since only then do their first components start from the same place:
    // "/home/u" is above "/home/u/state".
    if (absolute && is_absolute(marker) && begins_marker(components, marker_components)) {
      return true;
    }
    // A built-in marker may sit under any directory, so a path ending in its first part counts as
    // above it, as "~/.local/share" does for "/.local/share/ostrel". An absolute runtime path has
    // one fixed place, and the prefix test already covers it.
    const bool anywhere =
        std::find(kDefaultMarkers.begin(), kDefaultMarkers.end(), marker) != kDefaultMarkers.end();
    if (anywhere && ends_where_marker_begins(components, marker_components)) return true;
  }
  return false;
}

}  // namespace ostrel::protected_paths
