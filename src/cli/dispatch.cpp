/*
 * Runs one parsed command and turns its outcome into an exit code. std::visit passes the active
 * alternative of the variant to the matching Handlers overload, which calls the command's code and
 * gives the result to a print helper. Handlers keep no state: each one that needs RuntimePaths
 * builds them from the environment when it runs. with_store opens the audit database for the
 * length of one handler and returns the open's error in the handler's place.
 */
#include "cli/dispatch.hpp"

#include "cli/completions.hpp"
#include "cli/configured_audit_store.hpp"
#include "cli/help.hpp"
#include "cli/hook_runners.hpp"
#include "cli/output.hpp"
#include "commands/codex_managed_commands.hpp"
#include "commands/daemon_commands.hpp"
#include "commands/demo.hpp"
#include "commands/events_commands.hpp"
#include "commands/feedback.hpp"
#include "commands/hook_install.hpp"
#include "commands/init_update.hpp"
#include "commands/launcher.hpp"
#include "commands/policy_commands.hpp"
#include "commands/self_test_setup.hpp"
#include "commands/status_doctor.hpp"
#include "commands/telemetry.hpp"
#include "decision/daemon_client.hpp"
#include "decision/store_marker.hpp"
#include "mcp/proxy.hpp"
#include "model/config.hpp"
#include "review/app_model.hpp"
#include "review/event_review.hpp"
#include "review/viewer_server.hpp"
#include "wrapper/wrapper.hpp"

