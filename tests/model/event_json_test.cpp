/*
 * Checks how a CanonicalEvent becomes one line of JSON and is read back, down to the exact text
 * and the error messages. full_event supplies a record with its optional values set, kEmptyText
 * the text of a record without them, and edited derives a case by changing one spot in that text.
 * Writing goes through to_json and reading through from_json; the last test also runs the two
 * readers in detail side by side. The expected literals depend on the field order and the default
 * values of CanonicalEvent, so a change to either must be carried over here. The tests share no
 * changing state and can run in any order.
 */
#include <gtest/gtest.h>

#include "model/event.hpp"

namespace ostrel::event {
namespace {

// A record with every optional value absent and every list empty.
constexpr std::string_view kEmptyText =
    R"({"schema_version":1,"event_id":"","timestamp":"","agent_kind":"","integration":"",)"
    R"("session_id":"","workspace":"","action_type":"shell.command","tool_name":null,"target":null,)"
    R"("arguments_summary":null,"risk_tags":[],"policy_decision":null,"policy_rule_ids":[],)"
    R"("policy_match_details":[],"decision_reason":null,"user_decision":null,"outcome":null,)"
    R"("coverage_level":"observe","health_state":"healthy","raw_payload_redacted":true})";

// Sets every optional value and fills both plain lists, and moves the enums and the flag off their
// defaults, so a field that gets lost on the way through JSON makes the comparison fail. The match
// for r2 has no fields, which covers an empty list nested inside a filled one.
CanonicalEvent full_event() {
  CanonicalEvent e;
  e.schema_version = 1;
  e.event_id = "claude_code:s-1:toolu_01";
  e.timestamp = "1700000000";
  e.agent_kind = "claude_code";
  e.integration = "claude_code";
  e.session_id = "s-1";
  e.workspace = "/home/dev/project";
  e.action_type = ActionType::McpToolCall;
  e.tool_name = "mcp__fs__read";
  e.target = "mcp://fs/read";
  e.arguments_summary = "path=\"a\\b\"\n\tnext \xC3\xA9";
  e.risk_tags = {"network", "secrets"};
  e.policy_decision = PolicyDecision::Ask;
  e.policy_rule_ids = {"r1", "r2"};
  e.policy_match_details = {{"r1", {"tool_names", "mcp_servers"}}, {"r2", {}}};
  e.decision_reason = "matched r1";
  e.user_decision = UserDecision::NoResponse;
  e.outcome = Outcome::Blocked;
  e.coverage_level = CoverageLevel::ManagedEnforce;
  e.health_state = HealthState::Degraded;
  e.raw_payload_redacted = false;
  return e;
}

// Comparing the text as well as the record matters: a round trip alone would still pass if the
// writer reordered keys or added spaces, but the strict reader tested further down relies on the
// exact form.
TEST(EventJson, FullRecordIsWrittenCompactInFieldOrderAndReadsBack) {
  const CanonicalEvent event = full_event();
  const std::string text = to_json(event);
  // The expected text is split around the two UTF-8 bytes because a raw string literal does not
  // interpret \x escapes. For the same reason \n and \t inside the raw parts mean a backslash and
  // a letter, just as they stand in the JSON.
  EXPECT_EQ(
      text,
      R"({"schema_version":1,"event_id":"claude_code:s-1:toolu_01","timestamp":"1700000000",)"
      R"("agent_kind":"claude_code","integration":"claude_code","session_id":"s-1",)"
      R"("workspace":"/home/dev/project","action_type":"mcp.tool_call","tool_name":"mcp__fs__read",)"
      R"("target":"mcp://fs/read","arguments_summary":"path=\"a\\b\"\n\tnext )"
      "\xC3\xA9"
      R"(",)"
      R"("risk_tags":["network","secrets"],"policy_decision":"ask","policy_rule_ids":["r1","r2"],)"
      R"("policy_match_details":[{"rule_id":"r1","matched_fields":["tool_names","mcp_servers"]},)"
      R"({"rule_id":"r2","matched_fields":[]}],"decision_reason":"matched r1",)"
      R"("user_decision":"no_response","outcome":"blocked","coverage_level":"managed_enforce",)"
      R"("health_state":"degraded","raw_payload_redacted":false})");
  auto back = from_json(text);
  // A fatal assertion, since the next line dereferences the result, which is not allowed when it
  // holds an error.
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, event);
}

