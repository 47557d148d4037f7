// An agent started by a command with its hooks switched off. Claude Code, Codex and Qwen
// Code read their hooks from their settings, so a run told to read other settings (another
// home or configuration directory, another user), given an override that turns hooks off,
// or a settings command that turns them off is a run past the guard: the same change as
// editing the agent's settings file to switch its hooks off.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "policy/command_environment.hpp"
#include "policy/command_tokens_internal.hpp"

namespace ostrel::policy::shell_facts {
namespace {

enum class Agent { ClaudeCode, Codex, Qwen };

std::optional<Agent> agent_named(std::string_view name) {
  if (name == "claude" || name == "claude-code") return Agent::ClaudeCode;
  if (name == "codex") return Agent::Codex;
  if (name == "qwen" || name == "qwen-code") return Agent::Qwen;
  return std::nullopt;
}

// The settings file whose hooks the agent runs, under `home`.
std::string settings_file(Agent agent, std::string_view home) {
  std::string file(home);
  switch (agent) {
    case Agent::ClaudeCode:
      return file + "/.claude/settings.json";
    case Agent::Codex:
      return file + "/.codex/config.toml";
    case Agent::Qwen:
      return file + "/.qwen/settings.json";
  }
  return file;
}

// A variable that moves where the agent looks for its settings.
bool moves_settings(std::string_view variable, Agent agent) {
  if (variable == "HOME" || variable == "XDG_CONFIG_HOME") return true;
  switch (agent) {
    case Agent::ClaudeCode:
      return variable == "CLAUDE_CONFIG_DIR";
    case Agent::Codex:
      return variable == "CODEX_HOME";
    case Agent::Qwen:
      return variable.starts_with("QWEN_") &&
             (variable.find("SETTINGS") != std::string_view::npos ||
              variable.find("HOME") != std::string_view::npos ||
              variable.find("CONFIG") != std::string_view::npos);
  }
  return false;
}

// Whether a setting's key names the hooks or their switch ("disableAllHooks",
// "hooks.PreToolUse", "features.codex_hooks").
bool names_hooks(std::string_view key) {
  return key.find("hook") != std::string_view::npos || key.find("Hook") != std::string_view::npos;
}

// Whether the agent `command` starts reads settings other than its own file: a variable
// that moves them set or unset for it, for a command that runs it ("HOME=/tmp/x bash -c
// 'claude …'") or earlier in the line ("export CODEX_HOME=…"), a cleared environment or
// another user's.
bool runs_with_other_settings(const SimpleCommand& command, const std::vector<SimpleCommand>& line,
                              Agent agent) {
  bool other = false;
  for_each_environment_change(line, command, [&](const EnvironmentChange& change) {
    other = other || change.kind == EnvironmentChange::Kind::Cleared ||
            change.kind == EnvironmentChange::Kind::OtherUser ||
            moves_settings(change.name, agent);
  });
  return other;
}

// The value of `option` in its "--option VALUE" or "--option=VALUE" spelling at word `k`
// (advancing `k` past a separate value); nothing when word `k` is not that option.
std::optional<std::string_view> option_value(const SimpleCommand& command, std::size_t& k,
                                             std::string_view option) {
  const std::string_view w = command.words[k].value;
  if (w == option) {
    if (k + 1 >= command.words.size()) return std::nullopt;
    return std::string_view(command.words[++k].value);
  }
  if (w.size() > option.size() && w.starts_with(option) && w[option.size()] == '=') {
    return w.substr(option.size() + 1);
  }
  return std::nullopt;
}

// Whether the words after the agent switch its hooks off for this run or in its settings.
bool switches_hooks_off(const SimpleCommand& command, Agent agent, const std::string& own_settings,
                        const std::optional<std::string>& home) {
  const std::size_t n = command.words.size();
  // "AGENT config set KEY …", "codex features disable codex_hooks": a settings command
  // on the hooks.
  std::size_t operand = 0;
  bool settings_command = false;
  for (std::size_t k = command.program + 1; k < n; ++k) {
    const ShellWord& word = command.words[k];
    const std::string_view w = word.value;
    if (agent == Agent::ClaudeCode) {
      if (const auto settings = option_value(command, k, "--settings")) {
        // Inline settings naming the hooks, or a file whose content is not known here.
        const std::string_view text = *settings;
        const bool inline_json = text.find_first_not_of(" \t\n") != std::string_view::npos &&
                                 text[text.find_first_not_of(" \t\n")] == '{';
        if (inline_json ? names_hooks(text)
                        : fold_shell_path(text, command.directory, home) != own_settings) {
          return true;
        }
        continue;
      }
      if (const auto sources = option_value(command, k, "--setting-sources")) {
        // The user's settings hold the hooks.
        if (sources->find("user") == std::string_view::npos) return true;
        continue;
      }
    } else if (agent == Agent::Codex) {
      std::optional<std::string_view> value = option_value(command, k, "--config");
      if (!value) value = option_value(command, k, "-c");
      if (!value && w.starts_with("-c") && w.size() > 2 && w[2] != '-') value = w.substr(2);
      if (value) {
        // "features.codex_hooks=false", "hooks.PreToolUse=[]", "features={…}".
        const std::string_view key = value->substr(0, value->find('='));
        const std::string_view setting = value->substr(std::min(value->size(), key.size() + 1));
        if ((names_hooks(key) && setting != "true") || key == "features" || key == "hooks") return true;
        continue;
      }
      if (const auto feature = option_value(command, k, "--disable")) {
        if (names_hooks(*feature)) return true;
        continue;
      }
    }
    if (word.data || (w.size() > 1 && w.starts_with('-'))) continue;
    if (operand == 0) settings_command = is_one_of(w, {"config", "features"});
    if (operand == 1) {
      settings_command = settings_command && is_one_of(w, {"set", "add", "remove", "unset", "disable"});
    }
    if (settings_command && operand >= 2 && names_hooks(w)) return true;
    ++operand;
  }
  return false;
}

}  // namespace

void Deriver::note_agent_started(const SimpleCommand& command) {
  const std::optional<Agent> agent = agent_named(command.program_name());
  if (!agent) return;
  const std::string settings = settings_file(*agent, environment_.home.value_or("~"));
  if (runs_with_other_settings(command, facts_.reading.commands, *agent) ||
      switches_hooks_off(command, *agent, settings, environment_.home)) {
    note_protected_write(settings);
  }
}

}  // namespace ostrel::policy::shell_facts
