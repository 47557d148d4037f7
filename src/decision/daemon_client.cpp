/*
 * Asks a daemon over a Unix socket to approve an action, and asks the same daemon for its status
 * and puts that into words. Both paths run in the same order: stat the path, check who owns it,
 * connect, check who is at the other end, and only then write one JSON frame and read one line
 * back. An approval request falls back to the terminal only when the path cannot be read or the
 * connect fails; once connected, the daemon's answer or its failure is final. A status query turns
 * each step that can fail into its own kind of reply, from which the channel state and the
 * command's text are built.
 */
#include "decision/daemon_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include "decision/daemon_frames.hpp"
#include "decision/daemon_state.hpp"
#include "model/clock.hpp"
#include "model/unique_fd.hpp"
#include "model/os_error.hpp"
#include "model/text.hpp"

namespace ostrel::daemon {

namespace {

using approval::ApprovalRequest;
using approval::ApprovalResponse;
using approval::ApprovalTimeout;
using Clock = std::chrono::steady_clock;

// How long a client waits for room in the daemon's backlog, which a burst of
// connections may fill for a moment.
constexpr auto kConnectWait = std::chrono::seconds(2);
// With a two-second limit this gives at most about 200 attempts.
constexpr auto kConnectRetryPause = std::chrono::milliseconds(10);

// A connected Unix stream, or the errno of the failed step.
tl::expected<UniqueFd, int> connect_unix(const std::filesystem::path& path) {
  const std::string& name = path.native();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The name must leave room for a terminating NUL, which the zeroed address supplies. Where
  // sun_path holds 108 bytes, a name of 107 fits and one of 108 is refused instead of being cut to
  // a different path.
  if (name.size() >= sizeof address.sun_path) return tl::unexpected(ENAMETOOLONG);
  std::memcpy(address.sun_path, name.data(), name.size());
  // Non-blocking, so that a daemon that stopped accepting (suspended, its backlog full)
  // cannot hold the agent's tool call without a time-out: a Unix socket connects at once
  // or fails with EAGAIN, and a full backlog is tried again for a bounded time only.
  UniqueFd fd;
  const auto give_up = Clock::now() + kConnectWait;
  for (;;) {
    fd = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return tl::unexpected(errno);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
      break;
    // Saved at once, because later calls may change errno.
    const int error = errno;
    // Only a full backlog is worth another try; any other error, such as ECONNREFUSED from a
    // socket nobody listens on, ends the wait at once. The clock is read after the attempt, so at
    // least one is made.
    if (error != EAGAIN || Clock::now() >= give_up) return tl::unexpected(error);
    std::this_thread::sleep_for(kConnectRetryPause);
  }
  // Back to blocking mode once connected: the receive time-out set later has an effect only on a
  // blocking socket.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
    return tl::unexpected(errno);
  }
  return fd;
}

// Added to the client's own read deadline only; the deadline_ms in the ask frame goes out without
// it.
constexpr auto kAnswerGrace = std::chrono::seconds(1);

// Limits a single receive, while the deadline in read_line limits the whole line. Callers set it
// before they write, so a failure here ends the exchange with nothing sent.
bool set_read_timeout(int fd, ApprovalTimeout timeout) {
  // A zero time-out would mean "wait forever" to the socket layer.
  if (timeout.is_zero()) return false;
  const timeval value = timeout.to_timeval();
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) == 0;
}

// The flag separates a peer that hung up without sending a byte from one that sent an empty line;
// the text is empty in both cases.
struct Line {
  std::string text;
  bool ended_before_any_byte = false;
};

