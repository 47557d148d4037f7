// The system-managed Claude Code hook: one JSON drop-in in Claude Code's managed-settings
// directory that runs the packaged hook helper for three hook events, and a root-owned
// receipt proving that this system wrote exactly that file. Rendered, checked against
// other administrators' managed settings, inspected, installed and removed here.
//
// Runs as root inside ostrel-admin; single-threaded, takes no lock. Every change goes
// through an `fs::FileSystem` (the real one unless one is given), and files are only
// replaced by renaming a fully written temporary file over them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "admin/admin_error.hpp"
#include "model/claude_managed_drop_in.hpp"
#include "model/file_system.hpp"

namespace ostrel::claude_managed_install {

using admin::AdminError;

struct ManagedClaudePaths {
  std::filesystem::path settings_dir;
  std::filesystem::path managed_settings;  // Claude Code's base managed settings file
  std::filesystem::path hook_helper;
  std::filesystem::path receipt;
  // When set, the helper must belong to root and not be writable by group or others.
  bool require_root_owned_helper = true;

  // /etc/claude-code/managed-settings.d, /etc/claude-code/managed-settings.json,
  // /usr/libexec/ostrel/ostrel-hook and /var/lib/ostrel/claude-code-managed-hook.json.
  static ManagedClaudePaths production();
  // The production paths with `root` in place of "/" (tests); the helper check stays.
  static ManagedClaudePaths under(const std::filesystem::path& root);
};

using claude_managed::kDropInName;

// `settings_dir` joined with "50-ostrel.json".
std::filesystem::path drop_in_path(const ManagedClaudePaths& paths);

// The drop-in text for `hook_helper`: two-space indented JSON with sorted keys and a
// final newline, hooking PreToolUse, PostToolUse and PostToolUseFailure to
// "<shell word of the helper> hook claude-code". Never fails.
std::string render_managed_claude_drop_in(const std::filesystem::path& hook_helper);

struct ManagedClaudeReceipt {
  std::uint32_t version = 1;
  std::filesystem::path drop_in_path;
  std::string rendered_drop_in;

  friend bool operator==(const ManagedClaudeReceipt&, const ManagedClaudeReceipt&) = default;
};

struct ManagedClaudeStatus {
  enum class Kind { NotInstalled, Installed, Conflict, Invalid, HelperUnavailable };
  Kind kind = Kind::NotInstalled;
  std::string message;  // Conflict, Invalid and HelperUnavailable only

