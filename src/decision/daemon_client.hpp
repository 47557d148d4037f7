// The asking side of the approval daemon's socket: the provider that asks the daemon
// and falls back to the terminal, and the text of `ostrel daemon status`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "decision/approval.hpp"
#include "decision/approval_timeout.hpp"
#include "decision/tty_approval.hpp"
#include "model/config.hpp"
#include "model/error.hpp"

namespace ostrel::daemon {

// The daemon's one socket; nothing in the configuration changes it.
inline constexpr std::string_view kDaemonSocketPath = "/run/ostrel/daemon.sock";

// An I/O failure of the status exchange; the message is the OS error text.
using DaemonIoError = ModuleError<struct DaemonIoErrorTag>;

// The connected client for one request.
struct DaemonApproval {
  std::filesystem::path socket_path;
  approval::ApprovalTimeout timeout;

  // One ask/answer exchange on the connected stream `fd` (not closed here). A failed
  // option or write, a broken, foreign or malformed reply gives Unavailable; a reply
  // that does not arrive within `timeout` gives NoResponse. Never a scoped grant: the
  // daemon keeps those, the client approves once.
  approval::ApprovalResponse request_approval_on_stream(
      int fd, const approval::ApprovalRequest& request) const;
};

// Asks the daemon when its socket can be reached, else prompts on the terminal. Once
// connected it never falls back: whatever happens on the connection is the answer.
class DaemonOrTtyApproval final : public approval::ApprovalProvider {
 public:
  // The production provider: the fixed socket path, and `timeout` as the terminal's
  // deadline, the socket read time-out and the ask's "deadline_ms". `paths` is not read.
  static DaemonOrTtyApproval from_paths(const config::RuntimePaths& paths,
                                        approval::ApprovalTimeout timeout);

  DaemonOrTtyApproval(std::filesystem::path socket_path, approval::ApprovalTimeout timeout)
      : socket_path(std::move(socket_path)), tty(timeout), timeout(timeout) {}

  approval::ApprovalResponse request_approval(const approval::ApprovalRequest& request) override;

  std::filesystem::path socket_path;
  approval::TtyApproval tty;
  approval::ApprovalTimeout timeout;
};

// The "ask" frame for `request` under `ask_id`.
nlohmann::json ask_frame(const approval::ApprovalRequest& request, std::string_view ask_id,
                         approval::ApprovalTimeout timeout);

// The answer a reply line (without its LF) carries for `ask_id`: the response word of
// an "answer" frame of version 1 for that ask; Unavailable for anything else, a reply
// that is not JSON or nests deeper than the strict reader allows among them.
approval::ApprovalResponse response_from_reply(std::string_view line, std::string_view ask_id);

// "{event_id}-{Unix time in nanoseconds}": unique per ask.
std::string fresh_ask_id(std::string_view event_id);

// Why the daemon at `socket_path` must not be asked, or nothing when it may: the socket
// and its directory must belong to this user (the effective uid) or to root, and neither
// may be a symbolic link. Another user's listener would read every ask and could answer
// it. A missing socket is no refusal (there is no daemon to ask).
std::optional<std::string> untrusted_socket_reason(const std::filesystem::path& socket_path);

// As untrusted_socket_reason, for the peer of the connected stream `fd` (SO_PEERCRED):
// the listener must run as this user or as root.
std::optional<std::string> untrusted_peer_reason(int fd, const std::filesystem::path& socket_path);

// What a status query of the daemon found.
struct DaemonStatusReply {
  enum class Kind {
    NotRunning,  // no socket
    Stale,       // a socket nobody listens on; `detail` is the connection error
    Refused,     // not this user's daemon; `detail` is untrusted_*_reason's text
    Running,     // `detail` is the status frame as sent, trimmed (empty when none came)
    Failed,      // connected, but the exchange failed; `detail` is the error text
  };
  Kind kind = Kind::NotRunning;
  std::string detail;
};

// Asks the daemon at `socket_path` for its status frame (2 s to answer; a full backlog is
// waited out for up to 2 s as well).
DaemonStatusReply query_daemon_status(const std::filesystem::path& socket_path);

// Whether an ask from an agent's hook (which has no terminal) reaches a person now.
struct ApprovalChannelState {
  enum class Kind { Routed, Denied, Unknown };
  Kind kind = Kind::Unknown;
  std::string summary;  // one sentence: where asks go, or why they are denied
};

// "routed", "denied", "unknown".
std::string_view to_word(ApprovalChannelState::Kind kind);

// The approval channel as a reply shows it: routed when the daemon runs with a channel
// (its terminal prompt or a desktop program), denied when no daemon runs, it is not
// this user's, or it can ask nobody, unknown when it did not answer.
ApprovalChannelState approval_channel_state(const DaemonStatusReply& reply);

// The approval channel at the fixed socket.
ApprovalChannelState approval_channel_state();

// The status report, one of four texts (not running, stale socket, refused, running),
// each ending with an "asks: " line from approval_channel_state. An empty or absent
// `socket_path` means the fixed one. Fails only when, after connecting, the time-out
// cannot be set or the status frame cannot be written or read.
tl::expected<std::string, DaemonIoError> run_daemon_status_command(
    const config::RuntimePaths& paths, std::optional<std::string> socket_path);

}  // namespace ostrel::daemon
