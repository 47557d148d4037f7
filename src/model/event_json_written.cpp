// Reads back the exact text `to_json` writes, without building a document tree. Every
// stored event is read through here (exports, the viewer, outcome updates), and the
// general strict reader spends most of its time per byte in the JSON library's lexer.
// Anything outside the written form (white space, other key orders, escapes the writer
// never makes, bytes that are not UTF-8) is refused here and left to the general reader,
// so the two can never disagree on what a text means.
#include <array>
#include <cstdint>

#include "model/event.hpp"
#include "model/text.hpp"

namespace ostrel::event::detail {
namespace {

class WrittenForm {
 public:
  explicit WrittenForm(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  bool done() const { return at_ == end_; }

  bool literal(std::string_view expected) {
    if (!std::string_view(at_, static_cast<std::size_t>(end_ - at_)).starts_with(expected)) {
      return false;
    }
    at_ += expected.size();
    return true;
  }

  // `,"name":`, a member after the first.
  bool key(std::string_view name) { return literal(",\"") && literal(name) && literal("\":"); }

  bool string(std::string& out) {
    if (at_ == end_ || *at_ != '"') return false;
    ++at_;
    out.clear();
    bool ascii = true;
    for (;;) {
      const char* run = at_;
      while (at_ != end_ && *at_ != '"' && *at_ != '\\' &&
             static_cast<unsigned char>(*at_) >= 0x20) {
        if (static_cast<unsigned char>(*at_) >= 0x80) ascii = false;
        ++at_;
      }
      out.append(run, static_cast<std::size_t>(at_ - run));
      if (at_ == end_) return false;
      if (*at_ == '"') break;
      if (*at_ != '\\') return false;  // an unescaped control character
      if (!escape(out)) return false;
    }
    ++at_;
    return ascii || text::is_valid_utf8(out);
  }

  bool optional_string(std::optional<std::string>& out) {
    if (literal("null")) {
      out.reset();
      return true;
    }
    return string(out.emplace());
  }

  bool string_array(std::vector<std::string>& out) {
    out.clear();
    if (!literal("[")) return false;
    if (literal("]")) return true;
    do {
      if (!string(out.emplace_back())) return false;
    } while (literal(","));
    return literal("]");
  }

  // The writer's decimal form of a 32-bit count: no sign, no leading zero, no fraction.
  bool u32(std::uint32_t& out) {
    const char* start = at_;
    std::uint64_t value = 0;
    while (at_ != end_ && *at_ >= '0' && *at_ <= '9' && at_ - start < 11) {
      value = value * 10 + static_cast<std::uint64_t>(*at_ - '0');
      ++at_;
    }
    const auto digits = at_ - start;
    if (digits == 0 || digits > 10 || (digits > 1 && *start == '0') || value > UINT32_MAX) {
      return false;
    }
    out = static_cast<std::uint32_t>(value);
    return true;
  }

  bool boolean(bool& out) {
    if (literal("true")) {
      out = true;
      return true;
    }
    if (literal("false")) {
      out = false;
      return true;
    }
    return false;
  }

 private:
  // The escapes the writer makes: the short ones and \u00XX for other control bytes.
  bool escape(std::string& out) {
    ++at_;
    if (at_ == end_) return false;
    switch (*at_++) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    if (end_ - at_ < 4 || at_[0] != '0' || at_[1] != '0') return false;
    const int high = text::hex_digit_value(at_[2]);
    const int low = text::hex_digit_value(at_[3]);
    if (high < 0 || low < 0 || high > 1) return false;
    out += static_cast<char>(high * 16 + low);
    at_ += 4;
    return true;
  }

  const char* at_;
  const char* end_;
};

template <class E>
bool word(WrittenForm& in, std::optional<E> (*parse)(std::string_view), std::string& scratch,
          E& out) {
  if (!in.string(scratch)) return false;
  const std::optional<E> value = parse(scratch);
  if (!value) return false;
  out = *value;
  return true;
}

template <class E>
bool optional_word(WrittenForm& in, std::optional<E> (*parse)(std::string_view),
                   std::string& scratch, std::optional<E>& out) {
  if (in.literal("null")) {
    out.reset();
    return true;
  }
  return word(in, parse, scratch, out.emplace());
}

bool match_details(WrittenForm& in, std::vector<PolicyRuleMatchDetail>& out) {
  out.clear();
  if (!in.literal("[")) return false;
  if (in.literal("]")) return true;
  do {
    PolicyRuleMatchDetail& detail = out.emplace_back();
    if (!in.literal("{\"rule_id\":") || !in.string(detail.rule_id) || !in.key("matched_fields") ||
        !in.string_array(detail.matched_fields) || !in.literal("}")) {
      return false;
    }
  } while (in.literal(","));
  return in.literal("]");
}

}  // namespace

std::optional<CanonicalEvent> from_written_json(std::string_view text) {
  WrittenForm in(text);
  CanonicalEvent e;
  std::string scratch;
  const bool read =
      in.literal("{\"schema_version\":") && in.u32(e.schema_version) && in.key("event_id") &&
      in.string(e.event_id) && in.key("timestamp") && in.string(e.timestamp) &&
      in.key("agent_kind") && in.string(e.agent_kind) && in.key("integration") &&
      in.string(e.integration) && in.key("session_id") && in.string(e.session_id) &&
      in.key("workspace") && in.string(e.workspace) && in.key("action_type") &&
      word(in, parse_action_type, scratch, e.action_type) && in.key("tool_name") &&
      in.optional_string(e.tool_name) && in.key("target") && in.optional_string(e.target) &&
      in.key("arguments_summary") && in.optional_string(e.arguments_summary) &&
      in.key("risk_tags") && in.string_array(e.risk_tags) && in.key("policy_decision") &&
      optional_word(in, parse_policy_decision, scratch, e.policy_decision) &&
      in.key("policy_rule_ids") && in.string_array(e.policy_rule_ids) &&
      in.key("policy_match_details") && match_details(in, e.policy_match_details) &&
      in.key("decision_reason") && in.optional_string(e.decision_reason) &&
      in.key("user_decision") && optional_word(in, parse_user_decision, scratch, e.user_decision) &&
      in.key("outcome") && optional_word(in, parse_outcome, scratch, e.outcome) &&
      in.key("coverage_level") && word(in, parse_coverage_level, scratch, e.coverage_level) &&
      in.key("health_state") && word(in, parse_health_state, scratch, e.health_state) &&
      in.key("raw_payload_redacted") && in.boolean(e.raw_payload_redacted) && in.literal("}") &&
      in.done();
  if (!read) return std::nullopt;
  return e;
}

}  // namespace ostrel::event::detail
