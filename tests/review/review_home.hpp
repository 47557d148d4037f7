// A scratch user for the review models: HOME (and the XDG variables) point into a
// temporary directory for the test's lifetime, with helpers to wire agents' hooks and
// to store events.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "decision/audit.hpp"
#include "integrations/codex_managed.hpp"
#include "integrations/hook_settings.hpp"
#include "integrations/tamper.hpp"
#include "model/config.hpp"
#include "review/hook_commands.hpp"
#include "support/packaged_program.hpp"
#include "support/scratch_home.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::review_test {

class ReviewHome {
 public:
  ReviewHome()
      : home_env_("HOME", (root.path() / "home").string()),
        config_env_("XDG_CONFIG_HOME", std::nullopt),
        state_env_("XDG_STATE_HOME", std::nullopt) {
    std::filesystem::create_directories(home);
  }

  testing::TempDir root;
  std::filesystem::path home = root.path() / "home";
  config::RuntimePaths paths = testing::paths_for_home(home);

  std::filesystem::path claude_settings() const { return home / ".claude" / "settings.json"; }
  std::filesystem::path codex_hooks() const { return home / ".codex" / "hooks.json"; }
  std::filesystem::path qwen_settings() const { return home / ".qwen" / "settings.json"; }

  // Writes `content` under HOME (parents created).
  std::filesystem::path write(const std::string& relative, const std::string& content) const {
    return root.write("home/" + relative, content);
  }

  // Wires the agent's hook on every event, as `ostrel install` would.
  void hook(const std::filesystem::path& settings, const std::string& command,
            const hook_settings::HookSettingsTarget& target) const {
    ASSERT_TRUE(hook_settings::install_hook_settings_where(settings, command, false, target));
  }
  void hook_claude_code() const {
    hook(claude_settings(), commands::claude_code_hook_command(paths),
         hook_settings::CLAUDE_CODE_HOOK_SETTINGS);
  }
  void hook_codex() const {
    hook(codex_hooks(), commands::codex_hook_command(paths), hook_settings::CODEX_HOOK_SETTINGS);
  }
  void hook_qwen() const {
    hook(qwen_settings(), commands::qwen_hook_command(paths),
         hook_settings::QWEN_CODE_HOOK_SETTINGS);
  }
  // An Ostrel hook entry on PreToolUse only, in the settings file at `relative`: a
  // partial install.
  void hook_pre_tool_use_only(const std::string& relative, const std::string& command) const {
    write(relative, R"({"hooks": {"PreToolUse": [{"hooks": [{"type": "command", "command": ")" +
                        command + R"("}]}]}})");
  }
  // Installs the system-managed Codex hook under the paths' scratch system root, as
  // `ostrel install codex` does under /.
  void install_managed_codex() const {
    testing::install_packaged_program(paths.system_root);
    const auto installed = codex_managed::install_managed_codex_hook(
        codex_managed::CodexManagedPaths::under(paths.system_root), false);
    ASSERT_TRUE(installed) << installed.error().message;
  }
  void record_claude_fingerprint() const {
    tamper::record_hook_fingerprint(paths, "claude_code", claude_settings(),
                                    hook_settings::CLAUDE_CODE_HOOK_SETTINGS);
  }

  void write_config() const { write(".config/ostrel/config.toml", "[local]\n"); }

  audit::AuditStore open_store() const {
    std::filesystem::create_directories(paths.audit_db.parent_path());
    auto store = audit::AuditStore::open(paths.audit_db);
    EXPECT_TRUE(store) << store.error().message;
    return std::move(*store);
  }

 private:
  testing::ScopedEnv home_env_;
  testing::ScopedEnv config_env_;
  testing::ScopedEnv state_env_;
};

// A stored event with the given id and health; other fields plain.
inline audit::AuditRecord stored_event(std::string id,
                                       event::HealthState health = event::HealthState::Healthy) {
  audit::AuditRecord r;
  r.event.event_id = std::move(id);
  r.event.timestamp = event::current_timestamp();
  r.event.agent_kind = r.event.integration = "claude_code";
  r.event.session_id = "s1";
  r.event.workspace = "/w";
  r.event.target = "ls";
  r.event.policy_decision = event::PolicyDecision::Log;
  r.event.health_state = health;
  return r;
}

}  // namespace ostrel::review_test
