// The viewer's per-connection handling over real loopback sockets: the input is what a
// local client sends, in pieces the first byte sizes, before it ends its side. Even
// first bytes go through the accept loop (running on its own thread for the process),
// odd ones through the one-connection server. Invariants: every request is answered or
// refused, the viewer never falling silent with the connection open; a refusal sends
// nothing; an answer is one whole HTTP response whose Content-Length is its body's size;
// a request of UTF-8 within the limit, sent whole within the viewer's deadline, is
// always answered. Time is judged only where a loaded machine cannot make a sound viewer
// fail: the request's own sending time, and a silence far past the viewer's deadlines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "decision/audit.hpp"
#include "fuzz_check.hpp"
#include "fuzz_scratch.hpp"
#include "model/fs.hpp"
#include "model/text.hpp"
#include "model/unique_fd.hpp"
#include "review/viewer_http.hpp"
#include "review/viewer_server.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace ostrel;
using Clock = std::chrono::steady_clock;

// The viewer closes a connection at its deadlines (to read the request, then to write
// the answer), so a sound one is never silent this long with the connection open, however
// slowly a loaded machine runs it; a viewer that stops answering, wholly or halfway, is.
constexpr auto kSilence = 4 * viewer::kRequestDeadline;

struct Server {
  config::RuntimePaths paths;
  ostrel::UniqueFd looped;  // served by the accept loop
  ostrel::UniqueFd single;  // accepted here, served one at a time
  sockaddr_in looped_address{};
  sockaddr_in single_address{};

  Server() {
    paths = fuzz::paths_with_home(fuzz::scratch() / "home");
    OSTREL_FUZZ_CHECK(audit::create_parent_directories(paths.audit_db));
    auto store = audit::AuditStore::open(paths.audit_db);
    OSTREL_FUZZ_CHECK(store);
    audit::AuditRecord r;
    r.event.event_id = "claude_code:s:toolu_1";
    r.event.timestamp = "1767225600";
    r.event.agent_kind = "claude_code";
    r.event.integration = "claude_code";
    r.event.session_id = "s";
    r.event.workspace = "/w";
    r.event.target = "ls -la";
    OSTREL_FUZZ_CHECK(store->insert_event(r));
    for (auto* pair : {&looped, &single}) {
      auto bound = viewer::bind_viewer_listener(0);
      OSTREL_FUZZ_CHECK(bound.has_value());
      *pair = std::move(*bound);
    }
    for (auto [fd, address] : {std::pair{looped.get(), &looped_address},
                               std::pair{single.get(), &single_address}}) {
      socklen_t length = sizeof *address;
      OSTREL_FUZZ_CHECK(::getsockname(fd, reinterpret_cast<sockaddr*>(address), &length) == 0);
    }
    const int fd = looped.get();
    std::thread([this, fd] { viewer::serve_viewer_connections(fd, paths, "127.0.0.1"); }).detach();
  }
};

Server& server() {
  static Server* made = new Server();  // the loop's thread uses it until the process ends
  return *made;
}

UniqueFd connect_to(const sockaddr_in& address) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  OSTREL_FUZZ_CHECK(fd.valid());
  OSTREL_FUZZ_CHECK(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address),
                              sizeof address) == 0);
  return fd;
}

// Sends `bytes` in pieces of `piece` bytes, then ends the sending side. The viewer may
// refuse an over-long request and close before all of it is sent: sending stops there.
void send_request(int fd, std::string_view bytes, std::size_t piece) {
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    if (!fs::send_all(fd, bytes.substr(at, piece))) break;
  }
  ::shutdown(fd, SHUT_WR);
}

// Everything the viewer sends until it closes or shuts its side down.
std::string read_answer(int fd) {
  std::string answer;
  char chunk[16384];
  // From the last byte read: a signal that interrupts the wait must not restart it.
  auto silent_at = Clock::now() + kSilence;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(silent_at - Clock::now());
    OSTREL_FUZZ_CHECK(left.count() > 0);  // the viewer fell silent with the connection open
    pollfd readable{fd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    OSTREL_FUZZ_CHECK(ready == 1);  // likewise
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return answer;
    answer.append(chunk, static_cast<std::size_t>(got));
    silent_at = Clock::now() + kSilence;
  }
}

// `sent_in_time`: the whole request was sent before the viewer's deadline to read it
// could pass (that deadline starts at the viewer's accept, after the client's connect).
void check_answer(std::string_view request, std::string_view answer, bool sent_in_time) {
  if (answer.empty()) {
    // Only an empty, over-long or non-UTF-8 request is refused, or one still being sent
    // at the deadline. (A request whose head ends early may be cut anywhere after it, so
    // it is not held to this.)
    const std::size_t head_end = request.find("\r\n\r\n");
    const bool whole = head_end == std::string_view::npos || head_end + 4 == request.size();
    OSTREL_FUZZ_CHECK(!whole || !sent_in_time || request.empty() ||
                      request.size() > viewer::kRequestLimit || !text::is_valid_utf8(request));
    return;
  }
  OSTREL_FUZZ_CHECK(answer.starts_with("HTTP/1.1 "));
  const std::size_t body_at = answer.find("\r\n\r\n");
  OSTREL_FUZZ_CHECK(body_at != std::string_view::npos);
  const std::string_view body = answer.substr(body_at + 4);
  OSTREL_FUZZ_CHECK(answer.substr(0, body_at + 2).find(
                        "Content-Length: " + std::to_string(body.size()) + "\r\n") !=
                    std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 2 * viewer::kRequestLimit) return 0;
  Server& s = server();
  const std::string_view request(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t piece = 1 + data[0] / 2 % 64 * 37;
  std::string answer;
  bool sent_in_time = true;  // the single server accepts only once all of it is sent
  if (data[0] % 2 == 0) {
    const auto connecting = Clock::now();
    const UniqueFd client = connect_to(s.looped_address);
    send_request(client.get(), request, piece);
    sent_in_time = Clock::now() - connecting < viewer::kRequestDeadline;
    answer = read_answer(client.get());
  } else {
    const UniqueFd client = connect_to(s.single_address);
    send_request(client.get(), request, piece);
    const UniqueFd accepted(::accept4(s.single.get(), nullptr, nullptr, SOCK_CLOEXEC));
    OSTREL_FUZZ_CHECK(accepted.valid());
    (void)viewer::serve_viewer_connection(accepted.get(), s.paths);
    ::shutdown(accepted.get(), SHUT_RDWR);
    answer = read_answer(client.get());
  }
  check_answer(request, answer, sent_in_time);
  return 0;
}
