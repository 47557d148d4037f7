/*
 * Checks the loaders that turn the audit database into JSON text for the viewer: the event list,
 * the detail of one event and the summary. Tests write rows through the fixture's store helper,
 * then call a loader with the database path, or with all the paths for the summary, and parse the
 * text it returns. Query parameters are validated before the database matters, and bad ones come
 * back as errors. A missing or unreadable database is reported inside the list and summary
 * documents, but as an error for the detail. Rows are listed in reverse order of storage, so the
 * order of store calls decides the expected ids.
 */
#include "review/viewer_audit.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/raw_database.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::viewer {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Expected word for word in the list and summary documents as well as in the detail error.
constexpr const char* kNoDatabase =
    "audit database not created yet; run a guarded agent session or `ostrel demo all`";

// Gives each test its own temporary root and paths into it. The database does not exist until a
// test first calls store.
class ViewerAuditTest : public ::testing::Test {
 protected:
  // Only path values are set and no directory is made, which lets a test check that reading leaves
  // the state directory uncreated.
  ViewerAuditTest() {
    paths.executable = "/usr/bin/ostrel";
    paths.config_dir = root / "config";
    paths.config_file = root / "config" / "config.toml";
    paths.policy_file = root / "config" / "policy.toml";
    paths.audit_db = root / "state" / "audit.sqlite3";
  }

  // Stores one event per call, in insertion order; `n` keeps ids apart.
  void store(const std::string& id, const std::string& timestamp, event::ActionType action,
             std::optional<std::string> target,
             std::optional<event::PolicyDecision> decision = event::PolicyDecision::Log,
             const std::string& session = "s1", const std::string& integration = "claude_code") {
    // Created here rather than in the constructor, so that tests which store nothing start without
    // the directory.
    std::filesystem::create_directories(paths.audit_db.parent_path());
    auto opened = audit::AuditStore::open(paths.audit_db);
    // A failed ASSERT returns from this helper only; the calling test runs on and would then fail
    // on the missing row.
    ASSERT_TRUE(opened) << opened.error().message;
    audit::AuditRecord r;
    r.event.event_id = id;
    r.event.timestamp = timestamp;
    r.event.agent_kind = "claude_code";
    r.event.integration = integration;
    r.event.session_id = session;
    r.event.workspace = "/w";
    r.event.action_type = action;
    r.event.target = std::move(target);
    r.event.policy_decision = decision;
    // Blocked events carry a rule id, which the receipt and the rule insights are later checked
    // for.
    if (decision == event::PolicyDecision::Block) r.event.policy_rule_ids = {"block-rm"};
    ASSERT_TRUE(opened->insert_event(r));
  }

  // Loads the list and hands it back parsed, after checking its exact spelling. On an error it
  // records a failure and returns null, since ASSERT cannot be used in a function that returns a
  // value.
  json events(const QueryMap& query) {
    auto body = load_viewer_events_json(paths.audit_db, query);
    EXPECT_TRUE(body) << body.error().message;
    if (!body) return nullptr;
    // The streamed text is byte for byte what a value tree would have written.
    const json parsed = json::parse(*body);
    // A dumped json value has sorted keys and no whitespace, so the loader has to write its keys
    // in that order too.
    EXPECT_EQ(parsed.dump(), *body);
    return parsed;
  }

  std::vector<std::string> event_ids(const QueryMap& query) {
    std::vector<std::string> ids;
    // Held in a named variable because looping directly over a member of the returned temporary
    // would leave the loop with a dangling reference.
    const json document = events(query);
    for (const json& item : document["events"]) ids.push_back(item["event_id"]);
    return ids;
  }

  testing::TempDir root;
  config::RuntimePaths paths;
};

