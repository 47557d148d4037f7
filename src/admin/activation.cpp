// The activation and disable transactions: snapshot, journal, change, verify, and the
// rollback and replay that undo them. The broker's own files they write (journals,
// receipt, lock) are in activation_records.cpp.
#include "admin/activation.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "admin/activation_failure.hpp"
#include "admin/admin_files.hpp"
#include "admin/claude_managed_install.hpp"
#include "integrations/codex_managed.hpp"
#include "integrations/codex_managed_files.hpp"
#include "model/file_system.hpp"
#include "model/path_messages.hpp"
#include "model/sha256.hpp"
#include "model/os_error.hpp"
#include "model/process.hpp"

namespace ostrel::activation {
namespace {

namespace stdfs = std::filesystem;
using fs::display_path;

// The five files in snapshot order.
std::array<stdfs::path, 5> managed_files(const ActivationPreflightPaths& paths) {
  // The order matters beyond this function: snapshots are taken in it, journals store it, and
  // replay compares a journal with it index by index. Reordering or adding a file makes a journal
  // left by an earlier run be refused instead of replayed.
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
  // Reached by the Codex requirements file and the Claude drop-in, the two managed files without a
  // mode constant tested above.
  return 0644;
}

// An entry that is already gone counts as removed. That lets a replay cut short be run again from
// the start without failing on files it had already taken away.
tl::expected<void, AdminError> remove_present(const Host& host, const stdfs::path& path) {
  if (auto removed = host.files->remove(path); !removed && removed.error().code != ENOENT) {
    return os_failure(removed.error().code);
  }
  return {};
}

// Puts one managed file back to its snapshot. A snapshot without contents means the file did not
// exist, so restoring it means removing whatever is there now; otherwise the recorded bytes
// replace the present file.
tl::expected<void, AdminError> restore_file(const ActivationPreflightPaths& paths,
                                            const FileSnapshot& snapshot, const Host& host) {
  const stdfs::path path(snapshot.path);
  // Removing never follows a link: unlink takes the entry itself.
  if (!snapshot.contents) return remove_present(host, path);

  struct stat info {};
  std::optional<struct stat> existing;
  // lstat describes the entry itself, so a link is seen as a link and refused rather than
  // followed. The branches below still read the errno of this call: ENOENT is the one failure that
  // goes on, first making the parent directories, which may have vanished with the file.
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
  // The snapshot is filled with path and bytes only, so mode and owner come from the file now in
  // place. The mask drops the file type and keeps the permission, setuid, setgid and sticky bits:
  // 0100755 becomes 0755. A file that is absent gets its creation mode and no explicit owner.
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
  // The sizes are compared first, which keeps the indexing below in bounds. Paths must then match
  // exactly and in order: the right five files with the first two swapped already fail at i = 0.
  bool ours = journal->files.size() == files.size();
  for (std::size_t i = 0; ours && i < files.size(); ++i) ours = journal->files[i].path == files[i].native();
  if (!ours) {
    return failure("refusing recovery journal `" + display_path(journal_path) +
                   "`: it does not name exactly the managed files");
  }
  // The journal goes only after everything is restored. A run cut short between the two steps
  // finds it again and writes the same bytes and unit state a second time, which changes nothing.
  if (auto restored = restore(paths, *journal, host); !restored) return tl::unexpected(restored.error());
  if (auto removed = remove_file_if_present(host, journal_path); !removed) {
    return tl::unexpected(removed.error());
  }
  // True means a replay took place, false above that there was none to do. Activation recovery
  // needs the difference to decide whether the receipt must go.
  return true;
}

// The unit's state as recorded before a transaction.
struct UnitState {
  // Enabled (started at boot) and active (running now) are independent in systemd: a unit can run
  // while disabled, or be enabled and stopped. Both are recorded so that restore can set each on
  // its own.
  bool enabled = false;
  bool active = false;
};

// A "no" from systemctl is an ordinary false here. An error means that systemctl could not be
// found, started or waited for, and then no state is made up.
tl::expected<UnitState, AdminError> unit_state(const Host& host) {
  auto enabled = systemctl_ok(host, {"is-enabled", "--quiet"});
  if (!enabled) return tl::unexpected(enabled.error());
  auto active = systemctl_ok(host, {"is-active", "--quiet"});
  if (!active) return tl::unexpected(active.error());
  return UnitState{*enabled, *active};
}

// Makes everything a rollback needs and stores it on disk before the first change. Writing the
// journal is the last step, so when this fails the managed files and the unit are untouched and
// the callers return without rolling back.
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
  // Both messages are kept, as "first error; rollback failed: second error", since the second says
  // why the host is still in between and the first what led there.
  if (auto restored = restore(paths, journal, host); !restored) {
    return AdminError(error.message + "; rollback failed: " + restored.error().message);
  }
  (void)remove_file_if_present(host, journal_path);
  if (also_remove) (void)remove_file_if_present(host, *also_remove);
  return error;
}

// Makes the changes in order and undoes none of them itself: each early return leaves a partly
// changed host, which the caller must roll back from the journal. The receipt is filled in only
// near the end, so it means nothing after a failure.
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
  // Enabling with --now can succeed for a unit that exits soon after its start, so whether it is
  // running is asked separately.
  auto active = systemctl_ok(host, {"is-active", "--quiet"});
  if (!active) return tl::unexpected(active.error());
  if (!*active) return failure("ostreld did not become healthy");
  if (auto verified = verify_managed_adapters(paths); !verified) return verified;
  // One list over all clients serves twice: for the comparison just below, and then in the
  // receipt.
  std::vector<PreservationHash> hashes;
  for (const auto& client : preview.clients) {
    hashes.insert(hashes.end(), client.preservation_hashes.begin(), client.preservation_hashes.end());
  }
  // Placed after the installers and the service start, so a change to the user's own files made
  // while they ran is noticed and the activation is rolled back.
  if (auto unchanged = ensure_hashes_unchanged(paths.home, paths.user, hashes); !unchanged) {
    return unchanged;
  }
  auto digest = hash_preview(preview);
  if (!digest) return tl::unexpected(digest.error());
  receipt = ActivationReceipt{1, std::move(*digest), std::move(hashes), preview.service};
  auto text = render_receipt(receipt);
  if (!text) return tl::unexpected(text.error());
  // The receipt is written last, once all checks have passed. A failed write fails the activation
  // like any other step, so no activation stands without its receipt.
  return write_json(host, activation_receipt_path(paths), *text);
}

