/*
 * Installs and removes the Qwen Code hook by handing both calls to the shared hook-settings code
 * with the Qwen Code row. The outcome type is the shared one, so only errors need converting on
 * the way back.
 */
#include "integrations/qwen_hook_install.hpp"

namespace ostrel::qwen {
namespace {

// Runs only on failure, through map_error; a successful outcome, dry run or not, passes by it
// untouched.
QwenHookError convert(const hook_settings::HookSettingsError& error) {
  return QwenHookError(error.message);
}

}  // namespace

tl::expected<QwenInstallOutcome, QwenHookError> install_qwen_hook(
    const std::optional<std::filesystem::path>& settings_path, std::string_view hook_command,
    bool dry_run, const std::optional<std::string>& created_sha256) {
  return hook_settings::install_hook_settings_where(settings_path, hook_command, dry_run,
                                                    hook_settings::QWEN_CODE_HOOK_SETTINGS,
                                                    created_sha256)
      .map_error(convert);
}

tl::expected<QwenInstallOutcome, QwenHookError> uninstall_qwen_hook(
    const std::optional<std::filesystem::path>& settings_path, std::string_view hook_command,
    bool dry_run, const std::optional<std::string>& created_sha256) {
  return hook_settings::uninstall_hook_settings(settings_path, hook_command, dry_run,
                                                hook_settings::QWEN_CODE_HOOK_SETTINGS,
                                                created_sha256)
      .map_error(convert);
}

}  // namespace ostrel::qwen
