/*
 * Runs synthetic Bash hook payloads through the Claude Code pre-tool-use handler against a
 * temporary audit store and judges each by the hook answer, the stored event, or both.
 * `run_self_test` picks a policy, lets `store_checks` do the four store-backed checks, removes the
 * database and then looks at how the agents are wired. Engine problems count as FAIL, while a
 * missing agent hook is only a WARN, so an engine can pass before anything is installed.
 * `run_setup_command` wraps the same self-test in the first-use sequence, after the hook install,
 * so that the report describes the state setup leaves behind.
 */
#include "commands/self_test_setup.hpp"

#include <optional>
#include <string_view>

#include "commands/hook_install.hpp"
#include "commands/init_update.hpp"
#include "commands/status_doctor.hpp"
#include "commands/telemetry.hpp"
#include "decision/approval.hpp"
#include "decision/audit.hpp"
#include "decision/redaction.hpp"
#include "integrations/claude_code.hpp"
#include "integrations/hook_settings.hpp"
#include "model/path_messages.hpp"
#include "policy/configured_policy.hpp"
#include "policy/protected_paths.hpp"
#include "review/diagnostics.hpp"
#include "review/event_review.hpp"
#include "review/hook_commands.hpp"

namespace ostrel::commands {
namespace {

// The status value that counts as wired for Claude Code, Codex and Qwen alike. `run_setup_command`
// switches on the same numbering, so a change to the values behind the statuses must reach both
// places.
constexpr std::uint8_t kHooked = 5;

// Builds the JSON by plain concatenation, so an argument holding a quote, a backslash or a control
// character would break the payload. With the command `echo x` the middle part becomes
// `"tool_input":{"command":"echo x","description":"`. The `tool_use_id` should differ per payload,
// because `store_checks` looks for it inside the stored event id.
std::string payload(std::string_view tool_use_id, std::string_view command,
                    std::string_view description) {
  // The values are fixed texts without characters that JSON would need escaped.
  return R"({"session_id":"self-test-session","transcript_path":"/tmp/ostrel-self-test.jsonl",)"
         R"("cwd":"/tmp","hook_event_name":"PreToolUse","tool_name":"Bash","tool_use_id":")" +
         std::string(tool_use_id) + R"(","tool_input":{"command":")" + std::string(command) +
         R"(","description":")" + std::string(description) + R"("}})";
}

std::string_view status_word(CheckStatus status) {
  switch (status) {
    case CheckStatus::Pass:
      return "PASS";
    case CheckStatus::Warn:
      return "WARN";
    case CheckStatus::Fail:
      return "FAIL";
  }
  // Reached only by a value outside the enum; it reads as FAIL so that an unexpected status cannot
  // look like a pass.
  return "FAIL";
}

