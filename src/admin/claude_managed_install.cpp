/*
 * Puts a drop-in settings file for Claude Code in place, reports on it and takes it away again,
 * keeping beside it a JSON receipt of the exact text written. All state is on disk: the drop-in
 * says what is active, the receipt says who wrote it. Status and install share a path: check the
 * helper, look for competing hook policies, then compare the drop-in with a fresh rendering.
 * Install writes the drop-in before the receipt, and uninstall starts from the receipt and removes
 * them in the same order. Failed checks come back as messages, and the checks run before the first
 * change to the disk.
 */
#include "admin/claude_managed_install.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <memory>

#include <nlohmann/json.hpp>

#include "admin/admin_files.hpp"
#include "integrations/codex_managed_receipt.hpp"
#include "model/claude_managed_drop_in.hpp"
#include "model/path_messages.hpp"
#include "model/os_error.hpp"
#include "model/strict_json.hpp"
#include "model/text.hpp"

namespace ostrel::claude_managed_install {
namespace {

namespace stdfs = std::filesystem;
using fs::display_path;
using admin::read_error_text;

tl::unexpected<AdminError> failure(std::string message) {
  return fail<AdminError>(std::move(message));
}

// Used for reading and for rendering, so a version other than 1 is neither accepted from disk nor
// written to it.
constexpr const char* kUnsupportedVersion = "unsupported managed Claude receipt version";

// "refusing symlinked {label}: {path}" when `path` itself is a symbolic link; a path that
// cannot be looked at passes (the step that follows reports it).
std::optional<std::string> symlink_refusal(const stdfs::path& path, std::string_view label) {
  if (fs::is_symbolic_link(path)) {
    return "refusing symlinked " + std::string(label) + ": " + display_path(path);
  }
  return std::nullopt;
}

// Wraps symlink_refusal for callers that return an error. Success does not mean that the path
// exists, only that no link was seen there.
tl::expected<void, AdminError> refuse_symlink(const stdfs::path& path, std::string_view label) {
  if (auto refusal = symlink_refusal(path, label)) return failure(std::move(*refusal));
  return {};
}

// The whole file as text: nothing when it does not exist, else the bytes, or why not.
// Opened without following links or blocking, and only when it is a regular file.
tl::expected<std::optional<std::string>, std::string> read_optional_text(const stdfs::path& path) {
  auto bytes = fs::read_regular_file(path);
  if (!bytes) {
    // ENOENT alone counts as absent. Any other error, such as a denied permission, has to reach
    // the caller, or install would take an unreadable drop-in for a missing one and write over it.
    if (bytes.error().code == ENOENT) return std::nullopt;
    return tl::unexpected(read_error_text(bytes.error()));
  }
  if (!text::is_valid_utf8(*bytes)) return tl::unexpected(std::string(kInvalidUtf8Text));
  return std::optional<std::string>(std::move(*bytes));
}

// Nothing for "/" and for an empty path, which have no parent to write into. "/a/b" gives "/a",
// while a bare name such as "b" gives an empty path rather than nothing.
std::optional<stdfs::path> parent_of(const stdfs::path& path) {
  if (!path.has_relative_path()) return std::nullopt;
  return path.parent_path();
}

// The position of a name is the `field` number that parse_receipt switches on: 0 is the version, 1
// the path, 2 the text. Reorder both together.
constexpr std::array<std::string_view, 3> kReceiptFields = {"version", "drop_in_path",
                                                            "rendered_drop_in"};
// No field is optional and unknown ones are refused, so a receipt in some other layout fails to
// parse instead of being half understood.
constexpr strict_json::RecordShape kReceiptShape{
    .name = "struct ManagedClaudeReceipt",
    .fields = kReceiptFields,
    .optional_fields = 0,
    .reject_unknown = true,
};

ManagedClaudeStatus status_of(ManagedClaudeStatus::Kind kind, std::string message = {}) {
  return ManagedClaudeStatus{kind, std::move(message)};
}

}  // namespace

ManagedClaudePaths ManagedClaudePaths::production() { return under("/"); }

// The parts joined to `root` have to be relative, because operator/ drops the left side when the
// right side is absolute. Root "/" gives "/etc/claude-code/managed-settings.json" and root
// "/tmp/t" gives "/tmp/t/etc/claude-code/managed-settings.json". The closing `true` asks
// validate_helper for the ownership checks under any root, so a caller whose helper is not root's
// must clear it.
ManagedClaudePaths ManagedClaudePaths::under(const stdfs::path& root) {
  return ManagedClaudePaths{
      root / claude_managed::kSettingsDir,
      root / "etc/claude-code/managed-settings.json",
      root / claude_managed::kHookHelper,
      root / "var/lib/ostrel/claude-code-managed-hook.json",
      true,
  };
}

stdfs::path drop_in_path(const ManagedClaudePaths& paths) { return paths.settings_dir / kDropInName; }

// Status and install compare the file on disk with this text byte for byte. A change in the
// rendering or in the helper path therefore makes a drop-in that is already installed look
// modified.
std::string render_managed_claude_drop_in(const stdfs::path& hook_helper) {
  return claude_managed::render_drop_in(hook_helper);
}

std::string debug_text(const ManagedClaudeStatus& status) {
  using Kind = ManagedClaudeStatus::Kind;
  switch (status.kind) {
    case Kind::NotInstalled:
      return "NotInstalled";
    case Kind::Installed:
      return "Installed";
    case Kind::Conflict:
      return "Conflict(" + text::debug_literal(status.message) + ")";
    case Kind::Invalid:
      return "Invalid(" + text::debug_literal(status.message) + ")";
    case Kind::HelperUnavailable:
      return "HelperUnavailable(" + text::debug_literal(status.message) + ")";
  }
  // Reached only when `kind` holds a value outside the enumerators. The switch has no default, so
  // a compiler can warn when a new kind is left out.
  return "NotInstalled";
}

// Runs from the basic checks to the strict ones and reports the first that fails. Both install and
// status call it before anything else, so a missing helper hides whatever else may be wrong.
tl::expected<void, AdminError> validate_helper(const ManagedClaudePaths& paths) {
  if (auto refused = refuse_symlink(paths.hook_helper, "managed Claude hook helper"); !refused) {
    return refused;
  }
  struct stat info {};
  // stat follows links, but a link at the helper's own path was refused above, so the type and
  // mode read here are meant to be those of the named file.
  if (::stat(paths.hook_helper.c_str(), &info) != 0) {
    return failure("managed Claude hook helper `" + display_path(paths.hook_helper) +
                   "` is unavailable: " + last_os_error_text());
  }
  if (!S_ISREG(info.st_mode)) return failure("managed Claude hook helper is not a regular file");
  // One execute bit is enough, whether for owner, group or others: mode 0744 passes and 0644 is
  // refused.
  if ((info.st_mode & 0111) == 0) return failure("managed Claude hook helper is not executable");
  // The checks below need files owned by root, which a tree made by an ordinary user cannot offer.
  // Clearing the flag skips the ownership checks and the directory check, not those above.
  if (!paths.require_root_owned_helper) return {};
  if (!admin::root_only(info.st_uid, info.st_mode)) {
    return failure(
        "production managed Claude hook helper must be root-owned and not group/world writable");
  }
  // Claude Code runs the helper as every user, root included: a directory on its path
  // that someone else may change would let them swap it.
  if (auto why = admin::check_root_only_path(paths.hook_helper.parent_path(), admin::PathTrust{})) {
    return failure("untrusted package-owned file `" + display_path(paths.hook_helper) + "`: " + *why);
  }
  return {};
}

// Creates what is missing and then confirms the result. An existing directory is accepted as it
// is: its owner and mode are not examined here.
tl::expected<void, AdminError> ensure_directory(fs::FileSystem& files, const stdfs::path& dir) {
  if (auto refused = refuse_symlink(dir, "managed Claude settings directory"); !refused) {
    return refused;
  }
  if (auto created = fs::create_readable_directories(files, dir); !created) {
    return failure(created.error());
  }
  struct stat info {};
  // Looks again after the creation step, with lstat so that a link is not followed. A link or a
  // plain file standing here then fails the directory test below.
  if (::lstat(dir.c_str(), &info) != 0) {
    return failure("failed to inspect `" + display_path(dir) + "`: " + last_os_error_text());
  }
  if (!S_ISDIR(info.st_mode)) {
    return failure("managed Claude settings path is not a directory: " + display_path(dir));
  }
  return {};
}

// Replaces `path` by way of a temporary file beside it. The target, its parent and the temporary
// name are each refused when they are symbolic links, since a write through a link would land
// somewhere else.
tl::expected<void, AdminError> atomic_write(fs::FileSystem& files, const stdfs::path& path,
                                            std::string_view bytes, mode_t mode) {
  if (auto refused = refuse_symlink(path, "managed Claude file"); !refused) return refused;
  const auto parent = parent_of(path);
  if (!parent) return failure("managed Claude path has no parent");
  if (auto refused = refuse_symlink(*parent, "managed Claude parent directory"); !refused) {
    return refused;
  }
  // The extension is replaced, not appended: "claude-code-managed-hook.json" is written through
  // "claude-code-managed-hook.tmp". Being in the same directory keeps the rename within one file
  // system. Two targets there that differ only in their extension would share one temporary file.
  auto temporary = path;
  temporary.replace_extension("tmp");
  if (auto refused = refuse_symlink(temporary, "managed Claude temporary path"); !refused) {
    return refused;
  }
  auto replaced = fs::replace_file(files, path, temporary, bytes, mode);
  if (!replaced) {
    // A failed rename concerns the target, so the message names it; a failure in any other step is
    // reported against the temporary file.
    if (replaced.error().step == fs::ReplaceStep::Rename) {
      return failure("failed to replace `" + display_path(path) +
                     "`: " + os_error_text(replaced.error().code));
    }
    return failure("failed to write `" + display_path(temporary) +
                   "`: " + os_error_text(replaced.error().code));
  }
  return {};
}

// Checks syntax and shape only. The version is read as a plain number, and read_receipt is what
// refuses a value other than 1.
tl::expected<ManagedClaudeReceipt, std::string> parse_receipt(std::string_view text) {
  auto root = strict_json::parse(text);
  if (!root) return tl::unexpected(root.error().message);
  ManagedClaudeReceipt receipt;
  auto read = strict_json::read_record(
      *root, kReceiptShape,
      [&](std::size_t field, const strict_json::Node& value) -> strict_json::Status {
        switch (field) {
          case 0:
            return strict_json::assign(receipt.version, strict_json::read_u32(value));
          case 1: {
            auto path = strict_json::read_string(value);
            if (!path) return tl::unexpected(std::move(path).error());
            receipt.drop_in_path = std::move(*path);
            return {};
          }
          case 2:
            return strict_json::assign(receipt.rendered_drop_in, strict_json::read_string(value));
        }
        return {};
      });
  if (!read) return tl::unexpected(read.error().message);
  return receipt;
}

// `missing` is true only when the file does not exist. Callers rely on that: uninstall takes it as
// nothing to do, and install words its refusal differently, while every other failure stops both
// with its message.
tl::expected<ManagedClaudeReceipt, ReceiptFailure> read_receipt(const stdfs::path& path) {
  if (auto refusal = symlink_refusal(path, "managed Claude receipt")) {
    return tl::unexpected(ReceiptFailure{std::move(*refusal), false});
  }
  auto file = fs::read_regular_file_owned(path);
  if (!file || !text::is_valid_utf8(file->bytes)) {
    const std::string reason =
        file ? std::string(kInvalidUtf8Text) : read_error_text(file.error());
    // The `!file` test comes first because a file that was read but is not valid UTF-8 has no
    // error to look at; that case is not a missing receipt.
    return tl::unexpected(
        ReceiptFailure{"failed to read managed Claude receipt `" + display_path(path) + "`: " + reason,
                       !file && file.error().code == ENOENT});
  }
  // The receipt is what proves a drop-in ours: only root's own counts.
  if (auto why = fs::untrusted_record(*file)) {
    return tl::unexpected(ReceiptFailure{
        "refusing managed Claude receipt `" + display_path(path) + "`: " + std::string(*why), false});
  }
  auto receipt = parse_receipt(file->bytes);
  if (!receipt) {
    return tl::unexpected(ReceiptFailure{
        "invalid managed Claude receipt `" + display_path(path) + "`: " + receipt.error(), false});
  }
  if (receipt->version != 1) return tl::unexpected(ReceiptFailure{kUnsupportedVersion, false});
  return std::move(*receipt);
}

tl::expected<std::string, AdminError> render_receipt(const ManagedClaudeReceipt& receipt) {
  if (receipt.version != 1) return failure(kUnsupportedVersion);
  // dump() throws on invalid UTF-8, and a path on Linux may hold any bytes, so both strings are
  // checked first and the failure becomes an ordinary error.
  if (!text::is_valid_utf8(receipt.drop_in_path.native()) ||
      !text::is_valid_utf8(receipt.rendered_drop_in)) {
    return failure(
        "failed to serialize managed Claude receipt: path contains invalid UTF-8 characters");
  }
  // ordered_json keeps the order of insertion, so the fields are written as version, path, text
  // instead of being sorted by name.
  nlohmann::ordered_json json;
  json["version"] = receipt.version;
  json["drop_in_path"] = receipt.drop_in_path.native();
  json["rendered_drop_in"] = receipt.rendered_drop_in;
  return json.dump(2) + "\n";
}

tl::expected<void, AdminError> write_receipt(fs::FileSystem& files, const stdfs::path& path,
                                             const ManagedClaudeReceipt& receipt) {
  // Rendered before the disk is touched, so a receipt that cannot be serialized leaves no new
  // directory or temporary file behind.
  auto text = render_receipt(receipt);
  if (!text) return tl::unexpected(text.error());
  if (const auto parent = parent_of(path)) {
    if (auto ensured = ensure_directory(files, *parent); !ensured) return ensured;
  }
  return atomic_write(files, path, *text, kReceiptMode);
}

// Returns the reason why this file stands in the way, or nothing when it does not. A file that is
// unreadable, malformed or not an object counts as a conflict too, because hooks in it cannot be
// ruled out. `base` only chooses a word in the message.
std::optional<std::string> inspect_policy_file(const stdfs::path& path, bool base) {
  if (auto refusal = symlink_refusal(path, "managed Claude policy")) return refusal;
  auto content = read_optional_text(path);
  if (!content) return "cannot read `" + display_path(path) + "`: " + content.error();
  // A policy file that does not exist cannot configure hooks.
  if (!*content) return std::nullopt;
  auto document = strict_json::parse(**content);
  if (!document) {
    return "invalid managed Claude policy `" + display_path(path) + "`: " + document.error().message;
  }
  if (document->kind != strict_json::Kind::Object) {
    return "managed Claude policy `" + display_path(path) + "` must be a JSON object";
  }
  // Any "hooks" member, even {} or null, is another administrator's hook policy.
  if (document->find("hooks") == nullptr) return std::nullopt;
  return std::string(base ? "base" : "higher-precedence") + " managed Claude policy `" +
         display_path(path) +
         "` configures hooks; activation is unverified until an administrator resolves the "
         "conflict";
}

// Returns the first conflict found: the base settings file first, then the drop-ins in whatever
// order readdir yields them. With several conflicts, the one reported may differ between machines.
std::optional<std::string> detect_managed_conflict(const ManagedClaudePaths& paths) {
  if (auto refusal = symlink_refusal(paths.settings_dir, "managed Claude settings directory")) {
    return refusal;
  }
  if (auto conflict = inspect_policy_file(paths.managed_settings, true)) return conflict;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(paths.settings_dir.c_str()), ::closedir);
  if (!dir) {
    // Without a settings directory there are no drop-ins to compete. Any other failure is reported
    // as a conflict, since the policies inside stay unknown.
    if (errno == ENOENT) return std::nullopt;
    return "cannot read managed Claude settings directory `" + display_path(paths.settings_dir) +
           "`: " + last_os_error_text();
  }
  // Claude Code applies drop-ins in name order, so only names after ours can override it.
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before each call because inspecting a file in the last round may have left a value
    // in it.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return "cannot inspect managed Claude policy: " + last_os_error_text();
      break;
    }
    // The lossy copy serves only for comparing names. The file is opened by its raw `d_name`,
    // because a name with replaced bytes would point to a different file.
    const std::string name = text::to_utf8_lossy(entry->d_name);
    if (name == "." || name == ".." || name == kDropInName) continue;
    // The length test has to come first: for a name of 4 bytes, size() - 5 would wrap around to a
    // huge position and compare would throw.
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    // Compared byte by byte, so upper case sorts before lower case: "Z.json" comes before
    // "a.json".
    if (name < kDropInName) continue;
    if (auto conflict = inspect_policy_file(paths.settings_dir / entry->d_name, false)) {
      return conflict;
    }
  }
  return std::nullopt;
}

