#include <limits>
#include <string>
#include <vector>

#include "decision/audit.hpp"
#include "decision/audit_sqlite.hpp"

// Reading many records for the review surfaces: the export's pages and the viewer's search.
namespace ostrel::audit {
namespace {

// Rows read in one read transaction: enough to pay the lock once for many rows, few
// enough that a page's records are handed on quickly and the hooks' writes wait briefly.
constexpr std::int64_t kExportPageRows = 64;
// The page query selects the record's columns, then the rowid.
constexpr int kExportRowidColumn = kRecordColumnCount;

// A stored timestamp as a UTC day: digits only are Unix seconds, anything else goes to
// SQLite's own date parser (which may give no day at all).
constexpr const char* kDayExpression =
    "CASE WHEN timestamp NOT GLOB '*[^0-9]*' THEN date(timestamp, 'unixepoch') ELSE "
    "date(timestamp) END";

// "%{text}%" with "%", "_" and "\" escaped for LIKE ... ESCAPE '\'.
std::string search_like_pattern(std::string_view text) {
  std::string pattern = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

// The SELECT of matching records, newest first, and the values bound to it in order.
struct SearchStatement {
  std::string sql;
  std::vector<std::string> texts;
  std::int64_t limit = 1;
};

SearchStatement search_statement(const EventSearch& search) {
  const EventFilter& filter = search.filter;
  SearchStatement query{
      "SELECT " + std::string(kRecordColumns) + " FROM audit_events WHERE 1 = 1", {}, 1};
  if (search.from_day) {
    query.sql += std::string(" AND ") + kDayExpression + " >= ?";
    query.texts.push_back(*search.from_day);
  }
  if (search.to_day) {
    query.sql += std::string(" AND ") + kDayExpression + " <= ?";
    query.texts.push_back(*search.to_day);
  }
  if (search.text) {
    query.sql += " AND (action_type LIKE ? ESCAPE '\\' OR target LIKE ? ESCAPE '\\')";
    query.texts.push_back(search_like_pattern(*search.text));
    query.texts.push_back(search_like_pattern(*search.text));
  }
  if (filter.decision) {
    query.sql += " AND policy_decision = ?";
    query.texts.emplace_back(event::to_word(*filter.decision));
  }
  if (filter.health) {
    query.sql += " AND health_state = ?";
    query.texts.emplace_back(event::to_word(*filter.health));
  }
  if (filter.session_id) {
    query.sql += " AND session_id = ?";
    query.texts.push_back(*filter.session_id);
  }
  if (filter.integration) {
    query.sql += " AND integration = ?";
    query.texts.push_back(*filter.integration);
  }
  query.sql += " ORDER BY rowid DESC LIMIT ?";
  // SQLite takes a signed count, and more rows than INT64_MAX cannot exist, so larger
  // limits saturate.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::uint64_t limit = search.limit == 0 ? 1 : search.limit;
  query.limit = static_cast<std::int64_t>(limit > kMax ? kMax : limit);
  return query;
}

}  // namespace

// Each page is one statement, so the file lock and the journal check are paid once a
// page instead of once a row, and the lock goes when the statement is reset, before
// page_read runs.
tl::expected<void, AuditError> AuditStore::read_all_in_pages(
    const std::function<void(const AuditRecord&)>& each, const std::function<void()>& page_read,
    std::vector<UnreadableRow>& unreadable) {
  auto page = connection_.prepare("SELECT " + std::string(kRecordColumns) +
                                  ", rowid FROM audit_events WHERE rowid > ?1 "
                                  "ORDER BY rowid LIMIT ?2");
  if (!page) return from_sqlite(page.error());
  std::int64_t after = std::numeric_limits<std::int64_t>::min();
  for (;;) {
    page->reset();
    AUDIT_TRY(page->bind_int64(1, after));
    AUDIT_TRY(page->bind_int64(2, kExportPageRows));
    bool any = false;
    for (;;) {
      auto row = page->step();
      if (!row) {
        page->reset();
        return from_sqlite(row.error());
      }
      if (!*row) break;
      any = true;
      after = page->column_int64(kExportRowidColumn);
      auto record = record_from_row(*page);
      if (!record) {
        unreadable.push_back(unreadable_row(*page, record.error()));
        continue;
      }
      each(*record);
    }
    page->reset();
    if (!any) return {};
    page_read();
  }
}

tl::expected<void, AuditError> AuditStore::search_events(
    const EventSearch& search, const std::function<bool(const AuditRecord&)>& each,
    std::vector<UnreadableRow>& unreadable) {
  const SearchStatement query = search_statement(search);
  auto statement = connection_.prepare(query.sql);
  if (!statement) return from_sqlite(statement.error());
  int index = 1;
  for (const std::string& text : query.texts) AUDIT_TRY(statement->bind_text(index++, text));
  AUDIT_TRY(statement->bind_int64(index, query.limit));
  for (;;) {
    auto row = statement->step();
    if (!row) return from_sqlite(row.error());
    if (!*row) return {};
    // The records come with the search itself: a lookup by id per row would cost each
    // one a walk of the id index.
    auto record = record_from_row(*statement);
    if (!record) {
      unreadable.push_back(unreadable_row(*statement, record.error()));
      continue;
    }
    if (!each(*record)) return {};
  }
}

}  // namespace ostrel::audit
