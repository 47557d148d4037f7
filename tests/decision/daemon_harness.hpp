// A daemon served on a socket in a temp directory, and line clients that talk to it;
// the stand-in desktop program, and a private mount namespace to install it in.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "decision/audit.hpp"
#include "decision/daemon_server.hpp"
#include "support/raw_database.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace ostrel::daemon::testing {

using nlohmann::json;

// A connected client with a line reader; every read gives up after `timeout`.
class Client {
 public:
  explicit Client(const std::filesystem::path& socket_path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    EXPECT_TRUE(connected_) << socket_path << ": " << std::strerror(errno);
  }
  ~Client() { close(); }
  Client(Client&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)),
        connected_(other.connected_),
        buffer_(std::move(other.buffer_)) {}
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

  void send_raw(const std::string& bytes) const {
    std::string_view rest = bytes;
    while (!rest.empty()) {
      const ssize_t sent = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (sent <= 0) return;  // the daemon may close early (frame-too-large)
      rest.remove_prefix(static_cast<std::size_t>(sent));
    }
  }
  void send(const json& frame) const { send_raw(frame.dump() + "\n"); }

  // The next line without its LF; nothing at the end of the stream or the time-out.
  std::optional<std::string> read_line(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (const auto lf = buffer_.find('\n'); lf != std::string::npos) {
        std::string line = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) {
        eof_ = true;
        return std::nullopt;
      }
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  // The next frame; a null value when none came.
  json read_frame(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto line = read_line(timeout);
    if (!line) return nullptr;
    return json::parse(*line, nullptr, false);
  }

  // True when the daemon closed the connection (after any lines still buffered).
  bool closed_by_daemon(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    while (read_line(timeout)) {
    }
    return eof_;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buffer_;
};

inline json error(const std::string& reason) {
  return {{"reason", reason}, {"type", "error"}, {"v", 1}};
}

inline json answer(const std::string& ask_id, const std::string& channel,
                   const std::string& response) {
  return {{"ask_id", ask_id},
          {"channel", channel},
          {"response", response},
          {"type", "answer"},
          {"v", 1}};
}

// A valid "ask" frame; tests change keys as they need.
inline json ask(const std::string& event_id, std::uint64_t deadline_ms = 5'000) {
  return {{"action_type", "shell.command"},
          {"agent", "codex"},
          {"ask_id", "ask-" + event_id},
          {"asker_tty", true},
          {"deadline_ms", deadline_ms},
          {"effective_decision", "ask"},
          {"event_id", event_id},
          {"policy_rule_ids", {"ask-push"}},
          {"reason", "pushes code"},
          {"session_id", "sess-1"},
          {"target", "git push origin main"},
          {"type", "ask"},
          {"v", 1},
          {"workspace", "/repo"}};
}

struct DaemonOptions {
  bool tty_prompt = false;
  // Default: the test process itself is the verified desktop.
  std::optional<DaemonMode> mode;
  TerminalPrompt prompt = [](const approval::ApprovalRequest&, approval::ApprovalTimeout,
                             const approval::PromptWatch&) {
    return approval::ApprovalResponse::unavailable();
  };
  // Default: the daemon's terminal can take an answer.
  TerminalProbe probe = [] { return std::optional<std::string>(); };
};

// The daemon's accept loop on its own thread over a socket in a temp directory.
class RunningDaemon {
 public:
  explicit RunningDaemon(DaemonOptions options = {}) {
    const DaemonMode mode = options.mode.value_or(DaemonMode::mac_app_supervised_user(
        static_cast<std::uint32_t>(::getuid()), static_cast<std::uint32_t>(::getpid())));
    auto listener = bind_daemon_socket(socket_path, static_cast<std::uint32_t>(::geteuid()));
    EXPECT_TRUE(listener) << (listener ? "" : listener.error().message);
    if (listener) listener_ = std::move(*listener);
    shared = make_shared_daemon(audit_db, options.tty_prompt, mode, std::move(options.prompt),
                                std::move(options.probe));
    accept_thread_ =
        std::thread([this] { accept_error_ = serve_connections(listener_.get(), shared).message; });
  }
  ~RunningDaemon() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    accept_thread_.join();
    // Connection threads end once their clients are gone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (shared->open_connections.load() != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(shared->open_connections.load(), 0u);
  }

  Client connect() const { return Client(socket_path); }

  // Sends one ask on a fresh connection and reads its answer, on another thread.
  std::future<json> ask_async(json frame) const {
    return std::async(std::launch::async, [this, frame] {
      Client client(socket_path);
      client.send(frame);
      return client.read_frame(std::chrono::seconds(30));
    });
  }

  // Registers a channel from this process; returns its connection.
  Client register_channel(const std::string& label, std::uint64_t* id = nullptr) const {
    Client client(socket_path);
    client.send({{"type", "desktop-register"}, {"v", 1}, {"label", label}});
    const json challenge = client.read_frame();
    EXPECT_EQ(challenge.value("type", ""), "desktop-challenge") << challenge;
    client.send({{"type", "desktop-proof"}, {"v", 1}, {"nonce", challenge.value("nonce", "")}});
    const json registered = client.read_frame();
    EXPECT_EQ(registered.value("type", ""), "registered") << registered;
    if (id != nullptr) *id = registered.value("channel_id", std::uint64_t{0});
    EXPECT_EQ(client.read_frame().value("type", ""), "status");
    return client;
  }

  // The receipt rows as "event_id channel response notified", ordered by event id.
  std::vector<std::string> receipts() const {
    std::vector<std::string> rows;
    if (!std::filesystem::exists(audit_db)) return rows;
    auto raw = ostrel::testing::raw_database(audit_db);
    auto statement = raw.prepare(
        "SELECT event_id, channel, response, channels_notified FROM approval_routing_receipts "
        "ORDER BY event_id");
    EXPECT_TRUE(statement);
    while (statement && statement->step().value_or(false)) {
      rows.push_back(std::string(statement->column_text(0)) + " " +
                     std::string(statement->column_text(1)) + " " +
                     std::string(statement->column_text(2)) + " " +
                     std::to_string(statement->column_int64(3)));
    }
    return rows;
  }

  ostrel::testing::TempDir dir;
  const std::filesystem::path socket_path = dir.path() / "run" / "daemon.sock";
  const std::filesystem::path audit_db = dir.path() / "state" / "audit.sqlite3";
  SharedDaemon shared;

 private:
  UniqueFd listener_;
  std::thread accept_thread_;
  std::string accept_error_;
};

