#include "model/file_system.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace ostrel::fs {
namespace {

tl::unexpected<OsError> seam_failure(int code) { return tl::unexpected(OsError{code}); }

class RealFileSystem final : public FileSystem {
 public:
  tl::expected<void, OsError> create_directory(const std::filesystem::path& path,
                                               mode_t mode) override {
    if (::mkdir(path.c_str(), mode) != 0) return seam_failure(errno);
    // mkdir honours the umask; the directory must be exactly `mode` (0755 under umask
    // 077 too, or an agent running as another user could not reach what is in it;
    // never world-writable under umask 000).
    if (::chmod(path.c_str(), mode) != 0) {
      const int code = errno;
      ::rmdir(path.c_str());
      return seam_failure(code);
    }
    return {};
  }

  tl::expected<void, ReplaceError> write_new_file(const std::filesystem::path& path,
                                                  std::string_view content, mode_t mode) override {
    return write_fresh_file(path, content, mode);
  }

  tl::expected<void, OsError> replace(const std::filesystem::path& source,
                                      const std::filesystem::path& target) override {
    return rename_into_place(source, target);
  }

  tl::expected<void, OsError> remove(const std::filesystem::path& path) override {
    if (::unlink(path.c_str()) != 0) return seam_failure(errno);
    return {};
  }
};

bool exists_following_links(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

FileSystem& real_file_system() {
  static RealFileSystem files;
  return files;
}

bool is_symbolic_link(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

tl::expected<void, OsError> create_directories(FileSystem& files,
                                               const std::filesystem::path& directory,
                                               mode_t mode) {
  // Collect the missing ancestors from the deepest up, then create them top-down, each
  // with its mode set explicitly (a plain recursive mkdir would take the umask's).
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path at = directory; !at.empty(); at = at.parent_path()) {
    if (exists_following_links(at)) break;
    missing.push_back(at);
    if (!at.has_relative_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    auto created = files.create_directory(*it, mode);
    // Someone else may have made it in the meantime; a directory there is as good.
    if (!created && !(created.error().code == EEXIST && std::filesystem::is_directory(*it))) {
      return created;
    }
  }
  return {};
}

tl::expected<void, ReplaceError> replace_file(FileSystem& files, const std::filesystem::path& target,
                                              const std::filesystem::path& temp,
                                              std::string_view content, mode_t mode,
                                              std::optional<Owner> owner, LeftoverTemp leftover) {
  const auto failed = [](ReplaceStep step, int code) {
    return tl::unexpected(ReplaceError{step, code});
  };
  // The leftover goes and the new file is created fresh, so that it gets exactly `mode`
  // and is never written through a link someone put there in between.
  if (leftover == LeftoverTemp::Remove) {
    if (auto removed = files.remove(temp); !removed && removed.error().code != ENOENT) {
      return failed(ReplaceStep::RemoveLeftover, removed.error().code);
    }
  }
  if (auto written = files.write_new_file(temp, content, mode); !written) {
    return tl::unexpected(written.error());
  }
  if (owner && (owner->uid != ::geteuid() || owner->gid != ::getegid())) {
    // chown clears the set-id bits, so the mode is set again after it.
    if (::lchown(temp.c_str(), owner->uid, owner->gid) != 0 || ::chmod(temp.c_str(), mode) != 0) {
      const int code = errno;
      (void)files.remove(temp);
      return failed(ReplaceStep::WriteTemp, code);
    }
  }
  if (auto replaced = files.replace(temp, target); !replaced) {
    // The rename's error is the one to report; a temporary file left behind is removed
    // by the next run.
    (void)files.remove(temp);
    return failed(ReplaceStep::Rename, replaced.error().code);
  }
  return {};
}

}  // namespace ostrel::fs
