// Protected-path markers: path fragments that mark the system's own files (policy,
// configuration, hooks, audit database, executable, installed agent settings). A path
// is protected when a marker's components occur as a run among its own components.
// Pure: reads no files, keeps no state.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "model/config.hpp"

namespace ostrel::protected_paths {

// An ordered list of distinct markers; the order does not change any test result.
using MarkerList = std::vector<std::string>;

// The fixed markers: "/.config/ostrel", "/.local/share/ostrel", "/ostrel/policy",
// "/ostrel/config", "/ostrel/hooks", "/ostrel/audit", the default state directory
// "/.local/state/ostrel", and the agents' hook settings files ".claude/settings.json",
// ".claude/settings.local.json", ".qwen/settings.json", ".codex/config.toml" and
// ".codex/hooks.json" wherever they lie.
MarkerList default_protected_path_markers();

// The defaults followed by the full runtime paths: config_dir, config_file,
// policy_file, audit_db, the state directory holding it, executable, claude_code_settings (when
// present) and the Codex hooks file (when HOME is usable), each added through push_runtime_path.
MarkerList protected_path_markers_from_runtime(const config::RuntimePaths& paths);

// Same as protected_path_markers_from_runtime; the name `policy test` uses.
MarkerList resolve_protected_path_markers(const config::RuntimePaths& paths);

// Appends `path` as text (invalid UTF-8 as U+FFFD, "\" as "/") unless it is empty or
// an identical marker is already listed. `label` names the path's role and only
// documents the call site.
void push_runtime_path(MarkerList& markers, const std::filesystem::path& path,
                       std::string_view label);

// The path's components after lexical clean-up: "\" counts as "/", empty and "."
// pieces go, ".." removes the previous component (kept at the start of a relative
// path, dropped at the root). Whether the path was absolute is not recorded.
std::vector<std::string> normalized_components(std::string_view path);

// True when the components of some marker occur as a contiguous run in the components
// of `path`. A marker with no components (empty, "/", ".") never matches.
bool path_is_ostrel_protected(std::string_view path, const MarkerList& markers);

// True when `path` is protected, or names a directory that holds a protected path, so
// that deleting, moving or renaming it takes the protected files along. A directory
// holds one when:
//  - the path is absolute and its components begin some absolute marker's (the full
//    runtime paths: "/home/u/.local" holds "/home/u/.local/state/ostrel/audit.sqlite3";
//    "/" holds everything);
//  - its last components begin one of the default markers, which stand anywhere
//    ("~/.local", "/srv/x/.config" and "proj/.claude" hold "/.local/state/ostrel",
//    "/.config/ostrel" and "/.claude/settings.json");
//  - it is exactly "~": a home directory holds the agents' settings files.
// Lexical only, like path_is_ostrel_protected: a relative path is tested as written (join
// it with its base first when the base is known), "~" is not expanded, and nothing is
// looked up on disk. Only the defaults match by their trailing overlap: a runtime
// marker's first components ("home") say nothing about another directory of that name.
bool path_is_protected_or_ancestor(std::string_view path, const MarkerList& markers);

}  // namespace ostrel::protected_paths
