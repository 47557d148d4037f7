#include "mcp/server_relay.hpp"

#include <unistd.h>

#include <chrono>
#include <thread>
#include <utility>

#include "mcp/frame_json.hpp"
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

void process_manifest(const Node& tools, ProxyBookkeeping& bookkeeping, RelayContext& context) {
  ToolManifest manifest = tool_manifest_hash(tools);
  bool first = false;
  bool pinned = false;
  {
    const Lock lock(bookkeeping.mutex);
    pinned = bookkeeping.pinned;
    if (!bookkeeping.trusted_manifest_hash) {
      bookkeeping.trusted_manifest_hash = manifest.hash;
      bookkeeping.trusted_tool_names = manifest.tool_names;
      bookkeeping.manifest_trusted = true;
      first = true;
    } else if (*bookkeeping.trusted_manifest_hash != manifest.hash) {
      bookkeeping.manifest_trusted = false;
      bookkeeping.pending_drift = DriftInfo{manifest.hash, manifest.tool_names};
    }
  }
  if (!first) return;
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
}

bool handle_server_frame(const std::string& text, ProxyBookkeeping& bookkeeping,
                         RelayContext& context, ClientOutput& output) {
  audit::AuditStore* store = context.audit ? &*context.audit : nullptr;
  const std::optional<Node> frame = parse_frame(text);
  if (!frame || frame->kind != Kind::Object) {
    flag_malformed_server_frame(bookkeeping, store, context.session, context.alias);
  } else if (const Node* id = frame->find("id");
             id != nullptr && id->kind != Kind::Null && frame->find("method") == nullptr) {
    std::optional<std::optional<std::string>> entry;
    {
      const Lock lock(bookkeeping.mutex);
      const auto found = bookkeeping.pending_requests.find(id_key(*id));
      if (found != bookkeeping.pending_requests.end()) {
        entry = std::move(found->second);
        bookkeeping.pending_requests.erase(found);
      }
    }
    if (entry && *entry) {
      if (store != nullptr) {
        if (auto updated = store->update_outcome_if_present(**entry, outcome_of(*frame));
            !updated) {
          warn("degraded protection: audit write failed (" + updated.error().message +
               "); the mcp tool call outcome was not updated");
        }
      }
    } else if (entry) {
      const Node* result = frame->find("result");
      const Node* tools = result != nullptr ? result->find("tools") : nullptr;
      if (tools != nullptr && tools->kind == Kind::Array) {
        process_manifest(*tools, bookkeeping, context);
      }
    }
  }
  return output.write_frame(text);
}

RelayEnd relay_server_frames(int server_output, ProxyBookkeeping& bookkeeping,
                             RelayContext& context, ClientOutput& output) {
  FrameReader reader(server_output, kServerBuffer);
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

void finalize_and_exit(ProxyBookkeeping& bookkeeping, SharedChild& child, audit::AuditStore* store,
                       const SessionIdentity& session, std::string_view alias) {
  bool second = false;
  {
    const Lock lock(bookkeeping.mutex);
    second = std::exchange(bookkeeping.finalizing, true);
  }
  if (second) {
    // The first caller ends the process.
    for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  tl::expected<process::ExitStatus, process::ProcessError> waited;
  {
    const Lock lock(child.mutex);
    waited = child.child.wait();
  }
  const ProxyExit exit = proxy_exit_for(waited, alias);
  record_event(store, session_event(session, "end", exit.target, exit.health));
  // Nothing is buffered (every frame is written whole to the descriptor), and the other
  // thread may still be running: end the process without running destructors under it.
  ::_exit(exit.status);
}

void server_to_client_loop(int server_output, ProxyBookkeeping& bookkeeping, SharedChild& child,
                           RelayContext& context, ClientOutput& output) {
  (void)relay_server_frames(server_output, bookkeeping, context, output);
  finalize_and_exit(bookkeeping, child, context.audit ? &*context.audit : nullptr, context.session,
                    context.alias);
}

}  // namespace ostrel::mcp_proxy
