// The diagnostics every review surface shares: the machine's protection state with its
// reason and repair steps, the health of the local audit database, and the doctor's
// synthetic self-test on a throwaway database. Nothing here prints.
//
// Single-threaded, except the temporary-name counter, which is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "model/config.hpp"
#include "review/command_error.hpp"

namespace ostrel::commands {

enum class ProtectionState { Protected, Degraded, NotConfigured, Prototype, Unsupported };

// "protected", "degraded", "not configured", "prototype", "unsupported".
std::string_view to_word(ProtectionState state);

struct ProtectionSnapshot {
  ProtectionState state = ProtectionState::NotConfigured;
  std::string summary;                    // one sentence saying why
  std::vector<std::string> repair_steps;  // in order; empty for "protected"

  friend bool operator==(const ProtectionSnapshot&, const ProtectionSnapshot&) = default;
};

struct AuditHealthSummary {
  std::string message;
  std::optional<std::string> permission_warning;  // from the store's open, when opened
  bool degraded_recorded = false;                 // some stored event has health "degraded"
  bool failed_recorded = false;                   // some stored event has health "failed"
  bool unreadable = false;  // the file exists but cannot be opened or summarised
  // The integrations whose newest reported action had no pre-tool decision: their
  // pre-tool hook is not being called (integration keys, e.g. "claude_code").
  std::vector<std::string> without_pre_tool_decisions;

  friend bool operator==(const AuditHealthSummary&, const AuditHealthSummary&) = default;
};

// A fixed value in the form of a code-hosting service's personal access token, which the
// secret redaction recognises: the self-tests check that it never reaches the store.
inline constexpr std::string_view kSampleAccessToken = "ghp_OstrelSelfTestSampleToken0000000";
static_assert(kSampleAccessToken.size() == 36);

// Counts the temporary databases of the doctor self-test and `self-test` in this
// process, so that two runs never share a name.
inline std::atomic<std::uint64_t> SELF_TEST_TEMP_SEQ{0};

// The protection state from the agents' hook settings, the policy, the audit health and
// the Claude Code and Codex tamper checks. Never fails. Not read-only: the tamper
// checks run on every call and may rewrite the fingerprint file and record a tamper
// event in the audit database.
ProtectionSnapshot build_protection_snapshot(const config::RuntimePaths& paths);

// The health of the audit database at `audit_db`. A missing file is reported, not
// created; an existing one is opened read-write (which migrates its schema). Never fails.
AuditHealthSummary summarize_audit_health(const std::filesystem::path& audit_db);

// The five steps of a first run: init, preview, install, verify, review.
std::vector<std::string> first_run_repair_steps();

// Why Claude Code protection is not live, by hook-settings status (0-5).
std::string describe_claude_setup_gap(std::uint8_t status);

// The repair steps for a Claude Code hook-settings status (0-5), ending with the
// uninstall note.
std::vector<std::string> repair_steps_for_claude_status(std::uint8_t status);

// Proves on a throwaway database (never the user's files) that the Claude Code hook
// path denies `rm -rf /`, stores it as a block, and redacts a credential before storing
// it. The four "… ok" lines, or the first failed check's error. The database and its
// side files are removed before returning.
tl::expected<std::string, CommandError> run_doctor_self_test();

// A fresh throwaway database path in the system temporary directory (TMPDIR, else
// /tmp): "{stem}-{nanoseconds}-{pid}-{counter}.db", the counter from SELF_TEST_TEMP_SEQ.
std::filesystem::path self_test_database_path(std::string_view stem);

// Removes the database and its -journal, -wal and -shm files; failures are ignored.
// REQUIRES: no connection to it is still open.
void remove_database_files(const std::filesystem::path& database);

// Whether the file's metadata can be read (following symbolic links).
bool metadata_readable(const std::filesystem::path& path);

}  // namespace ostrel::commands