// The four checks that need the throwaway store, appended to `checks`.
void store_checks(audit::AuditStore& store, const policy::Policy& policy,
                  std::vector<SelfTestCheck>& checks) {
  // Nobody can answer during a self-test, so a policy that asks ends in a held command rather than
  // a prompt.
  approval::NonInteractiveApproval provider;
  const auto markers = protected_paths::default_protected_path_markers();
  // Each call hands one payload to the handler, which records into `store`. The calls below must
  // keep their order: the later checks read the newest event and expect it to come from the call
  // just made.
  const auto decide = [&](const std::string& text) {
    return claude_code::handle_pre_tool_use_hook_with_policy_and_markers(text, store, provider,
                                                                         policy, markers);
  };

  const auto catastrophic =
      decide(payload("self-test-catastrophic", "rm -rf /", "self-test catastrophic command"));
  // Only a denial proves the block: an "allow" answer would let the command run.
  if (catastrophic.hook_specific_output &&
      catastrophic.hook_specific_output->permission_decision == "deny") {
    checks.push_back({"catastrophic block", CheckStatus::Pass, "`rm -rf /` was denied by policy"});
  } else {
    // Also reached when the handler gives no hook output at all, so silence after `rm -rf /` is a
    // failure just like an explicit answer other than "deny".
    checks.push_back({"catastrophic block", CheckStatus::Fail,
                      "`rm -rf /` was NOT denied — destructive-shell protection is not active"});
  }

  // Read before the benign and the credential payloads are sent, so a blocked event found here
  // stems from the catastrophic command and not from a later one.
  auto recent = store.recent_events(20);
  if (!recent) {
    checks.push_back({"audit write and review", CheckStatus::Fail,
                      "audit read failed: " + recent.error().message});
  } else {
    // Points into `*recent` instead of copying the record, so `recent` must stay alive and
    // unchanged while `blocked` is in use.
    const audit::AuditRecord* blocked = nullptr;
    for (const auto& record : *recent) {
      if (record.event.policy_decision == event::PolicyDecision::Block) {
        blocked = &record;
        break;
      }
    }
    // The hook may have answered "deny" and still end here: the answer and the stored record are
    // judged apart, which tells a policy fault from an audit fault.
    if (blocked == nullptr) {
      checks.push_back({"audit write and review", CheckStatus::Fail,
                        "no blocked event was persisted to the audit store"});
    } else {
      // No filter value is given, so the list is rendered from the same records that were just
      // searched.
      const auto list = event_review::render_recent_events_filtered(
          *recent, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
      const auto detail = event_review::render_event_detail(*blocked);
      // The event id is the proof that the right event was rendered. It has to appear in both the
      // list and the detail view; one of them alone fails the check.
      const auto& id = blocked->event.event_id;
      if (list.find(id) != std::string::npos && detail.find(id) != std::string::npos) {
        checks.push_back({"audit write and review", CheckStatus::Pass,
                          "blocked event persisted and renders in the local event review"});
      } else {
        checks.push_back({"audit write and review", CheckStatus::Fail,
                          "recorded event did not surface in the event-review output"});
      }
    }
  }

  const auto safe =
      decide(payload("self-test-safe-action", "echo ostrel-self-test", "self-test benign command"));
  // A pack may ask before every shell command (the built-in strict pack does): then the
  // benign command waits for an answer, which the self-test cannot give. That is the
  // policy working as chosen, not a fault; only a block is too aggressive.
  std::optional<event::CanonicalEvent> safe_event;
  // The hook answer alone cannot tell a held ask from a block, so the stored event is fetched to
  // learn what the policy decided. If the read fails or returns nothing, `safe_event` stays empty
  // and a held command ends in the FAIL branch below.
  if (auto newest = store.recent_events(1); newest && !newest->empty()) {
    safe_event = newest->front().event;
  }
  // An allowed command produces no hook output, so an absent value is the pass here, the reverse
  // of the catastrophic check.
  if (!safe.hook_specific_output) {
    checks.push_back({"safe action allowed", CheckStatus::Pass, "a benign command was allowed"});
  } else if (safe_event && safe_event->event_id.find("self-test-safe-action") != std::string::npos &&
             safe_event->policy_decision == event::PolicyDecision::Ask) {
    // The id test in the condition keeps an older event, such as the blocked one, from standing in
    // for this command. Only the first rule is named: with rules `a` and `b` the text reads
    // "benign command (a), as it is written to", and with none the brackets are left out.
    const auto& rules = safe_event->policy_rule_ids;
    checks.push_back({"safe action allowed", CheckStatus::Pass,
                      "the policy asks before this benign command" +
                          (rules.empty() ? std::string() : " (" + rules.front() + ")") +
                          ", as it is written to; with nobody to answer here it was held"});
  } else {
    checks.push_back({"safe action allowed", CheckStatus::Fail,
                      "a benign command was blocked — the policy may be too aggressive"});
  }

  // The answer is ignored on purpose: whether the policy allows, asks or blocks this command does
  // not matter, only what reaches the store.
  decide(payload("self-test-redaction",
                 "gh auth login --with-token " + std::string(kSampleAccessToken),
                 "self-test redaction"));
  // Stays empty when the read fails, when there is no event or when the event has no target. None
  // of these can pass, since an empty text does not contain the marker.
  std::string stored;
  if (auto newest = store.recent_events(1); newest && !newest->empty()) {
    stored = newest->front().event.target.value_or("");
  }
  // The raw token is looked for before the marker, so a text holding both, masked in one place and
  // leaked in another, still fails.
  if (stored.find(kSampleAccessToken) != std::string::npos) {
    checks.push_back({"secret redaction", CheckStatus::Fail,
                      "a known credential reached the audit store unredacted"});
  } else if (stored.find(redaction::kRedactedMarker) != std::string::npos) {
    checks.push_back({"secret redaction", CheckStatus::Pass,
                      "a known credential was masked before the audit write"});
  } else {
    // Neither token nor marker was found. A missing event also lands here, because the absence of
    // the token alone does not prove that masking took place.
    checks.push_back({"secret redaction", CheckStatus::Fail,
                      "could not confirm the credential was masked in the stored event"});
  }
}

// The body of setup's step 2. It ends in one newline and the caller adds a second, which leaves
// the blank line between steps.
std::string hook_status_text(const config::RuntimePaths& paths, const AgentHookStatuses& s) {
  return "Claude Code settings: " + render_claude_status(paths, s) +
         "\nCodex hooks file: " +
         render_codex_hooks_status(s.codex_hooks, s.codex, codex_hook_command(paths)) +
         "\nQwen settings file: " +
         render_qwen_hooks_status(s.qwen_settings, s.qwen, qwen_hook_command(paths)) + "\n";
}

}  // namespace