TEST_F(ViewerAuditTest, MissingDatabaseIsReportedInsideTheDocumentsAndNeverCreated) {
  // The result is dereferenced as a success: a missing database still yields a full document, with
  // the filters echoed as null and the default limit of 20.
  EXPECT_EQ(*load_viewer_events_json(paths.audit_db, {}),
            std::string(R"({"audit_available":false,"events":[],"filters":{"decision":null,)") +
                R"("from":null,"health":null,"integration":null,"limit":20,"q":null,)" +
                R"("session":null,"to":null},"message":")" + kNoDatabase + R"("})");
  EXPECT_EQ(*load_viewer_audit_summary_json(paths),
            std::string(R"({"audit_available":false,"insights":{"rules":[],"targets":[]},)") +
                R"("message":")" + kNoDatabase + R"(","summary":{"by_decision":{"allow":0,)" +
                R"("ask":0,"block":0,"log":0,"no_decision":0},"by_health":{"degraded":0,)" +
                R"("failed":0,"healthy":0},"total":0},)" +
                R"("trend":{"days":[],"timezone":"UTC","window_days":14}})");
  // The detail has no empty form to carry the message, so the same text arrives as an error.
  EXPECT_EQ(load_viewer_event_detail_json(paths.audit_db, "x").error(),
            ViewerDataError::audit_unavailable(kNoDatabase));
  // Checks the parent directory, which covers the database file as well.
  EXPECT_FALSE(std::filesystem::exists(paths.audit_db.parent_path()));
}

TEST_F(ViewerAuditTest, UnreadableDatabase) {
  // Something exists at the path but cannot be opened as a database, so the answer must be
  // "unreadable" and not "not created yet".
  std::filesystem::create_directories(paths.audit_db);  // a directory where the file should be
  const json list = events({});
  EXPECT_EQ(list["audit_available"], false);
  EXPECT_THAT(list["message"].get<std::string>(), StartsWith("audit database unreadable ("));
  const auto detail = load_viewer_event_detail_json(paths.audit_db, "x");
  EXPECT_EQ(detail.error().status, 503);
  EXPECT_THAT(detail.error().message, StartsWith("audit database unreadable ("));
  EXPECT_EQ(json::parse(*load_viewer_audit_summary_json(paths))["audit_available"], false);
}

TEST(ViewerDateParam, CalendarDaysOnly) {
  struct Case {
    const char* value;
    bool valid;
  };
  // Leap years follow the full rule: 2000 is divisible by 400 and has a 29 February, while 1900 is
  // divisible by 100 only and has none. The malformed values include "+024-01-01", which has the
  // right length and would pass a number parser that accepts a sign.
  const Case cases[] = {
      {"2024-02-29", true},   {"2000-02-29", true},  {"0000-02-29", true},  {"2024-12-31", true},
      {"2024-04-30", true},   {"2023-02-29", false}, {"1900-02-29", false}, {"2024-13-01", false},
      {"2024-00-10", false},  {"2024-04-31", false}, {"2024-01-00", false}, {"2024-1-01", false},
      {"2024-01-011", false}, {"2024/01/01", false}, {"+024-01-01", false}, {"", false},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_viewer_date_param("from", c.value);
    EXPECT_EQ(parsed.has_value(), c.valid) << c.value;
    if (!c.valid) {
      // The message repeats the parameter name and the value exactly as given, even when it is
      // empty.
      EXPECT_EQ(parsed.error(),
                "invalid from date `" + std::string(c.value) + "`; expected YYYY-MM-DD");
    }
  }
}

