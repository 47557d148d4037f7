/*
 * Serves the daemon in the foreground until it ends or fetches its status text, and gives the
 * message of either failure its own prefix.
 */
#include "commands/daemon_commands.hpp"

#include "decision/daemon_client.hpp"
#include "decision/daemon_server.hpp"

namespace ostrel::commands {

tl::expected<std::optional<std::string>, CommandError> run_daemon_command(
    const config::RuntimePaths& paths, bool start) {
  if (start) {
    if (auto served = daemon::run_daemon_foreground(paths); !served) {
      return fail<CommandError>("failed to run Ostrel daemon: " + served.error().message);
    }
    // Serving is over by now, and the empty optional tells the caller that there is no text to
    // print.
    return std::nullopt;
  }
  auto status = daemon::run_daemon_status_command(paths, std::nullopt);
  if (!status)
    return fail<CommandError>("failed to inspect Ostrel daemon: " + status.error().message);
  return std::move(*status);
}

}  // namespace ostrel::commands
