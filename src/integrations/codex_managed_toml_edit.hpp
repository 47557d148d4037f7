// A TOML document that can be edited while every byte outside the edit keeps its text:
// comments, order, blank lines, quoting and line ends (LF or CRLF).
//
// toml++ parses and types the document; a statement scanner of our own finds the byte
// span of each statement ("[table]", "[[array]]", "key = value" with dotted keys and
// values over several lines); an edit is a set of text splices. After each edit the new
// text is parsed again and must hold exactly the old document with that one change,
// else the edit fails and the document stays as it was: an unusual layout may be
// refused, a wrong text is never produced.
//
// Tables are named by their key path from the root (`{"hooks"}`); every table on the
// path must be a standard table (a "[header]" or dotted-key table, not an inline one,
// not inside an array).
//
// Not thread-safe; one document per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <toml++/toml.h>
#include <tl/expected.hpp>

#include "model/error.hpp"

namespace ostrel::codex_managed {

using TomlEditError = ModuleError<struct TomlEditErrorTag>;

using TomlPath = std::vector<std::string>;

// A value the editor writes in a "key = value" line.
using TomlScalar = std::variant<bool, std::int64_t, std::string>;

struct TomlField;
// A table the editor writes, its keys in the order given.
struct TomlTable {
  std::vector<TomlField> fields;
};
// One key of a written table: a scalar, or an array of tables written as "[[…]]" blocks
// after the scalars of its table.
struct TomlField {
  std::string key;
  std::variant<bool, std::int64_t, std::string, std::vector<TomlTable>> value;
};

class TomlDocument {
 public:
  // Parses `text`. Fails with the parser's fault shown against the source
  // ("TOML parse error at line L, column C" and the offending line).
  static tl::expected<TomlDocument, TomlEditError> parse(std::string text);

  const std::string& text() const { return text_; }
  const toml::table& root() const { return root_; }

  // Adds the missing table `table` as an empty "[table]" block at the end. REQUIRES: its
  // parent exists as a standard table and `table` does not exist.
  tl::expected<void, TomlEditError> add_table(const TomlPath& table);

  // Sets `key` of `table` to `value`: an existing "key = value" line gets the new value
  // in place of the old one; a missing key gets a new line at the end of the table's keys.
  // A key defined as a table or array of tables is refused.
  tl::expected<void, TomlEditError> set_value(const TomlPath& table, std::string_view key,
                                              const TomlScalar& value);

  // Sets `key` of `table` to an array holding `elements`, written as "[[table.key]]"
  // blocks: in place of existing blocks of that array, or, when the key was a
  // "key = value" line (which is removed) or absent, after the table's last statement.
  tl::expected<void, TomlEditError> set_array_of_tables(const TomlPath& table, std::string_view key,
                                                        const std::vector<TomlTable>& elements);

  // Removes the "key = value" line of `key` in `table`; fails when `key` is not one.
  tl::expected<void, TomlEditError> remove_key(const TomlPath& table, std::string_view key);

  // Removes element `index` of the array of tables `key` in `table` (its "[[…]]" block
  // with its sub-tables, and the blank lines just before it). Removing the last element
  // removes the key: the "[[…]]" form cannot hold an empty array.
  tl::expected<void, TomlEditError> remove_array_element(const TomlPath& table,
                                                         std::string_view key, std::size_t index);

 private:
  TomlDocument(std::string text, toml::table root)
      : text_(std::move(text)), root_(std::move(root)) {}

  std::string text_;
  toml::table root_;
};

}  // namespace ostrel::codex_managed
