/*
 * Installs, removes and describes the agents' hook entries, and words the results for the
 * terminal. Install and uninstall follow one path: look up what was recorded about a settings file
 * Ostrel created, let the integration change or preview the file, update the records if this was
 * no dry run, and render a report from the outcome. Status texts start from a numeric detection
 * code, and the file is read again only to explain a partial install. For Claude Code and Codex, a
 * managed install takes the place of the settings file's line, and other managed states are
 * appended to it.
 */
#include "commands/hook_install.hpp"

#include <sys/stat.h>

#include <string_view>

#include "decision/audit.hpp"
#include "integrations/claude_code_hook_install.hpp"
#include "integrations/codex_managed_files.hpp"
#include "integrations/created_settings.hpp"
#include "integrations/hook_settings.hpp"
#include "integrations/qwen_hook_install.hpp"
#include "integrations/tamper.hpp"
#include "mcp/pin_store.hpp"
#include "model/fs.hpp"
#include "model/path_messages.hpp"
#include "model/shell_word.hpp"
#include "model/text.hpp"
#include "review/diagnostics.hpp"

namespace ostrel::commands {
namespace {

namespace stdfs = std::filesystem;
using hook_settings::CLAUDE_CODE_HOOK_SETTINGS;
using hook_settings::CODEX_HOOK_SETTINGS;
using hook_settings::HookSettingsInstallOutcome;
using hook_settings::HookSettingsTarget;
using hook_settings::QWEN_CODE_HOOK_SETTINGS;
using hook_settings::SettingsChange;
using hook_settings::SettingsStatus;

// The key under which the Claude Code fingerprint is recorded on install and cleared on uninstall.
// Both must use the same text, or an uninstall would leave the fingerprint behind.
constexpr std::string_view kClaudeCodeIntegration = "claude_code";

// `stat` follows the link and `lstat` looks at the link itself, so both are needed. A link whose
// target exists gives true; a dangling link fails the first call and gives false, as do a missing
// path and a regular file.
bool is_symlink_to_something(const stdfs::path& path) {
  struct stat followed {};
  struct stat own {};
  return ::stat(path.c_str(), &followed) == 0 && ::lstat(path.c_str(), &own) == 0 &&
         S_ISLNK(own.st_mode);
}

// A file that is not fully hooked: the drift messages when it holds own entries, nothing
// when it holds none (the hook is not installed at all); nothing either when it cannot be
// read or parsed.
struct PartialFile {
  // True by default, so a file that cannot be examined is not reported as "not installed". Only a
  // parsed file without any matching hook sets it to false.
  bool own_entries = true;
  std::string drift_suffix;
};

// Reads the file afresh, because the detection code says that something is off but not what. The
// checks go from bytes to UTF-8 to parsed settings to hook entries, and the first one that fails
// decides the answer.
PartialFile read_partial_file(const stdfs::path& path, const std::string& hook_command,
                              const HookSettingsTarget& target) {
  const auto bytes = fs::read_file(path);
  // The file may have changed since detection. The default result keeps the "partial or drifted
  // install" line as it is, with no suffix.
  if (!bytes || !text::is_valid_utf8(*bytes)) return {};
  const auto settings = hook_settings::parse_settings_text(*bytes);
  if (!settings) return {};
  // Asked before the drift is described: with no entry of Ostrel's in the file there is no install
  // that could have drifted.
  if (!hook_settings::has_any_matching_hooks(*settings, hook_command, target)) return {false, ""};
  const auto drift = hook_settings::describe_hook_install_drift(*settings, hook_command, target);
  if (drift.empty()) return {};
  // The text starts with its own separator because it is appended to a finished status line. Two
  // messages "a" and "b" become "; drift: a; b".
  std::string joined = "; drift: ";
  for (std::size_t i = 0; i < drift.size(); ++i) {
    if (i > 0) joined += "; ";
    joined += drift[i];
  }
  return {true, std::move(joined)};
}

// One status line: the detection result with the path, then a symlink note or the drift.
std::string render_hook_status_line(const std::optional<stdfs::path>& path, std::uint8_t code,
                                    const std::string& hook_command,
                                    const HookSettingsTarget& target, std::string_view no_path_text,
                                    std::string_view file_word) {
  const std::string path_text = path ? path->string() : std::string(no_path_text);
  // The code is the detector's status or a number from a caller; anything unknown reads
  // as undiscovered.
  const auto detection = static_cast<SettingsStatus>(code);
  std::string line;
  // Each case builds a complete line, with the path or the no-path text in parentheses, so the
  // later steps can append to it, replace it or return it unchanged.
  switch (detection) {
    case hook_settings::kSettingsMissing:
      line = "not found (" + path_text + ")";
      break;
    case hook_settings::kSettingsUnreadable:
      line = "unreadable (" + path_text + ")";
      break;
    case hook_settings::kSettingsInvalidJson:
      line = "invalid JSON (" + path_text + ")";
      break;
    case hook_settings::kSettingsPartlyHooked:
      line = "partial or drifted install (" + path_text + ")";
      break;
    case hook_settings::kSettingsHooked:
      line = "hook command present (" + path_text + ")";
      break;
    default:
      line = "not discovered (" + path_text + ")";
      break;
  }
  // Without a path there is nothing on disk to look at, and the steps below dereference `path`.
  if (!path) return line;
  // Comes before the partial check, so for a symlink the link note is the only drift named. A
  // partly hooked link reads "partial or drifted install (p); drift: settings file is a symlink
  // ..." and its contents are not read here.
  if (is_symlink_to_something(*path)) {
    return line + "; drift: " + std::string(file_word) +
           " is a symlink (unsafe for automated install)";
  }
  if (detection == hook_settings::kSettingsPartlyHooked) {
    PartialFile partial = read_partial_file(*path, hook_command, target);
    // Replaces the line instead of adding to it: the detector's partial code also covers a file
    // that holds none of Ostrel's entries.
    if (!partial.own_entries) return "not installed (" + path_text + ")";
    line += partial.drift_suffix;
  }
  return line;
}

// The wording that differs between the agents' install and uninstall reports.
struct HookReportTexts {
  std::string_view agent;           // "Ostrel {agent} install"
  std::string_view settings_label;  // "{settings_label}: {path}"
  std::string_view file_noun;       // "created {file_noun}"
  std::string_view app;             // "restart {app} if ...", "does not uninstall {app}"
  std::string_view install_reload_label;  // "{label}: restart {app} if ..." after an install
  // Appended as it stands at the end of the install report, so the text has to bring its own final
  // line feed.
  std::string_view install_coverage;
};

constexpr HookReportTexts kClaudeCodeReport{
    "Claude Code",
    "settings",
    "Claude Code settings",
    "Claude Code",
    "restart",
    "Coverage: installation wires Claude Code PreToolUse events for supported pre-action "
    "decisions and PostToolUse/PostToolUseFailure events for local audit outcome updates. "
    "Unsupported agents, direct shell commands, child process internals, and unsupported "
    "Claude Code events remain outside this MVP boundary.\n",
};

constexpr HookReportTexts kQwenReport{
    "Qwen",
    "settings file",
    "Qwen settings file",
    "Qwen Code",
    "trust",
    "Coverage: installation wires Qwen PreToolUse events for supported pre-action decisions "
    "and PostToolUse events for local audit outcome updates. This is an ask-block-prototype "
    "with local_automated_cli_tests evidence only; no live Qwen Code app validation has "
    "been recorded.\n",
};

// The "would" values are the dry-run counterparts of "created" and "updated". The default branch
// words anything not listed as an update, so a new `SettingsChange` value needs its own case here.
std::string install_result_text(SettingsChange change, std::string_view file_noun) {
  const std::string noun(file_noun);
  switch (change) {
    case hook_settings::kSettingsUnchanged:
      return "hook already installed";
    case hook_settings::kSettingsWouldCreate:
      return "would create " + noun;
    case hook_settings::kSettingsCreated:
      return "created " + noun;
    case hook_settings::kSettingsWouldUpdate:
      return "would update " + noun;
    default:
      return "updated " + noun;
  }
}

// A backup path in the outcome wins over the status. Without one, a file that was or would be
// created had no earlier contents to save, and the remaining cases are worded as needing no write.
std::string install_backup_text(const HookSettingsInstallOutcome& outcome) {
  if (outcome.backup_path) return outcome.backup_path->string();
  if (outcome.status_code == hook_settings::kSettingsWouldCreate ||
      outcome.status_code == hook_settings::kSettingsCreated) {
    return "not needed (settings file did not exist)";
  }
  return "not created (no write needed)";
}

// Anything other than "unchanged" and "would remove" reads as a finished removal, so a new
// `SettingsChange` value that an uninstall can return needs a case here.
std::string uninstall_result_text(SettingsChange change) {
  switch (change) {
    case hook_settings::kSettingsUnchanged:
      return "Ostrel hooks already absent";
    case hook_settings::kSettingsWouldRemove:
      return "would remove Ostrel hook entries";
    default:
      return "removed Ostrel hook entries";
  }
}

// The order of the checks picks the most specific reason. A dry run on a file holding only
// Ostrel's entries says "not needed (the file held only Ostrel hook entries)", and not "not
// created (dry-run)", because the removed-file check comes first.
std::string uninstall_backup_text(const HookSettingsInstallOutcome& outcome, bool dry_run) {
  if (outcome.backup_path) return outcome.backup_path->string();
  if (outcome.status_code == hook_settings::kSettingsUnchanged) {
    return "not needed (no Ostrel hooks found)";
  }
  if (outcome.settings_file_removed) return "not needed (the file held only Ostrel hook entries)";
  return dry_run ? "not created (dry-run)" : "not created (no write needed)";
}

// What an uninstall leaves behind of Ostrel's beside the settings file: the backups it
// made of that file (the newest may hold the hook entries just removed) and the MCP
// server pins, which the agents' `ostrel mcp proxy` servers go on using.
std::string uninstall_leftovers_text(const config::RuntimePaths& paths,
                                     const HookSettingsInstallOutcome& outcome) {
  // Stays empty when there are neither backups nor pins. Each part ends with its own line feed, so
  // the caller can append the result without checking it.
  std::string out;
  // Looked up when the report is rendered, which is after the uninstall has run, so a backup made
  // by that same uninstall can be listed too.
  const auto backups = hook_settings::existing_backups(outcome.settings_path);
  if (!backups.empty()) {
    out +=
        "left in place: Ostrel's backup copies of the settings file (delete them when no "
        "longer needed):";
    for (const auto& backup : backups) out += " `" + fs::display_path(backup) + "`";
    out += "\n";
  }
  // This path comes from the runtime paths and not from the outcome: the pins are shared by the
  // agents, so uninstalling one of them must not be reported as removing them.
  const stdfs::path pins = mcp_proxy::servers_file_path(paths);
  if (metadata_readable(pins)) {
    out += "left in place: MCP server pins `" + fs::display_path(pins) +
           "`, used by every MCP server started through `ostrel mcp proxy`\n";
  }
  return out;
}

std::string mode_word(bool dry_run) { return dry_run ? "dry-run" : "write"; }

// What the record of created settings files says of `settings_path`.
std::optional<std::string> created_record(const config::RuntimePaths& paths,
                                          const std::optional<stdfs::path>& settings_path) {
  // No settings path means there is no key to look up. The integration then gets an empty record
  // together with the empty path, and it is left to that call to report the missing path.
  if (!settings_path) return std::nullopt;
  return created_settings::recorded_sha256(paths.config_dir, *settings_path);
}

// Writes back the outcome's value under the path the integration worked on, after an uninstall as
// well as after an install. Callers skip it on a dry run, whose outcome only describes what would
// happen, so a preview leaves the record untouched.
void keep_created_record(const config::RuntimePaths& paths,
                         const HookSettingsInstallOutcome& outcome) {
  created_settings::record_sha256(paths.config_dir, outcome.settings_path, outcome.created_sha256);
}

// Install and dry run share this layout: the mode line and the result wording tell them apart.
std::string render_install_report(const HookReportTexts& texts,
                                  const HookSettingsInstallOutcome& outcome, bool dry_run) {
  std::string out = "Ostrel " + std::string(texts.agent) + " install\n";
  out += "mode: " + mode_word(dry_run) + "\n";
  out += std::string(texts.settings_label) + ": " + outcome.settings_path.string() + "\n";
  out += "hook command: " + outcome.hook_command + "\n";
  out += "result: " + install_result_text(outcome.status_code, texts.file_noun) + "\n";
  out += "backup: " + install_backup_text(outcome) + "\n";
  out += std::string(texts.install_reload_label) + ": restart " + std::string(texts.app) +
         " if it does not reload settings automatically\n";
  out += texts.install_coverage;
  return out;
}

std::string render_uninstall_report(const config::RuntimePaths& paths, const HookReportTexts& texts,
                                    const HookSettingsInstallOutcome& outcome, bool dry_run) {
  const std::string app(texts.app);
  std::string out = "Ostrel " + std::string(texts.agent) + " uninstall\n";
  out += "mode: " + mode_word(dry_run) + "\n";
  out += std::string(texts.settings_label) + ": " + outcome.settings_path.string() + "\n";
  out += "hook command: " + outcome.hook_command + "\n";
  out += "result: " + uninstall_result_text(outcome.status_code) + "\n";
  // The flag can also be set on a dry run, where it is a forecast, hence the two wordings. The
  // line explains why a whole file goes when the coverage text promises to preserve other
  // settings.
  if (outcome.settings_file_removed) {
    out += std::string(dry_run ? "would remove" : "removed") +
           " the settings file: Ostrel created it and it held nothing else\n";
  }
  out += "backup: " + uninstall_backup_text(outcome, dry_run) + "\n";
  out += uninstall_leftovers_text(paths, outcome);
  out += "restart: restart " + app + " if it does not reload settings automatically\n";
  out +=
      "note: deleting the config and state directories (by default ~/.config/ostrel and "
      "~/.local/state/ostrel) is optional and removes local config, policy, and audit "
      "data only \u2014 it does not uninstall " +
      app + "\n";
  out += "Coverage: only Ostrel hook entries for the configured hook command are removed; other " +
         app + " settings and hooks are preserved.\n";
  return out;
}

}  // namespace

// `detection` must have been made for this same settings path and hook command. The function does
// not detect again, so a code from elsewhere would be printed beside the wrong path.
std::string render_settings_status(const config::RuntimePaths& paths, std::uint8_t detection) {
  return render_hook_status_line(paths.claude_code_settings, detection,
                                 claude_code_hook_command(paths), CLAUDE_CODE_HOOK_SETTINGS,
                                 "no settings path discovered", "settings file");
}

std::string render_codex_hooks_status(const std::optional<stdfs::path>& hooks_path,
                                      std::uint8_t detection, const std::string& hook_command) {
  return render_hook_status_line(hooks_path, detection, hook_command, CODEX_HOOK_SETTINGS,
                                 "no hooks path discovered", "hooks file");
}

// An installed managed hook settles the status, and the user's hooks file is then not mentioned.
// Otherwise the hooks file's line comes first and the managed problem follows it, for example "not
// found (p); managed hook drifted: r".
std::string render_codex_status(const AgentHookStatuses& statuses,
                                const std::string& hook_command) {
  using Kind = codex_managed::ManagedCodexStatus::Kind;
  const auto& managed = statuses.codex_managed;
  if (statuses.codex_managed_installed()) {
    return "managed hook installed (" +
           codex_managed::display_path(statuses.codex_managed_paths.requirements) + ")";
  }
  std::string out = render_codex_hooks_status(statuses.codex_hooks, statuses.codex, hook_command);
  // `managed` holds either a status or an error, so the error has to be ruled out before `kind` is
  // read. Kinds without a branch here add nothing to the line.
  if (!managed) {
    out += "; managed hook status unavailable: " + managed.error().message;
  } else if (managed->kind == Kind::Drifted) {
    out += "; managed hook drifted: " + managed->reason;
  } else if (managed->kind == Kind::Conflict) {
    out += "; managed hook conflict: " + managed->reason;
  } else if (managed->kind == Kind::ProgramMissing) {
    out += "; managed hook " + managed->reason;
  }
  return out;
}

// Works like the Codex status: an installed managed hook replaces the settings line, while a
// changed drop-in or a missing program is appended to it. Here the drop-in state is a plain value,
// so there is no error case to rule out first.
std::string render_claude_status(const config::RuntimePaths& paths,
                                 const AgentHookStatuses& statuses) {
  using Kind = claude_managed::DropInState::Kind;
  const auto& drop_in = statuses.claude_managed;
  if (statuses.claude_managed_installed()) {
    return "managed hook installed (" + fs::display_path(drop_in.path) + ")";
  }
  std::string out = render_settings_status(paths, statuses.claude_code);
  if (drop_in.kind == Kind::Changed) {
    out += "; managed drop-in `" + fs::display_path(drop_in.path) + "` changed: " + drop_in.reason;
  } else if (drop_in.kind == Kind::ProgramMissing) {
    out += "; managed hook " + drop_in.reason;
  }
  return out;
}

std::string render_qwen_hooks_status(const std::optional<stdfs::path>& settings_path,
                                     std::uint8_t detection, const std::string& hook_command) {
  return render_hook_status_line(settings_path, detection, hook_command, QWEN_CODE_HOOK_SETTINGS,
                                 "no settings path discovered", "settings file");
}

// Fails only over the audit database. Trouble with the settings file is part of the report text,
// so a missing or invalid file still gives a full status with the install snippet.
tl::expected<std::string, CommandError> render_claude_code_hook_status(
    const config::RuntimePaths& paths) {
  // Has to come before the open, since a database file cannot be created in a directory that does
  // not exist. This also means that asking for the status can create directories.
  if (auto created = audit::create_parent_directories(paths.audit_db); !created) {
    return fail<CommandError>(created.error().message);
  }
  auto store = audit::AuditStore::open(paths.audit_db);
  if (!store) {
    return fail<CommandError>("failed to open configured audit database `" +
                              paths.audit_db.string() + "`: " + store.error().message);
  }
  // Opening alone is not taken as proof that the database works. The version is read as well, and
  // only then does the report say "ok", with that version in the line.
  const auto version = store->schema_version();
  if (!version) {
    return fail<CommandError>("failed to verify audit database `" + paths.audit_db.string() +
                              "`: " + version.error().message);
  }
  const std::string command = claude_code_hook_command(paths);
  // Detected once and used for both the settings line and the hook line, so the two cannot
  // disagree if the file changes in between.
  const auto detection = hook_settings::detect_hook_settings_status(
      paths.claude_code_settings, command, CLAUDE_CODE_HOOK_SETTINGS);
  std::string out = "Ostrel Claude Code hook status\n";
  out += "hook command: " + command + "\n";
  out += "executable: " + paths.executable.string() + "\n";
  out += "config file: " + paths.config_file.string() + "\n";
  out += "policy file: " + paths.policy_file.string() + "\n";
  out += "audit database: ok (" + paths.audit_db.string() + ", schema v" +
         std::to_string(*version) + ")\n";
  out += "Claude Code settings: " + render_settings_status(paths, detection) + "\n";
  // The extra line appears only when there is a drop-in, whatever its state. With none, the
  // settings line above already says everything.
  if (const auto drop_in = claude_managed::read_drop_in(paths.system_root);
      drop_in.kind != claude_managed::DropInState::Kind::Absent) {
    // A partly filled value, just enough for `render_claude_status`. The Codex fields keep their
    // defaults, as this report has no Codex line.
    AgentHookStatuses statuses;
    statuses.claude_code = detection;
    statuses.claude_managed = drop_in;
    out += "Claude Code hook: " + render_claude_status(paths, statuses) + "\n";
  }
  out += "audit override: set OSTREL_AUDIT_DB to use a different local audit database\n";
  out += "install snippet:\n";
  out += hook_settings::render_hook_settings_snippet(command, CLAUDE_CODE_HOOK_SETTINGS) + "\n";
  out += "\n";
  out +=
      "Coverage: only Claude Code events routed through this hook are governed. Unsupported "
      "agents, direct shell commands, and child process internals are outside this MVP "
      "boundary.\n";
  return out;
}

// Cannot return an error: unlike the Claude Code status it opens no audit database, and settings
// problems end up in the text. The settings path is a parameter here and is not taken from
// `paths`.
std::string render_qwen_hook_status(const config::RuntimePaths& paths,
                                    const std::optional<stdfs::path>& qwen_settings) {
  const std::string command = qwen_hook_command(paths);
  const auto detection =
      hook_settings::detect_hook_settings_status(qwen_settings, command, QWEN_CODE_HOOK_SETTINGS);
  std::string out = "Ostrel Qwen hook status\n";
  out += "hook command: " + command + "\n";
  out += "executable: " + paths.executable.string() + "\n";
  out += "policy file: " + paths.policy_file.string() + "\n";
  out +=
      "Qwen settings file: " + render_qwen_hooks_status(qwen_settings, detection, command) + "\n";
  out += "settings override: set OSTREL_QWEN_SETTINGS to use a different settings file\n";
  out += "install snippet:\n";
  out += hook_settings::render_hook_settings_snippet(command, QWEN_CODE_HOOK_SETTINGS) + "\n";
  out += "\n";
  out +=
      "Coverage: only Qwen Code events routed through this hook are governed. This is an "
      "ask-block-prototype with local_automated_cli_tests evidence only; no live Qwen Code "
      "app validation has been recorded. Unsupported agents, direct shell commands, and "
      "child process internals are outside this MVP boundary.\n";
  return out;
}

// The created-file record is read before the install, because the integration needs the earlier
// value to work out the new one. A failed install returns before any record is touched.
tl::expected<std::string, CommandError> run_install_claude_code_command(
    const config::RuntimePaths& paths, bool dry_run) {
  const auto outcome = claude_code::install_claude_code_hook(
      paths.claude_code_settings, claude_code_hook_command(paths), dry_run,
      created_record(paths, paths.claude_code_settings));
  if (!outcome) return fail<CommandError>(outcome.error().message);
  // Recorded on every write-mode install, "already installed" included, so the
  // fingerprint always describes the sections as they stand after this command.
  if (!dry_run) {
    keep_created_record(paths, *outcome);
    // Uses the path from the outcome, which is a definite path, while the one in `paths` is
    // optional. It must run after the install, since the fingerprint describes the file as it is
    // now.
    tamper::record_hook_fingerprint(paths, kClaudeCodeIntegration, outcome->settings_path,
                                    CLAUDE_CODE_HOOK_SETTINGS);
  }
  return render_install_report(kClaudeCodeReport, *outcome, dry_run);
}

tl::expected<std::string, CommandError> run_uninstall_claude_code_command(
    const config::RuntimePaths& paths, bool dry_run) {
  // The record says whether Ostrel created this file. That is what allows the uninstall to delete
  // the whole file, and not just its entries, when nothing else is left in it.
  const auto outcome = claude_code::uninstall_claude_code_hook(
      paths.claude_code_settings, claude_code_hook_command(paths), dry_run,
      created_record(paths, paths.claude_code_settings));
  if (!outcome) return fail<CommandError>(outcome.error().message);
  if (!dry_run) {
    keep_created_record(paths, *outcome);
    // Cleared only after a successful, real uninstall, so that no fingerprint remains for hook
    // sections that were removed on purpose. After a failure or a dry run it stays.
    tamper::clear_hook_fingerprint(paths, kClaudeCodeIntegration);
  }
  return render_uninstall_report(paths, kClaudeCodeReport, *outcome, dry_run);
}

tl::expected<std::string, CommandError> run_install_qwen_command(
    const config::RuntimePaths& paths, const std::optional<stdfs::path>& qwen_settings,
    bool dry_run) {
  const auto outcome = qwen::install_qwen_hook(qwen_settings, qwen_hook_command(paths), dry_run,
                                               created_record(paths, qwen_settings));
  if (!outcome) return fail<CommandError>(outcome.error().message);
  // Only the created-file record is kept for Qwen. No hook fingerprint is recorded here, so the
  // uninstall below has none to clear.
  if (!dry_run) keep_created_record(paths, *outcome);
  return render_install_report(kQwenReport, *outcome, dry_run);
}

tl::expected<std::string, CommandError> run_uninstall_qwen_command(
    const config::RuntimePaths& paths, const std::optional<stdfs::path>& qwen_settings,
    bool dry_run) {
  // The same settings path goes to the uninstall and to the record lookup. Passing different ones
  // would let the record of one file decide whether another may be deleted.
  const auto outcome = qwen::uninstall_qwen_hook(qwen_settings, qwen_hook_command(paths), dry_run,
                                                 created_record(paths, qwen_settings));
  if (!outcome) return fail<CommandError>(outcome.error().message);
  if (!dry_run) keep_created_record(paths, *outcome);
  return render_uninstall_report(paths, kQwenReport, *outcome, dry_run);
}

}  // namespace ostrel::commands
