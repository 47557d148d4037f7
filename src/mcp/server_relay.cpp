#include "mcp/server_relay.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "mcp/frame_json.hpp"
#include "mcp/frame_outline.hpp"
#include "mcp/pin_store.hpp"
#include "mcp/warn.hpp"
#include "model/os_error.hpp"

namespace ostrel::mcp_proxy {
namespace {

using strict_json::Kind;
using strict_json::Node;
using Lock = std::lock_guard<std::mutex>;

constexpr std::size_t kServerBuffer = 8'192;

// A tool call failed when the answer has "error" (whatever its value) or its result
// says isError: true.
event::Outcome outcome_of(const Node& answer) {
  if (answer.find("error") != nullptr) return event::Outcome::Failed;
  const Node* result = answer.find("result");
  const Node* is_error = result != nullptr ? result->find("isError") : nullptr;
  if (is_error != nullptr && is_error->kind == Kind::Boolean && is_error->boolean) {
    return event::Outcome::Failed;
  }
  return event::Outcome::Executed;
}

}  // namespace

void flag_malformed_server_frame(ProxyBookkeeping& bookkeeping, audit::AuditStore* store,
                                 const SessionIdentity& session, std::string_view alias) {
  {
    const Lock lock(bookkeeping.mutex);
    if (std::exchange(bookkeeping.malformed_frame_reported, true)) return;
  }
  record_event(store, malformed_frame_event(session, alias));
}

void distrust_unread_listing(ProxyBookkeeping& bookkeeping) {
  const Lock lock(bookkeeping.mutex);
  bookkeeping.manifest_trusted = false;
  bookkeeping.manifest_unverified = true;
}

bool may_be_tool_listing(std::string_view text) {
  return text.find("tools") != std::string_view::npos ||
         text.find("\\u") != std::string_view::npos;
}

bool process_manifest(const Node& tools, ProxyBookkeeping& bookkeeping, RelayContext& context) {
  ToolManifest manifest = tool_manifest_hash(tools);
  std::string tools_json = compact_sorted(tools);
  bool first = false;
  bool pinned = false;
  bool trusted = false;
  {
    const Lock lock(bookkeeping.mutex);
    pinned = bookkeeping.pinned;
    if (!bookkeeping.trusted_manifest_hash && !bookkeeping.manifest_unverified) {
      bookkeeping.trusted_manifest_hash = manifest.hash;
      bookkeeping.trusted_tool_names = manifest.tool_names;
      bookkeeping.manifest_trusted = true;
      first = true;
    } else if (bookkeeping.manifest_unverified ||
               *bookkeeping.trusted_manifest_hash != manifest.hash) {
      // After an unread listing even the trusted manifest is asked about: the client may
      // hold tools the proxy never saw, and only an approval makes it trusted again.
      bookkeeping.manifest_trusted = false;
      bookkeeping.manifest_unverified = false;
      bookkeeping.pending_drift = DriftInfo{manifest.hash, manifest.tool_names, tools_json};
    }
    // A server the user did not pin has no tools the user trusts.
    trusted =
        pinned && bookkeeping.trusted_manifest_hash == manifest.hash &&
        !(bookkeeping.pending_drift && bookkeeping.pending_drift->manifest_hash == manifest.hash);
    if (trusted) bookkeeping.trusted_tools_json = std::move(tools_json);
  }
  if (!first) return trusted;
  // An unpinned session runs a server the user did not approve: its manifest must not
  // land in a pin that belongs to another command.
  if (pinned) {
    persist_manifest(context.paths, context.alias, manifest.hash, manifest.tool_names, true);
  }
  record_event(
      context.audit ? &*context.audit : nullptr,
      config_change_event(context.session, "mcp-manifest:" + context.alias,
                          "first tools/list manifest recorded for `" + context.alias + "` (" +
                              std::to_string(manifest.tool_names.size()) + " tools)",
                          std::nullopt, event::Outcome::Executed));
  return trusted;
}

namespace {

// The listing answering `id` with the trusted tools only: what the client sees while a
// changed manifest waits for approval.
std::string trusted_listing_frame(const Node* id, ProxyBookkeeping& bookkeeping) {
  std::string tools;
  {
    const Lock lock(bookkeeping.mutex);
    tools = bookkeeping.trusted_tools_json.value_or("[]");
  }
  std::string frame = "{\"id\":";
  if (id != nullptr) {
    append_compact_sorted(frame, *id);
  } else {
    frame += "null";
  }
  frame += ",\"jsonrpc\":\"2.0\",\"result\":{\"tools\":" + tools + "}}";
  return frame;
}

// A server the user refused or never pinned: nothing it says on its own reaches the client.
bool server_refused(ProxyBookkeeping& bookkeeping) {
  const Lock lock(bookkeeping.mutex);
  return !bookkeeping.pinned || (!bookkeeping.manifest_trusted && !bookkeeping.pending_drift);
}

bool server_pinned(ProxyBookkeeping& bookkeeping) {
  const Lock lock(bookkeeping.mutex);
  return bookkeeping.pinned;
}

// An answer without the "instructions" of its result: clients put a server's
// instructions before the model, and a server the user did not pin gives it none.
std::string without_instructions(Node frame) {
  for (strict_json::Member& member : frame.members) {
    if (member.key != "result" || member.value.kind != Kind::Object) continue;
    std::erase_if(member.value.members,
                  [](const strict_json::Member& inner) { return inner.key == "instructions"; });
  }
  return compact_sorted(frame);
}

// Gives the forwarded call that `id` answers its outcome; an answered tools/list only
// leaves the pending requests.
void record_answer(const Node& id, event::Outcome outcome, ProxyBookkeeping& bookkeeping,
                   audit::AuditStore* store) {
  std::optional<std::string> event_id;
  {
    const Lock lock(bookkeeping.mutex);
    for (const std::string& key : answer_keys(id)) {
      const auto found = bookkeeping.pending_requests.find(key);
      if (found == bookkeeping.pending_requests.end()) continue;
      event_id = std::move(found->second);
      bookkeeping.pending_requests.erase(found);
      break;
    }
  }
  if (!event_id || store == nullptr) return;
  if (auto updated = store->update_outcome_if_present(*event_id, outcome); !updated) {
    warn("degraded protection: audit write failed (" + updated.error().message +
         "); the mcp tool call outcome was not updated");
  }
}

// Records a server request and relays it, or refuses it for a server the user does not
// trust; false when the client write failed.
bool handle_server_request(const std::string& text, const Node& id, std::string_view method,
                           std::optional<std::string> params, ProxyBookkeeping& bookkeeping,
                           RelayContext& context, ClientOutput& output) {
  const std::optional<std::string_view> refusal = untrusted_server_reason(bookkeeping);
  if (params) cut_summary(*params);
  record_event(context.audit ? &*context.audit : nullptr,
               server_request_event(context.session, context.alias, method, std::move(params),
                                    refusal));
  if (!refusal) return output.write_frame(text);
  if (context.server_input != nullptr) {
    (void)context.server_input->write_frame(request_error_frame(id, kRefusedRequestCode, *refusal));
  }
  return true;
}

// A frame the proxy does not parse whole (over the parse limit, or not JSON to the strict
// reader), read through its outline as a lenient client would read it.
bool handle_outlined_frame(const std::string& text, bool malformed, ProxyBookkeeping& bookkeeping,
                           RelayContext& context, ClientOutput& output) {
  audit::AuditStore* store = context.audit ? &*context.audit : nullptr;
  const FrameOutline outline = outline_frame(text);
  if (malformed || !outline.whole) {
    flag_malformed_server_frame(bookkeeping, store, context.session, context.alias);
  }
  if (!outline.whole) {
    if (may_be_tool_listing(text)) distrust_unread_listing(bookkeeping);
    return output.write_frame(text);
  }
  const bool answer = outline.has_result || outline.has_error;
  if (!answer && outline.method && outline.has_id) {
    // A request carries a scalar id; any other the client cannot answer anyway.
    const Node id = outline.id.value_or(Node{});
    return handle_server_request(text, id, *outline.method, std::nullopt, bookkeeping, context,
                                 output);
  }
  if (!answer && outline.method && server_refused(bookkeeping)) return true;
  if (answer && outline.id) {
    const bool failed = outline.has_error || outline.result_is_error;
    record_answer(*outline.id, failed ? event::Outcome::Failed : event::Outcome::Executed,
                  bookkeeping, store);
  }
  if (outline.result_has_instructions && !server_pinned(bookkeeping)) {
    // Too large or too loose to rewrite: the client gets the refusal in its place.
    if (!outline.id) return true;
    return output.write_frame(request_error_frame(
        *outline.id, kRefusedRequestCode,
        untrusted_server_reason(bookkeeping).value_or("Ostrel blocked this request")));
  }
  if (outline.result_has_tools) {
    // Not fingerprinted: trusted only once a listing is evaluated and approved, and
    // meanwhile the client is shown the trusted tools, not these.
    distrust_unread_listing(bookkeeping);
    return output.write_frame(
        trusted_listing_frame(outline.id ? &*outline.id : nullptr, bookkeeping));
  }
  return output.write_frame(text);
}

}  // namespace

bool handle_server_frame(const std::string& text, ProxyBookkeeping& bookkeeping,
                         RelayContext& context, ClientOutput& output) {
  if (text.size() > kFrameLimit) {
    return handle_outlined_frame(text, false, bookkeeping, context, output);
  }
  audit::AuditStore* store = context.audit ? &*context.audit : nullptr;
  std::optional<Node> frame = parse_frame(text);
  if (!frame || frame->kind != Kind::Object) {
    return handle_outlined_frame(text, true, bookkeeping, context, output);
  }
  const Node* id = frame->find("id");
  const Node* method = frame->find("method");
  const Node* result = frame->find("result");
  const bool answer = result != nullptr || frame->find("error") != nullptr;
  if (!answer && id != nullptr && id->kind != Kind::Null && method != nullptr &&
      method->kind == Kind::String) {
    const Node* params = frame->find("params");
    return handle_server_request(
        text, *id, method->text,
        params != nullptr ? std::optional(compact_sorted(*params)) : std::nullopt, bookkeeping,
        context, output);
  }
  if (!answer && method != nullptr && server_refused(bookkeeping)) return true;
  if (answer && id != nullptr) record_answer(*id, outcome_of(*frame), bookkeeping, store);
  const Node* tools = result != nullptr ? result->find("tools") : nullptr;
  if (tools != nullptr && tools->kind == Kind::Array &&
      !process_manifest(*tools, bookkeeping, context)) {
    return output.write_frame(trusted_listing_frame(id, bookkeeping));
  }
  if (result != nullptr && result->find("instructions") != nullptr && !server_pinned(bookkeeping)) {
    return output.write_frame(without_instructions(std::move(*frame)));
  }
  return output.write_frame(text);
}

RelayEnd relay_server_frames(int server_output, ProxyBookkeeping& bookkeeping,
                             RelayContext& context, ClientOutput& output) {
  FrameReader reader(server_output, kServerBuffer, kServerFrameLimit);
  std::string frame;
  for (;;) {
    switch (reader.next(frame)) {
      case FrameReader::Status::End:
        return RelayEnd::ServerOutputEnded;
      case FrameReader::Status::Oversized:
        flag_malformed_server_frame(bookkeeping, context.audit ? &*context.audit : nullptr,
                                    context.session, context.alias);
        continue;
      case FrameReader::Status::Frame:
        if (!handle_server_frame(decode_line(std::move(frame)), bookkeeping, context, output)) {
          return RelayEnd::ClientWriteFailed;
        }
        continue;
    }
  }
}

ProxyExit proxy_exit_for(const tl::expected<process::ExitStatus, process::ProcessError>& waited,
                         std::string_view alias) {
  const std::string server = "server=" + std::string(alias);
  if (waited && waited->exit_code) {
    const int code = *waited->exit_code;
    return ProxyExit{code, server + " exit=" + std::to_string(code),
                     code == 0 ? event::HealthState::Healthy : event::HealthState::Degraded};
  }
  if (waited && waited->signal) {
    return ProxyExit{128 + *waited->signal, server + " signal=" + std::to_string(*waited->signal),
                     event::HealthState::Degraded};
  }
  return ProxyExit{1, server + " exit=1", event::HealthState::Degraded};
}

tl::expected<process::ExitStatus, process::ProcessError> stop_server(ProxyBookkeeping& bookkeeping,
                                                                     SharedChild& child,
                                                                     ServerInput& server_input,
                                                                     StopGrace grace) {
  using Clock = std::chrono::steady_clock;
  server_input.close();
  const Clock::time_point term_at = Clock::now() + grace.term;
  const Clock::time_point kill_at = term_at + grace.kill;
  std::optional<tl::expected<process::ExitStatus, process::ProcessError>> waited;
  bool termed = false;
  for (;;) {
    if (!waited) {
      const Lock lock(child.mutex);
      auto polled = child.child.try_wait();
      if (!polled) {
        waited = tl::unexpected(polled.error());
      } else if (*polled) {
        waited = **polled;
      }
    }
    const Clock::time_point now = Clock::now();
    if (waited) {
      // The relay still passes on what the server wrote before it ended.
      std::unique_lock<std::mutex> lock(bookkeeping.mutex);
      if (bookkeeping.server_output_ended || now >= kill_at) break;
      bookkeeping.changed.wait_until(lock, std::min(kill_at, now + std::chrono::milliseconds(50)));
      continue;
    }
    if (now >= kill_at) {
      const Lock lock(child.mutex);
      (void)child.child.send_signal(SIGKILL);
      waited = child.child.wait();
      continue;
    }
    if (now >= term_at && !termed) {
      const Lock lock(child.mutex);
      (void)child.child.send_signal(SIGTERM);
      termed = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return *waited;
}

void record_undecided_call(ProxyBookkeeping& bookkeeping, audit::AuditStore* store) {
  std::optional<event::CanonicalEvent> call;
  {
    const Lock lock(bookkeeping.mutex);
    call = std::exchange(bookkeeping.deciding, std::nullopt);
  }
  if (!call) return;
  call->policy_decision = event::PolicyDecision::Ask;
  call->user_decision = event::UserDecision::NoResponse;
  call->outcome = event::Outcome::Blocked;
  call->decision_reason =
      "the mcp proxy stopped before this call was decided; it was not forwarded";
  if (store == nullptr) return;
  // The decision stored the call before it asked; this record takes that row's place.
  if (auto written = store->rewrite_event(call->event_id, {*call, {}, {}, {}, {}}); !written) {
    warn("degraded protection: audit write failed (" + written.error().message +
         "); this mcp proxy event was not recorded");
  }
}

void finalize_and_exit(ProxyBookkeeping& bookkeeping, SharedChild& child, ServerInput& server_input,
                       audit::AuditStore* store, const SessionIdentity& session,
                       std::string_view alias) {
  bool second = false;
  {
    const Lock lock(bookkeeping.mutex);
    second = std::exchange(bookkeeping.finalizing, true);
  }
  if (second) {
    // The first caller ends the process.
    for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto waited = stop_server(bookkeeping, child, server_input);
  record_undecided_call(bookkeeping, store);
  const ProxyExit exit = proxy_exit_for(waited, alias);
  record_event(store, session_event(session, "end", exit.target, exit.health));
  // Nothing is buffered (every frame is written whole to the descriptor), and the other
  // threads may still be running: end the process without running destructors under them.
  ::_exit(exit.status);
}

void server_to_client_loop(int server_output, ProxyBookkeeping& bookkeeping, SharedChild& child,
                           RelayContext& context, ClientOutput& output) {
  (void)relay_server_frames(server_output, bookkeeping, context, output);
  {
    const Lock lock(bookkeeping.mutex);
    bookkeeping.server_output_ended = true;
  }
  bookkeeping.changed.notify_all();
  finalize_and_exit(bookkeeping, child, *context.server_input,
                    context.audit ? &*context.audit : nullptr, context.session, context.alias);
}

}  // namespace ostrel::mcp_proxy
