#include "decision/daemon_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_harness.hpp"
#include "model/fs.hpp"

namespace ostrel::daemon {
namespace {

using nlohmann::json;
using testing::Client;
using testing::error;
using testing::RunningDaemon;

std::uint32_t euid() { return static_cast<std::uint32_t>(::geteuid()); }

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A socket file with nobody listening: what a killed daemon leaves behind.
void leave_stale_socket(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

TEST(DaemonStartup, RefusesWhatItMustNotReplace) {
  ostrel::testing::TempDir dir;
  const auto run = dir / "run";
  const auto socket = run / "daemon.sock";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::filesystem::path socket_path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"regular file", [&] { dir.write("run/daemon.sock", "x"); }, socket,
       "refusing to replace unowned or non-socket daemon path: " + socket.string()},
      {"directory", [&] { std::filesystem::create_directories(socket); }, socket,
       "refusing to replace unowned or non-socket daemon path: " + socket.string()},
      {"symbolic link to a live path",
       [&] {
         std::filesystem::create_directories(run);
         std::filesystem::create_symlink(dir.path(), socket);
       },
       socket, "refusing to replace unowned or non-socket daemon path: " + socket.string()},
      {"runtime directory is a link",
       [&] {
         std::filesystem::create_directories(dir / "real");
         std::filesystem::create_symlink(dir / "real", run);
       },
       socket, "daemon runtime path is not an owner-matching directory: " + run.string()},
      {"runtime path is a file", [&] { dir.write("run", "x"); }, socket,
       "daemon runtime path is not an owner-matching directory: " + run.string()},
      {"no parent", [] {}, "daemon.sock", "daemon socket has no parent directory"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(run);
    std::filesystem::remove_all(dir / "real");
    c.arrange();
    const auto bound = bind_daemon_socket(c.socket_path, euid());
    ASSERT_FALSE(bound) << c.name;
    EXPECT_EQ(bound.error().message, c.message) << c.name;
  }
}

TEST(DaemonStartup, RefusesAnotherUsersSocketAndDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  ostrel::testing::TempDir dir;
  const auto run = dir / "run";
  std::filesystem::create_directories(run);
  leave_stale_socket(run / "daemon.sock");
  ASSERT_EQ(::lchown((run / "daemon.sock").c_str(), 65534, 65534), 0);
  auto bound = bind_daemon_socket(run / "daemon.sock", euid());
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().message, "refusing to replace unowned or non-socket daemon path: " +
                                       (run / "daemon.sock").string());
  EXPECT_TRUE(std::filesystem::exists(run / "daemon.sock"));

  ASSERT_EQ(::chown(run.c_str(), 65534, 65534), 0);
  bound = bind_daemon_socket(run / "daemon.sock", euid());
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().message,
            "daemon runtime path is not an owner-matching directory: " + run.string());

  // A directory created for the daemon must come out as the expected user's.
  bound = bind_daemon_socket(dir / "fresh" / "daemon.sock", 65534);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().message, "new daemon runtime directory has an unexpected owner or type");
}

TEST(DaemonStartup, UserWhoMayNotCreateTheRuntimeDirectoryGetsTheSystemError) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  ostrel::testing::TempDir dir;
  std::filesystem::create_directories(dir / "root-only");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir / "root-only").c_str(), 0755), 0);
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    const auto bound = bind_daemon_socket(dir / "root-only" / "ostrel" / "daemon.sock", 65534);
    const std::string message = bound ? "<bound>" : bound.error().message;
    (void)!::write(report[1], message.data(), message.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string message;
  char chunk[256];
  for (ssize_t got; (got = ::read(report[0], chunk, sizeof chunk)) > 0;)
    message.append(chunk, static_cast<std::size_t>(got));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const std::string directory = (dir / "root-only" / "ostrel").string();
  EXPECT_EQ(message, "Permission denied (os error 13): this user may not create " + directory +
                         "; make it yours with `sudo install -d -m 0700 -o \"$(id -un)\" " +
                         directory + "` (again after each boot: /run is emptied at boot)");
}

