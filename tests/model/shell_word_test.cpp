#include <gtest/gtest.h>

#include "model/shell_word.hpp"
#include "support/process_runner.hpp"

namespace ostrel::config {
namespace {

TEST(ShellWord, Table) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"/usr/bin/ostrel", "/usr/bin/ostrel"},
      {"a-b_c.d/e", "a-b_c.d/e"},
      {"/opt/my tools/ostrel", "'/opt/my tools/ostrel'"},
      {"it's", R"('it'\''s')"},
      {"a+b", "'a+b'"},
      {"~", "'~'"},
      {"\xC3\xA9", "'\xC3\xA9'"},
      {"a\xFF"
       "b",
       "'a\xEF\xBF\xBD"
       "b'"},
      {"$(id)", "'$(id)'"},
      {"`id`", "'`id`'"},
      {"a\nb", "'a\nb'"},
      {"''", R"(''\'''\''')"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(shell_word(input), expected) << input;
}

// The quoted word goes into commands that a shell runs: it must come out as one
// argument equal to the input, with nothing expanded or executed.
TEST(ShellWord, ShellReadsTheWordBackUnchanged) {
  const std::string words[] = {
      "/opt/my tools/ostrel",
      "it's",
      "$(touch pwned)",
      "`touch pwned`",
      "a\"b\\c",
      "line\nfeed",
      "$HOME ${PATH} *",
      "'; touch pwned; '",
      "tab\there",
      "!x #y &z |w ;v <u >t",
  };
  testing::RunOptions options;
  options.env = {{"PATH", "/usr/bin:/bin"}};
  for (const std::string& word : words) {
    const auto result =
        testing::run_program("/bin/sh", {"-c", "printf '%s|' " + shell_word(word)}, options);
    ASSERT_EQ(result.exit_code, 0) << word << result.err;
    EXPECT_EQ(result.out, word + "|");
  }
}

}  // namespace
}  // namespace ostrel::config
