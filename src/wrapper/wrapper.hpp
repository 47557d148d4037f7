// `ostrel run`: one command started as a recorded session. Its visible command line is
// decided like an agent's shell command before anything starts; an allowed command
// runs with the wrapper's standard streams (optionally without sensitive environment
// variables) while hang-up, interrupt and terminate are forwarded to it; "session"
// events record its start and its end. What the command does inside is not inspected.
//
// Single-threaded: run_wrapped_command installs process-wide signal handlers that stay
// for the rest of the process (see wrapper/signals.hpp).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "decision/approval.hpp"
#include "decision/audit.hpp"
#include "model/config.hpp"
#include "model/event.hpp"

namespace ostrel::wrapper {

// Who and where one run is.
struct SessionIdentity {
  std::string session_id;  // "wrap-{nanoseconds since the epoch}-{wrapper pid}"
  std::string workspace;   // canonical current directory, or "(unknown)"
  std::string agent;       // the --agent label, or "unknown-wrapped"

  friend bool operator==(const SessionIdentity&, const SessionIdentity&) = default;
};

// "wrap-{}-{}": the current time in whole nanoseconds since the Unix epoch (0 before
// it) and this process's id.
std::string fresh_session_id();

// The current directory resolved to its canonical form (the unresolved path when that
// fails) as lossy UTF-8; "(unknown)" when the current directory cannot be read.
std::string current_workspace();

// Creates the parent directory of `audit_db` and opens the store there. The error is
// the bare message of whichever step failed.
tl::expected<audit::AuditStore, std::string> open_audit_store(const config::RuntimePaths& paths);

// An event with the fields every wrapper event shares: integration "shell_wrapper",
// tool "run", the identity's agent, session and workspace, healthy, no decision yet.
event::CanonicalEvent base_event(const SessionIdentity& identity, std::string event_id,
                                 event::ActionType action_type, std::string target,
                                 event::CoverageLevel coverage);

// The "shell.command" event deciding the launch: the words joined by single spaces,
// unquoted, as its target; coverage "block".
event::CanonicalEvent launch_event(const SessionIdentity& identity,
                                   const std::vector<std::string>& command);

// A "session" event "shell_wrapper:{session}:{kind}" logged as executed and observed.
event::CanonicalEvent observe_session_event(const SessionIdentity& identity, std::string_view kind,
                                            std::string target);

// "start pid={}", with " env_removed={}" and the risk tag "env-cleaned" under --env-clean.
event::CanonicalEvent session_start_event(const SessionIdentity& identity, pid_t child_pid,
                                          bool env_clean, std::size_t removed_count);

// "end exit={} duration_s={}", or "end signal={} duration_s={}" with signal_name(signal)
// when `signaled`.
event::CanonicalEvent session_end_event(const SessionIdentity& identity, int result_code,
                                        bool signaled, int signal, std::uint64_t duration_s);

// "SIGHUP", "SIGINT", "SIGQUIT", "SIGABRT", "SIGKILL", "SIGPIPE", "SIGTERM" for those
// seven; "sig{number}" for any other.
std::string signal_name(int signal);

// Stores a session event (no evaluation data). Without a store nothing happens; a
// failed write is a warning, never an error.
void record_session_event(audit::AuditStore* store, const event::CanonicalEvent& event);

// Sets the launch event's outcome. Without a store nothing happens; a failed write is
// a warning.
void update_launch_outcome(audit::AuditStore* store, std::string_view launch_event_id,
                           event::Outcome outcome);

// The lines printed when a launch is blocked: "ostrel: launch blocked by {rules};
// nothing was executed" ("policy" without rule ids), "ostrel: {reason}" unless the
// reason is empty, and the hint about non-interactive use. Each ends with a newline.
std::string blocked_launch_lines(const std::vector<std::string>& rule_ids, std::string_view reason);

// Writes blocked_launch_lines to standard error, from a decided event or from parts.
void report_blocked_launch(const event::CanonicalEvent& event);
void report_blocked_launch_parts(const std::vector<std::string>& rule_ids, std::string_view reason);

// True for a name that usually holds a credential or points at one. Compared with ASCII
// letters upper-cased. Sensitive are names that are or end with "AUTH",
// "AUTHORIZATION", "COOKIE", "COOKIES", "CREDENTIAL", "CREDENTIALS", "JWT" or "NETRC",
// also followed by a version ("_V" and digits);
// and, among those longer than 3 bytes, names that start with "AWS_"; contain "SECRET"
// or "TOKEN"; end with "PASSWORD", "PASS", "PASSWD", "PWD" (but "OLDPWD"),
// "PASSPHRASE", "_KEY", "_SESSION", "_DSN" or "CONNECTION_STRING";
// and the bare names APIKEY, NPM_CONFIG__AUTH, DOCKER_AUTH_CONFIG,
// SLACK_WEBHOOK_URL, GOOGLE_APPLICATION_CREDENTIALS, KUBECONFIG, DOCKER_CONFIG and
// SSH_AUTH_SOCK. Only the name is looked at.
bool is_sensitive_env_name(std::string_view name);

// True for a "NAME=value" entry whose name is sensitive, or whose name ends with "_URL"
// or "_URI" (any ASCII case) and whose value is an address carrying "user:password@".
bool is_sensitive_env_entry(std::string_view entry);

// The names of the sensitive entries of `environment` ("NAME=value" entries, null-terminated like
// `environ`), in its order, except those equal byte for byte to a name in `keep`.
std::vector<std::string> env_names_to_remove(const std::vector<std::string>& keep,
                                             char* const* environment);

// The same over this process's own environment.
std::vector<std::string> env_names_to_remove(const std::vector<std::string>& keep);

// Writes "ostrel: {message}" and a newline to standard error.
void warn(std::string_view message);

// Decides, runs and records `command` (never empty). Returns the exit status: the
// child's exit code, 128 plus the signal that killed it, 126 when the launch was
// blocked (nothing started), 127 when the command could not be started, 1 when waiting
// for it failed. Never fails: every degraded step is a warning on standard error.
int run_wrapped_command(const config::RuntimePaths& paths, const std::optional<std::string>& agent,
                        bool env_clean, const std::vector<std::string>& env_keep,
                        const std::vector<std::string>& command,
                        approval::ApprovalProvider& provider);

}  // namespace ostrel::wrapper
