#include "review/viewer_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "model/fs.hpp"
#include "model/os_error.hpp"
#include "model/text.hpp"
#include "review/diagnostics.hpp"
#include "review/viewer_router.hpp"

namespace ostrel::viewer {
namespace {

constexpr int kIoTimeoutSeconds = 5;
constexpr int kBacklog = 128;
constexpr long kResourcePauseNanos = 50'000'000;  // 50 ms

std::string format_ipv4(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

bool is_loopback_ipv4(const sockaddr_in& address) {
  return (ntohl(address.sin_addr.s_addr) >> 24) == 127;
}

void print_stderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

bool set_timeout(int fd, int option) {
  const timeval timeout{kIoTimeoutSeconds, 0};
  return ::setsockopt(fd, SOL_SOCKET, option, &timeout, sizeof timeout) == 0;
}

// Errors of one connection that accept reports instead of the connection: retrying
// at once loses nothing.
bool is_transient_accept_error(int code) {
  switch (code) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Resources that other connections hold: they come back as those are closed.
bool is_exhaustion_accept_error(int code) {
  return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

}  // namespace

tl::expected<UniqueFd, ViewerError> bind_viewer_listener(std::uint16_t port) {
  auto failure = [port] {
    return fail<ViewerError>("failed to bind local viewer on 127.0.0.1:" + std::to_string(port) +
                             ": " + last_os_error_text());
  };
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return failure();
  // A restarted viewer can bind while the previous one's connections are in TIME_WAIT.
  const int on = 1;
  if (::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return failure();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), kBacklog) != 0) {
    return failure();
  }
  return listener;
}

tl::expected<std::string, ViewerError> viewer_local_address(int listener) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail<ViewerError>("failed to read viewer bind address: " + last_os_error_text());
  }
  if (address.sin_family != AF_INET || !is_loopback_ipv4(address)) {
    return fail<ViewerError>("refusing to serve viewer on non-loopback address " +
                             format_ipv4(address));
  }
  return format_ipv4(address);
}

tl::expected<void, ViewerError> serve_viewer_connection(int fd, const config::RuntimePaths& paths) {
  if (!set_timeout(fd, SO_RCVTIMEO)) {
    return fail<ViewerError>("viewer read timeout setup failed: " + last_os_error_text());
  }
  // A client that never reads must not hold the only serving thread either.
  if (!set_timeout(fd, SO_SNDTIMEO)) {
    return fail<ViewerError>("viewer write timeout setup failed: " + last_os_error_text());
  }
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
    return fail<ViewerError>("viewer peer address unavailable: " + last_os_error_text());
  }
  if (peer.sin_family != AF_INET || !is_loopback_ipv4(peer)) {
    return fail<ViewerError>("refusing non-loopback viewer connection from " + format_ipv4(peer));
  }
  auto request = read_viewer_request(fd);
  if (!request) return tl::unexpected(request.error());
  if (!text::is_valid_utf8(*request)) {
    return fail<ViewerError>(std::string("viewer request was not valid UTF-8: ") +
                             kInvalidUtf8Text);
  }
  const std::string answer = format_viewer_response(handle_viewer_request(*request, paths));
  // MSG_NOSIGNAL: a client that went away is this connection's error, not a SIGPIPE.
  if (auto sent = fs::send_all(fd, answer); !sent) {
    return fail<ViewerError>("viewer response write failed: " + os_error_text(sent.error().code));
  }
  ::shutdown(fd, SHUT_WR);  // a failure here changes nothing for the client
  return {};
}

ViewerError serve_viewer_connections(int listener, const config::RuntimePaths& paths,
                                     std::string_view local_address) {
  for (;;) {
    UniqueFd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid()) {
      const int code = errno;
      if (is_transient_accept_error(code)) continue;
      if (is_exhaustion_accept_error(code)) {
        const timespec pause{0, kResourcePauseNanos};
        ::nanosleep(&pause, nullptr);
        continue;
      }
      return ViewerError("viewer accept failed on " + std::string(local_address) + ": " +
                         os_error_text(code));
    }
    if (auto served = serve_viewer_connection(connection.get(), paths); !served) {
      print_stderr("viewer connection error: " + served.error().message + "\n");
    }
  }
}

std::string render_viewer_startup_message(const config::RuntimePaths& paths,
                                          std::string_view address) {
  const auto snapshot = commands::build_protection_snapshot(paths);
  const auto described = [](const std::filesystem::path& path) {
    return path.string() + (commands::metadata_readable(path) ? " (exists)" : " (not created yet)");
  };
  return "Ostrel local viewer\nurl: http://" + std::string(address) +
         "/\nbind: 127.0.0.1 only\naudit database: " + described(paths.audit_db) +
         "\npolicy file: " + described(paths.policy_file) +
         "\nprotection state: " + std::string(commands::to_word(snapshot.state)) +
         "\nscope: read-only localhost UI; no telemetry, write APIs, or external network "
         "calls\nstop: press Ctrl+C\n";
}

ViewerError run_viewer_server(const config::RuntimePaths& paths, std::uint16_t port) {
  auto listener = bind_viewer_listener(port);
  if (!listener) return listener.error();
  auto address = viewer_local_address(listener->get());
  if (!address) return address.error();
  const std::string startup = render_viewer_startup_message(paths, *address);
  std::fwrite(startup.data(), 1, startup.size(), stdout);
  std::fflush(stdout);
  return serve_viewer_connections(listener->get(), paths, *address);
}

}  // namespace ostrel::viewer
