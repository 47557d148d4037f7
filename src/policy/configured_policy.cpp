#include "policy/configured_policy.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "model/fs.hpp"
#include "model/os_error.hpp"
#include "model/text.hpp"

namespace ostrel::config {
namespace {

std::string quoted(const std::filesystem::path& path) { return "`" + path.string() + "`"; }

// The policy a file's bytes hold, or the error's text after "`{path}`: ".
tl::expected<policy::Policy, std::string> policy_from_text(std::string_view bytes) {
  // After `init` or `pack use` the file holds a pack's text: its value is known without
  // parsing, and the text is plain ASCII. Any other text is read and validated in full.
  if (auto pack = policy::pack_with_file_text(bytes)) return policy::pack_policy(*pack);
  if (!text::is_valid_utf8(bytes)) return tl::unexpected(std::string(kInvalidUtf8Text));
  auto loaded = policy::load_policy_toml(bytes);
  if (!loaded) return tl::unexpected(std::move(loaded).error().message);
  return std::move(*loaded);
}

}  // namespace

tl::expected<ConfiguredPolicy, ConfigError> load_configured_policy(const RuntimePaths& paths) {
  const std::filesystem::path& path = paths.policy_file;
  auto bytes = fs::read_file(path);
  if (!bytes) {
    // Only a file whose metadata cannot be read selects the default pack; a file that is
    // there but unreadable is the user's problem to see, never papered over.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
      // Once a policy has loaded, its file going away is no reason to decide with the
      // default pack: deleting it would weaken a stricter policy without a trace.
      if (::stat(last_good_policy_path(paths).c_str(), &info) == 0) {
        return fail<ConfigError>("failed to read configured policy " + quoted(path) +
                                 ": it is missing, while a policy loaded from it before");
      }
      return ConfiguredPolicy{policy::pack_policy(policy::BuiltInPolicyPack::LocalDefault), path,
                              true, {}};
    }
    return fail<ConfigError>("failed to read configured policy " + quoted(path) + ": " +
                             os_error_text(bytes.error().code));
  }
  auto loaded = policy_from_text(*bytes);
  if (!loaded) {
    const bool unreadable = loaded.error() == kInvalidUtf8Text;
    return fail<ConfigError>((unreadable ? "failed to read configured policy "
                                         : "failed to load configured policy ") +
                             quoted(path) + ": " + loaded.error());
  }
  return ConfiguredPolicy{std::move(*loaded), path, false, std::move(*bytes)};
}

std::filesystem::path last_good_policy_path(const RuntimePaths& paths) {
  return paths.audit_db.parent_path() / "policy.last-good.toml";
}

void remember_last_good_policy(const RuntimePaths& paths, std::string_view text) {
  const std::filesystem::path path = last_good_policy_path(paths);
  // Every guarded call passes here: reading the small copy and comparing it is the whole
  // cost when nothing changed, and the file is rewritten only when the policy did.
  if (auto kept = fs::read_file(path); kept && *kept == text) return;
  // A name of this process's own: two hooks saving at once never write one file.
  std::filesystem::path temp = path;
  temp += ".tmp-" + std::to_string(::getpid());
  (void)fs::replace_atomically(path, temp, text, 0600);
}

std::optional<LastGoodPolicy> load_last_good_policy(const RuntimePaths& paths) {
  std::filesystem::path path = last_good_policy_path(paths);
  const auto bytes = fs::read_file(path);
  if (!bytes) return std::nullopt;
  auto loaded = policy_from_text(*bytes);
  if (!loaded) return std::nullopt;
  struct stat info {};
  const std::int64_t saved_at = ::stat(path.c_str(), &info) == 0 ? info.st_mtime : 0;
  return LastGoodPolicy{std::move(*loaded), std::move(path), saved_at};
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
