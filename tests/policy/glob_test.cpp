/*
 * Checks glob_match in three ways: against hand-written cases, against a second matcher, and on a
 * text of about a megabyte. The second matcher, table_glob_match, is held to the same hand-written
 * answers, so its verdicts can serve as the expected results for 200000 generated pairs. The
 * large-text test leaves it out and states its answers by hand.
 */
#include "policy/glob.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel::policy {
namespace {

// The textbook dynamic-programming matcher: a (pattern + 1) × (text + 1) table of flags.
// Slow and memory-hungry, but plainly correct; the real matcher must agree with it.
bool table_glob_match(std::string_view raw_pattern, std::string_view text) {
  std::string pattern;
  for (char c : raw_pattern) {
    if (c == '*' && !pattern.empty() && pattern.back() == '*') continue;
    pattern.push_back(c);
  }
  const std::size_t m = pattern.size();
  const std::size_t n = text.size();
  std::vector<std::vector<bool>> table(m + 1, std::vector<bool>(n + 1, false));
  table[0][0] = true;
  for (std::size_t j = 1; j <= m; ++j) {
    // Column 0 is the empty text: a pattern prefix matches it only while it holds nothing but
    // stars.
    table[j][0] = pattern[j - 1] == '*' && table[j - 1][0];
  }
  for (std::size_t j = 1; j <= m; ++j) {
    for (std::size_t i = 1; i <= n; ++i) {
      if (pattern[j - 1] == '*') {
        // The star stands for nothing (the row above) or takes one more byte (the cell to the
        // left). For "a*" on "ab", table[2][2] comes from table[2][1], which comes from
        // table[1][1].
        table[j][i] = table[j - 1][i] || table[j][i - 1];
      } else {
        table[j][i] = table[j - 1][i - 1] && pattern[j - 1] == text[i - 1];
      }
    }
  }
  return table[m][n];
}

struct GlobCase {
  const char* pattern;
  const char* text;
  bool matches;
};

TEST(GlobMatch, PolicyGlobCases) {
  const GlobCase cases[] = {
      {"**/.env", "/home/u/proj/.env", true},
      {"**/.env", "a/b/.env", true},
      {"**/.env", ".env", false},  // no "/" before ".env"
      {"/tmp/**", "/tmp/x/y", true},
      {"/tmp/**", "/tmp/", true},
      {"/tmp/**", "/tmp", false},
      {"**/*.pem", "/etc/ssl/a.pem", true},
      {"**/*.pem", "/etc/ssl/a.pem.bak", false},
      {"**/*secret*", "/srv/app/my_secret_file", true},
      {"**/.cache/**", "/home/u/.cache/pip/x", true},
      {"**/.cache/**", "/home/u/.cache", false},
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"***", "anything/at/all", true},
      {"abc", "abc", true},
      {"abc", "ABC", false},  // case-sensitive
      {"a?c", "abc", false},  // "?" is an ordinary byte
      {"a?c", "a?c", true},
      {"[ab]", "a", false},  // no character classes
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXcYb", false},
      {"*ab", "aab", true},
      {"*aab", "aaab", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.text), c.matches) << c.pattern << " vs " << c.text;
    EXPECT_EQ(table_glob_match(c.pattern, c.text), c.matches) << c.pattern << " vs " << c.text;
  }
}

TEST(GlobMatch, AgreesWithTableMatcherOnGeneratedCases) {
  // Small alphabets make stars, repeats and near-misses frequent.
  std::mt19937 random(20260626);
  // The text alphabet has no star, so a star in a generated pair can only be a wildcard.
  const std::string pattern_bytes = "ab*/";
  const std::string text_bytes = "ab/";
  auto generate = [&](const std::string& alphabet, std::size_t max_length) {
    // The remainder runs from 0 to max_length inclusive, so empty patterns and empty texts are
    // generated too.
    std::string out(random() % (max_length + 1), ' ');
    for (char& c : out) c = alphabet[random() % alphabet.size()];
    return out;
  };
  int matched = 0;
  for (int round = 0; round < 200000; ++round) {
    const std::string pattern = generate(pattern_bytes, 8);
    const std::string text = generate(text_bytes, 12);
    const bool expected = table_glob_match(pattern, text);
    ASSERT_EQ(glob_match(pattern, text), expected) << "pattern " << pattern << " text " << text;
    matched += expected ? 1 : 0;
  }
  // Both outcomes must be well represented, or the comparison proves little.
  EXPECT_GT(matched, 10000);
  EXPECT_LT(matched, 190000);
}

TEST(GlobMatch, HandlesMegabyteTextWithoutBlowingUp) {
  // A table matcher would need 1 MB × pattern length flags here.
  std::string text(1 << 20, 'a');
  EXPECT_FALSE(glob_match("**/*.pem", text));
  // Four bytes match at nearly every start before the missing "b" fails, which makes this a
  // near-miss all along the text.
  EXPECT_FALSE(glob_match("*aaaab", text));
  text += "/x.pem";
  EXPECT_TRUE(glob_match("**/*.pem", text));
}

}  // namespace
}  // namespace ostrel::policy
