#include "policy/protected_paths.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace ostrel::protected_paths {
namespace {

using Components = std::vector<std::string>;

TEST(ProtectedPaths, DefaultMarkersInOrder) {
  EXPECT_EQ(default_protected_path_markers(),
            (MarkerList{"/.config/ostrel", "/.local/share/ostrel", "/ostrel/policy",
                        "/ostrel/config", "/ostrel/hooks", "/ostrel/audit", "/.local/state/ostrel",
                        "/.claude/settings.json", "/.claude/settings.local.json",
                        "/.qwen/settings.json", "/.codex/config.toml", "/.codex/hooks.json"}));
}

TEST(ProtectedPaths, NormalizedComponents) {
  const struct {
    const char* path;
    Components components;
  } cases[] = {
      {"/a/b", {"a", "b"}},
      {"a/b", {"a", "b"}},  // absolute or not: same components
      {"//a///b/./", {"a", "b"}},
      {"\\a\\b", {"a", "b"}},
      {"/a/../b", {"b"}},
      {"/../a", {"a"}},  // ".." at the root stays at the root
      {"../../a", {"..", "..", "a"}},
      {"a/../../b", {"..", "b"}},
      {"", {}},
      {"/", {}},
      {".", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalized_components(c.path), c.components) << c.path;
  }
}

TEST(ProtectedPaths, PathTestAgainstDefaults) {
  const auto markers = default_protected_path_markers();
  const struct {
    const char* path;
    bool is_protected;
  } cases[] = {
      {"/home/u/.config/ostrel/policy.toml", true},
      {"/home/u/.config/ostrel", true},
      {"/home/u/.config//ostrel/", true},
      {"/srv/chroot/home/u/.config/ostrel/x", true},  // anywhere in the path
      {".config/ostrel/policy.toml", true},           // relative, as written
      {"../../.config/ostrel", true},
      {"\\home\\u\\.config\\ostrel\\x", true},
      {"/x/ostrel/audit/old.db", true},
      {"/home/u/.local/share/ostrel/audit.sqlite3", true},
      {"/home/u/.local/state/ostrel/audit.sqlite3-wal", true},
      {"/home/u/proj/.claude/settings.local.json", true},  // any project's agent settings
      {".qwen/settings.json", true},
      {"/home/u/.codex/config.toml", true},
      {"/home/u/.claude/settings.json.bak", false},
      {"/home/u/proj/.claude/commands/x.md", false},
      {"/home/u/.config/ostrelx/a", false},  // whole components only
      {"/HOME/U/.CONFIG/OSTREL", false},     // case matters
      {"/x/ostrel-audit", false},
      {"/home/u/.config/ostrel/../other", false},  // ".." resolved first
      {"/home/u/.config", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_is_ostrel_protected(c.path, markers), c.is_protected) << c.path;
  }
}

// A directory that holds a protected path: deleting or moving it takes the record along.
TEST(ProtectedPaths, ProtectedOrAncestor) {
  MarkerList runtime = default_protected_path_markers();
  runtime.insert(runtime.end(),
                 {"/home/u/.config/ostrel", "/data/state/ostrel/audit.sqlite3",
                  "/data/state/ostrel", "/usr/bin/ostrel", "/home/u/.claude/settings.json"});
  const MarkerList defaults = default_protected_path_markers();
  const struct {
    const char* path;
    bool with_runtime;
    bool with_defaults;
  } cases[] = {
      // Protected itself.
      {"/data/state/ostrel/audit.sqlite3", true, false},
      {"/home/u/.config/ostrel/policy.toml", true, true},
      // Above a full runtime path.
      {"/data/state", true, false},
      {"/data/state/", true, false},
      {"/data", true, false},
      {"/home/u", true, false},
      {"/home", true, false},
      {"/", true, true},
      {"/usr/bin", true, false},
      {"/data/state/x/..", true, false},  // ".." folded first
      {"\\data\\state", true, false},
      // Above a default marker, which stands anywhere.
      {"~/.local", true, true},
      {"/home/v/.local/state", true, true},
      {"/home/v/.local/share", true, true},
      {"/srv/x/.config", true, true},
      {"proj/.claude", true, true},
      {"/srv/build/ostrel", true, true},  // "/ostrel/policy" below it
      {"~", true, true},
      // Not above anything protected.
      {"/data/state/other", false, false},
      {"/data/state/ostrel/../other", false, false},
      {"/data/statex", false, false},
      {"/DATA/STATE", false, false},
      {"/home/u/proj", false, false},
      {"/srv/home", false, false},  // a runtime path's first names stand only at the root
      {"data/state", false, false},  // relative: not joined here
      {"/srv/x/.config/other", false, false},
      {"~/.localx", false, false},
      {"~/proj", false, false},
      {"", false, false},
      {".", false, false},
      {"..", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_is_protected_or_ancestor(c.path, runtime), c.with_runtime) << c.path;
    EXPECT_EQ(path_is_protected_or_ancestor(c.path, defaults), c.with_defaults) << c.path;
  }
}

TEST(ProtectedPaths, FullRuntimeMarkerDoesNotCatchRelativePath) {
  const MarkerList markers = {"/home/u/.claude/settings.json"};
  EXPECT_TRUE(path_is_ostrel_protected("/home/u/.claude/settings.json", markers));
  EXPECT_FALSE(path_is_ostrel_protected(".claude/settings.json", markers));
}

TEST(ProtectedPaths, EmptyMarkersNeverMatch) {
  const MarkerList markers = {"", "/", ".", "//"};
  EXPECT_FALSE(path_is_ostrel_protected("/any/path", markers));
  EXPECT_FALSE(path_is_ostrel_protected("/", markers));
}

TEST(ProtectedPaths, PushRuntimePath) {
  MarkerList markers;
  push_runtime_path(markers, "/home/u/.config/ostrel", "config_dir");
  push_runtime_path(markers, "/home/u/.config/ostrel", "config_dir");
  push_runtime_path(markers, "", "executable");
  push_runtime_path(markers, "C:\\ostrel\\bin", "executable");
  push_runtime_path(markers, std::string("/tmp/\xff/x"), "executable");
  EXPECT_EQ(markers,
            (MarkerList{"/home/u/.config/ostrel", "C:/ostrel/bin", "/tmp/\xef\xbf\xbd/x"}));
}

TEST(ProtectedPaths, MarkersFromRuntimeWithHome) {
  testing::ScopedEnv home("HOME", "/home/u");
  testing::ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
  testing::ScopedEnv state("XDG_STATE_HOME", "/state");
  auto paths = config::RuntimePaths::from_env();
  paths.executable = "/usr/bin/ostrel";
  const auto markers = resolve_protected_path_markers(paths);
  MarkerList expected = default_protected_path_markers();
  expected.insert(
      expected.end(),
      {"/home/u/.config/ostrel", "/home/u/.config/ostrel/config.toml",
       "/home/u/.config/ostrel/policy.toml", "/state/ostrel/audit.sqlite3", "/state/ostrel",
       "/usr/bin/ostrel", "/home/u/.claude/settings.json", "/home/u/.codex/hooks.json"});
  EXPECT_EQ(markers, expected);
  EXPECT_TRUE(
      path_is_ostrel_protected("/state/ostrel/audit.sqlite3-wal/../audit.sqlite3", markers));
  EXPECT_TRUE(path_is_ostrel_protected("/home/u/.codex/hooks.json", markers));
  // The state directory from XDG_STATE_HOME, side files included.
  EXPECT_TRUE(path_is_ostrel_protected("/state/ostrel/audit.sqlite3-journal", markers));
  EXPECT_FALSE(path_is_ostrel_protected("/state/other/audit.sqlite3-journal", markers));
}

TEST(ProtectedPaths, MarkersFromRuntimeWithoutHome) {
  testing::ScopedEnv home("HOME", std::nullopt);
  testing::ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
  testing::ScopedEnv state("XDG_STATE_HOME", std::nullopt);
  auto paths = config::RuntimePaths::from_env();
  paths.executable = "/opt/ostrel/bin/ostrel";
  MarkerList expected = default_protected_path_markers();
  expected.insert(
      expected.end(),
      {"/var/empty/.config/ostrel", "/var/empty/.config/ostrel/config.toml",
       "/var/empty/.config/ostrel/policy.toml", "/var/empty/.local/state/ostrel/audit.sqlite3",
       "/var/empty/.local/state/ostrel", "/opt/ostrel/bin/ostrel"});
  EXPECT_EQ(protected_path_markers_from_runtime(paths), expected);
}

}  // namespace
}  // namespace ostrel::protected_paths