// Removes both hooks, then stops and disables the unit, and builds the report from what the host
// says afterwards rather than from the steps having succeeded. Like apply_activation, it leaves
// undoing to the caller.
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
  // Either flag is enough to fail, even though systemctl reported success. The caller then rolls
  // back, which also brings the hooks back, so a half-done disable is not reported as done.
  if (report.service_enabled || report.service_active) {
    return failure("ostreld remained enabled or active after disable");
  }
  return report;
}

}  // namespace

// Recovery has to come first: replaying a journal rewrites the managed files and the unit, and the
// preview must be compared with the host as it stands after that. From begin onwards, a failed
// step goes through the rollback.
tl::expected<ActivationReceipt, AdminError> activate_after_authorization(
    const ActivationPreflightPaths& paths, const ActivationPreflight& preview, const Host& host) {
  if (auto recovered = recover_interrupted_activation(paths, host); !recovered) {
    return tl::unexpected(recovered.error());
  }
  if (auto current = ensure_preview_current(paths, preview); !current) {
    return tl::unexpected(current.error());
  }
  // Blockers are looked at only once the preview is known to match the host, so an outdated
  // preview asks for a new one instead of listing blockers that may be gone. Each blocker gets its
  // own line, indented by two spaces.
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

// Two journals may be waiting, one for each kind of transaction, and both are settled before a new
// snapshot is taken.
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
    // No receipt is named for removal here, unlike in activation: the rollback puts the earlier
    // activation back in place, so its receipt is left alone.
    return tl::unexpected(roll_back(paths, *journal, journal_path, host, report.error()));
  }
  // If the journal cannot be removed, the disable is reported as failed although its changes
  // stand. The next disable replays the journal, which brings the old state back, and then starts
  // over.
  if (auto removed = remove_file_if_present(host, journal_path); !removed) {
    return tl::unexpected(removed.error());
  }
  return std::move(*report);
}

tl::expected<void, AdminError> recover_interrupted_disable(const ActivationPreflightPaths& paths,
                                                          const Host& host) {
  // Whether anything was replayed does not matter here, since a disable writes no receipt that
  // would have to go with it.
  auto replayed = replay(paths, disable_journal_path(paths), host);
  if (!replayed) return tl::unexpected(replayed.error());
  return {};
}

