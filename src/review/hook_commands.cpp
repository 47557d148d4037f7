/*
 * Builds the hook command line for three agents and uses those same strings to find out how far
 * each agent is hooked. detect_agent_hook_statuses resolves the paths, checks the three settings
 * files, then reads the managed Codex and Claude Code state under the system root into one
 * AgentHookStatuses. The struct's predicates read nothing from disk, so they answer for the moment
 * of detection.
 */
#include "review/hook_commands.hpp"

#include "integrations/hook_settings.hpp"
#include "model/shell_word.hpp"

namespace ostrel::commands {
namespace {

// Same value as kHooked in integration_status.cpp; the two must change together.
constexpr std::uint8_t kEveryEventHooked = 5;

// Only the executable passes through shell_word; the agent word is appended as it stands, so it
// must need no quoting.
std::string hook_command(const config::RuntimePaths& paths, std::string_view agent_word) {
  return config::shell_word(paths.executable.string()) + " hook " + std::string(agent_word);
}

}  // namespace

std::string claude_code_hook_command(const config::RuntimePaths& paths) {
  return hook_command(paths, hook_settings::CLAUDE_CODE_HOOK_SETTINGS.agent_word);
}

std::string codex_hook_command(const config::RuntimePaths& paths) {
  return hook_command(paths, hook_settings::CODEX_HOOK_SETTINGS.agent_word);
}

std::string qwen_hook_command(const config::RuntimePaths& paths) {
  return hook_command(paths, hook_settings::QWEN_CODE_HOOK_SETTINGS.agent_word);
}

AgentHookStatuses detect_agent_hook_statuses(const config::RuntimePaths& paths) {
  AgentHookStatuses statuses;
  statuses.codex_hooks = config::codex_hooks_path();
  statuses.qwen_settings = config::qwen_settings_path();
  const auto claude = hook_settings::detect_hook_settings(paths.claude_code_settings,
                                                          claude_code_hook_command(paths),
                                                          hook_settings::CLAUDE_CODE_HOOK_SETTINGS);
  const auto codex = hook_settings::detect_hook_settings(
      statuses.codex_hooks, codex_hook_command(paths), hook_settings::CODEX_HOOK_SETTINGS);
  const auto qwen = hook_settings::detect_hook_settings(
      statuses.qwen_settings, qwen_hook_command(paths), hook_settings::QWEN_CODE_HOOK_SETTINGS);
  statuses.claude_code = claude.status;
  statuses.codex = codex.status;
  statuses.qwen = qwen.status;
  statuses.claude_code_entries = claude.own_entries;
  statuses.codex_entries = codex.own_entries;
  statuses.qwen_entries = qwen.own_entries;
  // Set before the next line, which takes these paths as its input.
  statuses.codex_managed_paths = codex_managed::CodexManagedPaths::under(paths.system_root);
  statuses.codex_managed = codex_managed::managed_codex_status(statuses.codex_managed_paths);
  statuses.claude_managed = claude_managed::read_drop_in(paths.system_root);
  return statuses;
}

bool AgentHookStatuses::claude_managed_installed() const {
  return claude_managed.kind == claude_managed::DropInState::Kind::Installed;
}

bool AgentHookStatuses::claude_hooked() const {
  return claude_code == kEveryEventHooked || claude_managed_installed();
}

bool AgentHookStatuses::codex_managed_installed() const {
  return codex_managed && codex_managed->kind == codex_managed::ManagedCodexStatus::Kind::Installed;
}

bool AgentHookStatuses::codex_hooked() const {
  return codex == kEveryEventHooked || codex_managed_installed();
}

// Status 2 or 3 gives false, since a file that cannot be read or parsed may still hold an entry.
// With both managed hooks absent, Claude Code at 4 without entries, Codex at 0 and Qwen Code at 1
// give true. A failed managed Codex read gives false too, and testing codex_managed first keeps
// the arrow off a missing value.
bool AgentHookStatuses::nothing_installed() const {
  const auto none = [](std::uint8_t status, bool own_entries) {
    return status == hook_settings::kSettingsNoPath || hook_not_installed(status, own_entries);
  };
  return hook_not_installed(claude_code, claude_code_entries) && none(codex, codex_entries) &&
         none(qwen, qwen_entries) &&
         claude_managed.kind == claude_managed::DropInState::Kind::Absent && codex_managed &&
         codex_managed->kind == codex_managed::ManagedCodexStatus::Kind::Absent;
}

// Status 0 gives false here, so callers that accept an undiscovered path must test for it
// themselves.
bool hook_not_installed(std::uint8_t status, bool own_entries) {
  return status == hook_settings::kSettingsMissing ||
         (status == hook_settings::kSettingsPartlyHooked && !own_entries);
}

CodexInstallRoute codex_install_route(uid_t effective_user) {
  if (effective_user == 0) return {"ostrel install codex", "ostrel install codex --dry-run"};
  return {"pkexec --disable-internal-agent /usr/libexec/ostrel/ostrel-admin activate",
          "ostrel install codex --dry-run"};
}

}  // namespace ostrel::commands
