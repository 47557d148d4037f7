// Path-level reads and writes of the managed Codex hook files, with their messages.
// Every read and write first looks at its path without following links and refuses a
// symbolic link; every change goes through the given `fs::FileSystem`.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "integrations/codex_managed_error.hpp"
#include "model/file_system.hpp"
#include "model/path_messages.hpp"

namespace ostrel::codex_managed {

// Permission bits of everything the managed hook writes, set exactly whatever the umask:
// Codex (running as any user) must read them, and no user but root may change them.
inline constexpr mode_t kDirectoryMode = 0755;
inline constexpr mode_t kRequirementsMode = 0644;
inline constexpr mode_t kWrapperMode = 0755;
inline constexpr mode_t kReceiptMode = 0600;

using fs::display_path;

// Fails with "refusing symlinked {label} `{path}`" when `path` itself is a symbolic link;
// a path that cannot be examined passes (the operation that follows reports it).
tl::expected<void, ManagedCodexError> reject_symlink(const std::filesystem::path& path,
                                                     std::string_view label);

// Outcome of reading a whole text file.
struct ReadFailure {
  std::string reason;  // OS error text, or the invalid-UTF-8 text
  bool not_regular = false;  // a FIFO, device, socket or directory, left unread
};
// The file's text, nothing when it does not exist, or why it could not be read. A
// symbolic link fails the open (callers refuse one by name first); anything but a
// regular file is refused without waiting on it.
tl::expected<std::optional<std::string>, ReadFailure> read_text(const std::filesystem::path& path);

// The message for a failed read_text of `path`: "{label} `{path}` is not a regular file",
// or "failed to read {label} `{path}`: {reason}" ("failed to read `{path}`: {reason}"
// when `label` is empty).
tl::unexpected<ManagedCodexError> read_failure(const ReadFailure& failed, std::string_view label,
                                               const std::filesystem::path& path);

// The text of an optional file (symbolic link refused with the label "managed hook path"),
// nothing when missing; else "{label} `{}` is not a regular file" or
// "failed to read `{}`: {}".
tl::expected<std::optional<std::string>, ManagedCodexError> read_optional(
    const std::filesystem::path& path, std::string_view label = "managed hook path");

// Creates `directory` and its missing ancestors, each with kDirectoryMode; fails with
// "failed to create `{directory}`: {}".
tl::expected<void, ManagedCodexError> create_directories(fs::FileSystem& files,
                                                         const std::filesystem::path& directory);

// Replaces the requirements file by `text` through the sibling temporary file
// "<stem>.ostrel.tmp" and a rename; an existing file keeps its owner and mode, a new one
// gets kRequirementsMode. Fails with the
// symbolic-link refusals ("requirements.toml", "requirements.toml parent",
// "requirements.toml temporary path"), "requirements.toml has no parent",
// "failed to create `{}`: {}", "failed to write requirements temporary file: {}" or
// "failed to replace requirements.toml: {}" (the temporary file is then removed).
tl::expected<void, ManagedCodexError> write_atomic(fs::FileSystem& files,
                                                   const std::filesystem::path& requirements,
                                                   std::string_view text);

// Writes `text` to a new file at `path` with exactly `mode`, creating missing parent
// directories. Fails with the refusals ("managed path", "managed path parent"),
// "refusing to overwrite existing `{}`", "managed path has no parent",
// "failed to create `{}`: {}" or "failed to write `{}`: {}".
tl::expected<void, ManagedCodexError> write_new_regular_file(fs::FileSystem& files,
                                                             const std::filesystem::path& path,
                                                             std::string_view text, mode_t mode);

}  // namespace ostrel::codex_managed
