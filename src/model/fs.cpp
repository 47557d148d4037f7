#include "model/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "model/unique_fd.hpp"

namespace ostrel::fs {
namespace {

tl::unexpected<OsError> os_failure(int code) { return tl::unexpected(OsError{code}); }

// Calls `put(fd, data, size)` (write or send) until every byte is out.
template <typename Put>
tl::expected<void, OsError> put_all(int fd, std::string_view bytes, Put put) {
  while (!bytes.empty()) {
    const ssize_t n = put(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    // Zero bytes for a non-empty request would repeat forever; no file or socket we
    // write does it, but a device might.
    if (n == 0) return os_failure(EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

tl::expected<void, OsError> write_all(int fd, std::string_view bytes) {
  return put_all(fd, bytes, [](int to, const char* data, std::size_t size) {
    return ::write(to, data, size);
  });
}

tl::expected<void, OsError> send_all(int fd, std::string_view bytes) {
  return put_all(fd, bytes, [](int to, const char* data, std::size_t size) {
    return ::send(to, data, size, MSG_NOSIGNAL);
  });
}

tl::expected<std::string, OsError> read_all(int fd) {
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (n == 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

tl::expected<std::size_t, OsError> read_full(int fd, std::span<unsigned char> into) {
  std::size_t filled = 0;
  while (filled < into.size()) {
    const ssize_t n = ::read(fd, into.data() + filled, into.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

tl::expected<std::string, OsError> read_file(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return os_failure(errno);
  return read_all(fd.get());
}

tl::expected<void, OsError> write_new_file(const std::filesystem::path& path,
                                           std::string_view content, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return os_failure(errno);
  const auto remove_partial = [&](int code) {
    ::unlink(path.c_str());
    return os_failure(code);
  };
  // The umask may have cut bits from `mode`; the caller asked for exactly this mode.
  if (::fchmod(fd.get(), mode) != 0) return remove_partial(errno);
  if (auto written = write_all(fd.get(), content); !written) {
    return remove_partial(written.error().code);
  }
  if (::fsync(fd.get()) != 0 || !fd.close()) return remove_partial(errno);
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
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return os_failure(errno);
  if (auto written = write_all(fd.get(), content); !written) return written;
  if (::fsync(fd.get()) != 0 || !fd.close()) return os_failure(errno);
  return {};
}

tl::expected<void, OsError> sync_directory(const std::filesystem::path& directory) {
  UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return os_failure(errno);
  if (::fsync(fd.get()) != 0) return os_failure(errno);
  return {};
}

tl::expected<std::string, OsError> read_regular_file(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return os_failure(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return os_failure(errno);
  if (!S_ISREG(info.st_mode)) return os_failure(kNotRegularFile);
  return read_all(fd.get());
}

}  // namespace ostrel::fs
