#include "cli/dispatch.hpp"

#include "cli/completions.hpp"
#include "cli/help.hpp"
#include "cli/output.hpp"
#include "commands/codex_managed_commands.hpp"
#include "commands/hook_install.hpp"
#include "commands/launcher.hpp"
#include "model/config.hpp"

namespace ostrel::cli {
namespace {

constexpr int kSuccess = 0;
constexpr int kCommandError = 1;
constexpr int kUsageError = 2;

int fail_with(std::string_view message) {
  print_error(message);
  return kCommandError;
}

// A handler's report printed as is, or its error.
int print_report(const tl::expected<std::string, commands::CommandError>& report) {
  if (!report) return fail_with(report.error().message);
  print_out(*report);
  return kSuccess;
}

// The dispatch table: one overload per command whose handler is in this build; every
// other command falls to the last one, the shared not-available handler.
struct Handlers {
  int operator()(const UsageError& error) const {
    print_error(error.message);
    return kUsageError;
  }
  int operator()(const Help&) const {
    print_out(render_help());
    return kSuccess;
  }
  int operator()(const Version&) const {
    print_out(render_version());
    return kSuccess;
  }
  int operator()(const Completions& command) const {
    print_out(completions::render(command.shell));
    return kSuccess;
  }
  // Builds no RuntimePaths: the gate is all these commands do on this side.
  int operator()(const Protection& command) const {
    if (auto authorized = commands::authorize(command.action); !authorized) {
      return fail_with(authorized.error().message);
    }
    return kSuccess;
  }
  int operator()(const HookStatus<Agent::ClaudeCode>&) const {
    return print_report(commands::render_claude_code_hook_status(config::RuntimePaths::from_env()));
  }
  // The managed Codex commands act on fixed system paths: no RuntimePaths.
  int operator()(const HookStatus<Agent::Codex>&) const {
    return print_report(commands::render_managed_codex_hook_status());
  }
  int operator()(const HookStatus<Agent::Qwen>&) const {
    return print_report(commands::render_qwen_hook_status(config::RuntimePaths::from_env(),
                                                          config::qwen_settings_path()));
  }
  int operator()(const Install<Agent::ClaudeCode>& command) const {
    return print_report(commands::run_install_claude_code_command(config::RuntimePaths::from_env(),
                                                                  command.dry_run));
  }
  int operator()(const Install<Agent::Codex>& command) const {
    return print_report(commands::run_install_managed_codex_command(command.dry_run));
  }
  int operator()(const Install<Agent::Qwen>& command) const {
    return print_report(commands::run_install_qwen_command(
        config::RuntimePaths::from_env(), config::qwen_settings_path(), command.dry_run));
  }
  int operator()(const Uninstall<Agent::ClaudeCode>& command) const {
    return print_report(commands::run_uninstall_claude_code_command(
        config::RuntimePaths::from_env(), command.dry_run));
  }
  int operator()(const Uninstall<Agent::Codex>& command) const {
    return print_report(commands::run_uninstall_managed_codex_command(command.dry_run));
  }
  int operator()(const Uninstall<Agent::Qwen>& command) const {
    return print_report(commands::run_uninstall_qwen_command(
        config::RuntimePaths::from_env(), config::qwen_settings_path(), command.dry_run));
  }
  template <class Command>
  int operator()(const Command& command) const {
    return fail_with(not_available_message(command));
  }
};

}  // namespace

std::string not_available_message(const CliCommand& command) {
  return "`ostrel " + command_words(command) + "` is not available in this build yet";
}

int dispatch(const CliCommand& command) { return std::visit(Handlers{}, command); }

}  // namespace ostrel::cli
