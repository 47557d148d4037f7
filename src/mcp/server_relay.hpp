// The server-to-client direction of the proxy: relays the server's frames to the
// client, records the outcome of forwarded tool calls, fingerprints tool listings, and
// ends the process once the server is gone.
//
// Runs on its own thread with its own AuditStore connection, beside the client loop
// (client_relay.hpp); the two share the bookkeeping and the child, each behind its own
// mutex, and never hold both locks at once.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "decision/audit.hpp"
#include "mcp/client_relay.hpp"
#include "mcp/framing.hpp"
#include "mcp/session.hpp"
#include "model/config.hpp"
#include "model/process.hpp"
#include "model/strict_json.hpp"

namespace ostrel::mcp_proxy {

// What the relay thread owns: copies of the run's values and its own store connection
// (absent when it could not be opened).
struct RelayContext {
  config::RuntimePaths paths;
  std::string alias;
  SessionIdentity session;
  std::optional<audit::AuditStore> audit;
};

// The server process, shared by both threads; only the finalizing thread waits for it.
struct SharedChild {
  std::mutex mutex;
  process::Child child;
};

// Why relay_server_frames returned.
enum class RelayEnd { ServerOutputEnded, ClientWriteFailed };

// Relays frames from `server_output` (read through an 8 KiB buffer) until it ends or a
// write to the client fails. Frames over the limit are dropped and, like frames that
// are not JSON objects (which are relayed), reported once per run as malformed.
RelayEnd relay_server_frames(int server_output, ProxyBookkeeping& bookkeeping,
                             RelayContext& context, ClientOutput& output);

// Handles one decoded server frame and relays it; false when the client write failed.
// Only frames without "method" are answers: a server request may carry the id of a
// pending client request, since each side numbers its own requests.
bool handle_server_frame(const std::string& text, ProxyBookkeeping& bookkeeping,
                         RelayContext& context, ClientOutput& output);

// Applies a tools/list result's `tools` array: the first manifest of the run is trusted
// and recorded (in the pin and as a configuration change), the trusted one again changes
// nothing, any other becomes the pending drift and makes the manifest untrusted.
void process_manifest(const strict_json::Node& tools, ProxyBookkeeping& bookkeeping,
                      RelayContext& context);

// Records the malformed-server-frame event, once per run.
void flag_malformed_server_frame(ProxyBookkeeping& bookkeeping, audit::AuditStore* store,
                                 const SessionIdentity& session, std::string_view alias);

// The status the proxy exits with and the end event's target and health, from how
// waiting for the server ended.
struct ProxyExit {
  int status = 1;
  std::string target;
  event::HealthState health = event::HealthState::Degraded;

  friend bool operator==(const ProxyExit&, const ProxyExit&) = default;
};
ProxyExit proxy_exit_for(const tl::expected<process::ExitStatus, process::ProcessError>& waited,
                         std::string_view alias);

// Waits for the server, records the end event and ends the process with the server's
// status. Runs once: a second caller sleeps until the first one has ended the process.
[[noreturn]] void finalize_and_exit(ProxyBookkeeping& bookkeeping, SharedChild& child,
                                    audit::AuditStore* store, const SessionIdentity& session,
                                    std::string_view alias);

// The relay thread's body: relay_server_frames, then finalize_and_exit.
[[noreturn]] void server_to_client_loop(int server_output, ProxyBookkeeping& bookkeeping,
                                        SharedChild& child, RelayContext& context,
                                        ClientOutput& output);

}  // namespace ostrel::mcp_proxy
