// The approval daemon's server: start-up checks of the runtime directory and socket,
// the accept loop with one thread per connection, the per-connection frame loop, and
// the registration of desktop approval channels by challenge and proof.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "decision/daemon_client.hpp"
#include "decision/daemon_state.hpp"
#include "model/unique_fd.hpp"
#include "model/config.hpp"

namespace ostrel::daemon {

// Serves the daemon for the starting user on the fixed socket, receipts going to
// `paths.audit_db`; the terminal prompt is on unless OSTREL_DAEMON_NO_TTY_PROMPT is
// present. Returns only with an error (start-up, or the accept loop's first failure).
tl::expected<void, DaemonIoError> run_daemon_foreground(const config::RuntimePaths& paths);

// As run_daemon_foreground with every parameter given. `prompt` is the per-ask
// terminal prompt and `probe` the check of its terminal (the real ones on /dev/tty
// unless a test passes others). Once bound, prints daemon_start_line on standard output.
tl::expected<void, DaemonIoError> run_daemon_foreground_at(
    const std::filesystem::path& socket_path, const std::filesystem::path& audit_db,
    bool tty_prompt, DaemonMode mode, std::uint32_t expected_uid,
    TerminalPrompt prompt = tty_terminal_prompt(), TerminalProbe probe = tty_terminal_probe());

// The one line a started daemon prints: its socket, where asks will be prompted (or why
// they cannot be), and how to stop it. `terminal_name` is the terminal's device, when
// known; `pid` the daemon's process id.
std::string daemon_start_line(const std::filesystem::path& socket_path,
                              const TerminalPromptState& terminal,
                              const std::optional<std::string>& terminal_name, pid_t pid);

// Start-up up to a bound listener: checks (or creates) the runtime directory and sets
// it 0700, replaces a stale socket of `expected_uid`, binds and sets the socket 0600.
// Fails with the refusal texts ("another Ostrel daemon is already listening", …) or
// the system's error text.
tl::expected<UniqueFd, DaemonIoError> bind_daemon_socket(const std::filesystem::path& socket_path,
                                                         std::uint32_t expected_uid);

// How much the accept loop takes on.
struct ServeLimits {
  // Connections served at once. A new one beyond this takes the place of the oldest
  // idle one (no frame being served or arrived since its last, no bytes waiting but
  // blank lines before any text; never a desktop channel), or is closed at once when
  // none is.
  std::size_t max_connections = 256;
  // A connection whose frame is not whole this long after its first byte is closed.
  std::chrono::milliseconds partial_frame_timeout{2'000};
  // Pause before accepting again when the process or the system is out of descriptors
  // or memory.
  std::chrono::milliseconds accept_retry_pause{100};
};

// The accept loop: one detached thread per connection, within `limits`. Interrupted
// or aborted accepts are retried at once, accepts short of descriptors or memory after
// a pause; returns the first other accept failure.
DaemonIoError serve_connections(int listener, const SharedDaemon& shared,
                                const ServeLimits& limits = {});

// What one connection's loop is told besides its stream.
struct ConnectionOptions {
  std::chrono::milliseconds partial_frame_timeout{2'000};
  // Called when the first line end of a frame reaches the stream and before it is read
  // (the accept loop's table then no longer counts the connection as idle).
  std::function<void()> on_line;
  // Called when the first bytes of a frame that are not white space reach the stream and
  // before they are read (the table then takes blank bytes waiting as a possible frame).
  std::function<void()> on_text;
  // Called when a connection that is no desktop channel has been served its frames and
  // waits for another with nothing of one held; on_text and on_line then come again.
  std::function<void()> on_idle;
};

// Serves one accepted connection until it ends; closes it.
void handle_connection(UniqueFd connection, const SharedDaemon& shared,
                       const ConnectionOptions& options = {});

// Whether the peer may register as a desktop channel under `mode`: the supervised
// mode compares the uid and pid; the others need the peer's executable to be the
// root-owned desktop program that neither group nor others may write.
bool verified_desktop_peer(const DaemonMode& mode, std::uint32_t uid, std::uint32_t pid);

}  // namespace ostrel::daemon
