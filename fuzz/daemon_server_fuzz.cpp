// The daemon's server side on a hostile connection: connection dispatch, line reading,
// ask and answer frames, desktop register and prove. A registered desktop channel R is
// notified of an ask from connection K; then connection X sends the input's lines, as
// an unregistered peer or as a channel registered after the ask (the first byte
// chooses), with "@ASK@" standing for K's ask id and, for the unregistered X, "@NONCE@"
// for the ask's approval nonce. Whatever X sends, the server serves every line and
// ends X's connection when it closes (no crash, no stall), K's ask stays open unless X
// replaced it with an ask of the same id (which only ever settles K as unavailable),
// and K is then settled by R's answer alone.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "decision/daemon_client.hpp"
#include "decision/daemon_frames.hpp"
#include "decision/daemon_server.hpp"
#include "decision/daemon_state.hpp"
#include "fuzz_check.hpp"
#include "fuzz_scratch.hpp"
#include "model/fs.hpp"
#include "model/unique_fd.hpp"

namespace {

namespace daemon = ostrel::daemon;
using nlohmann::json;
using ostrel::UniqueFd;

// Inputs longer than this add lines, not paths through the server.
constexpr std::size_t kMaxInput = 4096;
// An ask X sends is served only with a deadline this short: an ask holds its
// connection until it settles, and a longer one would only make the run slow.
constexpr std::uint64_t kLongestAskOfX = 100;
constexpr std::string_view kAskId = "ask-k";
// How long a reply may take before the server counts as stalled. Generous, as a loaded
// machine is slow; libFuzzer's own per-input time-out usually reports a stall first.
constexpr std::chrono::milliseconds kPatience{60'000};

// Whether `fd` has input (or its end) before `deadline`. libFuzzer's time-out alarm
// interrupts waits of this thread, more often the slower a loaded machine runs an
// input: an interrupted wait goes on for the time that is left.
bool readable_by(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// recv, resumed when a signal interrupts it.
ssize_t receive(int fd, char* into, std::size_t size) {
  for (;;) {
    const ssize_t got = ::recv(fd, into, size, 0);
    if (got >= 0 || errno != EINTR) return got;
  }
}

// One end of a connection the daemon serves on its own thread, as the accept loop does.
class Peer {
 public:
  explicit Peer(const daemon::SharedDaemon& shared) {
    int ends[2];
    OSTREL_FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
    fd_ = UniqueFd(ends[0]);
    daemon::ConnectionOptions options;
    options.partial_frame_timeout = std::chrono::milliseconds(50);
    server_ = std::thread([served = UniqueFd(ends[1]), shared, options]() mutable {
      daemon::handle_connection(std::move(served), shared, options);
    });
  }
  ~Peer() {
    fd_.reset();
    if (server_.joinable()) server_.join();
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  int fd() const { return fd_.get(); }

  // A failure means the server ended the connection; what it answered is still read.
  void send_raw(std::string_view bytes) const { (void)ostrel::fs::send_all(fd_.get(), bytes); }
  void send(const json& frame) const { send_raw(frame.dump() + "\n"); }

  // The next frame within `timeout`; nothing at the end of the stream or the time-out.
  std::optional<json> read(std::chrono::milliseconds timeout = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (const auto feed = buffer_.find('\n'); feed != std::string::npos) {
        json frame = json::parse(buffer_.substr(0, feed), nullptr, false);
        buffer_.erase(0, feed + 1);
        return frame;
      }
      if (!readable_by(fd_.get(), deadline)) return std::nullopt;
      char chunk[4096];
      const ssize_t got = receive(fd_.get(), chunk, sizeof chunk);
      if (got <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  // Frames until one of `type` (and, when given, for `ask_id`).
  json read_until(std::string_view type, std::string_view ask_id = {}) {
    for (;;) {
      const std::optional<json> frame = read();
      OSTREL_FUZZ_CHECK(frame && frame->is_object());  // the server answers in time
      if (frame->value("type", "") != type) continue;
      if (!ask_id.empty() && frame->value("ask_id", "") != ask_id) continue;
      return *frame;
    }
  }

  // Whether anything can be read right now.
  bool has_input() const {
    return !buffer_.empty() || readable_by(fd_.get(), std::chrono::steady_clock::now());
  }

  // Closes the sending side and waits until the server has ended the connection,
  // reading (and dropping) whatever it writes meanwhile.
  void finish() {
    ::shutdown(fd_.get(), SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    char chunk[4096];
    for (;;) {
      OSTREL_FUZZ_CHECK(readable_by(fd_.get(), deadline));  // the server ends in time
      if (receive(fd_.get(), chunk, sizeof chunk) <= 0) break;
    }
    server_.join();
  }

 private:
  UniqueFd fd_;
  std::thread server_;
  std::string buffer_;
};

void register_channel(Peer& peer, const std::string& label) {
  peer.send(json{{"type", "desktop-register"}, {"v", 1}, {"label", label}});
  const json challenge = peer.read_until("desktop-challenge");
  peer.send(json{{"type", "desktop-proof"}, {"v", 1}, {"nonce", challenge.at("nonce")}});
  (void)peer.read_until("registered");
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
}

// Whether X may send this line: anything but an ask that would hold X for long. Sets
// `asks_as_k` for an ask under K's id.
bool sendable(const std::string& line, bool& asks_as_k) {
  const auto frame = daemon::parse_frame(line);
  if (!frame || !frame->is_object()) return true;
  const std::string* type = daemon::text_at(*frame, "type");
  if (type == nullptr || *type != "ask") return true;
  const auto deadline = frame->find("deadline_ms");
  if (deadline == frame->end() || !deadline->is_number_unsigned() ||
      deadline->get<std::uint64_t>() > kLongestAskOfX) {
    return false;
  }
  const std::string* ask_id = daemon::text_at(*frame, "ask_id");
  if (ask_id != nullptr && *ask_id == kAskId) asks_as_k = true;
  return true;
}

// K's ask, as the hook's daemon client writes it.
json ask_of_k() {
  ostrel::approval::ApprovalRequest request;
  request.event_id = "evt-k";
  request.agent = "codex";
  request.session_id = "sess-1";
  request.workspace = "/repo";
  request.target = "git push origin main";
  request.policy_rule_ids = {"ask-push"};
  request.reason = "pushes code";
  return daemon::ask_frame(request, kAskId, ostrel::approval::ApprovalTimeout::from_seconds(20));
}

bool is_definitive(const json& answer) {
  const std::string word = answer.value("response", "");
  return word != "unavailable" && word != "no_response";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > kMaxInput) return 0;
  const bool x_registers = (data[0] & 1) != 0;
  const bool r_approves = (data[0] & 2) != 0;
  const std::string_view script(reinterpret_cast<const char*>(data) + 1, size - 1);

  // Every connection is this process, which the supervised mode takes as the desktop.
  const daemon::SharedDaemon shared = daemon::make_shared_daemon(
      ostrel::fuzz::scratch() / "audit.sqlite3", /*tty_prompt=*/false,
      daemon::DaemonMode::mac_app_supervised_user(static_cast<std::uint32_t>(::getuid()),
                                                  static_cast<std::uint32_t>(::getpid())),
      [](const auto&, auto, const auto&) { return ostrel::approval::ApprovalResponse::no_response(); });
  {
    Peer r(shared);
    register_channel(r, "desk");
    Peer k(shared);
    k.send(ask_of_k());
    const json notified = r.read_until("ask-notify", kAskId);
    const std::string nonce = notified.at("approval_nonce");

    bool x_asked_as_k = false;
    {
      Peer x(shared);
      if (x_registers) register_channel(x, "other");
      for (std::size_t start = 0; start < script.size();) {
        std::size_t end = script.find('\n', start);
        end = end == std::string_view::npos ? script.size() : end + 1;
        std::string line(script.substr(start, end - start));
        start = end;
        replace_all(line, "@ASK@", kAskId);
        // A channel registered after the ask was never shown its nonce.
        if (!x_registers) replace_all(line, "@NONCE@", nonce);
        if (sendable(line, x_asked_as_k)) x.send_raw(line);
      }
      x.finish();
    }

    // Nothing X sent answered K. An ask of X under K's id takes K's place, and K is
    // then settled as unavailable, never by an answer.
    std::optional<json> early;
    if (k.has_input()) {
      OSTREL_FUZZ_CHECK(x_asked_as_k);
      early = k.read();
      OSTREL_FUZZ_CHECK(early && early->value("type", "") == "answer");
      OSTREL_FUZZ_CHECK(!is_definitive(*early));
    }
    const std::string word = r_approves ? "approved" : "denied";
    r.send(json{{"type", "answer"},
                {"v", 1},
                {"ask_id", std::string(kAskId)},
                {"response", word},
                {"approval_nonce", nonce}});
    if (!early) {
      const json answer = k.read_until("answer");
      OSTREL_FUZZ_CHECK(answer.value("ask_id", "") == kAskId);
      const bool from_r =
          answer.value("response", "") == word && answer.value("channel", "") == "desk";
      OSTREL_FUZZ_CHECK(from_r || (x_asked_as_k && !is_definitive(answer)));
    }
  }
  // Every connection's server thread has ended with its peer (the peers join them).
  return 0;
}
