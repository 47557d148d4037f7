// Start-up of the daemon: the runtime directory and socket checked and bound, the
// socket removed again on termination, the start line, then the accept loop.
#include "decision/daemon_server.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "decision/tty_approval.hpp"
#include "model/fs.hpp"
#include "model/os_error.hpp"

namespace ostrel::daemon {

namespace {

tl::unexpected<DaemonIoError> io_failure(std::string message) {
  return fail<DaemonIoError>(std::move(message));
}

bool owner_matching(const struct stat& st, std::uint32_t expected_uid) {
  return st.st_uid == expected_uid;
}

tl::expected<sockaddr_un, int> socket_address(const std::filesystem::path& path) {
  const std::string& name = path.native();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (name.size() >= sizeof address.sun_path) return tl::unexpected(ENAMETOOLONG);
  std::memcpy(address.sun_path, name.data(), name.size());
  return address;
}

// 0 when a listener answered, else the errno of the failed connect.
int probe_socket(const std::filesystem::path& path) {
  const auto address = socket_address(path);
  if (!address) return address.error();
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return errno;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
    return errno;
  return 0;
}

tl::expected<void, DaemonIoError> prepare_runtime_directory(const std::filesystem::path& directory,
                                                            std::uint32_t expected_uid) {
  struct stat st {};
  if (::lstat(directory.c_str(), &st) != 0) {
    if (errno != ENOENT) return io_failure(last_os_error_text());
    if (::mkdir(directory.c_str(), 0777) != 0) {
      const int error = errno;
      // /run is root's on an ordinary machine: say how to give the user the directory.
      if (error == EACCES || error == EPERM) {
        return io_failure(os_error_text(error) + ": this user may not create " +
                          directory.string() + "; make it yours with `sudo install -d -m 0700 -o " +
                          "\"$(id -un)\" " + directory.string() +
                          "` (again after each boot: /run is emptied at boot)");
      }
      return io_failure(os_error_text(error));
    }
    if (::lstat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        !owner_matching(st, expected_uid)) {
      return io_failure("new daemon runtime directory has an unexpected owner or type");
    }
  } else if (!S_ISDIR(st.st_mode) || !owner_matching(st, expected_uid)) {
    return io_failure("daemon runtime path is not an owner-matching directory: " +
                      directory.string());
  }
  if (::chmod(directory.c_str(), kRuntimeDirectoryMode) != 0)
    return io_failure(last_os_error_text());
  return {};
}

// Clears the way for binding: nothing there, or a stale socket of ours removed.
tl::expected<void, DaemonIoError> clear_socket_path(const std::filesystem::path& path,
                                                    std::uint32_t expected_uid) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return io_failure(last_os_error_text());
  }
  if (!S_ISSOCK(st.st_mode) || !owner_matching(st, expected_uid)) {
    return io_failure("refusing to replace unowned or non-socket daemon path: " + path.string());
  }
  const int probe = probe_socket(path);
  if (probe == 0) return io_failure("another Ostrel daemon is already listening");
  if (probe != ENOENT && probe != ECONNREFUSED) return io_failure(os_error_text(probe));
  if (::unlink(path.c_str()) != 0) return io_failure(last_os_error_text());
  return {};
}

// A bound listener that failed a later step: closed, and its file removed.
tl::unexpected<DaemonIoError> abandon_listener(UniqueFd& listener,
                                               const std::filesystem::path& path,
                                               std::string message) {
  listener.reset();
  ::unlink(path.c_str());
  return io_failure(std::move(message));
}

// The start line on standard output. A background job may write to its terminal unless
// the terminal stops it for that (`stty tostop`): the daemon must not be stopped.
// Called before any other thread runs, so the disposition change is seen by no one else.
void print_start_line(const std::string& line) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction saved {};
  ::sigaction(SIGTTOU, &ignore, &saved);
  // The daemon serves whether or not anyone reads its standard output.
  (void)fs::write_all(STDOUT_FILENO, line);
  ::sigaction(SIGTTOU, &saved, nullptr);
}

// The socket the termination handler removes: written once, before the handlers go in.
char g_socket_to_remove[sizeof(sockaddr_un::sun_path)] = {};

// Removes the socket, then ends the process as the signal would have: an interrupted or
// terminated daemon leaves no socket for clients to find. Async-signal-safe.
void remove_socket_and_end(int signal) {
  if (g_socket_to_remove[0] != '\0') ::unlink(g_socket_to_remove);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(signal, &default_action, nullptr);
  // Pending until the handler returns, then delivered with its default action.
  ::raise(signal);
}

// Installs remove_socket_and_end for SIGINT and SIGTERM. A signal that was ignored when
// the daemon started stays ignored.
void remove_socket_on_termination(const std::filesystem::path& socket_path) {
  const std::string& name = socket_path.native();
  if (name.size() >= sizeof g_socket_to_remove) return;
  std::memcpy(g_socket_to_remove, name.c_str(), name.size() + 1);
  for (const int signal : {SIGINT, SIGTERM}) {
    struct sigaction previous {};
    ::sigaction(signal, nullptr, &previous);
    if (previous.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = remove_socket_and_end;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
  }
}

}  // namespace

