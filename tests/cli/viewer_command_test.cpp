// `ostrel viewer` as a user starts it: the start-up text, a served request, and a port
// that is already taken. Every run has a scratch HOME and nothing else.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "model/unique_fd.hpp"
#include "model/process.hpp"
#include "review/viewer_server.hpp"
#include "support/process_runner.hpp"
#include "support/temp_dir.hpp"
#include "support/viewer_client.hpp"

namespace ostrel::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using testing::free_port;
using testing::get;
using testing::read_until;

TEST(ViewerCommand, ServesUntilStoppedAndCreatesNothing) {
  testing::TempDir root;
  const auto home = root / "home";
  std::filesystem::create_directories(home);
  const std::uint16_t port = free_port();
  process::SpawnOptions options;
  options.stdout_stream = process::Stream::Pipe;
  options.stderr_stream = process::Stream::Pipe;
  options.environment = std::vector<std::string>{"HOME=" + home.string()};
  auto child = process::spawn(testing::ostrel_binary(), {"viewer", "--port", std::to_string(port)},
                              options);
  ASSERT_TRUE(child);

  const std::string url = "url: http://127.0.0.1:" + std::to_string(port) + "/\n";
  const std::string startup = read_until(child->stdout_fd(), "stop: press Ctrl+C\n");
  EXPECT_EQ(startup,
            "Ostrel local viewer\n" + url + "bind: 127.0.0.1 only\naudit database: " +
                (home / ".local/state/ostrel/audit.sqlite3").string() +
                " (not created yet)\npolicy file: " + (home / ".config/ostrel/policy.toml").string() +
                " (not created yet)\nprotection state: not configured\n"
                "scope: read-only localhost UI; no telemetry, write APIs, or external network "
                "calls\nstop: press Ctrl+C\n");

  EXPECT_THAT(get(port, "GET /api/events HTTP/1.1\r\nHost: localhost\r\n\r\n"),
              HasSubstr(R"({"audit_available":false,"events":[])"));
  EXPECT_THAT(get(port, "GET /health HTTP/1.1\r\nHost: evil.example\r\n\r\n"),
              StartsWith("HTTP/1.1 403 Forbidden\r\n"));
  EXPECT_THAT(get(port, "DELETE /api/events HTTP/1.1\r\n\r\n"),
              StartsWith("HTTP/1.1 405 Method Not Allowed\r\n"));

  ASSERT_TRUE(child->send_signal(SIGTERM));
  const auto ended = child->wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal, SIGTERM);
  // Answered requests are not logged; only connection failures would be.
  EXPECT_FALSE(std::filesystem::exists(home / ".local"));
}

TEST(ViewerCommand, BusyPortFailsWithExitOne) {
  testing::TempDir root;
  auto taken = viewer::bind_viewer_listener(0);
  ASSERT_TRUE(taken);
  const auto address = *viewer::viewer_local_address(taken->get());
  const std::string port = address.substr(address.rfind(':') + 1);
  testing::RunOptions options;
  options.env = {{"HOME", (root / "home").string()}};
  const auto result =
      testing::run_program(testing::ostrel_binary(), {"viewer", "--port", port}, options);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "failed to bind local viewer on 127.0.0.1:" + port +
                            ": Address already in use (os error 98)\n");
}

// In a private network namespace, the viewer runs as root and answers root, while the
// same request from uid 65534 (through setpriv) is refused before anything is read.
TEST(ViewerCommand, AnotherUsersConnectionIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and setpriv";
  testing::TempDir root;
  std::filesystem::create_directories(root / "home");
  const std::string script = R"SH(
ip link set lo up || exit 3
"$1" viewer --port 9473 >"$2/out" 2>"$2/err" &
viewer=$!
for _ in $(seq 200); do grep -q '^stop:' "$2/out" && break; sleep 0.05; done
ask='exec 3<>/dev/tcp/127.0.0.1/9473 && printf "GET /health HTTP/1.1\r\n\r\n" >&3 && timeout 10 cat <&3'
printf 'own: %s\n' "$(bash -c "$ask" | head -n 1)"
printf 'other: %s\n' "$(setpriv --reuid=65534 --regid=65534 --clear-groups bash -c "$ask" | head -n 1)"
kill "$viewer"; wait "$viewer"
cat "$2/err"
)SH";
  testing::RunOptions options;
  options.env = {{"HOME", (root / "home").string()}, {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) options.env[name] = value;
  }
  const auto result =
      testing::run_program("/usr/bin/unshare", {"--net", "--", "/bin/bash",
                                                "-c", script, "ask", testing::ostrel_binary(),
                                                root.path().string()},
                           options);
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_THAT(result.out, HasSubstr("own: HTTP/1.1 200 OK\r\nother: \n"));
  EXPECT_THAT(result.out, HasSubstr("viewer connection error: refusing viewer connection from uid "
                                    "65534; this viewer serves uid 0 only\n"));
}

}  // namespace
}  // namespace ostrel::cli