TEST_F(ViewerAuditTest, BadParametersAreRefusedInOrderBeforeTheDatabase) {
  store("e1", "1714564800", event::ActionType::ShellCommand, "ls");
  // One character over the limit of 256.
  const std::string long_text(257, 'x');
  // 256 characters in 512 bytes; its acceptance below shows that the limit counts characters and
  // not bytes.
  std::string two_byte;
  for (int i = 0; i < 256; ++i) two_byte += "\xC3\xA9";
  struct Case {
    QueryMap query;
    std::string message;  // empty: accepted
  };
  // Rows with two faults fix the order of checks: from, to, their range, the length of q,
  // decision, and only then unknown names, so "zeta" loses to a bad decision. Equal from and to
  // dates are a valid range of one day. The padded q is 259 characters long but passes, because
  // surrounding whitespace is not counted. Decision values are case-sensitive.
  const Case cases[] = {
      {{{"from", "2024-13-01"}, {"to", "bad"}},
       "invalid from date `2024-13-01`; expected YYYY-MM-DD"},
      {{{"to", "2024-1-1"}}, "invalid to date `2024-1-1`; expected YYYY-MM-DD"},
      {{{"from", "2024-05-02"}, {"to", "2024-05-01"}, {"q", long_text}},
       "invalid date range: from `2024-05-02` is after to `2024-05-01`"},
      {{{"from", "2024-05-01"}, {"to", "2024-05-01"}}, ""},
      {{{"q", long_text}, {"decision", "Block"}},
       "search text too long; expected at most 256 characters"},
      {{{"q", "  " + std::string(256, 'x') + "\t"}}, ""},
      {{{"q", two_byte}}, ""},
      {{{"decision", "Block"}}, "unknown decision filter `Block`; expected allow|log|ask|block"},
      {{{"zeta", "1"}, {"decision", "nope"}},
       "unknown decision filter `nope`; expected allow|log|ask|block"},
      {{{"limit", "0"}}, "invalid limit `0`"},
      {{{"limit", "-1"}}, "invalid limit `-1`"},
      {{{"page", "2"}}, "unknown events filter `page`"},
  };
  for (const Case& c : cases) {
    const auto body = load_viewer_events_json(paths.audit_db, c.query);
    if (c.message.empty()) {
      EXPECT_TRUE(body) << body.error().message;
    } else {
      // Stops here on an unexpected success, since reading error() from a result that holds a
      // value is not allowed.
      ASSERT_FALSE(body) << *body;
      EXPECT_EQ(body.error(), ViewerDataError::bad_request(c.message));
    }
  }
}