// One line up to LF (not included) or the end of the stream, at most kFrameLimit bytes
// (EMSGSIZE beyond). The whole read is held to `deadline`, so a peer that trickles
// bytes cannot stretch the wait; running out of time fails with EAGAIN.
tl::expected<Line, int> read_line(int fd, Clock::time_point deadline) {
  FrameLines lines;
  bool any_byte = false;
  char buffer[4096];
  for (;;) {
    // The buffer is asked before the socket, so a line completed by the last receive is returned
    // without another wait, and one split over several receives is joined first.
    FrameLines::Next next = lines.next();
    if (next.kind == FrameLines::Kind::TooLarge) return tl::unexpected(EMSGSIZE);
    // Bytes that are not UTF-8 are no I/O error: they come back as an empty line with the flag
    // unset, so the caller treats them as an unreadable reply.
    if (next.kind == FrameLines::Kind::InvalidUtf8) return Line{};
    if (next.kind == FrameLines::Kind::Line) {
      next.line.pop_back();  // the LF
      return Line{std::move(next.line)};
    }
    const auto now = Clock::now();
    if (now >= deadline) return tl::unexpected(EAGAIN);
    // Rounded up: with 0.4 ms left, poll waits 1 ms, where rounding down to 0 would spin until the
    // deadline. The value is capped because poll takes an int.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<decltype(left)>(left, INT_MAX)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(errno);
    }
    // An expired poll does not end the read by itself. The next round compares the clock with the
    // deadline, which also continues a wait that the INT_MAX cap cut short.
    if (ready == 0) continue;
    // Poll also wakes for a hang-up or a socket error; the receive then reports it as 0 or as an
    // errno.
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(errno);
    }
    // At the end of the stream, a last line without its LF still counts as a line.
    if (got == 0) {
      FrameLines::Next last = lines.finish();
      if (last.kind == FrameLines::Kind::TooLarge) return tl::unexpected(EMSGSIZE);
      return Line{std::move(last.line), !any_byte};
    }
    any_byte = true;
    lines.append(std::string_view(buffer, static_cast<std::size_t>(got)));
  }
}

// This user and root may own what the client talks to; anyone else could read the ask.
bool trusted_owner(uid_t owner) { return owner == ::geteuid() || owner == 0; }

std::string refusal(const std::filesystem::path& socket_path, const std::string& what) {
  return "refused the approval daemon at " + socket_path.string() + ": " + what;
}

bool is_text(const nlohmann::json& frame, const char* key, std::string_view expected) {
  const std::string* value = text_at(frame, key);
  return value != nullptr && *value == expected;
}

// Only the three words listed below approve. A missing or unknown word gives unavailable, so a new
// word from the daemon cannot let an action through.
ApprovalResponse response_for_word(const nlohmann::json& frame) {
  const std::string* found = text_at(frame, "response");
  if (found == nullptr) return ApprovalResponse::unavailable();
  const std::string& word = *found;
  // Scoped answers are remembered by the daemon; the client approves this one action.
  if (word == "approved" || word == "approved_for_session" || word == "approved_for_repo") {
    return ApprovalResponse::approved();
  }
  if (word == "denied") return ApprovalResponse::denied();
  if (word == "no_response") return ApprovalResponse::no_response();
  return ApprovalResponse::unavailable();
}

}  // namespace

// The time in nanoseconds tells repeated asks for one event apart: event "e1" at
// 1700000000000000000 gives "e1-1700000000000000000". The same string must go into the frame and
// into the check of the reply.
std::string fresh_ask_id(std::string_view event_id) {
  return std::string(event_id) + "-" + std::to_string(clock::unix_nanos());
}

nlohmann::json ask_frame(const ApprovalRequest& request, std::string_view ask_id,
                         ApprovalTimeout timeout) {
  nlohmann::json frame = nlohmann::json::object();
  frame["action_type"] = std::string(event::to_word(request.action_type));
  frame["agent"] = request.agent;
  frame["ask_id"] = std::string(ask_id);
  frame["asker_tty"] = true;
  frame["deadline_ms"] = timeout.saturating_millis();
  frame["effective_decision"] = std::string(event::to_word(request.effective_decision));
  frame["event_id"] = request.event_id;
  frame["policy_rule_ids"] = request.policy_rule_ids;
  frame["reason"] = request.reason;
  frame["session_id"] = request.session_id;
  // A request without a target sends an explicit null, so the key is present in each ask.
  frame["target"] = request.target ? nlohmann::json(*request.target) : nlohmann::json(nullptr);
  frame["type"] = "ask";
  frame["v"] = std::uint64_t{1};
  frame["workspace"] = request.workspace;
  return frame;
}

