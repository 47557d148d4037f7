// The hook commands the system writes into the agents' settings and looks for there,
// and the detection of all three agents' hook settings that every report starts from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "model/config.hpp"

namespace ostrel::commands {

// shell_word(executable) followed by " hook claude-code", " hook codex" or " hook qwen".
std::string claude_code_hook_command(const config::RuntimePaths& paths);
std::string codex_hook_command(const config::RuntimePaths& paths);
std::string qwen_hook_command(const config::RuntimePaths& paths);

// The hook-settings status (0 no path, 1 missing, 2 unreadable, 3 invalid JSON, 4 some
// event not hooked, 5 every event hooked) of each agent, with the paths looked at:
// `claude_code_settings` of the paths, config::codex_hooks_path() and
// config::qwen_settings_path(). Reads only.
struct AgentHookStatuses {
  std::optional<std::filesystem::path> codex_hooks;
  std::optional<std::filesystem::path> qwen_settings;
  std::uint8_t claude_code = 0;
  std::uint8_t codex = 0;
  std::uint8_t qwen = 0;
};
AgentHookStatuses detect_agent_hook_statuses(const config::RuntimePaths& paths);

}  // namespace ostrel::commands
