// Strict JSON records: one reader for every record the system takes in as JSON (the
// event record, the agents' hook payloads, receipts and journals).
//
// Reading is two steps. `parse` turns the text into a small tree that keeps what a
// strict record reader needs and a plain JSON value loses: every object member in
// document order, repeated keys included, the raw text of numbers, and the line and
// column after each key and after each value. `read_record` then walks one object of
// that tree against a record's shape, and the `read_*` functions read member values.
//
// Every error message ends with " at line L column C" (both from 1): the position
// just after the token at which reading stopped (after the key for an unknown or
// repeated key, after the value for a wrong type, after the closing brace for a
// missing key, at the offending byte for a syntax error).
//
// How each kind of user reads (keys in field order in `RecordShape::fields`):
//   - the event record: `reject_unknown` true, fields that may be absent marked
//     optional, every value read by its exact type;
//   - hook payloads: `reject_unknown` false (unknown keys are skipped whatever their
//     value), `to_value` for members that hold any JSON value, `Node::find` to peek at
//     one top-level key before choosing the record;
//   - receipts and journals: `reject_unknown` true, every field required.
//
//   auto root = strict_json::parse(text);          // syntax, depth, trailing text
//   if (!root) return fail(root.error());
//   Receipt receipt;
//   auto done = strict_json::read_record(*root, kReceiptShape,
//       [&](std::size_t field, const strict_json::Node& value) -> strict_json::Status {
//         switch (field) {
//           case 0: return strict_json::assign(receipt.version, strict_json::read_u32(value));
//           ...
//         }
//         return {};
//       });
//
// Text that is not UTF-8 fails as a syntax error, never crashes. A "\uXXXX" escape of
// a UTF-16 surrogate with no partner reads as U+FFFD; a paired one as its character. Parsing is not
// recursive; the depth limit bounds the tree, so a failed parse or a deep document
// costs no stack. All functions are pure and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "model/error.hpp"

namespace ostrel::strict_json {

using JsonError = ModuleError<struct JsonErrorTag>;
using Status = tl::expected<void, JsonError>;

// A place in the text: line and column counted from 1; the column counts bytes.
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;

  friend bool operator==(const Position&, const Position&) = default;
};

// `message` followed by " at line L column C".
std::string with_position(std::string_view message, Position position);

enum class Kind {
  Null,
  Boolean,
  Unsigned,  // an integer written without sign that fits in 64 bits
  Negative,  // an integer written with "-" that fits in 64 bits (-0 included)
  Float,     // anything else numeric: fraction, exponent or too large
  String,
  Array,
  Object,
};

struct Member;

// One JSON value of a parsed document.
//
// A tree is copied and destroyed without recursion, however deep it nests (a copy or a
// destructor that recursed per level would overflow the stack on a document the parser
// accepted). Moving is cheap; a copy is a deep copy.
struct Node {
  Node() = default;
  Node(const Node& other);
  Node(Node&&) noexcept = default;
  Node& operator=(const Node& other);
  Node& operator=(Node&&) noexcept = default;
  ~Node();

  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  double float_value = 0;
  std::string text;             // String: the value; Float: the number as written
  std::vector<Node> items;      // Array: the elements
  std::vector<Member> members;  // Object: the members in document order, repeats kept
  Position end;                 // just after the value (for containers, after the bracket)

  // The value of the last member named `key` (a plain JSON map keeps the last one), or
  // null when this is no object or has no such member.
  const Node* find(std::string_view key) const;
};

struct Member {
  std::string key;
  Position key_end;  // just after the key's closing quote
  Node value;
};

struct ParseOptions {
  // Objects and arrays nest at most this deep; one more level fails with
  // "recursion limit exceeded".
  std::size_t max_depth = 128;
  // true: a number beyond the double range (1e400, -1e400, 400 digits) reads as a Float
  // of infinity with its sign, its text as written, as JavaScript's parser reads it;
  // false: it fails with "number overflow parsing '{}'".
  bool out_of_range_numbers = false;
};

// Parses `text` as exactly one JSON value, optionally surrounded by JSON white space.
// Fails with the syntax error, "recursion limit exceeded", or "trailing characters" when
// anything but white space follows the value. A byte-order mark is no white space.
tl::expected<Node, JsonError> parse(std::string_view text, ParseOptions options = {});

// The keys of one record and how it treats the members of its object.
struct RecordShape {
  // The record's name as type errors show it, e.g. "struct CanonicalEvent".
  std::string_view name;
  // The keys in field order (at most 64); `read_record` passes the index into this list.
  std::span<const std::string_view> fields;
  // Bit i set: field i may be missing. A missing field is then left as it was.
  std::uint64_t optional_fields = 0;
  // true: a key outside `fields` fails with "unknown field `{}`, expected {}".
  // false: such a member is skipped, whatever its value, also when it repeats.
  bool reject_unknown = true;
};

