// File operations shared by every module that writes files other programs read.
// Failures are returned as the errno value; callers build their own message with
// os_error_text() so the text names their file the way their users expect.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// send_all() to a peer that may stop reading: every byte must be sent by `deadline`,
// else it fails with EAGAIN (part of the bytes may have gone). Blocking or not, `fd`
// is only ever waited on until then.
tl::expected<void, OsError> send_all_by(int fd, std::string_view bytes,
                                        std::chrono::steady_clock::time_point deadline);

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

// What read_regular_file read, with the owner and permission bits of the file it opened,
// taken from the descriptor: they describe these very bytes.
struct OwnedFile {
  std::string bytes;
  uid_t owner = 0;
  mode_t mode = 0;
};
tl::expected<OwnedFile, OsError> read_regular_file_owned(const std::filesystem::path& path);

// Why a record that root keeps for itself (journals, receipts) cannot be trusted: "it is
// not root's" or "it is writable by group or others"; nothing when it belongs to root,
// or to the reader itself when that is not root (its own test trees), and nobody else may
// write it. Root reads such a record as what it once wrote: another user's bytes there
// would choose what root writes back.
std::optional<std::string_view> untrusted_record(const OwnedFile& file);

// Creates `path`, which must not exist, with exactly `mode` (whatever the umask),
// refusing to follow a symbolic link at `path`; writes `content` and syncs it.
// On failure after creation the partial file is removed.
tl::expected<void, OsError> write_new_file(const std::filesystem::path& path,
                                           std::string_view content, mode_t mode);

// Where a replacement failed, so that each caller can word the failure for its file.
enum class ReplaceStep {
  RemoveLeftover,  // removing a file already at the temporary path
  CreateTemp,      // creating the temporary file (EEXIST: the name is taken)
  WriteTemp,       // writing its bytes
  SyncTemp,        // syncing and closing it
  Rename,          // renaming it over the target
};

struct ReplaceError {
  ReplaceStep step = ReplaceStep::CreateTemp;
  int code = 0;  // errno of the failed step
};

struct ReplaceOptions {
  // A file already at the temporary path is a leftover of an interrupted run of ours and
  // is removed first (a symbolic link itself, never what it points to). When false it
  // fails CreateTemp with EEXIST instead, for callers that pick a fresh name and retry.
  bool remove_leftover_temp = true;
  // The temporary file gets `mode` less the umask instead of exactly `mode`.
  bool honour_umask = false;
};

// Creates `path` exclusively (never through a symbolic link there) with exactly `mode`,
// or `mode` less the umask when `honour_umask`, writes `content`, syncs and closes it.
// Fails with step CreateTemp, WriteTemp or SyncTemp; a file it created is removed again.
tl::expected<void, ReplaceError> write_fresh_file(const std::filesystem::path& path,
                                                  std::string_view content, mode_t mode,
                                                  bool honour_umask = false);

// Replaces `target` by `content` through `temp`, a path in the target's directory:
// creates `temp` exclusively (never through a symbolic link) with `mode`, writes it,
// then renames it over the target. A reader sees either the old bytes or the new ones.
// On failure the target is untouched and the temporary file is removed again.
//
// One fsync policy for every file we replace: the temporary file is synced before the
// rename, so the target never names bytes that are not on disk; the directory is synced
// after it, so the rename survives a crash. A failed directory sync is not reported:
// the replacement has happened and cannot be taken back, only its durability across a
// power cut is weaker.
tl::expected<void, ReplaceError> replace_atomically(const std::filesystem::path& target,
                                                    const std::filesystem::path& temp,
                                                    std::string_view content, mode_t mode,
                                                    ReplaceOptions options = {});

// The last step of replace_atomically(): renames the finished file `source` over
// `target` and syncs the target's directory (a failed sync is not reported, as above).
// Fails with rename's errno; `source` is left in place then.
tl::expected<void, OsError> rename_into_place(const std::filesystem::path& source,
                                              const std::filesystem::path& target);

// Writes `content` over `path` in place, then syncs. A missing file is created with
// exactly `mode` (whatever the umask); an existing one keeps its mode.
tl::expected<void, OsError> write_in_place(const std::filesystem::path& path,
                                           std::string_view content, mode_t mode);

// Syncs a directory so that a rename or a new entry in it survives a crash.
tl::expected<void, OsError> sync_directory(const std::filesystem::path& directory);

// Creates `path` and its missing ancestors, each exactly 0700 whatever the umask;
// directories that exist are left as they are. Fails with the errno of the first step
// that failed.
tl::expected<void, OsError> create_private_directories(const std::filesystem::path& path);

// `absolute_path` with its deepest existing ancestor replaced by that ancestor's real
// path (symbolic links resolved) and the missing rest appended as written, "." and ".."
// in the rest folded lexically. A link to a missing file is followed to where it points
// (a write through it creates that file). Nothing for a path that is not absolute or
// when not even "/" resolves. Touches only metadata.
std::optional<std::string> real_path_through_existing_ancestor(std::string_view absolute_path);

// The names in directory `path` ("." and ".." left out), at most `limit` of them, in the
// order the file system lists them; nothing when it is not a directory that can be read.
std::vector<std::string> directory_entry_names(const std::string& path, std::size_t limit);

}  // namespace ostrel::fs