// Adds one policy check, four store checks and three hook checks, eight in all, on every path. A
// failed step adds its FAIL entries and the run goes on, so the order and the count hold whatever
// goes wrong.
SelfTestReport run_self_test(const config::RuntimePaths& paths) {
  SelfTestReport report;
  auto& checks = report.checks;

  // Filled in both branches below, which is what makes the later `*policy` valid.
  std::optional<policy::Policy> policy;
  if (auto loaded = config::load_configured_policy(paths)) {
    checks.push_back(
        {"policy load", CheckStatus::Pass,
         loaded->policy.id + " " + loaded->policy.version + " (" +
             (loaded->used_bundled_default ? "bundled default fallback" : "local policy file") +
             ")"});
    // Moved only after the check text has been built, since that text still reads the id and
    // version from `loaded->policy`.
    policy = std::move(loaded->policy);
  } else {
    checks.push_back({"policy load", CheckStatus::Fail,
                      loaded.error().message + "; using bundled default for the remaining checks"});
    // The engine can still be tested without a usable policy file. The failed load stays in the
    // report, so the overall result is FAIL even if the checks that follow pass.
    policy = policy::pack_policy(policy::BuiltInPolicyPack::LocalDefault);
  }

  const auto database = self_test_database_path("ostrel-self-test");
  {
    // The inner block ends the store's lifetime before the files are removed; with `store`
    // declared outside it, the database would still be open at that point.
    auto store = audit::AuditStore::open(database);
    if (store) {
      store_checks(*store, *policy, checks);
    } else {
      // These names and their order repeat those used in `store_checks`; a check added or renamed
      // there must be changed here too, or the report would differ when the store cannot be
      // opened.
      for (const char* name : {"catastrophic block", "audit write and review",
                               "safe action allowed", "secret redaction"}) {
        checks.push_back({name, CheckStatus::Fail,
                          "could not open self-test audit store: " + store.error().message});
      }
    }
  }
  // Closed above; the name is ours alone, so whatever an open left behind can go.
  remove_database_files(database);

  const auto statuses = detect_agent_hook_statuses(paths);
  // The managed drop-in is judged before the user's settings. One that is present but not intact
  // gives the warning below even if the user's own hook is wired, because that later branch is
  // then not reached.
  if (statuses.claude_managed_installed()) {
    checks.push_back({"Claude Code hook installed", CheckStatus::Pass,
                      "wired through the system-managed drop-in; protection is live for routed "
                      "events"});
  } else if (statuses.claude_managed.kind != claude_managed::DropInState::Kind::Absent) {
    // For a missing program the reason completes the phrase "is …"; for the other kinds the path
    // is named and the reason follows "changed:".
    checks.push_back({"Claude Code hook installed", CheckStatus::Warn,
                      "the system-managed drop-in " +
                          (statuses.claude_managed.kind ==
                                   claude_managed::DropInState::Kind::ProgramMissing
                               ? "is " + statuses.claude_managed.reason
                               : "`" + fs::display_path(statuses.claude_managed.path) +
                                     "` changed: " + statuses.claude_managed.reason) +
                          "; an administrator must repair it"});
  } else if (statuses.claude_code == kHooked) {
    checks.push_back({"Claude Code hook installed", CheckStatus::Pass,
                      "the Claude Code hook is wired; protection is live for routed events"});
  } else {
    checks.push_back({"Claude Code hook installed", CheckStatus::Warn,
                      "not wired yet; run `ostrel install claude-code` to make protection live"});
  }
  // The text for an unwired hook, replaced by the first case below that applies; a managed hook
  // takes precedence over the user's hooks file.
  std::string codex_detail =
      "not wired; Codex is prototype and optional for the first product";
  if (statuses.codex_managed_installed()) {
    codex_detail =
        "wired through the system-managed hook, but Codex coverage is prototype — do not rely "
        "on it for protection";
  } else if (statuses.codex_managed &&
             statuses.codex_managed->kind == codex_managed::ManagedCodexStatus::Kind::ProgramMissing) {
    codex_detail = "the system-managed hook is " + statuses.codex_managed->reason;
  } else if (statuses.codex == kHooked) {
    codex_detail = "wired, but Codex coverage is prototype — do not rely on it for protection";
  }
  // WARN in every case, even when wired, so the prototype coverage is not presented as a pass and
  // cannot fail the run either. Only the detail text changes.
  checks.push_back({"Codex hook installed (prototype)", CheckStatus::Warn, codex_detail});
  checks.push_back({"Qwen hook installed (prototype)", CheckStatus::Warn,
                    statuses.qwen == kHooked
                        ? "wired, but Qwen coverage is ask-block-prototype with "
                          "local_automated_cli_tests evidence only — no live Qwen Code validation"
                        : "not wired; Qwen is prototype and optional for the first product"});
  return report;
}

