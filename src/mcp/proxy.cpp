#include "mcp/proxy.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <thread>

#include "decision/guard_core.hpp"
#include "mcp/client_relay.hpp"
#include "mcp/server_relay.hpp"
#include "mcp/session.hpp"
#include "mcp/warn.hpp"
#include "model/os_error.hpp"
#include "model/process.hpp"

namespace ostrel::mcp_proxy {
namespace {

// Large blocks are served from the heap, and freed memory at its top kept, up to this
// size (several frames' worth of buffers; see run_mcp_proxy_command).
constexpr int kMallocKeep = 4 << 20;

[[noreturn]] void fail_launch(const std::string& program, int code) {
  warn("failed to launch mcp server `" + program + "`: " + os_error_text(code));
  ::_exit(127);
}

// Waits for SIGINT, SIGTERM or SIGHUP (blocked in every thread) and stops the proxy in
// order, recording through a store connection of its own. Without the thread the
// signals stay blocked, and the end of the client's input still stops the proxy.
void start_stop_signal_thread(const sigset_t& signals, ProxyBookkeeping& bookkeeping,
                              SharedChild& child, ServerInput& server_input,
                              const config::RuntimePaths& paths, const SessionIdentity& session,
                              const std::string& alias) {
  try {
    std::thread([signals, &bookkeeping, &child, &server_input, paths, session, alias] {
      int signal = 0;
      while (::sigwait(&signals, &signal) != 0) {
      }
      std::optional<audit::AuditStore> store;
      if (auto opened = open_audit_store(paths)) store.emplace(std::move(*opened));
      finalize_and_exit(bookkeeping, child, server_input, store ? &*store : nullptr, session,
                        alias);
    }).detach();
  } catch (const std::system_error& error) {
    warn("failed to start the mcp proxy's signal thread (" + std::string(error.what()) + ")");
  }
}

}  // namespace

void run_mcp_proxy_command(const config::RuntimePaths& paths, const std::string& alias,
                           const std::vector<std::string>& command,
                           approval::ApprovalProvider& provider) {
  if (command.empty()) {
    warn("mcp proxy requires a server command after `--`");
    ::_exit(2);
  }
  // Every frame of up to 256 KiB passes through buffers of about its size on both
  // threads. With the allocator's defaults each large buffer is mapped and unmapped, or
  // the heap trimmed and grown again, once per frame, and the page faults that follow
  // cost more than the relaying itself; freed memory is kept for the next frame instead.
  ::mallopt(M_MMAP_THRESHOLD, kMallocKeep);
  ::mallopt(M_TRIM_THRESHOLD, kMallocKeep);
  // A client or server that goes away must show as a failed write, not end the proxy.
  // Blocked rather than ignored: the server starts with a clear mask and so with the
  // default action, while an ignored signal would stay ignored across exec.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  const SessionIdentity session = new_session();
  decision::GuardCore guard(decision::kMcpProxyDoor, paths, provider);
  audit::AuditStore* session_store = guard.store();

  const PinResolution pin =
      resolve_server_pin(paths, alias, command, provider, session_store, session);
  if (!pin.pinned) {
    warn("server `" + alias +
         "` is not pinned; tool calls will be denied until the pin is approved");
  }

  // From here on the stop signals are taken by a thread of their own (below), which
  // stops the proxy in order. Blocked, not handled: the server starts with a clear mask.
  // Before this point (while the pin is asked) they end the proxy as usual: it has
  // recorded no start yet.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop_signals, signal);
  ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto program = process::find_program(command[0]);
  if (!program) fail_launch(command[0], program.error().code);
  process::SpawnOptions options;
  options.stdin_stream = process::Stream::Pipe;
  options.stdout_stream = process::Stream::Pipe;
  options.stderr_stream = process::Stream::Inherit;
  // Only a proxy that dies unordered (SIGKILL, a crash) leaves this to the kernel; a
  // server that ignores SIGTERM must not outlive it.
  options.parent_death_signal = SIGKILL;
  auto spawned = process::spawn(
      *program, std::vector<std::string>(command.begin() + 1, command.end()), options);
  if (!spawned) fail_launch(command[0], spawned.error().code);

  // Each direction owns its own descriptor of its pipe, so that waiting for the child
  // (which closes the child's copies) cannot close a descriptor still in use.
  const int to_server = ::fcntl(spawned->stdin_fd(), F_DUPFD_CLOEXEC, 3);
  const int from_server = ::fcntl(spawned->stdout_fd(), F_DUPFD_CLOEXEC, 3);
  spawned->close_stdin();

  record_event(session_store,
               session_event(session, "start",
                             "server=" + alias + " pinned=" + (pin.pinned ? "true" : "false"),
                             event::HealthState::Healthy));

  // Shared by both threads until the process ends; never destroyed.
  auto* bookkeeping = new ProxyBookkeeping(pin);
  auto* child = new SharedChild{{}, std::move(*spawned)};
  auto* output = new ClientOutput(STDOUT_FILENO);
  auto* server_input = new ServerInput(to_server);
  auto* relay = new RelayContext{paths, alias, session, std::nullopt, server_input};
  if (auto opened = open_audit_store(paths)) relay->audit.emplace(std::move(*opened));

  std::optional<std::thread> relay_thread;
  if (to_server >= 0 && from_server >= 0) {
    try {
      relay_thread.emplace(
          [=] { server_to_client_loop(from_server, *bookkeeping, *child, *relay, *output); });
    } catch (const std::system_error& error) {
      warn("failed to start the mcp relay thread (" + std::string(error.what()) + ")");
    }
  } else {
    warn("failed to start the mcp relay (" + last_os_error_text() + ")");
  }
  if (!relay_thread) {
    // Without the relay the server cannot be served: stop it and report its end.
    {
      const std::lock_guard<std::mutex> lock(bookkeeping->mutex);
      bookkeeping->server_output_ended = true;
    }
    (void)child->child.send_signal(SIGTERM);
    finalize_and_exit(*bookkeeping, *child, *server_input, session_store, session, alias);
  }
  start_stop_signal_thread(stop_signals, *bookkeeping, *child, *server_input, paths, session,
                           alias);

  const ClientContext context{paths, alias, session, provider, guard};
  client_to_server_loop(STDIN_FILENO, *server_input, *bookkeeping, *output, context);
  // The client is gone: stop in order. The relay thread passes on what the server still
  // writes until it ends.
  finalize_and_exit(*bookkeeping, *child, *server_input, session_store, session, alias);
}

}  // namespace ostrel::mcp_proxy
