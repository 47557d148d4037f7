#include "model/strict_json.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <nlohmann/json.hpp>

#include "model/text.hpp"

namespace ostrel::strict_json {
namespace {

// Where the lexer stands: it pulls bytes one at a time through CountingIterator, so
// `at` is always just past the last byte it read. Lines and columns are counted only
// when a position is asked for, onwards from the last one asked (positions are asked for
// in text order, so each byte is counted about once), which keeps the lexer's per-byte
// work to moving a pointer.
class Cursor {
 public:
  explicit Cursor(const char* begin) : at(begin), begin_(begin), counted_(begin) {}

  // Just after the last byte read.
  Position position() const { return position_at(at); }
  // Before the last byte read.
  Position before_last() const { return position_at(at == begin_ ? at : at - 1); }
  // Just before the byte at `offset` from the start.
  Position position_at_offset(std::size_t offset) const { return position_at(begin_ + offset); }
  std::size_t offset() const { return static_cast<std::size_t>(at - begin_); }

  const char* at;
  bool reached_end = false;  // the lexer asked for a byte past the text

 private:
  Position position_at(const char* place) const {
    if (place < counted_) {
      counted_ = begin_;
      counted_position_ = Position{};
    }
    Position position = counted_position_;
    const char* line = counted_;
    while (line < place) {
      const void* feed = std::memchr(line, '\n', static_cast<std::size_t>(place - line));
      if (feed == nullptr) break;
      ++position.line;
      position.column = 0;
      line = static_cast<const char*>(feed) + 1;
    }
    position.column += static_cast<std::size_t>(place - line);
    counted_ = place;
    counted_position_ = position;
    return position;
  }

  const char* begin_;
  mutable const char* counted_;  // position_at has counted up to here
  mutable Position counted_position_;
};

// The input iterator handed to nlohmann's SAX parser; tells the cursor where the lexer
// is, which is what gives every token its position.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, Cursor* cursor) : at_(at), cursor_(cursor) {}

  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    cursor_->at = ++at_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  // The adapter compares with the end before every read; equality means end of input.
  bool operator==(const CountingIterator& other) const {
    const bool equal = at_ == other.at_;
    if (equal) cursor_->reached_end = true;
    return equal;
  }
  bool operator!=(const CountingIterator& other) const { return !(*this == other); }

 private:
  const char* at_;
  Cursor* cursor_;
};

// nlohmann's message without its "[json.exception…] parse error at line…: " prefix; the
// position is added in our own form.
std::string library_message(const std::exception& error) {
  std::string_view text = error.what();
  if (!text.empty() && text.front() == '[') {
    if (auto close = text.find("] "); close != std::string_view::npos)
      text.remove_prefix(close + 2);
  }
  if (text.starts_with("parse error")) {
    if (auto colon = text.find(": "); colon != std::string_view::npos)
      text.remove_prefix(colon + 2);
  }
  // The library quotes the offending bytes, which need not be UTF-8.
  return text::to_utf8_lossy(text);
}

// The library's error id for a number beyond the double range.
constexpr int kNumberOverflow = 406;

// A number beyond the double range, found outside strings at `offset`.
struct HugeNumber {
  std::size_t offset;
  std::string_view text;
};

// `text` with each number beyond the double range replaced by "0" and blanks of the same
// length (so every other position stays), and those numbers in text order. Numbers are
// found by skipping strings; a text that is not JSON fails the parse anyway.
std::string with_huge_numbers_replaced(std::string_view text, std::vector<HugeNumber>& found) {
  std::string out(text);
  std::size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (c == '"') {
      for (++at; at < text.size() && text[at] != '"'; ++at) {
        if (text[at] == '\\') ++at;
      }
      ++at;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++at;
      continue;
    }
    std::size_t end = at + 1;
    while (end < text.size() && std::strchr("0123456789+-.eE", text[end]) != nullptr &&
           text[end] != '\0') {
      ++end;
    }
    const std::string token(text.substr(at, end - at));
    if (std::isinf(std::strtod(token.c_str(), nullptr)) && token.size() >= 2) {
      found.push_back(HugeNumber{at, text.substr(at, end - at)});
      out[at] = '0';
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(at + 1),
                out.begin() + static_cast<std::ptrdiff_t>(end), ' ');
    }
    at = end;
  }
  return out;
}