// The descriptor stays the caller's; nothing here closes it. Running out of time gives
// no_response, while a failed write, a broken stream or an unreadable reply gives unavailable.
ApprovalResponse DaemonApproval::request_approval_on_stream(int fd,
                                                            const ApprovalRequest& request) const {
  if (!set_read_timeout(fd, timeout)) return ApprovalResponse::unavailable();
  const std::string ask_id = fresh_ask_id(request.event_id);
  if (!write_frame(fd, ask_frame(request, ask_id, timeout))) return ApprovalResponse::unavailable();

  // The daemon's answer for an ask that ran out of time comes at its deadline: the
  // client waits a moment longer for it, so that the daemon, not a hang-up, ends the ask.
  const auto line = read_line(fd, timeout.deadline_from(Clock::now() + kAnswerGrace));
  if (!line) {
    const int code = line.error();
    // EAGAIN comes from the deadline in read_line or from the socket's own receive time-out; both
    // mean that the wait ran out.
    const bool timed_out =
        code == EAGAIN || code == EWOULDBLOCK || code == ETIMEDOUT || code == EINTR;
    return timed_out ? ApprovalResponse::no_response() : ApprovalResponse::unavailable();
  }
  if (line->ended_before_any_byte) return ApprovalResponse::unavailable();
  return response_from_reply(line->text, ask_id);
}

// The version, the frame type and the ask id must all match before the response word is looked at,
// so an answer meant for another ask cannot decide this one.
ApprovalResponse response_from_reply(std::string_view line, std::string_view ask_id) {
  const auto frame = parse_frame(line);
  if (!frame) return ApprovalResponse::unavailable();
  if (!has_version_one(*frame) || !is_text(*frame, "type", "answer") ||
      !is_text(*frame, "ask_id", ask_id)) {
    return ApprovalResponse::unavailable();
  }
  return response_for_word(*frame);
}

DaemonOrTtyApproval DaemonOrTtyApproval::from_paths(const config::RuntimePaths&,
                                                    ApprovalTimeout timeout) {
  return DaemonOrTtyApproval(std::filesystem::path(kDaemonSocketPath), timeout);
}

ApprovalResponse DaemonOrTtyApproval::request_approval(const ApprovalRequest& request) {
  struct stat metadata {};
  // This stat follows links, so a dangling link counts as no daemon and leads to the terminal; a
  // link that resolves is refused by the next check.
  if (::stat(socket_path.c_str(), &metadata) != 0) return tty.request_approval(request);
  // Another user's daemon gets nothing: no ask, and no terminal prompt in its place,
  // since the user should learn that someone else holds the socket.
  if (auto refused = untrusted_socket_reason(socket_path)) {
    return ApprovalResponse::unavailable(std::move(*refused));
  }
  auto stream = connect_unix(socket_path);
  if (!stream) return tty.request_approval(request);
  // The kernel can name the peer only after the connect, and the check must come before the ask is
  // written, since the ask carries the target and the workspace.
  if (auto refused = untrusted_peer_reason(stream->get(), socket_path)) {
    return ApprovalResponse::unavailable(std::move(*refused));
  }
  const DaemonApproval client{socket_path, timeout};
  return client.request_approval_on_stream(stream->get(), request);
}

// An empty result means no objection was found, not that a daemon is there. It uses lstat, so that
// a link is seen itself and not the file it points to. A bare file name has no parent path, and
// the directory check is skipped.
std::optional<std::string> untrusted_socket_reason(const std::filesystem::path& socket_path) {
  const std::filesystem::path directory = socket_path.parent_path();
  struct stat entry {};
  if (!directory.empty() && ::lstat(directory.c_str(), &entry) == 0) {
    if (S_ISLNK(entry.st_mode)) {
      return refusal(socket_path, "its directory " + directory.string() + " is a symbolic link");
    }
    if (!trusted_owner(entry.st_uid)) {
      return refusal(socket_path, "its directory " + directory.string() + " belongs to uid " +
                                      std::to_string(entry.st_uid) + ", not to this user or root");
    }
  }
  // A socket that vanished in the meantime is no reason to refuse: the connect that follows fails
  // and the caller handles that.
  if (::lstat(socket_path.c_str(), &entry) != 0) return std::nullopt;
  if (S_ISLNK(entry.st_mode)) {
    return refusal(socket_path, "it is a symbolic link");
  }
  if (!trusted_owner(entry.st_uid)) {
    return refusal(socket_path, "the socket belongs to uid " + std::to_string(entry.st_uid) +
                                    ", not to this user or root");
  }
  return std::nullopt;
}

