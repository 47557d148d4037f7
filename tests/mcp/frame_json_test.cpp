#include "mcp/frame_json.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

namespace ostrel::mcp_proxy {
namespace {

std::string rewritten(std::string_view text) {
  auto parsed = parse_frame(text);
  if (!parsed) return "<not JSON>";
  return compact_sorted(*parsed);
}

TEST(FrameJson, CompactSortedTextIsTheLibrarysDump) {
  const char* documents[] = {
      R"({"b":1,"a":[1.50,-0,1e2,-7,18446744073709551615,18446744073709551616]})",
      R"({"z":{"y":null,"x":[true,false,{}]},"":[],"\u00e9":"\u0001\t\"\\/"})",
      R"([0.1, 2.5e-8, 1e300, -1.0, 123456789012345678901234567890])",
      "\"caf\xC3\xA9 \\ud83d\\ude00\"",
      R"({"B":1,"a":2,"_":3,"~":4,"aa":5,"a\u0000":6})",
  };
  for (const char* document : documents) {
    EXPECT_EQ(rewritten(document), nlohmann::json::parse(document).dump()) << document;
  }
}

TEST(FrameJson, RepeatedKeysKeepTheLastValueInSortedPlace) {
  EXPECT_EQ(rewritten(R"({"b":1,"a":2,"b":3,"a":{"c":1,"c":[2]}})"), R"({"a":{"c":[2]},"b":3})");
}

TEST(FrameJson, RejectsWhatIsNotOneJsonValue) {
  for (const char* text : {"", "{\"a\":", "[1,]", "{} {}", "nul", "\xEF\xBB\xBF{}"}) {
    EXPECT_FALSE(parse_frame(text)) << text;
  }
  EXPECT_TRUE(parse_frame(" \t{}\r "));
}

TEST(FrameJson, FrameSizedNestingParsesWritesBackAndIsDestroyed) {
  // The deepest a frame can nest: one byte per level each way.
  const std::size_t depth = kFrameLimit / 2;
  const std::string text = std::string(depth, '[') + std::string(depth, ']');
  auto parsed = parse_frame(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(compact_sorted(*parsed), text);
  // Cut off, the half-built tree is thrown away.
  EXPECT_FALSE(parse_frame(std::string(depth, '[') + std::string(depth - 1, ']')));
  // Objects as deep as a frame holds, keys sorted on the way back.
  const int levels = static_cast<int>(kFrameLimit / 12);  // 12 bytes per level
  std::string objects, sorted;
  for (int i = 0; i < levels; ++i) {
    objects += R"({"b":0,"a":)";
    sorted += R"({"a":)";
  }
  objects += "1" + std::string(levels, '}');
  sorted += "1";
  for (int i = 0; i < levels; ++i) sorted += R"(,"b":0})";
  ASSERT_LE(objects.size(), kFrameLimit);
  auto object_tree = parse_frame(objects);
  ASSERT_TRUE(object_tree);
  EXPECT_EQ(compact_sorted(*object_tree), sorted);
  // Replacing a deep tree destroys the old one the same way.
  *object_tree = std::move(*parsed);
  EXPECT_EQ(compact_sorted(*object_tree), text);
}

}  // namespace
}  // namespace ostrel::mcp_proxy
