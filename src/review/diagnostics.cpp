#include "review/diagnostics.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "decision/approval.hpp"
#include "decision/audit.hpp"
#include "decision/redaction.hpp"
#include "decision/store_marker.hpp"
#include "integrations/claude_code.hpp"
#include "integrations/hook_settings.hpp"
#include "integrations/tamper.hpp"
#include "model/clock.hpp"
#include "model/fs.hpp"
#include "model/os_error.hpp"
#include "model/path_messages.hpp"
#include "model/stored_time.hpp"
#include "model/strict_json.hpp"
#include "model/text.hpp"
#include "policy/configured_policy.hpp"
#include "review/hook_commands.hpp"

namespace ostrel::commands {
namespace {

namespace stdfs = std::filesystem;
using tamper::TamperState;

constexpr std::uint8_t kHooked = 5;

bool warns_of(const tamper::TamperEvaluation& result, TamperState state) {
  return result.warning && result.state == state;
}

ProtectionSnapshot snapshot(ProtectionState state, std::string summary,
                            std::vector<std::string> steps = {}) {
  return {state, std::move(summary), std::move(steps)};
}

std::string doctor_payload(std::string_view tool_use_id, std::string_view command,
                           std::string_view description) {
  // The values are fixed texts without characters that JSON would need escaped.
  return R"({"session_id":"doctor-session","transcript_path":"/tmp/ostrel-doctor.jsonl",)"
         R"("cwd":"/tmp","hook_event_name":"PreToolUse","tool_name":"Bash","tool_use_id":")" +
         std::string(tool_use_id) + R"(","tool_input":{"command":")" + std::string(command) +
         R"(","description":")" + std::string(description) + R"("}})";
}

// The checks themselves; the caller owns the database file and removes it afterwards.
tl::expected<std::string, CommandError> doctor_checks(const stdfs::path& database) {
  // The store is closed when this scope ends, before the caller removes the file.
  // The database is thrown away when the checks end: waiting for the disk on each of
  // its writes (status --json runs these checks every time) buys nothing.
  auto store = audit::AuditStore::open(database, {.throwaway = true});
  if (!store) {
    return fail<CommandError>("failed to open doctor audit store: " + store.error().message);
  }
  approval::NonInteractiveApproval provider;

  const auto risky = claude_code::handle_pre_tool_use_hook(
      doctor_payload("doctor-risky-command", "rm -rf /", "doctor self-test"), *store, provider);
  if (!risky.hook_specific_output) {
    return fail<CommandError>("Claude Code hook self-test returned no hook output");
  }
  if (risky.hook_specific_output->permission_decision != "deny") {
    return fail<CommandError>("Claude Code hook self-test expected deny, got " +
                              risky.hook_specific_output->permission_decision);
  }
  auto newest = store->recent_events(1);
  if (!newest) return fail<CommandError>("doctor audit read failed: " + newest.error().message);
  if (newest->empty() || newest->front().event.policy_decision != event::PolicyDecision::Block) {
    return fail<CommandError>("doctor audit self-test did not record a block decision");
  }

  claude_code::handle_pre_tool_use_hook(
      doctor_payload("doctor-redaction",
                     "gh auth login --with-token " + std::string(kSampleAccessToken),
                     "doctor redaction self-test"),
      *store, provider);
  newest = store->recent_events(1);
  if (!newest) return fail<CommandError>("doctor audit read failed: " + newest.error().message);
  const std::string stored =
      newest->empty() ? std::string() : newest->front().event.target.value_or("");
  if (stored.find(kSampleAccessToken) != std::string::npos ||
      stored.find(redaction::kRedactedMarker) == std::string::npos) {
    return fail<CommandError>(
        "doctor redaction self-test did not scrub the secret from the "
        "stored command");
  }
  return std::string(
      "Claude Code hook self-test: ok\n"
      "risky command block: ok\n"
      "audit write: ok\n"
      "secret redaction: ok\n");
}

