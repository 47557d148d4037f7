/*
 * Builds the two fixed ends of the bundle as plain strings. The header first takes the protection
 * snapshot, then detects the agents' hook statuses, and turns both into a doctor summary. For each
 * agent a managed install is asked about first, and the settings file's status is worded only when
 * there is none. The footer depends on nothing but constants.
 */
#include "commands/feedback.hpp"

#include <cstdint>
#include <string_view>

#include "commands/telemetry.hpp"
#include "review/diagnostics.hpp"
#include "review/hook_commands.hpp"

namespace ostrel::feedback {
namespace {

constexpr std::string_view kFeedbackUrl = "https://ostrel.dev/feedback";

constexpr std::string_view kScopeLine =
    "\n  scope: local diagnostics only; no commands, file paths, policy content, secrets, or "
    "environment variables\n";
// The explanation that follows shows the event's target and workspace as recorded.
constexpr std::string_view kEventScopeLine =
    "\n  scope: local diagnostics and one recorded event as stored (secrets redacted), "
    "whose target and workspace may be a command and file paths; no policy content or "
    "environment variables\n";

// Status 4 is split by `own_entries`: 4 with false reads "not installed", 4 with true reads
// "partial or drifted install". The words carry no path, because the default scope line promises
// that no file paths are in the bundle.
std::string_view status_word(std::uint8_t status, bool own_entries) {
  if (status == 4 && !own_entries) return "not installed";
  switch (status) {
    case 0:
      return "not discovered";
    case 1:
      return "not found";
    case 2:
      return "unreadable";
    case 3:
      return "invalid JSON";
    case 4:
      return "partial or drifted install";
    default:
      return "hook command present";
  }
}

}  // namespace

std::string render_feedback_bundle_header(const config::RuntimePaths& paths, bool heads_event) {
  const auto snapshot = commands::build_protection_snapshot(paths);
  const auto statuses = commands::detect_agent_hook_statuses(paths);
  // `snapshot.summary` is pasted in as it stands, so its text has to keep to what the scope line
  // promises.
  return "Ostrel feedback bundle\nversion: " + std::string(telemetry::kVersion) +
         "\nos: linux\n\ndoctor summary:\n  protection state: " +
         std::string(commands::to_word(snapshot.state)) + "\n  protection: " + snapshot.summary +
         "\n  Claude Code integration: " +
         (statuses.claude_managed_installed()
              ? std::string("managed hook installed")
              : std::string(status_word(statuses.claude_code, statuses.claude_code_entries))) +
         "\n  Codex integration: " +
         (statuses.codex_managed_installed()
              ? std::string("managed hook installed")
              : std::string(status_word(statuses.codex, statuses.codex_entries))) +
         std::string(heads_event ? kEventScopeLine : kScopeLine);
}

std::string render_feedback_footer() {
  return "\nNothing in this bundle was sent anywhere; this command makes no network connections. "
         "Copy it and paste it into the feedback portal if you want to share it:\n" +
         std::string(kFeedbackUrl) + "\n";
}

}  // namespace ostrel::feedback