// Reads frames until one of `type` arrives (status broadcasts come in between).
inline json next_of_type(Client& client, const std::string& type,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  for (;;) {
    json frame = client.read_frame(timeout);
    if (frame.is_null() || frame.value("type", "") == type) return frame;
  }
}

// Runs `body` in a forked child that has a private mount namespace with a fresh tmpfs
// over each of `tmpfs_dirs`, so that fixed system paths (/run, /usr/libexec) can be used
// without touching the host's. Returns what `body` reported (empty: every check held),
// or nothing when no private namespace can be made here (not root, or unshare refused).
inline std::optional<std::string> run_in_private_mounts(const std::vector<std::string>& tmpfs_dirs,
                                                        const std::function<std::string()>& body) {
  constexpr int kNoNamespace = 77;
  if (::geteuid() != 0) return std::nullopt;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return "pipe: " + std::string(std::strerror(errno));
  const pid_t child = ::fork();
  if (child < 0) return "fork: " + std::string(std::strerror(errno));
  if (child == 0) {
    ::close(report[0]);
    bool isolated = ::unshare(CLONE_NEWNS) == 0 &&
                    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    for (const std::string& dir : tmpfs_dirs) {
      isolated = isolated && ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755") == 0;
    }
    if (!isolated) ::_exit(kNoNamespace);
    const std::string failures = body();
    (void)!::write(report[1], failures.data(), failures.size());
    ::_exit(failures.empty() ? 0 : 1);
  }
  ::close(report[1]);
  std::string failures;
  char chunk[1024];
  for (ssize_t got; (got = ::read(report[0], chunk, sizeof chunk)) > 0;) {
    failures.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(report[0]);
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return "waitpid: " + std::string(std::strerror(errno));
  if (WIFSIGNALED(status))
    return failures + "child ended by signal " + std::to_string(WTERMSIG(status));
  if (WEXITSTATUS(status) == kNoNamespace) return std::nullopt;
  if (WEXITSTATUS(status) != 0 && failures.empty())
    return "child exited with " + std::to_string(WEXITSTATUS(status));
  return failures;
}

// Copies `program` to the fixed desktop path, root-owned with mode 0755. REQUIRES: a
// private tmpfs over /usr/libexec (run_in_private_mounts).
inline bool install_fake_desktop(const std::filesystem::path& program) {
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(kDesktopExecutable).parent_path(),
                                      error);
  std::filesystem::copy_file(program, kDesktopExecutable, error);
  return !error && ::chmod(std::string(kDesktopExecutable).c_str(), 0755) == 0;
}

// The installed stand-in desktop program, connected to `socket_path`, with pipes on
// its standard streams: what is sent goes to the daemon, what the daemon writes comes
// back as frames.
class DesktopProcess {
 public:
  explicit DesktopProcess(const std::filesystem::path& socket_path) {
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0) return;
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
      ::close(to_child[0]);
      ::close(to_child[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    const std::string program(kDesktopExecutable);
    const std::string socket = socket_path.string();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(socket.c_str()), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    input_ = to_child[1];
    output_ = from_child[0];
  }
  ~DesktopProcess() {
    if (input_ >= 0) ::close(input_);
    if (output_ >= 0) ::close(output_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  DesktopProcess(const DesktopProcess&) = delete;
  DesktopProcess& operator=(const DesktopProcess&) = delete;

  bool started() const { return pid_ > 0; }

  void send(const json& frame) const {
    const std::string line = frame.dump() + "\n";
    (void)!::write(input_, line.data(), line.size());
  }

  // The next frame; a null value when none came within ten seconds.
  json read_frame() {
    for (;;) {
      if (const auto lf = buffer_.find('\n'); lf != std::string::npos) {
        const std::string line = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        return json::parse(line, nullptr, false);
      }
      pollfd pfd{output_, POLLIN, 0};
      if (::poll(&pfd, 1, 10'000) <= 0) return nullptr;
      char chunk[4096];
      const ssize_t got = ::read(output_, chunk, sizeof chunk);
      if (got <= 0) return nullptr;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  // The next frame of `type` (status broadcasts come in between).
  json next_of_type(const std::string& type) {
    for (;;) {
      json frame = read_frame();
      if (frame.is_null() || frame.value("type", "") == type) return frame;
    }
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
};

}  // namespace ostrel::daemon::testing