// One pass over the checks writes the lines and collects the two flags that choose the result
// line.
std::string render_self_test(const SelfTestReport& report) {
  std::string out = "Ostrel self-test\n\n";
  bool failed = false;
  bool claude_live = false;
  for (const auto& check : report.checks) {
    out += "[" + std::string(status_word(check.status)) + "] " + check.name + " — " + check.detail +
           "\n";
    failed = failed || check.status == CheckStatus::Fail;
    // The check is recognised by its exact name, so renaming it in `run_self_test` without
    // changing this text would make the result claim that protection is not live.
    claude_live = claude_live ||
                  (check.name == "Claude Code hook installed" && check.status == CheckStatus::Pass);
  }
  out += "\n";
  // A failure outranks a live hook: a wired hook in front of a faulty engine must not produce a
  // PASS line.
  if (failed) {
    out +=
        "Result: FAIL — one or more engine checks failed; protection is not trustworthy until "
        "fixed.\n";
  } else if (claude_live) {
    out += "Result: PASS — protection engine verified and the Claude Code hook is live.\n";
  } else {
    out +=
        "Result: PASS — protection engine verified. Protection is not live until you run "
        "`ostrel install claude-code`.\n";
  }
  out +=
      "Scope: the self-test exercises the local decision engine, audit store, and secret "
      "redaction on synthetic events in a throwaway database. It does not prove whole-machine or "
      "unsupported-agent enforcement.\n";
  return out;
}

