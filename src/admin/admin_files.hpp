// Small file helpers shared by the modules of ostrel-admin: messages for failed reads,
// the test that root only acts on ground no other user can change, and reading the
// invoking user's files without following the links they may plant.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "model/fs.hpp"
#include "model/unique_fd.hpp"

namespace ostrel::admin {

// Why fs::read_regular_file failed, as shown in messages: the system's error text, or
// "not a regular file".
std::string read_error_text(fs::OsError error);

// Whether `uid`/`mode` describe something only root may change: owned by root, with
// neither the group nor the other write bit.
bool root_only(uid_t uid, mode_t mode);

// How check_root_only_path treats what it meets on the way.
struct PathTrust {
  // A symbolic link owned by root is followed (merged /usr systems link /lib); when
  // false any link on the way is refused.
  bool follow_root_links = true;
  // A path whose tail does not exist passes when everything that exists passes: root
  // creates the rest, and nobody else can create it in a directory only root may change.
  bool allow_missing = false;
};

// Walks `path` (absolute) from "/" one component at a time, never through a link it has
// not checked, and requires every directory on the way and the final entry to be
// root_only. A world-writable directory with the sticky bit (/tmp) may stand on the way
// when it is root's and the entry below it is root's too: nobody else may rename or
// remove that entry. Returns why not, e.g. "`/etc/codex` is writable by group or
// others"; nothing when the path passes.
std::optional<std::string> check_root_only_path(const std::filesystem::path& path, PathTrust trust);

// Opens the home directory (absolute) from "/" one component at a time, following only
// the symbolic links root made in directories only root may change; any other link on
// the way fails with ELOOP.
tl::expected<UniqueFd, fs::OsError> open_home(const std::filesystem::path& home);

// Opens `relative` (a path inside `home`, opened as open_home does) for reading,
// following no symbolic link below the home directory and never blocking on a FIFO;
// only a regular file that `owner` owns, as the opened descriptor shows, is returned
// (anything else fails with fs::kNotRegularFile, a link with ELOOP, another's file with
// EACCES).
tl::expected<UniqueFd, fs::OsError> open_user_file(const std::filesystem::path& home,
                                                   const std::filesystem::path& relative,
                                                   uid_t owner);

// The SHA-256 digest (lower-case hexadecimal) of a user file opened as open_user_file
// does, read in blocks; fails with EFBIG for a file larger than `limit` bytes, so that a
// huge file cannot keep root busy or fill its memory.
tl::expected<std::string, fs::OsError> hash_user_file(const std::filesystem::path& home,
                                                      const std::filesystem::path& relative,
                                                      uid_t owner, std::uint64_t limit);

}  // namespace ostrel::admin
