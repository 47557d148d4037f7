/*
 * Picks a few top-level members out of JSON text without building a tree. outline_frame moves a
 * cursor once over a text held whole: object() reads each key, and its callback must consume the
 * value, by skipping it or, for "result", by a nested object() call. A step that fails returns
 * false through the callbacks, so the outline keeps what was set before it. TopLevelIdScanner does
 * a narrower job as a state machine fed one byte at a time, so its input may be split anywhere.
 */
#include "mcp/frame_outline.hpp"

namespace ostrel::mcp_proxy {
namespace {

using strict_json::Kind;

bool is_json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A cursor over the text; every step returns false at the end or at a byte it cannot
// take, which ends the outline where it stands.
class OutlineReader {
 public:
  explicit OutlineReader(std::string_view text) : text_(text) {}

  void skip_blanks() {
    while (at_ < text_.size() && is_json_blank(text_[at_])) ++at_;
  }
  bool at_end() const { return at_ == text_.size(); }
  // Blanks are consumed even when the byte does not match, so a failed take can be followed by one
  // for another byte, as object() does with ',' and then '}'.
  bool take(char c) {
    skip_blanks();
    if (at_ == text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool peek(char c) {
    skip_blanks();
    return at_ < text_.size() && text_[at_] == c;
  }

  // The string token at the cursor, decoded; nothing when there is none.
  std::optional<std::string> string_value() {
    const std::optional<std::string_view> token = string_token();
    if (!token) return std::nullopt;
    // Without a backslash the value is simply what stands between the quotes; only a token with
    // escapes pays for the strict parser.
    if (token->find('\\') == std::string_view::npos) {
      return std::string(token->substr(1, token->size() - 2));
    }
    auto parsed = strict_json::parse(*token);
    if (!parsed || parsed->kind != Kind::String) return std::nullopt;
    return std::move(parsed->text);
  }

  // The value at the cursor skipped; its text when it is a scalar.
  std::optional<std::string_view> skip_value(bool& ok) {
    // A skipped container and a failure both return nothing, so callers must look at `ok` to tell
    // them apart.
    skip_blanks();
    ok = false;
    if (at_ == text_.size()) return std::nullopt;
    const char first = text_[at_];
    if (first == '"') {
      const auto token = string_token();
      ok = token.has_value();
      return token;
    }
    if (first == '{' || first == '[') {
      std::size_t depth = 0;
      while (at_ < text_.size()) {
        const char c = text_[at_];
        // Strings are jumped whole so that brackets inside them do not count: in {"a":"}"} only
        // the last brace brings the depth back to 0.
        if (c == '"') {
          if (!string_token()) return std::nullopt;
          continue;
        }
        ++at_;
        if (c == '{' || c == '[') ++depth;
        if ((c == '}' || c == ']') && --depth == 0) {
          ok = true;
          return std::nullopt;
        }
      }
      return std::nullopt;
    }
    const std::size_t start = at_;
    while (at_ < text_.size() && !is_json_blank(text_[at_]) && text_[at_] != ',' &&
           text_[at_] != '}' && text_[at_] != ']') {
      ++at_;
    }
    // A scalar cut by the end of a cut text may be incomplete: only a whole one counts.
    ok = at_ > start && at_ < text_.size();
    return ok ? std::optional(text_.substr(start, at_ - start)) : std::nullopt;
  }

  // Walks an object's members, calling `member(key)` with the cursor at each value; the
  // callback consumes the value. False when the object does not close.
  template <typename OnMember>
  bool object(OnMember&& member) {
    if (!take('{')) return false;
    if (take('}')) return true;
    for (;;) {
      skip_blanks();
      const std::optional<std::string> key = string_value();
      if (!key || !take(':')) return false;
      if (!member(*key)) return false;
      // A comma must be followed by another key: for {"a":1,} the next string_value() meets '}'
      // and the walk returns false.
      if (take(',')) continue;
      return take('}');
    }
  }

 private:
  std::optional<std::string_view> string_token() {
    if (at_ >= text_.size() || text_[at_] != '"') return std::nullopt;
    std::size_t end = at_ + 1;
    while (end < text_.size() && text_[end] != '"') {
      // A backslash takes the next byte with it, so \" does not end the string. A backslash as the
      // last byte moves `end` one past the size, hence the >= below.
      end += text_[end] == '\\' ? 2 : 1;
    }
    if (end >= text_.size()) return std::nullopt;
    const std::string_view token = text_.substr(at_, end + 1 - at_);
    at_ = end + 1;
    return token;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

FrameOutline outline_frame(std::string_view text) {
  FrameOutline outline;
  OutlineReader reader(text);
  const auto skip = [&reader] {
    bool ok = false;
    (void)reader.skip_value(ok);
    return ok;
  };
  const bool closed = reader.object([&](const std::string& key) {
    if (key == "id") {
      outline.has_id = true;
      // Cleared first so that the last "id" counts: {"id":1,"id":{}} leaves has_id true and id
      // empty.
      outline.id.reset();
      bool ok = false;
      const std::optional<std::string_view> scalar = reader.skip_value(ok);
      if (scalar) {
        auto parsed = strict_json::parse(*scalar, {.out_of_range_numbers = true});
        if (parsed) outline.id = std::move(*parsed);
      }
      return ok;
    }
    if (key == "method") {
      outline.method.reset();
      if (reader.peek('"')) {
        outline.method = reader.string_value();
        return outline.method.has_value();
      }
      return skip();
    }
    if (key == "error") {
      outline.has_error = true;
      return skip();
    }
    if (key == "result") {
      outline.has_result = true;
      // A repeated "result" starts afresh, or flags from an earlier one would remain.
      outline.result_is_error = false;
      outline.result_has_tools = false;
      outline.result_has_instructions = false;
      if (!reader.peek('{')) return skip();
      return reader.object([&](const std::string& inner) {
        if (inner == "tools") outline.result_has_tools = true;
        if (inner == "instructions") outline.result_has_instructions = true;
        if (inner != "isError") return skip();
        bool ok = false;
        const std::optional<std::string_view> value = reader.skip_value(ok);
        // The token is compared with its quotes, so the string "true" does not count as the
        // boolean.
        outline.result_is_error = value && *value == "true";
        return ok;
      });
    }
    return skip();
  });
  reader.skip_blanks();
  outline.whole = closed && reader.at_end();
  return outline;
}

namespace {
// The scanner stops adding to value_ once it holds 1025 bytes, one past this limit, which is
// enough for finish_value to see that the id is too long and drop it.
constexpr std::size_t kIdTextLimit = 1'024;
}  // namespace

void TopLevelIdScanner::feed(std::string_view bytes) {
  for (const char c : bytes) {
    if (state_ == State::Done) return;
    step(c);
  }
}

void TopLevelIdScanner::finish_value() {
  if (value_is_id_) {
    id_.reset();
    if (value_.size() <= kIdTextLimit) id_ = value_;
  }
  value_.clear();
  state_ = State::Next;
}

void TopLevelIdScanner::step(char c) {
  const bool blank = is_json_blank(c);
  switch (state_) {
    case State::Start:
      if (!blank) state_ = c == '{' ? State::Key : State::Done;
      return;
    case State::Key:
      if (blank) return;
      key_.clear();
      state_ = c == '"' ? State::KeyString : State::Done;
      return;
    case State::KeyString:
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        state_ = State::Colon;
        return;
      }
      // Eight bytes are enough to tell any longer key from "id", and they bound the memory a huge
      // key can take.
      if (key_.size() < 8) key_ += c;
      return;
    case State::Colon:
      if (blank) return;
      value_is_id_ = key_ == "id";
      state_ = c == ':' ? State::Value : State::Done;
      return;
    case State::Value:
      if (blank) return;
      if (c == '{' || c == '[') {
        depth_ = 1;
        nested_string_ = false;
        state_ = State::Nested;
        if (value_is_id_) id_.reset();
        return;
      }
      state_ = c == '"' ? State::ValueString : State::ValueScalar;
      if (value_is_id_) value_ += c;
      return;
    case State::ValueString:
      // Added before the closing quote is looked for, so the kept id text includes both of its
      // quotes.
      if (value_is_id_ && value_.size() <= kIdTextLimit) value_ += c;
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        finish_value();
      }
      return;
    case State::ValueScalar:
      if (blank || c == ',' || c == '}') {
        finish_value();
        // The byte that ends a scalar belongs to the object, so it is stepped again in state Next.
        // In {"id":7,"a":1} the first comma stores 7 as the id and then moves on to Key; without
        // the second step the comma would be lost and the scan would end at the next quote.
        step(c);
        return;
      }
      if (value_is_id_ && value_.size() <= kIdTextLimit) value_ += c;
      return;
    case State::Nested:
      if (nested_string_) {
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          nested_string_ = false;
        }
      } else if (c == '"') {
        nested_string_ = true;
      } else if (c == '{' || c == '[') {
        ++depth_;
      } else if ((c == '}' || c == ']') && --depth_ == 0) {
        state_ = State::Next;
      }
      return;
    case State::Next:
      if (blank) return;
      state_ = c == ',' ? State::Key : State::Done;
      return;
    case State::Done:
      return;
  }
}

}  // namespace ostrel::mcp_proxy
