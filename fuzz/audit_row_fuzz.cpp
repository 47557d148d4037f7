// The audit row reader on arbitrary stored event JSON, and the re-redaction when an
// outcome is recorded: a row either fails to read with the reader's message or reads as
// exactly the event its JSON holds; recording an outcome stores the redacted texts, and
// recording one again changes nothing (redaction is its own fixed point).
#include <sqlite3.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "decision/audit.hpp"
#include "decision/redaction.hpp"
#include "decision/sqlite.hpp"
#include "fuzz_check.hpp"
#include "model/event.hpp"

namespace {

namespace audit = ostrel::audit;
namespace event = ostrel::event;
namespace sqlite = ostrel::sqlite;
namespace stdfs = std::filesystem;

constexpr std::string_view kRowId = "fuzz-row";

struct Store {
  stdfs::path dir;
  std::optional<audit::AuditStore> store;
  // A second connection to the file for planting rows no store would write.
  sqlite::Connection raw;

  Store() {
    std::string pattern = (stdfs::temp_directory_path() / "ostrel-fuzz-XXXXXX").string();
    OSTREL_FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
    dir = pattern;
    // Nothing here needs to survive a crash; the disk's syncs would dominate each run.
    auto opened = audit::AuditStore::open(dir / "audit.sqlite3", {.throwaway = true});
    OSTREL_FUZZ_CHECK(opened.has_value());
    store.emplace(std::move(*opened));
    auto connection =
        sqlite::Connection::open((dir / "audit.sqlite3").native(), SQLITE_OPEN_READWRITE, 5000);
    OSTREL_FUZZ_CHECK(connection.has_value());
    raw = std::move(*connection);
    OSTREL_FUZZ_CHECK(raw.execute_batch("PRAGMA synchronous=OFF; PRAGMA journal_mode=MEMORY;"));
    audit::AuditRecord row;
    row.event.event_id = std::string(kRowId);
    OSTREL_FUZZ_CHECK(store->insert_event(row).has_value());
  }
  ~Store() {
    raw = sqlite::Connection();
    store.reset();
    std::error_code ignored;
    stdfs::remove_all(dir, ignored);
  }
};

Store& instance() {
  static Store fixture;
  return fixture;
}

audit::AuditStore& store() { return *instance().store; }

std::optional<std::string> redacted(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return ostrel::redaction::redact_secrets(*text);
}

// The outcome update writes the row under the id its JSON holds, which may be another
// row than the one read; only the fixed row is kept between runs.
void drop_other_rows() {
  auto statement = instance().raw.prepare("DELETE FROM audit_events WHERE event_id != ?1");
  OSTREL_FUZZ_CHECK(statement.has_value());
  OSTREL_FUZZ_CHECK(statement->bind_text(1, kRowId).has_value());
  OSTREL_FUZZ_CHECK(statement->step().has_value());
}

void store_raw_json(std::string_view json) {
  auto statement = instance().raw.prepare(
      "UPDATE audit_events SET event_json = ?1, policy_decision = NULL, user_decision = NULL, "
      "outcome = NULL WHERE event_id = ?2");
  OSTREL_FUZZ_CHECK(statement.has_value());
  OSTREL_FUZZ_CHECK(statement->bind_text(1, json).has_value());
  OSTREL_FUZZ_CHECK(statement->bind_text(2, kRowId).has_value());
  OSTREL_FUZZ_CHECK(statement->step().has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  store_raw_json(json);
  const auto read = store().get_event(kRowId);
  const auto expected = event::from_json(json);
  if (!read) {
    OSTREL_FUZZ_CHECK(!expected.has_value());
    OSTREL_FUZZ_CHECK(!read.error().message.empty());
    return 0;
  }
  OSTREL_FUZZ_CHECK(expected.has_value());
  OSTREL_FUZZ_CHECK(read->has_value());
  OSTREL_FUZZ_CHECK((*read)->event == *expected);

  // Rows the update leaves alone (denied, blocked, already failed) keep their texts.
  const event::CanonicalEvent& before = (*read)->event;
  const bool settled = before.user_decision == event::UserDecision::Denied ||
                       before.outcome == event::Outcome::Blocked ||
                       before.outcome == event::Outcome::Failed ||
                       before.policy_decision == event::PolicyDecision::Block;
  const auto updated = store().update_outcome_if_present(kRowId, event::Outcome::Executed);
  if (!updated) return 0;  // an event the writer refuses (texts that are not UTF-8)
  OSTREL_FUZZ_CHECK(*updated);
  const std::string id = before.event_id;
  const auto once = store().get_event(settled ? std::string(kRowId) : id);
  OSTREL_FUZZ_CHECK(once && once->has_value());
  const event::CanonicalEvent& after = (*once)->event;
  if (settled) {
    OSTREL_FUZZ_CHECK(after == before);
    return 0;
  }
  struct Cleanup {
    ~Cleanup() { drop_other_rows(); }
  } cleanup;
  OSTREL_FUZZ_CHECK(after.outcome == event::Outcome::Executed);
  OSTREL_FUZZ_CHECK(after.target == redacted(before.target));
  OSTREL_FUZZ_CHECK(after.decision_reason == redacted(before.decision_reason));
  OSTREL_FUZZ_CHECK(after.arguments_summary == redacted(before.arguments_summary));

  OSTREL_FUZZ_CHECK(store().update_outcome_if_present(id, event::Outcome::Executed));
  const auto twice = store().get_event(id);
  OSTREL_FUZZ_CHECK(twice && twice->has_value());
  OSTREL_FUZZ_CHECK(**twice == **once);
  return 0;
}
