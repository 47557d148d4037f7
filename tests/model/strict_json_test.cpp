/*
 * Exercises a JSON reader that builds a tree of Node values with source positions, the record and
 * value readers that work on that tree, and the string writer. Text goes through parse first;
 * read_record, read_array and the scalar readers then turn nodes into typed values or an error
 * whose message ends in a line and column. The early tests cover syntax, Unicode, number range and
 * depth, the later ones the wording and precedence of errors. Results are tl::expected values, so
 * a test establishes success or failure before it uses the matching side.
 */
#include <array>
#include <cmath>
#include <string>
#include <tuple>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "model/strict_json.hpp"

namespace ostrel::strict_json {
namespace {

// Success gives a marker that matches no error message, so one string comparison covers both
// outcomes.
std::string parse_error(std::string_view text, ParseOptions options = {}) {
  auto parsed = parse(text, options);
  return parsed ? std::string("<parsed>") : parsed.error().message;
}

// Columns start at 1 and name the last character read, not the start of the offending token. In
// the fourth case the extra string begins in column 5, but it is read to its closing quote in
// column 7.
TEST(StrictJsonParse, SyntaxFailuresCarryThePositionWhereReadingStopped) {
  EXPECT_EQ(parse_error("{} x"), "trailing characters at line 1 column 4");
  EXPECT_EQ(parse_error("{}\n\n  x"), "trailing characters at line 3 column 3");
  EXPECT_EQ(parse_error("12x"), "trailing characters at line 1 column 3");
  EXPECT_EQ(parse_error("\"a\" \"b\""), "trailing characters at line 1 column 7");
  // The library would end the input at a NUL byte and ignore what follows.
  EXPECT_EQ(parse_error(std::string_view("{}\0x", 4)), "trailing characters at line 1 column 3");
  EXPECT_EQ(parse_error(std::string_view("[1]\n \0", 6)), "trailing characters at line 2 column 2");
  EXPECT_EQ(parse_error(" {}\t\r\n "), "<parsed>");
  // The library's own wording is kept; only the position is ours.
  EXPECT_TRUE(
      parse_error("{\"a\":tru}").starts_with("syntax error while parsing value - invalid literal"));
  // The literal fails on the brace in column 9, where an "e" was needed.
  EXPECT_TRUE(parse_error("{\"a\":tru}").ends_with(" at line 1 column 9"));
  EXPECT_EQ(parse_error("\n  [1,]").substr(0, 13), "syntax error ");
  EXPECT_TRUE(parse_error("\n  [1,]").ends_with(" at line 2 column 6"));
  // Nothing was read, so the column is 0.
  EXPECT_TRUE(parse_error("").ends_with(" at line 1 column 0"));
  EXPECT_TRUE(parse_error("{\"a\":1e999}").starts_with("number overflow parsing '1e999'"));
  // A byte-order mark is not white space.
  EXPECT_EQ(parse_error("\xEF\xBB\xBF{}"), "expected value at line 1 column 1");
}

TEST(StrictJsonParse, TextThatIsNotUtf8FailsWithoutCrashing) {
  // The samples hold a stray byte, an overlong form, a bad byte outside a string, an encoded
  // surrogate and a raw NUL in a key. NUL is valid UTF-8 but still fails, as a bare control
  // character; its explicit length keeps the literal from ending there.
  const std::string_view texts[] = {
      "{\"a\":\"\xFF\"}",   "{\"\xC0\xAF\":1}", "\xFE",
      "[\"\xED\xA0\x80\"]", std::string_view("{\"a\0\":1}", 8)};
  for (std::string_view text : texts) {
    auto parsed = parse(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_TRUE(parsed.error().message.find(" at line 1 column ") != std::string::npos);
  }
}

TEST(StrictJsonParse, UnpairedSurrogateEscapesReadAsReplacementCharacters) {
  const std::string kReplacement = "\xEF\xBF\xBD";
  const struct {
    std::string_view json;
    std::string text;
  } cases[] = {
      {R"("\ud800")", kReplacement},
      {R"("\udc00")", kReplacement},
      {R"("\uDBFF")", kReplacement},
      {R"("\ud800\ud800")", kReplacement + kReplacement},
      {R"("\udc00\ud800")", kReplacement + kReplacement},
      {R"("a\ud800b\ud800")", "a" + kReplacement + "b" + kReplacement},
      {R"("\ud800\u0041")", kReplacement + "A"},
      {R"("\ud800\n")", kReplacement + "\n"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uD83D\uDE00\ud800")", "\xF0\x9F\x98\x80" + kReplacement},
      {R"("\ud800\ud83d\ude00")", kReplacement + "\xF0\x9F\x98\x80"},
      // An escaped backslash before "u" is no escape of a code unit.
      {R"("\\ud800")", R"(\ud800)"},
      {R"("\\\ud800")", "\\" + kReplacement},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto root = parse(c.json);
    ASSERT_TRUE(root) << root.error().message;
    EXPECT_EQ(root->text, c.text);
  }
  // Keys too, and positions are counted on the text as written.
  auto root = parse("{\"k\\udc00\":\"\\ud800\"}");
  ASSERT_TRUE(root) << root.error().message;
  EXPECT_EQ(root->members.at(0).key, "k" + kReplacement);
  // The six-character escape fills columns 4 to 9, so the closing quote is in column 10, although
  // the decoded key has just four bytes.
  EXPECT_EQ(root->members.at(0).key_end, (Position{1, 10}));
  EXPECT_EQ(root->members.at(0).value.end, (Position{1, 19}));
  // The lone surrogate and the ordinary escape give the same column, so replacing one does not
  // shift later positions.
  EXPECT_TRUE(parse_error("[\"\\ud800\" x]").ends_with(" at line 1 column 11"));
  EXPECT_TRUE(parse_error("[\"\\u0041\" x]").ends_with(" at line 1 column 11"));
  // Escapes that are not four hex digits stay errors.
  EXPECT_NE(parse_error(R"("\ud80")"), "<parsed>");
  EXPECT_NE(parse_error(R"("\ud800\u12")"), "<parsed>");
}

TEST(StrictJsonParse, NumbersBeyondTheDoubleRangeReadAsInfinityWhenAsked) {
  // The 400 nines have no exponent: an integer too long for any integer kind goes through the same
  // overflow path as 1e400.
  const std::string text = R"({"a":[1e400,-1e400, 2.5e-400,"1e400"],"b":)" + std::string(400, '9') +
                           R"(,"c":1E+999 ,"d":0})";
  EXPECT_NE(parse_error(text), "<parsed>");  // refused by default
  const auto parsed = parse(text, {.out_of_range_numbers = true});
  ASSERT_TRUE(parsed) << parsed.error().message;
  // The reference points into the parsed tree and is valid only as long as that tree is unchanged.
  const Node& a = *parsed->find("a");
  ASSERT_EQ(a.items.size(), 4u);
  EXPECT_EQ(a.items[0].kind, Kind::Float);
  EXPECT_EQ(a.items[0].float_value, HUGE_VAL);
  // Infinity loses the magnitude, so the number's spelling stays available in text.
  EXPECT_EQ(a.items[0].text, "1e400");
  EXPECT_EQ(a.items[0].end, (Position{1, 11}));
  EXPECT_EQ(a.items[1].float_value, -HUGE_VAL);
  EXPECT_EQ(a.items[1].text, "-1e400");
  EXPECT_EQ(a.items[2].float_value, 0.0);  // underflow is no error
  EXPECT_EQ(a.items[3].text, "1e400");     // strings stay strings
  EXPECT_EQ(parsed->find("b")->text, std::string(400, '9'));
  EXPECT_EQ(parsed->find("b")->float_value, HUGE_VAL);
  EXPECT_EQ(parsed->find("c")->text, "1E+999");
  EXPECT_EQ(parsed->find("d")->kind, Kind::Unsigned);  // a real 0 stays one
  // Whatever else is wrong stays an error.
  EXPECT_FALSE(parse(R"([1e400,])", {.out_of_range_numbers = true}));
}

TEST(StrictJsonParse, NestingIsLimitedWithoutRecursion) {
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // Depth counts open containers: 128 pass by default, and the bracket that opens number 129 is
  // the reported position.
  EXPECT_EQ(parse_error(nested(128)), "<parsed>");
  EXPECT_EQ(parse_error(nested(129)), "recursion limit exceeded at line 1 column 129");
  // Objects and arrays share one count. The two objects use up the limit of 2, so the array in
  // column 11 fails even though it is empty.
  EXPECT_EQ(parse_error("{\"a\":{\"b\":[]}}", {.max_depth = 2}),
            "recursion limit exceeded at line 1 column 11");
  // Far past the limit: the parser stops at the limit, no deep tree is built.
  EXPECT_EQ(parse_error(std::string(1'000'000, '[')),
            "recursion limit exceeded at line 1 column 129");
}

// How many containers nest along the last child of each, and the innermost value's text.
std::pair<std::size_t, std::string> last_path(const Node& root) {
  // A loop, because the trees measured here are too deep for recursion. It stops at a scalar or an
  // empty container; [1,{"k":"end"}] gives depth 2 and "end".
  std::size_t depth = 0;
  const Node* node = &root;
  while (!node->items.empty() || !node->members.empty()) {
    node = node->items.empty() ? &node->members.back().value : &node->items.back();
    ++depth;
  }
  return {depth, node->kind == Kind::String ? node->text : "?"};
}

TEST(StrictJsonParse, DeepTreesAreCopiedAndDestroyedWithoutRecursion) {
  // Arrays and objects alternating, deeper than a recursive copy or destructor survives
  // in the sanitizer build.
  constexpr std::size_t kLevels = 50'000;
  std::string text;
  // Even levels open an array with a leading 1, odd levels an object. The closers below must run
  // from the innermost level outwards with the same parity, or the brackets would not match.
  for (std::size_t i = 0; i < kLevels; ++i) text += i % 2 ? "{\"k\":" : "[1,";
  text += "\"end\"";
  // The test comes before the decrement, so the unsigned counter covers 49999 down to 0 and never
  // wraps inside the body.
  for (std::size_t i = kLevels; i-- > 0;) text += i % 2 ? '}' : ']';
  {
    // The limit has to be raised to the tree's own depth, since the default would refuse level
    // 129.
    auto parsed = parse(text, {.max_depth = kLevels});
    ASSERT_TRUE(parsed) << parsed.error().message;
    Node copy = *parsed;
    parsed->items.clear();  // the copy shares nothing with the original
    EXPECT_EQ(last_path(copy), std::make_pair(kLevels, std::string("end")));
    EXPECT_EQ(copy.items.front().unsigned_value, 1u);
    // The source lives inside the target, so the assignment must secure the subtree before it
    // releases the old children. Removing the outer array leaves one level less.
    copy = copy.items.back();  // assigning a part of itself
    EXPECT_EQ(last_path(copy), std::make_pair(kLevels - 1, std::string("end")));
  }
  // A parse that fails deep down drops its half-built tree.
  text.pop_back();
  EXPECT_EQ(parse_error(text, {.max_depth = kLevels}),
            "syntax error while parsing array - unexpected end of input; expected ']' at line 1 "
            "column " + std::to_string(text.size()));
}

TEST(StrictJsonParse, TreeKeepsDocumentOrderRepeatsRawNumbersAndPositions) {
  auto root =
      parse("{\"b\":1\n,\"a\":[true,null],\"b\":-0,\"c\":1.50e1,\"d\":18446744073709551616}");
  ASSERT_TRUE(root) << root.error().message;
  ASSERT_EQ(root->members.size(), 5u);
  EXPECT_EQ(root->members[0].key, "b");
  EXPECT_EQ(root->members[0].key_end, (Position{1, 4}));
  // A number ends only when the next character is seen; the recorded end must step back from that
  // line feed to column 6.
  EXPECT_EQ(root->members[0].value.end, (Position{1, 6}));  // not after the line feed
  EXPECT_EQ(root->members[1].key, "a");
  EXPECT_EQ(root->members[1].key_end, (Position{2, 4}));
  EXPECT_EQ(root->members[1].value.items.size(), 2u);
  // The minus sign decides the kind, even though the value is zero.
  EXPECT_EQ(root->members[2].value.kind, Kind::Negative);
  EXPECT_EQ(root->members[3].value.kind, Kind::Float);
  EXPECT_EQ(root->members[3].value.text, "1.50e1");
  // This is 2^64, one more than an unsigned 64-bit integer holds, so it becomes a Float whose text
  // still has the exact digits.
  EXPECT_EQ(root->members[4].value.kind, Kind::Float);
  EXPECT_EQ(root->members[4].value.text, "18446744073709551616");
  // find gives the last of repeated keys, as a plain map would.
  ASSERT_NE(root->find("b"), nullptr);
  EXPECT_EQ(root->find("b")->kind, Kind::Negative);
  EXPECT_EQ(root->find("zz"), nullptr);
  EXPECT_EQ(root->members[1].value.find("a"), nullptr);  // not an object
  // A copy keeps all of it.
  const Node copy = *root;
  // Checked first because the loop indexes both lists with one counter.
  ASSERT_EQ(copy.members.size(), root->members.size());
  for (std::size_t i = 0; i < copy.members.size(); ++i) {
    const Member& a = root->members[i];
    const Member& b = copy.members[i];
    EXPECT_EQ(std::tie(a.key, a.key_end, a.value.kind, a.value.text, a.value.end),
              std::tie(b.key, b.key_end, b.value.kind, b.value.text, b.value.end));
    EXPECT_EQ(a.value.items.size(), b.value.items.size());
  }
  EXPECT_EQ(copy.end, root->end);
}

// A payload-like record: unknown keys skipped, one optional field.
constexpr std::array<std::string_view, 3> kFields{"id", "note", "input"};
// The bit marks "note" as a field that may be absent, and the last argument decides whether
// unknown keys are refused. The strict shape has no optional field, so there "note" must be
// present.
constexpr RecordShape kLenient{"struct Payload", kFields, field_bit(1), false};
constexpr RecordShape kStrict{"struct Payload", kFields, 0, true};

struct Payload {
  std::string id;
  std::optional<std::string> note;
  nlohmann::json input;
};

tl::expected<Payload, JsonError> read_payload(std::string_view text, const RecordShape& shape) {
  auto root = parse(text);
  if (!root) return tl::unexpected(root.error());
  Payload out;
  // read_record matches keys and finds unknown, repeated and missing ones; the callback gets a
  // field index and only converts the value. An error it returns ends the reading, and the partly
  // filled payload is dropped.
  auto read = read_record(*root, shape, [&](std::size_t field, const Node& value) -> Status {
    switch (field) {
      case 0:
        return assign(out.id, read_string(value));
      case 1:
        return assign(out.note, read_optional_string(value));
      default:
        out.input = to_value(value);
        return {};
    }
  });
  if (!read) return tl::unexpected(read.error());
  return out;
}

TEST(StrictJsonRecord, ReadingRulesInDocumentOrder) {
  struct Case {
    std::string_view text;
    const RecordShape* shape;
    std::string_view error;  // empty: reads
  };
  // The position depends on the fault: unknown and repeated keys point at the end of the key,
  // wrong types at the end of the value, missing fields at the closing brace. A null still counts
  // as an occurrence, so "note" given as null and then as a string is a duplicate. The first fault
  // in the text wins: an "id" of 1 is reported before its repetition and before the absent
  // "input".
  const Case cases[] = {
      {R"({"x":{"deep":[1,{"y":2}]},"id":"a","x":3,"input":null})", &kLenient, ""},
      {R"({"id":"a","input":1,"note":null})", &kLenient, ""},
      {R"({"id":"a","input":1,"x":0})", &kStrict,
       "unknown field `x`, expected one of `id`, `note`, `input` at line 1 column 23"},
      {R"({"id":"a","id":"b","input":1})", &kLenient, "duplicate field `id` at line 1 column 14"},
      {R"({"note":null,"note":"n","id":"a","input":1})", &kLenient,
       "duplicate field `note` at line 1 column 19"},
      {"{\"id\":\"a\"\n}", &kLenient, "missing field `input` at line 2 column 1"},
      {R"({"input":1})", &kStrict, "missing field `id` at line 1 column 11"},
      {R"({"id":5,"input":1})", &kLenient,
       "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"id":null,"input":1})", &kLenient,
       "invalid type: null, expected a string at line 1 column 10"},
      {R"({"id":"a","note":false,"input":1})", &kLenient,
       "invalid type: boolean `false`, expected a string at line 1 column 22"},
      {R"({"id":[1],"input":1})", &kLenient,
       "invalid type: sequence, expected a string at line 1 column 9"},
      {R"([{"id":"a"}])", &kLenient,
       "invalid type: sequence, expected struct Payload at line 1 column 12"},
      // Failures while walking the keys come before missing keys, in document order.
      {R"({"id":1,"id":"b"})", &kLenient,
       "invalid type: integer `1`, expected a string at line 1 column 7"},
      {R"({"x":1,"id":"a","id":2})", &kStrict,
       "unknown field `x`, expected one of `id`, `note`, `input` at line 1 column 4"},
  };
  for (const Case& c : cases) {
    auto read = read_payload(c.text, *c.shape);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(read) << c.text << ": " << read.error().message;
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error().message, c.error) << c.text;
    }
  }
}

TEST(StrictJsonRecord, AnyValueMembersKeepTheirJson) {
  auto read = read_payload(
      R"({"id":"a","input":{"command":"ls","n":[1,-2,2.5,null,true],"k":1,"k":2}})", kLenient);
  ASSERT_TRUE(read) << read.error().message;
  // Inside a free-form value, repeated keys are no error and the last one wins, unlike the
  // record's own fields.
  EXPECT_EQ(read->input,
            nlohmann::json::parse(R"({"command":"ls","n":[1,-2,2.5,null,true],"k":2})"));
  EXPECT_FALSE(read->note.has_value());
}

TEST(StrictJsonValues, UnsignedIntegersAndVariants) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // The kind is checked before the range: 1.0 is refused as floating point despite its whole
  // value, while 256 is an integer out of range. -0 counts as a negative integer and is refused
  // too, although the message prints it as 0.
  const Case u8_cases[] = {
      {"[255]", ""},
      {"[256]", "invalid value: integer `256`, expected u8 at line 1 column 4"},
      {"[-1]", "invalid value: integer `-1`, expected u8 at line 1 column 3"},
      {"[-0]", "invalid value: integer `0`, expected u8 at line 1 column 3"},
      {"[1.0]", "invalid type: floating point `1.0`, expected u8 at line 1 column 4"},
      {"[1e0]", "invalid type: floating point `1e0`, expected u8 at line 1 column 4"},
      {"[\"1\"]", "invalid type: string \"1\", expected u8 at line 1 column 4"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 2"},
  };
  for (const Case& c : u8_cases) {
    auto root = parse(c.text);
    ASSERT_TRUE(root) << c.text;
    auto read = read_array(*root, [](const Node& n) { return read_u8(n); });
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(read->at(0), 255);
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error().message, c.error);
    }
  }

  constexpr std::array<std::string_view, 3> kWords{"allow", "log", "ask"};
  // Turns either outcome into text: the index of the word in kWords, or the error message.
  // Matching is case-sensitive, so "Allow" is unknown.
  auto variant = [&](std::string_view text) {
    auto root = parse(text);
    auto index = read_variant(*root, kWords);
    return index ? std::to_string(*index) : index.error().message;
  };
  EXPECT_EQ(variant("\"ask\""), "2");
  EXPECT_EQ(variant("\"Allow\""),
            "unknown variant `Allow`, expected one of `allow`, `log`, `ask` at line 1 column 7");
  EXPECT_EQ(variant("1"), "invalid type: integer `1`, expected a string at line 1 column 1");
}