TEST_F(ViewerAuditTest, ListsNewestFirstWithTheFixedTextsAndTheFilters) {
  using event::ActionType;
  store("e1", "1714564800", ActionType::ShellCommand, "ls -la");                 // 2024-05-01
  // The offset moves this event to another day: 23:30 at -02:00 is 01:30 UTC on the next date.
  store("e2", "2024-05-02T23:30:00-02:00", ActionType::FileRead, "/etc/hosts");  // 2024-05-03 UTC
  // 172800 seconds after e1, which is exactly two days: 2024-05-03 12:00 UTC.
  store("e3", "1714737600", ActionType::ShellCommand, "rm -rf /", event::PolicyDecision::Block);
  // Has no target, no decision and no usable time, and is the only event with another session and
  // integration, so those filters can single it out.
  store("e4", "not a time", ActionType::McpToolCall, std::nullopt, std::nullopt, "s2", "mcp_proxy");

  const json all = events({});
  EXPECT_EQ(all["audit_available"], true);
  EXPECT_EQ(all["message"], nullptr);
  EXPECT_EQ(all["empty_guidance"], nullptr);
  ASSERT_EQ(all["events"].size(), 4u);
  const json& newest = all["events"][0];
  // Comes first because it was stored last; its timestamp cannot be placed in time at all.
  EXPECT_EQ(newest["event_id"], "e4");
  // Text that is no time is passed through unchanged instead of being dropped or reported.
  EXPECT_EQ(newest["timestamp_utc"], "not a time");
  EXPECT_EQ(newest["target"], nullptr);
  EXPECT_EQ(all["events"][3]["timestamp_utc"], "2024-05-01 12:00:00 UTC");
  EXPECT_EQ(all["events"][3]["timestamp"], "1714564800");
  EXPECT_EQ(all["events"][1]["status"], "BLOCKED");

  EXPECT_THAT(event_ids({{"limit", "2"}}), ElementsAre("e4", "e3"));
  EXPECT_THAT(event_ids({{"decision", "block"}}), ElementsAre("e3"));
  EXPECT_THAT(event_ids({{"session", "s2"}}), ElementsAre("e4"));
  EXPECT_THAT(event_ids({{"integration", "mcp_proxy"}}), ElementsAre("e4"));
  // A leading plus is accepted in a limit. All four events are healthy, so it is the limit that
  // cuts off e1.
  EXPECT_THAT(event_ids({{"health", "healthy"}, {"limit", "+3"}}), ElementsAre("e4", "e3", "e2"));
  // Day bounds read digits as Unix seconds and anything else through SQLite's date
  // parser, on the UTC day; a stored text that is no time has no day.
  EXPECT_THAT(event_ids({{"from", "2024-05-03"}}), ElementsAre("e3", "e2"));
  // Leaves out e2 although its stored text begins with 2024-05-02, because its UTC day is the 3rd.
  EXPECT_THAT(event_ids({{"to", "2024-05-02"}}), ElementsAre("e1"));
  // Filters combine with "and": the one-day range admits e2 and e3, and the search keeps only e3.
  EXPECT_THAT(event_ids({{"from", "2024-05-03"}, {"to", "2024-05-03"}, {"q", "rm"}}),
              ElementsAre("e3"));
  // Matches regardless of case; the target of e2, "/etc/hosts", does not contain the word.
  EXPECT_THAT(event_ids({{"q", "READ"}}), ElementsAre("e2"));  // the action type matches too
  // Whitespace alone trims to nothing and then does not filter.
  EXPECT_THAT(event_ids({{"q", "   "}}), ElementsAre("e4", "e3", "e2", "e1"));
  // A limit past the signed 64-bit range saturates instead of failing.
  EXPECT_THAT(event_ids({{"limit", "18446744073709551615"}, {"q", "/"}}), ElementsAre("e3", "e2"));
  EXPECT_EQ(events({{"limit", "18446744073709551615"}})["events"].size(), 4u);

  // Finding nothing is no error: the list is an empty array, and message and empty_guidance, both
  // null above, are filled in.
  const json none = events({{"q", "nothing like it"}, {"decision", "ask"}, {"from", "2024-05-01"}});
  EXPECT_EQ(none["events"], json::array());
  EXPECT_EQ(none["message"],
            "no audit events matched the current filters; run a guarded Claude Code session or "
            "`ostrel demo all` to create local audit records");
  EXPECT_EQ(none["empty_guidance"],
            "Generate events with Claude Code after `ostrel install claude-code`, or run `ostrel "
            "demo all` against your configured audit database.");
  // The filters in use are echoed, those not given are null and the limit shows its default.
  EXPECT_EQ(none["filters"], json::parse(R"({"decision":"ask","from":"2024-05-01","health":null,
      "integration":null,"limit":20,"q":"nothing like it","session":null,"to":null})"));
}