tl::expected<UniqueFd, DaemonIoError> bind_daemon_socket(const std::filesystem::path& socket_path,
                                                         std::uint32_t expected_uid) {
  const std::filesystem::path directory = socket_path.parent_path();
  if (directory.empty()) return io_failure("daemon socket has no parent directory");
  if (auto prepared = prepare_runtime_directory(directory, expected_uid); !prepared) {
    return tl::unexpected(prepared.error());
  }
  if (auto cleared = clear_socket_path(socket_path, expected_uid); !cleared)
    return tl::unexpected(cleared.error());

  // The socket is bound and set up under a name of this process's own, and appears at
  // the socket path only once it listens: a client never finds it refusing connections
  // (which a concurrent start would take for a stale socket and replace).
  static std::atomic<unsigned> staged_count{0};
  const std::filesystem::path staging = socket_path.native() + "." + std::to_string(::getpid()) +
                                        "." + std::to_string(staged_count.fetch_add(1));
  const auto address = socket_address(staging);
  if (!address) return io_failure(os_error_text(address.error()));
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return io_failure(last_os_error_text());
  ::unlink(staging.c_str());
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return io_failure(last_os_error_text());
  }
  if (::listen(listener.get(), SOMAXCONN) != 0)
    return abandon_listener(listener, staging, last_os_error_text());
  if (::chmod(staging.c_str(), kSocketMode) != 0) {
    return abandon_listener(listener, staging, last_os_error_text());
  }
  struct stat st {};
  if (::lstat(staging.c_str(), &st) != 0)
    return abandon_listener(listener, staging, last_os_error_text());
  if (!S_ISSOCK(st.st_mode) || !owner_matching(st, expected_uid)) {
    return abandon_listener(listener, staging,
                            "daemon socket is not an owner-matching Unix socket");
  }
  // A link, unlike a rename, never replaces a socket another start put there meanwhile.
  if (::link(staging.c_str(), socket_path.c_str()) != 0) {
    const int link_error = errno;
    listener.reset();
    ::unlink(staging.c_str());
    if (link_error == EEXIST && probe_socket(socket_path) == 0)
      return io_failure("another Ostrel daemon is already listening");
    return io_failure(os_error_text(link_error));
  }
  ::unlink(staging.c_str());
  return listener;
}

std::string daemon_start_line(const std::filesystem::path& socket_path,
                              const TerminalPromptState& terminal,
                              const std::optional<std::string>& terminal_name, pid_t pid) {
  std::string line = "ostrel daemon: listening on " + socket_path.string() + "; ";
  const std::string stop_by_pid = "stop with kill " + std::to_string(pid) + "\n";
  switch (terminal.kind) {
    case TerminalPromptState::Kind::Ready:
      return line + "asks are prompted on this terminal" +
             (terminal_name ? " (" + *terminal_name + ")" : std::string()) +
             "; stop with Ctrl+C\n";
    case TerminalPromptState::Kind::Off:
      return line + "no terminal prompt (" + std::string(kNoTtyPromptVariable) +
             " is set): asks reach only registered desktop approval programs; " + stop_by_pid;
    case TerminalPromptState::Kind::Unavailable:
      break;
  }
  return line + "asks cannot be prompted here (" + terminal.reason +
         "): they are denied unless a desktop approval program registers; run it in the "
         "foreground of a terminal of its own; " +
         stop_by_pid;
}

namespace {

// Builds the state for a bound listener, prints the start line and runs the accept loop.
tl::expected<void, DaemonIoError> serve_bound(const UniqueFd& listener,
                                              const std::filesystem::path& socket_path,
                                              const std::filesystem::path& audit_db,
                                              bool tty_prompt, DaemonMode mode,
                                              TerminalPrompt prompt, TerminalProbe probe) {
  const SharedDaemon shared =
      make_shared_daemon(audit_db, tty_prompt, mode, std::move(prompt), std::move(probe));
  std::string start_line;
  if (auto state = shared->state.lock()) {
    start_line = daemon_start_line(socket_path, (*state)->terminal_prompt_state(),
                                   approval::controlling_terminal_name(), ::getpid());
  }
  print_start_line(start_line);
  return tl::unexpected(serve_connections(listener.get(), shared));
}

}  // namespace

tl::expected<void, DaemonIoError> run_daemon_foreground_at(const std::filesystem::path& socket_path,
                                                           const std::filesystem::path& audit_db,
                                                           bool tty_prompt, DaemonMode mode,
                                                           std::uint32_t expected_uid,
                                                           TerminalPrompt prompt,
                                                           TerminalProbe probe) {
  auto listener = bind_daemon_socket(socket_path, expected_uid);
  if (!listener) return tl::unexpected(listener.error());
  return serve_bound(*listener, socket_path, audit_db, tty_prompt, mode, std::move(prompt),
                     std::move(probe));
}

tl::expected<void, DaemonIoError> run_daemon_foreground(const config::RuntimePaths& paths) {
  // Sockets are written with MSG_NOSIGNAL; this covers standard error, so a closed pipe
  // there fails the write instead of ending the daemon and every ask waiting on it.
  ::signal(SIGPIPE, SIG_IGN);
  const std::filesystem::path socket_path(kDaemonSocketPath);
  auto listener = bind_daemon_socket(socket_path, static_cast<std::uint32_t>(::geteuid()));
  if (!listener) return tl::unexpected(listener.error());
  // Only once the socket is ours: before, it may be another daemon's.
  remove_socket_on_termination(socket_path);
  return serve_bound(*listener, socket_path, paths.audit_db, tty_prompt_from_env(),
                     DaemonMode::local_development(), tty_terminal_prompt(),
                     tty_terminal_probe());
}

}  // namespace ostrel::daemon
