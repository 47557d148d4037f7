/*
 * Handles the frames an MCP client sends, one at a time. The loop reads a frame, the handler sorts
 * it by its method, and a tools/call goes through the gate, which settles a pending manifest
 * change, checks the trust state and asks the guard before it writes to the server. Requests whose
 * answers matter are entered in the shared bookkeeping before the write, where the other direction
 * can match them. The lock is taken anew for each short step, so trust read before a question must
 * be read again after it. The remaining functions build reply frames, events and summaries.
 */
#include "mcp/client_relay.hpp"

#include <unistd.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "mcp/frame_json.hpp"
#include "mcp/pin_store.hpp"
#include "mcp/warn.hpp"
#include "model/text.hpp"

namespace ostrel::mcp_proxy {
namespace {

using strict_json::Kind;
using strict_json::Node;
using Lock = std::lock_guard<std::mutex>;

constexpr std::size_t kInputBuffer = 65'536;
// Counts the bytes kept, not the final length: the marker adds 14 more, so a cut summary has at
// most 4,110 bytes.
constexpr std::size_t kSummaryLimit = 4'096;

constexpr std::string_view kNotPinned =
    "the mcp server is not pinned; approve the one-time pin prompt to allow tool calls";
// Also the answer when the manifest is trusted but does not name the tool, or when a pinned server
// has no trusted manifest hash.
constexpr std::string_view kManifestNotApproved =
    "the tool manifest changed and the change was not approved; tool calls are denied until "
    "re-approved";

// Accepts null so that the result of find() can be passed straight in. A missing or non-string
// method therefore equals no method name.
bool is_string(const Node* node, std::string_view text) {
  return node != nullptr && node->kind == Kind::String && node->text == text;
}

// Asks about a manifest change that the server's listing raised, and applies the answer.
void ask_about_drift(ProxyBookkeeping& bookkeeping, ClientOutput& output,
                     const ClientContext& context, const DriftInfo& drift,
                     const std::vector<std::string>& trusted_names) {
  // The names may be equal while the hash differs; the question then says "added: none; removed:
  // none".
  const NameDiff diff = diff_tool_names(trusted_names, drift.tool_names);
  const std::string question = "MCP server `" + context.alias +
                               "` tool manifest changed (added: " + describe_names(diff.added) +
                               "; removed: " + describe_names(diff.removed) +
                               "); approve to trust the new manifest?";
  approval::ApprovalRequest request;
  request.event_id = "mcp_proxy:" + context.session.session_id +
                     ":manifest-drift:" + std::to_string(current_epoch_nanos());
  request.agent = context.session.agent;
  request.session_id = context.session.session_id;
  request.workspace = context.session.workspace;
  request.action_type = event::ActionType::ConfigChange;
  request.target = "mcp-manifest:" + context.alias;
  request.effective_decision = event::PolicyDecision::Ask;
  request.reason = question;
  // The user may take long to answer, so no lock is held here. The other direction can store a
  // newer pending_drift meanwhile, which the block below has to expect.
  const bool approved = is_approval(context.provider.request_approval(request));

  bool pinned = false;
  {
    // Hash, names, tools array and trust flag change under one lock, so the other thread cannot
    // see the new hash beside the old names.
    const Lock lock(bookkeeping.mutex);
    if (approved) {
      bookkeeping.trusted_manifest_hash = drift.manifest_hash;
      bookkeeping.trusted_tool_names = drift.tool_names;
      bookkeeping.trusted_tools_json = drift.tools_json;
      // The server listed the very manifest again while the user was asked: no change.
      if (bookkeeping.pending_drift &&
          bookkeeping.pending_drift->manifest_hash == bookkeeping.trusted_manifest_hash) {
        bookkeeping.pending_drift.reset();
      }
    }
    // A listing that changed again while the user was asked is a newer drift, which this
    // answer does not cover: the manifest stays untrusted until that one is approved.
    bookkeeping.manifest_trusted = approved && !bookkeeping.pending_drift;
    // Copied out because the pin file is written after the lock is released.
    pinned = bookkeeping.pinned;
  }
  // An unpinned session runs a server the user did not approve; the pin in the file, if
  // any, belongs to another command and must not take this server's manifest.
  if (approved && pinned) {
    persist_manifest(context.paths, context.alias, drift.manifest_hash, drift.tool_names, true);
  }
  // The client was shown the listing as it was trusted: it lists again to see the change.
  if (approved) {
    (void)output.write_frame(R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
  }
  // Recorded for both answers: an approval as executed, a refusal as blocked.
  record_event(
      context.guard.store(),
      config_change_event(context.session, "mcp-manifest:" + context.alias,
                          question + " decision: " + (approved ? "approved" : "denied"),
                          approved ? event::UserDecision::Approved : event::UserDecision::Denied,
                          approved ? event::Outcome::Executed : event::Outcome::Blocked));
}

// The call held as the one being decided until the decision is in, so that a proxy
// stopped meanwhile records it.
void set_deciding(ProxyBookkeeping& bookkeeping, std::optional<event::CanonicalEvent> event) {
  const Lock lock(bookkeeping.mutex);
  bookkeeping.deciding = std::move(event);
}

// Takes one tools/call through its checks in a fixed order: usable id, pending manifest change,
// trust state, guard decision, registration, write. Each failed check ends the call here, and the
// policy is not consulted for a call that fails the trust check.
void gate_tool_call(const std::string& text, const Node& request, ServerInput& server_input,
                    ProxyBookkeeping& bookkeeping, ClientOutput& output,
                    const ClientContext& context) {
  // Without an id JSON-RPC has no answer to send, so a refusal could not reach the client; the
  // frame is dropped with a warning on the proxy's side only.
  const Node* id = request.find("id");
  if (id == nullptr) {
    warn(
        "mcp proxy: dropped a tools/call request with no id (cannot be safely forwarded or "
        "denied)");
    return;
  }
  // No client pairs an answer with such an id, so its outcome could never be recorded.
  const std::optional<std::string> key = request_key(*id);
  if (!key) {
    (void)output.write_frame(
        request_error_frame(*id, -32600, "a tools/call id must be a string or a number"));
    return;
  }
  const Node* params = request.find("params");
  const Node* name = params != nullptr ? params->find("name") : nullptr;
  // A missing or non-string name becomes the empty string and is then refused by the trust check,
  // unless the trusted manifest itself lists an empty name.
  const std::string tool = name != nullptr && name->kind == Kind::String ? name->text : "";

  std::optional<DriftInfo> drift;
  std::vector<std::string> trusted_names;
  std::string command_hash;
  {
    const Lock lock(bookkeeping.mutex);
    // Taking the change out means one call asks about it, and anything found in pending_drift
    // after the question is known to be newer. After a refusal nothing is pending and the manifest
    // stays untrusted, so later calls are denied without a new question until another change is
    // stored.
    drift = std::exchange(bookkeeping.pending_drift, std::nullopt);
    if (drift) trusted_names = bookkeeping.trusted_tool_names;
    command_hash = bookkeeping.command_hash;
  }
  // Built before any question, because a proxy stopped during the manifest question needs an event
  // to record.
  event::CanonicalEvent event = base_tool_event(context.session, context.alias, tool,
                                                command_hash, summarize_arguments(request));
  if (drift) {
    set_deciding(bookkeeping, event);
    ask_about_drift(bookkeeping, output, context, *drift, trusted_names);
    set_deciding(bookkeeping, std::nullopt);
  }

  bool pinned = false;
  bool trusted = false;
  bool listed = false;
  {
    // Read only now because the question above may have changed the trust state, and the other
    // direction may have done so too.
    const Lock lock(bookkeeping.mutex);
    pinned = bookkeeping.pinned;
    trusted = bookkeeping.manifest_trusted;
    // Only a tool of the trusted manifest: a name the server never listed (or listed
    // only in a manifest nobody approved) is a change the user was not asked about.
    const std::vector<std::string>& names = bookkeeping.trusted_tool_names;
    // Without a trusted manifest hash no tool counts as listed, even if names are present.
    listed = bookkeeping.trusted_manifest_hash &&
             std::find(names.begin(), names.end(), tool) != names.end();
  }
  if (!pinned || !trusted || !listed) {
    deny_tool_call(output, *id, pinned ? kManifestNotApproved : kNotPinned, {});
    return;
  }

  const Node* arguments = params != nullptr ? params->find("arguments") : nullptr;
  // Stores a copy, so it must come before the event is moved into the decision on the next line.
  set_deciding(bookkeeping, event);
  ToolCallVerdict verdict = decide_tool_call(context, std::move(event), arguments);
  set_deciding(bookkeeping, std::nullopt);
  if (verdict.warning) warn(*verdict.warning);
  if (!verdict.forward) {
    deny_tool_call(output, *id, verdict.event.decision_reason.value_or("blocked by policy"),
                   verdict.event.policy_rule_ids);
    return;
  }
  // Registered before the write: the server's answer may be read before write() returns.
  {
    const Lock lock(bookkeeping.mutex);
    // Keeps the id of the event as decided, which the answer is matched to. If a client reuses a
    // request id, the newer call replaces the older entry.
    bookkeeping.pending_requests.insert_or_assign(*key, verdict.event.event_id);
  }
  if (server_input.write_frame(text) != 0) {
    // Unlike other frames, a lost tools/call does not end the session.
    const Lock lock(bookkeeping.mutex);
    // The lock was released during the write, so the entry may be gone or changed. It is erased
    // only if it still carries this call's event id.
    const auto entry = bookkeeping.pending_requests.find(*key);
    if (entry != bookkeeping.pending_requests.end() && entry->second == verdict.event.event_id) {
      bookkeeping.pending_requests.erase(entry);
    }
  }
}

}  // namespace

// Starts the shared state from the resolved pin. No tools array is set here, so trusted_tools_json
// stays empty until a listing or an approval fills it.
ProxyBookkeeping::ProxyBookkeeping(const PinResolution& pin)
    : trusted_tool_names(pin.manifest_tool_names),
      command_hash(pin.command_hash),
      trusted_manifest_hash(pin.manifest_hash),
      manifest_trusted(pin.manifest_trusted),
      pinned(pin.pinned) {}

// Both ways out of the loop, end of input and a failed relay write, reach the close at the end. An
// oversized frame is answered and reading goes on.
void client_to_server_loop(int input_fd, ServerInput& server_input, ProxyBookkeeping& bookkeeping,
                           ClientOutput& output, const ClientContext& context) {
  FrameReader reader(input_fd, kInputBuffer);
  std::string frame;
  for (;;) {
    const FrameReader::Status status = reader.next(frame);
    if (status == FrameReader::Status::End) break;
    if (status == FrameReader::Status::Oversized) {
      refuse_oversized_request(output, reader.oversized_id());
      continue;
    }
    // The frame's text is moved away here; the next read fills the same string again.
    if (!handle_client_frame(decode_line(std::move(frame)), server_input, bookkeeping, output,
                             context)) {
      break;
    }
  }
  server_input.close();
}

void refuse_oversized_request(ClientOutput& output, const std::optional<std::string>& id_text) {
  constexpr std::string_view kMessage =
      "request frame exceeds the 256 KiB limit and was not forwarded";
  // A client waits for the answer to its request by id; one with a null id it cannot
  // pair, and it would wait until its own time-out.
  std::optional<Node> id;
  // The id arrives as JSON text and is parsed back, so a string id "7" is answered as a string and
  // a numeric 7 as a number.
  if (id_text) id = parse_frame(*id_text);
  // Text that does not parse, or an id that is neither string nor number, falls through to the
  // answer with a null id.
  if (id && request_key(*id)) {
    (void)output.write_frame(request_error_frame(*id, -32600, kMessage));
  } else {
    write_protocol_error(output, -32600, kMessage);
  }
}

// True means "keep reading", not "forwarded": it is also returned for frames that were dropped,
// refused or denied. Only a failed write of a frame other than tools/call gives false.
bool handle_client_frame(const std::string& text, ServerInput& server_input,
                         ProxyBookkeeping& bookkeeping, ClientOutput& output,
                         const ClientContext& context) {
  // Blank lines are skipped without an answer.
  if (text::is_blank(text)) return true;
  const std::optional<Node> request = parse_frame(text);
  if (!request) {
    write_protocol_error(output, -32700, "parse error: frame is not valid JSON");
    return true;
  }
  // An array could carry a tools/call among its elements, where the method tests below would not
  // find it, so the whole batch is refused.
  if (request->kind != Kind::Object) {
    write_protocol_error(output, -32600,
                         "batch arrays and non-object JSON-RPC frames are not forwarded");
    return true;
  }
  const Node* method = request->find("method");
  if (is_string(method, "tools/call")) {
    gate_tool_call(text, *request, server_input, bookkeeping, output, context);
    return true;
  }
  if (is_string(method, "tools/list")) {
    const Node* id = request->find("id");
    // Entered before the write, since the answer may come back at once. The empty value marks a
    // listing, as opposed to a tool call with an event id. A listing without a usable id is still
    // relayed but is not entered.
    if (const std::optional<std::string> key = id != nullptr ? request_key(*id) : std::nullopt) {
      const Lock lock(bookkeeping.mutex);
      bookkeeping.pending_requests.insert_or_assign(*key, std::nullopt);
    }
  }
  // What a server serves (files, prompts, and the lists that describe them to the model)
  // reaches the client only from a server the user trusts.
  if (is_string(method, "resources/read") || is_string(method, "prompts/get") ||
      is_string(method, "resources/list") || is_string(method, "resources/templates/list") ||
      is_string(method, "prompts/list")) {
    // A refused request without an id gets no answer and is just dropped.
    if (const std::optional<std::string_view> refusal = untrusted_server_reason(bookkeeping)) {
      const Node* id = request->find("id");
      if (id != nullptr) {
        (void)output.write_frame(request_error_frame(*id, kRefusedRequestCode, *refusal));
      }
      return true;
    }
  }
  return server_input.write_frame(text) == 0;
}

// The pin is tested first, so an unpinned server gets that reason even if its manifest is
// untrusted too. The views point to string literals and stay valid after the lock is released.
std::optional<std::string_view> untrusted_server_reason(ProxyBookkeeping& bookkeeping) {
  const Lock lock(bookkeeping.mutex);
  if (!bookkeeping.pinned) return "Ostrel blocked this request: the mcp server is not pinned";
  if (!bookkeeping.manifest_trusted) {
    return "Ostrel blocked this request: the mcp server's tool manifest changed and the change "
           "was not approved";
  }
  return std::nullopt;
}

// Keys are written by hand in sorted order, matching the compact sorted form used for the id. The
// message is escaped; the id is copied as JSON, so id 7 ends the frame with
// "id":7,"jsonrpc":"2.0"}.
std::string request_error_frame(const Node& id, int code, std::string_view message) {
  std::string frame = "{\"error\":{\"code\":" + std::to_string(code) + ",\"message\":";
  strict_json::append_string(frame, message);
  frame += "},\"id\":";
  append_compact_sorted(frame, id);
  frame += ",\"jsonrpc\":\"2.0\"}";
  return frame;
}

std::string id_key(const Node& id) { return compact_sorted(id); }

std::string protocol_error_frame(int code, std::string_view message) {
  std::string frame = "{\"error\":{\"code\":" + std::to_string(code) + ",\"message\":";
  strict_json::append_string(frame, message);
  frame += "},\"id\":null,\"jsonrpc\":\"2.0\"}";
  return frame;
}

void write_protocol_error(ClientOutput& output, int code, std::string_view message) {
  (void)output.write_frame(protocol_error_frame(code, message));
}

// A refusal is a normal result with isError rather than a JSON-RPC error, which is how MCP lets
// the model read why a tool failed. With rule ids a and b the text ends in " (rule: a, b)".
std::string deny_frame(const Node& id, std::string_view reason,
                       const std::vector<std::string>& rule_ids) {
  std::string text = "Ostrel blocked this tool call: " + std::string(reason);
  if (!rule_ids.empty()) {
    text += " (rule: ";
    for (std::size_t i = 0; i < rule_ids.size(); ++i) {
      if (i > 0) text += ", ";
      text += rule_ids[i];
    }
    text += ')';
  }
  std::string frame = "{\"id\":";
  append_compact_sorted(frame, id);
  frame += ",\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":";
  strict_json::append_string(frame, text);
  frame += ",\"type\":\"text\"}],\"isError\":true}}";
  return frame;
}

void deny_tool_call(ClientOutput& output, const Node& id, std::string_view reason,
                    const std::vector<std::string>& rule_ids) {
  (void)output.write_frame(deny_frame(id, reason, rule_ids));
}

std::string render_argument_scalar(const Node& value) {
  if (value.kind == Kind::String) return value.text;
  return compact_sorted(value);
}

// Members are sorted, so the client's key order does not matter: {"b":[1,2],"a":"x"} gives "a: x
// b: [1,2]". Strings go in without quotes, other values as compact JSON.
std::optional<std::string> summarize_arguments(const Node& request) {
  const Node* params = request.find("params");
  const Node* arguments = params != nullptr ? params->find("arguments") : nullptr;
  if (arguments == nullptr) return std::nullopt;
  std::string summary;
  if (arguments->kind == Kind::Object) {
    bool first = true;
    for (const strict_json::Member* member : sorted_members(*arguments)) {
      // Past the limit the rest would only be cut off.
      if (summary.size() > kSummaryLimit) break;
      if (!first) summary += ' ';
      first = false;
      summary += member->key;
      summary += ": ";
      if (member->value.kind == Kind::String) {
        summary += member->value.text;
      } else {
        append_compact_sorted(summary, member->value);
      }
    }
  } else {
    summary = render_argument_scalar(*arguments);
  }
  // Still needed after the early stop above, since the last member added can run far past the
  // limit, as can a value that is not an object.
  cut_summary(summary);
  return summary;
}

// Steps back while the first byte to be dropped is a UTF-8 continuation byte (10xxxxxx). If a
// two-byte character sits at bytes 4,095 and 4,096, the cut moves from 4,096 to 4,095 and the
// whole character goes. Indexing at the limit is valid because shorter texts have already
// returned.
void cut_summary(std::string& summary) {
  if (summary.size() <= kSummaryLimit) return;
  std::size_t cut = kSummaryLimit;
  while (cut > 0 && (static_cast<unsigned char>(summary[cut]) & 0xC0) == 0x80) --cut;
  summary.resize(cut);
  summary += "...(truncated)";
}

event::CanonicalEvent base_tool_event(const SessionIdentity& session, std::string_view alias,
                                      std::string_view tool_name, std::string_view command_hash,
                                      std::optional<std::string> arguments_summary) {
  event::CanonicalEvent ev;
  ev.schema_version = 1;
  // The nanosecond time sets apart repeated calls of the same tool in one session; pending
  // requests are matched by this id.
  ev.event_id = "mcp_proxy:" + session.session_id + ":" + std::string(tool_name) + ":" +
                std::to_string(current_epoch_nanos());
  ev.timestamp = event::current_timestamp();
  ev.agent_kind = session.agent;
  ev.integration = "mcp_proxy";
  ev.session_id = session.session_id;
  ev.workspace = session.workspace;
  ev.action_type = event::ActionType::McpToolCall;
  ev.tool_name = std::string(tool_name);
  ev.target = "mcp://" + std::string(alias) + "/" + std::string(tool_name);
  // Only the first 12 characters of the command hash go into the tag; a shorter hash is used
  // whole.
  ev.risk_tags.push_back("mcp-pin:" + std::string(command_hash.substr(0, 12)));
  // Tested before the summary is moved into the event on the next line. The tag is absent when the
  // call had no arguments, and present for an empty arguments object.
  if (arguments_summary) ev.risk_tags.emplace_back("args:transport");
  ev.arguments_summary = std::move(arguments_summary);
  ev.coverage_level = event::CoverageLevel::Block;
  ev.health_state = event::HealthState::Healthy;
  ev.raw_payload_redacted = true;
  return ev;
}

ToolCallVerdict degraded_fail_open_verdict(event::CanonicalEvent event, std::string message) {
  event.policy_decision = event::PolicyDecision::Allow;
  event.outcome = event::Outcome::Unknown;
  event.health_state = event::HealthState::Degraded;
  // Copied here and moved only in the return, because the reason and the warning both need the
  // text.
  event.decision_reason = message;
  return ToolCallVerdict{std::move(event), std::move(message), true};
}

// The guard takes over the event and hands back the decided one, so the caller must go on with the
// verdict's event and not its own.
ToolCallVerdict decide_tool_call(const ClientContext& context, event::CanonicalEvent event,
                                 const Node* arguments) {
  decision::DecisionOutcome outcome = context.guard.decide(std::move(event), arguments);
  return ToolCallVerdict{std::move(outcome.event), std::move(outcome.warning), outcome.allowed};
}

// For trusted [a, b] and current [b, c, c] this gives added [c, c] and removed [a]. The sets hold
// views into the two argument lists, which outlive them; the results are copies.
NameDiff diff_tool_names(const std::vector<std::string>& trusted,
                         const std::vector<std::string>& current) {
  // Sets, so that a server listing thousands of tools costs no quadratic time.
  const std::unordered_set<std::string_view> trusted_set(trusted.begin(), trusted.end());
  const std::unordered_set<std::string_view> current_set(current.begin(), current.end());
  NameDiff diff;
  for (const std::string& name : current) {
    if (!trusted_set.contains(name)) diff.added.push_back(name);
  }
  for (const std::string& name : trusted) {
    if (!current_set.contains(name)) diff.removed.push_back(name);
  }
  return diff;
}

std::string describe_names(const std::vector<std::string>& names) {
  if (names.empty()) return "none";
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  return out;
}

}  // namespace ostrel::mcp_proxy
