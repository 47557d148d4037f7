/*
 * Carries out the changes of ManagedFileSystem on the real disk. Creating a directory and removing
 * a file call the system directly and return errno as an fs::OsError; writing and renaming pass to
 * the model's helpers. Callers reach the class only through real_file_system, as it is local to
 * this file.
 */
#include "integrations/codex_managed_fs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ostrel::codex_managed {
namespace {

tl::unexpected<fs::OsError> os_failure(int code) { return tl::unexpected(fs::OsError{code}); }

class RealFileSystem final : public ManagedFileSystem {
 public:
  tl::expected<void, fs::OsError> create_directory(const std::filesystem::path& path,
                                                   mode_t mode) override {
    if (::mkdir(path.c_str(), mode) != 0) return os_failure(errno);
    // mkdir honours the umask; the directory must be exactly `mode` (0755 under umask
    // 077 too, or Codex could not read the hook; never world-writable under umask 000).
    if (::chmod(path.c_str(), mode) != 0) {
      // rmdir may overwrite errno, so the chmod error is saved first. Removing the directory keeps
      // a failed call from leaving one with the wrong mode.
      const int code = errno;
      ::rmdir(path.c_str());
      return os_failure(code);
    }
    return {};
  }

  tl::expected<void, fs::OsError> write_new_file(const std::filesystem::path& path,
                                                 std::string_view content, mode_t mode) override {
    return fs::write_new_file(path, content, mode);
  }

  tl::expected<void, fs::OsError> replace(const std::filesystem::path& source,
                                          const std::filesystem::path& target) override {
    return fs::rename_into_place(source, target);
  }

  tl::expected<void, fs::OsError> remove(const std::filesystem::path& path) override {
    // unlink does not remove directories, so for one this returns an error.
    if (::unlink(path.c_str()) != 0) return os_failure(errno);
    return {};
  }
};

}  // namespace

ManagedFileSystem& real_file_system() {
  static RealFileSystem files;
  return files;
}

}  // namespace ostrel::codex_managed