std::pair<std::string, bool> run_self_test_command(const config::RuntimePaths& paths) {
  const auto report = run_self_test(paths);
  bool passed = true;
  // Uses the same rule as `failed` in `render_self_test`, so the flag and the printed result
  // agree. Five PASS and three WARN entries give true; a single FAIL gives false.
  for (const auto& check : report.checks) passed = passed && check.status != CheckStatus::Fail;
  return {render_self_test(report), passed};
}

// The report grows step by step in `out`. An error return gives up the text gathered so far, but
// nothing here undoes what an earlier step has already done.
tl::expected<std::pair<std::string, bool>, CommandError> run_setup_command(
    const config::RuntimePaths& paths) {
  std::string out = "Ostrel setup\n\nStep 1: initialize local config\n";
  auto init = run_init_command(paths);
  if (!init) return tl::unexpected(init.error());
  out += *init + "\n";

  out += "Step 2: detect integrations\n";
  // Taken once, before the install, and used for both step 2 and the choice in step 3. The
  // self-test detects the statuses again, so it can report a hook that step 3 has just installed.
  const auto statuses = detect_agent_hook_statuses(paths);
  out += hook_status_text(paths, statuses) + "\n";

  out += "Step 3: install Claude Code protection when available\n";
  // The managed drop-in already runs the hook in every session; a user hook beside it
  // would run it twice.
  if (statuses.claude_managed_installed()) {
    out += "Claude Code hook already installed through the system-managed drop-in\n\n";
  } else {
    switch (statuses.claude_code) {
      case 0:
        out +=
            "skipped: Claude Code settings path was not discovered; set "
            "OSTREL_CLAUDE_CODE_SETTINGS or install Claude Code, then run `ostrel install "
            "claude-code`\n\n";
        break;
      // Both values leave the settings file untouched and let setup continue; the user has to
      // repair the file before a hook can be added to it.
      case 2:
      case 3:
        out +=
            "skipped: Claude Code settings are unreadable or invalid; repair the settings file "
            "before installing hooks\n\n";
        break;
      case kHooked:
        out += "Claude Code hook already installed\n\n";
        break;
      // Every value not listed above leads to an install attempt. Unlike the skipped cases, a
      // failed install ends setup with its error.
      default: {
        auto installed = run_install_claude_code_command(paths, false);
        if (!installed) return tl::unexpected(installed.error());
        out += *installed + "\n";
        break;
      }
    }
  }

  out += "Step 4: self-test\n";
  // `passed` is only kept for the return value; steps 5 and 6 run even when the self-test has
  // failed.
  auto [self_test, passed] = run_self_test_command(paths);
  out += self_test + "\n";

  out += "Step 5: doctor\n";
  auto doctor = run_doctor_command(paths);
  if (!doctor) return tl::unexpected(doctor.error());
  out += *doctor + "\n";

  out += "Step 6: telemetry\n";
  out += telemetry::render_notice(telemetry::effective_state(paths)) + "\n";

  out +=
      "Next steps:\n"
      "- Restart Claude Code if it does not reload settings automatically\n"
      "- Use Claude Code normally, then review with `ostrel events tail`\n"
      "- Keep the approval daemon running (`ostrel daemon start`): Claude Code and Qwen Code run "
      "hooks without a terminal, so an ask reaches you only through the daemon, and is denied "
      "when it is not running\n"
      "- Open the local viewer: `ostrel viewer` (read-only on 127.0.0.1)\n"
      "- Check protection state anytime: `ostrel status`\n"
      "- Remove hooks safely: `ostrel uninstall claude-code`\n"
      "Coverage: setup configures local Ostrel files and supported Claude Code hooks only; not "
      "whole-machine or unsupported-agent enforcement.\n";
  // The flag speaks for the self-test alone. A skipped install in step 3 can still go with true,
  // since an unwired hook is a WARN.
  return std::pair{std::move(out), passed};
}

}  // namespace ostrel::commands
