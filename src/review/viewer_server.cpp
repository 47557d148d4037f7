/*
 * Runs the viewer on a loopback TCP socket with one thread and a poll loop. A new connection is
 * first admitted by its address and by the user who owns the client's socket, then made
 * non-blocking. advance_viewer_connection then takes it from reading to writing, stopping whenever
 * the socket would block, and both the single-connection server and the main loop call it again
 * after poll. Failures of one connection are reported and end that connection, while a poll
 * failure or a lasting accept failure ends the main loop. run_viewer_server binds first, then
 * prints the address it got, then serves.
 */
#include "review/viewer_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "model/os_error.hpp"
#include "model/text.hpp"
#include "review/diagnostics.hpp"
#include "review/viewer_router.hpp"

namespace ostrel::viewer {
namespace {

constexpr int kBacklog = 128;
// Connections read or written at once; further ones wait in the backlog.
constexpr std::size_t kMaxOpenConnections = 32;
// The wait after accept runs out of descriptors or memory. The pending connection keeps the
// listener readable, so without a pause the loop would spin; open connections also wait during it.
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

using Clock = std::chrono::steady_clock;

// The address bytes of `address` as an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
std::array<unsigned char, 16> v4_mapped(const in_addr& address) {
  std::array<unsigned char, 16> bytes{};
  bytes[10] = bytes[11] = 0xFF;
  std::memcpy(bytes.data() + 12, &address, 4);
  return bytes;
}

// The owner uid of the one TCP socket of `family` whose source is `source`:`source_port`
// and destination `destination`:`destination_port` (network byte order), asked of the
// kernel's socket diagnostics by exact lookup, so the cost does not grow with the number
// of sockets on the machine. Nothing when there is no such socket or no answer.
std::optional<uid_t> diag_socket_owner(int family, const void* source, const void* destination,
                                       std::size_t address_size, std::uint16_t source_port,
                                       std::uint16_t destination_port) {
  UniqueFd netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!netlink.valid()) return std::nullopt;
  // Header and request must lie together, since they are sent as one netlink message whose length
  // covers both. Zeroing the struct also clears the address words that an IPv4 lookup leaves
  // unused.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without the dump flag the kernel looks up one socket instead of listing them all.
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = static_cast<std::uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0U;
  // The lookup is made from the client's side: its port is the source and the viewer's the
  // destination. Swapped, it would find the viewer's own accepted socket, and the owner check
  // would compare the viewer with itself.
  message.request.id.idiag_sport = source_port;
  message.request.id.idiag_dport = destination_port;
  std::memcpy(message.request.id.idiag_src, source, address_size);
  std::memcpy(message.request.id.idiag_dst, destination, address_size);
  // A cookie would tie the lookup to one known socket instance; none is known here, so the kernel
  // is told not to compare it.
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
    return std::nullopt;
  }
  // The buffer is read through nlmsghdr pointers, so it needs that type's alignment.
  alignas(nlmsghdr) char answer[8192];
  ssize_t got = -1;
  do {
    got = ::recv(netlink.get(), answer, sizeof answer, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::nullopt;
  // NLMSG_NEXT reduces this count as it steps, and NLMSG_OK checks it to keep the walk inside the
  // bytes received.
  auto length = static_cast<unsigned>(got);
  for (auto* header = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(header, length);
       header = NLMSG_NEXT(header, length)) {
    // Type and length are both checked before the payload is read as inet_diag_msg; a shorter
    // message would not hold the uid.
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      return std::nullopt;  // an error answer: no such socket
    }
    return static_cast<const inet_diag_msg*>(NLMSG_DATA(header))->idiag_uid;
  }
  return std::nullopt;
}

// The uid that owns the client's end of a loopback connection: an IPv4 client socket, or
// an IPv6 one under its v4-mapped address. Nothing when neither can be found.
std::optional<uid_t> loopback_peer_uid(const sockaddr_in& peer, const sockaddr_in& local) {
  if (auto uid = diag_socket_owner(AF_INET, &peer.sin_addr, &local.sin_addr, 4, peer.sin_port,
                                   local.sin_port)) {
    return uid;
  }
  const auto peer6 = v4_mapped(peer.sin_addr);
  const auto local6 = v4_mapped(local.sin_addr);
  return diag_socket_owner(AF_INET6, peer6.data(), local6.data(), 16, peer.sin_port,
                           local.sin_port);
}

// One connection in flight: the request while it is read, then the answer while it is
// written, each before its own deadline.
struct ViewerConnection {
  // A plain descriptor number: the code that creates the connection keeps ownership and must keep
  // it open for as long as this is used.
  int fd = -1;
  // Holds the request while reading and is then replaced by the complete formatted answer.
  std::string buffer;
  // How many bytes of the answer have gone out; it stays 0 while the request is read.
  std::size_t sent = 0;
  bool writing = false;
  // Set when the connection is created and again when writing starts, so each phase gets the full
  // kRequestDeadline.
  Clock::time_point deadline;
};

// Checks that the connection may be served at all, and makes it non-blocking. Only the
// viewer's own user may read the audit events: another local account's connection is
// refused before a byte is read.
tl::expected<void, ViewerError> admit_viewer_connection(int fd) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
    return fail<ViewerError>("viewer peer address unavailable: " + last_os_error_text());
  }
  if (peer.sin_family != AF_INET || !is_loopback_ipv4(peer)) {
    return fail<ViewerError>("refusing non-loopback viewer connection from " + format_ipv4(peer));
  }
  sockaddr_in local{};
  // getpeername wrote the length it used into this variable, so it is set back to the full size
  // for the next call.
  length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return fail<ViewerError>("viewer local address unavailable: " + last_os_error_text());
  }
  const auto owner = loopback_peer_uid(peer, local);
  const uid_t own = ::geteuid();
  // An owner that cannot be found is a refusal, not a pass: without a uid there is nothing to
  // compare.
  if (!owner) {
    return fail<ViewerError>("refusing viewer connection from " + format_ipv4(peer) +
                             ": its owner could not be found in the socket tables");
  }
  if (*owner != own) {
    return fail<ViewerError>("refusing viewer connection from uid " + std::to_string(*owner) +
                             "; this viewer serves uid " + std::to_string(own) + " only");
  }
  // The present flags are read first so that adding O_NONBLOCK keeps them. The serving loops
  // depend on this flag: a blocking recv or send would hold up the single thread past the
  // deadlines.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail<ViewerError>("viewer read timeout setup failed: " + last_os_error_text());
  }
  return {};
}

