// The client-to-server direction of the proxy and its tool-call gate.
//
// Frames from the client are relayed to the server as the text that was read; the proxy
// answers itself only frames it will not relay (oversized, not JSON, not an object),
// tools/call requests it denies, and resources/read and prompts/get requests to a
// server it does not trust. A tools/call reaches the server only when the server is
// pinned, its tool manifest is trusted (or a change is approved now) and names one of
// its tools, and the policy, the user or a fail-open rule lets it through.
//
// Runs on the main thread, beside the server-to-client relay (server_relay.hpp). The
// two share a ProxyBookkeeping, whose lock is held only for short reads and updates,
// never during I/O, a prompt or a decision.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "decision/approval.hpp"
#include "decision/audit.hpp"
#include "decision/guard_core.hpp"
#include "mcp/framing.hpp"
#include "mcp/request_ids.hpp"
#include "mcp/session.hpp"
#include "model/config.hpp"
#include "model/event.hpp"
#include "model/strict_json.hpp"
#include "policy/policy.hpp"
#include "policy/protected_paths.hpp"

namespace ostrel::mcp_proxy {

// A changed tool manifest waiting for approval at the next tools/call.
struct DriftInfo {
  std::string manifest_hash;
  std::vector<std::string> tool_names;  // manifest order
  // Its tools array as compact JSON: what the client is shown once the change is approved.
  std::optional<std::string> tools_json = std::nullopt;

  friend bool operator==(const DriftInfo&, const DriftInfo&) = default;
};

// What the two relay directions share. Every field is read and written under `mutex`.
struct ProxyBookkeeping {
  explicit ProxyBookkeeping(const PinResolution& pin);

  std::mutex mutex;
  std::vector<std::string> trusted_tool_names;
  std::string command_hash;
  std::optional<std::string> trusted_manifest_hash;
  std::optional<DriftInfo> pending_drift;
  // The tools array of the trusted manifest as last listed (or approved), as compact
  // JSON: what the client is shown in place of a listing not yet approved.
  std::optional<std::string> trusted_tools_json;
  // Requests sent to the server whose answers are awaited, by request_key: a
  // tools/list maps to nothing, a forwarded tools/call to its event id.
  std::unordered_map<std::string, std::optional<std::string>> pending_requests;
  // The tool event of the call waiting for a manifest or policy decision, if any: a
  // proxy stopped meanwhile records it.
  std::optional<event::CanonicalEvent> deciding;
  bool manifest_trusted = true;
  // A server frame that may have been a tool list went unevaluated: the next listing
  // evaluated is asked about even when it equals the trusted one.
  bool manifest_unverified = false;
  bool malformed_frame_reported = false;
  bool finalizing = false;
  bool server_output_ended = false;  // the relay thread is done; signalled on `changed`
  bool pinned = false;
  std::condition_variable changed;
};

// The values the client loop decides with. The guard holds the session's store (null
// when it could not be opened) and policy (null when it failed to load) and decides each
// call; the provider also answers the manifest questions.
struct ClientContext {
  const config::RuntimePaths& paths;
  std::string alias;
  SessionIdentity session;
  approval::ApprovalProvider& provider;
  const decision::GuardCore& guard;
};

// The decision on one tools/call.
struct ToolCallVerdict {
  event::CanonicalEvent event;         // as finally decided
  std::optional<std::string> warning;  // printed before the call is forwarded or denied
  bool forward = false;
};

// Reads frames from `input_fd` until its end, a read error, or a failed write of a
// relayed frame, then closes `server_input` (the server sees the client gone).
void client_to_server_loop(int input_fd, ServerInput& server_input, ProxyBookkeeping& bookkeeping,
                           ClientOutput& output, const ClientContext& context);

// Handles one decoded client frame; false when writing it to the server failed and the
// loop must end.
bool handle_client_frame(const std::string& text, ServerInput& server_input,
                         ProxyBookkeeping& bookkeeping, ClientOutput& output,
                         const ClientContext& context);

// Answers a client frame over the limit: with the request's id when the frame had a
// string or number one (`id_text`, from FrameReader::oversized_id), else with null.
void refuse_oversized_request(ClientOutput& output, const std::optional<std::string>& id_text);

// The id key of a request id: its compact JSON text (7, "7" and null differ).
std::string id_key(const strict_json::Node& id);

// {"error":{"code":code,"message":message},"id":null,"jsonrpc":"2.0"}
std::string protocol_error_frame(int code, std::string_view message);
void write_protocol_error(ClientOutput& output, int code, std::string_view message);

// The same error frame answering the request whose id is `id`.
std::string request_error_frame(const strict_json::Node& id, int code, std::string_view message);

// Why the proxy refuses a request between the client and a server it does not trust
// (resources/read and prompts/get from the client, any request from the server), or
// nothing when it trusts the server. Reads the bookkeeping under its lock.
std::optional<std::string_view> untrusted_server_reason(ProxyBookkeeping& bookkeeping);

// The error code of those refusals.
inline constexpr int kRefusedRequestCode = -32001;

// `summary` cut to at most 4 096 bytes on a character boundary, followed by
// "...(truncated)", when it is longer.
void cut_summary(std::string& summary);

// The blocked tool result: "Ostrel blocked this tool call: {reason}" plus
// " (rule: {ids joined by ", "})" when there are rule ids, as a result with isError.
std::string deny_frame(const strict_json::Node& id, std::string_view reason,
                       const std::vector<std::string>& rule_ids);
void deny_tool_call(ClientOutput& output, const strict_json::Node& id, std::string_view reason,
                    const std::vector<std::string>& rule_ids);

// The summary of a tools/call's params.arguments: nothing without them; for an object
// "key: value" per member in key order joined by spaces; else the rendered value. Cut
// to at most 4 096 bytes on a character boundary, followed by "...(truncated)".
std::optional<std::string> summarize_arguments(const strict_json::Node& request);

// A string's text without quotes; any other value as compact JSON.
std::string render_argument_scalar(const strict_json::Node& value);

// The tool event of one call, before any decision.
event::CanonicalEvent base_tool_event(const SessionIdentity& session, std::string_view alias,
                                      std::string_view tool_name, std::string_view command_hash,
                                      std::optional<std::string> arguments_summary);

// The call runs unprotected: decision "allow", outcome "unknown", health "degraded",
// `message` as the reason and the warning.
ToolCallVerdict degraded_fail_open_verdict(event::CanonicalEvent event, std::string message);

// Decides one tool event through the session's guard, which judges the paths that the
// call's `arguments` name: with the policy, recorded when there is a store; without it
// on the policy-failure path in personal mode, or with the fail-open verdict's reason
// when there is no store either.
ToolCallVerdict decide_tool_call(const ClientContext& context, event::CanonicalEvent event,
                                 const strict_json::Node* arguments = nullptr);

struct NameDiff {
  std::vector<std::string> added;    // in the new list's order, repeats kept
  std::vector<std::string> removed;  // in the trusted list's order

  friend bool operator==(const NameDiff&, const NameDiff&) = default;
};
NameDiff diff_tool_names(const std::vector<std::string>& trusted,
                         const std::vector<std::string>& current);

// The names joined with ", ", or "none".
std::string describe_names(const std::vector<std::string>& names);

}  // namespace ostrel::mcp_proxy
