// The approval daemon over a real socket in a temp directory: an ask answered from a
// remembered grant (receipt included), a status round trip, and 16 concurrent asks
// answered by one registered channel.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "decision/daemon_server.hpp"

namespace {

using namespace ostrel;
using nlohmann::json;

int connect_to(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) std::abort();
  return fd;
}

void send_line(int fd, const json& frame) {
  const std::string line = frame.dump() + "\n";
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
    std::abort();
}

// One line, read a byte at a time: enough for frames of a few hundred bytes.
json read_line(int fd) {
  std::string line;
  char c = 0;
  while (::recv(fd, &c, 1, 0) == 1 && c != '\n') line.push_back(c);
  return json::parse(line, nullptr, false);
}

json ask(const std::string& event_id) {
  return {{"action_type", "shell.command"},
          {"agent", "codex"},
          {"ask_id", "ask-" + event_id},
          {"deadline_ms", 10'000},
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

class BenchDaemon {
 public:
  BenchDaemon() {
    char name[] = "/tmp/ostrel-daemon-bench-XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    dir_ = name;
    socket_path = dir_ / "run" / "daemon.sock";
    auto listener =
        daemon::bind_daemon_socket(socket_path, static_cast<std::uint32_t>(::geteuid()));
    if (!listener) std::abort();
    listener_ = std::move(*listener);
    shared = daemon::make_shared_daemon(
        dir_ / "state" / "audit.sqlite3", false,
        daemon::DaemonMode::mac_app_supervised_user(static_cast<std::uint32_t>(::getuid()),
                                                    static_cast<std::uint32_t>(::getpid())));
    accept_ = std::thread([this] { (void)daemon::serve_connections(listener_.get(), shared); });
  }
  ~BenchDaemon() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    accept_.join();
    while (shared->open_connections.load() != 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path socket_path;
  daemon::SharedDaemon shared;

 private:
  std::filesystem::path dir_;
  UniqueFd listener_;
  std::thread accept_;
};

void BM_AskAnsweredByRememberedGrant(benchmark::State& state) {
  BenchDaemon daemon;
  {
    approval::ApprovalRequest request;
    request.event_id = "seed";
    request.agent = "codex";
    request.session_id = "sess-1";
    request.workspace = "/repo";
    request.target = "git push origin main";
    request.policy_rule_ids = {"ask-push"};
    request.reason = "pushes code";
    auto grant = approval::ScopedApprovalGrant::from_request(
        request, std::string("sess-1"), approval::ScopedApprovalScope::session());
    if (!grant || !(*daemon.shared->state.lock())->scoped_memory.remember(*grant)) std::abort();
  }
  std::uint64_t n = 0;
  for (auto _ : state) {
    const int fd = connect_to(daemon.socket_path);
    send_line(fd, ask("evt-" + std::to_string(n++)));
    const json answer = read_line(fd);
    if (answer.value("channel", "") != "daemon-scope") std::abort();
    ::close(fd);
  }
}
BENCHMARK(BM_AskAnsweredByRememberedGrant)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StatusRoundTrip(benchmark::State& state) {
  BenchDaemon daemon;
  const int fd = connect_to(daemon.socket_path);
  const json status = {{"type", "status"}, {"v", 1}};
  for (auto _ : state) {
    send_line(fd, status);
    benchmark::DoNotOptimize(read_line(fd));
  }
  ::close(fd);
}
BENCHMARK(BM_StatusRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One channel answers every notify as it comes; 16 askers wait at once.
void BM_SixteenConcurrentAsksOneChannel(benchmark::State& state) {
  constexpr int kAsks = 16;
  BenchDaemon daemon;
  const int channel = connect_to(daemon.socket_path);
  send_line(channel, {{"type", "desktop-register"}, {"v", 1}});
  const json challenge = read_line(channel);
  send_line(channel,
            {{"type", "desktop-proof"}, {"v", 1}, {"nonce", challenge.value("nonce", "")}});
  read_line(channel);  // registered
  read_line(channel);  // status
  std::thread answerer([channel] {
    for (;;) {
      const json frame = read_line(channel);
      if (frame.is_discarded()) return;  // connection closed
      if (frame.value("type", "") != "ask-notify") continue;
      send_line(channel, {{"type", "answer"},
                          {"v", 1},
                          {"ask_id", frame.value("ask_id", "")},
                          {"approval_nonce", frame.value("approval_nonce", "")},
                          {"response", "approved"}});
    }
  });
  std::uint64_t round = 0;
  for (auto _ : state) {
    std::vector<std::thread> askers;
    for (int i = 0; i < kAsks; ++i) {
      askers.emplace_back([&daemon, id = "r" + std::to_string(round) + "-" + std::to_string(i)] {
        const int fd = connect_to(daemon.socket_path);
        send_line(fd, ask(id));
        if (read_line(fd).value("response", "") != "approved") std::abort();
        ::close(fd);
      });
    }
    for (auto& asker : askers) asker.join();
    ++round;
  }
  ::shutdown(channel, SHUT_RDWR);
  answerer.join();
  ::close(channel);
}
BENCHMARK(BM_SixteenConcurrentAsksOneChannel)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
