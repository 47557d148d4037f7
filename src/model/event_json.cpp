/*
 * Turns a CanonicalEvent into a one-line JSON object and reads one back. Writing appends the
 * members to a string in one fixed order. Reading first tries detail::from_written_json, which
 * accepts just that layout, and otherwise parses a document tree and lets sj::read_record pass
 * members by field number to read_event_field. The key table, the optional bits, the switch cases
 * and the writer's key order describe the same record, so a change to one has to be carried
 * through the others.
 */
#include <array>

#include "model/event.hpp"
#include "model/strict_json.hpp"

namespace ostrel::event {
namespace {

namespace sj = strict_json;

// A key's position is its field number, counted from 0: "tool_name" sits at 8, so it is case 8 in
// read_event_field and field_bit(8) in kEventOptional. A key inserted in the middle shifts the
// numbers after it in both places.
constexpr std::array<std::string_view, 21> kEventFields{
    "schema_version",  "event_id",          "timestamp",
    "agent_kind",      "integration",       "session_id",
    "workspace",       "action_type",       "tool_name",
    "target",          "arguments_summary", "risk_tags",
    "policy_decision", "policy_rule_ids",   "policy_match_details",
    "decision_reason", "user_decision",     "outcome",
    "coverage_level",  "health_state",      "raw_payload_redacted",
};

// The eight keys that may be missing: the seven optional values and the match details.
constexpr std::uint64_t kEventOptional = sj::field_bit(8) | sj::field_bit(9) | sj::field_bit(10) |
                                         sj::field_bit(12) | sj::field_bit(14) | sj::field_bit(15) |
                                         sj::field_bit(16) | sj::field_bit(17);

constexpr sj::RecordShape kEventShape{"struct CanonicalEvent", kEventFields, kEventOptional, true};

constexpr std::array<std::string_view, 2> kDetailFields{"rule_id", "matched_fields"};
// The optional mask is 0, so neither key of a match detail may be left out.
constexpr sj::RecordShape kDetailShape{"struct PolicyRuleMatchDetail", kDetailFields, 0, true};

// An enumeration's words in declaration order (the enumerators count from 0 in that order).
template <class E, std::size_t N>
std::array<std::string_view, N> words_of() {
  std::array<std::string_view, N> words;
  // The cast is valid only while the enumerators run from 0 to N-1 without gaps. With N too small
  // the last words would be unknown to the general reader; with N too large to_word gives an empty
  // word for the surplus places.
  for (std::size_t i = 0; i < N; ++i) words[i] = to_word(static_cast<E>(i));
  return words;
}

// The index of the matching word is the enumerator's value, so it is cast straight back:
// "file.read" is word 1 of ActionType and becomes FileRead. N is passed by hand and has to equal
// the row count of that enumeration's table in event_words.cpp.
template <class E, std::size_t N>
tl::expected<E, sj::JsonError> read_enum(const sj::Node& value) {
  const auto words = words_of<E, N>();
  return sj::read_variant(value, words).map([](std::size_t index) {
    return static_cast<E>(index);
  });
}

template <class E, std::size_t N>
tl::expected<std::optional<E>, sj::JsonError> read_optional_enum(const sj::Node& value) {
  // An empty optional here is a successful read of null, not an error; a string that is no known
  // word still fails in read_enum.
  if (value.kind == sj::Kind::Null) return std::optional<E>();
  return read_enum<E, N>(value).map([](E e) { return std::optional<E>(e); });
}

// Serves as the element reader that read_event_field hands to sj::read_array. The lambda fills the
// local detail through its reference, and the detail is returned only once the whole record has
// been read.
tl::expected<PolicyRuleMatchDetail, sj::JsonError> read_detail(const sj::Node& value) {
  PolicyRuleMatchDetail detail;
  auto read = sj::read_record(value, kDetailShape, [&](std::size_t field, const sj::Node& v) {
    return field == 0 ? sj::assign(detail.rule_id, sj::read_string(v))
                      : sj::assign(detail.matched_fields, sj::read_string_array(v));
  });
  if (!read) return tl::unexpected(std::move(read).error());
  return detail;
}

// Stores one value in the member its field number selects. The status carries the value's own read
// error back through read_record, so a wrong type in one member fails the whole event.
sj::Status read_event_field(CanonicalEvent& e, std::size_t field, const sj::Node& v) {
  switch (field) {
    case 0:
      return sj::assign(e.schema_version, sj::read_u32(v));
    case 1:
      return sj::assign(e.event_id, sj::read_string(v));
    case 2:
      return sj::assign(e.timestamp, sj::read_string(v));
    case 3:
      return sj::assign(e.agent_kind, sj::read_string(v));
    case 4:
      return sj::assign(e.integration, sj::read_string(v));
    case 5:
      return sj::assign(e.session_id, sj::read_string(v));
    case 6:
      return sj::assign(e.workspace, sj::read_string(v));
    case 7:
      return sj::assign(e.action_type, read_enum<ActionType, 8>(v));
    case 8:
      return sj::assign(e.tool_name, sj::read_optional_string(v));
    case 9:
      return sj::assign(e.target, sj::read_optional_string(v));
    case 10:
      return sj::assign(e.arguments_summary, sj::read_optional_string(v));
    case 11:
      return sj::assign(e.risk_tags, sj::read_string_array(v));
    case 12:
      // The 4 covers Allow to Block; with 3, "block" would be refused here although to_json writes
      // it.
      return sj::assign(e.policy_decision, read_optional_enum<PolicyDecision, 4>(v));
    case 13:
      return sj::assign(e.policy_rule_ids, sj::read_string_array(v));
    case 14:
      return sj::assign(e.policy_match_details, sj::read_array(v, read_detail));
    case 15:
      return sj::assign(e.decision_reason, sj::read_optional_string(v));
    case 16:
      return sj::assign(e.user_decision, read_optional_enum<UserDecision, 3>(v));
    case 17:
      return sj::assign(e.outcome, read_optional_enum<Outcome, 4>(v));
    case 18:
      return sj::assign(e.coverage_level, read_enum<CoverageLevel, 5>(v));
    case 19:
      return sj::assign(e.health_state, read_enum<HealthState, 3>(v));
    case 20:
      return sj::assign(e.raw_payload_redacted, sj::read_bool(v));
    default:
      return {};
  }
}

// Writes `"key":` with the comma that separates it from the previous member.
void append_key(std::string& out, std::string_view key) {
  // Looking at the last character spares a first-member flag, but out must already hold the
  // opening brace, since back() on an empty string is undefined.
  if (out.back() != '{') out += ',';
  out += '"';
  out += key;  // the keys are plain ASCII words
  out += "\":";
}

// An absent value becomes a bare null and an empty string becomes a quoted one, so the two stay
// distinct when read back.
void append_optional(std::string& out, const std::optional<std::string>& value) {
  if (value) {
    sj::append_string(out, *value);
  } else {
    out += "null";
  }
}

template <class E>
void append_optional_word(std::string& out, const std::optional<E>& value) {
  if (value) {
    sj::append_string(out, to_word(*value));
  } else {
    out += "null";
  }
}

// An empty vector gives [] and two entries give ["a","b"]; the comma goes before every entry but
// the first.
void append_list(std::string& out, const std::vector<std::string>& values) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    sj::append_string(out, values[i]);
  }
  out += ']';
}

}  // namespace

