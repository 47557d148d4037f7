/*
 * Turns the nodes of a parsed tree into typed values, with errors that carry a position, and
 * writes strings back out as JSON. While read_record walks an object, field_of looks up each key
 * and marks its bit in `seen`; after the last member, check_missing tests that same mask together
 * with the optional bits. The value readers check a node's kind before they use its payload,
 * because the kind decides which payload field has meaning. Errors about a key point just after
 * the key, errors about a value or a missing field just after the node.
 */
#include "model/strict_json.hpp"

#include <nlohmann/json.hpp>

#include "model/text.hpp"

// Reading records out of a parsed tree, with errors that name the field and its
// position, and writing JSON text back.
namespace ostrel::strict_json {
namespace {

// How a value shows in a type error: "integer `5`", "string \"a\"", "map", ….
std::string describe(const Node& value) {
  switch (value.kind) {
    case Kind::Null:
      return "null";
    case Kind::Boolean:
      return value.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned:
      return "integer `" + std::to_string(value.unsigned_value) + "`";
    case Kind::Negative:
      return "integer `" + std::to_string(value.negative_value) + "`";
    // Shows the number as it was written, so 1e400 appears as such and not as a converted double.
    case Kind::Float:
      return "floating point `" + value.text + "`";
    case Kind::String: {
      std::string out = "string ";
      // Goes through the JSON writer, so quotes and control characters inside the value arrive
      // escaped in the message.
      append_string(out, value.text);
      return out;
    }
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "value";
}

JsonError error_after(const Node& value, std::string_view message) {
  return JsonError(with_position(message, value.end));
}

std::string backticked(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '`';
  out += name;
  out += '`';
  return out;
}

}  // namespace

namespace detail {

// Searches the fields in order and compares keys exactly. An empty optional inside a successful
// result means "skip this member", which read_record keeps apart from an error. Repeats of a known
// key fail even when unknown keys are tolerated, because this test runs before reject_unknown is
// looked at.
tl::expected<std::optional<std::size_t>, JsonError> field_of(const RecordShape& shape,
                                                             const Member& member,
                                                             std::uint64_t& seen) {
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (shape.fields[i] != member.key) continue;
    if (seen & field_bit(i)) {
      return fail<JsonError>(
          with_position("duplicate field " + backticked(member.key), member.key_end));
    }
    // Marked before the value is read, so `seen` records that the key occurred, not that its value
    // was good.
    seen |= field_bit(i);
    return std::optional<std::size_t>(i);
  }
  if (!shape.reject_unknown) return std::optional<std::size_t>();
  return fail<JsonError>(with_position(
      "unknown field " + backticked(member.key) + ", expected " + expected_list(shape.fields),
      member.key_end));
}

Status check_missing(const RecordShape& shape, std::uint64_t seen, const Node& object) {
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    // Seen and optional fields both count as settled. With three fields, seen 0b001 and
    // optional_fields 0b100 the union is 0b101, so field 1 is the one reported.
    if ((seen | shape.optional_fields) & field_bit(i)) continue;
    return tl::unexpected(error_after(object, "missing field " + backticked(shape.fields[i])));
  }
  return {};
}

}  // namespace detail

JsonError type_error(const Node& value, std::string_view expected) {
  std::string message = "invalid type: " + describe(value) + ", expected ";
  message += expected;
  return error_after(value, message);
}

tl::expected<std::string, JsonError> read_string(const Node& value) {
  if (value.kind != Kind::String) return tl::unexpected(type_error(value, "a string"));
  return value.text;
}

tl::expected<std::optional<std::string>, JsonError> read_optional_string(const Node& value) {
  // A null is a success that holds an empty optional; the type error below still asks for "a
  // string".
  if (value.kind == Kind::Null) return std::optional<std::string>();
  if (value.kind != Kind::String) return tl::unexpected(type_error(value, "a string"));
  return std::optional<std::string>(value.text);
}

tl::expected<bool, JsonError> read_bool(const Node& value) {
  if (value.kind != Kind::Boolean) return tl::unexpected(type_error(value, "a boolean"));
  return value.boolean;
}

