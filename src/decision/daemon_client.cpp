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

#include "decision/daemon_frames.hpp"
#include "decision/daemon_state.hpp"
#include "model/unique_fd.hpp"
#include "model/os_error.hpp"
#include "model/text.hpp"

namespace ostrel::daemon {

namespace {

using approval::ApprovalRequest;
using approval::ApprovalResponse;
using approval::ApprovalTimeout;
using Clock = std::chrono::steady_clock;

// A connected Unix stream, or the errno of the failed step.
tl::expected<UniqueFd, int> connect_unix(const std::filesystem::path& path) {
  const std::string& name = path.native();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (name.size() >= sizeof address.sun_path) return tl::unexpected(ENAMETOOLONG);
  std::memcpy(address.sun_path, name.data(), name.size());
  // Non-blocking, so that a daemon that stopped accepting (suspended, its backlog full)
  // fails the connection with EAGAIN at once instead of holding the agent's tool call
  // without a time-out; a Unix socket connects at once or not at all.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return tl::unexpected(errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    return tl::unexpected(errno);
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
    return tl::unexpected(errno);
  }
  return fd;
}

bool set_read_timeout(int fd, ApprovalTimeout timeout) {
  // A zero time-out would mean "wait forever" to the socket layer.
  if (timeout.is_zero()) return false;
  const timeval value = timeout.to_timeval();
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) == 0;
}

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
    FrameLines::Next next = lines.next();
    if (next.kind == FrameLines::Kind::TooLarge) return tl::unexpected(EMSGSIZE);
    if (next.kind == FrameLines::Kind::InvalidUtf8) return Line{};
    if (next.kind == FrameLines::Kind::Line) {
      next.line.pop_back();  // the LF
      return Line{std::move(next.line)};
    }
    const auto now = Clock::now();
    if (now >= deadline) return tl::unexpected(EAGAIN);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<decltype(left)>(left, INT_MAX)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(errno);
    }
    if (ready == 0) continue;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(errno);
    }
    if (got == 0) {
      FrameLines::Next last = lines.finish();
      if (last.kind == FrameLines::Kind::TooLarge) return tl::unexpected(EMSGSIZE);
      return Line{std::move(last.line), !any_byte};
    }
    any_byte = true;
    lines.append(std::string_view(buffer, static_cast<std::size_t>(got)));
  }
}

bool is_text(const nlohmann::json& frame, const char* key, std::string_view expected) {
  const std::string* value = text_at(frame, key);
  return value != nullptr && *value == expected;
}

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

std::string fresh_ask_id(std::string_view event_id) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return std::string(event_id) + "-" + std::to_string(nanos < 0 ? 0 : nanos);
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
  frame["target"] = request.target ? nlohmann::json(*request.target) : nlohmann::json(nullptr);
  frame["type"] = "ask";
  frame["v"] = std::uint64_t{1};
  frame["workspace"] = request.workspace;
  return frame;
}

ApprovalResponse DaemonApproval::request_approval_on_stream(int fd,
                                                            const ApprovalRequest& request) const {
  if (!set_read_timeout(fd, timeout)) return ApprovalResponse::unavailable();
  const std::string ask_id = fresh_ask_id(request.event_id);
  if (!write_frame(fd, ask_frame(request, ask_id, timeout))) return ApprovalResponse::unavailable();

  const auto line = read_line(fd, timeout.deadline_from(Clock::now()));
  if (!line) {
    const int code = line.error();
    const bool timed_out =
        code == EAGAIN || code == EWOULDBLOCK || code == ETIMEDOUT || code == EINTR;
    return timed_out ? ApprovalResponse::no_response() : ApprovalResponse::unavailable();
  }
  if (line->ended_before_any_byte) return ApprovalResponse::unavailable();
  return response_from_reply(line->text, ask_id);
}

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
  if (::stat(socket_path.c_str(), &metadata) != 0) return tty.request_approval(request);
  auto stream = connect_unix(socket_path);
  if (!stream) return tty.request_approval(request);
  const DaemonApproval client{socket_path, timeout};
  return client.request_approval_on_stream(stream->get(), request);
}

tl::expected<std::string, DaemonIoError> run_daemon_status_command(
    const config::RuntimePaths&, std::optional<std::string> socket_path) {
  const std::string path = socket_path && !socket_path->empty() ? std::move(*socket_path)
                                                                : std::string(kDaemonSocketPath);

  struct stat metadata {};
  if (::stat(path.c_str(), &metadata) != 0) {
    return "Ostrel daemon\n"
           "daemon: not running (local in-process mode)\n"
           "socket: " +
           path +
           "\n"
           "role: routes approvals when started; hooks otherwise use their local approval path\n"
           "scope: daemon routing does not add enforcement strength\n";
  }
  auto stream = connect_unix(path);
  if (!stream) {
    return "Ostrel daemon\n"
           "daemon: stale socket or unavailable (" +
           os_error_text(stream.error()) +
           ")\n"
           "socket: " +
           path +
           "\n"
           "role: routes approvals; does not add enforcement strength\n";
  }

  constexpr auto kStatusTimeout = ApprovalTimeout::from_millis(250);
  if (!set_read_timeout(stream->get(), kStatusTimeout)) {
    return fail<DaemonIoError>(last_os_error_text());
  }
  if (auto written = write_frame(stream->get(), {{"type", "status"}, {"v", std::uint64_t{1}}});
      !written) {
    return fail<DaemonIoError>(os_error_text(written.error()));
  }
  const auto line = read_line(stream->get(), kStatusTimeout.deadline_from(Clock::now()));
  if (!line) return fail<DaemonIoError>(os_error_text(line.error()));
  return "Ostrel daemon\n"
         "daemon: running\n"
         "socket: " +
         path +
         "\n"
         "status: " +
         std::string(text::trim(line->text)) +
         "\n"
         "role: routes approvals; does not add enforcement strength\n";
}

}  // namespace ostrel::daemon