TEST(StrictJsonValues, ExpectedLists) {
  constexpr std::array<std::string_view, 3> names{"a", "b", "c"};
  // The wording follows the count: a fixed phrase for none, "or" between two, and "one of" from
  // three on, as in the unknown-field messages above.
  EXPECT_EQ(expected_list(std::span(names).first(0)), "there are no fields");
  EXPECT_EQ(expected_list(std::span(names).first(1)), "`a`");
  EXPECT_EQ(expected_list(std::span(names).first(2)), "`a` or `b`");
  EXPECT_EQ(expected_list(names), "one of `a`, `b`, `c`");
}

TEST(StrictJsonWriter, EscapesOnlyQuoteBackslashAndControlCharacters) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80", "\"\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80\""},
      // Not UTF-8: each invalid sequence becomes U+FFFD.
      {"a\xFF"
       "b\xE2\x82",
       "\"a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\""},
  };
  for (const auto& [text, expected] : cases) {
    std::string out;
    // The writer appends to the string it is given and adds the surrounding quotes itself.
    append_string(out, text);
    EXPECT_EQ(out, expected);
    // What the writer produces always reads back.
    auto root = parse(out);
    ASSERT_TRUE(root) << out;
    EXPECT_EQ(root->kind, Kind::String);
  }
}

}  // namespace
}  // namespace ostrel::strict_json
