// The activation preview: every system path activation touches, what it would do to each
// system file and why, the SHA-256 digests of the user's agent files it promises to leave
// alone, the isolated conformance results, and the blockers that forbid activation.
// Building it changes nothing; its compact JSON form exists only to be hashed into the
// activation receipt.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "admin/admin_error.hpp"
#include "admin/claude_managed_install.hpp"
#include "integrations/codex_managed.hpp"

namespace ostrel::activation_preflight {

using admin::AdminError;

struct ActivationPreflightPaths {
  codex_managed::CodexManagedPaths codex;
  claude_managed_install::ManagedClaudePaths claude;
  std::filesystem::path service_unit;
  std::filesystem::path daemon_executable;
  std::filesystem::path activation_helper;  // the packaged main executable
  std::filesystem::path state_dir;
  std::filesystem::path runtime_dir;
  std::filesystem::path home;  // the invoking user's home directory
  // The invoking user: only their own files below the home are hashed. Root in the
  // machines tests build; the broker sets Polkit's user.
  uid_t user = 0;

  // The system paths around the given home directory.
  static ActivationPreflightPaths production(const std::filesystem::path& home);
  // The production paths with `root` in place of "/" (tests); `home` is taken as given.
  static ActivationPreflightPaths under(const std::filesystem::path& root,
                                        const std::filesystem::path& home);
};

inline constexpr std::string_view kServiceName = "ostreld.service";

struct PreservationHash {
  std::string path;
  std::string sha256;

  friend bool operator==(const PreservationHash&, const PreservationHash&) = default;
};

struct ClientDiscovery {
  std::string client;  // "codex" or "claude-code"
  bool installed = false;
  std::optional<std::string> version;
  std::vector<PreservationHash> preservation_hashes;

  friend bool operator==(const ClientDiscovery&, const ClientDiscovery&) = default;
};

enum class SystemFileChange { Create, StructuralEdit, Conflict, Untouched };

// "create", "structural_edit", "conflict", "untouched".
std::string_view to_word(SystemFileChange change);

struct SystemFilePreview {
  std::filesystem::path path;
  SystemFileChange change = SystemFileChange::Untouched;
  std::string reason;

  friend bool operator==(const SystemFilePreview&, const SystemFilePreview&) = default;
};

struct Conformance {
  bool codex = false;
  bool claude_code = false;

  friend bool operator==(const Conformance&, const Conformance&) = default;
};

struct ActivationPreflight {
  std::uint32_t schema_version = 1;
  std::string service;
  std::filesystem::path service_unit;
  std::vector<std::filesystem::path> data_paths;
  std::vector<ClientDiscovery> clients;
  std::vector<SystemFilePreview> system_files;
  std::string rollback_source;
  Conformance conformance;
  bool activation_offered = false;
  std::vector<std::string> blockers;

  friend bool operator==(const ActivationPreflight&, const ActivationPreflight&) = default;
};

// Builds the preview; never fails: every problem becomes a conflict row and a blocker.
// Reads system files and the user's agent files; the only Codex operations are its
// status and, when it is absent, a dry-run install.
ActivationPreflight discover_activation_preflight(const ActivationPreflightPaths& paths,
                                                  bool codex_passed, bool claude_passed,
                                                  const std::optional<std::string>& codex_version,
                                                  const std::optional<std::string>& claude_version);

// Largest user file whose digest activation takes; a larger one is left out.
inline constexpr std::uint64_t kMaxPreservedFileBytes = 64ull << 20;

// One client's record: the SHA-256 of each of its files under `home` that is a regular
// file of `user` reached without a symbolic link below the home (links, FIFOs, others'
// files, unreadable files and files over kMaxPreservedFileBytes are left out silently).
ClientDiscovery discover_client(std::string_view client, const std::filesystem::path& home,
                                uid_t user, const std::optional<std::string>& version,
                                std::string_view first_file, std::string_view second_file);

// A package-owned file: untouched when it is a regular file itself that only root may
// change, on a path only root may change; else conflict with the blocker
// "required package-owned file is unavailable: {path}" (not a regular file) or
// "untrusted package-owned file `{path}`: {why}" appended.
SystemFilePreview packaged_file_preview(const std::filesystem::path& path, std::string reason,
                                        std::vector<std::string>& blockers);

// The directories the managed files are written in, each once, in file order.
std::vector<std::filesystem::path> managed_directories(const ActivationPreflightPaths& paths);

// "untrusted managed directory `{dir}`: {why}" for each managed directory that is not
// root's without group or other write, whose path holds a link, or that stands on a path
// another user may change; a missing directory passes when its existing ancestors do.
std::vector<std::string> untrusted_managed_directories(const ActivationPreflightPaths& paths);

// The compact JSON form (keys in field order, no white space); fails with "path contains
// invalid UTF-8 characters" for a path that is not UTF-8.
tl::expected<std::string, AdminError> serialize_preflight(const ActivationPreflight& preview);

}  // namespace ostrel::activation_preflight