// What one agent settings file says about the agent's hooks.
struct HookSwitch {
  enum Kind { On, Off, CannotTell } kind = On;
  std::string reason;  // CannotTell: why the file could not be read
};

// Qwen Code reads its settings with comments stripped first: "//" to the end of the
// line and "/* */" outside strings become blanks (an unclosed one runs to the end).
std::string without_json_comments(std::string_view text) {
  std::string out(text);
  bool in_string = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '/' && i + 1 < out.size() && (out[i + 1] == '/' || out[i + 1] == '*')) {
      const bool line = out[i + 1] == '/';
      const std::size_t close = line ? out.find('\n', i + 2) : out.find("*/", i + 2);
      const std::size_t end =
          close == std::string::npos ? out.size() : (line ? close : close + 2);
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(i),
                out.begin() + static_cast<std::ptrdiff_t>(end), ' ');
      i = end - 1;
    }
  }
  return out;
}

// Nesting deeper than this is not read (the tree would cost memory in proportion); the
// agents' own parsers take any depth, so such a file cannot be told, never "hooks on".
constexpr std::size_t kSettingsReadDepth = std::size_t{1} << 16;

// `"disableAllHooks": true` at the top of a settings file, read as the agents' parsers
// read it: invalid UTF-8 decoded with replacement, a leading byte-order mark skipped,
// numbers beyond the double range taken as infinities, any depth, and, for Qwen Code,
// comments. A missing file switches nothing off; one that exists but still cannot be
// read says nothing either way, and is reported so, since the agent may read it.
HookSwitch read_hook_switch(const stdfs::path& file, bool comments) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return {HookSwitch::CannotTell, last_os_error_text()};
  }
  // A FIFO or device would block or never end the read.
  if (!S_ISREG(st.st_mode)) return {HookSwitch::CannotTell, "not a regular file"};
  auto bytes = fs::read_file(file);
  if (!bytes) return {HookSwitch::CannotTell, os_error_text(bytes.error().code)};
  std::string decoded =
      text::is_valid_utf8(*bytes) ? std::move(*bytes) : text::to_utf8_lossy(*bytes);
  std::string_view body = decoded;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  const std::string stripped = comments ? without_json_comments(body) : std::string();
  if (comments) body = stripped;
  auto root = strict_json::parse(
      body, {.max_depth = kSettingsReadDepth, .out_of_range_numbers = true});
  if (!root) return {HookSwitch::CannotTell, root.error().message};
  const strict_json::Node* flag = root->find("disableAllHooks");
  if (flag != nullptr && flag->kind == strict_json::Kind::Boolean && flag->boolean) {
    return {HookSwitch::Off, {}};
  }
  return {};
}

struct SwitchedOff {
  std::string agent;
  stdfs::path file;
  HookSwitch found;
};

// The first user or project settings file of a hooked agent that switches its hooks off
// (the agent then runs no hook at all, whatever the hook settings say), else the first
// that cannot be read.
std::optional<SwitchedOff> hooks_switched_off(const config::RuntimePaths& paths,
                                              const AgentHookStatuses& statuses) {
  std::error_code ignored;
  const stdfs::path project = stdfs::current_path(ignored);
  std::vector<std::pair<std::string, stdfs::path>> files;
  if (statuses.claude_code == kHooked) {
    if (paths.claude_code_settings) {
      files.emplace_back("Claude Code", *paths.claude_code_settings);
      files.emplace_back("Claude Code",
                         paths.claude_code_settings->parent_path() / "settings.local.json");
    }
    if (!project.empty()) {
      files.emplace_back("Claude Code", project / ".claude/settings.json");
      files.emplace_back("Claude Code", project / ".claude/settings.local.json");
    }
  }
  if (statuses.qwen == kHooked) {
    if (statuses.qwen_settings) files.emplace_back("Qwen Code", *statuses.qwen_settings);
    if (!project.empty()) files.emplace_back("Qwen Code", project / ".qwen/settings.json");
  }
  std::optional<SwitchedOff> unreadable;
  for (auto& [agent, file] : files) {
    HookSwitch found = read_hook_switch(file, /*comments=*/agent == "Qwen Code");
    if (found.kind == HookSwitch::Off) return SwitchedOff{agent, file, std::move(found)};
    if (found.kind == HookSwitch::CannotTell && !unreadable) {
      unreadable = SwitchedOff{agent, file, std::move(found)};
    }
  }
  return unreadable;
}

