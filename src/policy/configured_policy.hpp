// The policy a command runs with, and the initial configuration files. These live
// above src/model because they need the policy reader and the built-in packs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "model/config.hpp"
#include "policy/policy.hpp"

namespace ostrel::config {

struct ConfiguredPolicy {
  policy::Policy policy;
  std::filesystem::path path;  // the `policy_file` path, also when the default stood in
  bool used_bundled_default = false;
  std::string text;  // the file's bytes as read; empty when the default stood in
};

// The user's `policy_file`, or the built-in default pack when the file's metadata
// cannot be read (missing file or directory, no permission on a parent) and no policy
// has loaded before (no last good copy); with one, a missing file fails to read. A file that
// exists but cannot be read fails with "failed to read configured policy `{}`: {}",
// one that does not validate with "failed to load configured policy `{}`: {}".
tl::expected<ConfiguredPolicy, ConfigError> load_configured_policy(const RuntimePaths& paths);

// The copy of the last policy text that loaded, kept owner-only beside the audit
// database (the state directory), out of the configuration directory that holds the
// policy itself: a policy file broken later must not leave the guard without a policy.
std::filesystem::path last_good_policy_path(const RuntimePaths& paths);

// Keeps `text`, a policy file's text that just loaded, as the last good policy, unless
// the kept copy holds exactly these bytes already: the common call only reads the copy.
// The state directory must exist. Failures are ignored: the copy is a fallback only.
void remember_last_good_policy(const RuntimePaths& paths, std::string_view text);

struct LastGoodPolicy {
  policy::Policy policy;
  std::filesystem::path path;  // last_good_policy_path
  std::int64_t saved_at = 0;   // the copy's modification time, Unix seconds
};

// The kept last good policy; nothing when there is none or it does not load (a copy
// that does not validate is no better than the broken file).
std::optional<LastGoodPolicy> load_last_good_policy(const RuntimePaths& paths);

struct LocalFilesCreated {
  bool config_created = false;
  bool policy_created = false;
};

// Creates `config_dir` ("failed to create config directory `{}`: {}"), then writes the
// initial `config.toml` and `policy.toml` (the default pack) where they are missing.
// Existing files are never changed; a file written before a failure stays.
tl::expected<LocalFilesCreated, ConfigError> init_local_files(const RuntimePaths& paths);

}  // namespace ostrel::config