// Tells a wrong range from a wrong type. For read_u8, 256 gives "invalid value: integer `256`,
// expected u8", while 1.0 is a Float and gives "invalid type: floating point `1.0`, expected u8".
// A -0 has kind Negative and is therefore refused too.
tl::expected<std::uint64_t, JsonError> read_unsigned(const Node& value, std::uint64_t max,
                                                     std::string_view type_name) {
  if (value.kind == Kind::Unsigned && value.unsigned_value <= max) return value.unsigned_value;
  if (value.kind == Kind::Unsigned || value.kind == Kind::Negative) {
    std::string message = "invalid value: " + describe(value) + ", expected ";
    message += type_name;
    return tl::unexpected(error_after(value, message));
  }
  return tl::unexpected(type_error(value, type_name));
}

tl::expected<std::uint32_t, JsonError> read_u32(const Node& value) {
  // The map step runs only on success, when the value is already known to be at most UINT32_MAX,
  // so the cast drops no bits.
  return read_unsigned(value, UINT32_MAX, "u32").map([](std::uint64_t v) {
    return static_cast<std::uint32_t>(v);
  });
}

tl::expected<std::uint8_t, JsonError> read_u8(const Node& value) {
  return read_unsigned(value, UINT8_MAX, "u8").map([](std::uint64_t v) {
    return static_cast<std::uint8_t>(v);
  });
}

tl::expected<std::vector<std::string>, JsonError> read_string_array(const Node& value) {
  return read_array(value, [](const Node& item) { return read_string(item); });
}

tl::expected<std::size_t, JsonError> read_variant(const Node& value,
                                                  std::span<const std::string_view> words) {
  if (value.kind != Kind::String) return tl::unexpected(type_error(value, "a string"));
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == value.text) return i;
  }
  std::string message = "unknown variant " + backticked(value.text) + ", expected ";
  // An empty word list needs its own wording, since expected_list would speak of fields.
  message += words.empty() ? std::string("there are no variants") : expected_list(words);
  return tl::unexpected(error_after(value, message));
}

// Recurses once per nesting level, so the stack it needs grows with the depth of the tree, which
// the parser's max_depth bounds.
nlohmann::json to_value(const Node& value) {
  switch (value.kind) {
    case Kind::Null:
      return nullptr;
    case Kind::Boolean:
      return value.boolean;
    case Kind::Unsigned:
      return value.unsigned_value;
    case Kind::Negative:
      return value.negative_value;
    case Kind::Float:
      // May be an infinity if the text was parsed with out_of_range_numbers; nlohmann writes such
      // a double as null when dumped.
      return value.float_value;
    case Kind::String:
      return value.text;
    case Kind::Array: {
      // Starts as an explicit array, because a default json is null and an empty array would
      // otherwise turn into null.
      nlohmann::json out = nlohmann::json::array();
      for (const Node& item : value.items) out.push_back(to_value(item));
      return out;
    }
    case Kind::Object: {
      nlohmann::json out = nlohmann::json::object();
      // Assigning through operator[] overwrites an earlier value of the same key, which is how the
      // last repeat wins, in line with Node::find.
      for (const Member& member : value.members) out[member.key] = to_value(member.value);
      return out;
    }
  }
  return nullptr;
}

std::string expected_list(std::span<const std::string_view> names) {
  if (names.empty()) return "there are no fields";
  if (names.size() == 1) return backticked(names[0]);
  if (names.size() == 2) return backticked(names[0]) + " or " + backticked(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += backticked(names[i]);
  }
  return out;
}

void append_string(std::string& out, std::string_view text) {
  // Declared outside the branch because `text` becomes a view into it and is read until the end of
  // the function.
  std::string repaired;
  if (!text::is_valid_utf8(text)) {
    repaired = text::to_utf8_lossy(text);
    text = repaired;
  }
  out += '"';
  // Runs of bytes that need no escape are copied whole: exports write every stored
  // record through here.
  const char* run = text.data();
  const char* const end = text.data() + text.size();
  // `run` is the first byte not yet copied. For a"b the quote flushes "a", moves `run` to b and
  // adds the escape; b is then written by the append after the loop.
  for (const char* at = run; at != end; ++at) {
    const char c = *at;
    const auto byte = static_cast<unsigned char>(c);
    // Compares the unsigned byte, as bytes of multi-byte characters may be negative as char and
    // would then look like control characters.
    if (byte >= 0x20 && c != '"' && c != '\\') continue;
    out.append(run, static_cast<std::size_t>(at - run));
    run = at + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    out += "\\u00";
    text::append_hex_byte(out, byte);
  }
  out.append(run, static_cast<std::size_t>(end - run));
  out += '"';
}

}  // namespace ostrel::strict_json