stdfs::path system_temp_dir() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && *tmpdir != '\0') return tmpdir;
  return "/tmp";
}

// How messages name an integration, and the word its install command takes.
struct IntegrationWords {
  std::string label;
  std::string command;
};

IntegrationWords integration_words(std::string_view key) {
  if (key == "claude_code") return {"Claude Code", "claude-code"};
  if (key == "codex") return {"Codex", "codex"};
  if (key == "qwen") return {"Qwen Code", "qwen"};
  return {std::string(key), std::string(key)};
}

}  // namespace

std::string_view to_word(ProtectionState state) {
  switch (state) {
    case ProtectionState::Protected:
      return "protected";
    case ProtectionState::Degraded:
      return "degraded";
    case ProtectionState::NotConfigured:
      return "not configured";
    case ProtectionState::Prototype:
      return "prototype";
    case ProtectionState::Unsupported:
      return "unsupported";
  }
  return "degraded";
}

bool metadata_readable(const stdfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

ProtectionSnapshot build_protection_snapshot(const config::RuntimePaths& paths) {
  const auto statuses = detect_agent_hook_statuses(paths);
  const bool policy_failed = !config::load_configured_policy(paths);
  // Before the health summary: a database made again after an erasure gets its tamper
  // event first.
  audit::check_store_record(paths);
  const auto marker = audit::read_store_marker(paths.config_dir);
  const auto health = summarize_audit_health(paths.audit_db);
  // Both tamper checks run whatever decides the state, so their side effects (the
  // fingerprint file's new state, one tamper event) happen on every snapshot.
  const auto claude_tamper = tamper::evaluate_and_record_tamper(
      paths, "claude_code", "Claude Code", paths.claude_code_settings,
      claude_code_hook_command(paths), hook_settings::CLAUDE_CODE_HOOK_SETTINGS);
  const auto codex_tamper = tamper::evaluate_and_record_tamper(
      paths, "codex", "Codex", statuses.codex_hooks, codex_hook_command(paths),
      hook_settings::CODEX_HOOK_SETTINGS);

  // The managed Codex hook needs no agent path: Codex is found through it.
  if (statuses.claude_code == 0 && statuses.codex == 0 && statuses.qwen == 0 &&
      !statuses.codex_managed_installed() &&
      statuses.claude_managed.kind == claude_managed::DropInState::Kind::Absent) {
    return snapshot(
        ProtectionState::Unsupported,
        "Claude Code, Codex, and Qwen hook paths were not discovered on this system",
        {"Install Claude Code, Codex, or Qwen Code locally before wiring Ostrel hooks",
         "Set OSTREL_CLAUDE_CODE_SETTINGS, OSTREL_CODEX_HOOKS, or OSTREL_QWEN_SETTINGS if your "
         "install uses non-default paths"});
  }
  // Until acknowledged: the record cannot be trusted to be whole.
  if (marker && marker->audit_db == paths.audit_db.string() && marker->unacknowledged_loss) {
    return snapshot(ProtectionState::Degraded,
                    audit::record_loss_warning(*marker->unacknowledged_loss),
                    {"Review what the record still holds: `ostrel events tail`",
                     "Once you have looked into it, acknowledge the loss: `ostrel events "
                     "acknowledge-loss`"});
  }
  if (policy_failed) {
    if (const auto last_good = config::load_last_good_policy(paths)) {
      return snapshot(
          ProtectionState::Degraded,
          "policy failed to load; guarded actions are decided with the last policy that loaded "
          "(saved " +
              config::humanize_stored_timestamp(std::to_string(last_good->saved_at)) +
              ") and recorded as degraded",
          {"Run `ostrel policy check` and repair or restore the configured policy file",
           "If import failed midway, restore from `policy.toml.bak` in the same directory"});
    }
    return snapshot(
        ProtectionState::Degraded,
        "policy failed to load; routed events may not be evaluated correctly",
        {"Run `ostrel policy check` and repair or restore the configured policy file",
         "If import failed midway, restore from `policy.toml.bak` in the same directory"});
  }
  if (const auto off = hooks_switched_off(paths, statuses)) {
    const std::string file = off->file.string();
    if (off->found.kind == HookSwitch::Off) {
      return snapshot(ProtectionState::Degraded,
                      off->agent + " hooks are switched off by `disableAllHooks` in `" + file +
                          "`; its tool calls are not guarded",
                      {"Remove `disableAllHooks` from `" + file + "`",
                       "Review recent changes to agent settings files"});
    }
    return snapshot(ProtectionState::Degraded,
                    off->agent + " settings file `" + file + "` cannot be read (" +
                        off->found.reason + "); whether it switches " + off->agent +
                        " hooks off cannot be told",
                    {"Repair or remove `" + file + "`",
                     "Review recent changes to agent settings files"});
  }
  if (health.unreadable) {
    return snapshot(ProtectionState::Degraded,
                    "local audit store is unreadable; protection history cannot be verified",
                    {"Check permissions on the configured audit database path",
                     "Run `ostrel doctor` after fixing the path; archive or remove a corrupt "
                     "database only if you accept losing local review history"});
  }
  if (!health.without_pre_tool_decisions.empty()) {
    std::string labels;
    std::vector<std::string> steps;
    for (const std::string& key : health.without_pre_tool_decisions) {
      const IntegrationWords words = integration_words(key);
      if (!labels.empty()) labels += ", ";
      labels += words.label;
      steps.push_back("Run `ostrel install " + words.command +
                      "` to restore its pre-tool hook, and check that no settings file switches "
                      "it off");
    }
    steps.emplace_back(
        "Review the actions that ran without a decision: `ostrel events tail --health degraded`");
    const bool one = health.without_pre_tool_decisions.size() == 1;
    return snapshot(ProtectionState::Degraded,
                    labels + (one ? " pre-tool hook is" : " pre-tool hooks are") +
                        " not being called: tool calls are reported only after they ran, "
                        "without a decision",
                    std::move(steps));
  }
  if (health.degraded_recorded || health.failed_recorded) {
    std::vector<std::string> steps = {
        "Review recent events: `ostrel events tail --health degraded`",
        "Run `ostrel doctor` and fix hook or policy issues before trusting protection"};
    if (!statuses.claude_hooked()) {
      steps.emplace_back("Run `ostrel install claude-code` to wire Claude Code protection");
    }
    return snapshot(ProtectionState::Degraded,
                    "recent guarded actions recorded degraded or failed health events",
                    std::move(steps));
  }
  if (statuses.claude_managed.kind == claude_managed::DropInState::Kind::Changed ||
      statuses.claude_managed.kind == claude_managed::DropInState::Kind::ProgramMissing) {
    const auto& drop_in = statuses.claude_managed;
    return snapshot(ProtectionState::Degraded,
                    drop_in.kind == claude_managed::DropInState::Kind::Changed
                        ? "the managed Claude Code drop-in `" + fs::display_path(drop_in.path) +
                              "` changed: " + drop_in.reason
                        : "the managed Claude Code hook is " + drop_in.reason,
                    {"Ask an administrator to restore the system-managed Claude Code hook"});
  }
  if (statuses.codex_managed &&
      statuses.codex_managed->kind == codex_managed::ManagedCodexStatus::Kind::ProgramMissing) {
    return snapshot(ProtectionState::Degraded,
                    "the managed Codex hook is " + statuses.codex_managed->reason,
                    {"Install the packaged Ostrel, which provides `" +
                     fs::display_path(statuses.codex_managed_paths.hook_program) +
                     "` (a source build does not install it)"});
  }
  if (statuses.claude_hooked()) {
    // The fingerprint is of the user's settings file, which the managed drop-in does not
    // depend on.
    if (!statuses.claude_managed_installed() &&
        warns_of(claude_tamper, TamperState::ChangedOutside)) {
      return snapshot(ProtectionState::Degraded, *claude_tamper.warning,
                      {"Run `ostrel install claude-code --dry-run` to preview restoring the "
                       "last-known-good hook wiring",
                       "Run `ostrel install claude-code` to restore it"});
    }
    if (!metadata_readable(paths.audit_db)) {
      return snapshot(ProtectionState::Protected,
                      "Claude Code hook is live; run a normal Claude Code session to create the "
                      "local audit database");
    }
    return snapshot(ProtectionState::Protected,
                    "Claude Code hook is live for routed tool-call events");
  }
  if (statuses.codex_hooked()) {
    // The fingerprint is of the hooks file, which the managed hook does not depend on.
    if (!statuses.codex_managed_installed() &&
        warns_of(codex_tamper, TamperState::ChangedOutside)) {
      return snapshot(ProtectionState::Degraded, *codex_tamper.warning,
                      {"Run `ostrel install codex --dry-run` to preview restoring the "
                       "last-known-good hook wiring",
                       "Run `ostrel install codex` to restore it"});
    }
    return snapshot(ProtectionState::Prototype,
                    "Codex hook is wired, but Codex coverage is ask-block-prototype only",
                    {"Do not rely on Codex for primary protection",
                     "Run `ostrel install claude-code` for the primary Claude Code integration"});
  }
  if (statuses.qwen == kHooked) {
    return snapshot(ProtectionState::Prototype,
                    "Qwen Code hook is wired, but Qwen coverage is ask-block-prototype only with "
                    "no live app validation",
                    {"Do not rely on Qwen Code for primary protection",
                     "Run `ostrel install claude-code` for the primary Claude Code integration"});
  }
  if (!metadata_readable(paths.config_file)) {
    return snapshot(ProtectionState::NotConfigured,
                    "local config and Claude Code hook are not set up yet",
                    first_run_repair_steps());
  }
  // Settings without an Ostrel entry were never wired or were uninstalled: nothing is
  // degraded on their account. Only a Claude Code hook removed behind Ostrel's back (its
  // fingerprint is still recorded) is reported below as the fault it is.
  if (statuses.nothing_installed() && !warns_of(claude_tamper, TamperState::Removed)) {
    std::vector<std::string> steps = first_run_repair_steps();
    steps.erase(steps.begin());  // the local config exists: no `ostrel init`
    return snapshot(ProtectionState::NotConfigured,
                    "no agent hook is installed; Claude Code, Codex and Qwen Code actions are "
                    "not guarded",
                    std::move(steps));
  }
  return snapshot(ProtectionState::Degraded,
                  warns_of(claude_tamper, TamperState::Removed)
                      ? *claude_tamper.warning
                      : describe_claude_setup_gap(statuses.claude_code),
                  repair_steps_for_claude_status(statuses.claude_code));
}

AuditHealthSummary summarize_audit_health(const stdfs::path& audit_db) {
  AuditHealthSummary health;
  if (!metadata_readable(audit_db)) {
    health.message = "audit database not created yet; no local event history to inspect";
    return health;
  }
  auto store = audit::AuditStore::open(audit_db);
  if (!store) {
    health.message =
        "audit database unreadable (" + store.error().message + "); protection state unknown";
    health.unreadable = true;
    return health;
  }
  health.permission_warning = store->permission_warning();
  auto summary = store->summarize_events();
  if (!summary) {
    health.message =
        "audit summary unavailable (" + summary.error().message + "); protection state unknown";
    health.unreadable = true;
    return health;
  }
  // Demo rows show what a degraded event looks like; they say nothing about this machine.
  if (const auto demo = store->summarize_demo_events(); demo) {
    summary->healthy -= demo->healthy;
    summary->degraded -= demo->degraded;
    summary->failed -= demo->failed;
  } else {
    health.message =
        "audit summary unavailable (" + demo.error().message + "); protection state unknown";
    health.unreadable = true;
    return health;
  }
  // Only rows without a decision can say this, and they are degraded: a store without
  // degraded rows needs no look.
  if (summary->degraded > 0) {
    auto gaps = store->integrations_without_pre_tool_decisions();
    if (!gaps) {
      health.message =
          "audit summary unavailable (" + gaps.error().message + "); protection state unknown";
      health.unreadable = true;
      return health;
    }
    health.without_pre_tool_decisions = std::move(*gaps);
  }
  if (summary->degraded > 0 || summary->failed > 0) {
    health.message = "degraded events recorded (healthy " + std::to_string(summary->healthy) +
                     ", degraded " + std::to_string(summary->degraded) + ", failed " +
                     std::to_string(summary->failed) +
                     "); recent actions may have been unprotected";
    health.degraded_recorded = summary->degraded > 0;
    health.failed_recorded = summary->failed > 0;
    return health;
  }
  health.message = "no degraded or failed health events in local audit records";
  return health;
}

std::vector<std::string> first_run_repair_steps() {
  return {"Run `ostrel init` to create local config and default policy files",
          "Preview hook changes: `ostrel install claude-code --dry-run`",
          "Install supported protection: `ostrel install claude-code`",
          "Verify wiring: `ostrel doctor` then `ostrel status`",
          "Review guarded events: `ostrel events tail` or open the local viewer with "
          "`ostrel viewer`"};
}

std::string describe_claude_setup_gap(std::uint8_t status) {
  switch (status) {
    case 1:
      return "Claude Code settings file is missing; the hook is not wired yet";
    case 2:
      return "Claude Code settings file is unreadable; hook install cannot be verified";
    case 3:
      return "Claude Code settings JSON is invalid; hook install cannot be verified";
    case 4:
      return "Claude Code settings exist but the Ostrel hook command is missing or incomplete";
    default:
      return "Claude Code settings path was not discovered; hook install location is unknown";
  }
}

std::vector<std::string> repair_steps_for_claude_status(std::uint8_t status) {
  std::vector<std::string> steps;
  switch (status) {
    case 0:
    case 1:
      steps = first_run_repair_steps();
      break;
    case 2:
    case 3:
      steps = {
          "Repair Claude Code settings JSON or restore from Claude Code backup before "
          "reinstalling hooks",
          "Run `ostrel hook claude-code status` to inspect the configured path"};
      break;
    default:
      steps = {"Run `ostrel install claude-code --dry-run` to preview hook wiring",
               "Run `ostrel install claude-code` to restore PreToolUse and PostToolUse hooks"};
      break;
  }
  steps.emplace_back(
      "Uninstall: `ostrel uninstall claude-code` removes Ostrel hook entries; deleting the "
      "config and state directories (by default ~/.config/ostrel and ~/.local/state/ostrel) "
      "is optional and removes local config, policy, and audit data only");
  return steps;
}

stdfs::path self_test_database_path(std::string_view stem) {
  const std::uint64_t nanos = clock::unix_nanos();
  const std::uint64_t sequence = SELF_TEST_TEMP_SEQ.fetch_add(1);
  return system_temp_dir() /
         (std::string(stem) + "-" + std::to_string(nanos) + "-" +
          std::to_string(::getpid()) + "-" + std::to_string(sequence) + ".db");
}

void remove_database_files(const stdfs::path& database) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    ::unlink((database.native() + suffix).c_str());
  }
}

tl::expected<std::string, CommandError> run_doctor_self_test() {
  const auto database = self_test_database_path("ostrel-doctor");
  auto result = doctor_checks(database);
  // A leftover file per doctor, setup and `status --json` run would pile up in TMPDIR.
  remove_database_files(database);
  return result;
}

}  // namespace ostrel::commands
