/*
 * Answers the viewer's audit requests as JSON text: the filtered event list, one event with its
 * receipt, and the summary with trend and insights. Each loader opens the database through
 * open_viewer_audit_store; when that fails, the list and the summary still answer, with
 * audit_available false and a message, while the detail returns an error. List items are turned
 * into text while the search runs, and the rest of that document is written around them. Elsewhere
 * the objects are nlohmann::json values, whose default map keeps keys sorted.
 */
#include "review/viewer_audit.hpp"

#include <cstdint>
#include <vector>

#include "model/stored_time.hpp"
#include "model/text.hpp"
#include "review/audit_statistics.hpp"
#include "review/diagnostics.hpp"
#include "review/event_review.hpp"
#include "review/receipt.hpp"

namespace ostrel::viewer {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxSearchCharacters = 256;

constexpr const char* kNoDatabaseMessage =
    "audit database not created yet; run a guarded agent session or `ostrel demo all`";
constexpr const char* kNoEventsMessage =
    "no audit events matched the current filters; run a guarded Claude Code session or "
    "`ostrel demo all` to create local audit records";
constexpr const char* kNoEventsGuidance =
    "Generate events with Claude Code after `ostrel install claude-code`, or run `ostrel demo "
    "all` against your configured audit database.";
constexpr const char* kScopeNote =
    "Local audit records for supported integrations only; not whole-machine or "
    "unsupported-agent activity.";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The text must already be known to hold digits only, as nothing is checked here. "2024" builds up
// as 2, 20, 202, 2024; the callers pass at most four digits, so the value cannot overflow.
unsigned digits(std::string_view text) {
  unsigned value = 0;
  for (char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
  return value;
}

bool is_leap_year(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12, because it indexes the table after one is subtracted.
// parse_viewer_date_param tests the month first, and short-circuit evaluation keeps a bad one from
// getting here. February has 29 days in 2024 and 2000, but 28 in 1900.
unsigned days_in_month(unsigned year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Unicode scalar values in valid UTF-8: every byte that is not a continuation byte.
std::size_t character_count(std::string_view text) {
  // Continuation bytes look like 10xxxxxx, so the mask leaves 0x80 for them. A two-byte letter
  // such as 0xC3 0xA9 adds one for its first byte and nothing for its second.
  std::size_t count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

json optional_text(const std::optional<std::string>& value) {
  return value ? json(*value) : json(nullptr);
}

// Echoes the filters in force. Each key is present even when its filter is unset, with null as the
// value, so the object has the same shape for every request.
json filters_json(const event_review::EventReviewFilter& filter, const ViewerDateRange& range,
                  const std::optional<std::string>& search) {
  return {
      {"decision", filter.decision ? json(event::to_word(*filter.decision)) : json(nullptr)},
      {"from", optional_text(range.from)},
      {"health", filter.health ? json(event::to_word(*filter.health)) : json(nullptr)},
      {"integration", optional_text(filter.integration)},
      {"limit", filter.limit},
      {"q", optional_text(search)},
      {"session", optional_text(filter.session)},
      {"to", optional_text(range.to)},
  };
}

// Compact JSON; throws json::exception for text that is not valid UTF-8.
std::string dump_strict(const json& value) { return value.dump(); }

// Bytes that are not valid UTF-8 become the replacement character instead of an exception, so
// error messages and echoed query values can be written whatever they contain. The -1 asks for
// compact output without line breaks.
std::string dump_lenient(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A database that cannot be opened yields a successful result with an empty event list; the reason
// travels in the message, not in a ViewerDataError.
std::string unavailable_events_document(const json& filters, const std::string& message) {
  return dump_lenient({{"audit_available", false},
                       {"events", json::array()},
                       {"filters", filters},
                       {"message", message}});
}

ViewerDataError read_failure(std::string_view detail) {
  return ViewerDataError::audit_unavailable("failed to read audit events (" + std::string(detail) +
                                            ")");
}

// The text "failed to summarize audit {what} ({})" around `message`, unless the
// message already carries that prefix.
std::string summary_failure(std::string_view what, const std::string& message) {
  // With "trend" and the message "disk error" the result is "failed to summarize audit trend (disk
  // error)". A message that already starts with "failed to summarize audit trend (" comes back
  // unchanged, which avoids nesting the prefix.
  const std::string prefix = "failed to summarize audit " + std::string(what) + " (";
  if (message.starts_with(prefix)) return message;
  return prefix + message + ")";
}

audit::EventSearch event_search(const event_review::EventReviewFilter& filter,
                                const ViewerDateRange& range,
                                const std::optional<std::string>& search) {
  audit::EventSearch query;
  // The braces fill the fields by position, so this order has to follow the declaration order of
  // the search's filter type.
  query.filter = {filter.decision, filter.health, filter.session, filter.integration};
  query.from_day = range.from;
  query.to_day = range.to;
  query.text = search;
  query.limit = filter.limit;
  return query;
}

// Runs the search on a read-only store of its own and writes each matching event as a
// list item into `items` ("[...]"), one at a time, so that a huge limit costs the
// answer's bytes and no more. Returns the number of items written.
tl::expected<std::size_t, ViewerDataError> write_event_items(
    const std::filesystem::path& audit_db, const audit::EventSearch& search, std::string& items,
    std::vector<audit::UnreadableRow>& unreadable) {
  // A store that cannot write: "audit database unreadable ({})" on failure.
  auto store = appapi::open_read_only_store(audit_db);
  if (!store) return tl::unexpected(ViewerDataError::audit_unavailable(store.error().message));
  items = "[";
  std::size_t count = 0;
  // The callback cannot return an error of its own, so it leaves an encoding failure here and
  // returns false; the failure is picked up once the search has ended.
  std::optional<ViewerDataError> encoding;
  auto searched = store->search_events(
      search,
      [&](const audit::AuditRecord& record) {
        const auto listed = event_review::event_list_item(record);
        json item(event_review::to_json(listed));  // re-keyed in ascending order
        item["timestamp_utc"] = config::humanize_stored_timestamp(listed.timestamp);
        try {
          // The item is encoded into a temporary before the comma is added, so a throw leaves the
          // list text as it was.
          std::string text = dump_strict(item);
          if (count > 0) items += ',';
          items += text;
        } catch (const json::exception& error) {
          encoding = ViewerDataError::audit_unavailable("failed to encode audit events (" +
                                                        std::string(error.what()) + ")");
          return false;
        }
        ++count;
        return true;
      },
      unreadable);
  // A failed search takes precedence over an encoding failure. The closing bracket is added only
  // after both checks, so the text is a complete array only when a count is returned.
  if (!searched) return tl::unexpected(read_failure(searched.error().message));
  if (encoding) return tl::unexpected(std::move(*encoding));
  items += ']';
  return count;
}

}  // namespace

tl::expected<audit::AuditStore, ViewerDataError> open_viewer_audit_store(
    const std::filesystem::path& audit_db) {
  // Tested before the open, so that a path without readable metadata gets the hint on how to
  // create a database instead of an open error.
  if (!commands::metadata_readable(audit_db)) {
    return tl::unexpected(ViewerDataError::audit_unavailable(kNoDatabaseMessage));
  }
  auto store = audit::AuditStore::open(audit_db);
  if (!store) {
    return tl::unexpected(ViewerDataError::audit_unavailable("audit database unreadable (" +
                                                             store.error().message + ")"));
  }
  return std::move(*store);
}

// Accepts real calendar days only and returns the text unchanged: 2024-02-29 passes, while
// 2023-02-29 and 2024-2-9 are refused.
tl::expected<std::string, std::string> parse_viewer_date_param(std::string_view name,
                                                               std::string_view value) {
  const auto invalid = [&] {
    return tl::unexpected("invalid " + std::string(name) + " date `" + std::string(value) +
                          "`; expected YYYY-MM-DD");
  };
  // The length has to be tested first, since the fixed positions read here and below go up to
  // index 9.
  if (value.size() != 10 || value[4] != '-' || value[7] != '-') return invalid();
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!is_digit(value[i])) return invalid();
  }
  const unsigned year = digits(value.substr(0, 4));
  const unsigned month = digits(value.substr(5, 2));
  const unsigned day = digits(value.substr(8, 2));
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return invalid();
  return std::string(value);
}

// Checks the dates, the search text and the other filters before it touches the database, so a bad
// request is reported even when no database exists. The query is a copy because from, to and q are
// erased once handled, and the filter parser gets only what is left.
JsonResult load_viewer_events_json(const std::filesystem::path& audit_db, QueryMap query) {
  ViewerDateRange range;
  for (const char* name : {"from", "to"}) {
    // An absent key leaves that end of the range open. A key with an empty value is not absent and
    // fails the date check.
    const auto found = query.find(name);
    if (found == query.end()) continue;
    auto day = parse_viewer_date_param(name, found->second);
    if (!day) return tl::unexpected(ViewerDataError::bad_request(day.error()));
    (std::string_view(name) == "from" ? range.from : range.to) = std::move(*day);
    query.erase(found);
  }
  // Both texts have the fixed YYYY-MM-DD form, so comparing them as strings compares the dates.
  // Equal days pass.
  if (range.from && range.to && *range.from > *range.to) {
    return tl::unexpected(ViewerDataError::bad_request("invalid date range: from `" + *range.from +
                                                       "` is after to `" + *range.to + "`"));
  }
  std::optional<std::string> search;
  if (const auto found = query.find("q"); found != query.end()) {
    // The view points into the map entry, so the text has to be copied into the search before that
    // entry is erased. The limit applies after trimming and counts characters: 256 two-byte
    // letters pass although they take 512 bytes. A blank search counts as none.
    const std::string_view trimmed = text::trim(found->second);
    if (character_count(trimmed) > kMaxSearchCharacters) {
      return tl::unexpected(ViewerDataError::bad_request("search text too long; expected at most " +
                                                         std::to_string(kMaxSearchCharacters) +
                                                         " characters"));
    }
    if (!trimmed.empty()) search = std::string(trimmed);
    query.erase(found);
  }
  auto filter = event_review::event_review_filter_from_viewer_query(query);
  if (!filter) return tl::unexpected(ViewerDataError::bad_request(filter.error()));
  // One answer is built whole in memory before it is sent: a larger limit gets the
  // newest kMaxViewerEventLimit, and the filters object says so.
  filter->limit = std::min<std::size_t>(filter->limit, kMaxViewerEventLimit);
  const json filters = filters_json(*filter, range, search);

  // Opened for what its open checks and reports; the search reads on a store of its own.
  auto store = open_viewer_audit_store(audit_db);
  if (!store) return unavailable_events_document(filters, store.error().message);

  std::string items;
  std::vector<audit::UnreadableRow> unreadable;
  auto count = write_event_items(audit_db, event_search(*filter, range, search), items, unreadable);
  if (!count) return tl::unexpected(count.error());
  // Rows left out are named in the message, which is otherwise null beside events.
  std::optional<std::string> skipped;
  // Several rows are joined with "; ", so two texts a and b become "a; b".
  for (const auto& row : unreadable) {
    skipped = skipped ? *skipped + "; " : std::string();
    *skipped += event_review::unreadable_row_text(row);
  }

  // Keys in ascending order, as a value tree would write them; the items are already text.
  const bool empty = *count == 0;
  // No map sorts these keys, so a new one has to be inserted at its alphabetical place by hand.
  std::string document = "{\"audit_available\":true,\"empty_guidance\":";
  document += empty ? dump_lenient(kNoEventsGuidance) : "null";
  document += ",\"events\":";
  document += items;
  document += ",\"filters\":";
  document += dump_lenient(filters);
  document += ",\"message\":";
  // Skipped rows win over the no-events text. When no event was listed but rows were left out, the
  // message names those rows and the guidance is still filled in.
  document += skipped ? dump_lenient(*skipped) : empty ? dump_lenient(kNoEventsMessage) : "null";
  document += '}';
  return document;
}

JsonResult load_viewer_event_detail_json(const std::filesystem::path& audit_db,
                                         std::string_view event_id) {
  auto store = open_viewer_audit_store(audit_db);
  if (!store) return tl::unexpected(store.error());
  auto record = store->get_event(event_id);
  if (!record) {
    return tl::unexpected(ViewerDataError::audit_unavailable("failed to read audit event (" +
                                                             record.error().message + ")"));
  }
  // The result is an optional inside an expected: the test above catches a failed read, this one
  // an id that has no record.
  if (!*record) {
    return tl::unexpected(
        ViewerDataError::not_found("no audit event found with id `" + std::string(event_id) + "`"));
  }
  const auto detail = event_review::event_detail_record(**record);
  json event(event_review::to_json(detail));  // re-keyed in ascending order
  event["timestamp_utc"] = config::humanize_stored_timestamp(detail.timestamp);
  // Invalid UTF-8 in a stored text makes the whole answer an error, with no replacement
  // characters. The receipt repeats such texts unescaped and goes through the same strict dump.
  try {
    return dump_strict(
        {{"event", std::move(event)}, {"receipt_text", appapi::render_receipt_text(detail)}});
  } catch (const json::exception& error) {
    return tl::unexpected(ViewerDataError::audit_unavailable("failed to encode audit event (" +
                                                             std::string(error.what()) + ")"));
  }
}

json audit_summary_json(const audit::AuditSummary& summary) {
  // nlohmann::json reads a brace list as an object only if each element is a pair that starts with
  // a string; an entry of another shape would turn that level into an array.
  return {
      {"by_decision",
       {{"allow", summary.allow},
        {"ask", summary.ask},
        {"block", summary.block},
        {"log", summary.log},
        {"no_decision", summary.no_decision}}},
      {"by_health",
       {{"degraded", summary.degraded}, {"failed", summary.failed}, {"healthy", summary.healthy}}},
      {"total", summary.total},
  };
}

// Used when the database cannot be opened, so that the trend key still holds an object with an
// empty day list.
json empty_trend_json() {
  return {{"days", json::array()}, {"timezone", "UTC"}, {"window_days", 14}};
}

json empty_insights_json() { return {{"rules", json::array()}, {"targets", json::array()}}; }

// The counts and the statistics are read one after the other over separate connections, so an
// event recorded in between can be in the trend and yet missing from the total.
JsonResult load_viewer_audit_summary_json(const config::RuntimePaths& paths) {
  // Declared outside the block so that the counts outlive the store they are read from.
  audit::AuditSummary counts;
  {
    auto store = open_viewer_audit_store(paths.audit_db);
    if (!store) {
      return dump_lenient({{"audit_available", false},
                           {"insights", empty_insights_json()},
                           {"message", store.error().message},
                           {"summary", audit_summary_json({})},
                           {"trend", empty_trend_json()}});
    }
    auto summarized = store->summarize_events();
    if (!summarized) {
      return tl::unexpected(ViewerDataError::audit_unavailable("failed to summarize audit (" +
                                                               summarized.error().message + ")"));
    }
    counts = *summarized;
  }  // the store is closed before the statistics open their own connections
  // A failure here also drops the counts already read: the caller gets the full summary or an
  // error, not a part of it.
  auto statistics = appapi::load_audit_statistics(paths);
  if (!statistics) {
    return tl::unexpected(ViewerDataError::audit_unavailable(
        summary_failure(statistics.error().part, statistics.error().error.message)));
  }
  // Re-keyed in ascending order, as every viewer document is.
  return dump_lenient({{"audit_available", true},
                       {"insights", json(appapi::to_json(statistics->insights))},
                       {"scope_note", kScopeNote},
                       {"summary", audit_summary_json(counts)},
                       {"trend", json(appapi::to_json(statistics->trend))}});
}

}  // namespace ostrel::viewer