// Reads or writes what the socket takes now; true once the answer is wholly sent.
tl::expected<bool, ViewerError> advance_viewer_connection(ViewerConnection& connection,
                                                          const config::RuntimePaths& paths) {
  // Once a request is whole this loop ends and the code falls through to writing, so a short
  // exchange can finish in one call. A return of false means the socket would block, and the
  // caller must poll for the current direction before calling again.
  while (!connection.writing) {
    char chunk[kReadChunk];
    const ssize_t got = ::recv(connection.fd, chunk, sizeof chunk, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      return fail<ViewerError>("viewer request read failed: " + last_os_error_text());
    }
    // End of stream also completes a request, so a client that closes its sending side after an
    // unfinished head still gets an answer, provided it sent something.
    bool whole = got == 0;
    if (got == 0 && connection.buffer.empty()) {
      return fail<ViewerError>("viewer received empty request");
    }
    if (got > 0) {
      auto complete = append_request_bytes(connection.buffer,
                                           std::string_view(chunk, static_cast<std::size_t>(got)));
      if (!complete) return tl::unexpected(complete.error());
      whole = *complete;
    }
    if (!whole) continue;
    // Checked once on the whole buffer, not on each piece, because a read can end in the middle of
    // a multi-byte character.
    if (!text::is_valid_utf8(connection.buffer)) {
      return fail<ViewerError>(std::string("viewer request was not valid UTF-8: ") +
                               kInvalidUtf8Text);
    }
    // The handler works on a view of this buffer. The answer is built in full before the
    // assignment replaces the request, so the view stays valid while it is used.
    connection.buffer = format_viewer_response(handle_viewer_request(connection.buffer, paths));
    connection.writing = true;
    // The time spent reading and building the answer is not charged to the client's time for
    // taking it.
    connection.deadline = Clock::now() + kRequestDeadline;
  }
  // send may take just a part. If it takes 4000 of 10000 bytes, `sent` becomes 4000 and the next
  // attempt, now or after a poll, starts at that offset.
  while (connection.sent < connection.buffer.size()) {
    // MSG_NOSIGNAL: a client that went away is this connection's error, not a SIGPIPE.
    const ssize_t sent = ::send(connection.fd, connection.buffer.data() + connection.sent,
                                connection.buffer.size() - connection.sent, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      return fail<ViewerError>("viewer response write failed: " + last_os_error_text());
    }
    connection.sent += static_cast<std::size_t>(sent);
  }
  ::shutdown(connection.fd, SHUT_WR);  // a failure here changes nothing for the client
  return true;
}

