#include "admin/activation.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <cerrno>
#include <utility>

#include <nlohmann/json.hpp>

#include "admin/admin_files.hpp"
#include "admin/claude_managed_install.hpp"
#include "integrations/codex_managed.hpp"
#include "integrations/codex_managed_files.hpp"
#include "model/file_system.hpp"
#include "model/path_messages.hpp"
#include "model/sha256.hpp"
#include "model/os_error.hpp"
#include "model/process.hpp"
#include "model/strict_json.hpp"
#include "model/text.hpp"

namespace ostrel::activation {
namespace {

namespace stdfs = std::filesystem;
using fs::display_path;

tl::unexpected<AdminError> failure(std::string message) {
  return fail<AdminError>(std::move(message));
}

tl::unexpected<AdminError> os_failure(int code) { return failure(os_error_text(code)); }

// The five files in snapshot order.
std::array<stdfs::path, 5> managed_files(const ActivationPreflightPaths& paths) {
  return {paths.codex.requirements, paths.codex.hook_executable, paths.codex.receipt,
          claude_managed_install::drop_in_path(paths.claude), paths.claude.receipt};
}

// The mode a file gets when a restore has to create it: what its installer gives it.
// The wrapper must stay executable (a 0644 wrapper would make Codex fail every tool
// call while its status still said installed).
mode_t creation_mode(const ActivationPreflightPaths& paths, const stdfs::path& file) {
  if (codex_managed::same_path(file, paths.codex.hook_executable)) return codex_managed::kWrapperMode;
  if (codex_managed::same_path(file, paths.codex.receipt)) return codex_managed::kReceiptMode;
  if (codex_managed::same_path(file, paths.claude.receipt)) return claude_managed_install::kReceiptMode;
  return 0644;
}

tl::expected<void, AdminError> remove_present(const Host& host, const stdfs::path& path) {
  if (auto removed = host.files->remove(path); !removed && removed.error().code != ENOENT) {
    return os_failure(removed.error().code);
  }
  return {};
}

tl::expected<void, AdminError> restore_file(const ActivationPreflightPaths& paths,
                                            const FileSnapshot& snapshot, const Host& host) {
  const stdfs::path path(snapshot.path);
  // Removing never follows a link: unlink takes the entry itself.
  if (!snapshot.contents) return remove_present(host, path);

  struct stat info {};
  std::optional<struct stat> existing;
  if (::lstat(path.c_str(), &info) == 0) {
    if (S_ISLNK(info.st_mode)) return failure("refusing to restore symlink `" + display_path(path) + "`");
    if (!S_ISREG(info.st_mode)) return failure("refusing to restore non-file `" + display_path(path) + "`");
    existing = info;
  } else if (errno != ENOENT) {
    return os_failure(errno);
  } else if (auto created = fs::create_readable_directories(*host.files, path.parent_path());
             !created) {
    return failure(created.error());
  }
  // Written beside the file and renamed over it, so a reader sees the old bytes or the
  // restored ones, and nothing is ever written through a link that appeared meanwhile.
  const stdfs::path temporary = path.string() + ".ostrel-restore.tmp";
  const mode_t mode = existing ? (existing->st_mode & 07777) : creation_mode(paths, path);
  const auto owner =
      existing ? std::optional(fs::Owner{existing->st_uid, existing->st_gid}) : std::nullopt;
  if (auto replaced = fs::replace_file(*host.files, path, temporary, *snapshot.contents, mode, owner);
      !replaced) {
    return os_failure(replaced.error().code);
  }
  return {};
}

// Replays `journal_path` when it exists; keeps it when anything fails.
tl::expected<bool, AdminError> replay(const ActivationPreflightPaths& paths,
                                      const stdfs::path& journal_path, const Host& host) {
  struct stat info {};
  if (::lstat(journal_path.c_str(), &info) != 0) return false;
  auto journal = read_journal(journal_path);
  if (!journal) return tl::unexpected(journal.error());
  // A journal names what root writes back: it is only ever ours when it lists exactly
  // the managed files, so anything else planted there is refused, not restored.
  const auto files = managed_files(paths);
  bool ours = journal->files.size() == files.size();
  for (std::size_t i = 0; ours && i < files.size(); ++i) ours = journal->files[i].path == files[i].native();
  if (!ours) {
    return failure("refusing recovery journal `" + display_path(journal_path) +
                   "`: it does not name exactly the managed files");
  }
  if (auto restored = restore(paths, *journal, host); !restored) return tl::unexpected(restored.error());
  if (auto removed = remove_file_if_present(host, journal_path); !removed) {
    return tl::unexpected(removed.error());
  }
  return true;
}

// The unit's state as recorded before a transaction.
struct UnitState {
  bool enabled = false;
  bool active = false;
};

tl::expected<UnitState, AdminError> unit_state(const Host& host) {
  auto enabled = systemctl_ok(host, {"is-enabled", "--quiet"});
  if (!enabled) return tl::unexpected(enabled.error());
  auto active = systemctl_ok(host, {"is-active", "--quiet"});
  if (!active) return tl::unexpected(active.error());
  return UnitState{*enabled, *active};
}

tl::expected<RecoveryJournal, AdminError> begin(const ActivationPreflightPaths& paths,
                                                const stdfs::path& journal_path, const Host& host) {
  if (auto untrusted = activation_preflight::untrusted_managed_directories(paths); !untrusted.empty()) {
    return failure(std::move(untrusted.front()));
  }
  auto files = snapshot_files(paths);
  if (!files) return tl::unexpected(files.error());
  auto unit = unit_state(host);
  if (!unit) return tl::unexpected(unit.error());
  RecoveryJournal journal{std::move(*files), unit->enabled, unit->active};
  auto text = render_journal(journal);
  if (!text) return tl::unexpected(text.error());
  if (auto written = write_json(host, journal_path, *text); !written) {
    return tl::unexpected(written.error());
  }
  return journal;
}

// Rolls back after `error`: on success the journal goes (and whatever `also_remove`
// names); when the rollback fails too, the journal stays for the next run to replay.
AdminError roll_back(const ActivationPreflightPaths& paths, const RecoveryJournal& journal,
                     const stdfs::path& journal_path, const Host& host, AdminError error,
                     const std::optional<stdfs::path>& also_remove = std::nullopt) {
  if (auto restored = restore(paths, journal, host); !restored) {
    return AdminError(error.message + "; rollback failed: " + restored.error().message);
  }
  (void)remove_file_if_present(host, journal_path);
  if (also_remove) (void)remove_file_if_present(host, *also_remove);
  return error;
}

tl::expected<void, AdminError> apply_activation(const ActivationPreflightPaths& paths,
                                                const ActivationPreflight& preview,
                                                const Host& host, ActivationReceipt& receipt) {
  if (auto installed = codex_managed::install_managed_codex_hook(paths.codex, false, *host.files);
      !installed) {
    return failure(installed.error().message);
  }
  if (auto installed =
          claude_managed_install::install_managed_claude_hook(paths.claude, false, *host.files);
      !installed) {
    return tl::unexpected(installed.error());
  }
  if (auto enabled = systemctl_require(host, {"enable", "--now"}); !enabled) return enabled;
  auto active = systemctl_ok(host, {"is-active", "--quiet"});
  if (!active) return tl::unexpected(active.error());
  if (!*active) return failure("ostreld did not become healthy");
  if (auto verified = verify_managed_adapters(paths); !verified) return verified;
  std::vector<PreservationHash> hashes;
  for (const auto& client : preview.clients) {
    hashes.insert(hashes.end(), client.preservation_hashes.begin(), client.preservation_hashes.end());
  }
  if (auto unchanged = ensure_hashes_unchanged(paths.home, paths.user, hashes); !unchanged) {
    return unchanged;
  }
  auto digest = hash_preview(preview);
  if (!digest) return tl::unexpected(digest.error());
  receipt = ActivationReceipt{1, std::move(*digest), std::move(hashes), preview.service};
  auto text = render_receipt(receipt);
  if (!text) return tl::unexpected(text.error());
  return write_json(host, activation_receipt_path(paths), *text);
}

tl::expected<DisableReport, AdminError> apply_disable(const ActivationPreflightPaths& paths,
                                                      const Host& host) {
  if (auto removed = codex_managed::uninstall_managed_codex_hook(paths.codex, false, *host.files);
      !removed) {
    return failure(removed.error().message);
  }
  if (auto removed =
          claude_managed_install::uninstall_managed_claude_hook(paths.claude, false, *host.files);
      !removed) {
    return tl::unexpected(removed.error());
  }
  if (auto disabled = systemctl_require(host, {"disable", "--now"}); !disabled) {
    return tl::unexpected(disabled.error());
  }
  auto unit = unit_state(host);
  if (!unit) return tl::unexpected(unit.error());
  auto codex = codex_managed::managed_codex_status(paths.codex);
  if (!codex) return failure(codex.error().message);
  DisableReport report{unit->enabled, unit->active, codex_managed::debug_text(*codex),
                       claude_managed_install::debug_text(
                           claude_managed_install::managed_claude_status(paths.claude))};
  if (report.service_enabled || report.service_active) {
    return failure("ostreld remained enabled or active after disable");
  }
  return report;
}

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

tl::expected<ActivationReceipt, AdminError> activate_after_authorization(
    const ActivationPreflightPaths& paths, const ActivationPreflight& preview, const Host& host) {
  if (auto recovered = recover_interrupted_activation(paths, host); !recovered) {
    return tl::unexpected(recovered.error());
  }
  if (auto current = ensure_preview_current(paths, preview); !current) {
    return tl::unexpected(current.error());
  }
  if (!preview.activation_offered) {
    std::string message = "activation preview contains blockers";
    for (const auto& blocker : preview.blockers) message += "\n  " + blocker;
    return failure(std::move(message));
  }
  // Checked again right before the snapshot, which is what a rollback goes back to.
  if (auto current = ensure_preview_current(paths, preview); !current) {
    return tl::unexpected(current.error());
  }
  const auto journal_path = activation_journal_path(paths);
  auto journal = begin(paths, journal_path, host);
  if (!journal) return tl::unexpected(journal.error());

  ActivationReceipt receipt;
  if (auto applied = apply_activation(paths, preview, host, receipt); !applied) {
    // A receipt of an earlier activation no longer describes the host either.
    return tl::unexpected(roll_back(paths, *journal, journal_path, host, applied.error(),
                                    activation_receipt_path(paths)));
  }
  // Should this removal fail, the next activation replays the journal and so undoes
  // this one: better than a journal that silently no longer matches.
  if (auto removed = remove_file_if_present(host, journal_path); !removed) {
    return tl::unexpected(removed.error());
  }
  return receipt;
}

tl::expected<DisableReport, AdminError> disable_after_authorization(
    const ActivationPreflightPaths& paths, const Host& host) {
  if (auto recovered = recover_interrupted_disable(paths, host); !recovered) {
    return tl::unexpected(recovered.error());
  }
  // An activation cut short may have left hooks and a running unit that no receipt
  // describes; undo it first, or this disable would snapshot (and keep) its remains.
  if (auto recovered = recover_interrupted_activation(paths, host); !recovered) {
    return tl::unexpected(recovered.error());
  }
  const auto journal_path = disable_journal_path(paths);
  auto journal = begin(paths, journal_path, host);
  if (!journal) return tl::unexpected(journal.error());
  auto report = apply_disable(paths, host);
  if (!report) {
    return tl::unexpected(roll_back(paths, *journal, journal_path, host, report.error()));
  }
  if (auto removed = remove_file_if_present(host, journal_path); !removed) {
    return tl::unexpected(removed.error());
  }
  return std::move(*report);
}

tl::expected<void, AdminError> recover_interrupted_disable(const ActivationPreflightPaths& paths,
                                                          const Host& host) {
  auto replayed = replay(paths, disable_journal_path(paths), host);
  if (!replayed) return tl::unexpected(replayed.error());
  return {};
}

tl::expected<void, AdminError> recover_interrupted_activation(
    const ActivationPreflightPaths& paths, const Host& host) {
  auto replayed = replay(paths, activation_journal_path(paths), host);
  if (!replayed) return tl::unexpected(replayed.error());
  if (*replayed) return remove_file_if_present(host, activation_receipt_path(paths));
  return {};
}

tl::expected<std::vector<FileSnapshot>, AdminError> snapshot_files(
    const ActivationPreflightPaths& paths) {
  std::vector<FileSnapshot> snapshots;
  for (const auto& path : managed_files(paths)) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      if (errno != ENOENT) return os_failure(errno);
      snapshots.push_back(FileSnapshot{path.native(), std::nullopt});
      continue;
    }
    if (S_ISLNK(info.st_mode)) return failure("refusing to snapshot symlink `" + display_path(path) + "`");
    if (!S_ISREG(info.st_mode)) return failure("refusing to snapshot non-file `" + display_path(path) + "`");
    auto bytes = fs::read_regular_file(path);
    if (!bytes) return failure(admin::read_error_text(bytes.error()));
    snapshots.push_back(FileSnapshot{path.native(), std::move(*bytes)});
  }
  return snapshots;
}

