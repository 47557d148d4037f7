#include "policy/configured_policy.hpp"

#include <sys/stat.h>

#include <system_error>

#include "model/fs.hpp"
#include "model/os_error.hpp"
#include "model/text.hpp"

namespace ostrel::config {
namespace {

std::string quoted(const std::filesystem::path& path) { return "`" + path.string() + "`"; }

}  // namespace

tl::expected<ConfiguredPolicy, ConfigError> load_configured_policy(const RuntimePaths& paths) {
  const std::filesystem::path& path = paths.policy_file;
  auto bytes = fs::read_file(path);
  if (!bytes) {
    // Only a file whose metadata cannot be read selects the default pack; a file that is
    // there but unreadable is the user's problem to see, never papered over.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
      return ConfiguredPolicy{policy::pack_policy(policy::BuiltInPolicyPack::LocalDefault), path,
                              true};
    }
    return fail<ConfigError>("failed to read configured policy " + quoted(path) + ": " +
                             os_error_text(bytes.error().code));
  }
  // After `init` or `pack use` the file holds a pack's text: its value is known without
  // parsing, and the text is plain ASCII. Any other text is read and validated in full.
  if (auto pack = policy::pack_with_file_text(*bytes)) {
    return ConfiguredPolicy{policy::pack_policy(*pack), path, false};
  }
  if (!text::is_valid_utf8(*bytes)) {
    return fail<ConfigError>("failed to read configured policy " + quoted(path) + ": " +
                             kInvalidUtf8Text);
  }
  auto loaded = policy::load_policy_toml(*bytes);
  if (!loaded) {
    return fail<ConfigError>("failed to load configured policy " + quoted(path) + ": " +
                             loaded.error().message);
  }
  return ConfiguredPolicy{std::move(*loaded), path, false};
}

tl::expected<LocalFilesCreated, ConfigError> init_local_files(const RuntimePaths& paths) {
  if (auto made = fs::create_private_directories(paths.config_dir); !made) {
    return fail<ConfigError>("failed to create config directory " + quoted(paths.config_dir) +
                             ": " + os_error_text(made.error().code));
  }
  LocalFilesCreated created;
  auto config = write_if_missing(paths.config_file, initial_config_toml(paths));
  if (!config) return tl::unexpected(config.error());
  created.config_created = *config;
  auto policy = write_if_missing(paths.policy_file,
                                 policy::pack_file_text(policy::BuiltInPolicyPack::LocalDefault));
  if (!policy) return tl::unexpected(policy.error());
  created.policy_created = *policy;
  return created;
}

}  // namespace ostrel::config