// Picks the message by phase; the callers have already found that the deadline has passed.
ViewerError deadline_failure(const ViewerConnection& connection) {
  return connection.writing
             ? ViewerError(
                   "viewer response write failed: the client did not read the answer "
                   "within 5 s")
             : ViewerError("viewer request read failed: no whole request within 5 s");
}

// One direction is enough, because poll reports errors and hang-ups without being asked.
short wanted_events(const ViewerConnection& connection) {
  return connection.writing ? POLLOUT : POLLIN;
}

int poll_timeout_ms(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // The cast drops fractions, so one is added to avoid waking before the deadline: 2.7 ms left
  // becomes 2, then 3. A passed deadline gives 0, since a negative value would make poll wait
  // without limit.
  return left <= 0 ? 0 : static_cast<int>(left) + 1;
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
  // Reads the system's last error when called, so it must directly follow the call that failed.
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
  // Port 0 lets the kernel choose a free port; viewer_local_address then finds out which one.
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), kBacklog) != 0) {
    return failure();
  }
  return listener;
}

// Asks the socket instead of trusting the requested port, and refuses to go on unless it is bound
// to IPv4 loopback.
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

// Serves one connection to its end, blocking the caller in poll meanwhile. The descriptor remains
// the caller's to close, on success and on failure.
tl::expected<void, ViewerError> serve_viewer_connection(int fd, const config::RuntimePaths& paths) {
  if (auto admitted = admit_viewer_connection(fd); !admitted) return admitted;
  ViewerConnection connection{fd, {}, 0, false, Clock::now() + kRequestDeadline};
  for (;;) {
    auto done = advance_viewer_connection(connection, paths);
    if (!done) return tl::unexpected(done.error());
    if (*done) return {};
    pollfd entry{fd, wanted_events(connection), 0};
    const int ready = ::poll(&entry, 1, poll_timeout_ms(connection.deadline));
    if (ready < 0 && errno != EINTR) {
      return fail<ViewerError>("viewer request read failed: " + last_os_error_text());
    }
    // An interrupted poll, or one that returned before the deadline, just goes round again; the
    // remaining time is worked out afresh each turn.
    if (ready == 0 && Clock::now() >= connection.deadline) {
      return tl::unexpected(deadline_failure(connection));
    }
  }
}

