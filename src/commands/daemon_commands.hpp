// `ostrel daemon start`, `ostrel daemon status` (and bare `ostrel daemon`).
#pragma once

#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "commands/command_error.hpp"
#include "model/config.hpp"

namespace ostrel::commands {

// start: serves the approval daemon in the foreground; returns no text when the daemon
// ends normally, else fails with "failed to run Ostrel daemon: {}".
// status: the daemon status text at the fixed socket; fails with "failed to inspect
// Ostrel daemon: {}" when the exchange with a connected daemon fails.
tl::expected<std::optional<std::string>, CommandError> run_daemon_command(
    const config::RuntimePaths& paths, bool start);

}  // namespace ostrel::commands
