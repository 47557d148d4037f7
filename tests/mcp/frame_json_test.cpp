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

TEST(FrameJson, DeepNestingWritesBackAndTooDeepIsRefusedWithoutCrashing) {
  const std::size_t depth = kFrameDepthLimit;
  const std::string text = std::string(depth, '[') + std::string(depth, ']');
  auto parsed = parse_frame(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(compact_sorted(*parsed), text);
  // The deepest a 256 KiB frame can nest, whole and cut off.
  const std::size_t frame_depth = kFrameLimit / 2;
  EXPECT_FALSE(parse_frame(std::string(frame_depth, '[') + std::string(frame_depth, ']')));
  EXPECT_FALSE(parse_frame(std::string(frame_depth, '[')));
  std::string objects, sorted;
  for (int i = 0; i < 5'000; ++i) {
    objects += R"({"b":0,"a":)";
    sorted += R"({"a":)";
  }
  objects += "1" + std::string(5'000, '}');
  sorted += "1";
  for (int i = 0; i < 5'000; ++i) sorted += R"(,"b":0})";
  auto object_tree = parse_frame(objects);
  ASSERT_TRUE(object_tree);
  EXPECT_EQ(compact_sorted(*object_tree), sorted);
}

}  // namespace
}  // namespace ostrel::mcp_proxy