tl::expected<void, AdminError> recover_interrupted_activation(
    const ActivationPreflightPaths& paths, const Host& host) {
  auto replayed = replay(paths, activation_journal_path(paths), host);
  if (!replayed) return tl::unexpected(replayed.error());
  // The receipt is written while the journal still exists, so a run cut short between the two
  // leaves a receipt for an activation that has just been undone.
  if (*replayed) return remove_file_if_present(host, activation_receipt_path(paths));
  return {};
}

// An absent file is recorded as no contents, an empty one as an empty string. The two must stay
// apart: restore removes the file in the first case and writes an empty file in the second.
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
    // Reading through a link would record the bytes of its target as if they were the managed
    // file's. Refusing here stops the transaction before anything has changed.
    if (S_ISLNK(info.st_mode)) return failure("refusing to snapshot symlink `" + display_path(path) + "`");
    if (!S_ISREG(info.st_mode)) return failure("refusing to snapshot non-file `" + display_path(path) + "`");
    auto bytes = fs::read_regular_file(path);
    if (!bytes) return failure(admin::read_error_text(bytes.error()));
    snapshots.push_back(FileSnapshot{path.native(), std::move(*bytes)});
  }
  return snapshots;
}

// Files come before the unit, so a service started here finds the restored ones. The first failure
// ends the work; the callers then keep the journal, and a later run repeats it all.
tl::expected<void, AdminError> restore(const ActivationPreflightPaths& paths,
                                       const RecoveryJournal& journal, const Host& host) {
  for (const auto& snapshot : journal.files) {
    if (auto restored = restore_file(paths, snapshot, host); !restored) return restored;
  }
  // Running state and boot state are set by separate commands without --now. For a unit that was
  // active but disabled this gives "start", then "disable", and the plain disable leaves it
  // running.
  if (auto unit = systemctl_require(host, {journal.service_was_active ? "start" : "stop"}); !unit) {
    return unit;
  }
  return systemctl_require(host, {journal.service_was_enabled ? "enable" : "disable"});
}

// Runs systemctl with the service name added last, so {"is-active", "--quiet"} asks about the
// broker's unit, and waits for it to end. A failing exit status gives false, not an error; callers
// that need success use systemctl_require.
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

// Turns a failing exit status into an error that names the command, such as "systemctl enable
// --now", the service name and "failed". Errors in running systemctl at all pass through
// unchanged.
tl::expected<void, AdminError> systemctl_require(const Host& host,
                                                 const std::vector<std::string>& args) {
  auto ok = systemctl_ok(host, args);
  if (!ok) return tl::unexpected(ok.error());
  if (*ok) return {};
  std::string words;
  for (const auto& arg : args) words += arg + " ";
  return failure("systemctl " + words + std::string(activation_preflight::kServiceName) + " failed");
}

tl::expected<void, AdminError> ensure_preview_current(const ActivationPreflightPaths& paths,
                                                      const ActivationPreflight& preview) {
  // Gives back the version the preview holds for a client, or none if the client is not listed.
  // Versions and conformance are inputs of discovery, so the same ones are passed in again; a
  // difference then comes from what discovery finds on the host.
  const auto version_of = [&](std::string_view name) -> std::optional<std::string> {
    for (const auto& client : preview.clients) {
      if (client.client == name) return client.version;
    }
    return std::nullopt;
  };
  const auto fresh = activation_preflight::discover_activation_preflight(
      paths, preview.conformance.codex, preview.conformance.claude_code, version_of("codex"),
      version_of("claude-code"));
  // The whole preview is compared, so a difference in any compared field asks for a new preview,
  // even one unrelated to the managed files.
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
    // A file that has vanished or can no longer be read counts as changed, just like one with
    // other bytes. The first such file ends the check and is named in the message.
    if (!digest || *digest != hash.sha256) {
      return failure("user configuration changed during activation: " + hash.path);
    }
  }
  return {};
}

// Asks the status functions what is installed now instead of relying on the installers' success. A
// Codex status that cannot be read counts as not installed.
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

// The digest covers the serialized text, so it ties the receipt to exactly the preview that was
// applied. A change in how previews are serialized changes the digest of an otherwise equal
// preview.
tl::expected<std::string, AdminError> hash_preview(const ActivationPreflight& preview) {
  auto json = activation_preflight::serialize_preflight(preview);
  if (!json) return tl::unexpected(json.error());
  return config::sha256_hex(*json);
}

}  // namespace ostrel::activation
