// Switching system-managed protection on and off as two transactions. Each snapshots the
// five system files the managed hooks own and the state of ostreld.service, writes that
// snapshot as a recovery journal before its first change, makes and verifies its
// changes, and on any failure writes the snapshot back and returns the unit to its
// recorded state. A journal left by a process that was cut short is replayed by the next
// run; the user's agent and MCP configuration is never part of a transaction.
//
// Runs as root inside ostrel-admin; single-threaded. Callers serialise whole broker runs
// with `lock_state_directory`. Every file change goes through the host's
// `fs::FileSystem`, and is flushed to disk before the next step relies on it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "admin/activation_preflight.hpp"
#include "admin/admin_error.hpp"
#include "model/file_system.hpp"
#include "model/unique_fd.hpp"

namespace ostrel::activation {

using activation_preflight::ActivationPreflight;
using activation_preflight::ActivationPreflightPaths;
using activation_preflight::PreservationHash;
using admin::AdminError;

// What the transactions act on besides the paths.
struct Host {
  fs::FileSystem* files = &fs::real_file_system();
  // The systemctl program; empty: "systemctl" found through PATH at each run.
  std::string systemctl;
  // How long lock_state_directory waits for another broker run before it gives up.
  std::chrono::milliseconds lock_wait = std::chrono::seconds(30);
  // Where a line for the person waiting goes (without a final newline); unset: standard
  // error with the program's prefix.
  std::function<void(std::string_view)> notice;
};

struct FileSnapshot {
  std::string path;
  std::optional<std::string> contents;  // absent: the file did not exist

  friend bool operator==(const FileSnapshot&, const FileSnapshot&) = default;
};

struct RecoveryJournal {
  std::vector<FileSnapshot> files;
  bool service_was_enabled = false;
  bool service_was_active = false;

  friend bool operator==(const RecoveryJournal&, const RecoveryJournal&) = default;
};

struct ActivationReceipt {
  std::uint32_t schema_version = 1;
  std::string preview_hash;
  std::vector<PreservationHash> user_config_hashes;
  std::string service;

