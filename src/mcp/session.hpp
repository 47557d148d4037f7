// One run of `mcp proxy`: its identity, the audit events the proxy writes itself, and
// the start-up check of the server's launch command against its pin.
//
// The session identity is built once, before anything else, and copied whole for the
// relay thread. Each thread records through its own AuditStore connection.
#pragma once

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

namespace ostrel::mcp_proxy {

struct SessionIdentity {
  std::string session_id;  // "mcp_proxy-{Unix nanoseconds}-{pid}"
  std::string workspace;   // canonical working directory, or "(unknown)"
  std::string agent = "mcp_client";

  friend bool operator==(const SessionIdentity&, const SessionIdentity&) = default;
};

// The start-up pin check's answer; seeds the proxy's shared bookkeeping.
struct PinResolution {
  std::string command_hash;  // of the command this proxy launches, whatever the answer
  std::vector<std::string> manifest_tool_names;  // empty after a new pin or a re-pin
  std::optional<std::string> manifest_hash;      // absent after a new pin or a re-pin
  bool pinned = false;
  bool manifest_trusted = true;

  friend bool operator==(const PinResolution&, const PinResolution&) = default;
};

// Unix time in nanoseconds; 0 before 1970.
std::uint64_t current_epoch_nanos();

std::string fresh_session_id();

// The working directory canonicalised (as it is when that fails), invalid UTF-8 as
// U+FFFD; "(unknown)" when it cannot be read (e.g. it was removed).
std::string current_workspace();

// A session identity for this process.
SessionIdentity new_session();

// Creates the audit database's directory and opens the store; on failure, the
// failure's message.
tl::expected<audit::AuditStore, std::string> open_audit_store(const config::RuntimePaths& paths);

// The session start or end event ("start" or "end"): action "session", tool
// "mcp-proxy", decision "log", outcome "executed", coverage "observe".
event::CanonicalEvent session_event(const SessionIdentity& session, std::string_view phase,
                                    std::string target, event::HealthState health);

// A pin or manifest decision or record: action "config.change", decision "log",
// coverage "observe", healthy.
event::CanonicalEvent config_change_event(const SessionIdentity& session, std::string target,
                                          std::string reason,
                                          std::optional<event::UserDecision> user_decision,
                                          std::optional<event::Outcome> outcome);

// A request the server sent to the client (sampling, elicitation, roots, …): action
// "session", tool "mcp-proxy", target "server={alias} request={method}", the request's
// params as the summary; coverage "block". Relayed: decision "log", outcome "executed".
// Refused (`refusal` given, as the reason): decision "block", outcome "blocked".
event::CanonicalEvent server_request_event(const SessionIdentity& session, std::string_view alias,
                                           std::string_view method,
                                           std::optional<std::string> params_summary,
                                           std::optional<std::string_view> refusal);

// The malformed-server-frame event: action "health", degraded, outcome "unknown".
event::CanonicalEvent malformed_frame_event(const SessionIdentity& session, std::string_view alias);

// Stores one event when there is a store; an insert failure is warned about
// ("degraded protection: audit write failed ({}); this mcp proxy event was not
// recorded") and otherwise ignored.
void record_event(audit::AuditStore* store, const event::CanonicalEvent& event);

// Compares the command's identity hash with the alias's pin: a match refreshes the
// pin's confirmation time and asks nothing; a changed or missing pin is asked about
// (ask_and_pin). Runs before the server starts; blocks while the user is asked.
PinResolution resolve_server_pin(const config::RuntimePaths& paths, std::string_view alias,
                                 const std::vector<std::string>& command,
                                 approval::ApprovalProvider& provider, audit::AuditStore* store,
                                 const SessionIdentity& session);

// Asks `question` about pinning `alias` to `command_hash`. An approval (once or scoped)
// writes a fresh pin without manifest, keeping the old pin's first-seen time; every
// other answer writes nothing. Records the decision as a configuration change.
PinResolution ask_and_pin(const config::RuntimePaths& paths, std::string_view alias,
                          const std::string& command_hash, std::uint64_t now,
                          approval::ApprovalProvider& provider, audit::AuditStore* store,
                          const SessionIdentity& session, const std::string& question);

// Whether a provider's answer lets the asked change happen.
bool is_approval(const approval::ApprovalResponse& response);

}  // namespace ostrel::mcp_proxy