// Changes nothing, and the first finding wins: helper, conflict, then the drop-in itself. The
// receipt is not consulted, so Installed means that the text matches, while install may still
// refuse the same file for want of a receipt.
ManagedClaudeStatus managed_claude_status(const ManagedClaudePaths& paths) {
  using Kind = ManagedClaudeStatus::Kind;
  if (auto valid = validate_helper(paths); !valid) {
    return status_of(Kind::HelperUnavailable, valid.error().message);
  }
  if (auto conflict = detect_managed_conflict(paths)) return status_of(Kind::Conflict, *conflict);
  const auto drop_in = drop_in_path(paths);
  if (auto refusal = symlink_refusal(drop_in, "managed Claude drop-in")) {
    return status_of(Kind::Invalid, *refusal);
  }
  auto content = read_optional_text(drop_in);
  if (!content) {
    return status_of(Kind::Invalid, "cannot read managed Claude drop-in " + display_path(drop_in) +
                                        ": " + content.error());
  }
  if (!*content) return status_of(Kind::NotInstalled);
  if (**content == render_managed_claude_drop_in(paths.hook_helper)) {
    return status_of(Kind::Installed);
  }
  // Readable but different text is a Conflict; Invalid is kept for a drop-in that is a link or
  // cannot be read.
  return status_of(Kind::Conflict, "owned managed Claude drop-in was changed: " + display_path(drop_in));
}

