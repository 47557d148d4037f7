/*
 * Checks the helpers that hook adapters share: the failure mode chosen from the program's path,
 * the strict payload reader, the lookup of text fields in tool input, and the clock text. The
 * tests write no files and share no state, so their order does not matter.
 */
#include "integrations/hook_protocol.hpp"

#include <chrono>
#include <map>

#include <gtest/gtest.h>

namespace ostrel::hook_protocol {
namespace {

TEST(HookProtocol, ProtectedInstallIsAnExecutableUnderLibexecOstrel) {
  const std::map<std::string, bool> cases = {
      {"/usr/libexec/ostrel/ostrel", true},
      {"/usr/libexec/ostrel/bin/ostrel", true},
      {"/usr//libexec/./ostrel/ostrel", true},
      {"/usr/libexec/ostrel-beta/ostrel", false},
      {"/usr/libexec/ostrelx", false},
      {"/usr/libexec/ostre/ostrel", false},
      {"/usr/bin/ostrel", false},
      {"usr/libexec/ostrel/ostrel", false},
      {"/opt/usr/libexec/ostrel/ostrel", false},
      {"", false},
  };
  for (const auto& [executable, expected] : cases) {
    config::RuntimePaths paths;
    paths.executable = executable;
    // Whole path components count, after `//` and `.` are dropped, so `ostrelx` and `ostrel-beta`
    // do not pass for `ostrel`. A relative path fails too.
    EXPECT_EQ(policy_failure_mode(&paths), expected) << executable;
  }
  EXPECT_FALSE(policy_failure_mode(nullptr));
}

TEST(HookProtocol, StringFieldsMustHoldNonBlankText) {
  auto input =
      strict_json::parse(R"({"a":" x ","b":"\u3000","c":1,"d":null,"a2":"","dup":"1","dup":"2"})");
  ASSERT_TRUE(input.has_value());
  EXPECT_EQ(string_field(*input, "a"), " x ");
  // With a repeated key the last value wins.
  EXPECT_EQ(string_field(*input, "dup"), "2");
  for (const char* key : {"b", "c", "d", "a2", "missing"}) {
    // Blank text (U+3000 included), a number, null and an absent key share one error, so a caller
    // cannot tell them apart.
    EXPECT_EQ(string_field(*input, key),
              tl::unexpected(std::string("missing required tool_input.") + key))
        << key;
  }
  auto array = strict_json::parse(R"(["a"])");
  ASSERT_TRUE(array.has_value());
  EXPECT_FALSE(string_field(*array, "a").has_value());
}

// Every adapter reads its payload through this one reader: 128 levels pass, 129 do not.
TEST(HookProtocol, PayloadsNestAtMost128Levels) {
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_TRUE(parse_payload(nested(128)).has_value());
  auto deeper = parse_payload(nested(129));
  ASSERT_FALSE(deeper.has_value());
  // The column is that of the first bracket too many, the 129th.
  EXPECT_EQ(deeper.error().message, "recursion limit exceeded at line 1 column 129");
  auto trailing = parse_payload("{} \t\r\n{}");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(trailing.error().message, "trailing characters at line 2 column 1");
  EXPECT_TRUE(parse_payload(" \t\r\n{} \t\r\n").has_value());
}

TEST(HookProtocol, NanosecondClockReadsNow) {
  const auto before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::string text = unix_nanoseconds_text();
  const auto after = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  ASSERT_FALSE(text.empty());
  const long long value = std::stoll(text);
  // std::stoll stops at the first non-digit, so the round trip rules out trailing text and leading
  // zeros.
  EXPECT_EQ(std::to_string(value), text);
  EXPECT_GE(value, before);
  EXPECT_LE(value, after);
}

}  // namespace
}  // namespace ostrel::hook_protocol