TEST_F(ViewerAuditTest, SearchAndFiltersMatchLiterally) {
  using event::ActionType;
  // Stored in pairs that only a literal search keeps apart. As an SQL LIKE pattern "50%" would
  // also find "500", and "a_b" would also find "axb".
  store("pct", "1", ActionType::ShellCommand, "echo 50% done");
  store("five", "2", ActionType::ShellCommand, "echo 500 done");
  store("under", "3", ActionType::ShellCommand, "touch a_b");
  store("axb", "4", ActionType::ShellCommand, "touch axb");
  store("slash", "5", ActionType::ShellCommand, "dir C:\\temp");
  // Contains a quote and SQL text, so that a search for the same text has to find this row and no
  // other.
  store("quote", "6", ActionType::ShellCommand, "echo ' OR 1=1 --");
  struct Case {
    QueryMap query;
    std::vector<std::string> ids;
  };
  // Expected ids per query. Session and integration have to equal the stored value, so "%" and "_"
  // match nothing there, while q finds its text anywhere in the target.
  const Case cases[] = {
      {{{"q", "50%"}}, {"pct"}},
      {{{"q", "%"}}, {"pct"}},
      {{{"q", "a_b"}}, {"under"}},
      {{{"q", "_"}}, {"under"}},
      {{{"q", "\\"}}, {"slash"}},
      {{{"q", "' OR 1=1 --"}}, {"quote"}},
      {{{"q", "x' OR '1'='1"}}, {}},
      {{{"session", "' OR 1=1 --"}}, {}},
      {{{"session", "%"}}, {}},
      {{{"integration", "_"}}, {}},
      {{{"integration", "claude_code' --"}}, {}},
      {{{"integration", ""}}, {}},  // an empty value still filters
      {{{"session", "s1"}, {"q", "\\"}}, {"slash"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(event_ids(c.query), c.ids)
        << c.query.begin()->first << "=" << c.query.begin()->second;
  }
}

TEST_F(ViewerAuditTest, ACorruptRowIsNamedInTheMessageAndTheOthersAreListed) {
  store("a", "1714564800", event::ActionType::ShellCommand, "ls");
  store("b", "1714564801", event::ActionType::ShellCommand, "pwd");
  store("c", "1714564802", event::ActionType::ShellCommand, "id");
  // Goes round the store to plant valid JSON of the wrong shape, an array where an event belongs;
  // the row itself stays in place.
  testing::raw_exec(paths.audit_db,
                    "UPDATE audit_events SET event_json = '[]' WHERE event_id = 'b'");
  // Runs without and with a date bound, as the skipping must hold for both. All three events are
  // later than the bound.
  for (const QueryMap& query : {QueryMap{}, QueryMap{{"from", "2024-01-01"}}}) {
    const json document = events(query);
    std::vector<std::string> ids;
    for (const json& item : document["events"]) ids.push_back(item["event_id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"c", "a"}));
    EXPECT_THAT(document["message"].get<std::string>(),
                StartsWith("unreadable audit event `b` skipped: "));
  }
}

TEST_F(ViewerAuditTest, AHugeLimitIsAnsweredWithAtMostTheCap) {
  // Stored before the others, so it is the one row too many once the loop below has added as many
  // as the cap allows.
  store("first", "1714564800", event::ActionType::ShellCommand, "ls");
  {
    auto opened = audit::AuditStore::open(paths.audit_db);
    ASSERT_TRUE(opened);
    audit::AuditRecord r;
    r.event.timestamp = "1714564801";
    r.event.agent_kind = r.event.integration = "claude_code";
    r.event.session_id = "s1";
    r.event.workspace = "/w";
    r.event.target = "pwd";
    // One transaction for all rows avoids a separate commit for each, which would make this many
    // inserts slow.
    ASSERT_TRUE(opened->in_one_transaction([&]() -> tl::expected<void, audit::AuditError> {
      for (std::size_t n = 0; n < kMaxViewerEventLimit; ++n) {
        r.event.event_id = "later-" + std::to_string(n);
        // Returning the error ends the loop and makes the surrounding ASSERT fail.
        if (auto inserted = opened->insert_event(r); !inserted) return inserted;
      }
      return {};
    }));
  }
  // The first limit must not be lower than kMaxViewerEventLimit: raising the cap past 200000 would
  // break this case. The second is far beyond it and adds a date bound.
  for (const QueryMap& query :
       {QueryMap{{"limit", "200000"}},
        QueryMap{{"limit", "18446744073709551615"}, {"from", "2024-01-01"}}}) {
    const json document = events(query);
    // The document shows the limit that was applied and not the one asked for.
    EXPECT_EQ(document["filters"]["limit"], kMaxViewerEventLimit);
    ASSERT_EQ(document["events"].size(), kMaxViewerEventLimit);
    EXPECT_EQ(document["events"].back()["event_id"], "later-0");  // the oldest, "first", is out
  }
}

TEST_F(ViewerAuditTest, DetailWithReceipt) {
  store("claude_code:s1:toolu_1", "1714564800", event::ActionType::ShellCommand, "rm -rf /",
        event::PolicyDecision::Block);
  const auto body = load_viewer_event_detail_json(paths.audit_db, "claude_code:s1:toolu_1");
  ASSERT_TRUE(body) << body.error().message;
  const json detail = json::parse(*body);
  // The detail text is held to the same exact spelling as the list.
  EXPECT_EQ(detail.dump(), *body);
  EXPECT_EQ(detail["event"]["event_id"], "claude_code:s1:toolu_1");
  EXPECT_EQ(detail["event"]["timestamp_utc"], "2024-05-01 12:00:00 UTC");
  EXPECT_EQ(detail["event"]["policy_rule_ids"], json::array({"block-rm"}));
  EXPECT_EQ(detail["event"].size(), 27u);  // the 26 review fields and timestamp_utc
  EXPECT_THAT(detail["receipt_text"].get<std::string>(),
              StartsWith("Ostrel action receipt\nagent: claude_code via claude_code\n"));
  EXPECT_THAT(detail["receipt_text"].get<std::string>(), HasSubstr("\nmatched rule: block-rm\n"));

  // An id has to match as a whole; the leading part of a stored id finds nothing.
  EXPECT_EQ(load_viewer_event_detail_json(paths.audit_db, "claude_code:s1").error(),
            ViewerDataError::not_found("no audit event found with id `claude_code:s1`"));
}

TEST_F(ViewerAuditTest, SummaryCountsTrendAndInsights) {
  // Taken once and shared, so that both recent events carry the same time and fall on the same UTC
  // day.
  const std::string now = event::current_timestamp();
  store("a", now, event::ActionType::ShellCommand, "rm -rf /", event::PolicyDecision::Block);
  // With an empty target the event is counted in the target insights under its action type,
  // "mcp.tool_call".
  store("b", now, event::ActionType::McpToolCall, "", event::PolicyDecision::Ask);
  store("c", "1714564800", event::ActionType::ShellCommand, "ls");
  const auto body = load_viewer_audit_summary_json(paths);
  ASSERT_TRUE(body) << body.error().message;
  const json summary = json::parse(*body);
  EXPECT_EQ(summary.dump(), *body);
  EXPECT_EQ(summary["audit_available"], true);
  EXPECT_EQ(summary["scope_note"],
            "Local audit records for supported integrations only; not whole-machine or "
            "unsupported-agent activity.");
  // Totals cover the old event too: one ask, one block and one log make 3, and counts of zero are
  // still written out.
  EXPECT_EQ(summary["summary"], json::parse(R"({"by_decision":{"allow":0,"ask":1,"block":1,
      "log":1,"no_decision":0},"by_health":{"degraded":0,"failed":0,"healthy":3},"total":3})"));
  // Days without events get an entry as well, so the list has the full window length; the last
  // entry, index 13, is the current day.
  ASSERT_EQ(summary["trend"]["days"].size(), 14u);
  EXPECT_EQ(summary["trend"]["days"][13]["total"], 2);  // the old event is outside the window
  EXPECT_EQ(summary["trend"]["days"][13]["block"], 1);
  EXPECT_EQ(summary["trend"]["timezone"], "UTC");
  EXPECT_EQ(summary["insights"]["rules"], json::parse(R"([{"count":1,"rule_id":"block-rm"}])"));
  // The third event's target, "ls", does not appear among these.
  EXPECT_EQ(
      summary["insights"]["targets"],
      json::parse(R"([{"count":1,"target":"mcp.tool_call"},{"count":1,"target":"rm -rf /"}])"));
}

}  // namespace
}  // namespace ostrel::viewer
