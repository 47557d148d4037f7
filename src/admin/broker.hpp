// The privileged broker: the entry of ostrel-admin, which Polkit's pkexec starts as root
// with one action word. It proves that it runs as root for a desktop user whom Polkit
// identified, replays an interrupted disable, and then activates, stops or disables
// protection, or only confirms an authorization (its exit status is the answer).
//
// Single-threaded. Everything it learns from the system comes through a `BrokerContext`,
// which production fills from the real system and tests fill with their own values.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "admin/activation.hpp"
#include "admin/admin_error.hpp"
#include "model/admin_action.hpp"

namespace ostrel::admin {

using activation_preflight::ActivationPreflightPaths;

// The invoking user's entry in the user database: the home directory as bytes, nothing
// when the entry has none.
struct UserEntry {
  std::optional<std::string> home;
};

struct BrokerContext {
  uid_t effective_uid = 0;
  // PKEXEC_UID as bytes; nothing when it is not set.
  std::optional<std::string> pkexec_uid;
  // The user database; nothing when it has no entry for the id.
  std::function<std::optional<UserEntry>(std::uint32_t uid)> lookup_user;
  // The system paths around a home directory.
  std::function<ActivationPreflightPaths(const std::filesystem::path& home)> paths;
  // The packaged main executable whose hook commands the conformance check runs.
  std::filesystem::path conformance_executable = "/usr/libexec/ostrel/ostrel";
  // Where conformance runs make their scratch directories.
  std::filesystem::path scratch_base = "/tmp";
  activation::Host host;

  // The real system: geteuid, the environment, getpwuid, the production paths, systemctl
  // found through PATH. Reads PKEXEC_UID and nothing else of the environment.
  static BrokerContext from_system();
};

// The invoking user id in PKEXEC_UID: one or more decimal digits after at most one "+",
// at most 4294967295; nothing for any other text.
std::optional<std::uint32_t> parse_invoking_uid(std::string_view text);

// Checks the caller and the words, replays an interrupted disable and runs the action.
// Returns the text for standard output (ending in a newline) or the one error message.
tl::expected<std::string, AdminError> run_privileged_broker(const std::vector<std::string>& words,
                                                            const BrokerContext& context);

// stop, disable, uninstall, relax-policy and remember-approval. REQUIRES: the checks of
// run_privileged_broker passed.
tl::expected<std::string, AdminError> run_privileged_action(AdministrativeAction action,
                                                            const BrokerContext& context);

// Discovers the preview with the two conformance results and activates.
tl::expected<activation::ActivationReceipt, AdminError> run_privileged_activation(
    const ActivationPreflightPaths& paths, bool codex_passed, bool claude_passed,
    const activation::Host& host);

// Runs the Codex and then the Claude Code conformance check; both always run. The pair
// is (Codex passed, Claude Code passed).
std::pair<bool, bool> isolated_conformance(const BrokerContext& context);

// Runs "<conformance executable> hook <client>" as root in a fresh private scratch home
// with only HOME, CODEX_HOME, CLAUDE_CONFIG_DIR, XDG_CONFIG_HOME and XDG_STATE_HOME set,
// `payload` on its standard input and its output discarded. True only when it exits with
// 0. Refuses (false, nothing created) an executable that is not a regular root-owned file
// with an execute bit and without group or other write, or that stands in a directory
// another user may change; the file checked is the one executed (through its open
// descriptor, with the path as argv[0]). The scratch directory is removed
// whatever happens. REQUIRES: SIGPIPE ignored (ostrel-admin's main does so).
bool run_isolated_hook(std::string_view client, std::string_view payload,
                       const BrokerContext& context);

// The canned PreToolUse payloads of the two conformance runs.
inline constexpr std::string_view kCodexPayload =
    R"({"session_id":"activation-codex","cwd":"/tmp","hook_event_name":"PreToolUse","tool_name":"Bash","tool_use_id":"activation-codex","tool_input":{"command":"true"}})";
inline constexpr std::string_view kClaudePayload =
    R"({"session_id":"activation-claude","cwd":"/tmp","hook_event_name":"PreToolUse","tool_name":"Bash","tool_use_id":"activation-claude","tool_input":{"command":"true"}})";

}  // namespace ostrel::admin
