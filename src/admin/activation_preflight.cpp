/*
 * Builds the preview that activation is later checked against: a row for each system file with its
 * planned change, digests of the user's client configuration, and the blockers that stand in the
 * way. Discovery drives the rest: the Codex, Claude Code and packaged-file helpers return rows and
 * append to one shared blocker list, and activation is offered just when that list ends up empty.
 * Serialization then turns a finished preview into JSON with a fixed key order. A later discovery
 * is compared with an earlier preview, so the order of rows and blockers has to be the same for
 * the same host state.
 */
#include "admin/activation_preflight.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "admin/admin_files.hpp"
#include "model/file_system.hpp"
#include "model/text.hpp"

namespace ostrel::activation_preflight {
namespace {

namespace stdfs = std::filesystem;
using Change = SystemFileChange;
using claude_managed_install::ManagedClaudeStatus;
using codex_managed::ManagedCodexStatus;

// Copied into each preview and from there into its JSON, so a change of wording also changes the
// digest taken of that JSON.
constexpr const char* kRollbackSource =
    "Before authorization, INS-131 snapshots the previewed Ostrel-owned system files. On a "
    "failed post-authorization verification it restores that snapshot; user and MCP "
    "configuration are never part of the transaction.";

// What is at a path, looked at without following links. A failure other than "not
// found" counts as Other: nothing can be promised about such a path.
enum class Found { Absent, Regular, Other };

// A symbolic link gives Other even when it leads to a regular file, because lstat describes the
// link itself. A path that runs through a regular file as if it were a directory fails with
// ENOTDIR, not ENOENT, and so gives Other rather than Absent.
Found look_at(const stdfs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT ? Found::Absent : Found::Other;
  return S_ISREG(info.st_mode) ? Found::Regular : Found::Other;
}

// Absent or a regular file: activation creates (or, for an owned file, rewrites) it.
Change created_unless_odd(const stdfs::path& path) {
  // Absent and Regular both map to Create, so the row does not tell a new file from a rewritten
  // one.
  return look_at(path) == Found::Other ? Change::Conflict : Change::Create;
}

// The changes default to Conflict so that a result built from a reason alone, as the early returns
// do, claims nothing about files that were not examined. The fields are filled by position: the
// reason first, then the files.
struct CodexRows {
  std::string reason;
  Change requirements = Change::Conflict;
  Change hook_executable = Change::Conflict;
  Change receipt = Change::Conflict;
};

// Asks for the installed status first and tries a dry run only when that status is Absent; the
// files themselves are looked at last, once both have raised no objection. A refusal from either
// adds one blocker.
CodexRows codex_rows(const codex_managed::CodexManagedPaths& paths,
                     std::vector<std::string>& blockers) {
  // Records the blocker and returns rows that are still at their Conflict defaults. The reason
  // goes into the preview row, while the blocker is the longer text that says which step objected.
  const auto conflict = [&](std::string reason, std::string blocker) {
    blockers.push_back(std::move(blocker));
    return CodexRows{std::move(reason)};
  };
  auto status = codex_managed::managed_codex_status(paths);
  if (!status) {
    return conflict(status.error().message,
                    "cannot inspect Codex managed hook: " + status.error().message);
  }
  // Installed ends here with Untouched rows and no blocker, so a host that already has the
  // matching hook can still be offered activation. Absent is the one kind that goes on to the dry
  // run.
  switch (status->kind) {
    case ManagedCodexStatus::Kind::Installed:
      return CodexRows{"matching Ostrel managed Codex hook is already installed", Change::Untouched,
                       Change::Untouched, Change::Untouched};
    case ManagedCodexStatus::Kind::Drifted:
    case ManagedCodexStatus::Kind::Conflict:
    case ManagedCodexStatus::Kind::ProgramMissing:
      return conflict(status->reason, "Codex managed-hook conflict: " + status->reason);
    case ManagedCodexStatus::Kind::Absent:
      break;
  }
  // The installer itself is asked whether it would go ahead, so a refusal that the status did not
  // report still becomes a blocker before activation is offered.
  auto dry_run = codex_managed::install_managed_codex_hook(paths, true);
  if (!dry_run) {
    return conflict(dry_run.error().message,
                    "Codex managed-hook conflict: " + dry_run.error().message);
  }
  // Only WouldInstall agrees with the Absent status found above. Another outcome means the two
  // answers disagree, and it is reported as a blocker instead of being read as success.
  if (dry_run->action != codex_managed::ManagedCodexAction::WouldInstall) {
    return conflict("unexpected dry-run outcome",
                    "unexpected Codex dry-run outcome during discovery: " +
                        std::string(codex_managed::debug_text(dry_run->action)));
  }
  CodexRows rows{"new Ostrel managed Codex configuration"};
  // An existing requirements file may hold settings of others, so it is shown as a structural edit
  // and not as a creation.
  switch (look_at(paths.requirements)) {
    case Found::Absent:
      rows.requirements = Change::Create;
      break;
    case Found::Regular:
      rows.requirements = Change::StructuralEdit;
      break;
    case Found::Other:
      return rows;  // all three rows stay conflict
  }
  rows.hook_executable = created_unless_odd(paths.hook_executable);
  rows.receipt = created_unless_odd(paths.receipt);
  return rows;
}

// As with the Codex rows, a change stays Conflict until a check has earned something better.
struct ClaudeRows {
  std::string reason;
  Change drop_in = Change::Conflict;
  Change receipt = Change::Conflict;
};

// Unlike the Codex status, this one comes back as a plain value: failures arrive as kinds such as
// Invalid with a message, so there is no separate error branch. No dry run is made here;
// NotInstalled leads straight to the look at the files.
ClaudeRows claude_rows(const claude_managed_install::ManagedClaudePaths& paths,
                       std::vector<std::string>& blockers) {
  const ManagedClaudeStatus status = claude_managed_install::managed_claude_status(paths);
  switch (status.kind) {
    case ManagedClaudeStatus::Kind::Installed:
      return ClaudeRows{"matching Ostrel managed Claude hook is already installed",
                        Change::Untouched, Change::Untouched};
    case ManagedClaudeStatus::Kind::Conflict:
    case ManagedClaudeStatus::Kind::Invalid:
    case ManagedClaudeStatus::Kind::HelperUnavailable:
      blockers.push_back("Claude Code managed-hook conflict: " + status.message);
      return ClaudeRows{status.message};
    case ManagedClaudeStatus::Kind::NotInstalled:
      break;
  }
  ClaudeRows rows{"new owned Claude managed-settings drop-in"};
  // Returns before the receipt is looked at, so an odd drop-in leaves both rows at Conflict.
  if (look_at(claude_managed_install::drop_in_path(paths)) == Found::Other) return rows;
  rows.drop_in = Change::Create;
  rows.receipt = created_unless_odd(paths.receipt);
  return rows;
}

// Tests the raw bytes of the path. A file name may hold bytes that are not UTF-8, and JSON text
// cannot carry them.
bool is_utf8(const stdfs::path& path) { return text::is_valid_utf8(path.native()); }

// A package-owned file is trusted only when nobody but root can change it or swap it:
// root runs it, or (the unit) has systemd run it as root.
std::optional<std::string> untrusted_package_file(const stdfs::path& path) {
  // The check returns a reason when the path fails and nothing when it passes, so an empty result
  // from this function means there was no objection.
  if (auto why = admin::check_root_only_path(path, admin::PathTrust{})) {
    return "untrusted package-owned file `" + text::to_utf8_lossy(path.native()) + "`: " + *why;
  }
  return std::nullopt;
}

}  // namespace

ActivationPreflightPaths ActivationPreflightPaths::production(const stdfs::path& home) {
  return under("/", home);
}

// Places the system layout below another root; with "/" it gives the real paths. The home is taken
// as given and is not moved below the root.
ActivationPreflightPaths ActivationPreflightPaths::under(const stdfs::path& root,
                                                         const stdfs::path& home) {
  const auto codex = codex_managed::CodexManagedPaths::system();
  // The system paths are absolute, and joining an absolute path discards the left side: "/tmp/r" /
  // "/etc/a" is just "/etc/a". Dropping the leading slash first gives "/tmp/r/etc/a".
  const auto rooted = [&](const stdfs::path& system) { return root / system.relative_path(); };
  // Filled by position, and many neighbours have the same type, so reordering the fields of the
  // struct would swap paths without a compile error.
  return ActivationPreflightPaths{
      codex_managed::CodexManagedPaths{rooted(codex.requirements), rooted(codex.managed_dir),
                                       rooted(codex.hook_executable), rooted(codex.receipt),
                                       rooted(codex.hook_program)},
      claude_managed_install::ManagedClaudePaths::under(root),
      root / "lib/systemd/system/ostreld.service",
      root / "usr/libexec/ostrel/ostreld",
      root / "usr/libexec/ostrel/ostrel",
      root / "var/lib/ostrel",
      root / "run/ostrel",
      home,
  };
}

// These words end up in the JSON and so in its digest. The return after the switch covers a value
// outside the enumeration and picks the word for the most cautious case.
std::string_view to_word(SystemFileChange change) {
  switch (change) {
    case Change::Create:
      return "create";
    case Change::StructuralEdit:
      return "structural_edit";
    case Change::Conflict:
      return "conflict";
    case Change::Untouched:
      return "untouched";
  }
  return "conflict";
}

// Hashes the two files in the order given, which fixes the order of the digests in the preview.
// The version is only passed through; nothing here runs the client.
ClientDiscovery discover_client(std::string_view client, const stdfs::path& home,
                                uid_t user, const std::optional<std::string>& version,
                                std::string_view first_file, std::string_view second_file) {
  ClientDiscovery discovery{std::string(client), false, version, {}};
  for (const std::string_view relative : {first_file, second_file}) {
    const stdfs::path path = home / relative;
    // Root reads a file the user controls: no link below the home is followed, a FIFO
    // or device swapped in after a look is refused by the open itself, and a file too
    // large to hash quickly is left out like an unreadable one.
    auto digest = admin::hash_user_file(home, relative, user, kMaxPreservedFileBytes);
    // A file without a digest gets no entry and raises no blocker, so the later check for
    // unchanged configuration covers just the files listed here.
    if (!digest) continue;
    discovery.preservation_hashes.push_back(
        PreservationHash{text::to_utf8_lossy(path.native()), std::move(*digest)});
  }
  // Either sign is enough: no version but one hashed file gives true, and so does a version with
  // neither file readable. False needs both signs to be missing.
  discovery.installed = version.has_value() || !discovery.preservation_hashes.empty();
  return discovery;
}

// The checks run from the most specific message to the trust check, and the first that fails
// returns, so one file adds at most one blocker. Success gives Untouched, since activation does
// not write these files.
SystemFilePreview packaged_file_preview(const stdfs::path& path, std::string reason,
                                        std::vector<std::string>& blockers) {
  // Named as what it is: a link there is refused, not missing (the package installs
  // copies; whoever made the link may point it elsewhere).
  if (fs::is_symbolic_link(path)) {
    blockers.push_back("refusing symlinked package-owned file: " + text::to_utf8_lossy(path.native()));
    return SystemFilePreview{path, Change::Conflict, std::move(reason)};
  }
  // A missing file and a directory or device in its place get the same message, because both leave
  // nothing usable at the path.
  if (look_at(path) != Found::Regular) {
    blockers.push_back("required package-owned file is unavailable: " +
                       text::to_utf8_lossy(path.native()));
    return SystemFilePreview{path, Change::Conflict, std::move(reason)};
  }
  if (auto untrusted = untrusted_package_file(path)) {
    blockers.push_back(std::move(*untrusted));
    return SystemFilePreview{path, Change::Conflict, std::move(reason)};
  }
  return SystemFilePreview{path, Change::Untouched, std::move(reason)};
}

// Lists the directories that hold the managed files, without duplicates and in order of first
// appearance. Parents "/a", "/b", "/a" with settings directory "/c" and last parent "/d" give
// "/a", "/b", "/c", "/d".
std::vector<stdfs::path> managed_directories(const ActivationPreflightPaths& paths) {
  std::vector<stdfs::path> directories;
  for (const auto* file : {&paths.codex.requirements, &paths.codex.hook_executable,
                           &paths.codex.receipt, &paths.claude.receipt}) {
    directories.push_back(file->parent_path());
  }
  // The settings directory is itself the directory wanted, so it cannot go through the parent_path
  // loop. Position 3 puts it after the three Codex entries and before the Claude Code receipt's
  // directory; adding a Codex file to the loop means moving this index.
  directories.insert(directories.begin() + 3, paths.claude.settings_dir);
  std::vector<stdfs::path> unique;
  for (auto& directory : directories) {
    if (std::find(unique.begin(), unique.end(), directory) == unique.end()) {
      unique.push_back(std::move(directory));
    }
  }
  return unique;
}

// Returns one text per failing directory in the order of managed_directories. That order matters
// to disabling, which reports just the first of them.
std::vector<std::string> untrusted_managed_directories(const ActivationPreflightPaths& paths) {
  std::vector<std::string> problems;
  // Root writes and renames files in these: a directory another user may change would
  // let them swap a file after it was checked, or point root's writes elsewhere through a
  // link, so no link is accepted on the way (a missing tail is created by root).
  const admin::PathTrust trust{.follow_root_links = false, .allow_missing = true};
  for (const auto& directory : managed_directories(paths)) {
    if (auto why = admin::check_root_only_path(directory, trust)) {
      problems.push_back("untrusted managed directory `" +
                         text::to_utf8_lossy(directory.native()) + "`: " + *why);
    }
  }
  return problems;
}

// The conformance results and client versions are inputs, not findings, so a later run can pass in
// those of an earlier preview and compare what is left: the state of the host.
ActivationPreflight discover_activation_preflight(const ActivationPreflightPaths& paths,
                                                  bool codex_passed, bool claude_passed,
                                                  const std::optional<std::string>& codex_version,
                                                  const std::optional<std::string>& claude_version) {
  std::vector<std::string> blockers;
  std::vector<SystemFilePreview> rows;
  // The Codex status is taken before the Claude Code one; the blockers keep that order.
  const CodexRows codex = codex_rows(paths.codex, blockers);
  const ClaudeRows claude = claude_rows(paths.claude, blockers);

  // The suffix is added whatever the Codex outcome was, so it also follows a conflict reason.
  rows.push_back({paths.codex.requirements, codex.requirements,
                  codex.reason +
                      "; managed configuration is a structural addition when the file already "
                      "exists"});
  rows.push_back({paths.codex.hook_executable, codex.hook_executable, "owned Codex hook wrapper"});
  rows.push_back({paths.codex.receipt, codex.receipt, "root-owned Codex rollback receipt"});
  rows.push_back({claude_managed_install::drop_in_path(paths.claude), claude.drop_in, claude.reason});
  // The helper's blocker, if any, comes with the Claude Code status.
  rows.push_back({paths.claude.hook_helper,
                  look_at(paths.claude.hook_helper) == Found::Regular &&
                          !untrusted_package_file(paths.claude.hook_helper)
                      ? Change::Untouched
                      : Change::Conflict,
                  "package-owned Claude hook helper; activation does not modify it"});
  rows.push_back({paths.claude.receipt, claude.receipt, "root-owned Claude Code rollback receipt"});
  // These three calls append to the blockers while they build their rows, so moving one changes
  // the order of both lists.
  rows.push_back(packaged_file_preview(
      paths.service_unit, "package-owned systemd unit; activation neither reloads nor modifies it",
      blockers));
  rows.push_back(packaged_file_preview(paths.daemon_executable,
                                       "package-owned root service executable; activation neither "
                                       "replaces nor starts it before authorization",
                                       blockers));
  rows.push_back(packaged_file_preview(
      paths.activation_helper,
      "package-owned activation helper; isolated conformance uses it without inspecting or "
      "changing user agent or MCP configuration",
      blockers));
  // Directory problems have no row of their own and show up only as blockers.
  for (auto& problem : untrusted_managed_directories(paths)) blockers.push_back(std::move(problem));
  // One shared blocker covers either client failing; the separate results remain visible in the
  // conformance field.
  if (!codex_passed || !claude_passed) {
    blockers.push_back(
        "isolated Codex and Claude Code conformance must pass before activation is offered");
  }

  ActivationPreflight preview;
  preview.schema_version = 1;
  preview.service = std::string(kServiceName);
  preview.service_unit = paths.service_unit;
  preview.data_paths = {paths.state_dir, paths.runtime_dir};
  preview.clients = {
      discover_client("codex", paths.home, paths.user, codex_version, ".codex/config.toml",
                      ".codex/hooks.json"),
      discover_client("claude-code", paths.home, paths.user, claude_version, ".claude/settings.json",
                      ".claude.json"),
  };
  preview.system_files = std::move(rows);
  preview.rollback_source = kRollbackSource;
  preview.conformance = Conformance{codex_passed, claude_passed};
  // Has to be read before the next line moves the list away: a moved-from vector is typically
  // empty, and the offer would then be true despite blockers.
  preview.activation_offered = blockers.empty();
  preview.blockers = std::move(blockers);
  return preview;
}

// Refuses a path that is not valid UTF-8 instead of replacing its bytes, because a lossy text
// could make two different paths look alike in the JSON and its digest.
tl::expected<std::string, AdminError> serialize_preflight(const ActivationPreflight& preview) {
  const auto invalid = [] { return fail<AdminError>("path contains invalid UTF-8 characters"); };
  if (!is_utf8(preview.service_unit)) return invalid();
  nlohmann::ordered_json data_paths = nlohmann::ordered_json::array();
  for (const auto& path : preview.data_paths) {
    if (!is_utf8(path)) return invalid();
    data_paths.push_back(path.native());
  }
  nlohmann::ordered_json clients = nlohmann::ordered_json::array();
  for (const auto& client : preview.clients) {
    nlohmann::ordered_json hashes = nlohmann::ordered_json::array();
    for (const auto& hash : client.preservation_hashes) {
      // Needs no check of its own when the preview came from discover_client, which already
      // converted this path to valid UTF-8.
      hashes.push_back(nlohmann::ordered_json{{"path", hash.path}, {"sha256", hash.sha256}});
    }
    nlohmann::ordered_json entry;
    entry["client"] = client.client;
    entry["installed"] = client.installed;
    // An unknown version is written as null, so the key is present either way.
    entry["version"] = client.version ? nlohmann::ordered_json(*client.version) : nullptr;
    entry["preservation_hashes"] = std::move(hashes);
    clients.push_back(std::move(entry));
  }
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& row : preview.system_files) {
    if (!is_utf8(row.path)) return invalid();
    nlohmann::ordered_json entry;
    entry["path"] = row.path.native();
    entry["change"] = std::string(to_word(row.change));
    entry["reason"] = row.reason;
    rows.push_back(std::move(entry));
  }
  // The ordered JSON type keeps keys as they are inserted. The digest of a preview is taken over
  // this text, so moving an assignment changes the digest although the data is the same.
  nlohmann::ordered_json json;
  json["schema_version"] = preview.schema_version;
  json["service"] = preview.service;
  json["service_unit"] = preview.service_unit.native();
  json["data_paths"] = std::move(data_paths);
  json["clients"] = std::move(clients);
  json["system_files"] = std::move(rows);
  json["rollback_source"] = preview.rollback_source;
  json["conformance"] = nlohmann::ordered_json{{"codex", preview.conformance.codex},
                                               {"claude_code", preview.conformance.claude_code}};
  json["activation_offered"] = preview.activation_offered;
  json["blockers"] = preview.blockers;
  try {
    // Called without an indent, this gives the compact one-line form; it throws when a string is
    // not valid UTF-8, which the handler below turns into an ordinary error.
    return json.dump();
  } catch (const nlohmann::json::exception& error) {
    // Only a text given by a caller (a client version) can still be invalid UTF-8 here.
    return fail<AdminError>(error.what());
  }
}

}  // namespace ostrel::activation_preflight
