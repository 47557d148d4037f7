#include "integrations/codex_managed_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "model/fs.hpp"
#include "model/os_error.hpp"
#include "model/text.hpp"
#include "model/unique_fd.hpp"

namespace ostrel::codex_managed {
namespace {

// Rust-like `Path::parent`: nothing for the root or an empty path.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path) {
  if (!path.has_relative_path()) return std::nullopt;
  return path.parent_path();
}

bool exists_following_links(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

std::string display_path(const std::filesystem::path& path) {
  return text::to_utf8_lossy(path.native());
}

tl::expected<void, ManagedCodexError> reject_symlink(const std::filesystem::path& path,
                                                     std::string_view label) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    return fail<ManagedCodexError>("refusing symlinked " + std::string(label) + " `" +
                                   display_path(path) + "`");
  }
  return {};
}

tl::expected<std::optional<std::string>, ReadFailure> read_text(const std::filesystem::path& path) {
  // Root runs this on fixed system paths: a FIFO there must not hold it for ever, so the
  // open does not wait for a writer and anything but a regular file is refused unread.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::nullopt;
    return tl::unexpected(ReadFailure{last_os_error_text()});
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return tl::unexpected(ReadFailure{last_os_error_text()});
  if (!S_ISREG(info.st_mode)) return tl::unexpected(ReadFailure{{}, /*not_regular=*/true});
  auto bytes = fs::read_all(fd.get());
  if (!bytes) return tl::unexpected(ReadFailure{os_error_text(bytes.error().code)});
  if (!text::is_valid_utf8(*bytes)) return tl::unexpected(ReadFailure{kInvalidUtf8Text});
  return std::optional<std::string>(std::move(*bytes));
}

tl::unexpected<ManagedCodexError> read_failure(const ReadFailure& failed, std::string_view label,
                                               const std::filesystem::path& path) {
  if (failed.not_regular) {
    return fail<ManagedCodexError>(std::string(label) + " `" + display_path(path) +
                                   "` is not a regular file");
  }
  return fail<ManagedCodexError>("failed to read " +
                                 (label.empty() ? std::string() : std::string(label) + " ") + "`" +
                                 display_path(path) + "`: " + failed.reason);
}

tl::expected<std::optional<std::string>, ManagedCodexError> read_optional(
    const std::filesystem::path& path, std::string_view label) {
  if (auto refused = reject_symlink(path, "managed hook path"); !refused) {
    return tl::unexpected(refused.error());
  }
  auto content = read_text(path);
  if (!content)
    return read_failure(content.error(), content.error().not_regular ? label : "", path);
  return std::move(*content);
}

tl::expected<void, ManagedCodexError> create_directories(ManagedFileSystem& files,
                                                         const std::filesystem::path& directory) {
  // Collect the missing ancestors from the deepest up, then create them top-down, each
  // with its mode set explicitly (a plain recursive mkdir would take the umask's).
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path at = directory; !at.empty(); at = at.parent_path()) {
    if (exists_following_links(at)) break;
    missing.push_back(at);
    if (!at.has_relative_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    auto created = files.create_directory(*it, kDirectoryMode);
    // Someone else may have made it in the meantime; a directory there is as good.
    if (!created && !(created.error().code == EEXIST && std::filesystem::is_directory(*it))) {
      return fail<ManagedCodexError>("failed to create `" + display_path(directory) +
                                     "`: " + os_error_text(created.error().code));
    }
  }
  return {};
}

tl::expected<void, ManagedCodexError> write_atomic(ManagedFileSystem& files,
                                                   const std::filesystem::path& requirements,
                                                   std::string_view text) {
  if (auto refused = reject_symlink(requirements, "requirements.toml"); !refused) return refused;
  const auto parent = parent_of(requirements);
  if (!parent) return fail<ManagedCodexError>("requirements.toml has no parent");
  if (auto refused = reject_symlink(*parent, "requirements.toml parent"); !refused) return refused;
  if (auto created = create_directories(files, *parent); !created) return created;

  auto temporary = requirements;
  temporary.replace_extension("ostrel.tmp");
  if (auto refused = reject_symlink(temporary, "requirements.toml temporary path"); !refused) {
    return refused;
  }
  // The site's own file keeps its owner and mode (a 0640 root:adm file stays so, and a
  // rollback that writes the old bytes back then restores it exactly); a new one gets
  // kRequirementsMode.
  struct stat existing {};
  const bool replacing = ::lstat(requirements.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
  const mode_t mode = replacing ? (existing.st_mode & 07777) : kRequirementsMode;
  const auto temp_failure = [](int code) {
    return fail<ManagedCodexError>("failed to write requirements temporary file: " +
                                   os_error_text(code));
  };
  // A temporary file left by an interrupted run is ours; the new one is created fresh
  // so that it gets exactly that mode.
  if (auto removed = files.remove(temporary); !removed && removed.error().code != ENOENT) {
    return temp_failure(removed.error().code);
  }
  if (auto written = files.write_new_file(temporary, text, mode); !written) {
    return temp_failure(written.error().code);
  }
  if (replacing && (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid())) {
    // chown clears the set-id bits, so the mode is set again after it.
    if (::lchown(temporary.c_str(), existing.st_uid, existing.st_gid) != 0 ||
        ::chmod(temporary.c_str(), mode) != 0) {
      const int code = errno;
      (void)files.remove(temporary);
      return temp_failure(code);
    }
  }
  if (auto replaced = files.replace(temporary, requirements); !replaced) {
    // The rename's error is the one to report; a temporary file left behind is removed
    // by the next run.
    (void)files.remove(temporary);
    return fail<ManagedCodexError>("failed to replace requirements.toml: " +
                                   os_error_text(replaced.error().code));
  }
  return {};
}

tl::expected<void, ManagedCodexError> write_new_regular_file(ManagedFileSystem& files,
                                                             const std::filesystem::path& path,
                                                             std::string_view text, mode_t mode) {
  if (auto refused = reject_symlink(path, "managed path"); !refused) return refused;
  if (exists_following_links(path)) {
    return fail<ManagedCodexError>("refusing to overwrite existing `" + display_path(path) + "`");
  }
  const auto parent = parent_of(path);
  if (!parent) return fail<ManagedCodexError>("managed path has no parent");
  if (auto refused = reject_symlink(*parent, "managed path parent"); !refused) return refused;
  if (auto created = create_directories(files, *parent); !created) return created;
  if (auto written = files.write_new_file(path, text, mode); !written) {
    return fail<ManagedCodexError>("failed to write `" + display_path(path) +
                                   "`: " + os_error_text(written.error().code));
  }
  return {};
}

}  // namespace ostrel::codex_managed
