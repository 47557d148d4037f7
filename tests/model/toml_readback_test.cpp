#include "model/toml_readback.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace ostrel::config {
namespace {

TEST(TomlReadback, AcceptsOnlyATextOfTheSameDocument) {
  const toml::table expected{{"a", 1}, {"t", toml::table{{"owner's", "x"}}}};
  EXPECT_EQ(toml_readback_fault("a = 1\n[t]\n\"owner's\" = \"x\"\n", expected), std::nullopt);
  // What the unmended formatter wrote for that key.
  const auto bare = toml_readback_fault("a = 1\n[t]\nowner's = \"x\"\n", expected);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->rfind("it does not read back (", 0), 0u) << *bare;
  EXPECT_EQ(toml_readback_fault("a = 1\n[t]\nowner = \"x\"\n", expected),
            "it reads back as another document");
  EXPECT_EQ(toml_readback_fault("a = 1.0\n[t]\n\"owner's\" = \"x\"\n", expected),
            "it reads back as another document");
}

TEST(TomlReadback, TheFormatterWritesKeysThatReadBack) {
  // Keys with every character the formatter once left bare, through its default forms and
  // the basic-strings-only ones the product writes with.
  for (const std::string key : {"owner's", "\nalse", "a\tb", "'", "x\ny'z\t", "\xC3\xA9'\n"}) {
    const toml::table document{{key, toml::table{{key, key}}}};
    for (const toml::format_flags flags :
         {toml::toml_formatter::default_flags, kTomlWriteFlags}) {
      std::ostringstream out;
      out << toml::toml_formatter(document, flags);
      EXPECT_EQ(toml_readback_fault(out.str(), document), std::nullopt) << out.str();
    }
  }
}

}  // namespace
}  // namespace ostrel::config
