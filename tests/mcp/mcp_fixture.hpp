// Shared pieces of the proxy tests: scratch paths, a scripted approval provider and a
// fixed session.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "decision/approval.hpp"
#include "mcp/session.hpp"
#include "model/config.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::mcp_proxy::testing {

inline config::RuntimePaths scratch_paths(const ostrel::testing::TempDir& home) {
  config::RuntimePaths paths;
  paths.executable = home.path() / "bin/ostrel";
  paths.audit_db = home.path() / "state/ostrel/audit.sqlite3";
  paths.config_dir = home.path() / "config/ostrel";
  paths.config_file = paths.config_dir / "config.toml";
  paths.policy_file = paths.config_dir / "policy.toml";
  return paths;
}

inline SessionIdentity fixed_session() { return {"mcp_proxy-1-2", "/work/project", "mcp_client"}; }

// Answers asks from a script, in order, and keeps every request it was given. With
// the script used up it answers Unavailable. `on_ask` runs before each answer.
class ScriptedProvider final : public approval::ApprovalProvider {
 public:
  std::deque<approval::ApprovalResponse> script;
  std::vector<approval::ApprovalRequest> asked;
  std::function<void()> on_ask;

  approval::ApprovalResponse request_approval(const approval::ApprovalRequest& request) override {
    asked.push_back(request);
    if (on_ask) on_ask();
    if (script.empty()) return approval::ApprovalResponse::unavailable();
    approval::ApprovalResponse answer = script.front();
    script.pop_front();
    return answer;
  }
};

}  // namespace ostrel::mcp_proxy::testing
