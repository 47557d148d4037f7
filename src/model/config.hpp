// Per-user runtime paths and the small configuration files of the configuration
// directory (`config.toml`, `active_pack`). The policy file itself is read by
// policy/configured_policy.hpp, which also creates the initial files, because both
// need the policy reader and the built-in packs that live above this layer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "model/error.hpp"

namespace ostrel::config {

using ConfigError = ModuleError<struct ConfigErrorTag>;

// The paths of one command run, resolved once from the environment and passed by
// reference. Plain values: copy it freely (the MCP relay thread keeps its own copy).
struct RuntimePaths {
  std::filesystem::path executable;   // the running program; "/usr/bin/ostrel" if unknown
  std::filesystem::path audit_db;     // STATE/ostrel/audit.sqlite3
  std::filesystem::path config_dir;   // CONFIG/ostrel
  std::filesystem::path config_file;  // CONFIG/ostrel/config.toml
  std::filesystem::path policy_file;  // CONFIG/ostrel/policy.toml
  std::optional<std::filesystem::path> claude_code_settings;  // HOME/.claude/settings.json
  // The directory under which the system's fixed files (the managed Codex hook's under
  // /etc, /usr/libexec and /var/lib) are looked for; empty means "/". Nothing in a run
  // sets it: tests point it into a scratch directory.
  std::filesystem::path system_root;

  // Reads HOME, XDG_CONFIG_HOME and XDG_STATE_HOME (each only when usable, see
  // non_empty_path_from_env); HOME falls back to "/var/empty", CONFIG to HOME/.config,
  // STATE to HOME/.local/state. `claude_code_settings` is absent without a usable HOME.
  // Outside a protected install, a usable OSTREL_AUDIT_DB replaces `audit_db` and a
  // usable OSTREL_CLAUDE_CODE_SETTINGS `claude_code_settings`.
  // Nothing is created, tested or made absolute. Never fails.
  static RuntimePaths from_env();

  friend bool operator==(const RuntimePaths&, const RuntimePaths&) = default;
};

// True for a protected install: `paths.executable` lies under /usr/libexec/ostrel,
// compared component by component ("/usr//libexec/./ostrel/x" is under it,
// "/usr/libexec/ostrel-x" is not).
bool is_protected_install(const RuntimePaths& paths);

// The variable's value trimmed of Unicode white space, when it is set, valid UTF-8
// and not blank; otherwise nothing.
std::optional<std::filesystem::path> non_empty_path_from_env(const char* name);

// OSTREL_CODEX_HOOKS and OSTREL_QWEN_SETTINGS when usable; else HOME/.codex/hooks.json
// and HOME/.qwen/settings.json from a usable HOME only (no "/var/empty" fallback);
// nothing without either.
std::optional<std::filesystem::path> codex_hooks_path();
std::optional<std::filesystem::path> qwen_settings_path();

// `text` as a TOML basic string that always parses back to the same text: only the
// escapes TOML defines (\b \t \n \f \r \" \\, and \u00xx for the other control
// characters, DEL and the C1 controls). Bytes that are not UTF-8 become U+FFFD first.
std::string toml_basic_string(std::string_view text);

// `key` as written in a TOML key: bare when it is a non-empty run of A-Z a-z 0-9 _ -,
// else a basic string.
std::string toml_key(std::string_view key);

// The initial `config.toml`: [local] policy_file and audit_db, [claude_code]
// hook_command. Strings are TOML basic strings with valid escapes; bytes that are not
// UTF-8 become U+FFFD.
std::string initial_config_toml(const RuntimePaths& paths);

// Creates the parent directory of `path` with all missing parents, each exactly 0700. A bare file
// name succeeds. Fails with "failed to create directory `{}`: {}".
tl::expected<void, ConfigError> ensure_parent_dir(const std::filesystem::path& path);

// Writes `text` to `path` unless something is already there (its metadata can be
// read): true when written, false when left alone. Fails with the message of
// ensure_parent_dir or "failed to write `{}`: {}".
tl::expected<bool, ConfigError> write_if_missing(const std::filesystem::path& path,
                                                 std::string_view text);

// `[telemetry] enabled` from `config_file`; nothing when the file cannot be read or
// parsed or the key is missing or not a boolean.
std::optional<bool> read_telemetry_enabled(const RuntimePaths& paths);

// Sets `[telemetry] enabled` in `config_file`, rewriting the document from its parsed
// value (sorted keys, comments dropped). A missing file counts as empty; a file that
// exists but cannot be read is an error naming it, so its content is never lost.
tl::expected<void, ConfigError> write_telemetry_enabled(const RuntimePaths& paths, bool enabled);

// The trimmed content of `config_dir`/active_pack; nothing when unreadable or blank.
std::optional<std::string> read_active_pack(const RuntimePaths& paths);

// Writes the trimmed name and a line feed to `config_dir`/active_pack, creating the
// directory when missing. Failures are ignored.
void record_active_pack(const RuntimePaths& paths, std::string_view name);

// Removes `config_dir`/active_pack; failures (a missing file included) are ignored.
void clear_active_pack(const RuntimePaths& paths);

// OSTREL_APPROVAL_TIMEOUT_SECS as whole seconds: an optional "+" and ASCII digits after
// trimming, fitting in 64 bits; 60 when unset, unreadable or 0. Values up to 2^64-1 are
// returned as they are: callers adding it to a clock must saturate.
std::uint64_t approval_timeout_seconds();

}  // namespace ostrel::config
