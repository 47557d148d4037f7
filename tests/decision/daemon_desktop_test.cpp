// Desktop registration with the real verification: the stand-in desktop program is
// installed root-owned at the fixed desktop path inside a private mount namespace (a
// tmpfs over /usr/libexec), so the host's /usr/libexec is never touched.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "daemon_harness.hpp"

namespace ostrel::daemon {
namespace {

using nlohmann::json;
using testing::Client;
using testing::DesktopProcess;

// Runs in the namespaced child; the empty text means every check held.
std::string register_and_answer_in_namespace() {
  if (!testing::install_fake_desktop(OSTREL_FAKE_DESKTOP))
    return "could not install the desktop program";
  ostrel::testing::TempDir dir;
  const auto socket_path = dir.path() / "run" / "daemon.sock";
  auto listener = bind_daemon_socket(socket_path, static_cast<std::uint32_t>(::geteuid()));
  if (!listener) return "bind: " + listener.error().message;
  const SharedDaemon shared = make_shared_daemon(dir.path() / "state" / "audit.sqlite3", false,
                                                 DaemonMode::local_development());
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
    check(registered == json{{"channel_id", 1}, {"type", "registered"}, {"v", 1}},
          "registered: " + registered.dump());
    check(desktop.read_frame().value("registered_channels", 0) == 1, "status after registration");

    auto asked = std::async(std::launch::async, [&] {
      Client client(socket_path);
      client.send(testing::ask("evt-desktop"));
      return client.read_frame();
    });
    const json notify = desktop.next_of_type("ask-notify");
    desktop.send({{"type", "answer"},
                  {"v", 1},
                  {"ask_id", notify.value("ask_id", "")},
                  {"approval_nonce", notify.value("approval_nonce", "")},
                  {"response", "approved"}});
    const json answer = asked.get();
    check(answer == testing::answer("ask-evt-desktop", "tray", "approved"),
          "answer: " + answer.dump());
  }

  // The same program is no longer trusted once group or others may write it, or once
  // it belongs to another user.
  const std::string program(kDesktopExecutable);
  const struct {
    const char* name;
    mode_t mode;
    uid_t owner;
  } untrusted[] = {
      {"group-writable", 0775, 0}, {"other-writable", 0757, 0}, {"not root-owned", 0755, 65534}};
  for (const auto& c : untrusted) {
    check(::chown(program.c_str(), c.owner, 0) == 0 && ::chmod(program.c_str(), c.mode) == 0,
          std::string(c.name) + ": could not change the program");
    DesktopProcess desktop(socket_path);
    desktop.send({{"type", "desktop-register"}, {"v", 1}});
    const json refused = desktop.read_frame();
    check(refused == testing::error("unverified-desktop"),
          std::string(c.name) + ": " + refused.dump());
  }
  ::shutdown(listener->get(), SHUT_RDWR);
  return failures;
}

TEST(DaemonDesktop, RootOwnedDesktopProgramRegistersAndAnswers) {
  const auto failures =
      testing::run_in_private_mounts({"/usr/libexec"}, register_and_answer_in_namespace);
  if (!failures) GTEST_SKIP() << "needs root and a private mount namespace (unshare -m)";
  EXPECT_EQ(*failures, "");
}

}  // namespace
}  // namespace ostrel::daemon