// The bit of field `index` for `RecordShape::optional_fields`.
constexpr std::uint64_t field_bit(std::size_t index) { return std::uint64_t{1} << index; }

namespace detail {
// The index of `member`'s key in `shape.fields`, nothing for a skipped unknown key, or the
// unknown/duplicate error; marks the field in `seen`.
tl::expected<std::optional<std::size_t>, JsonError> field_of(const RecordShape& shape,
                                                             const Member& member,
                                                             std::uint64_t& seen);
// "missing field `{}`" for the first required field (in field order) not in `seen`.
Status check_missing(const RecordShape& shape, std::uint64_t seen, const Node& object);
}  // namespace detail

// The error "invalid type: {found}, expected {expected}" placed after `value`, e.g.
// "invalid type: integer `5`, expected a string at line 1 column 9".
JsonError type_error(const Node& value, std::string_view expected);

// Reads `object` as one record of `shape`: fails with a type error when it is no object;
// otherwise walks the members in document order, failing on an unknown key (when
// rejected) or a repeated key, and calls `read_field(index, value)` -> Status for each
// known key, stopping at its first error; at the end fails with "missing field `{}`"
// for the first required field, in field order, that did not occur.
template <class ReadField>
Status read_record(const Node& object, const RecordShape& shape, ReadField&& read_field) {
  if (object.kind != Kind::Object) return tl::unexpected(type_error(object, shape.name));
  std::uint64_t seen = 0;
  for (const Member& member : object.members) {
    auto field = detail::field_of(shape, member, seen);
    if (!field) return tl::unexpected(std::move(field).error());
    if (!*field) continue;
    if (Status read = read_field(**field, member.value); !read) return read;
  }
  return detail::check_missing(shape, seen, object);
}

// Value readers: each gives the value or a type error placed after the value.
// A JSON string.
tl::expected<std::string, JsonError> read_string(const Node& value);
// null as nothing, else a JSON string.
tl::expected<std::optional<std::string>, JsonError> read_optional_string(const Node& value);
// true or false.
tl::expected<bool, JsonError> read_bool(const Node& value);
// An integer written without sign, fraction or exponent, at most `max`; a larger or
// negative integer fails with "invalid value: integer `{}`, expected {type_name}".
tl::expected<std::uint64_t, JsonError> read_unsigned(const Node& value, std::uint64_t max,
                                                     std::string_view type_name);
tl::expected<std::uint32_t, JsonError> read_u32(const Node& value);  // type name "u32"
tl::expected<std::uint8_t, JsonError> read_u8(const Node& value);    // type name "u8"
// A JSON array whose elements each read with `read_element(const Node&)` ->
// tl::expected<T, JsonError>; the first failing element fails the whole.
template <class ReadElement>
auto read_array(const Node& value, ReadElement&& read_element)
    -> tl::expected<std::vector<typename decltype(read_element(value))::value_type>, JsonError> {
  using T = typename decltype(read_element(value))::value_type;
  if (value.kind != Kind::Array) return tl::unexpected(type_error(value, "a sequence"));
  std::vector<T> out;
  out.reserve(value.items.size());
  for (const Node& item : value.items) {
    auto element = read_element(item);
    if (!element) return tl::unexpected(std::move(element).error());
    out.push_back(std::move(*element));
  }
  return out;
}
// A JSON array of strings.
tl::expected<std::vector<std::string>, JsonError> read_string_array(const Node& value);
// A JSON string equal to one of `words` (exact, case-sensitive): its index. Another
// string fails with "unknown variant `{}`, expected {}" listing the words in order.
tl::expected<std::size_t, JsonError> read_variant(const Node& value,
                                                  std::span<const std::string_view> words);

// Stores a read value into `target`, or passes its error on: `return assign(x, read_…)`.
template <class T, class U>
Status assign(T& target, tl::expected<U, JsonError>&& value) {
  if (!value) return tl::unexpected(std::move(value).error());
  target = std::move(*value);
  return {};
}

// The node as a plain JSON value (for members that hold any JSON). Of repeated keys in
// one object the last one counts; numbers keep their kind (floats as double).
nlohmann::json to_value(const Node& value);

// "`a`", "`a` or `b`", or "one of `a`, `b`, `c`"; "there are no fields" when empty.
std::string expected_list(std::span<const std::string_view> names);

// Appends `text` as a JSON string in quotes: the quotation mark, the backslash and
// U+0000–U+001F escaped (\b \f \n \r \t, else \u00XX), everything else as is. Bytes that
// are not UTF-8 are written as U+FFFD, one per invalid sequence, so the output is
// always valid JSON that reads back.
void append_string(std::string& out, std::string_view text);

}  // namespace ostrel::strict_json