// Builds the document tree. Containers being filled are kept on an explicit stack; a
// node on it is the last element of its parent, and the parent gains no element until
// it is closed, so the pointers stay valid.
class TreeBuilder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  TreeBuilder(const Cursor& cursor, std::size_t max_depth,
              std::span<const HugeNumber> huge_numbers = {})
      : cursor_(cursor), max_depth_(max_depth), huge_numbers_(huge_numbers) {}

  bool null() { return scalar(Kind::Null); }
  bool boolean(bool value) {
    Node& node = place(Kind::Boolean, cursor_.position());
    node.boolean = value;
    return true;
  }
  // Only integers written with a sign arrive here.
  bool number_integer(number_integer_t value) {
    Node& node = place(Kind::Negative, number_end());
    node.negative_value = value;
    return true;
  }
  bool number_unsigned(number_unsigned_t value) {
    // A stand-in "0" for a number beyond the double range: the lexer has read it and
    // the blank after it.
    if (next_huge_ < huge_numbers_.size() &&
        huge_numbers_[next_huge_].offset + 2 == cursor_.offset()) {
      const HugeNumber& huge = huge_numbers_[next_huge_++];
      Node& node =
          place(Kind::Float, cursor_.position_at_offset(huge.offset + huge.text.size()));
      node.float_value = huge.text.front() == '-' ? -HUGE_VAL : HUGE_VAL;
      node.text = std::string(huge.text);
      return true;
    }
    Node& node = place(Kind::Unsigned, number_end());
    node.unsigned_value = value;
    return true;
  }
  bool number_float(number_float_t value, const string_t& raw) {
    Node& node = place(Kind::Float, number_end());
    node.float_value = value;
    node.text = raw;
    return true;
  }
  bool string(string_t& value) {
    Node& node = place(Kind::String, cursor_.position());
    node.text = std::move(value);
    return true;
  }
  bool binary(binary_t&) { return false; }  // never produced by the text parser

  bool start_object(std::size_t) { return open(Kind::Object); }
  bool key(string_t& key) {
    stack_.back()->members.push_back(Member{std::move(key), cursor_.position(), Node{}});
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Kind::Array); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& error) {
    number_overflow_ = error.id == kNumberOverflow;
    // The value was whole, so the parser stopped at what followed it.
    error_ = with_position(root_done_ ? "trailing characters" : library_message(error),
                           cursor_.position());
    return false;
  }

  bool failed() const { return error_.has_value(); }
  bool number_overflow() const { return number_overflow_; }
  const std::string& error() const { return *error_; }
  Node take_root() { return std::move(root_); }

 private:
  // The lexer reads one byte past a number to see where it ends, unless the text ended
  // there; the number itself ended before that byte.
  Position number_end() const {
    return cursor_.reached_end ? cursor_.position() : cursor_.before_last();
  }

  bool scalar(Kind kind) {
    place(kind, cursor_.position());
    return true;
  }

  // The slot for the next value: the root, the next array element or the value of the
  // member whose key came last.
  Node& place(Kind kind, Position end) {
    Node* slot;
    if (stack_.empty()) {
      slot = &root_;
      root_done_ = kind != Kind::Object && kind != Kind::Array;
    } else if (stack_.back()->kind == Kind::Array) {
      slot = &stack_.back()->items.emplace_back();
    } else {
      slot = &stack_.back()->members.back().value;
    }
    slot->kind = kind;
    slot->end = end;
    return *slot;
  }

  bool open(Kind kind) {
    if (stack_.size() >= max_depth_) {
      error_ = with_position("recursion limit exceeded", cursor_.position());
      return false;
    }
    stack_.push_back(&place(kind, cursor_.position()));
    return true;
  }

  bool close() {
    stack_.back()->end = cursor_.position();
    stack_.pop_back();
    if (stack_.empty()) root_done_ = true;
    return true;
  }

  const Cursor& cursor_;
  std::size_t max_depth_;
  Node root_;
  std::vector<Node*> stack_;
  bool root_done_ = false;
  std::optional<std::string> error_;
  std::span<const HugeNumber> huge_numbers_;
  std::size_t next_huge_ = 0;
  bool number_overflow_ = false;
};

// The value of the four hex digits at `at`, when there are four.
std::optional<unsigned> hex_unit(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const int digit = text::hex_digit_value(text[i]);
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<unsigned>(digit);
  }
  return value;
}

// `text` with every "\uXXXX" escape of an unpaired UTF-16 surrogate written as "\ufffd",
// or nothing when it has none. JavaScript serialisers emit such escapes for strings that
// hold a lone surrogate (an agent's model can put one in a tool call), JSON's grammar
// allows them, and the library refuses them; refusing would turn a hostile payload into
// an unreadable one. Both escapes are six bytes, so every position stays as written.
// Outside strings a backslash is a syntax error the parser reports anyway, so escapes
// are found by pairing backslashes alone.
std::optional<std::string> with_lone_surrogates_replaced(std::string_view text) {
  std::optional<std::string> out;
  std::size_t at = text.find('\\');
  while (at != std::string_view::npos && at + 1 < text.size()) {
    std::size_t next = at + 2;  // past any two-byte escape, "\\" included
    if (text[at + 1] == 'u') {
      if (const auto unit = hex_unit(text, at + 2); unit && *unit >= 0xD800 && *unit <= 0xDFFF) {
        next = at + 6;
        std::optional<unsigned> low;
        if (*unit <= 0xDBFF && at + 8 <= text.size() && text[at + 6] == '\\' &&
            text[at + 7] == 'u') {
          low = hex_unit(text, at + 8);
        }
        if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
          next = at + 12;
        } else {
          if (!out) out.emplace(text);
          out->replace(at, 6, "\\ufffd");
        }
      }
    }
    at = text.find('\\', next);
  }
  return out;
}