std::optional<std::string> untrusted_peer_reason(int fd, const std::filesystem::path& socket_path) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  // The uid comes from the kernel, not from anything the peer says. Credentials that cannot be
  // read, or have an unexpected size, count as a refusal.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof credentials) {
    return refusal(socket_path, "its user cannot be read (" + last_os_error_text() + ")");
  }
  if (!trusted_owner(credentials.uid)) {
    return refusal(socket_path,
                   "it runs as uid " + std::to_string(credentials.uid) + ", not as this user or root");
  }
  return std::nullopt;
}

// A missing path is NotRunning, a path that cannot be connected to is Stale, a wrong owner is
// Refused, and an error after the connection is Failed. Running carries the trimmed line as it
// came; whether it parses is decided by approval_channel_state.
DaemonStatusReply query_daemon_status(const std::filesystem::path& socket_path) {
  using Kind = DaemonStatusReply::Kind;
  struct stat metadata {};
  if (::stat(socket_path.c_str(), &metadata) != 0) return {Kind::NotRunning, {}};
  if (auto refused = untrusted_socket_reason(socket_path)) return {Kind::Refused, *refused};
  auto stream = connect_unix(socket_path);
  if (!stream) return {Kind::Stale, os_error_text(stream.error())};
  if (auto refused = untrusted_peer_reason(stream->get(), socket_path)) {
    return {Kind::Refused, *refused};
  }
  // Long enough for a daemon working through a burst of connections to reach this one.
  constexpr auto kStatusTimeout = ApprovalTimeout::from_millis(2'000);
  if (!set_read_timeout(stream->get(), kStatusTimeout)) return {Kind::Failed, last_os_error_text()};
  if (auto written = write_frame(stream->get(), {{"type", "status"}, {"v", std::uint64_t{1}}});
      !written) {
    return {Kind::Failed, os_error_text(written.error())};
  }
  const auto line = read_line(stream->get(), kStatusTimeout.deadline_from(Clock::now()));
  if (!line) return {Kind::Failed, os_error_text(line.error())};
  return {Kind::Running, std::string(text::trim(line->text))};
}

std::string_view to_word(ApprovalChannelState::Kind kind) {
  switch (kind) {
    case ApprovalChannelState::Kind::Routed:
      return "routed";
    case ApprovalChannelState::Kind::Denied:
      return "denied";
    case ApprovalChannelState::Kind::Unknown:
      return "unknown";
  }
  // Reached only by a value outside the enumerators, since the switch returns for each of them.
  return "unknown";
}

namespace {

// Closes both summaries that tell the user nobody can be asked: no daemon running, and a daemon
// without a channel.
constexpr std::string_view kRunItInATerminal =
    "run `ostrel daemon start` in the foreground of a terminal of its own";

// What a running daemon's status frame says about who can answer.
ApprovalChannelState channel_state_of_frame(std::string_view line) {
  using Kind = ApprovalChannelState::Kind;
  const auto frame = parse_frame(line);
  // The empty iterator only fills the place when there is no frame; the test below checks the
  // frame first, so it is never compared. Requiring an unsigned number keeps out negative and
  // fractional counts before the conversion.
  const auto channels = frame ? frame->find("registered_channels") : nlohmann::json::const_iterator();
  if (!frame || !frame->is_object() || channels == frame->end() || !channels->is_number_unsigned()) {
    return {Kind::Unknown, "unknown (the approval daemon's status reply is not readable)"};
  }
  const auto count = channels->get<std::uint64_t>();
  const std::string* terminal = text_at(*frame, "terminal_prompt");
  const bool terminal_ready = terminal != nullptr && *terminal == "ready";
  if (count > 0) {
    // A ready terminal prompt is one of the registered channels, so it is taken off the count.
    // With 3 channels and a ready prompt the text names the terminal prompt and 2 desktop approval
    // programs; with 1 it names the prompt alone.
    const std::uint64_t desktops = count - (terminal_ready && count > 0 ? 1 : 0);
    std::string where;
    if (terminal_ready) where = "its terminal prompt";
    if (desktops > 0) {
      if (!where.empty()) where += " and ";
      where += std::to_string(desktops) + " desktop approval program" + (desktops > 1 ? "s" : "");
    }
    return {Kind::Routed, "routed to the approval daemon (" + where + ")"};
  }
  // Kept when the terminal word is missing or is neither "off" nor "unavailable".
  std::string why = "no terminal prompt";
  if (terminal != nullptr && *terminal == "off") {
    why = "its terminal prompt is off";
  } else if (terminal != nullptr && *terminal == "unavailable") {
    const std::string* reason = text_at(*frame, "terminal_prompt_reason");
    why = "its terminal cannot be read: " + (reason ? *reason : std::string("unknown reason"));
  }
  return {Kind::Denied, "denied: the approval daemon runs but can ask no one (" + why +
                            "; no desktop approval program is registered); " +
                            std::string(kRunItInATerminal)};
}

}  // namespace

// Only a Running reply has a frame to read. A Failed one is Unknown, not Denied, because a daemon
// took the connection and may still be able to ask someone.
ApprovalChannelState approval_channel_state(const DaemonStatusReply& reply) {
  using Kind = ApprovalChannelState::Kind;
  switch (reply.kind) {
    case DaemonStatusReply::Kind::NotRunning:
    case DaemonStatusReply::Kind::Stale:
      return {Kind::Denied,
              "denied while the approval daemon is not running (agents run their hooks without "
              "a terminal); " +
                  std::string(kRunItInATerminal)};
    case DaemonStatusReply::Kind::Refused:
      return {Kind::Denied, "denied: " + reply.detail};
    case DaemonStatusReply::Kind::Failed:
      return {Kind::Unknown, "unknown (the approval daemon did not answer: " + reply.detail + ")"};
    case DaemonStatusReply::Kind::Running:
      break;
  }
  return channel_state_of_frame(reply.detail);
}

// Asks the daemon anew on each call, so it may wait for the connect and for the reply.
ApprovalChannelState approval_channel_state() {
  return approval_channel_state(query_daemon_status(std::filesystem::path(kDaemonSocketPath)));
}

tl::expected<std::string, DaemonIoError> run_daemon_status_command(
    const config::RuntimePaths&, std::optional<std::string> socket_path) {
  // An empty path is treated like an absent one and gives the default socket.
  const std::string path = socket_path && !socket_path->empty() ? std::move(*socket_path)
                                                                : std::string(kDaemonSocketPath);
  // One query feeds both the daemon line and the asks line, so the two describe the same moment.
  const DaemonStatusReply reply = query_daemon_status(path);
  const std::string asks = "asks: " + approval_channel_state(reply).summary + "\n";
  switch (reply.kind) {
    case DaemonStatusReply::Kind::NotRunning:
      return "Ostrel daemon\n"
             "daemon: not running (local in-process mode)\n"
             "socket: " +
             path +
             "\n"
             "role: routes approvals when started; hooks otherwise use their local approval "
             "path\n"
             "scope: daemon routing does not add enforcement strength\n" +
             asks;
    case DaemonStatusReply::Kind::Stale:
    case DaemonStatusReply::Kind::Refused: {
      const std::string_view state = reply.kind == DaemonStatusReply::Kind::Stale
                                         ? "stale socket or unavailable"
                                         : "not asked";
      return "Ostrel daemon\n"
             "daemon: " +
             std::string(state) + " (" + reply.detail +
             ")\n"
             "socket: " +
             path +
             "\n"
             "role: routes approvals; does not add enforcement strength\n" +
             asks;
    }
    // The only kind returned as an error; a daemon that is not running, stale or refused is still
    // a successful report.
    case DaemonStatusReply::Kind::Failed:
      return fail<DaemonIoError>(reply.detail);
    case DaemonStatusReply::Kind::Running:
      break;
  }
  return "Ostrel daemon\n"
         "daemon: running\n"
         "socket: " +
         path +
         "\n"
         "status: " +
         reply.detail +
         "\n"
         "role: routes approvals; does not add enforcement strength\n" +
         asks;
}

}  // namespace ostrel::daemon
