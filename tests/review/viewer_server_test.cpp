// The viewer over real sockets: limits, time-outs and what reaches the wire.
#include "review/viewer_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"
#include "support/viewer_client.hpp"

namespace ostrel::viewer {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

UniqueFd connect_to(std::uint16_t port) {
  UniqueFd fd = ostrel::testing::connect_loopback(port);
  // A server that never answers fails the test instead of hanging it.
  const timeval timeout{15, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a SIGPIPE that would kill the test program. ASSERT_GT requires a void
// function and leaves only this helper, not the calling test.
void send_bytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ASSERT_GT(sent, 0);
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// Everything the server sends until it closes (a reset counts as the end).
std::string read_to_end(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    // The receive time-out set in connect_to ends the loop too, so the caller gets whatever had
    // arrived by then.
    if (got <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

// Headers keep their order on the wire, so tests can address them by index. All fields stay empty
// when the raw text has no blank line.
struct ParsedResponse {
  std::string status_line;
  std::vector<std::string> headers;
  std::string body;
};

ParsedResponse parse_response(const std::string& raw) {
  ParsedResponse parsed;
  const auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return parsed;
  std::string_view head(raw.data(), head_end);
  parsed.body = raw.substr(head_end + 4);
  bool first = true;
  while (!head.empty()) {
    const auto end = head.find("\r\n");
    const std::string line(head.substr(0, end));
    // The head was cut before the blank line, so its last header has no CRLF: find returns npos,
    // the whole rest is taken as the line, and the empty view ends the loop.
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + 2);
    if (first) parsed.status_line = line;
    else parsed.headers.push_back(line);
    first = false;
  }
  return parsed;
}

// Holds a listener on a loopback port of its own. Nothing accepts in the background: a test either
// calls exchange, which serves one connection on the test's thread, or starts the serving loop
// itself.
class ViewerServerTest : public ::testing::Test {
 protected:
  ViewerServerTest() {
    paths.executable = "/usr/bin/ostrel";
    paths.config_dir = root / "config";
    paths.config_file = root / "config" / "config.toml";
    paths.policy_file = root / "config" / "policy.toml";
    paths.audit_db = root / "state" / "audit.sqlite3";
    paths.system_root = root / "system";
    // Port 0 lets the kernel pick a free port, which is then read back with getsockname so that
    // clients know where to connect.
    auto bound = bind_viewer_listener(0);
    EXPECT_TRUE(bound) << bound.error().message;
    listener = std::move(*bound);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }

  // Sends `request` on a fresh connection (then ends the sending side when asked),
  // serves that one connection on this thread and returns what came back.
  std::string exchange(std::string_view request, bool end_sending = true) {
    // Client and server can share a thread because the kernel completes the connection from the
    // listen backlog and buffers the small request before accept is called.
    UniqueFd client = connect_to(port);
    send_bytes(client.get(), request);
    if (end_sending) ::shutdown(client.get(), SHUT_WR);
    UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    last_result = serve_viewer_connection(server.get(), paths);
    // The server's end must be closed before reading, since read_to_end waits for the end of the
    // stream and would otherwise sit until its time-out.
    server.reset();
    return read_to_end(client.get());
  }

  testing::TempDir root;
  testing::ScopedEnv home{"HOME", (root / "home").string()};
  config::RuntimePaths paths;
  UniqueFd listener;
  std::uint16_t port = 0;
  tl::expected<void, ViewerError> last_result;
};

TEST_F(ViewerServerTest, RawRequestsOverTheWire) {
  struct Case {
    std::string request;
    std::string status_line;  // empty: no answer at all
  };
  // The fixed text is 29 bytes, so the padding is 8163 and the request comes to exactly 8192, the
  // largest size accepted. One more letter makes 8193.
  const std::string padding(8192 - std::string("GET /health HTTP/1.1\r\nX: \r\n\r\n").size(), 'a');
  const Case cases[] = {
      {"GET /health HTTP/1.1\r\n", "HTTP/1.1 200 OK"},  // peer stopped before the blank line
      {"GET /health HTTP/1.1\r\nHost: localhost:9473\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /health HTTP/1.1\r\nHOST: attacker.example:9473\r\n\r\n", "HTTP/1.1 403 Forbidden"},
      {"GET /health HTTP/1.1\r\nHost: localhost\r\nhost: attacker.example\r\n\r\n",
       "HTTP/1.1 403 Forbidden"},
      {"POST /api/events HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 405 Method Not Allowed"},
      {"GET /%68ealth HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"GET /api/events?limit=-1 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /health HTTP/1.1\r\nX: " + padding + "\r\n\r\n", "HTTP/1.1 200 OK"},  // 8192 bytes
      {"GET /health HTTP/1.1\r\nX: " + padding + "a\r\n\r\n", ""},                 // 8193 bytes
      {"GET /health HTTP/1.1\r\nX: \xC3(\r\n\r\n", ""},                            // not UTF-8
      {"", ""},
  };
  for (const Case& c : cases) {
    const std::string raw = exchange(c.request);
    // No answer goes with an error in last_result: the request could not be read, so there was
    // nothing to respond to.
    if (c.status_line.empty()) {
      EXPECT_EQ(raw, "") << c.request;
      EXPECT_FALSE(last_result) << c.request;
      continue;
    }
    // Serving counts as a success even when the response is a 403, 404 or 405; the error side is
    // for connections that got no response.
    ASSERT_TRUE(last_result) << last_result.error().message;
    const ParsedResponse response = parse_response(raw);
    EXPECT_EQ(response.status_line, c.status_line) << c.request;
    // Must be an ASSERT, because the checks below index the headers up to 7.
    ASSERT_EQ(response.headers.size(), 8u) << raw;
    EXPECT_THAT(response.headers[0], StartsWith("Content-Type: "));
    EXPECT_EQ(response.headers[1], "Content-Length: " + std::to_string(response.body.size()));
    EXPECT_EQ(response.headers[2], "Connection: close");
    EXPECT_EQ(response.headers[3], "Cache-Control: no-store");
    EXPECT_EQ(response.headers[4], "X-Content-Type-Options: nosniff");
    EXPECT_EQ(response.headers[5], "X-Frame-Options: DENY");
    EXPECT_EQ(response.headers[6], "Referrer-Policy: no-referrer");
    EXPECT_THAT(response.headers[7], StartsWith("Content-Security-Policy: default-src 'none';"));
  }
}

TEST_F(ViewerServerTest, FailuresBeforeARequestSendNothingAndSayWhy) {
  EXPECT_EQ(exchange(""), "");
  EXPECT_EQ(last_result.error().message, "viewer received empty request");
  EXPECT_EQ(exchange("GET / HTTP/1.1\r\n\xFF\r\n\r\n"), "");
  EXPECT_EQ(last_result.error().message,
            "viewer request was not valid UTF-8: stream did not contain valid UTF-8");
  // There is no blank line here, so the size limit has to stop the reading.
  EXPECT_EQ(exchange(std::string(9000, 'a')), "");
  EXPECT_EQ(last_result.error().message, "viewer request exceeded 8192 byte limit");
}

TEST_F(ViewerServerTest, SilentClientTimesOutAfterFiveSeconds) {
  const auto started = std::chrono::steady_clock::now();
  // Two bare line feeds do not end the head for the reader, which goes on waiting for more.
  // Leaving the sending side open matters, as an end of stream would finish the read at once.
  EXPECT_EQ(exchange("\n\n", /*end_sending=*/false), "");
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_THAT(last_result.error().message, StartsWith("viewer request read failed: "));
  // Slightly under 5 s to leave room for timer granularity; the upper bound stays below the
  // client's own 15 s time-out.
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_LT(waited, std::chrono::seconds(10));
}

// The limit is checked on the buffer after each read, before looking for the blank line.
TEST(ViewerRequestReader, LimitCountsTheWholeReadThatEndsTheHead) {
  const std::string head = "GET /health HTTP/1.1\r\nX: ";
  const std::string tail = "\r\n\r\n";
  const std::string exact = head + std::string(8192 - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(exact.size(), 8192u);

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd reader(pair[0]);
  UniqueFd writer(pair[1]);
  send_bytes(writer.get(), exact);
  // Reading on the same thread works because the whole request already sits in the socket buffer.
  auto whole = read_viewer_request(reader.get());
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, exact);

  // 100 bytes first, so the reads that follow are not aligned on 1024: the read that
  // brings the blank line (ending at byte 8192) also brings bytes past the limit.
  send_bytes(writer.get(), std::string_view(exact).substr(0, 100));
  tl::expected<std::string, ViewerError> refused;
  std::thread reading([&] { refused = read_viewer_request(reader.get()); });
  // Waits until the reader has drained the first 100 bytes. Without this the second send could
  // join them in the buffer and the reads would be aligned again. Starting pending at 1 makes the
  // loop query the socket at least once.
  for (int pending = 1; pending > 0;) {
    ASSERT_EQ(::ioctl(reader.get(), FIONREAD, &pending), 0);
    if (pending > 0) std::this_thread::yield();
  }
  // Sends the other 8092 bytes plus 10 extra, 8202 in total. With full reads of 1024 after the
  // first 100, seven reach byte 7268 and the eighth brings the last 934, holding both the blank
  // line and the excess.
  send_bytes(writer.get(), exact.substr(100) + "more bytes");
  // The join must come before refused is read, since the other thread writes it.
  reading.join();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "viewer request exceeded 8192 byte limit");
}

TEST_F(ViewerServerTest, LoopReportsConnectionErrorsAndEndsOnlyWhenAcceptFails) {
  ::testing::internal::CaptureStderr();
  ViewerError ended;
  // The address passed here is only a label for messages, not the port in use; it reappears in the
  // accept error checked at the end.
  std::thread loop([&] { ended = serve_viewer_connections(listener.get(), paths, "127.0.0.1:1"); });
  {
    UniqueFd empty = connect_to(port);
    ::shutdown(empty.get(), SHUT_WR);
    EXPECT_EQ(read_to_end(empty.get()), "");
  }
  // The loop went on: the next connection is served.
  UniqueFd client = connect_to(port);
  send_bytes(client.get(), "GET /health HTTP/1.1\r\n\r\n");
  EXPECT_THAT(read_to_end(client.get()), StartsWith("HTTP/1.1 200 OK\r\n"));
  ::shutdown(listener.get(), SHUT_RDWR);  // accept now fails with EINVAL
  // The loop returns only after accept fails, so ended is set once the join completes.
  loop.join();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("viewer connection error: viewer received empty request\n"));
  EXPECT_THAT(ended.message, StartsWith("viewer accept failed on 127.0.0.1:1: Invalid argument"));
}

TEST_F(ViewerServerTest, ASlowClientDoesNotHoldUpTheOthers) {
  ::testing::internal::CaptureStderr();
  std::thread loop([&] { serve_viewer_connections(listener.get(), paths, "127.0.0.1:1"); });
  // A byte now and then keeps a blocking reader's per-read time-out from ever firing.
  UniqueFd slow = connect_to(port);
  // Starts a request that is never completed, so this connection stays open while the fast ones
  // are served.
  send_bytes(slow.get(), "G");
  const auto started = std::chrono::steady_clock::now();
  // Each fast client waits for its answer before the next one connects. A loop that served one
  // connection at a time would be stuck on the slow client here.
  for (int i = 0; i < 3; ++i) {
    UniqueFd fast = connect_to(port);
    send_bytes(fast.get(), "GET /health HTTP/1.1\r\n\r\n");
    EXPECT_THAT(read_to_end(fast.get()), StartsWith("HTTP/1.1 200 OK\r\n"));
    send_bytes(slow.get(), "E");
  }
  // Well under the 5 s deadline of the slow client, so the fast answers cannot have come after it
  // was dropped.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  // The slow one meets its whole-request deadline even though it kept sending.
  while (std::chrono::steady_clock::now() - started < std::chrono::seconds(4)) {
    // The check against 4 s comes before the sleep, so the last byte goes out by about 4.5 s,
    // while the server should still have the connection open.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    send_bytes(slow.get(), " ");
  }
  EXPECT_EQ(read_to_end(slow.get()), "");
  // Tells the two kinds of time-out apart: a deadline for the whole request ends near 5 s, while
  // one restarted by the last byte at about 4 s would end near 9 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
  ::shutdown(listener.get(), SHUT_RDWR);
  loop.join();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("viewer connection error: viewer request read failed: no whole request "
                        "within 5 s\n"));
}

TEST(ViewerListener, BindsLoopbackOnlyAndNamesABusyPort) {
  auto first = bind_viewer_listener(0);
  ASSERT_TRUE(first);
  auto address = viewer_local_address(first->get());
  ASSERT_TRUE(address);
  EXPECT_THAT(*address, StartsWith("127.0.0.1:"));
  const std::string port = address->substr(std::string("127.0.0.1:").size());
  // The first listener is still alive and holds the port, which is what makes this second bind
  // fail.
  auto second = bind_viewer_listener(static_cast<std::uint16_t>(std::stoi(port)));
  ASSERT_FALSE(second);
  // The text includes the system's error number; 98 is EADDRINUSE on Linux.
  EXPECT_EQ(second.error().message, "failed to bind local viewer on 127.0.0.1:" + port +
                                        ": Address already in use (os error 98)");
}

}  // namespace
}  // namespace ostrel::viewer