// One parse failure, and whether a number beyond the double range caused it.
struct ParseFailure {
  std::string message;
  bool number_overflow = false;
};

tl::expected<Node, ParseFailure> parse_once(std::string_view text, std::size_t max_depth,
                                            std::span<const HugeNumber> huge_numbers) {
  Cursor cursor(text.data());
  TreeBuilder builder(cursor, max_depth, huge_numbers);
  const CountingIterator first(text.data(), &cursor);
  const CountingIterator last(text.data() + text.size(), &cursor);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(first, last, &builder);
  } catch (const std::exception& error) {
    // The parser reports through the handler; this is only a guard for the library.
    return tl::unexpected(
        ParseFailure{with_position(library_message(error), cursor.position()), false});
  }
  if (!ok || builder.failed()) {
    return tl::unexpected(ParseFailure{
        builder.failed() ? builder.error() : with_position("invalid JSON", cursor.position()),
        builder.number_overflow()});
  }
  // nlohmann takes a NUL byte for the end of the input, so a value followed by NUL and
  // anything at all would pass; the lexer stopped short of the end only at such a NUL.
  if (!cursor.reached_end) {
    return tl::unexpected(
        ParseFailure{with_position("trailing characters", cursor.position()), false});
  }
  return builder.take_root();
}

}  // namespace

std::string with_position(std::string_view message, Position position) {
  std::string out(message);
  out += " at line ";
  out += std::to_string(position.line);
  out += " column ";
  out += std::to_string(position.column);
  return out;
}

Node::Node(const Node& other) {
  // Copied one node at a time from a work list of (source, copy) pairs, so that no depth
  // of nesting can exhaust the stack. A copy's vectors are sized before any of their
  // elements waits on the list and never grow afterwards, so those pointers stay valid.
  std::vector<std::pair<const Node*, Node*>> pending{{&other, this}};
  while (!pending.empty()) {
    const auto [from, to] = pending.back();
    pending.pop_back();
    to->kind = from->kind;
    to->boolean = from->boolean;
    to->unsigned_value = from->unsigned_value;
    to->negative_value = from->negative_value;
    to->float_value = from->float_value;
    to->text = from->text;
    to->end = from->end;
    to->items.resize(from->items.size());
    for (std::size_t i = 0; i < from->items.size(); ++i) {
      pending.emplace_back(&from->items[i], &to->items[i]);
    }
    to->members.reserve(from->members.size());
    for (const Member& member : from->members) {
      to->members.push_back(Member{member.key, member.key_end, Node{}});
      pending.emplace_back(&member.value, &to->members.back().value);
    }
  }
}

Node& Node::operator=(const Node& other) {
  if (this != &other) *this = Node(other);
  return *this;
}

Node::~Node() {
  if (items.empty() && members.empty()) return;
  // Each child with children of its own is moved out whole (its subtree goes with it)
  // before this node's vectors die, so every node is destroyed with no grandchildren
  // left and nothing nests. Leaves die in place, which keeps the work list short.
  std::vector<Node> pending;
  const auto take_children = [&pending](Node& node) {
    const auto take = [&pending](Node& child) {
      if (!child.items.empty() || !child.members.empty()) pending.push_back(std::move(child));
    };
    for (Node& item : node.items) take(item);
    for (Member& member : node.members) take(member.value);
    node.items.clear();
    node.members.clear();
  };
  take_children(*this);
  while (!pending.empty()) {
    Node node = std::move(pending.back());
    pending.pop_back();
    take_children(node);
  }
}

const Node* Node::find(std::string_view key) const {
  if (kind != Kind::Object) return nullptr;
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

tl::expected<Node, JsonError> parse(std::string_view text, ParseOptions options) {
  // nlohmann would skip a byte-order mark silently; JSON text has none.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return fail<JsonError>(with_position("expected value", Position{1, 1}));
  }
  const std::optional<std::string> repaired = with_lone_surrogates_replaced(text);
  if (repaired) text = *repaired;
  auto parsed = parse_once(text, options.max_depth, {});
  if (!parsed && parsed.error().number_overflow && options.out_of_range_numbers) {
    // Rare, so the text is scanned for such numbers only once one was met.
    std::vector<HugeNumber> huge;
    const std::string replaced = with_huge_numbers_replaced(text, huge);
    parsed = parse_once(replaced, options.max_depth, huge);
  }
  if (!parsed) return fail<JsonError>(std::move(parsed.error().message));
  return std::move(*parsed);
}

}  // namespace ostrel::strict_json
