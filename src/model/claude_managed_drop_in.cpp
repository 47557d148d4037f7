#include "model/claude_managed_drop_in.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "model/fs.hpp"
#include "model/os_error.hpp"
#include "model/shell_word.hpp"

namespace ostrel::claude_managed {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kMatcher = "Bash|Write|Edit|MultiEdit|NotebookEdit|Read";

stdfs::path under(const stdfs::path& root, std::string_view relative) {
  return (root.empty() ? stdfs::path("/") : root) / relative;
}

}  // namespace

std::string render_drop_in(const stdfs::path& hook_helper) {
  const std::string command = config::shell_word(hook_helper.native()) + " hook claude-code";
  // nlohmann::json keeps object keys sorted, which is the order the file is written in.
  nlohmann::json entry = {
      {"matcher", kMatcher},
      {"hooks", nlohmann::json::array({{{"type", "command"}, {"command", command}}})},
  };
  nlohmann::json events = nlohmann::json::object();
  for (const char* event : {"PreToolUse", "PostToolUse", "PostToolUseFailure"}) {
    events[event] = nlohmann::json::array({entry});
  }
  // The command is valid UTF-8 (shell_word decodes lossily), so dumping cannot throw.
  return nlohmann::json{{"hooks", events}}.dump(2) + "\n";
}

DropInState read_drop_in(const stdfs::path& system_root) {
  using Kind = DropInState::Kind;
  DropInState state{Kind::Absent, under(system_root, kSettingsDir) / kDropInName,
                    under(system_root, kHookHelper), {}};
  auto text = fs::read_regular_file(state.path);
  if (!text) {
    if (text.error().code == ENOENT) return state;
    state.kind = Kind::Changed;
    state.reason = text.error().code == ELOOP ? "it is a symbolic link"
                   : text.error().code == fs::kNotRegularFile
                       ? "it is not a regular file"
                       : "it cannot be read: " + os_error_text(text.error().code);
    return state;
  }
  if (*text != render_drop_in(state.helper)) {
    state.kind = Kind::Changed;
    state.reason = "it was changed since Ostrel wrote it";
    return state;
  }
  // Claude Code runs the helper through the shell, links followed; a missing one fails
  // every hook call and Claude Code goes ahead with the action.
  struct stat info {};
  if (::stat(state.helper.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      (info.st_mode & 0111) == 0 || info.st_uid != 0 || (info.st_mode & 0022) != 0) {
    state.kind = Kind::ProgramMissing;
    state.reason = "installed, but its program is missing: Claude Code actions run unguarded";
    return state;
  }
  state.kind = Kind::Installed;
  return state;
}

}  // namespace ostrel::claude_managed