// Apart from schema_version the record is left as constructed, so this also pins the defaults:
// shell.command, observe, healthy and a true raw_payload_redacted. Absent optionals are written as
// null and not left out.
TEST(EventJson, EmptyRecordWritesNullsAndEmptyListsAndReadsBack) {
  CanonicalEvent event;
  event.schema_version = 1;
  EXPECT_EQ(to_json(event), kEmptyText);
  auto back = from_json(kEmptyText);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, event);
}

// The one case here where the round trip changes the data. The bytes FF and FE cannot occur in
// UTF-8, and each becomes its own U+FFFD (EF BF BD), so two bad bytes come back as two replacement
// characters and not as one for the run.
TEST(EventJson, TextThatIsNotUtf8IsWrittenAsReplacementCharacters) {
  CanonicalEvent event = full_event();
  event.target = "rm \xFF\xFE";
  auto back = from_json(to_json(event));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->target, "rm \xEF\xBF\xBD\xEF\xBF\xBD");
}

// Returns kEmptyText with the first `from` replaced by `to`.
std::string edited(std::string_view from, std::string_view to) {
  // Works on a copy, so the shared constant stays as it is and one case cannot affect the next.
  std::string text(kEmptyText);
  const auto at = text.find(from);
  // A fatal assertion cannot be used in a function that returns a value. If `from` is absent this
  // reports it, and replace then throws std::out_of_range because npos lies past the end, so a
  // mistyped edit cannot pass as an unedited text.
  EXPECT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  return text;
}

// Each case pairs a refused text with the full message, position included. Most cases change one
// spot of a valid record, so the error can come from that spot alone.
TEST(EventJson, ReadingRulesAndTheirMessages) {
  struct Case {
    std::string text;
    std::string message;
    std::string stop;  // the error stands just after the first occurrence; empty: at the end
  };
  // The names stand in the order in which the writer puts them out, and the unknown-field message
  // has to list them in that order.
  const std::string all_fields =
      "one of `schema_version`, `event_id`, `timestamp`, `agent_kind`, `integration`, "
      "`session_id`, "
      "`workspace`, `action_type`, `tool_name`, `target`, `arguments_summary`, `risk_tags`, "
      "`policy_decision`, `policy_rule_ids`, `policy_match_details`, `decision_reason`, "
      "`user_decision`, `outcome`, `coverage_level`, `health_state`, `raw_payload_redacted`";
  // The number cases mark the bounds of an unsigned 32-bit value: -1 and 4294967296 are integers
  // out of range and give "invalid value", while 1.5 and 1e0 count as floating point and give
  // "invalid type", even though 1e0 equals 1. Enum names are matched by exact case, so neither
  // `Allow` nor `BLOCK` is taken.
  const Case cases[] = {
      {edited("{", R"({"extra":1,)"), "unknown field `extra`, expected " + all_fields,
       R"({"extra")"},
      {edited(R"("tool_name":null)", R"("tool_name":null,"tool_name":"Bash")"),
       "duplicate field `tool_name`", R"(null,"tool_name")"},
      {edited(R"("risk_tags":[],)", ""), "missing field `risk_tags`", ""},
      {"{}", "missing field `schema_version`", ""},
      {edited(R"("event_id":"",)", ""), "missing field `event_id`", ""},
      {edited(R"("timestamp":"")", R"("timestamp":1700000000)"),
       "invalid type: integer `1700000000`, expected a string", "1700000000"},
      {edited(R"("schema_version":1)", R"("schema_version":-1)"),
       "invalid value: integer `-1`, expected u32", "-1"},
      {edited(R"("schema_version":1)", R"("schema_version":4294967296)"),
       "invalid value: integer `4294967296`, expected u32", "4294967296"},
      {edited(R"("schema_version":1)", R"("schema_version":1.5)"),
       "invalid type: floating point `1.5`, expected u32", "1.5"},
      {edited(R"("schema_version":1)", R"("schema_version":1e0)"),
       "invalid type: floating point `1e0`, expected u32", "1e0"},
      {edited(R"("schema_version":1)", R"("schema_version":"1")"),
       "invalid type: string \"1\", expected u32", "\"1\""},
      {edited(R"("schema_version":1)", R"("schema_version":null)"),
       "invalid type: null, expected u32", "null"},
      {edited(R"("policy_decision":null)", R"("policy_decision":"Allow")"),
       "unknown variant `Allow`, expected one of `allow`, `log`, `ask`, `block`", "\"Allow\""},
      {edited(R"("policy_decision":null)", R"("policy_decision":"BLOCK")"),
       "unknown variant `BLOCK`, expected one of `allow`, `log`, `ask`, `block`", "\"BLOCK\""},
      {edited(R"("shell.command")", R"("shell")"),
       "unknown variant `shell`, expected one of `shell.command`, `file.read`, `file.write`, "
       "`mcp.tool_call`, `network.request`, `config.change`, `session`, `health`",
       "\"shell\""},
      {edited(R"("tool_name":null)", R"("tool_name":5)"),
       "invalid type: integer `5`, expected a string", "\"tool_name\":5"},
      {edited(R"("risk_tags":[])", R"("risk_tags":["a",1])"),
       "invalid type: integer `1`, expected a string", "[\"a\",1"},
      {edited(R"("raw_payload_redacted":true)", R"("raw_payload_redacted":"true")"),
       "invalid type: string \"true\", expected a boolean", "\"true\""},
      {edited(R"("policy_match_details":[])", R"("policy_match_details":[{"rule_id":"r"}])"),
       "missing field `matched_fields`", R"({"rule_id":"r"})"},
      {edited(R"("policy_match_details":[])", R"("policy_match_details":[{"rule":"r"}])"),
       "unknown field `rule`, expected `rule_id` or `matched_fields`", R"([{"rule")"},
      {std::string(kEmptyText) + " x", "trailing characters", ""},
      {"[]", "invalid type: sequence, expected struct CanonicalEvent", ""},
      // A failure met while walking the keys comes before any missing key.
      {R"({"schema_version":1,"extra":1})", "unknown field `extra`, expected " + all_fields,
       R"(,"extra")"},
  };
  for (const Case& c : cases) {
    // find gives a zero-based start, so adding the length of the stop text gives the one-based
    // column of its last character. For {"schema_version":1,"extra":1} the text ,"extra" starts at
    // 19 and is 8 long, which gives column 27. The cases contain no newline, so the line is 1
    // throughout.
    const std::size_t column = c.stop.empty() ? c.text.size() : c.text.find(c.stop) + c.stop.size();
    auto read = from_json(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().message, c.message + " at line 1 column " + std::to_string(column))
        << c.text;
  }
}