namespace ostrel::cli {
namespace {

// `run` is the exception to these three codes: it returns the wrapped command's status, so a 1 or
// 2 from it need not have the meaning given here.
constexpr int kSuccess = 0;
constexpr int kCommandError = 1;
constexpr int kUsageError = 2;

// Returns the exit code so that a handler can report and finish in one `return`. Usage errors do
// not come through here, because they must end with 2 and not 1.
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

// A report printed with one newline added, or its error.
template <class Error>
int print_line(const tl::expected<std::string, Error>& report) {
  // The error type is left open because the JSON app model and the store handlers need not share
  // one; it only has to have a `message`.
  if (!report) return fail_with(report.error().message);
  print_out(*report);
  print_out("\n");
  return kSuccess;
}

// Opens the user's audit database and runs `handler` on it; the open's error otherwise.
template <class Handler>
auto with_store(Handler&& handler) -> decltype(handler(std::declval<audit::AuditStore&>())) {
  const auto paths = config::RuntimePaths::from_env();
  auto store = open_configured_audit_store(paths.audit_db);
  // The handler's own expected type is the return type, so its error must be constructible from
  // the CommandError of the open.
  if (!store) return tl::unexpected(store.error());
  // A command that made the database again after it was erased records that, as a
  // hook would.
  audit::check_store_identity(*store, paths);
  // The store is a local and is destroyed when this returns, so a handler's result must own its
  // data and not point into the store.
  return handler(*store);
}

// `events tail --limit N` shows its limit right under the heading.
std::string with_limit_line(std::string text, std::optional<std::uint64_t> limit) {
  // Must match the first line of the events tail text to the letter, newline included. If the two
  // drift apart, the text comes back unchanged and the limit line silently disappears.
  constexpr std::string_view kHeading = "Ostrel recent events\n";
  if (!limit || !text.starts_with(kHeading)) return text;
  // Inserts just after the heading's newline: a limit of 5 gives "Ostrel recent events", then
  // "limit: 5", then the rest of the text.
  text.insert(kHeading.size(), "limit: " + std::to_string(*limit) + "\n");
  return text;
}

// A hook runner prints its own response; only its error is left to print.
int finish_hook(const tl::expected<void, commands::CommandError>& ran) {
  if (!ran) return fail_with(ran.error().message);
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
  int operator()(const Hook<Agent::ClaudeCode>&) const {
    return finish_hook(run_claude_code_hook());
  }
  int operator()(const Hook<Agent::Codex>&) const { return finish_hook(run_codex_hook()); }
  int operator()(const Hook<Agent::Qwen>&) const { return finish_hook(run_qwen_hook()); }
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
  int operator()(const Init& command) const {
    return print_report(commands::run_init_command_with_pack(
        config::RuntimePaths::from_env(), commands::kPackDirectory, command.pack));
  }
  int operator()(const Update&) const {
    // The update report has no error side, so this command exits with 0 whatever the text says.
    print_out(commands::run_update_command(config::RuntimePaths::from_env()));
    return kSuccess;
  }
  // `daemon start` serves in the foreground and normally prints nothing.
  int operator()(const Daemon& command) const {
    auto ran = commands::run_daemon_command(config::RuntimePaths::from_env(), command.start);
    if (!ran) return fail_with(ran.error().message);
    // Two layers are unwrapped here: the outer one says whether the command failed, the inner one
    // whether there is text to print. An empty inner value is still success.
    if (*ran) print_out(**ran);
    return kSuccess;
  }
  int operator()(const Telemetry& command) const {
    auto telemetry = commands::TelemetryCommand::Status;
    // The two enums are matched by name and not cast, so their orders may differ. There is no
    // `default`, which lets a compiler warn about a new action without a case; an unmatched value
    // would keep the initial Status.
    switch (command.action) {
      case TelemetryAction::On:
        telemetry = commands::TelemetryCommand::On;
        break;
      case TelemetryAction::Off:
        telemetry = commands::TelemetryCommand::Off;
        break;
      case TelemetryAction::Status:
        telemetry = commands::TelemetryCommand::Status;
        break;
      case TelemetryAction::ResetId:
        telemetry = commands::TelemetryCommand::ResetId;
        break;
    }
    return print_report(
        commands::run_telemetry_command(config::RuntimePaths::from_env(), telemetry));
  }
  int operator()(const PolicyCheck&) const {
    return print_report(commands::run_policy_check_command(config::RuntimePaths::from_env()));
  }
  int operator()(const PolicyRules& command) const {
    return print_report(
        commands::run_policy_rules_command(config::RuntimePaths::from_env(), command.decision));
  }
  int operator()(const PolicyExport&) const {
    return print_report(commands::run_policy_export_command(config::RuntimePaths::from_env()));
  }
  // Without --dry-run these ask for authorization before anything is read or written.
  int operator()(const PolicyImport& command) const {
    return print_report(commands::run_authorized_policy_import(config::RuntimePaths::from_env(),
                                                               command.path, command.dry_run));
  }
  int operator()(const PolicyPackUse& command) const {
    return print_report(commands::run_authorized_policy_pack_use(
        config::RuntimePaths::from_env(), commands::kPackDirectory, command.name, command.dry_run));
  }
  // Builds no RuntimePaths: the list reads only the pack directory.
  int operator()(const PolicyPackList&) const {
    // The list comes back as plain text without an error side, so this command has no failing exit
    // code.
    print_out(commands::run_policy_pack_list_command(commands::kPackDirectory));
    return kSuccess;
  }
  int operator()(const PolicyExplain& command) const {
    return print_report(
        commands::run_policy_explain_command(config::RuntimePaths::from_env(), command.rule_id));
  }
  int operator()(const PolicyTest& command) const {
    return print_report(commands::run_policy_test_command(config::RuntimePaths::from_env(),
                                                          commands::kPackDirectory, command.pack,
                                                          command.command, command.json));
  }
  // The process ends with the wrapped command's status; the wrapper prints its own
  // warnings.
  int operator()(const Run& command) const {
    const auto paths = config::RuntimePaths::from_env();
    // The provider decides how approval is obtained while the command runs. It is a local passed
    // into the call below, so it lives until the wrapped command has finished.
    auto provider = daemon::DaemonOrTtyApproval::from_paths(
        paths, approval::ApprovalTimeout::from_seconds(config::approval_timeout_seconds()));
    // Keeps the low eight bits, the part of an exit status that a POSIX parent sees through
    // `wait`: 3 stays 3, -1 becomes 255 and 259 becomes 3.
    return wrapper::run_wrapped_command(paths, command.agent, command.env_clean, command.env_keep,
                                        command.command, provider) &
           0xff;
  }
  // Runs until the server ends and ends the process itself.
  int operator()(const McpProxy& command) const {
    const config::RuntimePaths paths = config::RuntimePaths::from_env();
    auto provider = daemon::DaemonOrTtyApproval::from_paths(
        paths, approval::ApprovalTimeout::from_seconds(config::approval_timeout_seconds()));
    // There is no `return` after this call because it must not come back: running off the end of a
    // function that returns int is undefined behaviour.
    mcp_proxy::run_mcp_proxy_command(paths, command.alias, command.command, provider);
  }
  int operator()(const Setup&) const {
    auto ran = commands::run_setup_command(config::RuntimePaths::from_env());
    if (!ran) return fail_with(ran.error().message);
    // The text is printed even when setup did not succeed, so the user sees which step went wrong;
    // the flag beside it only picks the exit code. An error above means that there is no text at
    // all.
    print_out(ran->first);
    return ran->second ? kSuccess : kCommandError;
  }
  int operator()(const SelfTest&) const {
    const auto [text, passed] = commands::run_self_test_command(config::RuntimePaths::from_env());
    // Printed before the verdict is looked at: a failed self-test shows its full text on standard
    // output, adds nothing on standard error and exits with 1.
    print_out(text);
    return passed ? kSuccess : kCommandError;
  }
  int operator()(const Status& command) const {
    const auto paths = config::RuntimePaths::from_env();
    // The JSON form goes through print_line, which supplies the final newline, while the plain
    // form is printed as it comes.
    if (command.json) return print_line(appapi::render_app_model_json(paths));
    print_out(commands::render_status(paths));
    return kSuccess;
  }
  int operator()(const Doctor& command) const {
    const auto paths = config::RuntimePaths::from_env();
    // The same call as `status --json`, so both commands give the same document. The exit code
    // tells only whether it could be rendered, not whether the state it describes is healthy.
    if (command.json) return print_line(appapi::render_app_model_json(paths));
    return print_report(commands::run_doctor_command(paths));
  }
  int operator()(const EventsTail& command) const {
    auto text = with_store([&](audit::AuditStore& store) {
      // Without --limit, 20 is passed on. The optional itself goes to with_limit_line later, so
      // the default of 20 is applied but not shown, whereas an explicit `--limit 20` is.
      return commands::render_events_tail_filtered(store, command.limit.value_or(20),
                                                   command.decision, command.health,
                                                   command.session, command.integration);
    });
    if (!text) return fail_with(text.error().message);
    print_out(with_limit_line(std::move(*text), command.limit));
    return kSuccess;
  }
  int operator()(const EventsShow& command) const {
    return print_report(with_store([&](audit::AuditStore& store) {
      return commands::render_events_show(store, command.event_id);
    }));
  }
  int operator()(const EventsExplain& command) const {
    return print_report(with_store([&](audit::AuditStore& store) {
      return commands::render_events_explain(store, command.event_id);
    }));
  }
  // Streamed as the rows are read, so memory stays flat on a large database.
  int operator()(const EventsExport&) const {
    // print_out is the sink that receives the lines; what comes back on success is the list of
    // rows that could not be read.
    auto ran = with_store([](audit::AuditStore& store) {
      return commands::write_events_export_jsonl(store, print_out);
    });
    // Lines streamed before a failure stay on standard output, so a caller must check the exit
    // code before it trusts the export to be finished.
    if (!ran) return fail_with(ran.error().message);
    // The lines are data for programs: a row left out is reported beside them.
    for (const auto& row : *ran) print_error(event_review::unreadable_row_text(row));
    // Rows left out do not change the exit code. A caller that needs every row must watch standard
    // error as well.
    return kSuccess;
  }
  int operator()(const EventsPurge& command) const {
    // The count is handed over without a check here, so a keep_last of 0 reaches the purge as an
    // ordinary value.
    return print_line(with_store([&](audit::AuditStore& store) {
      return commands::render_events_purge(store, command.keep_last);
    }));
  }
  int operator()(const EventsSummary&) const {
    return print_line(with_store(
        [](audit::AuditStore& store) { return commands::render_events_summary(store); }));
  }
  // Only the marker beside the configuration changes: the record itself is not opened.
  int operator()(const EventsAcknowledgeLoss&) const {
    return print_line(commands::render_events_acknowledge_loss(config::RuntimePaths::from_env()));
  }
  int operator()(const Demo& command) const {
    // The parser accepts any scenario word, so the audit database is opened, and created when
    // needed, before run_demo_command gets to judge the name.
    return print_report(with_store([&](audit::AuditStore& store) {
      return commands::run_demo_command(command.scenario, store);
    }));
  }
  // The audit database is opened only for --event.
  int operator()(const Feedback& command) const {
    const auto paths = config::RuntimePaths::from_env();
    // The header is told up front whether an event section will follow. The bundle is collected in
    // `text` and printed only at the end, so a failed event lookup leaves standard output empty
    // instead of half a bundle.
    std::string text =
        feedback::render_feedback_bundle_header(paths, command.event_id.has_value());
    if (command.event_id) {
      auto explained = with_store([&](audit::AuditStore& store) {
        return commands::render_events_explain(store, *command.event_id);
      });
      if (!explained) return fail_with(explained.error().message);
      text += "\n" + *explained;
    }
    print_out(text + feedback::render_feedback_footer());
    return kSuccess;
  }
  // Serves in the foreground; the server prints its own start-up text and returns
  // only when it cannot start or stops accepting.
  int operator()(const Viewer& command) const {
    const viewer::ViewerError ended = viewer::run_viewer_server(
        config::RuntimePaths::from_env(), command.port.value_or(viewer::kDefaultViewerPort));
    // Any return from the server counts as a failure, so this command has no path to exit code 0.
    return fail_with(ended.message);
  }
  template <class Command>
  int operator()(const Command& command) const {
    // A non-template overload wins over this template when both match equally well, so writing one
    // for a command is enough to take it out of here. A new command type without an overload still
    // compiles and ends here with exit code 1.
    return fail_with(not_available_message(command));
  }
};

}  // namespace

std::string not_available_message(const CliCommand& command) {
  // command_words leaves out option values, so what the user typed as a value is not repeated in
  // the message.
  return "`ostrel " + command_words(command) + "` is not available in this build yet";
}

// The overload is picked by the type the variant holds, so every overload has to return int. A
// variant left valueless by an exception would make std::visit throw std::bad_variant_access.
int dispatch(const CliCommand& command) { return std::visit(Handlers{}, command); }

}  // namespace ostrel::cli
