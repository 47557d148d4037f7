// `ostrel install|uninstall claude-code|qwen`, `ostrel hook claude-code|qwen status`, and
// the one-line hook status texts that status, doctor and setup share.
//
// Each command returns its whole report (every line ending in a newline) for the
// dispatch to print, or a CommandError whose message main prints.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "commands/command_error.hpp"
#include "model/config.hpp"
#include "review/hook_commands.hpp"

namespace ostrel::commands {

// One status line for the Claude Code settings file from a detection result (0-5 of
// hook_settings::detect_hook_settings_status), with a symlink or drift note appended.
std::string render_settings_status(const config::RuntimePaths& paths, std::uint8_t detection);

// The same for the user's Codex hooks file and the Qwen Code settings file.
std::string render_codex_hooks_status(const std::optional<std::filesystem::path>& hooks_path,
                                      std::uint8_t detection, const std::string& hook_command);
std::string render_qwen_hooks_status(const std::optional<std::filesystem::path>& settings_path,
                                     std::uint8_t detection, const std::string& hook_command);

// Codex as the status reports show it: "managed hook installed ({requirements path})"
// when the system-managed hook is installed; otherwise the hooks file's text, followed,
// when a managed hook is there but not in working order, by "; managed hook drifted: {}",
// "; managed hook conflict: {}" or "; managed hook status unavailable: {}".
std::string render_codex_status(const AgentHookStatuses& statuses,
                                const std::string& hook_command);

// Claude Code as the status reports show it: "managed hook installed ({drop-in path})"
// when the system-managed drop-in is installed; otherwise the settings file's text,
// followed, when a managed drop-in is there but not in working order, by "; managed
// drop-in `{}` changed: {}" or "; managed hook installed, but its program is missing: …".
std::string render_claude_status(const config::RuntimePaths& paths,
                                 const AgentHookStatuses& statuses);

// `ostrel hook claude-code status`: opens (creating when missing) the audit database.
// Fails with the directory error, "failed to open configured audit database `{}`: {}"
// or "failed to verify audit database `{}`: {}".
tl::expected<std::string, CommandError> render_claude_code_hook_status(
    const config::RuntimePaths& paths);

// `ostrel hook qwen status`; opens no database and never fails.
std::string render_qwen_hook_status(const config::RuntimePaths& paths,
                                    const std::optional<std::filesystem::path>& qwen_settings);

// `ostrel install claude-code [--dry-run]`: installs the hook and, in write mode,
// records the Claude Code fingerprint. Fails with the settings service's message.
tl::expected<std::string, CommandError> run_install_claude_code_command(
    const config::RuntimePaths& paths, bool dry_run);

// `ostrel uninstall claude-code [--dry-run]`: removes own entries and, in write mode,
// clears the fingerprint.
tl::expected<std::string, CommandError> run_uninstall_claude_code_command(
    const config::RuntimePaths& paths, bool dry_run);

// `ostrel install qwen [--dry-run]` and `ostrel uninstall qwen [--dry-run]` on the given
// settings path (config::qwen_settings_path at the command line). No fingerprint.
tl::expected<std::string, CommandError> run_install_qwen_command(
    const config::RuntimePaths& paths, const std::optional<std::filesystem::path>& qwen_settings,
    bool dry_run);
tl::expected<std::string, CommandError> run_uninstall_qwen_command(
    const config::RuntimePaths& paths, const std::optional<std::filesystem::path>& qwen_settings,
    bool dry_run);

}  // namespace ostrel::commands
