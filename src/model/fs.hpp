// File operations shared by every module that writes files other programs read.
// Failures are returned as the errno value; callers build their own message with
// os_error_text() so the text names their file the way their users expect.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace ostrel::fs {

// errno of a failed operation.
struct OsError {
  int code = 0;
};

// The whole file as bytes.
tl::expected<std::string, OsError> read_file(const std::filesystem::path& path);

// Creates `path`, which must not exist, with exactly `mode` (whatever the umask),
// refusing to follow a symbolic link at `path`; writes `content` and syncs it.
// On failure after creation the partial file is removed.
tl::expected<void, OsError> write_new_file(const std::filesystem::path& path,
                                           std::string_view content, mode_t mode);

// Replaces `target` by `content`: writes `temp` (next to the target, created fresh with
// `mode`; a leftover file of that name is removed first), syncs it, renames it over the
// target and syncs the directory. The target is either its old bytes or the new ones.
tl::expected<void, OsError> replace_atomically(const std::filesystem::path& target,
                                               const std::filesystem::path& temp,
                                               std::string_view content, mode_t mode);

// Writes `content` over `path` in place (created with `mode` when missing), then syncs.
tl::expected<void, OsError> write_in_place(const std::filesystem::path& path,
                                           std::string_view content, mode_t mode);

// Syncs a directory so that a rename or a new entry in it survives a crash.
tl::expected<void, OsError> sync_directory(const std::filesystem::path& directory);

}  // namespace ostrel::fs
