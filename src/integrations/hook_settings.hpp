// The agents' JSON settings files that carry their hooks: adding the system's hook
// command, taking it out again, and telling whether a file carries it.
//
// Every function reads the file afresh and works on its own copy of the tree; nothing is
// cached. Single-threaded use per file: no lock is taken on the settings file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "model/error.hpp"
#include "model/file_system.hpp"

namespace ostrel::hook_settings {

using HookSettingsError = ModuleError<struct HookSettingsErrorTag>;

// The constant parameters of one agent's settings file.
struct HookSettingsTarget {
  std::string_view file_label;                    // the file's name inside every message
  std::string_view missing_path_message;          // the whole error when no path is known
  std::string_view tool_matcher;                  // matcher of a newly written hook group
  std::span<const std::string_view> hook_events;  // each must carry the hook, in this order
  std::string_view agent_word;                    // last word of the hook command
  // Matchers earlier versions wrote: a group of them that holds an own entry is
  // rewritten to `tool_matcher` by install and reported as drift until then.
  std::span<const std::string_view> earlier_matchers = {};
  // The "timeout" (whole seconds) written into each hook entry, for an agent that stops a
  // hook after a default shorter than an ask may take; 0 for none. An own entry without
  // exactly this value is stale: the agent could stop the hook before it answers.
  std::int64_t entry_timeout_seconds = 0;
};

// The hook entry time-out written for Claude Code and Qwen Code: well above the default
// approval time-out, and below the 1000 from which Qwen Code reads milliseconds. The
// hook keeps its own asks within it (approval::hook_approval_timeout).
inline constexpr std::int64_t kHookEntryTimeoutSeconds = 300;

inline constexpr std::string_view kClaudeCodeHookEvents[] = {"PreToolUse", "PostToolUse",
                                                             "PostToolUseFailure"};
inline constexpr std::string_view kCodexHookEvents[] = {"PreToolUse", "PostToolUse"};
inline constexpr std::string_view kQwenCodeHookEvents[] = {"PreToolUse", "PostToolUse"};

// Claude Code sends an MCP tool call to a hook only when the matcher names it: without
// "mcp__.*" an MCP server's write_file of the hook settings would never reach the guard.
inline constexpr std::string_view kClaudeCodeEarlierMatchers[] = {
    "Bash|Write|Edit|MultiEdit|NotebookEdit|Read"};
inline constexpr HookSettingsTarget CLAUDE_CODE_HOOK_SETTINGS{
    "Claude Code settings", "Claude Code settings path was not discovered",
    "Bash|Write|Edit|MultiEdit|NotebookEdit|Read|mcp__.*", kClaudeCodeHookEvents, "claude-code",
    kClaudeCodeEarlierMatchers, kHookEntryTimeoutSeconds};

inline constexpr HookSettingsTarget CODEX_HOOK_SETTINGS{
    "Codex hooks file", "Codex hooks path was not discovered",
    "Bash|apply_patch|Edit|Write|Read|mcp__.*", kCodexHookEvents, "codex"};

// Qwen Code matches a tool by its other names, and only "Edit" reaches its `edit` tool,
// so the matcher names it explicitly; without it file edits would pass unguarded. Its
// read and search tools are named as they are sent: no other name reaches them, and
// `read_many_files` reads secrets as well as `read_file` does.
inline constexpr std::string_view kQwenCodeEarlierMatchers[] = {
    "Bash|WriteFile|ReadFile|mcp__.*", "Bash|WriteFile|ReadFile|Edit|mcp__.*"};
inline constexpr HookSettingsTarget QWEN_CODE_HOOK_SETTINGS{
    "Qwen Code settings", "Qwen Code settings path was not discovered",
    "Bash|WriteFile|ReadFile|Edit|grep_search|glob|read_many_files|list_directory|mcp__.*",
    kQwenCodeHookEvents, "qwen", kQwenCodeEarlierMatchers, kHookEntryTimeoutSeconds};

// Objects and arrays of a settings file may nest at most this deep. Writing a tree back,
// copying it and hashing it recurse once per level, so a deeper file is refused as
// invalid rather than overflowing the stack; real settings nest a handful of levels.
inline constexpr int kMaxSettingsDepth = 512;

// Parses settings text as exactly one JSON value (white space around it allowed). Fails
// with the parser's message, or "nesting deeper than 512 levels".
tl::expected<nlohmann::json, HookSettingsError> parse_settings_text(std::string_view text);

// What install or uninstall did to the settings file. The values are the status codes
// reported to users and other tools, so the enum stays unscoped and converts to them.
enum SettingsChange : std::uint8_t {
  kSettingsUnchanged = 0,    // install: already installed; uninstall: nothing to remove
  kSettingsWouldCreate = 1,  // install, dry run, no file yet
  kSettingsCreated = 2,      // install, no file before
  kSettingsWouldUpdate = 3,  // install, dry run
  kSettingsUpdated = 4,      // install
  kSettingsWouldRemove = 1,  // uninstall, dry run
  kSettingsRemoved = 2,      // uninstall
};

// Result of install and uninstall.
struct HookSettingsInstallOutcome {
  std::filesystem::path settings_path;
  std::string hook_command;
  std::optional<std::filesystem::path> backup_path;  // the backup written in this run
  SettingsChange status_code = kSettingsUnchanged;
  // Uninstall: the system had created the file and it held nothing but own entries, so
  // it was removed (a dry run: would be) rather than left holding "{}".
  bool settings_file_removed = false;
  // After a run that writes: the settings_document_sha256 of the file when the system
  // created it and it still holds exactly what the system last wrote there, for the
  // caller to keep and hand to the next install or uninstall; nothing when the file is
  // not (or no longer) known to be the system's alone. A dry run hands back what it got.
  std::optional<std::string> created_sha256;
};

// The SHA-256 (hex) of a settings document in its compact form with sorted keys, so that
// it does not depend on the file's layout: what the caller records of a file the system
// created, to know it again as the system's.
std::string settings_document_sha256(const nlohmann::json& settings);

// Adds the hook to every event of `target` that lacks it and removes stale own entries;
// backs an existing file up first and replaces it atomically. A dry run writes nothing
// but reports the same errors. Fails without a path, on a symbolic link, a non-regular
// file, unreadable or invalid JSON, a document of the wrong shape, or a failed write.
// `created_sha256` is what an earlier run returned as its outcome's `created_sha256`.
tl::expected<HookSettingsInstallOutcome, HookSettingsError> install_hook_settings_where(
    const std::optional<std::filesystem::path>& settings_path, std::string_view hook_command,
    bool dry_run, const HookSettingsTarget& target,
    const std::optional<std::string>& created_sha256 = std::nullopt);

// Removes the exact command and every own command for the row's agent word from the
// row's events; a missing file or one without own entries is left alone (unchanged).
// A file that `created_sha256` shows to be the system's alone (it holds exactly that
// document) and that holds nothing once the entries are gone is removed, without a
// backup: nothing in it was the user's. Any other file keeps everything but the own
// entries; when a backup without own entries holds the document that is left (the file
// as it was before the system's first install, its empty hook lists included), that
// backup's bytes are written back, so the user's own layout and key order return too.
// Fails as install does, or with "failed to remove {} `{}`: {}".
tl::expected<HookSettingsInstallOutcome, HookSettingsError> uninstall_hook_settings(
    const std::optional<std::filesystem::path>& settings_path, std::string_view hook_command,
    bool dry_run, const HookSettingsTarget& target,
    const std::optional<std::string>& created_sha256 = std::nullopt);

// The backups of `settings_path` that exist, as next_backup_path() names them:
// "<path>.ostrel.bak", then "<path>.ostrel.bak.N" by ascending N. Reads the directory
// only; an unreadable directory has none.
std::vector<std::filesystem::path> existing_backups(const std::filesystem::path& settings_path);

// What detect_hook_settings_status() finds. The values are the status codes reported to
// users and other tools, so the enum stays unscoped and converts to them.
enum SettingsStatus : std::uint8_t {
  kSettingsNoPath = 0,      // no settings path was discovered
  kSettingsMissing = 1,     // the file's status cannot be read (following links)
  kSettingsUnreadable = 2,  // unreadable as text, or not a regular file (could block)
  kSettingsInvalidJson = 3,  // not JSON, or nested too deep
  kSettingsPartlyHooked = 4,  // some event of the target lacks the exact command
  kSettingsHooked = 5,        // every event of the target has it
};

// The settings file's status for `hook_command`. Follows symbolic links. Never fails.
SettingsStatus detect_hook_settings_status(const std::optional<std::filesystem::path>& settings_path,
                                         std::string_view hook_command,
                                         const HookSettingsTarget& target);

// detect_hook_settings_status() and, from the same read, whether the file holds any own
// entry in the row's events. A file without one (status kSettingsPartlyHooked) does not
// have the hook partly installed: it does not have it at all.
struct HookSettingsDetection {
  SettingsStatus status = kSettingsNoPath;
  bool own_entries = false;
};
HookSettingsDetection detect_hook_settings(
    const std::optional<std::filesystem::path>& settings_path, std::string_view hook_command,
    const HookSettingsTarget& target);

// One text per event of the row that is not hooked, in row order; empty when hooked.
std::vector<std::string> describe_hook_install_drift(const nlohmann::json& settings,
                                                     std::string_view hook_command,
                                                     const HookSettingsTarget& target);

// The hooks section an install would add to an empty file, indented, no final newline.
std::string render_hook_settings_snippet(std::string_view hook_command,
                                         const HookSettingsTarget& target);

// True when `event` of the document holds an entry of type "command" with exactly
// `hook_command` (the group's matcher is not looked at) and, when `entry_timeout_seconds`
// is not 0, a "timeout" of exactly that many seconds.
bool has_hook(const nlohmann::json& settings, std::string_view event,
              std::string_view hook_command, std::int64_t entry_timeout_seconds = 0);

// True when some entry in the row's events is an own entry.
bool has_any_matching_hooks(const nlohmann::json& settings, std::string_view hook_command,
                            const HookSettingsTarget& target);

// An entry of type "command" whose command is `hook_command` or an own hook command.
bool hook_entry_is_ostrel(const nlohmann::json& entry, std::string_view hook_command,
                          const HookSettingsTarget& target);

// An own entry whose command differs from `hook_command`, or that lacks the row's
// entry time-out.
bool hook_entry_is_stale_ostrel(const nlohmann::json& entry, std::string_view hook_command,
                                const HookSettingsTarget& target);

// True when `command` runs a program whose file name begins with "ostrel" with the
// arguments "hook <agent word>" (a shell-quoted program path is unquoted first).
bool is_ostrel_hook_command(std::string_view command, const HookSettingsTarget& target);

// {"matcher": tool_matcher, "hooks": [{"type": "command", "command": hook_command}]},
// the entry with "timeout": entry_timeout_seconds unless that is 0.
nlohmann::json hook_group(std::string_view hook_command, std::string_view tool_matcher,
                          std::int64_t entry_timeout_seconds = 0);

// Deletes matching entries from the groups of `events`, then emptied groups, emptied
// events and an emptied "hooks" object. Does nothing unless "hooks" is an object.
void remove_hooks_where(nlohmann::json& settings, std::span<const std::string_view> events,
                        const std::function<bool(const nlohmann::json&)>& predicate);

// "<path>.ostrel.bak", or "<path>.ostrel.bak.N" with the first free N from 1.
std::filesystem::path next_backup_path(const std::filesystem::path& settings_path);

// Writes the document (sorted keys, two-space indent, final newline) to
// "<path>.ostrel.tmp", created exclusively with the settings file's own mode, and
// renames it over `settings_path`, every change through `files`.
tl::expected<void, HookSettingsError> write_settings_atomically(
    const std::filesystem::path& settings_path, const nlohmann::json& settings,
    const HookSettingsTarget& target, fs::FileSystem& files = fs::real_file_system());

}  // namespace ostrel::hook_settings