  friend bool operator==(const ActivationReceipt&, const ActivationReceipt&) = default;
};

struct DisableReport {
  bool service_enabled = false;
  bool service_active = false;
  std::string codex_status;   // debug form of the managed Codex status
  std::string claude_status;  // debug form of the managed Claude Code status
};

// The files of this module in `state_dir`.
std::filesystem::path activation_journal_path(const ActivationPreflightPaths& paths);
std::filesystem::path disable_journal_path(const ActivationPreflightPaths& paths);
std::filesystem::path activation_receipt_path(const ActivationPreflightPaths& paths);
std::filesystem::path broker_lock_path(const ActivationPreflightPaths& paths);

// Replays a left-over activation journal, then checks the preview against the host
// (a preview with blockers fails with "activation preview contains blockers" and one
// indented line per blocker),
// snapshots, journals, installs both managed hooks, enables and starts the unit, verifies
// everything and writes the receipt. Any failure after the journal is rolled back: the
// error is returned as is, or as "{error}; rollback failed: {why}" with the journal kept
// for the next run.
tl::expected<ActivationReceipt, AdminError> activate_after_authorization(
    const ActivationPreflightPaths& paths, const ActivationPreflight& preview, const Host& host);

// Replays left-over disable and activation journals, then snapshots, journals, removes
// both managed hooks and disables and stops the unit; rolled back like activation.
// Refuses before its journal with the first of untrusted_managed_directories.
tl::expected<DisableReport, AdminError> disable_after_authorization(
    const ActivationPreflightPaths& paths, const Host& host);

// Restores and removes a left-over disable journal; nothing when there is none. A
// journal that cannot be read or restored stays, and its error is returned; so does one
// that does not list exactly the five managed files in their order ("refusing recovery
// journal `{}`: it does not name exactly the managed files").
tl::expected<void, AdminError> recover_interrupted_disable(const ActivationPreflightPaths& paths,
                                                          const Host& host);

// The same for the activation journal; a successful replay also removes the activation
// receipt, which spoke of the activation just undone.
tl::expected<void, AdminError> recover_interrupted_activation(
    const ActivationPreflightPaths& paths, const Host& host);

// The five managed files in order (Codex requirements, wrapper and receipt, Claude Code
// drop-in and receipt). Fails with "refusing to snapshot symlink `{}`", "refusing to
// snapshot non-file `{}`" or the system's error text.
tl::expected<std::vector<FileSnapshot>, AdminError> snapshot_files(
    const ActivationPreflightPaths& paths);

// Writes each file back (removing those that were absent) and then returns the unit to
// its recorded active and enabled state; stops at the first failure. An existing file
// keeps its owner and mode; a file created gets its installer's mode. A symbolic link or
// other non-file in place of a file to write is refused ("refusing to restore symlink
// `{}`", "refusing to restore non-file `{}`").
tl::expected<void, AdminError> restore(const ActivationPreflightPaths& paths,
                                       const RecoveryJournal& journal, const Host& host);

// Runs systemctl with `args` and "ostreld.service", on the process's own streams. Whether
// it exited with 0; fails with the system's error text when it cannot be run.
tl::expected<bool, AdminError> systemctl_ok(const Host& host, const std::vector<std::string>& args);
// As systemctl_ok, but any other ending fails with "systemctl {args} failed".
tl::expected<void, AdminError> systemctl_require(const Host& host,
                                                 const std::vector<std::string>& args);

// Two-space indented JSON in field order, no final newline; a byte per line in
// `contents`. Fails with the JSON writer's message.
tl::expected<std::string, AdminError> render_journal(const RecoveryJournal& journal);
tl::expected<std::string, AdminError> render_receipt(const ActivationReceipt& receipt);

// Reads a journal: refused ("refusing recovery journal `{}`: {why}") when it is a
// symbolic link, not root's or writable by group or others; every key of the journal and of each snapshot required once, no other
// key, except that a snapshot without `contents` is a missing file. Fails with the
// reader's message.
tl::expected<RecoveryJournal, std::string> parse_journal(std::string_view text);
tl::expected<RecoveryJournal, AdminError> read_journal(const std::filesystem::path& path);

// The mode of the journals and the activation receipt.
inline constexpr mode_t kRecordMode = 0600;

// Replaces `path` by `text` (mode kRecordMode) through the sibling "<stem>.tmp" (parents
// created), synced and renamed; fails with the system's error text.
tl::expected<void, AdminError> write_json(const Host& host, const std::filesystem::path& path,
                                          std::string_view text);

// Removes a file; a missing one is success. The directory is synced afterwards.
tl::expected<void, AdminError> remove_file_if_present(const Host& host,
                                                      const std::filesystem::path& path);

// "activation preview no longer matches the host; preview again" unless a fresh
// discovery with the preview's own conformance results and client versions equals it.
tl::expected<void, AdminError> ensure_preview_current(const ActivationPreflightPaths& paths,
                                                      const ActivationPreflight& preview);
// "user configuration changed during activation: {path}" for the first file (a path
// below `home`) that can no longer be read as the preview read it or whose digest changed.
tl::expected<void, AdminError> ensure_hashes_unchanged(const std::filesystem::path& home, uid_t user,
                                                      const std::vector<PreservationHash>& hashes);
// Both managed statuses must be Installed.
tl::expected<void, AdminError> verify_managed_adapters(const ActivationPreflightPaths& paths);
// SHA-256 of the preview's compact JSON, in hexadecimal.
tl::expected<std::string, AdminError> hash_preview(const ActivationPreflight& preview);

// An exclusive lock that serialises broker runs, so that two never interleave their
// journals: a flock on "broker.lock" in the state directory, a file root creates 0600 so
// that no other user can open it, let alone hold it. Held until destruction (closing the
// descriptor releases it). With `create` the directory is made when missing; without it
// a missing directory gives an empty lock (there is nothing to guard). Fails, before
// anything is created, with "untrusted state directory `{}`: {why}; it must be a
// directory owned by root without group or other write" when the directory or one on its
// path may be changed by another user, or holds a link; refuses a lock file that is not
// root's own regular file. When another run holds the lock it says so through the host's
// notice and waits up to `lock_wait`, then fails with "another ostrel-admin run holds
// `{lock}`{holder}; try again when it has finished", the holder being " (process {pid}
// {name})" when the kernel tells.
using StateLock = UniqueFd;
tl::expected<StateLock, AdminError> lock_state_directory(const ActivationPreflightPaths& paths,
                                                         const Host& host, bool create);

}  // namespace ostrel::activation