// Starts racing for a free path: the socket appears only once it listens, so no start
// takes a rival's fresh socket for a stale one and replaces it; exactly one wins.
TEST(DaemonStartup, ConcurrentStartsLeaveOneListener) {
  ostrel::testing::TempDir dir;
  for (int round = 0; round < 40; ++round) {
    const auto run = dir / ("run" + std::to_string(round));
    std::filesystem::create_directory(run);
    const auto socket = run / "daemon.sock";
    std::vector<std::future<tl::expected<UniqueFd, DaemonIoError>>> starts;
    for (int i = 0; i < 6; ++i)
      starts.push_back(std::async(std::launch::async, [&] { return bind_daemon_socket(socket, euid()); }));
    // Every listener is held until all starts are done: a closed one would be stale.
    std::vector<tl::expected<UniqueFd, DaemonIoError>> results;
    for (auto& start : starts) results.push_back(start.get());
    int winners = 0;
    for (const auto& bound : results) {
      if (bound) {
        ++winners;
      } else {
        EXPECT_EQ(bound.error().message, "another Ostrel daemon is already listening");
      }
    }
    ASSERT_EQ(winners, 1) << "round " << round;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(run),
                            std::filesystem::directory_iterator()),
              1);
  }
}

TEST(DaemonStartup, CreatesDirectoryReplacesStaleSocketAndSetsModes) {
  ostrel::testing::TempDir dir;
  const auto socket = dir / "run" / "daemon.sock";
  {
    auto bound = bind_daemon_socket(socket, euid());
    ASSERT_TRUE(bound) << bound.error().message;
    EXPECT_EQ(mode_of(dir / "run"), 0700u);
    EXPECT_EQ(mode_of(socket), 0600u);
  }
  // The listener is closed: the file is now stale (connection refused).
  ASSERT_EQ(::chmod((dir / "run").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);
  auto again = bind_daemon_socket(socket, euid());
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(mode_of(dir / "run"), 0700u);
  EXPECT_EQ(mode_of(socket), 0600u);
  // The new listener answers.
  Client client(socket);
  EXPECT_GE(client.fd(), 0);
}

TEST(DaemonStartup, SecondStartIsRefusedWhileOneListens) {
  RunningDaemon daemon;
  const auto second = run_daemon_foreground_at(daemon.socket_path, daemon.audit_db, false,
                                               DaemonMode::local_development(), euid());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "another Ostrel daemon is already listening");
  // The running daemon still serves on its socket.
  Client client = daemon.connect();
  client.send({{"type", "status"}, {"v", 1}});
  EXPECT_EQ(client.read_frame().value("state", ""), "running");
}

TEST(DaemonServer, SkipsBlankLinesAndRefusesBadFramesWithoutClosing) {
  RunningDaemon daemon;
  Client client = daemon.connect();
  const std::vector<std::pair<std::string, json>> cases = {
      {"not json", error("malformed-json")},
      {"[1]", error("unsupported-version")},
      {R"({"v":2,"type":"status"})", error("unsupported-version")},
      {R"({"v":1.0,"type":"status"})", error("unsupported-version")},
      {R"({"v":"1","type":"status"})", error("unsupported-version")},
      {R"({"v":1})", error("unknown-type")},
      {R"({"v":1,"type":7})", error("unknown-type")},
      {R"({"v":1,"type":"ask-notify"})", error("unknown-type")},
      {R"({"v":1,"type":"answer","ask_id":"a","response":"approved"})",
       error("approval-capability-required")},
  };
  for (const auto& [line, expected] : cases) {
    // Blank lines before each frame get no reply of their own.
    client.send_raw("\n   \t\n\xc2\xa0\n" + line + "\n");
    EXPECT_EQ(client.read_frame(), expected) << line;
  }
  client.send({{"type", "status"}, {"v", 1}});
  EXPECT_EQ(client.read_frame().value("type", ""), "status");
}

