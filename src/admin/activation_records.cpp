// The broker's own files in its state directory: the recovery journals and the
// activation receipt (their paths, texts and the trusted reading of a journal), their
// writing and removal, and the lock that serialises broker runs. The transactions that
// use them are in activation.cpp.
#include "admin/activation.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "admin/activation_failure.hpp"
#include "admin/admin_files.hpp"
#include "model/file_system.hpp"
#include "model/fs.hpp"
#include "model/os_error.hpp"
#include "model/path_messages.hpp"
#include "model/strict_json.hpp"
#include "model/text.hpp"

namespace ostrel::activation {
namespace {

namespace stdfs = std::filesystem;
using fs::display_path;

nlohmann::ordered_json hash_list(const std::vector<PreservationHash>& hashes) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& hash : hashes) {
    list.push_back(nlohmann::ordered_json{{"path", hash.path}, {"sha256", hash.sha256}});
  }
  return list;
}

tl::expected<std::string, AdminError> dump(const nlohmann::ordered_json& json) {
  try {
    return json.dump(2);
  } catch (const nlohmann::json::exception& error) {
    return failure(error.what());
  }
}

constexpr std::array<std::string_view, 3> kJournalFields = {"files", "service_was_enabled",
                                                            "service_was_active"};
constexpr strict_json::RecordShape kJournalShape{
    .name = "struct RecoveryJournal", .fields = kJournalFields, .optional_fields = 0,
    .reject_unknown = true};
constexpr std::array<std::string_view, 2> kSnapshotFields = {"path", "contents"};
constexpr strict_json::RecordShape kSnapshotShape{.name = "struct FileSnapshot",
                                                  .fields = kSnapshotFields,
                                                  .optional_fields = strict_json::field_bit(1),
                                                  .reject_unknown = true};

tl::expected<FileSnapshot, strict_json::JsonError> read_snapshot(const strict_json::Node& node) {
  FileSnapshot snapshot;
  auto read = strict_json::read_record(
      node, kSnapshotShape,
      [&](std::size_t field, const strict_json::Node& value) -> strict_json::Status {
        if (field == 0) return strict_json::assign(snapshot.path, strict_json::read_string(value));
        if (value.kind == strict_json::Kind::Null) {
          snapshot.contents.reset();
          return {};
        }
        auto bytes = strict_json::read_array(value, strict_json::read_u8);
        if (!bytes) return tl::unexpected(std::move(bytes).error());
        snapshot.contents = std::string(bytes->begin(), bytes->end());
        return {};
      });
  if (!read) return tl::unexpected(std::move(read).error());
  return snapshot;
}

// " (process {pid} {name})" for the process holding a flock on the file `info`
// describes, as /proc/locks tells; empty when it does not.
std::string lock_holder(const struct stat& info) {
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's line has "->".
    std::istringstream words(line);
    std::string ordinal, kind, mode, access, file;
    long pid = 0;
    if (!(words >> ordinal >> kind >> mode >> access >> pid >> file)) continue;
    if (kind != "FLOCK" || pid <= 0) continue;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(file.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
    if (inode != info.st_ino || major != ::major(info.st_dev) || minor != ::minor(info.st_dev)) continue;
    std::string name;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::getline(comm, name);
    return " (process " + std::to_string(pid) + (name.empty() ? "" : " " + text::escape_for_terminal(name)) + ")";
  }
  return "";
}

}  // namespace

stdfs::path activation_journal_path(const ActivationPreflightPaths& paths) {
  return paths.state_dir / "activation-recovery.json";
}
stdfs::path disable_journal_path(const ActivationPreflightPaths& paths) {
  return paths.state_dir / "disable-recovery.json";
}
stdfs::path activation_receipt_path(const ActivationPreflightPaths& paths) {
  return paths.state_dir / "activation-receipt.json";
}

tl::expected<std::string, AdminError> render_journal(const RecoveryJournal& journal) {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const auto& snapshot : journal.files) {
    nlohmann::ordered_json entry;
    entry["path"] = snapshot.path;
    if (snapshot.contents) {
      nlohmann::ordered_json bytes = nlohmann::ordered_json::array();
      for (const char byte : *snapshot.contents) bytes.push_back(static_cast<unsigned char>(byte));
      entry["contents"] = std::move(bytes);
    } else {
      entry["contents"] = nullptr;
    }
    files.push_back(std::move(entry));
  }
  nlohmann::ordered_json json;
  json["files"] = std::move(files);
  json["service_was_enabled"] = journal.service_was_enabled;
  json["service_was_active"] = journal.service_was_active;
  return dump(json);
}

tl::expected<std::string, AdminError> render_receipt(const ActivationReceipt& receipt) {
  nlohmann::ordered_json json;
  json["schema_version"] = receipt.schema_version;
  json["preview_hash"] = receipt.preview_hash;
  json["user_config_hashes"] = hash_list(receipt.user_config_hashes);
  json["service"] = receipt.service;
  return dump(json);
}

tl::expected<RecoveryJournal, std::string> parse_journal(std::string_view text) {
  auto root = strict_json::parse(text);
  if (!root) return tl::unexpected(root.error().message);
  RecoveryJournal journal;
  auto read = strict_json::read_record(
      *root, kJournalShape,
      [&](std::size_t field, const strict_json::Node& value) -> strict_json::Status {
        switch (field) {
          case 0:
            return strict_json::assign(journal.files, strict_json::read_array(value, read_snapshot));
          case 1:
            return strict_json::assign(journal.service_was_enabled, strict_json::read_bool(value));
          case 2:
            return strict_json::assign(journal.service_was_active, strict_json::read_bool(value));
        }
        return {};
      });
  if (!read) return tl::unexpected(read.error().message);
  return journal;
}

