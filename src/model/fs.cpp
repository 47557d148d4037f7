#include "model/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ostrel::fs {
namespace {

tl::unexpected<OsError> os_failure(int code) { return tl::unexpected(OsError{code}); }

// Writes all of `content`, retrying short writes and EINTR.
bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes explicitly so that a failed close (delayed write error) is seen.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

}  // namespace

tl::expected<std::string, OsError> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return os_failure(errno);
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

tl::expected<void, OsError> write_new_file(const std::filesystem::path& path,
                                           std::string_view content, mode_t mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return os_failure(errno);
  // The umask may have cut bits from `mode`; the caller asked for exactly this mode.
  if (::fchmod(fd.get(), mode) != 0 || !write_all(fd.get(), content) || ::fsync(fd.get()) != 0) {
    const int code = errno;
    ::unlink(path.c_str());
    return os_failure(code);
  }
  if (!fd.close()) {
    const int code = errno;
    ::unlink(path.c_str());
    return os_failure(code);
  }
  return {};
}

tl::expected<void, OsError> replace_atomically(const std::filesystem::path& target,
                                               const std::filesystem::path& temp,
                                               std::string_view content, mode_t mode) {
  // A temporary file left by an interrupted earlier run is ours to replace; unlink
  // removes a symbolic link itself, never what it points to.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return os_failure(errno);
  if (auto written = write_new_file(temp, content, mode); !written) return written;
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    return os_failure(code);
  }
  auto parent = target.parent_path();
  if (parent.empty()) parent = ".";
  return sync_directory(parent);
}

tl::expected<void, OsError> write_in_place(const std::filesystem::path& path,
                                           std::string_view content, mode_t mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return os_failure(errno);
  if (!write_all(fd.get(), content) || ::fsync(fd.get()) != 0) return os_failure(errno);
  if (!fd.close()) return os_failure(errno);
  return {};
}

tl::expected<void, OsError> sync_directory(const std::filesystem::path& directory) {
  Fd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return os_failure(errno);
  if (::fsync(fd.get()) != 0) return os_failure(errno);
  return {};
}

}  // namespace ostrel::fs
