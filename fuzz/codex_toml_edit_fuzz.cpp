// The format-preserving TOML editor on arbitrary documents. The first four input bytes
// choose two edits (kind, and which table and key of the document they aim at); the
// rest is the document. Each edit either fails leaving text and tree alone, or gives a
// text that toml++ reads as exactly the old document with that one change, worked out
// here on the old tree; an edit that only adds keeps every old byte in order.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <toml++/toml.h>

#include "fuzz_check.hpp"
#include "integrations/codex_managed_toml_edit.hpp"

namespace {

using ostrel::codex_managed::TomlDocument;
using ostrel::codex_managed::TomlField;
using ostrel::codex_managed::TomlPath;
using ostrel::codex_managed::TomlScalar;
using ostrel::codex_managed::TomlTable;

constexpr std::string_view kFreshKey = "fuzz_key";

std::optional<toml::table> parse_toml(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

toml::table* table_at(toml::table& root, const TomlPath& path) {
  toml::table* table = &root;
  for (const std::string& part : path) {
    table = table->get_as<toml::table>(part);
    if (table == nullptr) return nullptr;
  }
  return table;
}

// Every header or dotted-key table reached through tables only, the root first.
std::vector<TomlPath> standard_tables(const toml::table& root) {
  std::vector<std::pair<TomlPath, const toml::table*>> pending{{{}, &root}};
  std::vector<TomlPath> found;
  while (!pending.empty()) {
    auto [path, table] = std::move(pending.back());
    pending.pop_back();
    found.push_back(path);
    for (auto&& [key, value] : *table) {
      const toml::table* child = value.as_table();
      if (child == nullptr || child->is_inline()) continue;
      TomlPath child_path = path;
      child_path.emplace_back(key.str());
      pending.emplace_back(std::move(child_path), child);
    }
  }
  return found;
}

void add_scalar(toml::table& table, std::string_view key, const TomlScalar& value) {
  std::visit([&](const auto& v) { table.insert_or_assign(key, v); }, value);
}

toml::table to_toml(const TomlTable& written) {
  toml::table out;
  for (const TomlField& field : written.fields) {
    if (const auto* tables = std::get_if<std::vector<TomlTable>>(&field.value)) {
      toml::array array;
      for (const TomlTable& element : *tables) array.push_back(to_toml(element));
      out.insert_or_assign(field.key, std::move(array));
    } else {
      std::visit(
          [&](const auto& v) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(v)>, std::vector<TomlTable>>)
              out.insert_or_assign(field.key, v);
          },
          field.value);
    }
  }
  return out;
}

TomlScalar scalar_for(std::uint8_t choice) {
  switch (choice % 4) {
    case 0:
      return true;
    case 1:
      return std::int64_t{-7};
    case 2:
      return std::string("/usr/libexec/ostrel");
    default:
      return std::string("q\"\\\n'\t\xC3\xA9 # ]");
  }
}

std::vector<TomlTable> entries_for(std::uint8_t choice) {
  TomlTable hook{{{"type", std::string("command")},
                  {"command", std::string("ostrel hook codex")},
                  {"timeout", std::int64_t{60}}}};
  std::vector<TomlTable> entries{
      TomlTable{{{"matcher", std::string(".*")}, {"hooks", std::vector<TomlTable>{hook}}}}};
  if (choice % 2) entries.push_back(TomlTable{{{"matcher", std::string("Bash")}}});
  return entries;
}

// True when `old_text` is `new_text` with some bytes taken out.
bool is_subsequence(std::string_view old_text, std::string_view new_text) {
  std::size_t at = 0;
  for (char c : new_text) {
    if (at < old_text.size() && old_text[at] == c) ++at;
  }
  return at == old_text.size();
}

// Applies one edit chosen by `kind` and `aim`, checking the result against the tree.
void edit_once(TomlDocument& document, std::uint8_t kind, std::uint8_t aim) {
  const std::string old_text = document.text();
  const toml::table old_root = document.root();

  const std::vector<TomlPath> tables = standard_tables(old_root);
  const TomlPath table = tables[aim % tables.size()];
  toml::table expected = old_root;
  toml::table* target = table_at(expected, table);
  OSTREL_FUZZ_CHECK(target != nullptr);
  // The key: one the table has, or a fresh one.
  std::vector<std::string> keys;
  for (auto&& [key, value] : *target) keys.emplace_back(key.str());
  keys.emplace_back(kFreshKey);
  const std::string key = keys[(aim / 16) % keys.size()];
  const bool key_exists = target->contains(key);

  tl::expected<void, ostrel::codex_managed::TomlEditError> edited;
  bool insertion = false;
  switch (kind % 5) {
    case 0: {
      if (key_exists) return;  // adding a table that exists is outside the contract
      TomlPath added = table;
      added.push_back(key);
      edited = document.add_table(added);
      target->insert(key, toml::table{});
      insertion = true;
      break;
    }
    case 1: {
      const TomlScalar value = scalar_for(kind / 8);
      edited = document.set_value(table, key, value);
      add_scalar(*target, key, value);
      insertion = !key_exists;
      break;
    }
    case 2: {
      const std::vector<TomlTable> entries = entries_for(kind / 8);
      edited = document.set_array_of_tables(table, key, entries);
      toml::array array;
      for (const TomlTable& entry : entries) array.push_back(to_toml(entry));
      target->insert_or_assign(key, std::move(array));
      insertion = !key_exists;
      break;
    }
    case 3:
      edited = document.remove_key(table, key);
      target->erase(key);
      break;
    default: {
      toml::array* array = target->get_as<toml::array>(key);
      if (array == nullptr || array->empty()) return;
      const std::size_t index = (kind / 8) % array->size();
      edited = document.remove_array_element(table, key, index);
      array->erase(array->begin() + static_cast<std::ptrdiff_t>(index));
      if (array->empty()) target->erase(key);
      break;
    }
  }

  if (!edited) {
    OSTREL_FUZZ_CHECK(!edited.error().message.empty());
    OSTREL_FUZZ_CHECK(document.text() == old_text);
    OSTREL_FUZZ_CHECK(document.root() == old_root);
    return;
  }
  const std::optional<toml::table> reread = parse_toml(document.text());
  OSTREL_FUZZ_CHECK(reread);
  OSTREL_FUZZ_CHECK(*reread == expected);
  OSTREL_FUZZ_CHECK(document.root() == expected);
  if (insertion) OSTREL_FUZZ_CHECK(is_subsequence(old_text, document.text()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 4, size - 4);
  auto document = TomlDocument::parse(text);
  const std::optional<toml::table> direct = parse_toml(text);
  OSTREL_FUZZ_CHECK(document.has_value() == direct.has_value());
  if (!document) {
    OSTREL_FUZZ_CHECK(!document.error().message.empty());
    return 0;
  }
  edit_once(*document, data[0], data[1]);
  edit_once(*document, data[2], data[3]);
  return 0;
}