// With two keys missing, the message names the one that comes first in field order. Just the start
// of the message is compared, because the column depends on the length of the shortened text.
TEST(EventJson, MissingEventIdIsNamedBeforeMissingCoverageLevel) {
  std::string text = edited(R"("event_id":"",)", "");
  const std::string coverage = R"("coverage_level":"observe",)";
  text.erase(text.find(coverage), coverage.size());
  auto read = from_json(text);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().message.starts_with("missing field `event_id` at line 1 column "));
}

// The counterpart of the refused cases: texts that differ from the writer's form or hold unusual
// values and must still be read.
TEST(EventJson, WhatReads) {
  struct Case {
    std::string text;
    std::uint32_t schema_version;
  };
  // The version number is not checked against a known one: 0, 2 and 4294967295, the largest 32-bit
  // value, are all read. A missing policy_match_details reads as an empty list, unlike risk_tags,
  // whose absence is an error. Whitespace around the object is skipped.
  const Case cases[] = {
      {edited(R"("schema_version":1)", R"("schema_version":0)"), 0},
      {edited(R"("schema_version":1)", R"("schema_version":2)"), 2},
      {edited(R"("schema_version":1)", R"("schema_version":4294967295)"), 4294967295u},
      {edited(R"("policy_match_details":[],)", ""), 1},
      {"\n\t " + std::string(kEmptyText) + " \r\n", 1},
  };
  for (const Case& c : cases) {
    auto read = from_json(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error().message;
    EXPECT_EQ(read->schema_version, c.schema_version);
    EXPECT_TRUE(read->policy_match_details.empty());
  }

  // The eight keys that may be missing, keys in another order, the timestamp's digits as text.
  auto read = from_json(
      R"({"raw_payload_redacted":true,"health_state":"failed","coverage_level":"ask",)"
      R"("risk_tags":[],"policy_rule_ids":["r"],"action_type":"file.read","workspace":"/w",)"
      R"("session_id":"s","integration":"codex","agent_kind":"codex","timestamp":"1700000000",)"
      R"("event_id":"e","schema_version":1})");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->timestamp, "1700000000");
  EXPECT_EQ(read->action_type, ActionType::FileRead);
  EXPECT_EQ(read->health_state, HealthState::Failed);
  EXPECT_EQ(read->policy_rule_ids, std::vector<std::string>{"r"});
  // One set value among the seven makes the whole expression true, so this fails if a missing key
  // produces anything other than an empty optional.
  EXPECT_FALSE(read->tool_name || read->target || read->arguments_summary ||
               read->policy_decision || read->decision_reason || read->user_decision ||
               read->outcome);

  // Shows that the lower-case name is accepted in the same place where `Allow` is refused, and
  // that it ends up inside the optional.
  auto decided = from_json(edited(R"("policy_decision":null)", R"("policy_decision":"allow")"));
  ASSERT_TRUE(decided);
  EXPECT_EQ(decided->policy_decision, PolicyDecision::Allow);
}