  friend bool operator==(const ManagedClaudeStatus&, const ManagedClaudeStatus&) = default;
};

// "NotInstalled", "Installed", or e.g. `Conflict("…")` with the message as an escaped
// string literal.
std::string debug_text(const ManagedClaudeStatus& status);

enum class InstallAction { Installed, AlreadyInstalled, WouldInstall };
enum class RemovalAction { Removed, AlreadyAbsent, PreservedModified, WouldRemove };

struct ManagedClaudeOutcome {
  std::filesystem::path drop_in;
  std::filesystem::path receipt;
  InstallAction action = InstallAction::Installed;
};

struct ManagedClaudeRemoval {
  std::filesystem::path drop_in;
  RemovalAction action = RemovalAction::Removed;
};

// Refuses a symbolic-link helper; fails with "managed Claude hook helper `{}` is
// unavailable: {}", "... is not a regular file", "... is not executable" or, with the
// root flag, "production managed Claude hook helper must be root-owned and not
// group/world writable" or, for a directory on its path that another user may change,
// "untrusted package-owned file `{}`: {why}".
tl::expected<void, AdminError> validate_helper(const ManagedClaudePaths& paths);

// Creates `dir` and its missing parents (mode 0755); refuses a symbolic link; fails with
// "failed to create `{}`: {}", "failed to inspect `{}`: {}" or "managed Claude settings
// path is not a directory: {}".
tl::expected<void, AdminError> ensure_directory(fs::FileSystem& files,
                                                const std::filesystem::path& dir);

// Claude Code runs as any user and must read the drop-in; only root may change it. The
// receipt is root's alone.
inline constexpr mode_t kDropInMode = 0644;
inline constexpr mode_t kReceiptMode = 0600;

// Replaces `path` by `bytes` (with `mode`) through the sibling "<stem>.tmp", created fresh
// without following links, synced, and renamed over the target. Refuses symbolic links at
// the target, its parent and the temporary path; fails with "managed Claude path has no
// parent", "failed to write `{tmp}`: {}" or "failed to replace `{path}`: {}" (the
// temporary file is then removed).
tl::expected<void, AdminError> atomic_write(fs::FileSystem& files,
                                            const std::filesystem::path& path,
                                            std::string_view bytes, mode_t mode);

// Why a receipt could not be read; `missing` is set exactly when it does not exist.
struct ReceiptFailure {
  std::string message;
  bool missing = false;
};

// Reads the receipt: exactly the three keys, version 1. Fails with the symbolic-link
// refusal, "failed to read managed Claude receipt `{}`: {}", "invalid managed Claude
// receipt `{}`: {}" or "unsupported managed Claude receipt version".
tl::expected<ManagedClaudeReceipt, ReceiptFailure> read_receipt(const std::filesystem::path& path);

// The receipt's JSON reader alone (no file); fails with the reader's message.
tl::expected<ManagedClaudeReceipt, std::string> parse_receipt(std::string_view text);

// Renders the receipt (two-space indented JSON, one final newline); fails with
// "unsupported managed Claude receipt version" or "failed to serialize managed Claude
// receipt: {}".
tl::expected<std::string, AdminError> render_receipt(const ManagedClaudeReceipt& receipt);

// render_receipt, the receipt's directory, then atomic_write.
tl::expected<void, AdminError> write_receipt(fs::FileSystem& files,
                                             const std::filesystem::path& path,
                                             const ManagedClaudeReceipt& receipt);

// A conflict message for a managed policy file that configures hooks (`base`: the base
// file, else a higher-precedence drop-in), is unreadable, invalid or no JSON object, or
// is a symbolic link; nothing for a missing file or one without "hooks".
std::optional<std::string> inspect_policy_file(const std::filesystem::path& path, bool base);

// The first conflict among the base managed settings file and the "*.json" drop-ins that
// sort after "50-ostrel.json"; nothing when there is none.
std::optional<std::string> detect_managed_conflict(const ManagedClaudePaths& paths);

// The drop-in's state; never fails (every problem becomes a variant). Reads no receipt.
ManagedClaudeStatus managed_claude_status(const ManagedClaudePaths& paths);

// Writes drop-in and receipt (Installed), finds both proven in place (AlreadyInstalled),
// or reports WouldInstall for a dry run without writing. Refuses a bad helper, a managed
// policy conflict, a changed drop-in and a drop-in that no receipt proves.
tl::expected<ManagedClaudeOutcome, AdminError> install_managed_claude_hook(
    const ManagedClaudePaths& paths, bool dry_run);
tl::expected<ManagedClaudeOutcome, AdminError> install_managed_claude_hook(
    const ManagedClaudePaths& paths, bool dry_run, fs::FileSystem& files);

// Removes the drop-in the receipt proves, and the receipt (Removed); keeps a changed
// drop-in but drops the receipt (PreservedModified); AlreadyAbsent without a receipt or
// drop-in (a stale receipt is removed). A dry run writes nothing.
tl::expected<ManagedClaudeRemoval, AdminError> uninstall_managed_claude_hook(
    const ManagedClaudePaths& paths, bool dry_run);
tl::expected<ManagedClaudeRemoval, AdminError> uninstall_managed_claude_hook(
    const ManagedClaudePaths& paths, bool dry_run, fs::FileSystem& files);

}  // namespace ostrel::claude_managed_install
