/*
 * Maps the event enumerations to the words used for them in JSON and back, and supplies the
 * current time as text. One constexpr table per enumeration serves both directions, through the
 * shared linear searches word_of and parse_word, so a word cannot be written one way and read
 * another.
 */
#include <array>
#include <utility>

#include "model/clock.hpp"
#include "model/event.hpp"

namespace ostrel::event {
namespace {

// N has to equal the number of rows. Too many rows do not compile, but a missing one leaves a
// value-initialised pair, enumerator 0 with an empty word, which parse_word would then match on
// empty input.
template <class E, std::size_t N>
using WordTable = std::array<std::pair<E, std::string_view>, N>;

// These words end up in stored records, so changing one makes earlier records with the old word
// unreadable. A new row also needs the count raised here and in the read_enum call for ActionType
// in event_json.cpp.
constexpr WordTable<ActionType, 8> kActionTypes{{
    {ActionType::ShellCommand, "shell.command"},
    {ActionType::FileRead, "file.read"},
    {ActionType::FileWrite, "file.write"},
    {ActionType::McpToolCall, "mcp.tool_call"},
    {ActionType::NetworkRequest, "network.request"},
    {ActionType::ConfigChange, "config.change"},
    {ActionType::Session, "session"},
    {ActionType::Health, "health"},
}};
constexpr WordTable<PolicyDecision, 4> kPolicyDecisions{{
    {PolicyDecision::Allow, "allow"},
    {PolicyDecision::Log, "log"},
    {PolicyDecision::Ask, "ask"},
    {PolicyDecision::Block, "block"},
}};
constexpr WordTable<UserDecision, 3> kUserDecisions{{
    {UserDecision::Approved, "approved"},
    {UserDecision::Denied, "denied"},
    {UserDecision::NoResponse, "no_response"},
}};
constexpr WordTable<Outcome, 4> kOutcomes{{
    {Outcome::Executed, "executed"},
    {Outcome::Blocked, "blocked"},
    {Outcome::Failed, "failed"},
    {Outcome::Unknown, "unknown"},
}};
// "ask" and "block" are also policy decisions; the separate tables keep the two meanings apart.
constexpr WordTable<CoverageLevel, 5> kCoverageLevels{{
    {CoverageLevel::Observe, "observe"},
    {CoverageLevel::Ask, "ask"},
    {CoverageLevel::Block, "block"},
    {CoverageLevel::Sandbox, "sandbox"},
    {CoverageLevel::ManagedEnforce, "managed_enforce"},
}};
constexpr WordTable<HealthState, 3> kHealthStates{{
    {HealthState::Healthy, "healthy"},
    {HealthState::Degraded, "degraded"},
    {HealthState::Failed, "failed"},
}};

// Searches by value, so the order of the rows does not matter here. The view returned points at a
// string literal and stays valid for the whole run.
template <class E, std::size_t N>
std::string_view word_of(const WordTable<E, N>& table, E value) {
  for (const auto& [entry, word] : table) {
    if (entry == value) return word;
  }
  // Reached for a value with no row, such as a number cast past the last enumerator.
  return {};
}

// The match is exact, case included: "allow" is found, "Allow" and "allow " give nullopt, which
// makes the written-form reader refuse the record.
template <class E, std::size_t N>
std::optional<E> parse_word(const WordTable<E, N>& table, std::string_view word) {
  for (const auto& [entry, text] : table) {
    if (text == word) return entry;
  }
  return std::nullopt;
}

}  // namespace

// The overloads let templates such as words_of and append_optional_word call to_word for whichever
// enumeration they are given.
std::string_view to_word(ActionType value) { return word_of(kActionTypes, value); }
std::string_view to_word(PolicyDecision value) { return word_of(kPolicyDecisions, value); }
std::string_view to_word(UserDecision value) { return word_of(kUserDecisions, value); }
std::string_view to_word(Outcome value) { return word_of(kOutcomes, value); }
std::string_view to_word(CoverageLevel value) { return word_of(kCoverageLevels, value); }
std::string_view to_word(HealthState value) { return word_of(kHealthStates, value); }

// The parsers have a name per enumeration because overloads cannot differ in return type alone.
// Their common signature lets the written-form reader take them as function pointers.
std::optional<ActionType> parse_action_type(std::string_view w) {
  return parse_word(kActionTypes, w);
}
std::optional<PolicyDecision> parse_policy_decision(std::string_view w) {
  return parse_word(kPolicyDecisions, w);
}
std::optional<UserDecision> parse_user_decision(std::string_view w) {
  return parse_word(kUserDecisions, w);
}
std::optional<Outcome> parse_outcome(std::string_view w) { return parse_word(kOutcomes, w); }
std::optional<CoverageLevel> parse_coverage_level(std::string_view w) {
  return parse_word(kCoverageLevels, w);
}
std::optional<HealthState> parse_health_state(std::string_view w) {
  return parse_word(kHealthStates, w);
}

// Returned as a string, the type in which an event's timestamp is written and read, so it appears
// quoted in JSON.
std::string current_timestamp() {
  return std::to_string(clock::unix_seconds());
}

}  // namespace ostrel::event