tl::expected<void, AdminError> restore(const ActivationPreflightPaths& paths,
                                       const RecoveryJournal& journal, const Host& host) {
  for (const auto& snapshot : journal.files) {
    if (auto restored = restore_file(paths, snapshot, host); !restored) return restored;
  }
  if (auto unit = systemctl_require(host, {journal.service_was_active ? "start" : "stop"}); !unit) {
    return unit;
  }
  return systemctl_require(host, {journal.service_was_enabled ? "enable" : "disable"});
}

tl::expected<bool, AdminError> systemctl_ok(const Host& host, const std::vector<std::string>& args) {
  std::string program = host.systemctl;
  if (program.empty()) {
    auto found = process::find_program("systemctl");
    if (!found) return os_failure(found.error().code);
    program = std::move(*found);
  }
  std::vector<std::string> full = args;
  full.emplace_back(activation_preflight::kServiceName);
  process::SpawnOptions options;
  options.stdin_stream = process::Stream::Inherit;
  auto child = process::spawn(program, full, options);
  if (!child) return os_failure(child.error().code);
  auto status = child->wait();
  if (!status) return os_failure(status.error().code);
  return status->success();
}

tl::expected<void, AdminError> systemctl_require(const Host& host,
                                                 const std::vector<std::string>& args) {
  auto ok = systemctl_ok(host, args);
  if (!ok) return tl::unexpected(ok.error());
  if (*ok) return {};
  std::string words;
  for (const auto& arg : args) words += arg + " ";
  return failure("systemctl " + words + std::string(activation_preflight::kServiceName) + " failed");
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

tl::expected<void, AdminError> ensure_preview_current(const ActivationPreflightPaths& paths,
                                                      const ActivationPreflight& preview) {
  const auto version_of = [&](std::string_view name) -> std::optional<std::string> {
    for (const auto& client : preview.clients) {
      if (client.client == name) return client.version;
    }
    return std::nullopt;
  };
  const auto fresh = activation_preflight::discover_activation_preflight(
      paths, preview.conformance.codex, preview.conformance.claude_code, version_of("codex"),
      version_of("claude-code"));
  if (fresh != preview) return failure("activation preview no longer matches the host; preview again");
  return {};
}

tl::expected<void, AdminError> ensure_hashes_unchanged(const stdfs::path& home, uid_t user,
                                                      const std::vector<PreservationHash>& hashes) {
  for (const auto& hash : hashes) {
    // Read as the preview read it: from the home down, through no link.
    auto digest = admin::hash_user_file(
        home, stdfs::path(hash.path).lexically_relative(home), user,
        activation_preflight::kMaxPreservedFileBytes);
    if (!digest || *digest != hash.sha256) {
      return failure("user configuration changed during activation: " + hash.path);
    }
  }
  return {};
}

tl::expected<void, AdminError> verify_managed_adapters(const ActivationPreflightPaths& paths) {
  auto codex = codex_managed::managed_codex_status(paths.codex);
  if (!codex || codex->kind != codex_managed::ManagedCodexStatus::Kind::Installed) {
    return failure("Codex managed hook was not installed as previewed");
  }
  if (claude_managed_install::managed_claude_status(paths.claude).kind !=
      claude_managed_install::ManagedClaudeStatus::Kind::Installed) {
    return failure("Claude Code managed hook was not installed as previewed");
  }
  return {};
}

tl::expected<std::string, AdminError> hash_preview(const ActivationPreflight& preview) {
  auto json = activation_preflight::serialize_preflight(preview);
  if (!json) return tl::unexpected(json.error());
  return config::sha256_hex(*json);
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
