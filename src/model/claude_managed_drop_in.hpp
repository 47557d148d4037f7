// The system-managed Claude Code drop-in as everyone may read it: the file ostrel-admin
// writes into Claude Code's managed-settings directory, its exact text, and what a
// reader finds there. The drop-in and the helper it runs are world-readable, so the
// status surfaces of any user read them as Claude Code itself does; writing is
// ostrel-admin's alone.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ostrel::claude_managed {

inline constexpr std::string_view kDropInName = "50-ostrel.json";

// The production places, relative to the system root.
inline constexpr std::string_view kSettingsDir = "etc/claude-code/managed-settings.d";
inline constexpr std::string_view kHookHelper = "usr/libexec/ostrel/ostrel-hook";

// The drop-in text for `hook_helper`: two-space indented JSON with sorted keys and a
// final newline, hooking PreToolUse, PostToolUse and PostToolUseFailure to
// "<shell word of the helper> hook claude-code". Never fails.
std::string render_drop_in(const std::filesystem::path& hook_helper);

// What stands at the drop-in's place under `system_root` ("/" when empty).
struct DropInState {
  enum class Kind {
    Absent,          // no drop-in: Claude Code is not managed by this system
    Installed,       // exactly the text this build writes, and its helper is in place
    Changed,         // something else stands there (edited, a link, unreadable)
    ProgramMissing,  // the text is ours, but the helper it runs is gone or not root's
  };
  Kind kind = Kind::Absent;
  std::filesystem::path path;  // the drop-in
  std::filesystem::path helper;
  std::string reason;  // Changed and ProgramMissing only
};

// Reads the drop-in without following a link and without blocking, and looks at the
// helper it names; reads nothing else and never writes.
DropInState read_drop_in(const std::filesystem::path& system_root);

}  // namespace ostrel::claude_managed