tl::expected<ManagedClaudeOutcome, AdminError> install_managed_claude_hook(
    const ManagedClaudePaths& paths, bool dry_run) {
  return install_managed_claude_hook(paths, dry_run, fs::real_file_system());
}

// Changes go through `files`, while checks and reads go straight to the disk, so a substitute file
// system must act on the same tree. A dry run passes the same checks and stops just before the
// first change.
tl::expected<ManagedClaudeOutcome, AdminError> install_managed_claude_hook(
    const ManagedClaudePaths& paths, bool dry_run, fs::FileSystem& files) {
  if (auto valid = validate_helper(paths); !valid) return tl::unexpected(valid.error());
  if (auto conflict = detect_managed_conflict(paths)) return failure(std::move(*conflict));
  const std::string text = render_managed_claude_drop_in(paths.hook_helper);
  const auto drop_in = drop_in_path(paths);
  const auto outcome = [&](InstallAction action) {
    return ManagedClaudeOutcome{drop_in, paths.receipt, action};
  };
  if (auto refused = refuse_symlink(drop_in, "managed Claude drop-in"); !refused) {
    return tl::unexpected(refused.error());
  }
  auto content = read_optional_text(drop_in);
  if (!content) return failure("cannot read `" + display_path(drop_in) + "`: " + content.error());

  if (!*content) {
    if (dry_run) return outcome(InstallAction::WouldInstall);
    if (auto ensured = ensure_directory(files, paths.settings_dir); !ensured) {
      return tl::unexpected(ensured.error());
    }
    // Written before the receipt, so a receipt does not claim a file that was not yet there. If
    // the receipt then fails, the drop-in is removed again; left behind without one, it would make
    // the next install refuse to adopt it.
    if (auto written = atomic_write(files, drop_in, text, kDropInMode); !written) {
      return tl::unexpected(written.error());
    }
    // A stale receipt is simply replaced: the drop-in it spoke of is gone.
    if (auto recorded = write_receipt(files, paths.receipt, ManagedClaudeReceipt{1, drop_in, text});
        !recorded) {
      (void)files.remove(drop_in);
      return tl::unexpected(recorded.error());
    }
    return outcome(InstallAction::Installed);
  }
  // Tested against a fresh rendering before the receipt is read, so a drop-in of ours made for
  // another helper path is refused here as well. Uninstall can still remove that one, as it goes
  // by the receipt's text.
  if (**content != text) {
    return failure("refusing to overwrite modified managed Claude drop-in `" +
                   display_path(drop_in) + "`");
  }
  // The right text is there; only a receipt of ours proves we wrote it.
  auto receipt = read_receipt(paths.receipt);
  if (!receipt) {
    if (receipt.error().missing) {
      return failure(
          "managed Claude drop-in exists without an Ostrel receipt; refusing to adopt it");
    }
    return failure(std::move(receipt.error().message));
  }
  // Path and text must both agree. A receipt left from an earlier rendering or for another
  // location says nothing about the file that is here now.
  if (codex_managed::same_path(receipt->drop_in_path, drop_in) &&
      receipt->rendered_drop_in == text) {
    return outcome(InstallAction::AlreadyInstalled);
  }
  return failure("managed Claude drop-in exists but its receipt does not prove this installation");
}