// The key order and the absence of white space are a contract with from_written_json, which
// matches this text piece by piece. Absent optionals are written as null, not left out, because
// that reader expects the full set of keys. If the two drift apart, reading still works through
// from_any_json, but by the slower path.
std::string to_json(const CanonicalEvent& event) {
  std::string out;
  out.reserve(512);
  out += '{';
  append_key(out, "schema_version");
  out += std::to_string(event.schema_version);
  append_key(out, "event_id");
  sj::append_string(out, event.event_id);
  append_key(out, "timestamp");
  sj::append_string(out, event.timestamp);
  append_key(out, "agent_kind");
  sj::append_string(out, event.agent_kind);
  append_key(out, "integration");
  sj::append_string(out, event.integration);
  append_key(out, "session_id");
  sj::append_string(out, event.session_id);
  append_key(out, "workspace");
  sj::append_string(out, event.workspace);
  append_key(out, "action_type");
  sj::append_string(out, to_word(event.action_type));
  append_key(out, "tool_name");
  append_optional(out, event.tool_name);
  append_key(out, "target");
  append_optional(out, event.target);
  append_key(out, "arguments_summary");
  append_optional(out, event.arguments_summary);
  append_key(out, "risk_tags");
  append_list(out, event.risk_tags);
  append_key(out, "policy_decision");
  append_optional_word(out, event.policy_decision);
  append_key(out, "policy_rule_ids");
  append_list(out, event.policy_rule_ids);
  append_key(out, "policy_match_details");
  out += '[';
  for (std::size_t i = 0; i < event.policy_match_details.size(); ++i) {
    if (i > 0) out += ',';
    // The keys of a detail are spelled out because their order is fixed: match_details expects
    // rule_id, then matched_fields, with nothing between them but the comma.
    out += "{\"rule_id\":";
    sj::append_string(out, event.policy_match_details[i].rule_id);
    out += ",\"matched_fields\":";
    append_list(out, event.policy_match_details[i].matched_fields);
    out += '}';
  }
  out += ']';
  append_key(out, "decision_reason");
  append_optional(out, event.decision_reason);
  append_key(out, "user_decision");
  append_optional_word(out, event.user_decision);
  append_key(out, "outcome");
  append_optional_word(out, event.outcome);
  append_key(out, "coverage_level");
  sj::append_string(out, to_word(event.coverage_level));
  append_key(out, "health_state");
  sj::append_string(out, to_word(event.health_state));
  append_key(out, "raw_payload_redacted");
  out += event.raw_payload_redacted ? "true" : "false";
  out += '}';
  return out;
}

// A refusal by the first reader is not an error: the general one starts again from the beginning
// of the text, and only its message can reach the caller.
tl::expected<CanonicalEvent, EventError> from_json(std::string_view text) {
  // Stored records are in the written form; the general reader takes the rest.
  if (auto written = detail::from_written_json(text)) return std::move(*written);
  return detail::from_any_json(text);
}

tl::expected<CanonicalEvent, EventError> detail::from_any_json(std::string_view text) {
  auto root = sj::parse(text);
  if (!root) return fail<EventError>(std::move(root).error().message);
  // The event starts with its default values, and the callback fills it in place. A failure midway
  // drops the partly filled event and returns the message alone.
  CanonicalEvent event;
  auto read = sj::read_record(*root, kEventShape, [&](std::size_t field, const sj::Node& value) {
    return read_event_field(event, field, value);
  });
  if (!read) return fail<EventError>(std::move(read).error().message);
  return event;
}

}  // namespace ostrel::event
