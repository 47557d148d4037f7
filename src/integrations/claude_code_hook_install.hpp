// Installing and removing the Claude Code hook in the user's Claude Code settings file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "integrations/hook_settings.hpp"
#include "model/error.hpp"

namespace ostrel::claude_code {

using ClaudeCodeSettingsError = ModuleError<struct ClaudeCodeSettingsErrorTag>;

// hook_settings::install_hook_settings_where with the Claude Code row; the error
// carries the hook-settings message unchanged.
tl::expected<hook_settings::HookSettingsInstallOutcome, ClaudeCodeSettingsError>
install_claude_code_hook(const std::optional<std::filesystem::path>& settings_path,
                         std::string_view hook_command, bool dry_run,
                         const std::optional<std::string>& created_sha256 = std::nullopt);

// hook_settings::uninstall_hook_settings with the Claude Code row.
tl::expected<hook_settings::HookSettingsInstallOutcome, ClaudeCodeSettingsError>
uninstall_claude_code_hook(const std::optional<std::filesystem::path>& settings_path,
                           std::string_view hook_command, bool dry_run,
                           const std::optional<std::string>& created_sha256 = std::nullopt);

}  // namespace ostrel::claude_code
