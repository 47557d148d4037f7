#include "decision/audit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "model/fs.hpp"
#include "model/os_error.hpp"
#include "model/unique_fd.hpp"

// The audit database as a file: its owner-only mode and the directories above it.
namespace ostrel::audit {
namespace {

std::string mode_text(mode_t mode) {
  std::string digits;
  for (mode_t bits = mode & 0777; bits != 0; bits >>= 3) {
    digits.insert(digits.begin(), static_cast<char>('0' + (bits & 7)));
  }
  while (digits.size() < 3) digits.insert(digits.begin(), '0');
  return digits;
}

}  // namespace

std::array<std::filesystem::path, 3> db_and_sidecar_paths(const std::filesystem::path& path) {
  return {path, std::filesystem::path(path.native() + "-wal"),
          std::filesystem::path(path.native() + "-shm")};
}

std::optional<std::string> prepare_and_check_permissions(const std::filesystem::path& path) {
  // The system calls would see only the text before a NUL byte: another file.
  if (path.native().find('\0') != std::string::npos) return std::nullopt;
  struct stat st {};
  bool exists = ::stat(path.c_str(), &st) == 0;
  if (!exists) {
    // Created owner-only before SQLite sees it: SQLite would create it with the umask's
    // mode. fchmod makes the mode exact whatever the umask. Failures are left to the open.
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.valid()) (void)::fchmod(fd.get(), 0600);
    exists = ::stat(path.c_str(), &st) == 0;
  }
  std::string entries;
  const auto candidates = db_and_sidecar_paths(path);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& candidate = candidates[i];
    // The database's own status is the one taken above.
    if (i == 0 ? !exists : ::stat(candidate.c_str(), &st) != 0) continue;
    if ((st.st_mode & 077) == 0) continue;
    if (!entries.empty()) entries += ", ";
    entries += candidate.string() + " (mode " + mode_text(st.st_mode) + ")";
  }
  if (entries.empty()) return std::nullopt;
  return "audit log is readable by other users on this machine: " + entries +
         "; restrict it with chmod 600";
}

tl::expected<void, AuditError> create_parent_directories(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  if (parent.empty()) return {};
  // Owner-only for everyone: the record is no one else's to read or replace, and a root
  // daemon's directory must pass the root-owned open, which refuses group or other bits.
  if (auto created = fs::create_private_directories(parent); !created) {
    return fail<AuditError>("failed to create directory `" + parent.string() +
                            "`: " + os_error_text(created.error().code));
  }
  return {};
}

}  // namespace ostrel::audit
