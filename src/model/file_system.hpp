// The file system as an object, for writers whose every change must be stoppable at a
// chosen step: the managed hooks and ostrel-admin's transactions change files only
// through a `FileSystem`, so that tests (and the privileged broker) can fail or end the
// process before any one change and check what is left behind. The operations built on
// it below (directory creation, replacing a file through a temporary one) are the only
// copies of those sequences; the plain free functions of model/fs.hpp do the real work.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include <tl/expected.hpp>

#include "model/fs.hpp"

namespace ostrel::fs {

// File changes, each failing with its errno. Implementations need not be thread-safe;
// every writer over it is single-threaded.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Creates one directory whose parent exists, with exactly `mode` whatever the umask.
  // Fails with EEXIST when anything is already there.
  virtual tl::expected<void, OsError> create_directory(const std::filesystem::path& path,
                                                       mode_t mode) = 0;

  // Creates `path`, which must not exist (a symbolic link there is not followed),
  // holding `content`, with exactly `mode` whatever the umask; synced. Fails with the
  // step that failed (CreateTemp, WriteTemp or SyncTemp, as write_fresh_file) and its
  // errno; nothing is left at `path` then.
  virtual tl::expected<void, ReplaceError> write_new_file(const std::filesystem::path& path,
                                                          std::string_view content,
                                                          mode_t mode) = 0;

  // Atomically puts the file `source` in the place of `target` (rename, then the
  // directory is synced as rename_into_place does).
  virtual tl::expected<void, OsError> replace(const std::filesystem::path& source,
                                              const std::filesystem::path& target) = 0;

  // Removes a file, or a symbolic link itself (never what it points to).
  virtual tl::expected<void, OsError> remove(const std::filesystem::path& path) = 0;
};

// The real file system over model/fs.hpp. Stateless; the same object every call.
FileSystem& real_file_system();

// Whether `path` itself is a symbolic link. False when it cannot be examined: the
// operation that follows reports that.
bool is_symbolic_link(const std::filesystem::path& path);

// Creates `directory` and its missing ancestors top-down, each with exactly `mode`
// (a directory someone else made meanwhile is as good). Fails with the errno of the
// creation that failed.
tl::expected<void, OsError> create_directories(FileSystem& files,
                                               const std::filesystem::path& directory,
                                               mode_t mode);

// Who a replacement file belongs to.
struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
};

// What replace_file does with a file already at the temporary path.
enum class LeftoverTemp {
  Remove,  // it is a leftover of an interrupted run of ours
  Keep,    // fail CreateTemp with EEXIST, for callers that pick a fresh name and retry
};

// Replaces `target` by `content` through `temp`, a path beside it: a file already at
// `temp` is removed or kept as `leftover` says; the new one is created fresh with
// exactly `mode` (never through a link), given `owner` when that differs from the
// process's own, and renamed over the target. A reader sees the old bytes or the new
// ones. Fails with step RemoveLeftover, CreateTemp, WriteTemp (writing the temporary
// file or giving it the owner), SyncTemp (the temporary file is removed again after
// each) or Rename (the temporary file is removed; the target is untouched).
tl::expected<void, ReplaceError> replace_file(FileSystem& files, const std::filesystem::path& target,
                                              const std::filesystem::path& temp,
                                              std::string_view content, mode_t mode,
                                              std::optional<Owner> owner = std::nullopt,
                                              LeftoverTemp leftover = LeftoverTemp::Remove);

}  // namespace ostrel::fs
