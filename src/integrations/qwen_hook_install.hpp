// Installing and removing the Qwen Code hook in the user's Qwen Code settings file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "integrations/hook_settings.hpp"
#include "integrations/qwen_error.hpp"

namespace ostrel::qwen {

// The settings path, hook command, backup written (if any) and status code.
using QwenInstallOutcome = hook_settings::HookSettingsInstallOutcome;

// hook_settings::install_hook_settings_where with the Qwen Code row; the error carries
// the hook-settings message unchanged.
tl::expected<QwenInstallOutcome, QwenHookError> install_qwen_hook(
    const std::optional<std::filesystem::path>& settings_path, std::string_view hook_command,
    bool dry_run, const std::optional<std::string>& created_sha256 = std::nullopt);

// hook_settings::uninstall_hook_settings with the Qwen Code row.
tl::expected<QwenInstallOutcome, QwenHookError> uninstall_qwen_hook(
    const std::optional<std::filesystem::path>& settings_path, std::string_view hook_command,
    bool dry_run, const std::optional<std::string>& created_sha256 = std::nullopt);

}  // namespace ostrel::qwen
