#include "model/toml_error.hpp"

#include <gtest/gtest.h>

namespace ostrel::config {
namespace {

TEST(TomlErrorText, PlacesCaretsUnderTheSpan) {
  struct Case {
    std::string source;
    std::optional<SourceSpan> span;
    std::string text;
  };
  const Case cases[] = {
      {"a = 1\n", std::nullopt, "fault"},
      // Columns count code points; tabs stay tabs so the carets line up.
      {"x\n\t\xc3\xa9 = bad\r\n", SourceSpan{2, 6, 2, 9},
       "TOML parse error at line 2, column 6\n  |\n2 | \t\xc3\xa9 = bad\n  | \t    ^^^\nfault"},
      // A span running past its first line is underlined to the end of that line.
      {"[[rules]]\nid = 1\n", SourceSpan{1, 1, 2, 7},
       "TOML parse error at line 1, column 1\n  |\n1 | [[rules]]\n  | ^^^^^^^^^\nfault"},
      // The reader places faults in text that is not UTF-8; the message stays UTF-8.
      {"id = \"\xff\"\n", SourceSpan{1, 7, 1, 8},
       "TOML parse error at line 1, column 7\n  |\n1 | id = \"\xef\xbf\xbd\"\n  |       ^\nfault"},
      // A point marks one character; a line past the end shows empty.
      {"abc", SourceSpan{12, 1, 12, 1},
       "TOML parse error at line 12, column 1\n   |\n12 | \n   | ^\nfault"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toml_error_text(c.source, c.span, "fault"), c.text);
  }
}

}  // namespace
}  // namespace ostrel::config