ViewerError serve_viewer_connections(int listener, const config::RuntimePaths& paths,
                                     std::string_view local_address) {
  // Every connection is read and written without blocking, so one slow client holds
  // only its own slot; answers are made on this one thread, one at a time.
  const int flags = ::fcntl(listener, F_GETFL);
  // A client can vanish between poll and accept; on a blocking listener that accept would then
  // wait and stall the open connections.
  if (flags >= 0) ::fcntl(listener, F_SETFL, flags | O_NONBLOCK);
  // Pairs the owning descriptor with the connection state that uses its number, so both go
  // together when the entry is erased.
  struct Open {
    UniqueFd fd;
    ViewerConnection connection;
  };
  std::vector<Open> open;
  std::vector<pollfd> polled;
  const auto report = [](const ViewerError& error) {
    print_stderr("viewer connection error: " + error.message + "\n");
  };
  for (;;) {
    // Rebuilt each round so that polled[i] belongs to open[i]; the listener, when present, comes
    // last.
    polled.clear();
    auto nearest = Clock::time_point::max();
    for (const auto& entry : open) {
      polled.push_back({entry.fd.get(), wanted_events(entry.connection), 0});
      nearest = std::min(nearest, entry.connection.deadline);
    }
    // With all slots taken the listener is left out of the poll set. Otherwise a waiting client
    // would make poll return at once, round after round, with nothing to be done for it.
    const bool accepting = open.size() < kMaxOpenConnections;
    if (accepting) polled.push_back({listener, POLLIN, 0});
    // With nothing open there is no deadline to keep, so poll waits without limit; `nearest` still
    // holds its maximum then and is not used.
    const int timeout = open.empty() ? -1 : poll_timeout_ms(nearest);
    // After an interruption the code carries on: the entries were added with revents 0, so none
    // looks ready, and the deadlines are still checked.
    if (::poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) {
      return ViewerError("viewer accept failed on " + std::string(local_address) + ": " +
                         last_os_error_text());
    }
    const auto now = Clock::now();
    // Goes backwards because erasing moves the later entries down. Those have been handled
    // already, and the lower indexes still match `polled`.
    for (std::size_t i = open.size(); i-- > 0;) {
      auto& entry = open[i];
      // Starts as "not finished", so a connection that is neither ready nor late stays open.
      tl::expected<bool, ViewerError> done = false;
      // Readiness goes before the deadline: a connection with an event is advanced even if its
      // time has just run out.
      if (polled[i].revents != 0) {
        done = advance_viewer_connection(entry.connection, paths);
      } else if (now >= entry.connection.deadline) {
        done = tl::unexpected(deadline_failure(entry.connection));
      }
      if (!done) report(done.error());
      if (!done || *done) open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
    }
    // The last entry is the listener only while accepting, so that test must come first. One
    // connection is accepted per round; if more are waiting, the next poll returns at once.
    if (!accepting || polled.back().revents == 0) continue;
    UniqueFd accepted(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!accepted.valid()) {
      // Saved at once, because later calls may overwrite errno before the message is built.
      const int code = errno;
      if (code == EAGAIN || code == EWOULDBLOCK || is_transient_accept_error(code)) continue;
      if (is_exhaustion_accept_error(code)) {
        const timespec pause{0, kResourcePauseNanos};
        ::nanosleep(&pause, nullptr);
        continue;
      }
      return ViewerError("viewer accept failed on " + std::string(local_address) + ": " +
                         os_error_text(code));
    }
    // A refused client costs no slot and does not stop the server: the error is reported and
    // `accepted` goes out of scope.
    if (auto admitted = admit_viewer_connection(accepted.get()); !admitted) {
      report(admitted.error());
      continue;
    }
    // The descriptor number must be copied before the next line moves `accepted` away.
    ViewerConnection connection{accepted.get(), {}, 0, false, Clock::now() + kRequestDeadline};
    open.push_back({std::move(accepted), std::move(connection)});
  }
}

std::string render_viewer_startup_message(const config::RuntimePaths& paths,
                                          std::string_view address) {
  const auto snapshot = commands::build_protection_snapshot(paths);
  // Tells the state of each path at startup by reading its metadata; neither file has to exist for
  // the viewer to start.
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

// Returns only when something has failed: a listener that could not be set up, or the error that
// ended the serving loop.
ViewerError run_viewer_server(const config::RuntimePaths& paths, std::uint16_t port) {
  auto listener = bind_viewer_listener(port);
  if (!listener) return listener.error();
  auto address = viewer_local_address(listener->get());
  if (!address) return address.error();
  const std::string startup = render_viewer_startup_message(paths, *address);
  std::fwrite(startup.data(), 1, startup.size(), stdout);
  // Serving does not return in normal use, and stdout to a pipe or file is fully buffered, so
  // without this flush the address could stay unseen.
  std::fflush(stdout);
  return serve_viewer_connections(listener->get(), paths, *address);
}

}  // namespace ostrel::viewer
