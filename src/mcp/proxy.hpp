// `ostrel mcp proxy --server <alias> -- <cmd> [args...]`: the whole proxy process.
#pragma once

#include <string>
#include <vector>

#include "decision/approval.hpp"
#include "model/config.hpp"

namespace ostrel::mcp_proxy {

// Prepares the session (audit store, policy, pin check), launches the server with
// piped standard input and output (it gets SIGKILL when the proxy dies unordered),
// relays the client's frames on this thread and the server's on a second one, stops in
// order (finalize_and_exit) at the end of either side or on SIGINT, SIGTERM or SIGHUP,
// and ends the process with the server's status: its exit code, 128 + the signal that killed it, 1 when
// waiting failed, 2 without a command, 127 when it cannot be started. Never returns.
// `provider` answers the pin, drift and policy questions; production passes the
// daemon-or-terminal provider.
[[noreturn]] void run_mcp_proxy_command(const config::RuntimePaths& paths, const std::string& alias,
                                        const std::vector<std::string>& command,
                                        approval::ApprovalProvider& provider);

}  // namespace ostrel::mcp_proxy
