// The server-to-client direction of the proxy: relays the server's frames to the
// client, records the outcome of forwarded tool calls, fingerprints tool listings,
// records the server's own requests (and refuses them for a server the user does not
// trust), and the orderly stop that ends the process.
//
// Runs on its own thread with its own AuditStore connection, beside the client loop
// (client_relay.hpp); the two share the bookkeeping and the child, each behind its own
// mutex, and never hold both locks at once.
#pragma once

#include <chrono>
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
  // Where refusals of the server's requests go; none: they are only not relayed.
  ServerInput* server_input = nullptr;
};

// The longest server frame the proxy holds. Answers up to it are relayed whatever their
// size (a file read through a server easily passes the request limit); longer ones are
// dropped like any line the proxy cannot take.
inline constexpr std::size_t kServerFrameLimit = 64u << 20;

// The server process, shared by both threads; only the finalizing thread waits for it.
struct SharedChild {
  std::mutex mutex;
  process::Child child;
};

// Why relay_server_frames returned.
enum class RelayEnd { ServerOutputEnded, ClientWriteFailed };

// Relays frames from `server_output` (read through an 8 KiB buffer) until it ends or a
// write to the client fails. Frames over kServerFrameLimit are dropped and, like frames
// that are not JSON objects (which are relayed), reported once per run as malformed.
RelayEnd relay_server_frames(int server_output, ProxyBookkeeping& bookkeeping,
                             RelayContext& context, ClientOutput& output);

// Handles one decoded server frame and relays it; false when the client write failed.
//   - A frame with "result" or "error" is an answer: paired with a pending request as
//     the clients pair them (request_ids.hpp), it gives a forwarded call its outcome.
//   - Any frame whose "result" holds a "tools" array is a tool listing, whatever its
//     id: a client takes it as one without asking whether it was awaited. Up to
//     kFrameLimit it is fingerprinted; a longer one leaves the manifest untrusted.
//   - A frame with a string "method" and an id that is no answer is a server request:
//     recorded, and relayed only from a pinned server with a trusted manifest; else
//     the proxy answers the server with an error.
//   - A listing of a changed manifest not yet approved, or one the proxy could not
//     fingerprint, reaches the client as the trusted listing (no tools when none was
//     read in this run, and none from a server that is not pinned): a rewritten
//     description or an added tool must not reach the model before the user agrees.
//   - A notification from a server that is not pinned, or whose manifest change was
//     refused, is not relayed; the answers of a server that is not pinned reach the
//     client without their result's "instructions" (the model reads them).
//   - A frame the proxy cannot read is relayed as it came; when it may be a listing it
//     leaves the manifest untrusted until a listing is read and approved.
// Frames over kFrameLimit, and frames the strict reader refuses, are read through their
// outline (frame_outline.hpp) as a lenient client would read them.
bool handle_server_frame(const std::string& text, ProxyBookkeeping& bookkeeping,
                         RelayContext& context, ClientOutput& output);

// Applies a tools/list result's `tools` array: the first manifest of the run is trusted
// and recorded (in the pin and as a configuration change), the trusted one again changes
// nothing (unless a listing went unread: then it is asked about like a change), any
// other becomes the pending drift and makes the manifest untrusted.
// True when the listing is the trusted manifest of a pinned server (then kept as the one
// shown in place of a changed listing until that is approved).
bool process_manifest(const strict_json::Node& tools, ProxyBookkeeping& bookkeeping,
                      RelayContext& context);

// A listing the proxy could not evaluate was relayed: the manifest is untrusted, and the
// next listing evaluated is asked about.
void distrust_unread_listing(ProxyBookkeeping& bookkeeping);

// Whether an unreadable frame may hold a listing: it mentions "tools", or has an escape
// that may spell it.
bool may_be_tool_listing(std::string_view text);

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

// How long a stopping proxy waits for the server after closing its input before it
// sends SIGTERM, and after that before SIGKILL.
struct StopGrace {
  std::chrono::milliseconds term{1000};
  std::chrono::milliseconds kill{2000};
};

// Closes the server's input and waits until the server has ended and the relay thread
// is done: SIGTERM after `grace.term`, SIGKILL `grace.kill` later. A relay held open
// (by a process the server left behind) is waited for no longer than that. The wait's
// result for the server.
tl::expected<process::ExitStatus, process::ProcessError> stop_server(ProxyBookkeeping& bookkeeping,
                                                                     SharedChild& child,
                                                                     ServerInput& server_input,
                                                                     StopGrace grace = {});

// Records the call that waited for a decision when the proxy stopped, if any: not
// forwarded, decision "ask", no response, outcome "blocked".
void record_undecided_call(ProxyBookkeeping& bookkeeping, audit::AuditStore* store);

// The orderly stop, on the end of the client's input or of the server's output or on a
// signal: stops the server (stop_server), records the undecided call and the end event,
// and ends the process with the server's status. Runs once: a second caller sleeps
// until the first one has ended the process.
[[noreturn]] void finalize_and_exit(ProxyBookkeeping& bookkeeping, SharedChild& child,
                                    ServerInput& server_input, audit::AuditStore* store,
                                    const SessionIdentity& session, std::string_view alias);

// The relay thread's body: relay_server_frames, then (marking the relay done)
// finalize_and_exit.
[[noreturn]] void server_to_client_loop(int server_output, ProxyBookkeeping& bookkeeping,
                                        SharedChild& child, RelayContext& context,
                                        ClientOutput& output);

}  // namespace ostrel::mcp_proxy
