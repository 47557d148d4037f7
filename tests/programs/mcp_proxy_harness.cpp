// The proxy as the Node peer tests run it, with the approval daemon's socket given on
// the command line instead of the production path, and the audit events for the tests
// to check.
//
//   mcp_proxy_harness proxy <daemon-socket> <alias> -- <cmd> [args...]
//   mcp_proxy_harness events      (every stored event as one JSON line, oldest first)
//
// Paths come from HOME and XDG_* like `ostrel`'s own.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "decision/audit.hpp"
#include "decision/daemon_client.hpp"
#include "mcp/proxy.hpp"
#include "model/config.hpp"

int main(int argc, char** argv) {
  using namespace ostrel;
  const std::vector<std::string> words(argv + 1, argv + argc);
  const config::RuntimePaths paths = config::RuntimePaths::from_env();
  if (words.size() >= 4 && words[0] == "proxy" && words[3] == "--") {
    daemon::DaemonOrTtyApproval provider(
        words[1], approval::ApprovalTimeout::from_seconds(config::approval_timeout_seconds()));
    mcp_proxy::run_mcp_proxy_command(paths, words[2], {words.begin() + 4, words.end()}, provider);
  }
  if (words.size() == 1 && words[0] == "events") {
    auto store = audit::AuditStore::open(paths.audit_db);
    if (!store) {
      std::fprintf(stderr, "%s\n", store.error().message.c_str());
      return 1;
    }
    auto records = store->export_events();
    if (!records) return 1;
    for (const auto& record : *records) std::printf("%s\n", event::to_json(record.event).c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: mcp_proxy_harness proxy <socket> <alias> -- <cmd>... | events\n");
  return 2;
}
