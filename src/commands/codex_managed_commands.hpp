// `ostrel install codex`, `ostrel uninstall codex` and `ostrel hook codex status`: the
// system-managed Codex hook at the fixed system paths. They build no RuntimePaths and
// never touch the user's own Codex configuration.
//
// Each returns its whole report (every line ending in a newline) for the dispatch to
// print, or a CommandError whose message main prints.
#pragma once

#include <sys/types.h>

#include <string>

#include <tl/expected.hpp>

#include "commands/command_error.hpp"
#include "integrations/codex_managed.hpp"

namespace ostrel::commands {

// The refusal of a write-mode install or uninstall by anyone but root.
inline constexpr const char* kCodexManagedNeedsRoot =
    "Codex managed activation requires authorized system administration; use the desktop "
    "activation flow";

// `ostrel hook codex status` on the system paths; fails with the status's message.
tl::expected<std::string, CommandError> render_managed_codex_hook_status();
tl::expected<std::string, CommandError> render_managed_codex_hook_status(
    const codex_managed::CodexManagedPaths& paths);

// `ostrel install codex [--dry-run]` on the system paths as the process's effective user.
// Without dry run anyone but root (effective user 0) gets kCodexManagedNeedsRoot before
// any file is read; other failures carry the install's message.
tl::expected<std::string, CommandError> run_install_managed_codex_command(bool dry_run);
tl::expected<std::string, CommandError> run_install_managed_codex_command(
    bool dry_run, const codex_managed::CodexManagedPaths& paths, uid_t effective_user);

// `ostrel uninstall codex [--dry-run]`, gated like install.
tl::expected<std::string, CommandError> run_uninstall_managed_codex_command(bool dry_run);
tl::expected<std::string, CommandError> run_uninstall_managed_codex_command(
    bool dry_run, const codex_managed::CodexManagedPaths& paths, uid_t effective_user);

}  // namespace ostrel::commands
