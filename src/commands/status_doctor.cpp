/*
 * Builds the `status` and `doctor` reports from one set of line helpers, so both describe the same
 * facts in the same words. Each report first gathers hook statuses, policy summary, audit health
 * and the protection snapshot, then appends its lines in a fixed order. Doctor adds the daemon,
 * the release integrity and a closing self-test. Problems met by the helpers become wording inside
 * the report; the one error returned to a caller is that of doctor's self-test. The helpers keep
 * no shared state and read what they need from the given paths, so the policy, for one, is loaded
 * more than once per report.
 */
#include "commands/status_doctor.hpp"

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/hook_install.hpp"
#include "decision/daemon_client.hpp"
#include "mcp/pin_store.hpp"
#include "model/fs.hpp"
#include "model/process.hpp"
#include "model/stored_time.hpp"
#include "model/text.hpp"
#include "policy/configured_policy.hpp"
#include "review/hook_commands.hpp"

namespace ostrel::commands {
namespace {

namespace stdfs = std::filesystem;

// A POSIX path is a string of bytes and need not be valid UTF-8. The lossy conversion keeps the
// report valid text, at the price that such a path is not shown exactly.
std::string display(const stdfs::path& path) { return text::to_utf8_lossy(path.native()); }

// An empty optional becomes words instead of a blank, so a reader can tell a missing path from a
// broken line.
std::string display(const std::optional<stdfs::path>& path) {
  return path ? display(*path) : "not discovered";
}

// Decides from the metadata alone and does not open the file here, so "exists" says nothing about
// whether the content is usable.
std::string file_line(const stdfs::path& path) {
  return (metadata_readable(path) ? "exists (" : "not created yet (") + display(path) + ")";
}

std::string mcp_line(const config::RuntimePaths& paths) {
  // Only the number of entries is used. With two servers the line starts "MCP proxy: 2 server(s)
  // pinned locally"; an empty list gives the other text.
  const std::size_t pinned = mcp_proxy::load_servers_file(paths).servers.size();
  if (pinned > 0) {
    return "MCP proxy: " + std::to_string(pinned) +
           " server(s) pinned locally (ostrel mcp proxy); ask-block-prototype, not cleared as "
           "supported without live validation evidence; stdio servers only (remote servers, "
           "ostrel mcp proxy --url, are not available in this build)\n";
  }
  return "MCP proxy: no servers pinned yet (ostrel mcp proxy); ask-block-prototype, not cleared "
         "as supported without live validation evidence; stdio servers only (remote servers, "
         "ostrel mcp proxy --url, are not available in this build)\n";
}

// Returns an empty string when there is nothing to warn about, so both reports can append it
// unconditionally without producing a blank line.
std::string audit_permission_line(const AuditHealthSummary& health) {
  if (!health.permission_warning) return "";
  return "audit permissions: warning: " + *health.permission_warning + "\n";
}

// Fixed text that both reports print whatever the protection state is, so that a good state is not
// read as covering these surfaces.
constexpr std::string_view kUnprotectedSurfaces =
    "not protected (known surfaces without an adapter; listed so missing coverage is visible):\n"
    "  - Cursor Agent: research only, no adapter built; IDE agent actions are not visible or "
    "governed\n"
    "  - Direct shell, git, or editor use: not governed outside supported agents and the "
    "commands started through `ostrel run`\n";

// The three hook status lines and the three hook command lines.
std::string hook_lines(const config::RuntimePaths& paths, const AgentHookStatuses& statuses) {
  // Each command is worked out once. The Codex and Qwen ones go both to the status renderer and to
  // the printed command line, so the two lines of an agent refer to the same command.
  const std::string claude = claude_code_hook_command(paths);
  const std::string codex = codex_hook_command(paths);
  const std::string qwen = qwen_hook_command(paths);
  return "Claude Code hook: " + render_claude_status(paths, statuses) +
         "\nCodex hook: " + render_codex_status(statuses, codex) +
         "\nQwen hook: " + render_qwen_hooks_status(statuses.qwen_settings, statuses.qwen, qwen) +
         "\nClaude hook command: " + claude + "\nCodex hook command: " + codex +
         "\nQwen hook command: " + qwen + "\n";
}

// Puts the daemon's state into words for doctor. `asks` comes from the caller, so this line and
// the "asks:" line of the report rest on the same reading.
std::string daemon_line(const config::RuntimePaths& paths,
                        const daemon::ApprovalChannelState& asks) {
  auto status = daemon::run_daemon_status_command(paths, std::nullopt);
  // A failed status query is reported as unknown instead of being passed on, so doctor can still
  // finish its report.
  if (!status) {
    return "unknown (" + status.error().message +
           "); local hooks retain existing approval behavior and no enforcement strength is added";
  }
  // Depends on the wording of the daemon's status text. The two words must follow each other
  // directly: "daemon: not running" does not match and falls through to the last return.
  if (status->find("daemon: running") != std::string::npos) {
    // A daemon that can ask nobody routes nothing: every ask it gets is denied.
    if (asks.kind == daemon::ApprovalChannelState::Kind::Denied) {
      return "running, but with no approval channel asks are denied; does not add enforcement "
             "strength";
    }
    return "running; routes approvals and does not add enforcement strength";
  }
  return "not running (local in-process mode; routes approvals when started and does not add "
         "enforcement strength)";
}

// The first white-space separated word that `program` prints for the executable, when
// it can be found on PATH, starts and exits with 0.
std::optional<std::string> hash_word(std::string_view program, std::vector<std::string> args) {
  const auto found = process::find_program(program);
  if (!found) return std::nullopt;
  // Both streams are captured so that the tool's output does not mix with the report on the
  // terminal; only standard output is used afterwards.
  process::RunOptions options;
  options.capture_stdout = true;
  options.capture_stderr = true;  // discarded
  const auto ran = process::run(*found, args, options);
  // Covers a program that could not be started and one that ended with an error. Output printed
  // before a failure is not taken for a hash.
  if (!ran || !ran->status.success()) return std::nullopt;
  const std::string out = text::to_utf8_lossy(ran->out);
  const std::string_view rest = text::trim_start(out);
  if (rest.empty()) return std::nullopt;
  // `sha256sum` prints the hash, then the file name: for "ab12  /bin/x" the first blank is at
  // index 4 and "ab12" is returned. Without any white space the search gives `npos` and the whole
  // text is kept.
  return std::string(rest.substr(0, rest.find_first_of(" \t\n\v\f\r")));
}

// The fallback covers a receipt that is not an object, a missing key and a value that is not a
// string. For example `{"version": 3}` yields the fallback for "version", not "3".
std::string receipt_text(const nlohmann::json& receipt, const char* key,
                         std::string_view fallback) {
  if (receipt.is_object()) {
    const auto it = receipt.find(key);
    if (it != receipt.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

}  // namespace

// The Codex and Qwen paths are asked from the configuration functions, while the others come from
// `paths`.
std::string render_diagnostic_paths(const config::RuntimePaths& paths) {
  return "executable: " + display(paths.executable) +
         "\nconfig directory: " + display(paths.config_dir) +
         "\nClaude Code settings path: " + display(paths.claude_code_settings) +
         "\nCodex hooks path: " + display(config::codex_hooks_path()) +
         "\nQwen settings path: " + display(config::qwen_settings_path()) + "\n";
}

// Returns the summary first and the source second; callers unpack the pair by position. When
// loading fails there is no loaded path to show, so the source names the configured policy file
// instead.
std::pair<std::string, std::string> render_policy_summary(const config::RuntimePaths& paths) {
  auto loaded = config::load_configured_policy(paths);
  if (!loaded) {
    return {"error (" + loaded.error().message + ")",
            "configured policy file (" + display(paths.policy_file) + ")"};
  }
  // A missing policy file still counts as "ok", because the bundled default then applies; the
  // second text tells the two cases apart.
  return {"ok " + loaded->policy.id + " " + loaded->policy.version,
          loaded->used_bundled_default ? "bundled default fallback; no local policy file found"
                                       : "local policy file (" + display(loaded->path) + ")"};
}

// Tries the current policy first and the last good one only when that fails, because the two
// failures mean different things: with a last good policy events are still decided, without one
// they pass unevaluated.
std::string render_policy_health_line(const config::RuntimePaths& paths) {
  if (config::load_configured_policy(paths)) return "loaded";
  if (const auto last_good = config::load_last_good_policy(paths)) {
    return "failed to load; warning: policy file `" + display(paths.policy_file) +
           "` is corrupt or unreadable; the last policy that loaded (`" +
           display(last_good->path) + "`, saved " +
           config::humanize_stored_timestamp(std::to_string(last_good->saved_at)) +
           ") decides routed events, which are recorded as degraded";
  }
  return "failed to load; warning: policy file `" + display(paths.policy_file) +
         "` is corrupt or unreadable; personal mode fails open and routed events are not "
         "evaluated against this policy";
}

std::string render_active_pack_line(const config::RuntimePaths& paths) {
  // The recorded pack name is used only while a policy file is present. Without one the bundled
  // default is active, and a name left in the record would describe a policy that is not in force.
  const auto pack =
      metadata_readable(paths.policy_file) ? config::read_active_pack(paths) : std::nullopt;
  if (!pack) return "active policy pack: unknown (imported, hand-edited, or default init)\n";
  return "active policy pack: " + *pack + "\n";
}

// State and steps are looked at separately. Protected without steps gives only the "next" line;
// protected with steps gives the list without the uninstall hint; any other state gives the
// heading and the hint, even when there are no steps.
std::string render_repair_section(const ProtectionSnapshot& snapshot) {
  const bool is_protected = snapshot.state == ProtectionState::Protected;
  if (snapshot.repair_steps.empty() && is_protected) {
    return "next: use Claude Code normally, then review with `ostrel events tail`; uninstall "
           "with `ostrel uninstall claude-code`\n";
  }
  std::string out = "repair:\n";
  for (std::size_t i = 0; i < snapshot.repair_steps.size(); ++i) {
    // Steps are numbered from 1 for the reader: index 0 is printed as "  1. ".
    out += "  " + std::to_string(i + 1) + ". " + snapshot.repair_steps[i] + "\n";
  }
  if (!is_protected) {
    out +=
        "uninstall: `ostrel uninstall claude-code` removes Ostrel hook entries; optionally "
        "deleting the config and state directories (by default ~/.config/ostrel and "
        "~/.local/state/ostrel) removes local config, policy, and audit data only — it does not "
        "uninstall Claude Code\n";
  }
  return out;
}

// Works through a chain of early returns, from no receipt to a full match. The word "verified" is
// given only when the computed hash equals the recorded one and the receipt names the mode
// "signature"; the weaker results say what is lacking.
std::string render_release_integrity_line(const config::RuntimePaths& paths) {
  const stdfs::path receipt_path = paths.config_dir / "install-receipt.json";
  const auto bytes = fs::read_file(receipt_path);
  // A receipt that is not valid UTF-8 is handled like an absent one, which keeps bad bytes away
  // from the parser and the report.
  if (!bytes || !text::is_valid_utf8(*bytes)) {
    return "unverified-checksum-only (no install receipt at " + display(receipt_path) +
           "; likely a local build or an install that recorded no receipt)";
  }
  // Parsing without exceptions turns broken JSON into a discarded value, so a damaged receipt
  // becomes a line of the report instead of ending the command.
  const auto receipt = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (receipt.is_discarded()) {
    return "unverified-checksum-only (install receipt at " + display(receipt_path) +
           " is unreadable; reinstall a published release to refresh it)";
  }
  // JSON that parses but is not an object, such as `[]`, gets this far too. `receipt_text` then
  // gives the empty fallback and the check for a missing hash below catches it before any program
  // is run.
  const std::string recorded = receipt_text(receipt, "binary_sha256", "");
  const std::string verify_mode = receipt_text(receipt, "verify_mode", "none");
  const std::string version = receipt_text(receipt, "version", "unknown");
  if (recorded.empty()) {
    return "unverified-checksum-only (install receipt is missing a recorded hash)";
  }
  const std::string executable = paths.executable.string();
  // The second tool is run only when the first gave no hash, which helps on systems that ship
  // `shasum` but not `sha256sum`. Both print the hash as the first word, so `hash_word` serves
  // both.
  auto computed = hash_word("sha256sum", {executable});
  if (!computed) computed = hash_word("shasum", {"-a", "256", executable});
  if (!computed) {
    return "unverified-checksum-only (sha256sum/shasum not found on this machine; cannot "
           "recompute the running binary's hash)";
  }
  // Byte for byte: a recorded hash in another case is a mismatch, not a match.
  if (*computed != recorded) {
    // Decided before the verify mode is looked at: a binary that differs from its receipt is
    // reported as failed even if the release was signature-verified when installed.
    return "verification-failed (installed binary does not match install receipt for v" + version +
           "; recorded " + recorded + ", computed " + *computed +
           "; reinstall a published release)";
  }
  if (verify_mode == "signature") {
    return "verified (installed binary matches the signature-verified SHA256SUMS entry recorded "
           "for v" +
           version + ")";
  }
  if (verify_mode == "checksum") {
    return "unverified-checksum-only (installed binary matches the install receipt for v" +
           version + ", but only checksum, not signature, was verified at install time)";
  }
  // Takes every other mode, including the "none" used when the receipt does not state one, so an
  // unfamiliar word does not raise the result above unverified.
  return "unverified-checksum-only (installed binary matches the install receipt for v" + version +
         ", but no verification was performed at install time)";
}

// Has no error path: a policy that cannot be loaded, for example, shows up as "error (…)" in its
// line and the rest is still printed.
std::string render_status(const config::RuntimePaths& paths) {
  const auto statuses = detect_agent_hook_statuses(paths);
  const auto snapshot = build_protection_snapshot(paths);
  const auto [policy_summary, policy_source] = render_policy_summary(paths);
  const auto health = summarize_audit_health(paths.audit_db);

  std::string out = "Ostrel status\nmode: local-first personal/free\n";
  out += render_diagnostic_paths(paths);
  out += "config file: " + file_line(paths.config_file) + "\n";
  out += "policy file: " + display(paths.policy_file) + "\n";
  out += hook_lines(paths, statuses);
  out += mcp_line(paths);
  out += "policy: " + policy_summary + "\n";
  out += "policy health: " + render_policy_health_line(paths) + "\n";
  out += "source: " + policy_source + "\n";
  out += render_active_pack_line(paths);
  out += "audit database: " + file_line(paths.audit_db) + "\n";
  out += "protection state: " + std::string(to_word(snapshot.state)) + "\n";
  out += "protection: " + snapshot.summary + "\n";
  out += "asks: " + daemon::approval_channel_state().summary + "\n";
  out += "audit health: " + health.message + "\n";
  // Adds a line only when there is a warning; the health message above is printed in either case.
  out += audit_permission_line(health);
  out += render_repair_section(snapshot);
  out += kUnprotectedSurfaces;
  out +=
      "coverage: supported Claude Code hook events; Codex and Qwen are ask-block-prototype only; "
      "not whole-machine or unsupported-agent enforcement\n";
  return out;
}

// Shares most lines with `render_status`, but in a different order and with the source labelled
// "policy source:", so a change to one report's layout does not carry over to the other.
tl::expected<std::string, CommandError> run_doctor_command(const config::RuntimePaths& paths) {
  const auto statuses = detect_agent_hook_statuses(paths);
  const auto [policy_summary, policy_source] = render_policy_summary(paths);
  const auto health = summarize_audit_health(paths.audit_db);
  const auto snapshot = build_protection_snapshot(paths);

  std::string out = "Ostrel doctor\n";
  out += render_diagnostic_paths(paths);
  out += "config file: " + file_line(paths.config_file) + "\n";
  out += "policy file: " + display(paths.policy_file) + "\n";
  out += "policy: " + policy_summary + "\n";
  out += "policy health: " + render_policy_health_line(paths) + "\n";
  out += "policy source: " + policy_source + "\n";
  out += render_active_pack_line(paths);
  out += "audit database: " + file_line(paths.audit_db) + "\n";
  out += hook_lines(paths, statuses);
  out += mcp_line(paths);
  out += "protection state: " + std::string(to_word(snapshot.state)) + "\n";
  out += "protection: " + snapshot.summary + "\n";
  out += "audit health: " + health.message + "\n";
  // Read once and used for the daemon line and the asks line, so the two cannot contradict each
  // other.
  const auto asks = daemon::approval_channel_state();
  out += "daemon: " + daemon_line(paths, asks) + "\n";
  out += "asks: " + asks.summary + "\n";
  out += "release integrity: " + render_release_integrity_line(paths) + "\n";
  out += audit_permission_line(health);
  out += render_repair_section(snapshot);
  out += kUnprotectedSurfaces;
  out +=
      "scope: diagnostics cover configured Ostrel hooks only; not whole-machine or "
      "unsupported-agent enforcement\n";
  // Runs last, and its failure replaces the whole report with the error: the lines built so far
  // are not returned. `run_setup_command` passes that error on, so it ends setup too.
  auto self_test = run_doctor_self_test();
  if (!self_test) return tl::unexpected(self_test.error());
  out += "\nSelf-test:\n" + *self_test;
  return out;
}

}  // namespace ostrel::commands
