#include "integrations/codex_managed_toml_edit.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace ostrel::codex_managed {
namespace {

using Edit = std::function<tl::expected<void, TomlEditError>(TomlDocument&)>;

struct EditCase {
  const char* name;
  std::string before;
  Edit edit;
  std::string after;
};

TomlTable entry(const std::string& matcher, std::int64_t timeout) {
  return TomlTable{{
      {"matcher", matcher},
      {"hooks",
       std::vector<TomlTable>{TomlTable{{{"type", std::string("command")}, {"timeout", timeout}}}}},
  }};
}

Edit set(TomlPath table, std::string key, TomlScalar value) {
  return [=](TomlDocument& d) { return d.set_value(table, key, value); };
}

TEST(TomlDocumentTest, EditsChangeOnlyTheirOwnBytes) {
  const std::vector<EditCase> cases = {
      {"value replaced in place, comment kept",
       "# policy\n[features]\nhooks = false  # off\nx = 1\n", set({"features"}, "hooks", true),
       "# policy\n[features]\nhooks = true  # off\nx = 1\n"},
      {"key added after the table's last key, with its indent",
       "[hooks]\n  a = 1\n\n# next\n[other]\nb = 2\n",
       set({"hooks"}, "managed_dir", std::string("/m")),
       "[hooks]\n  a = 1\n  managed_dir = \"/m\"\n\n# next\n[other]\nb = 2\n"},
      {"key added under a header that has no keys yet", "[hooks]\n[other]\n",
       set({"hooks"}, "k", std::int64_t{7}), "[hooks]\nk = 7\n[other]\n"},
      {"dotted-key table grows by one more dotted key", "hooks.a = 1\nz = 2\n[t]\n",
       set({"hooks"}, "managed_dir", std::string("/m")),
       "hooks.a = 1\nhooks.managed_dir = \"/m\"\nz = 2\n[t]\n"},
      {"table known only from sub-table headers gets its own header",
       "x = 1\n\n[hooks.sub]\nk = 1\n", set({"hooks"}, "managed_dir", std::string("/m")),
       "x = 1\n\n[hooks]\nmanaged_dir = \"/m\"\n\n[hooks.sub]\nk = 1\n"},
      {"CRLF line ends are kept and used", "[features]\r\nx = 1\r\n",
       set({"features"}, "hooks", true), "[features]\r\nx = 1\r\nhooks = true\r\n"},
      {"no final line break", "[features]\nx = 1", set({"features"}, "hooks", true),
       "[features]\nx = 1\nhooks = true\n"},
      {"quoted keys and escapes", "[\"a b\"]\n'c.d' = 1\n",
       set({"a b"}, "e\"f", std::string("q\"\\\n")),
       "[\"a b\"]\n'c.d' = 1\n\"e\\\"f\" = \"q\\\"\\\\\\n\"\n"},
      {"multi-line string and array are skipped whole",
       "[t]\ns = \"\"\"\n[not.a.header]\nx = \"\"\"\"\na = [\n  1, # one ]\n  \"]\",\n]\n[u]\n",
       set({"t"}, "k", true),
       "[t]\ns = \"\"\"\n[not.a.header]\nx = \"\"\"\"\na = [\n  1, # one ]\n  \"]\",\n]\nk = "
       "true\n[u]\n"},
      {"nested inline tables and arrays are skipped whole",
       "[t]\na = [{ b = [1, { c = \"]}\" }], d = 1979-05-27 07:32:00 }, 3] # x\n[u]\n",
       set({"t"}, "k", true),
       "[t]\na = [{ b = [1, { c = \"]}\" }], d = 1979-05-27 07:32:00 }, 3] # x\nk = true\n[u]\n"},
      {"multi-line array replaced by a scalar", "[t]\na = [\n  1,\n  2,\n] # c\nb = 1\n",
       set({"t"}, "a", std::int64_t{5}), "[t]\na = 5 # c\nb = 1\n"},
      {"key line removed with its comment", "[hooks]\na = 1\nmanaged_dir = \"/m\" # ours\nb = 2\n",
       [](TomlDocument& d) { return d.remove_key({"hooks"}, "managed_dir"); },
       "[hooks]\na = 1\nb = 2\n"},
      {"table appended at the end after a blank line", "a = 1\n",
       [](TomlDocument& d) { return d.add_table({"features"}); }, "a = 1\n\n[features]\n"},
      {"table appended to an empty document", "",
       [](TomlDocument& d) { return d.add_table({"features"}); }, "[features]\n"},
      {"array of tables appended after the table's last section, before foreign text",
       "[hooks]\nmanaged_dir = \"/m\"\n[hooks.x]\ny = 1\n\n# about t\n[t]\n",
       [](TomlDocument& d) { return d.set_array_of_tables({"hooks"}, "P", {entry("m", 60)}); },
       "[hooks]\nmanaged_dir = \"/m\"\n[hooks.x]\ny = 1\n\n[[hooks.P]]\nmatcher = \"m\"\n\n"
       "[[hooks.P.hooks]]\ntype = \"command\"\ntimeout = 60\n\n# about t\n[t]\n"},
      {"existing blocks give way to the new one in place",
       "[hooks]\n\n[[hooks.P]]\nmatcher = \"a\"\n[[hooks.P.hooks]]\ntype = \"x\"\n\n[[hooks.P]]\n"
       "matcher = \"b\"\n\n[z]\n",
       [](TomlDocument& d) { return d.set_array_of_tables({"hooks"}, "P", {entry("m", 1)}); },
       "[hooks]\n\n[[hooks.P]]\nmatcher = \"m\"\n\n[[hooks.P.hooks]]\ntype = \"command\"\n"
       "timeout = 1\n\n[z]\n"},
      {"inline array line replaced by blocks", "[hooks]\nP = [{ matcher = \"m\" }]\nq = 1\n",
       [](TomlDocument& d) { return d.set_array_of_tables({"hooks"}, "P", {entry("m", 2)}); },
       "[hooks]\nq = 1\n\n[[hooks.P]]\nmatcher = \"m\"\n\n[[hooks.P.hooks]]\ntype = \"command\"\n"
       "timeout = 2\n"},
      {"middle element removed with its sub-tables and the blank line before it",
       "[[a]]\nn = 1\n\n[[a]]\nn = 2\n[a.sub]\nk = 1\n\n[[a]]\nn = 3\n",
       [](TomlDocument& d) { return d.remove_array_element({}, "a", 1); },
       "[[a]]\nn = 1\n\n[[a]]\nn = 3\n"},
      {"the only element removed takes the key with it", "[h]\nx = 1\n\n[[h.P]]\nm = 1\n# tail\n",
       [](TomlDocument& d) { return d.remove_array_element({"h"}, "P", 0); },
       "[h]\nx = 1\n# tail\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto document = TomlDocument::parse(c.before);
    ASSERT_TRUE(document) << document.error().message;
    auto edited = c.edit(*document);
    ASSERT_TRUE(edited) << edited.error().message;
    EXPECT_EQ(document->text(), c.after);
    // The document's own view follows its text.
    auto reparsed = TomlDocument::parse(document->text());
    ASSERT_TRUE(reparsed);
    EXPECT_EQ(reparsed->root(), document->root());
  }
}

TEST(TomlDocumentTest, LayoutsItCannotEditFaithfullyAreRefusedAndLeftAlone) {
  const std::vector<std::pair<std::string, Edit>> cases = {
      // A table in the place of a value.
      {"[features.hooks]\nx = 1\n", set({"features"}, "hooks", true)},
      // An inline table cannot take new keys without rewriting it.
      {"features = { x = 1 }\n", set({"features"}, "hooks", true)},
      // The table exists only through this dotted key; removing it would remove the table.
      {"hooks.managed_dir = \"/m\"\n",
       [](TomlDocument& d) { return d.remove_key({"hooks"}, "managed_dir"); }},
      // A key that is no `key = value` line.
      {"[hooks.managed_dir]\n",
       [](TomlDocument& d) { return d.remove_key({"hooks"}, "managed_dir"); }},
      // The array's last element gets a sub-table after an unrelated table.
      {"[[h.P]]\nm = 1\n[z]\n[h.P.sub]\nk = 1\n",
       [](TomlDocument& d) { return d.remove_array_element({"h"}, "P", 0); }},
      {"[h]\nP = [{ m = 1 }]\n",
       [](TomlDocument& d) { return d.remove_array_element({"h"}, "P", 0); }},
  };
  for (const auto& [before, edit] : cases) {
    SCOPED_TRACE(before);
    auto document = TomlDocument::parse(before);
    ASSERT_TRUE(document) << document.error().message;
    const toml::table root = document->root();
    EXPECT_FALSE(edit(*document));
    EXPECT_EQ(document->text(), before);
    EXPECT_EQ(document->root(), root);
  }
}

// Every prefix of a document with every kind of statement that still parses: each edit
// either succeeds with a text that means the edit, or fails leaving the text alone.
TEST(TomlDocumentTest, EditsOnCutOffLayoutsNeverProduceAWrongText) {
  const std::string full =
      "\xEF\xBB\xBF# head\r\nhooks.a = 'x' # c\r\n\"q k\" = \"\"\"\r\nm\\\"\"\"\"\r\n"
      "[features]\r\nhooks = [ 1, [2, {a = \"]\"}], # n\r\n 3 ]\r\nd = 1979-05-27 07:32:00\r\n"
      "[[hooks.P]]\r\nmatcher = '''x\r\n'''\r\n[[hooks.P.hooks]]\r\nt = { a = [1] }\r\n"
      "[[hooks.P]]\r\n\r\n[ hooks . \"sub\" ]\r\nk = -1_000\r\n";
  const std::vector<Edit> edits = {
      set({"features"}, "hooks", true),
      set({"hooks"}, "managed_dir", std::string("/m")),
      [](TomlDocument& d) { return d.set_array_of_tables({"hooks"}, "P", {entry("m", 60)}); },
      [](TomlDocument& d) { return d.remove_array_element({"hooks"}, "P", 0); },
      [](TomlDocument& d) { return d.remove_key({"hooks"}, "a"); },
      [](TomlDocument& d) { return d.add_table({"features"}); },
  };
  std::size_t parsed = 0;
  std::size_t edited = 0;
  for (std::size_t length = 0; length <= full.size(); ++length) {
    const std::string text = full.substr(0, length);
    if (!TomlDocument::parse(text)) continue;
    ++parsed;
    for (const Edit& edit : edits) {
      auto document = TomlDocument::parse(text);
      if (edit(*document)) {
        ++edited;
        auto reparsed = TomlDocument::parse(document->text());
        ASSERT_TRUE(reparsed) << document->text();
        EXPECT_EQ(reparsed->root(), document->root());
      } else {
        EXPECT_EQ(document->text(), text);
      }
    }
  }
  EXPECT_GT(parsed, 20u);
  EXPECT_GT(edited, 3 * parsed);
}

TEST(TomlDocumentTest, ParseFailureShowsThePlaceInTheSource) {
  auto document = TomlDocument::parse("a = 1\na = 2\n");
  ASSERT_FALSE(document);
  EXPECT_NE(document.error().message.find("line 2"), std::string::npos) << document.error().message;
  EXPECT_NE(document.error().message.find("a = 2"), std::string::npos) << document.error().message;
}

}  // namespace
}  // namespace ostrel::codex_managed
