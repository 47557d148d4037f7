// File operations shared by every module that writes files other programs read.
// Failures are returned as the errno value; callers build their own message with
// os_error_text() so the text names their file the way their users expect.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace ostrel::fs {

// errno of a failed operation.
struct OsError {
  int code = 0;
};

// Writes every byte of `bytes` to `fd`, retrying short writes and EINTR. Fails with the
// errno of the write that failed; how much was written before it is unknown.
tl::expected<void, OsError> write_all(int fd, std::string_view bytes);

// write_all() for a socket: sends with MSG_NOSIGNAL, so a peer that has gone away
// fails with EPIPE instead of killing the process with SIGPIPE.
tl::expected<void, OsError> send_all(int fd, std::string_view bytes);

// Everything `fd` yields up to end of file, retrying EINTR. Fails with read's errno.
tl::expected<std::string, OsError> read_all(int fd);

// Fills `into` from `fd`, retrying short reads and EINTR; returns how many bytes came,
// fewer than `into.size()` only at end of file. Fails with read's errno.
tl::expected<std::size_t, OsError> read_full(int fd, std::span<unsigned char> into);

// The whole file as bytes.
tl::expected<std::string, OsError> read_file(const std::filesystem::path& path);

// The whole file as bytes, when `path` is a regular file itself: a symbolic link fails
// with ELOOP (never followed), anything else that is no regular file (FIFO, device,
// directory, socket) with kNotRegularFile. Opening never blocks, so a FIFO swapped in
// cannot hang the reader. For files another user controls, read by a privileged process.
inline constexpr int kNotRegularFile = EINVAL;
tl::expected<std::string, OsError> read_regular_file(const std::filesystem::path& path);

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
