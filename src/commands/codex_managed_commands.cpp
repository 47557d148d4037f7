/*
 * Turns the results of the codex_managed status, install and uninstall calls into the reports a
 * user reads. Each command is a pair of overloads: the short one fills in the system paths and,
 * for install and uninstall, the effective user id, and the longer one does the work, so it can
 * also run on other paths. Install and uninstall first check the user, then make the change or the
 * dry run, then build their text around the lines of outcome_lines. A failure passes on as its
 * bare message and yields no partial report.
 */
#include "commands/codex_managed_commands.hpp"

#include <unistd.h>

#include "integrations/codex_managed_files.hpp"

namespace ostrel::commands {
namespace {

using codex_managed::CodexManagedPaths;
using codex_managed::ManagedCodexAction;
using codex_managed::ManagedCodexStatus;

tl::unexpected<CommandError> command_failure(const codex_managed::ManagedCodexError& error) {
  return fail<CommandError>(error.message);
}

// The reason is used in three ways: after a prefix for Drifted and Conflict, as the whole text for
// ProgramMissing, and not at all for the other two. A ProgramMissing reason must therefore read as
// a full status by itself.
std::string status_word(const ManagedCodexStatus& status) {
  switch (status.kind) {
    case ManagedCodexStatus::Kind::Absent:
      return "not installed";
    case ManagedCodexStatus::Kind::Installed:
      return "installed";
    case ManagedCodexStatus::Kind::Drifted:
      return "drifted: " + status.reason;
    case ManagedCodexStatus::Kind::Conflict:
      return "conflict: " + status.reason;
    case ManagedCodexStatus::Kind::ProgramMissing:
      return status.reason;
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers that
  // warn about unhandled enumerators can point here when a kind is added.
  return "not installed";
}

const char* result_text(ManagedCodexAction action) {
  switch (action) {
    case ManagedCodexAction::Installed:
      return "installed managed Codex hook";
    case ManagedCodexAction::AlreadyInstalled:
      return "managed Codex hook already installed";
    case ManagedCodexAction::WouldInstall:
      return "would install managed Codex hook";
    case ManagedCodexAction::Removed:
      return "removed unchanged managed Codex hook entries";
    case ManagedCodexAction::AlreadyAbsent:
      return "managed Codex hook already absent";
    case ManagedCodexAction::PreservedModified:
      return "preserved modified managed Codex entries";
    case ManagedCodexAction::WouldRemove:
      return "would remove unchanged managed Codex hook entries";
  }
  return "";
}

// The mode line comes from the caller's flag and the result line from the action the integration
// reported, so the two must be from the same call. A dry run that ends in WouldInstall gives
// "mode: dry-run" and "result: would install managed Codex hook".
std::string outcome_lines(const codex_managed::ManagedCodexOutcome& outcome, bool dry_run) {
  std::string out;
  out += std::string("mode: ") + (dry_run ? "dry-run" : "write") + "\n";
  out += "requirements: " + codex_managed::display_path(outcome.requirements_path) + "\n";
  out += "hook executable: " + codex_managed::display_path(outcome.hook_executable_path) + "\n";
  out += std::string("result: ") + result_text(outcome.action) + "\n";
  return out;
}

}  // namespace

tl::expected<std::string, CommandError> render_managed_codex_hook_status() {
  return render_managed_codex_hook_status(CodexManagedPaths::system());
}

tl::expected<std::string, CommandError> render_managed_codex_hook_status(
    const CodexManagedPaths& paths) {
  auto status = codex_managed::managed_codex_status(paths);
  if (!status) return command_failure(status.error());
  std::string out = "Ostrel Codex managed hook status\n";
  out += "requirements: " + codex_managed::display_path(paths.requirements) + "\n";
  out += "hook executable: " + codex_managed::display_path(paths.hook_executable) + "\n";
  out += "status: " + status_word(*status) + "\n";
  out +=
      "preservation: this status does not inspect or modify user Codex configuration or MCP "
      "servers\n";
  return out;
}

tl::expected<std::string, CommandError> run_install_managed_codex_command(bool dry_run) {
  return run_install_managed_codex_command(dry_run, CodexManagedPaths::system(), ::geteuid());
}

tl::expected<std::string, CommandError> run_install_managed_codex_command(
    bool dry_run, const CodexManagedPaths& paths, uid_t effective_user) {
  // The dry-run flag is tested first, so user 1000 may preview the change but is refused a real
  // one, while user 0 passes either way.
  if (!dry_run && effective_user != 0) return fail<CommandError>(kCodexManagedNeedsRoot);
  auto outcome = codex_managed::install_managed_codex_hook(paths, dry_run);
  if (!outcome) return command_failure(outcome.error());
  return "Ostrel Codex managed install\n" + outcome_lines(*outcome, dry_run) +
         "preservation: no user Codex config, project config, hook file, MCP server, process, "
         "reload, or restart was changed\n"
         "Coverage: only supported Codex PreToolUse actions routed through this managed hook are "
         "governed; direct shell commands and child-process internals remain outside this "
         "boundary.\n";
}

tl::expected<std::string, CommandError> run_uninstall_managed_codex_command(bool dry_run) {
  return run_uninstall_managed_codex_command(dry_run, CodexManagedPaths::system(), ::geteuid());
}

tl::expected<std::string, CommandError> run_uninstall_managed_codex_command(
    bool dry_run, const CodexManagedPaths& paths, uid_t effective_user) {
  // This has to stay ahead of the uninstall call, which in write mode changes the system's
  // requirements file.
  if (!dry_run && effective_user != 0) return fail<CommandError>(kCodexManagedNeedsRoot);
  auto outcome = codex_managed::uninstall_managed_codex_hook(paths, dry_run);
  if (!outcome) return command_failure(outcome.error());
  std::string out = "Ostrel Codex managed uninstall\n" + outcome_lines(*outcome, dry_run);
  // The requirements file is rewritten, not removed: say what of it stays.
  if (outcome->action == ManagedCodexAction::Removed ||
      outcome->action == ManagedCodexAction::WouldRemove) {
    // Added just for a removal that happened or would happen. AlreadyAbsent and PreservedModified
    // skip it, since in those cases no entries were taken out and the sentence would be untrue.
    out += "left in place: `" + codex_managed::display_path(outcome->requirements_path) +
           "` without Ostrel's entries (its `[features]` and `[hooks]` tables stay, even when "
           "left empty)\n";
  }
  return out +
         "preservation: user Codex config, project config, hook file, MCP server, and running "
         "processes were not changed\n";
}

}  // namespace ostrel::commands
