#pragma once

#include <string>

namespace ostrel::testing {

// A Claude Code pre-tool payload for `git reset --hard`, which the default pack asks about.
inline std::string git_reset_payload(const std::string& tool_use_id) {
  return R"({"session_id":"s1","cwd":"/home/dev/project","hook_event_name":"PreToolUse","tool_name":"Bash",)"
         R"("tool_input":{"command":"git reset --hard"},"tool_use_id":")" +
         tool_use_id + R"("})";
}

}  // namespace ostrel::testing