// Stored records are read by a reader of the writer's exact form; whatever it refuses
// goes to the general reader. Where it takes a text, both readers must agree.
TEST(EventJson, TheWrittenFormReaderTakesOnlyWhatTheWriterWrites) {
  // Gathers the characters whose escaping is easy to get wrong: control characters with and
  // without a short escape, DEL, the slash and a three-byte character. The NUL is added through a
  // counted string because a plain literal would end at it. The tags add an empty string and a
  // four-byte character.
  CanonicalEvent escapes = full_event();
  escapes.target = std::string(1, '\0') + "a\x01\x1F\x7F\"\\/\b\f\n\r\t z\xE2\x82\xAC";
  escapes.risk_tags = {"", "\xF0\x9F\x90\x8D"};
  struct Case {
    std::string text;
    // Says whether from_written_json accepts the text. What the general reader does with it is not
    // listed but compared in the loop.
    bool taken;
  };
  const Case cases[] = {
      {to_json(full_event()), true},
      {std::string(kEmptyText), true},
      {to_json(escapes), true},
      {edited(R"("schema_version":1)", R"("schema_version":4294967295)"), true},
      {edited(R"("schema_version":1)", R"("schema_version":0)"), true},
      // Valid JSON the writer never makes: the general reader decides.
      {" " + std::string(kEmptyText), false},
      {std::string(kEmptyText) + "\n", false},
      {edited(R"(,"event_id")", R"(, "event_id")"), false},
      {edited(R"("event_id":"")", R"("event_id":"\u0041")"), false},
      {edited(R"("event_id":"")", R"("event_id":"\u00e9")"), false},
      {edited(R"("event_id":"")", R"("event_id":"\/")"), false},
      {edited(R"("event_id":"")", R"("event_id":"\ud800")"), false},
      {edited(R"("risk_tags":[])", R"("risk_tags":[ ])"), false},
      {edited(R"("policy_match_details":[],)", ""), false},
      {edited(R"("tool_name":null)", R"("tool_name":null,"tool_name":"x")"), false},
      // Not JSON, or not a record: refused by both.
      {edited(R"("schema_version":1)", R"("schema_version":01)"), false},
      {edited(R"("schema_version":1)", R"("schema_version":4294967296)"), false},
      {edited(R"("event_id":"")", "\"event_id\":\"\xFF\""), false},
      {edited(R"("event_id":"")", "\"event_id\":\"\xED\xA0\x80\""), false},
      {edited(R"("event_id":"")", "\"event_id\":\"\t\""), false},
      {edited(R"("event_id":"")", R"("event_id":"\x")"), false},
      {edited(R"("outcome":null)", R"("outcome":"Executed")"), false},
      {edited(R"("raw_payload_redacted":true)", R"("raw_payload_redacted":1)"), false},
      {std::string(kEmptyText).substr(0, kEmptyText.size() - 1), false},
  };
  for (const Case& c : cases) {
    const auto written = detail::from_written_json(c.text);
    EXPECT_EQ(written.has_value(), c.taken) << c.text;
    const auto general = detail::from_any_json(c.text);
    // The rule runs one way: what the strict reader takes, the general one must take with the same
    // result. The reverse does not hold, as a leading space shows.
    if (written) {
      ASSERT_TRUE(general) << c.text << ": " << general.error().message;
      EXPECT_EQ(*written, *general) << c.text;
    }
    // from_json has to behave like the general reader for every text, so trying the strict reader
    // first can change neither the outcome nor the record.
    const auto read = from_json(c.text);
    EXPECT_EQ(read.has_value(), general.has_value()) << c.text;
    if (read && general) {
      EXPECT_EQ(*read, *general) << c.text;
    }
  }
  // The loop compares the readers just with one another. Comparing with the original record also
  // catches a mistake that both would share.
  auto back = detail::from_written_json(to_json(escapes));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, escapes);
}

}  // namespace
}  // namespace ostrel::event
