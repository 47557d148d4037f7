/*
 * Binds the shared hook-settings installer and uninstaller to the Claude Code row and gives their
 * failures this module's error type.
 */
#include "integrations/claude_code_hook_install.hpp"

namespace ostrel::claude_code {
namespace {

// Only the message is carried over; map_error calls this on failure alone, so a successful outcome
// passes through untouched.
ClaudeCodeSettingsError convert(const hook_settings::HookSettingsError& error) {
  return ClaudeCodeSettingsError(error.message);
}

}  // namespace

tl::expected<hook_settings::HookSettingsInstallOutcome, ClaudeCodeSettingsError>
install_claude_code_hook(const std::optional<std::filesystem::path>& settings_path,
                         std::string_view hook_command, bool dry_run,
                         const std::optional<std::string>& created_sha256) {
  // The row constant is what makes this the Claude Code install; every other argument is the
  // caller's, dry_run included.
  return hook_settings::install_hook_settings_where(settings_path, hook_command, dry_run,
                                                    hook_settings::CLAUDE_CODE_HOOK_SETTINGS,
                                                    created_sha256)
      .map_error(convert);
}

tl::expected<hook_settings::HookSettingsInstallOutcome, ClaudeCodeSettingsError>
uninstall_claude_code_hook(const std::optional<std::filesystem::path>& settings_path,
                           std::string_view hook_command, bool dry_run,
                           const std::optional<std::string>& created_sha256) {
  // Must name the same row as the install, so that removal works on the settings the install
  // wrote.
  return hook_settings::uninstall_hook_settings(settings_path, hook_command, dry_run,
                                                hook_settings::CLAUDE_CODE_HOOK_SETTINGS,
                                                created_sha256)
      .map_error(convert);
}

}  // namespace ostrel::claude_code
