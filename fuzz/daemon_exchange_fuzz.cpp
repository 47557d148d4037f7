// The hook's side of the approval daemon's socket against a daemon that says anything:
// a listener in a scratch directory answers the hook's ask (or status query) with the
// input, each "@ID@" in it standing for the ask id the hook sent. The first byte chooses
// an ask (even) or a status query (odd). Invariants: the reply read never turns a deny
// into an allow (an approval comes only from a first line that is an approving answer
// frame for this very ask), never gives a scoped grant, and a status report always ends
// with the line that says where asks go.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <functional>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "decision/daemon_client.hpp"
#include "fuzz_check.hpp"
#include "fuzz_scratch.hpp"
#include "model/fs.hpp"
#include "model/unique_fd.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace ostrel;
using approval::ApprovalResponse;

constexpr std::size_t kMaxInput = 16384;

struct Listener {
  stdfs::path socket_path = fuzz::scratch() / "daemon" / "daemon.sock";
  UniqueFd fd;

  Listener() {
    std::error_code ignored;
    stdfs::create_directories(socket_path.parent_path(), ignored);
    stdfs::permissions(socket_path.parent_path(), stdfs::perms::owner_all, ignored);
    fd = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    OSTREL_FUZZ_CHECK(fd.valid());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    OSTREL_FUZZ_CHECK(socket_path.native().size() < sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.native().size());
    OSTREL_FUZZ_CHECK(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address),
                             sizeof address) == 0);
    OSTREL_FUZZ_CHECK(::listen(fd.get(), 4) == 0);
  }
};

const Listener& listener() {
  static const Listener made;
  return made;
}

// `text` with each "@ID@" replaced by `ask_id`.
std::string with_ask_id(std::string text, std::string_view ask_id) {
  for (std::size_t at = text.find("@ID@"); at != std::string::npos;
       at = text.find("@ID@", at + ask_id.size())) {
    text.replace(at, 4, ask_id);
  }
  return text;
}

// Accepts one connection (or gives up after two seconds), reads the request line, and
// answers with `reply`, "@ID@" replaced by the request's ask id; then hangs up.
void serve_once(std::string reply, std::string& request) {
  pollfd ready{listener().fd.get(), POLLIN, 0};
  if (::poll(&ready, 1, 2000) != 1) return;
  UniqueFd connection(::accept4(listener().fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!connection.valid()) return;
  char chunk[4096];
  while (request.find('\n') == std::string::npos) {
    pollfd readable{connection.get(), POLLIN, 0};
    if (::poll(&readable, 1, 2000) != 1) return;
    const ssize_t got = ::read(connection.get(), chunk, sizeof chunk);
    if (got <= 0) return;
    request.append(chunk, static_cast<std::size_t>(got));
  }
  const auto frame = nlohmann::json::parse(request.substr(0, request.find('\n')), nullptr, false);
  const auto id = frame.is_object() ? frame.find("ask_id") : frame.end();
  const std::string ask_id = id != frame.end() && id->is_string() ? id->get<std::string>() : "";
  (void)fs::send_all(connection.get(), with_ask_id(std::move(reply), ask_id));
}

std::string first_line(std::string_view text) {
  return std::string(text.substr(0, text.find('\n')));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > kMaxInput) return 0;
  const stdfs::path& socket_path = listener().socket_path;
  const std::string reply(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string request;
  std::thread daemon(serve_once, reply, std::ref(request));

  if (data[0] % 2 == 0) {
    approval::ApprovalRequest ask;
    ask.event_id = "claude_code:s:toolu_1";
    ask.agent = "claude_code";
    ask.session_id = "s";
    ask.workspace = "/w";
    ask.target = "rm -rf build";
    ask.reason = "Matched `ask-rm`";
    daemon::DaemonOrTtyApproval provider(socket_path, approval::ApprovalTimeout::from_millis(500));
    const ApprovalResponse response = provider.request_approval(ask);
    daemon.join();
    OSTREL_FUZZ_CHECK(response.kind != ApprovalResponse::Kind::Scoped);
    if (response.kind == ApprovalResponse::Kind::Approved) {
      // Said by the daemon, for this ask, on the first line; not just anywhere in it.
      const auto frame = nlohmann::json::parse(request.substr(0, request.find('\n')));
      const std::string ask_id = frame.at("ask_id").get<std::string>();
      const std::string said = with_ask_id(first_line(reply), ask_id);
      OSTREL_FUZZ_CHECK(daemon::response_from_reply(said, ask_id).kind ==
                        ApprovalResponse::Kind::Approved);
      OSTREL_FUZZ_CHECK(said.find("approved") != std::string::npos);
      OSTREL_FUZZ_CHECK(said.find(ask_id) != std::string::npos);
    }
  } else {
    const auto state = daemon::approval_channel_state(daemon::query_daemon_status(socket_path));
    daemon.join();
    OSTREL_FUZZ_CHECK(!state.summary.empty());
    std::string request_again;
    std::thread again(serve_once, reply, std::ref(request_again));
    const auto report =
        daemon::run_daemon_status_command(config::RuntimePaths{}, socket_path.string());
    again.join();
    if (report) {
      OSTREL_FUZZ_CHECK(report->find("asks: ") != std::string::npos && report->ends_with("\n"));
    }
  }
  return 0;
}