tl::expected<ManagedClaudeRemoval, AdminError> uninstall_managed_claude_hook(
    const ManagedClaudePaths& paths, bool dry_run) {
  return uninstall_managed_claude_hook(paths, dry_run, fs::real_file_system());
}

// Needs neither a working helper nor a settings tree free of conflicts, so the hook can be removed
// after its helper is gone. What may be deleted is decided by the receipt alone.
tl::expected<ManagedClaudeRemoval, AdminError> uninstall_managed_claude_hook(
    const ManagedClaudePaths& paths, bool dry_run, fs::FileSystem& files) {
  const auto drop_in = drop_in_path(paths);
  const auto outcome = [&](RemovalAction action) { return ManagedClaudeRemoval{drop_in, action}; };
  auto receipt = read_receipt(paths.receipt);
  if (!receipt) {
    // Without a receipt nothing can be shown to be ours, so the drop-in is not even looked at.
    if (receipt.error().missing) return outcome(RemovalAction::AlreadyAbsent);
    return failure(std::move(receipt.error().message));
  }
  // The text in a receipt for another path must not justify deleting the file at this one.
  if (!codex_managed::same_path(receipt->drop_in_path, drop_in)) {
    return failure("managed Claude receipt names an unexpected drop-in path");
  }
  if (auto refused = refuse_symlink(drop_in, "managed Claude drop-in"); !refused) {
    return tl::unexpected(refused.error());
  }
  auto content = read_optional_text(drop_in);
  if (!content) return failure("cannot read `" + display_path(drop_in) + "`: " + content.error());
  const auto remove_receipt = [&](const char* message) -> tl::expected<void, AdminError> {
    if (auto removed = files.remove(paths.receipt); !removed) {
      return failure(message + os_error_text(removed.error().code));
    }
    return {};
  };

  // The drop-in is already gone and only its receipt is left. A real run clears the receipt, and a
  // dry run gives the same answer without touching it.
  if (!*content) {
    if (dry_run) return outcome(RemovalAction::AlreadyAbsent);
    if (auto removed = remove_receipt("failed to remove stale managed Claude receipt: "); !removed) {
      return tl::unexpected(removed.error());
    }
    return outcome(RemovalAction::AlreadyAbsent);
  }
  // Compared with what was written then, not with a fresh rendering: the helper path
  // may have changed since, and the file is still ours.
  if (**content == receipt->rendered_drop_in) {
    if (dry_run) return outcome(RemovalAction::WouldRemove);
    // The drop-in goes first. If that fails, the receipt still proves ownership and the command
    // can be repeated; if only the receipt's removal fails, the next run finds no drop-in and
    // clears the stale receipt.
    if (auto removed = files.remove(drop_in); !removed) {
      return failure("failed to remove `" + display_path(drop_in) +
                     "`: " + os_error_text(removed.error().code));
    }
    if (auto removed = remove_receipt("failed to remove managed Claude receipt: "); !removed) {
      return tl::unexpected(removed.error());
    }
    return outcome(RemovalAction::Removed);
  }
  // Someone edited the drop-in, so it stays and only the receipt goes, which gives up ownership. A
  // later uninstall then reports AlreadyAbsent, and a later install refuses the file for as long
  // as it is there.
  if (dry_run) return outcome(RemovalAction::PreservedModified);
  if (auto removed = remove_receipt("failed to remove managed Claude receipt: "); !removed) {
    return tl::unexpected(removed.error());
  }
  return outcome(RemovalAction::PreservedModified);
}

}  // namespace ostrel::claude_managed_install
