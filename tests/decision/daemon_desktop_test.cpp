// Desktop registration with the real verification: the stand-in desktop program is
// installed root-owned at the fixed desktop path inside a private mount namespace (a
// tmpfs over /usr/libexec), so the host's /usr/libexec is never touched.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "daemon_harness.hpp"

extern char** environ;

namespace ostrel::daemon {
namespace {

using testing::Client;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kSkipExit = 77;

// The stand-in desktop program running with pipes on both standard streams.
class DesktopProcess {
 public:
  explicit DesktopProcess(const std::filesystem::path& socket_path) {
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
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

  void send(const json& frame) const {
    const std::string line = frame.dump() + "\n";
    (void)!::write(input_, line.data(), line.size());
  }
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
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
};

bool install_desktop_program() {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (::mount("tmpfs", "/usr/libexec", "tmpfs", 0, "mode=0755") != 0) return false;
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(kDesktopExecutable).parent_path(), error);
  std::filesystem::copy_file(OSTREL_FAKE_DESKTOP, kDesktopExecutable, error);
  return !error && ::chmod(std::string(kDesktopExecutable).c_str(), 0755) == 0;
}

// Runs in the namespaced child; the empty text means every check held.
std::string register_and_answer_in_namespace() {
  ostrel::testing::TempDir dir;
  const auto socket_path = dir.path() / "run" / "daemon.sock";
  auto listener = bind_daemon_socket(socket_path, static_cast<std::uint32_t>(::geteuid()));
  if (!listener) return "bind: " + listener.error().message;
  const SharedDaemon shared =
      make_shared_daemon(dir.path() / "state" / "audit.sqlite3", false, DaemonMode::local_development());
  std::thread([fd = listener->get(), shared] { (void)serve_connections(fd, shared); }).detach();

  std::string failures;
  auto check = [&failures](bool held, const std::string& what) {
    if (!held) failures += what + "\n";
  };
  {
    DesktopProcess desktop(socket_path);
    check(desktop.started(), "desktop program did not start");
    desktop.send({{"type", "desktop-register"}, {"v", 1}, {"label", "tray"}});
    const json challenge = desktop.read_frame();
    check(challenge.value("type", "") == "desktop-challenge", "challenge: " + challenge.dump());
    desktop.send({{"type", "desktop-proof"}, {"v", 1}, {"nonce", challenge.value("nonce", "")}});
    const json registered = desktop.read_frame();
    check(registered == json{{"channel_id", 1}, {"type", "registered"}, {"v", 1}}, "registered: " + registered.dump());
    check(desktop.read_frame().value("registered_channels", 0) == 1, "status after registration");

    auto asked = std::async(std::launch::async, [&] {
      Client client(socket_path);
      client.send(testing::ask("evt-desktop"));
      return client.read_frame();
    });
    json notify;
    do {
      notify = desktop.read_frame();
    } while (!notify.is_null() && notify.value("type", "") != "ask-notify");
    desktop.send({{"type", "answer"},
                  {"v", 1},
                  {"ask_id", notify.value("ask_id", "")},
                  {"approval_nonce", notify.value("approval_nonce", "")},
                  {"response", "approved"}});
    const json answer = asked.get();
    check(answer == testing::answer("ask-evt-desktop", "tray", "approved"), "answer: " + answer.dump());
  }

  // Group-writable, the same program is no longer trusted.
  ::chmod(std::string(kDesktopExecutable).c_str(), 0775);
  {
    DesktopProcess desktop(socket_path);
    desktop.send({{"type", "desktop-register"}, {"v", 1}});
    const json refused = desktop.read_frame();
    check(refused == testing::error("unverified-desktop"), "group-writable: " + refused.dump());
  }
  ::shutdown(listener->get(), SHUT_RDWR);
  return failures;
}

TEST(DaemonDesktop, RootOwnedDesktopProgramRegistersAndAnswers) {
  if (::geteuid() != 0) GTEST_SKIP() << "installing a root-owned desktop program needs root";
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    if (!install_desktop_program()) ::_exit(kSkipExit);
    const std::string failures = register_and_answer_in_namespace();
    (void)!::write(report[1], failures.data(), failures.size());
    ::_exit(failures.empty() ? 0 : 1);
  }
  ::close(report[1]);
  std::string failures;
  char chunk[1024];
  for (ssize_t got; (got = ::read(report[0], chunk, sizeof chunk)) > 0;) failures.append(chunk, static_cast<std::size_t>(got));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by a signal";
  if (WEXITSTATUS(status) == kSkipExit) GTEST_SKIP() << "no private mount namespace here (unshare -m refused)";
  EXPECT_EQ(WEXITSTATUS(status), 0) << failures;
  EXPECT_EQ(failures, "");
}

}  // namespace
}  // namespace ostrel::daemon