// A frame nests at most 128 deep; deeper is no frame at all, and costs the daemon no
// stack (an ask is copied and written out again for the channels).
TEST(DaemonServer, DeeplyNestedFramesAreMalformed) {
  RunningDaemon daemon;
  Client channel = daemon.register_channel("desk");
  Client client = daemon.connect();
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  std::string deep = testing::ask("evt-deep").dump();
  deep.pop_back();
  client.send_raw(deep + ",\"extra\":" + nested(100'000) + "}\n");
  EXPECT_EQ(client.read_frame(), error("malformed-json"));

  json within = testing::ask("evt-nested");
  within["extra"] = json::parse(nested(127));
  auto asked = daemon.ask_async(within);
  const json notify = testing::next_of_type(channel, "ask-notify");
  EXPECT_EQ(notify["extra"], within["extra"]);
  channel.send({{"type", "answer"},
                {"v", 1},
                {"ask_id", "ask-evt-nested"},
                {"approval_nonce", notify.value("approval_nonce", "")},
                {"response", "denied"}});
  EXPECT_EQ(asked.get(), testing::answer("ask-evt-nested", "desk", "denied"));
}

// A status frame padded with spaces to exactly `total` bytes, LF included.
std::string padded_status_line(std::size_t total) {
  std::string line = R"({"type":"status","v":1})";
  line.append(total - line.size() - 1, ' ');
  line.push_back('\n');
  return line;
}

TEST(DaemonServer, FrameSizeLimitCountsTheLineFeed) {
  RunningDaemon daemon;
  {
    Client client = daemon.connect();
    client.send_raw(padded_status_line(kFrameLimit));
    EXPECT_EQ(client.read_frame().value("type", ""), "status");
  }
  for (const std::size_t total : {kFrameLimit + 1, std::size_t{300'000}}) {
    Client client = daemon.connect();
    std::thread writer([&client, total] { client.send_raw(padded_status_line(total)); });
    EXPECT_EQ(client.read_frame(), error("frame-too-large")) << total;
    EXPECT_TRUE(client.closed_by_daemon()) << total;
    writer.join();
  }
}

TEST(DaemonServer, OverLongLineIsTooLargeEvenWhenNotUtf8AndShortBadUtf8EndsConnection) {
  RunningDaemon daemon;
  {
    Client client = daemon.connect();
    std::thread writer(
        [&client] { client.send_raw(std::string(kFrameLimit + 10, '\xff') + "\n"); });
    EXPECT_EQ(client.read_frame(), error("frame-too-large"));
    writer.join();
  }
  Client client = daemon.connect();
  client.send_raw("{\"v\":1,\"type\":\"\xff\"}\n");
  EXPECT_FALSE(client.read_line(std::chrono::seconds(5)));
  EXPECT_TRUE(client.closed_by_daemon());
}

// The terminal counts as a channel only while it can take an answer; the frame says
// why it cannot.
TEST(DaemonServer, StatusFrameCountsChannelsAndAUsableTerminal) {
  struct Case {
    const char* name;
    bool tty_prompt;
    std::optional<std::string> terminal_problem;
    int prompt_counted;
    json terminal;
  };
  const Case cases[] = {
      {"prompt off", false, std::nullopt, 0, {{"terminal_prompt", "off"}}},
      {"terminal ready", true, std::nullopt, 1, {{"terminal_prompt", "ready"}}},
      {"background job",
       true,
       "not in the terminal's foreground process group",
       0,
       {{"terminal_prompt", "unavailable"},
        {"terminal_prompt_reason", "not in the terminal's foreground process group"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::DaemonOptions options;
    options.tty_prompt = c.tty_prompt;
    options.probe = [&c] { return c.terminal_problem; };
    RunningDaemon daemon(options);
    Client asker = daemon.connect();
    asker.send({{"type", "status"}, {"v", 1}});
    json expected = {{"mode", "mac_app_supervised_user"},
                     {"pending_asks", 0},
                     {"pid", ::getpid()},
                     {"registered_channels", c.prompt_counted},
                     {"role", "approval-router"},
                     {"state", "running"},
                     {"type", "status"},
                     {"uid", ::geteuid()},
                     {"v", 1}};
    expected.update(c.terminal);
    EXPECT_EQ(asker.read_frame(), expected);
    Client channel = daemon.register_channel("desk");
    asker.send({{"type", "status"}, {"v", 1}});
    EXPECT_EQ(asker.read_frame().value("registered_channels", -1), c.prompt_counted + 1);
  }
}

TEST(DaemonServer, StartLineSaysWhereAsksArePromptedAndHowToStop) {
  using Kind = TerminalPromptState::Kind;
  const std::filesystem::path socket = "/run/ostrel/daemon.sock";
  EXPECT_EQ(daemon_start_line(socket, {Kind::Ready, {}}, "/dev/pts/3", 42),
            "ostrel daemon: listening on /run/ostrel/daemon.sock; asks are prompted on this "
            "terminal (/dev/pts/3); stop with Ctrl+C\n");
  EXPECT_EQ(daemon_start_line(socket, {Kind::Off, {}}, std::nullopt, 42),
            "ostrel daemon: listening on /run/ostrel/daemon.sock; no terminal prompt "
            "(OSTREL_DAEMON_NO_TTY_PROMPT is set): asks reach only registered desktop approval "
            "programs; stop with kill 42\n");
  EXPECT_EQ(daemon_start_line(socket, {Kind::Unavailable, "no controlling terminal"},
                              std::nullopt, 42),
            "ostrel daemon: listening on /run/ostrel/daemon.sock; asks cannot be prompted here "
            "(no controlling terminal): they are denied unless a desktop approval program "
            "registers; run it in the foreground of a terminal of its own; stop with kill 42\n");
}

TEST(DaemonRegistration, ChallengeProofAndChannelIdsNeverReused) {
  RunningDaemon daemon;
  Client first = daemon.connect();
  first.send({{"type", "desktop-register"}, {"v", 1}});
  const json challenge = first.read_frame();
  EXPECT_EQ(challenge.value("expires_in_ms", 0), 60000);
  const std::string nonce = challenge.value("nonce", "");
  EXPECT_EQ(nonce.size(), 64u);
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  first.send({{"type", "desktop-proof"}, {"v", 1}, {"nonce", nonce}});
  EXPECT_EQ(first.read_frame(), (json{{"channel_id", 1}, {"type", "registered"}, {"v", 1}}));
  EXPECT_EQ(first.read_frame().value("registered_channels", 0), 1);

  // A registered channel may only answer.
  first.send({{"type", "status"}, {"v", 1}});
  EXPECT_EQ(first.read_frame(), error("unknown-type"));
  first.send(testing::ask("evt-r"));
  EXPECT_EQ(first.read_frame(), error("unknown-type"));
  first.send({{"type", "desktop-register"}, {"v", 1}});
  EXPECT_EQ(first.read_frame(), error("unknown-type"));
  first.close();

  std::uint64_t id = 0;
  Client second = daemon.register_channel("desk", &id);
  EXPECT_EQ(id, 2u);
}

TEST(DaemonRegistration, BadProofsEndTheConnection) {
  RunningDaemon daemon;
  {
    Client client = daemon.connect();
    client.send({{"type", "desktop-proof"}, {"v", 1}, {"nonce", "00"}});
    EXPECT_EQ(client.read_frame(), error("invalid-desktop-proof"));
    EXPECT_TRUE(client.closed_by_daemon());
  }
  for (const json& nonce : {json("0"), json(nullptr)}) {
    Client client = daemon.connect();
    client.send({{"type", "desktop-register"}, {"v", 1}});
    ASSERT_EQ(client.read_frame().value("type", ""), "desktop-challenge");
    client.send({{"type", "desktop-proof"}, {"v", 1}, {"nonce", nonce}});
    EXPECT_EQ(client.read_frame(), error("invalid-desktop-proof")) << nonce;
    EXPECT_TRUE(client.closed_by_daemon());
  }
}

TEST(DaemonRegistration, UnverifiedPeersAreRefused) {
  const std::vector<DaemonMode> modes = {
      DaemonMode::local_development(),  // this test binary is not the desktop program
      DaemonMode::mac_app_supervised_user(euid(), static_cast<std::uint32_t>(::getpid()) + 1),
  };
  for (const DaemonMode& mode : modes) {
    testing::DaemonOptions options;
    options.mode = mode;
    RunningDaemon daemon(options);
    Client client = daemon.connect();
    client.send({{"type", "desktop-register"}, {"v", 1}});
    EXPECT_EQ(client.read_frame(), error("unverified-desktop")) << to_word(mode);
    EXPECT_TRUE(client.closed_by_daemon());
  }
  EXPECT_FALSE(verified_desktop_peer(DaemonMode::linux_privileged(), euid(),
                                     static_cast<std::uint32_t>(::getpid())));
  EXPECT_FALSE(verified_desktop_peer(DaemonMode::local_development(), euid(), 0));
}

TEST(DaemonServer, AcceptLoopSurvivesInterruptedAccept) {
  struct sigaction action {};
  struct sigaction saved {};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: accept fails with EINTR
  ASSERT_EQ(::sigaction(SIGUSR2, &action, &saved), 0);

  ostrel::testing::TempDir dir;
  auto listener = bind_daemon_socket(dir / "run" / "daemon.sock", euid());
  ASSERT_TRUE(listener);
  const SharedDaemon shared =
      make_shared_daemon(dir / "audit.sqlite3", false, DaemonMode::local_development());
  std::thread loop([&] { (void)serve_connections(listener->get(), shared); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(::pthread_kill(loop.native_handle(), SIGUSR2), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    Client client(dir / "run" / "daemon.sock");
    client.send({{"type", "status"}, {"v", 1}});
    EXPECT_EQ(client.read_frame().value("type", ""), "status");
  }
  ::shutdown(listener->get(), SHUT_RDWR);
  loop.join();
  ::sigaction(SIGUSR2, &saved, nullptr);
  while (shared->open_connections.load() != 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST(DaemonServer, UnusableLockEndsStatusAndRegistrationWithoutReply) {
  RunningDaemon daemon;
  try {
    auto state = daemon.shared->state.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  for (const char* type : {"status", "desktop-register"}) {
    Client client = daemon.connect();
    client.send({{"type", type}, {"v", 1}});
    EXPECT_FALSE(client.read_line(std::chrono::seconds(5))) << type;
    EXPECT_TRUE(client.closed_by_daemon()) << type;
  }
  Client asker = daemon.connect();
  asker.send(testing::ask("evt-poisoned"));
  EXPECT_EQ(asker.read_frame(), testing::answer("ask-evt-poisoned", "none", "unavailable"));
}

}  // namespace
}  // namespace ostrel::daemon

namespace ostrel::daemon {
namespace {

// A serve loop with chosen limits over a socket in a temp directory, whose terminal
// prompt approves every ask. `running()` is false once the loop has returned.
class LimitedDaemon {
 public:
  explicit LimitedDaemon(ServeLimits limits,
                         DaemonMode mode = DaemonMode::local_development()) {
    auto bound = bind_daemon_socket(socket_path, euid());
    EXPECT_TRUE(bound);
    if (bound) listener_ = std::move(*bound);
    shared = make_shared_daemon(
        dir / "audit.sqlite3", /*tty_prompt=*/true, mode,
        [](const approval::ApprovalRequest&, approval::ApprovalTimeout,
           const approval::PromptWatch&) { return approval::ApprovalResponse::approved(); },
        [] { return std::optional<std::string>(); });
    loop_ = std::thread([this, limits] {
      loop_tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
      (void)serve_connections(listener_.get(), shared, limits);
      returned_ = true;
    });
  }
  ~LimitedDaemon() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    loop_.join();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (shared->open_connections.load() != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  bool running() const { return !returned_; }
  // The loop thread's id, once it has started.
  pid_t loop_tid() const {
    while (loop_tid_.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return loop_tid_.load();
  }

  ostrel::testing::TempDir dir;
  const std::filesystem::path socket_path = dir / "run" / "daemon.sock";
  SharedDaemon shared;

 private:
  UniqueFd listener_;
  std::atomic<pid_t> loop_tid_{0};
  std::thread loop_;
  std::atomic<bool> returned_{false};
};

// A raw connection that may fail (the process may be out of descriptors).
UniqueFd try_connect(const std::filesystem::path& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return UniqueFd();
  return fd;
}

json approved_answer(const std::string& event_id) {
  return testing::answer("ask-" + event_id, "local-tty", "approved");
}

// Idle connections send nothing, or only blank lines, which carry no frame.
TEST(DaemonFlood, IdleConnectionsBeyondTheBoundDoNotKeepAsksOut) {
  LimitedDaemon daemon({.max_connections = 16});
  std::vector<UniqueFd> idle;
  const auto connect_idle = [&] {
    static constexpr std::string_view kBlank[] = {"", "\n", " \t\r\n\n"};
    idle.push_back(try_connect(daemon.socket_path));
    const std::string_view blank = kBlank[idle.size() % 3];
    // A connection the full table refused may be closed already: the write may fail.
    if (idle.back().valid() && !blank.empty())
      (void)::send(idle.back().get(), blank.data(), blank.size(), MSG_NOSIGNAL);
  };
  for (int i = 0; i < 300; ++i) {
    connect_idle();
    ASSERT_TRUE(idle.back().valid()) << i;
  }
  // Asks sent in the middle of the flood, each followed by more idle connections.
  std::vector<Client> askers;
  for (int i = 0; i < 3; ++i) {
    askers.emplace_back(daemon.socket_path);
    askers.back().send(testing::ask("flood-" + std::to_string(i)));
    for (int j = 0; j < 100; ++j) connect_idle();
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(askers[i].read_frame().dump(),
              approved_answer("flood-" + std::to_string(i)).dump())
        << i;
  }
  // Connections taken out of the table finish on their own threads soon after.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (daemon.shared->open_connections.load() > 16 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_LE(daemon.shared->open_connections.load(), 16u);
  EXPECT_TRUE(daemon.running());
}

// A connection served its frame that holds on is idle again, and makes room; a desktop
// channel, which waits for asks to answer, never does.
TEST(DaemonFlood, ConnectionsHoldingOnAfterTheirFramesDoNotKeepAsksOut) {
  LimitedDaemon daemon({.max_connections = 8},
                       DaemonMode::mac_app_supervised_user(static_cast<std::uint32_t>(::getuid()),
                                                           static_cast<std::uint32_t>(::getpid())));
  Client channel(daemon.socket_path);
  channel.send({{"type", "desktop-register"}, {"v", 1}, {"label", "desk"}});
  const json challenge = channel.read_frame();
  channel.send({{"type", "desktop-proof"}, {"v", 1}, {"nonce", challenge.value("nonce", "")}});
  ASSERT_EQ(testing::next_of_type(channel, "registered").value("channel_id", 0), 1);

  std::vector<Client> holding;
  const auto hold_on = [&] {
    holding.emplace_back(daemon.socket_path);
    holding.back().send({{"type", "status"}, {"v", 1}});
    const json reply = holding.back().read_frame();
    return reply.is_object() ? reply.value("type", "") : reply.dump();
  };
  for (int i = 0; i < 7; ++i) ASSERT_EQ(hold_on(), "status") << i;
  // Each goes back to waiting for a next frame that never comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < 30; ++i) EXPECT_EQ(hold_on(), "status") << i;
  EXPECT_TRUE(holding.front().closed_by_daemon());

  Client asker(daemon.socket_path);
  asker.send(testing::ask("after-holders"));
  EXPECT_EQ(testing::next_of_type(channel, "ask-notify").value("ask_id", ""), "ask-after-holders");
  EXPECT_EQ(asker.read_frame().dump(), approved_answer("after-holders").dump());
  EXPECT_TRUE(daemon.running());
}

// A peer that sends and never reads its replies is cut off once one cannot be sent in
// time, and gives its place back; so is a desktop channel that stops reading, which would
// otherwise hold the state lock, and every ask with it, while a write to it waits.
TEST(DaemonFlood, PeersThatStopReadingAreCutOff) {
  LimitedDaemon daemon({.max_connections = 4},
                       DaemonMode::mac_app_supervised_user(static_cast<std::uint32_t>(::getuid()),
                                                           static_cast<std::uint32_t>(::getpid())));
  (*daemon.shared->state.lock())->write_patience = std::chrono::milliseconds(300);
  Client channel(daemon.socket_path);
  channel.send({{"type", "desktop-register"}, {"v", 1}, {"label", "desk"}});
  const json challenge = channel.read_frame();
  channel.send({{"type", "desktop-proof"}, {"v", 1}, {"nonce", challenge.value("nonce", "")}});
  ASSERT_EQ(testing::next_of_type(channel, "status").value("registered_channels", 0), 2);
  // From here on the channel reads nothing.

  std::string statuses;
  for (int i = 0; i < 2'000; ++i) statuses += R"({"type":"status","v":1})" "\n";
  std::vector<UniqueFd> deaf;
  for (int i = 0; i < 3; ++i) {
    deaf.push_back(try_connect(daemon.socket_path));
    ASSERT_TRUE(deaf.back().valid()) << i;
    // Until both ends' buffers are full, or the daemon has cut the connection off.
    for (int k = 0; k < 500; ++k) {
      if (::send(deaf.back().get(), statuses.data(), statuses.size(),
                 MSG_DONTWAIT | MSG_NOSIGNAL) < 0)
        break;
    }
  }
  for (const UniqueFd& fd : deaf) {
    pollfd hung_up{fd.get(), 0, 0};  // a hang-up is reported unasked
    EXPECT_EQ(::poll(&hung_up, 1, 5'000), 1) << "the daemon cut the connection off";
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (daemon.shared->open_connections.load() > 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(daemon.shared->open_connections.load(), 1u) << "only the channel is left";

  // Asks whose notifies (each repeating its 200 kB ask) the channel cannot take.
  for (int i = 0; i < 3; ++i) {
    json padded = testing::ask("unread-" + std::to_string(i));
    padded["padding"] = std::string(200'000, 'p');
    Client asker(daemon.socket_path);
    asker.send(padded);
    EXPECT_EQ(asker.read_frame().dump(), approved_answer("unread-" + std::to_string(i)).dump())
        << i;
  }
  Client status(daemon.socket_path);
  status.send({{"type", "status"}, {"v", 1}});
  const json reply = status.read_frame();
  EXPECT_EQ(reply.is_object() ? reply.value("registered_channels", 0) : -1, 1)
      << "the terminal alone";
  EXPECT_TRUE(channel.closed_by_daemon());
  EXPECT_TRUE(daemon.running());
}

// Connections failing in a flood leave a few lines on the daemon's terminal, where its
// prompts are read, not one each; the next line shown counts those left out.
TEST(DaemonFlood, FailingConnectionsDoNotFloodTheTerminal) {
  LimitedDaemon daemon({});
  const auto fail_one = [&] {
    Client client(daemon.socket_path);
    client.send_raw("\xff\n");  // not UTF-8: the read fails and is reported
    EXPECT_TRUE(client.closed_by_daemon());
  };
  int captured[2];
  ASSERT_EQ(::pipe2(captured, O_CLOEXEC), 0);
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(::dup2(captured[1], STDERR_FILENO), 0);
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) fail_one();
  const auto flooded = std::chrono::steady_clock::now() - started;
  std::this_thread::sleep_for(std::chrono::milliseconds(1'100));
  fail_one();
  // The daemon's thread reports before it closes, so every line is written by now.
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(captured[1]);
  const std::string text = fs::read_all(captured[0]).value_or("");
  ::close(captured[0]);

  std::uint64_t shown = 0;
  std::uint64_t left_out = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("ostrel daemon: connection read failed: ")) {
      ++shown;
    } else if (line.ends_with(" more lines like these left out")) {
      left_out += std::stoull(line.substr(std::string_view("ostrel daemon: ").size()));
    } else {
      ADD_FAILURE() << line;
    }
  }
  // The last line, in a second of its own, says how many were left out before it.
  EXPECT_EQ(shown + left_out, 101u) << text;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(flooded).count();
  EXPECT_LE(shown, 10u * static_cast<std::uint64_t>(seconds + 2)) << text;
  EXPECT_GT(left_out, 0u) << text;
}

// Descriptors the accept loop's thread takes in a signal handler (async-signal-safe).
std::atomic<int> g_taken_count{0};
int g_taken[16];
int g_taken_source = -1;

TEST(DaemonFlood, AcceptWaitsOutAShortageOfDescriptorsAndServesOnceTheyAreBack) {
  LimitedDaemon daemon({.accept_retry_pause = std::chrono::milliseconds(20)});
  UniqueFd asker(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(asker.valid());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, daemon.socket_path.c_str(), sizeof address.sun_path - 1);
  const std::string ask = testing::ask("out-of-descriptors", 60'000).dump() + "\n";
  // Opened now: no descriptor is to spare later. Gives the number of the system call the
  // loop's thread is in.
  const pid_t loop_tid = daemon.loop_tid();
  const std::string syscall_path = "/proc/self/task/" + std::to_string(loop_tid) + "/syscall";
  UniqueFd syscall_file(::open(syscall_path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(syscall_file.valid()) << syscall_path;
  const auto loop_in = [&](long number) {
    char text[32] = {};
    return ::pread(syscall_file.get(), text, sizeof text - 1, 0) > 0 && std::atol(text) == number;
  };
  const auto wait_for = [&](auto condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return condition();
  };
  ASSERT_TRUE(wait_for([&] { return loop_in(SYS_accept4); }));

  // A blocked accept has its descriptor reserved already, so the loop must be made to
  // call accept afresh with none left: a signal interrupts it, and the handler, on the
  // loop's own thread, takes the descriptor the interrupted accept gave back.
  struct sigaction action {};
  struct sigaction saved_action {};
  action.sa_handler = [](int) {
    for (int fd; g_taken_count.load() < 16 && (fd = ::dup(g_taken_source)) >= 0;)
      g_taken[g_taken_count.fetch_add(1)] = fd;
  };
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: accept fails with EINTR
  ASSERT_EQ(::sigaction(SIGUSR2, &action, &saved_action), 0);
  g_taken_source = asker.get();
  g_taken_count = 0;

  // Every other descriptor the process may have is taken, under a limit just above
  // those open. Until they are given back the test runs nothing that may need one (the
  // sanitizers' checks of virtual calls do).
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(highest) + 8;
  ASSERT_LT(lowered.rlim_cur, saved.rlim_cur);
  std::vector<UniqueFd> fillers;
  fillers.reserve(16);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  for (;;) {
    UniqueFd filler(::fcntl(asker.get(), F_DUPFD_CLOEXEC, 0));
    if (!filler.valid()) break;
    fillers.push_back(std::move(filler));
  }
  const int fill_errno = errno;
  const bool signalled = ::syscall(SYS_tgkill, ::getpid(), loop_tid, SIGUSR2) == 0;
  // The loop accepts again, fails for want of a descriptor and pauses instead of
  // returning (a loop that returned would also fail its own clean-up short of
  // descriptors); an ask meanwhile waits in the backlog.
  const bool paused = signalled && wait_for([&] {
    return g_taken_count.load() > 0 && (!daemon.running() || loop_in(SYS_clock_nanosleep));
  }) && daemon.running();
  const bool sent =
      ::connect(asker.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::send(asker.get(), ask.data(), ask.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(ask.size());

  fillers.clear();
  for (int i = 0; i < g_taken_count.load(); ++i) ::close(g_taken[i]);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ::sigaction(SIGUSR2, &saved_action, nullptr);

  EXPECT_EQ(fill_errno, EMFILE);
  EXPECT_TRUE(signalled);
  EXPECT_TRUE(paused);
  ASSERT_TRUE(sent);
  ASSERT_TRUE(daemon.running());
  std::string reply;
  char buffer[4096];
  const auto answer_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (reply.find('\n') == std::string::npos &&
         std::chrono::steady_clock::now() < answer_deadline) {
    pollfd ready{asker.get(), POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(asker.get(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ASSERT_NE(reply.find('\n'), std::string::npos) << reply;
  EXPECT_EQ(json::parse(reply.substr(0, reply.find('\n'))).dump(),
            approved_answer("out-of-descriptors").dump());
  EXPECT_TRUE(daemon.running());
}

// A frame must be whole within the deadline of its first byte: sent in pieces within it,
// it is served; stalled, or trickled a byte at a time past it, the connection is closed.
TEST(DaemonFlood, HalfSentFrameMustBeWholeWithinItsDeadline) {
  LimitedDaemon daemon({.partial_frame_timeout = std::chrono::milliseconds(800)});
  Client stalled(daemon.socket_path);
  stalled.send_raw(R"({"type":"sta)");
  Client silent(daemon.socket_path);
  Client slow(daemon.socket_path);
  for (const char* piece : {R"({"type")", R"(:"status",)", R"("v":1})"}) {
    slow.send_raw(piece);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  slow.send_raw("\n");
  EXPECT_EQ(slow.read_frame().value("type", ""), "status");
  Client trickling(daemon.socket_path);
  const std::string frame = R"({"type":"status","v":1})";
  const auto started = std::chrono::steady_clock::now();
  for (const char byte : frame) {
    trickling.send_raw(std::string(1, byte));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  trickling.send_raw("\n");
  EXPECT_TRUE(trickling.closed_by_daemon(std::chrono::seconds(5)));
  EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(800));
  EXPECT_TRUE(stalled.closed_by_daemon(std::chrono::seconds(5)));
  // A connection that has sent nothing is not cut off: it has no frame in progress.
  EXPECT_FALSE(silent.read_line(std::chrono::milliseconds(100)));
  silent.send({{"type", "status"}, {"v", 1}});
  EXPECT_EQ(silent.read_frame().value("type", ""), "status");
}

}  // namespace
}  // namespace ostrel::daemon