tl::expected<RecoveryJournal, AdminError> read_journal(const stdfs::path& path) {
  auto file = fs::read_regular_file_owned(path);
  if (!file) {
    if (file.error().code == ELOOP) {
      return failure("refusing recovery journal `" + display_path(path) + "`: it is a symbolic link");
    }
    return failure(admin::read_error_text(file.error()));
  }
  // A journal names the bytes root writes back into system files: only root's own is
  // replayed, never one another user could have written.
  if (auto why = fs::untrusted_record(*file)) {
    return failure("refusing recovery journal `" + display_path(path) + "`: " + std::string(*why));
  }
  auto journal = parse_journal(file->bytes);
  if (!journal) return failure(std::move(journal.error()));
  return std::move(*journal);
}

tl::expected<void, AdminError> write_json(const Host& host, const stdfs::path& path,
                                          std::string_view text) {
  if (auto created = fs::create_readable_directories(*host.files, path.parent_path()); !created) {
    return failure(created.error());
  }
  auto temporary = path;
  temporary.replace_extension("tmp");
  // The file is synced before the rename and the directory after it (replace does
  // both): after a power cut the journal is whole or absent, never empty.
  // Root's alone: a journal holds copies of system files that may be private
  // (a site's 0640 requirements.toml).
  if (auto replaced = fs::replace_file(*host.files, path, temporary, text, kRecordMode); !replaced) {
    return os_failure(replaced.error().code);
  }
  return {};
}

tl::expected<void, AdminError> remove_file_if_present(const Host& host, const stdfs::path& path) {
  auto removed = host.files->remove(path);
  if (!removed) {
    if (removed.error().code == ENOENT) return {};
    return os_failure(removed.error().code);
  }
  // A journal that reappears after a power cut would undo a finished transaction.
  if (auto synced = fs::sync_directory(path.parent_path()); !synced) {
    return os_failure(synced.error().code);
  }
  return {};
}

stdfs::path broker_lock_path(const ActivationPreflightPaths& paths) {
  return paths.state_dir / "broker.lock";
}

tl::expected<StateLock, AdminError> lock_state_directory(const ActivationPreflightPaths& paths,
                                                         const Host& host, bool create) {
  const auto untrusted = [&](const std::string& why) {
    return failure("untrusted state directory `" + display_path(paths.state_dir) + "`: " + why +
                   "; it must be a directory owned by root without group or other write");
  };
  // Root replays the journals found here and writes receipts here: a directory another
  // user may write would let them plant a journal that names any file. When it is
  // missing, nobody else can make it either once its ancestors pass.
  const admin::PathTrust trust{.follow_root_links = false, .allow_missing = true};
  if (auto why = admin::check_root_only_path(paths.state_dir, trust)) return untrusted(*why);
  if (create) {
    if (auto created = fs::create_readable_directories(*host.files, paths.state_dir); !created) {
      return failure(created.error());
    }
  }
  const UniqueFd dir(::open(paths.state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    if (errno == ENOENT && !create) return StateLock();
    return os_failure(errno);
  }
  // What was opened is what counts: checked again on the descriptor.
  struct stat info {};
  if (::fstat(dir.get(), &info) != 0) return os_failure(errno);
  if (!admin::root_only(info.st_uid, info.st_mode)) {
    return untrusted("`" + display_path(paths.state_dir) + "` changed while it was checked");
  }
  // Not the directory itself, which every user may open (and so flock): a file only
  // root can open, so only another broker run can hold it.
  const stdfs::path lock_path = broker_lock_path(paths);
  StateLock lock(::openat(dir.get(), lock_path.filename().c_str(),
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!lock.valid()) {
    if (errno == ELOOP) return failure("refusing broker lock `" + display_path(lock_path) + "`: it is a symbolic link");
    return failure("cannot open broker lock `" + display_path(lock_path) + "`: " + last_os_error_text());
  }
  if (::fstat(lock.get(), &info) != 0) return os_failure(errno);
  if (!S_ISREG(info.st_mode) || info.st_uid != 0) {
    return failure("refusing broker lock `" + display_path(lock_path) + "`: it is not root's own file");
  }
  if ((info.st_mode & 07777) != 0600 && ::fchmod(lock.get(), 0600) != 0) return os_failure(errno);

  const auto deadline = std::chrono::steady_clock::now() + host.lock_wait;
  bool told = false;
  for (;;) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return os_failure(errno);
    const std::string holder = lock_holder(info);
    if (std::chrono::steady_clock::now() >= deadline) {
      return failure("another ostrel-admin run holds `" + display_path(lock_path) + "`" + holder +
                     "; try again when it has finished");
    }
    if (!told) {
      told = true;
      const std::string line = "waiting for another ostrel-admin run to finish (`" +
                               display_path(lock_path) + "` is held" + holder + ")";
      if (host.notice) {
        host.notice(line);
      } else {
        const std::string shown = "ostrel-admin: " + line + "\n";
        (void)fs::write_all(STDERR_FILENO, shown);
      }
    }
    ::usleep(50 * 1000);
  }
}

}  // namespace ostrel::activation
