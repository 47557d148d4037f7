// The hook commands the system writes into the agents' settings and looks for there,
// and the detection of all three agents' hook settings that every report starts from.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "integrations/codex_managed.hpp"
#include "model/claude_managed_drop_in.hpp"
#include "model/config.hpp"

namespace ostrel::commands {

// shell_word(executable) followed by " hook claude-code", " hook codex" or " hook qwen".
std::string claude_code_hook_command(const config::RuntimePaths& paths);
std::string codex_hook_command(const config::RuntimePaths& paths);
std::string qwen_hook_command(const config::RuntimePaths& paths);

// The hook-settings status (0 no path, 1 missing, 2 unreadable, 3 invalid JSON, 4 some
// event not hooked, 5 every event hooked) of each agent, with the paths looked at:
// `claude_code_settings` of the paths, config::codex_hooks_path() and
// config::qwen_settings_path(); and the system-managed Codex hook's status under the
// paths' `system_root`, read as `ostrel hook codex status` reads it, and the managed
// Claude Code drop-in there. Reads only.
struct AgentHookStatuses {
  std::optional<std::filesystem::path> codex_hooks;
  std::optional<std::filesystem::path> qwen_settings;
  std::uint8_t claude_code = 0;
  std::uint8_t codex = 0;
  std::uint8_t qwen = 0;
  // Whether each file holds any Ostrel entry: at status 4 without one, the hook is not
  // partly installed but not installed at all.
  bool claude_code_entries = false;
  bool codex_entries = false;
  bool qwen_entries = false;
  codex_managed::CodexManagedPaths codex_managed_paths;
  tl::expected<codex_managed::ManagedCodexStatus, codex_managed::ManagedCodexError>
      codex_managed;
  // The managed Claude Code drop-in under the same root, as Claude Code reads it.
  claude_managed::DropInState claude_managed;

  // The managed Codex hook is installed: Codex runs it whatever the user's own files say.
  bool codex_managed_installed() const;
  // Codex runs an Ostrel hook: the managed one, or the hooks file's on every event.
  bool codex_hooked() const;
  // The managed drop-in is ours and its helper in place: every Claude Code session runs
  // the hook whatever the user's settings say.
  bool claude_managed_installed() const;
  // Claude Code runs an Ostrel hook: the managed one, or the settings file's on every
  // event.
  bool claude_hooked() const;
  // No agent has an Ostrel hook or any trace of one: no settings file holds an Ostrel
  // entry (a missing or undiscovered Codex or Qwen Code file holds none; Claude Code's
  // file must be missing or hold none), and no managed hook is there or in doubt.
  bool nothing_installed() const;
};

// A hook-settings status (0-5) with whether the file holds an Ostrel entry: the file is
// missing, or it holds no Ostrel entry at all (status 4 without one).
bool hook_not_installed(std::uint8_t status, bool own_entries);
AgentHookStatuses detect_agent_hook_statuses(const config::RuntimePaths& paths);

// The running user's way to install the managed Codex hook, and its preview. Root runs
// `ostrel install codex`; anyone else may not write the system files and goes through the
// administrator's activation (Polkit asks for authentication), while the preview of the
// install runs for any user.
struct CodexInstallRoute {
  std::string command;
  std::string dry_run_command;

  friend bool operator==(const CodexInstallRoute&, const CodexInstallRoute&) = default;
};
CodexInstallRoute codex_install_route(uid_t effective_user);

}  // namespace ostrel::commands
