// The backups an install keeps beside an agent's settings file: how they are named and
// found, and which one still holds the user's own bytes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "integrations/hook_settings.hpp"

namespace ostrel::hook_settings {

// The bytes of the oldest backup that holds `settings` without any own entry: the file
// as the user had it before the system's first change, in the user's own layout and key
// order. `settings` has had its own entries removed, and with them any emptied group,
// event or "hooks" object; a backup that differs only by such empty ones (the user's own
// `"hooks": {}`) holds the same settings. Only regular files are read (never through a
// link, never blocking on a FIFO).
std::optional<std::string> backup_holding(const std::filesystem::path& settings_path,
                                          const nlohmann::json& settings,
                                          std::string_view hook_command,
                                          const HookSettingsTarget& target);

// Copies the file's bytes to a fresh backup that has the file's own mode from its
// creation on (settings files often hold API keys). Returns the backup's path.
tl::expected<std::filesystem::path, HookSettingsError> back_up(
    const std::filesystem::path& settings_path, std::string_view bytes, mode_t mode,
    const HookSettingsTarget& target);

}  // namespace ostrel::hook_settings
