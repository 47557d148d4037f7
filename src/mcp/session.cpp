/*
 * Gives a proxy run its identity, builds and stores the audit events the proxy writes itself, and
 * decides at start-up whether the launch command still matches the alias's pin. Events start from
 * one common base, get their kind-specific fields from a builder, and reach the store through a
 * single recording function that tolerates a missing store. The pin check hashes the command and
 * looks the alias up in the servers file; a match only refreshes the entry, while a mismatch or a
 * missing entry goes to the user. Its result tells the caller whether the server is pinned and
 * which manifest to start from.
 */
#include "mcp/session.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "decision/guard_core.hpp"
#include "mcp/pin_store.hpp"
#include "mcp/warn.hpp"
#include "model/clock.hpp"
#include "model/text.hpp"

namespace ostrel::mcp_proxy {
namespace {

namespace stdfs = std::filesystem;
using event::CanonicalEvent;

// The fields every proxy event shares; the builders fill in the rest.
CanonicalEvent proxy_event(const SessionIdentity& session, std::string_view middle) {
  // The id joins session, kind and current nanoseconds, so events of one session differ by kind or
  // by time. Health starts as healthy; builders for other states overwrite it afterwards.
  CanonicalEvent ev;
  ev.schema_version = 1;
  ev.event_id = "mcp_proxy:" + session.session_id + ":" + std::string(middle) + ":" +
                std::to_string(current_epoch_nanos());
  ev.timestamp = event::current_timestamp();
  ev.agent_kind = session.agent;
  ev.integration = "mcp_proxy";
  ev.session_id = session.session_id;
  ev.workspace = session.workspace;
  ev.health_state = event::HealthState::Healthy;
  ev.raw_payload_redacted = true;
  return ev;
}

}  // namespace

std::uint64_t current_epoch_nanos() {
  return clock::unix_nanos();
}

// Time and process id complement each other: two proxies started in the same nanosecond differ by
// pid, and a reused pid differs by time.
std::string fresh_session_id() {
  return "mcp_proxy-" + std::to_string(current_epoch_nanos()) + "-" + std::to_string(::getpid());
}

std::string current_workspace() {
  // The error_code overloads keep a removed or unreadable directory from throwing. The same
  // variable serves both calls, so the first result must be checked before the second call
  // overwrites it.
  std::error_code error;
  const stdfs::path here = stdfs::current_path(error);
  if (error) return "(unknown)";
  const stdfs::path canonical = stdfs::canonical(here, error);
  return text::to_utf8_lossy((error ? here : canonical).native());
}

// The agent is left out of the initialiser and so keeps its default member value.
SessionIdentity new_session() { return SessionIdentity{fresh_session_id(), current_workspace()}; }

tl::expected<audit::AuditStore, std::string> open_audit_store(const config::RuntimePaths& paths) {
  auto store = decision::open_guard_store(paths.audit_db);
  // The error types differ, so the result can't be returned as it is: the message or the store is
  // moved out of it.
  if (!store) return tl::unexpected(std::move(store.error().message));
  return std::move(*store);
}

// The phase only ends up in the event id; action, outcome and the other fields are the same for a
// start and an end.
CanonicalEvent session_event(const SessionIdentity& session, std::string_view phase,
                             std::string target, event::HealthState health) {
  CanonicalEvent ev = proxy_event(session, phase);
  ev.action_type = event::ActionType::Session;
  ev.tool_name = "mcp-proxy";
  ev.target = std::move(target);
  ev.policy_decision = event::PolicyDecision::Log;
  ev.outcome = event::Outcome::Executed;
  ev.coverage_level = event::CoverageLevel::Observe;
  ev.health_state = health;
  return ev;
}

CanonicalEvent config_change_event(const SessionIdentity& session, std::string target,
                                   std::string reason,
                                   std::optional<event::UserDecision> user_decision,
                                   std::optional<event::Outcome> outcome) {
  // An absent user decision or outcome stays absent in the event, which suits changes nobody was
  // asked about.
  CanonicalEvent ev = proxy_event(session, "config");
  ev.action_type = event::ActionType::ConfigChange;
  ev.target = std::move(target);
  ev.decision_reason = std::move(reason);
  ev.policy_decision = event::PolicyDecision::Log;
  ev.user_decision = user_decision;
  ev.outcome = outcome;
  ev.coverage_level = event::CoverageLevel::Observe;
  return ev;
}

CanonicalEvent server_request_event(const SessionIdentity& session, std::string_view alias,
                                    std::string_view method,
                                    std::optional<std::string> params_summary,
                                    std::optional<std::string_view> refusal) {
  CanonicalEvent ev = proxy_event(session, "server-request");
  ev.action_type = event::ActionType::Session;
  ev.tool_name = "mcp-proxy";
  ev.target = "server=" + std::string(alias) + " request=" + std::string(method);
  ev.arguments_summary = std::move(params_summary);
  // Decision, reason and outcome all follow from whether a refusal is present, not from its text:
  // an empty refusal string still records a blocked request.
  ev.policy_decision = refusal ? event::PolicyDecision::Block : event::PolicyDecision::Log;
  if (refusal) ev.decision_reason = std::string(*refusal);
  ev.outcome = refusal ? event::Outcome::Blocked : event::Outcome::Executed;
  ev.coverage_level = event::CoverageLevel::Block;
  return ev;
}

CanonicalEvent malformed_frame_event(const SessionIdentity& session, std::string_view alias) {
  CanonicalEvent ev = proxy_event(session, "health");
  ev.action_type = event::ActionType::Health;
  ev.tool_name = "mcp-proxy";
  ev.target = "server=" + std::string(alias) + " malformed_server_frame";
  ev.decision_reason =
      "degraded protection: a server-to-client frame could not be parsed; it was relayed "
      "unevaluated";
  ev.policy_decision = event::PolicyDecision::Log;
  ev.outcome = event::Outcome::Unknown;
  ev.coverage_level = event::CoverageLevel::Observe;
  ev.health_state = event::HealthState::Degraded;
  return ev;
}

void record_event(audit::AuditStore* store, const CanonicalEvent& event) {
  // Running without a store is allowed, so callers pass their pointer on unchecked.
  if (store == nullptr) return;
  audit::AuditRecord record;
  record.event = event;
  if (auto inserted = store->insert_event(record); !inserted) {
    warn("degraded protection: audit write failed (" + inserted.error().message +
         "); this mcp proxy event was not recorded");
  }
}

// Any other kind of answer counts as a no, so a newly added kind does not approve until it is
// listed here.
bool is_approval(const approval::ApprovalResponse& response) {
  return response.kind == approval::ApprovalResponse::Kind::Approved ||
         response.kind == approval::ApprovalResponse::Kind::Scoped;
}

PinResolution resolve_server_pin(const config::RuntimePaths& paths, std::string_view alias,
                                 const std::vector<std::string>& command,
                                 approval::ApprovalProvider& provider, audit::AuditStore* store,
                                 const SessionIdentity& session) {
  // Computed before the lookup because both outcomes return it, even when the user refuses the
  // pin.
  const std::string hash = command_identity_hash(command);
  const std::string name(alias);
  const ServersFile pins = load_servers_file(paths);
  const std::uint64_t now = epoch_secs();
  const auto found = pins.servers.find(name);
  if (found != pins.servers.end() && found->second.command_hash == hash) {
    // Refreshed under the lock on a fresh read: another proxy may have changed the file
    // since, even this very pin.
    std::optional<ServerPin> confirmed;
    // If the entry was removed or re-pinned to another command since the first load, it is left
    // untouched and `confirmed` stays empty; the result then comes from the earlier snapshot.
    // Otherwise the copy carries manifest values another proxy may have just written.
    update_servers_file(paths, [&](ServersFile& file) {
      const auto pin = file.servers.find(name);
      if (pin == file.servers.end() || pin->second.command_hash != hash) return false;
      pin->second.last_confirmed_epoch_secs = now;
      confirmed = pin->second;
      return true;
    });
    const ServerPin& pin = confirmed ? *confirmed : found->second;
    // Filled by position: the literal is `pinned`, the last value `manifest_trusted`. Swapping
    // these two bools would still compile. Distrust stored in the pin thus carries over into this
    // run.
    return PinResolution{hash, pin.manifest_tool_names, pin.manifest_hash, true,
                         pin.manifest_trusted};
  }
  // An existing entry reaching this point has a different hash: a pin for hash A with a command
  // now hashing to B asks about a change, no entry asks about a first pin.
  const std::string question =
      found != pins.servers.end()
          ? "MCP server `" + name +
                "` launch command changed since it was last pinned (possible rug-pull or "
                "upgrade); re-pin it to allow tool calls?"
          : "pin MCP server `" + name + "` to its current launch command to allow tool calls?";
  return ask_and_pin(paths, alias, hash, now, provider, store, session, question);
}

PinResolution ask_and_pin(const config::RuntimePaths& paths, std::string_view alias,
                          const std::string& command_hash, std::uint64_t now,
                          approval::ApprovalProvider& provider, audit::AuditStore* store,
                          const SessionIdentity& session, const std::string& question) {
  const std::string name(alias);
  approval::ApprovalRequest request;
  request.event_id =
      "mcp_proxy:" + session.session_id + ":pin:" + std::to_string(current_epoch_nanos());
  request.agent = session.agent;
  request.session_id = session.session_id;
  request.workspace = session.workspace;
  request.action_type = event::ActionType::ConfigChange;
  request.target = "mcp-pin:" + name;
  request.effective_decision = event::PolicyDecision::Ask;
  request.reason = question;
  // Blocks until the provider answers. The file update starts only afterwards, so its lock is not
  // held while the user thinks.
  const bool approved = is_approval(provider.request_approval(request));

  if (approved) {
    // Applied to the file as it is now, under the lock: the user may have taken a while.
    update_servers_file(paths, [&](ServersFile& file) {
      // Built from scratch instead of editing the old entry, so the manifest approved for the
      // former command does not carry over to the new one.
      ServerPin pin;
      pin.command_hash = command_hash;
      pin.manifest_trusted = true;
      const auto previous = file.servers.find(name);
      // Read before the entry is replaced below. With an old pin first seen at 1000 and `now` at
      // 5000, the new one keeps 1000 and is confirmed at 5000. `now` was taken before the question
      // was asked, not when it was answered.
      pin.first_seen_epoch_secs =
          previous != file.servers.end() ? previous->second.first_seen_epoch_secs : now;
      pin.last_confirmed_epoch_secs = now;
      file.servers.insert_or_assign(name, std::move(pin));
      return true;
    });
  }
  // Written for a refusal too, with the full question in the reason, so the log shows what the
  // user was answering.
  record_event(store, config_change_event(
                          session, "mcp-pin:" + name,
                          question + " decision: " + (approved ? "approved" : "denied"),
                          approved ? event::UserDecision::Approved : event::UserDecision::Denied,
                          approved ? event::Outcome::Executed : event::Outcome::Blocked));
  // A refusal shows only in `pinned`. The manifest counts as trusted either way, since with no
  // names or hash there is nothing yet to distrust.
  return PinResolution{command_hash, {}, std::nullopt, approved, true};
}

}  // namespace ostrel::mcp_proxy
