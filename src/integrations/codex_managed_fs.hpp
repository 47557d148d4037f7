// The only way the managed Codex hook changes files. Every creation, replacement and
// removal goes through one `ManagedFileSystem`, so that tests (and the privileged
// broker) can stop a change at any chosen step and check what is left behind.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include <tl/expected.hpp>

#include "model/fs.hpp"

namespace ostrel::codex_managed {

// File changes, each failing with its errno. Implementations need not be thread-safe;
// the managed hook code is single-threaded.
class ManagedFileSystem {
 public:
  virtual ~ManagedFileSystem() = default;

  // Creates one directory whose parent exists, with exactly `mode` whatever the umask.
  // Fails with EEXIST when anything is already there.
  virtual tl::expected<void, fs::OsError> create_directory(const std::filesystem::path& path,
                                                           mode_t mode) = 0;

  // Creates `path`, which must not exist (a symbolic link there is not followed),
  // holding `content`, with exactly `mode` whatever the umask.
  virtual tl::expected<void, fs::OsError> write_new_file(const std::filesystem::path& path,
                                                         std::string_view content, mode_t mode) = 0;

  // Atomically puts the file `source` in the place of `target` (rename, then the
  // directory is synced as fs::rename_into_place does).
  virtual tl::expected<void, fs::OsError> replace(const std::filesystem::path& source,
                                                  const std::filesystem::path& target) = 0;

  // Removes a file, or a symbolic link itself (never what it points to).
  virtual tl::expected<void, fs::OsError> remove(const std::filesystem::path& path) = 0;
};

// The real file system over model/fs.hpp. Stateless; the same object every call.
ManagedFileSystem& real_file_system();

}  // namespace ostrel::codex_managed
