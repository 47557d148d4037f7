// The system-managed Codex hook: an entry in Codex's system requirements file naming a
// root-owned wrapper script as Codex's managed PreToolUse hook, the wrapper, and a
// receipt of what the installation added, installed, inspected and removed as one unit.
//
// Writing needs root (the files live under /etc, /usr/libexec and /var/lib); callers
// check that. Single-threaded; no lock is taken on the requirements file. Every change
// goes through an `fs::FileSystem` (the real one unless one is given).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "integrations/codex_managed_error.hpp"
#include "model/file_system.hpp"
#include "integrations/codex_managed_receipt.hpp"

namespace ostrel::codex_managed {

// The packaged main executable that the wrapper runs (never the running program's path).
inline constexpr std::string_view kPackagedExecutable = "/usr/libexec/ostrel/ostrel";

// The four absolute paths the module works on, and where the program the wrapper runs
// stands on this machine.
struct CodexManagedPaths {
  std::filesystem::path requirements;
  std::filesystem::path managed_dir;
  std::filesystem::path hook_executable;
  std::filesystem::path receipt;
  // The wrapper always execs kPackagedExecutable; tests that move the system under a
  // root look for it there.
  std::filesystem::path hook_program{kPackagedExecutable};

  // The production paths under /etc/codex, /usr/libexec/ostrel and /var/lib/ostrel.
  static CodexManagedPaths system();
  // The production paths moved under `root`; an empty root gives system().
  static CodexManagedPaths under(const std::filesystem::path& root);

  friend bool operator==(const CodexManagedPaths&, const CodexManagedPaths&) = default;
};

// The PreToolUse matcher and handler of the requirements entry.
inline constexpr std::string_view kHookMatcher = "Bash|apply_patch|Edit|Write|Read|mcp__.*";
inline constexpr std::int64_t kHookTimeout = 60;
inline constexpr std::string_view kHookStatusMessage = "Ostrel checks this tool action";

// The wrapper script: "#!/bin/sh\nexec /usr/libexec/ostrel/ostrel hook codex\n".
std::string hook_wrapper_text();

// What every status surface says of a managed hook whose program is gone.
inline constexpr std::string_view kProgramMissing =
    "installed, but its program is missing: Codex actions run unguarded";

// Why the program the wrapper runs cannot serve it ("is missing", "is not a regular
// file", "is not executable", "is not root's or may be changed by group or others"), its
// path followed through links; nothing when it can.
std::optional<std::string> program_problem(const CodexManagedPaths& paths);

struct ManagedCodexStatus {
  // ProgramMissing: every file in place, but the program the wrapper runs is not there
  // (or is not root's), so every Codex hook call fails and Codex runs the action.
  enum class Kind { Absent, Installed, Drifted, Conflict, ProgramMissing };
  Kind kind = Kind::Absent;
  std::string reason;  // Drifted, Conflict and ProgramMissing only

  friend bool operator==(const ManagedCodexStatus&, const ManagedCodexStatus&) = default;
};

// "Absent", "Installed", or e.g. `Drifted("receipt paths do not match")` with the reason
// as an escaped string literal.
std::string debug_text(const ManagedCodexStatus& status);

enum class ManagedCodexAction {
  Installed,
  AlreadyInstalled,
  WouldInstall,
  Removed,
  AlreadyAbsent,
  PreservedModified,
  WouldRemove,
};

// The variant name, e.g. "PreservedModified".
std::string_view debug_text(ManagedCodexAction action);

struct ManagedCodexOutcome {
  std::filesystem::path requirements_path;
  std::filesystem::path hook_executable_path;
  ManagedCodexAction action = ManagedCodexAction::Installed;
};

// Fails with "{} path must be absolute" (requirements, managed hook directory, managed
// hook executable, managed hook receipt, in that order) or "managed hook executable must
// be directly inside managed hook directory".
tl::expected<void, ManagedCodexError> validate_paths(const CodexManagedPaths& paths);

// Reads only. Absent without a receipt; Drifted("receipt paths do not match") for a
// receipt of other paths; Conflict(message) when another policy owns the managed hook;
// Drifted("requirements entry is missing or changed"); Drifted("root-owned hook
// executable is missing or changed"); ProgramMissing(kProgramMissing) when the program
// the wrapper runs is not a root-owned executable that only root may change; else
// Installed. A user whom the receipt's
// permissions keep out (anyone but root) gets the same answers from the requirements
// file and the wrapper alone, the wrapper measured against hook_wrapper_text(). Fails on
// invalid paths, an unreadable or invalid receipt or requirements file, an unreadable
// wrapper, or a symbolic link at any of them.
tl::expected<ManagedCodexStatus, ManagedCodexError> managed_codex_status(
    const CodexManagedPaths& paths);

// Installs wrapper, requirements entries and receipt (Installed), or finds them all in
// place (AlreadyInstalled); a dry run writes nothing (WouldInstall). Refuses foreign
// managed-hook policy, a program for the wrapper that is missing or not root's own (see
// program_refusal), and any partial earlier state; undoes its own writes on failure.
tl::expected<ManagedCodexOutcome, ManagedCodexError> install_managed_codex_hook(
    const CodexManagedPaths& paths, bool dry_run);
tl::expected<ManagedCodexOutcome, ManagedCodexError> install_managed_codex_hook(
    const CodexManagedPaths& paths, bool dry_run, fs::FileSystem& files);

// Removes exactly what the receipt records (Removed); AlreadyAbsent without a receipt;
// PreservedModified, writing nothing, when the entries or the wrapper were changed; a
// dry run writes nothing (WouldRemove). Fails with "managed-hook receipt does not match
// the requested system paths" for a receipt of other paths.
tl::expected<ManagedCodexOutcome, ManagedCodexError> uninstall_managed_codex_hook(
    const CodexManagedPaths& paths, bool dry_run);
tl::expected<ManagedCodexOutcome, ManagedCodexError> uninstall_managed_codex_hook(
    const CodexManagedPaths& paths, bool dry_run, fs::FileSystem& files);

}  // namespace ostrel::codex_managed
