// The policy a command runs with, and the initial configuration files. These live
// above src/model because they need the policy reader and the built-in packs.
#pragma once

#include <filesystem>

#include <tl/expected.hpp>

#include "model/config.hpp"
#include "policy/policy.hpp"

namespace ostrel::config {

struct ConfiguredPolicy {
  policy::Policy policy;
  std::filesystem::path path;  // the `policy_file` path, also when the default stood in
  bool used_bundled_default = false;
};

// The user's `policy_file`, or the built-in default pack when the file's metadata
// cannot be read (missing file or directory, no permission on a parent). A file that
// exists but cannot be read fails with "failed to read configured policy `{}`: {}",
// one that does not validate with "failed to load configured policy `{}`: {}".
tl::expected<ConfiguredPolicy, ConfigError> load_configured_policy(const RuntimePaths& paths);

struct LocalFilesCreated {
  bool config_created = false;
  bool policy_created = false;
};

// Creates `config_dir` ("failed to create config directory `{}`: {}"), then writes the
// initial `config.toml` and `policy.toml` (the default pack) where they are missing.
// Existing files are never changed; a file written before a failure stays.
tl::expected<LocalFilesCreated, ConfigError> init_local_files(const RuntimePaths& paths);

}  // namespace ostrel::config
