#include "integrations/codex_managed_toml_edit.hpp"

#include <algorithm>
#include <optional>

#include "model/config.hpp"
#include "model/toml_error.hpp"

namespace ostrel::codex_managed {
namespace {

tl::unexpected<TomlEditError> edit_failure(std::string message) {
  return fail<TomlEditError>(std::move(message));
}

// ---------------------------------------------------------------------------------------
// Statement scanner. It runs only on text that toml++ has accepted, so it checks no
// grammar beyond what it needs to find where each statement begins and ends; anything it
// does not recognise makes the edit fail.

struct Statement {
  enum class Kind { Table, ArrayTable, KeyValue };
  Kind kind = Kind::KeyValue;
  TomlPath key;                 // header path, or the (dotted) key of a key/value line
  std::size_t line_begin = 0;   // start of the statement's first line
  std::size_t end = 0;          // just past its last line break (or the end of the text)
  std::size_t value_begin = 0;  // key/value lines: the value's bytes
  std::size_t value_end = 0;
  int section = -1;  // key/value lines: index of their header, -1 for the root
};

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  tl::expected<std::vector<Statement>, TomlEditError> scan() {
    std::vector<Statement> statements;
    int section = -1;
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    while (pos_ < text_.size()) {
      const std::size_t line_begin = pos_;
      skip_blanks();
      if (pos_ >= text_.size()) break;
      const char c = text_[pos_];
      if (c == '#') {
        skip_comment();
        if (!finish_line()) return unexpected_text();
        continue;
      }
      if (at_line_break()) {
        finish_line();
        continue;
      }
      Statement statement;
      statement.line_begin = line_begin;
      if (c == '[') {
        const bool array = peek(1) == '[';
        pos_ += array ? 2 : 1;
        if (!read_key(statement.key)) return unexpected_text();
        if (!consume(array ? "]]" : "]")) return unexpected_text();
        statement.kind = array ? Statement::Kind::ArrayTable : Statement::Kind::Table;
        section = static_cast<int>(statements.size());
      } else {
        if (!read_key(statement.key)) return unexpected_text();
        skip_blanks();
        if (!consume("=")) return unexpected_text();
        skip_blanks();
        statement.value_begin = pos_;
        if (!skip_value(/*nested=*/false)) return unexpected_text();
        statement.value_end = pos_;
        statement.kind = Statement::Kind::KeyValue;
        statement.section = section;
      }
      skip_blanks();
      if (peek(0) == '#') skip_comment();
      if (!finish_line()) return unexpected_text();
      statement.end = pos_;
      statements.push_back(std::move(statement));
    }
    return statements;
  }

 private:
  tl::unexpected<TomlEditError> unexpected_text() const {
    return edit_failure("unrecognised TOML statement at byte " + std::to_string(pos_));
  }

  char peek(std::size_t ahead) const {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }
  bool starts_with(std::string_view word) const { return text_.substr(pos_, word.size()) == word; }
  bool consume(std::string_view word) {
    if (!starts_with(word)) return false;
    pos_ += word.size();
    return true;
  }
  bool at_line_break() const { return peek(0) == '\n' || (peek(0) == '\r' && peek(1) == '\n'); }

  void skip_blanks() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  }
  void skip_comment() {
    while (pos_ < text_.size() && !at_line_break()) ++pos_;
  }
  // Consumes the line break that must end a statement; the end of the text also does.
  bool finish_line() {
    if (pos_ >= text_.size()) return true;
    if (consume("\n") || consume("\r\n")) return true;
    return false;
  }

  // A dotted key: simple keys joined by ".", blanks allowed around the dots.
  bool read_key(TomlPath& key) {
    for (;;) {
      skip_blanks();
      std::string part;
      if (!read_simple_key(part)) return false;
      key.push_back(std::move(part));
      skip_blanks();
      if (!consume(".")) return true;
    }
  }

  bool read_simple_key(std::string& out) {
    const char c = peek(0);
    if (c == '"') return read_basic_string(out);
    if (c == '\'') {
      const std::size_t close = text_.find('\'', pos_ + 1);
      if (close == std::string_view::npos) return false;
      out.assign(text_.substr(pos_ + 1, close - pos_ - 1));
      pos_ = close + 1;
      return true;
    }
    const std::size_t begin = pos_;
    while (pos_ < text_.size()) {
      const char k = text_[pos_];
      const bool bare = (k >= 'A' && k <= 'Z') || (k >= 'a' && k <= 'z') ||
                        (k >= '0' && k <= '9') || k == '_' || k == '-';
      if (!bare) break;
      ++pos_;
    }
    if (pos_ == begin) return false;
    out.assign(text_.substr(begin, pos_ - begin));
    return true;
  }

  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // A one-line basic string, decoded (keys need their value; values only their end).
  bool read_basic_string(std::string& out) {
    ++pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return true;
      if (c != '\\') {
        out += c;
        continue;
      }
      const char e = peek(0);
      ++pos_;
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 't':
          out += '\t';
          break;
        case 'n':
          out += '\n';
          break;
        case 'f':
          out += '\f';
          break;
        case 'r':
          out += '\r';
          break;
        case 'e':
          out += '\x1B';
          break;
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case 'x':
        case 'u':
        case 'U': {
          const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          if (pos_ + digits > text_.size()) return false;
          std::uint32_t cp = 0;
          for (std::size_t i = 0; i < digits; ++i) {
            const char h = text_[pos_ + i];
            cp <<= 4;
            if (h >= '0' && h <= '9')
              cp |= static_cast<std::uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f')
              cp |= static_cast<std::uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
              cp |= static_cast<std::uint32_t>(h - 'A' + 10);
            else
              return false;
          }
          pos_ += digits;
          append_utf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  // Skips a string of any of the four kinds starting at pos_.
  bool skip_string() {
    const char quote = peek(0);
    const std::string triple(3, quote);
    if (starts_with(triple)) {
      pos_ += 3;
      while (pos_ < text_.size()) {
        if (quote == '"' && text_[pos_] == '\\') {
          pos_ += 2;
          continue;
        }
        if (starts_with(triple)) {
          // Up to two quotes may end the content right before the closing delimiter.
          std::size_t run = 0;
          while (run < 5 && peek(run) == quote) ++run;
          pos_ += run;
          return true;
        }
        ++pos_;
      }
      return false;
    }
    ++pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '\n') return false;
      if (quote == '"' && c == '\\') {
        pos_ += 2;
        continue;
      }
      ++pos_;
      if (c == quote) return true;
    }
    return false;
  }

  // Skips one value. A bare value (number, boolean, date) ends at a blank before a
  // comment or line end. Inside an array or inline table only the brackets matter, so
  // there a bare word (a value, or a key) ends at any blank or punctuation.
  bool skip_value(bool nested) {
    const char c = peek(0);
    if (c == '"' || c == '\'') return skip_string();
    if (c == '[' || c == '{') return skip_container();
    const std::size_t begin = pos_;
    std::size_t last = pos_;
    while (pos_ < text_.size()) {
      const char k = text_[pos_];
      if (k == '#' || k == '\n' || k == '\r') break;
      if (nested && std::string_view(",[]{}=\"' \t").find(k) != std::string_view::npos) break;
      ++pos_;
      if (k != ' ' && k != '\t') last = pos_;
    }
    pos_ = last;
    return pos_ > begin;
  }

  bool skip_container() {
    std::size_t depth = 0;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '"' || c == '\'') {
        if (!skip_string()) return false;
        continue;
      }
      if (c == '#') {
        skip_comment();
        continue;
      }
      if (c == '[' || c == '{') {
        ++depth;
        ++pos_;
        continue;
      }
      if (c == ']' || c == '}') {
        ++pos_;
        if (--depth == 0) return true;
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == '=') {
        ++pos_;
        continue;
      }
      // A bare value or key inside the container.
      const std::size_t before = pos_;
      if (!skip_value(/*nested=*/true) || pos_ == before) ++pos_;
    }
    return false;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// ---------------------------------------------------------------------------------------
// Rendering of new text.

std::string render_key(const TomlPath& key) {
  std::string out;
  for (const auto& part : key) {
    if (!out.empty()) out += '.';
    out += config::toml_key(part);
  }
  return out;
}

std::string render_scalar(const TomlScalar& value) {
  if (const auto* flag = std::get_if<bool>(&value)) return *flag ? "true" : "false";
  if (const auto* number = std::get_if<std::int64_t>(&value)) return std::to_string(*number);
  return config::toml_basic_string(std::get<std::string>(value));
}

// The field's value unless it is an array of tables.
std::optional<TomlScalar> as_scalar(const TomlField& field) {
  if (const auto* flag = std::get_if<bool>(&field.value)) return *flag;
  if (const auto* number = std::get_if<std::int64_t>(&field.value)) return *number;
  if (const auto* text = std::get_if<std::string>(&field.value)) return *text;
  return std::nullopt;
}

// "[[path]]" blocks for each element; scalars first, since every key after a header
// belongs to the latest header.
void render_array_blocks(const TomlPath& path, const std::vector<TomlTable>& elements,
                         std::string_view nl, std::string& out) {
  for (const TomlTable& element : elements) {
    if (!out.empty()) out += nl;
    out += "[[" + render_key(path) + "]]";
    out += nl;
    for (const TomlField& field : element.fields) {
      if (const auto scalar = as_scalar(field)) {
        out += render_key({field.key}) + " = " + render_scalar(*scalar);
        out += nl;
      }
    }
    for (const TomlField& field : element.fields) {
      const auto* nested = std::get_if<std::vector<TomlTable>>(&field.value);
      if (!nested) continue;
      TomlPath nested_path = path;
      nested_path.push_back(field.key);
      render_array_blocks(nested_path, *nested, nl, out);
    }
  }
}

// ---------------------------------------------------------------------------------------
// The meaning of an edit, built on a copy of the parsed document.

toml::table to_toml(const TomlTable& table);

void insert_scalar(toml::table& into, const std::string& key, const TomlScalar& value) {
  std::visit([&](const auto& v) { into.insert_or_assign(key, v); }, value);
}

toml::array to_toml_array(const std::vector<TomlTable>& elements) {
  toml::array array;
  for (const TomlTable& element : elements) array.push_back(to_toml(element));
  return array;
}

toml::table to_toml(const TomlTable& table) {
  toml::table out;
  for (const TomlField& field : table.fields) {
    std::visit(
        [&](const auto& v) {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::vector<TomlTable>>) {
            out.insert_or_assign(field.key, to_toml_array(v));
          } else {
            out.insert_or_assign(field.key, v);
          }
        },
        field.value);
  }
  return out;
}

std::string dotted(const TomlPath& table, std::string_view key = {}) {
  TomlPath path = table;
  if (!key.empty()) path.emplace_back(key);
  return render_key(path);
}

bool has_prefix(const TomlPath& path, const TomlPath& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

TomlPath joined(const TomlPath& a, const TomlPath& b) {
  TomlPath out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

struct Splice {
  std::size_t begin;
  std::size_t end;
  std::string replacement;
};

// The edit's working state: the scanned statements of the current text.
class Layout {
 public:
  Layout(const std::string& text, std::vector<Statement> statements)
      : text_(text), statements_(std::move(statements)) {
    const std::size_t lf = text_.find('\n');
    nl_ = (lf != std::string::npos && lf > 0 && text_[lf - 1] == '\r') ? "\r\n" : "\n";
  }

  const std::string& nl() const { return nl_; }
  const std::vector<Statement>& statements() const { return statements_; }

  // The header path a key/value line sits under (empty for the root), or nothing when it
  // sits in an array-of-tables block (its absolute path is then not a table path).
  std::optional<TomlPath> section_path(const Statement& statement) const {
    if (statement.section < 0) return TomlPath{};
    const Statement& header = statements_[static_cast<std::size_t>(statement.section)];
    if (header.kind != Statement::Kind::Table) return std::nullopt;
    return header.key;
  }

  std::optional<TomlPath> absolute_key(const Statement& statement) const {
    auto base = section_path(statement);
    if (!base) return std::nullopt;
    return joined(*base, statement.key);
  }

  bool is_header(const Statement& statement) const {
    return statement.kind != Statement::Kind::KeyValue;
  }

  // The "key = value" line that defines `path` exactly.
  std::optional<std::size_t> find_key_line(const TomlPath& path) const {
    for (std::size_t i = 0; i < statements_.size(); ++i) {
      const Statement& s = statements_[i];
      if (s.kind != Statement::Kind::KeyValue) continue;
      if (absolute_key(s) == path) return i;
    }
    return std::nullopt;
  }

  // End of the last statement of the section holding statement `index`.
  std::size_t section_end(std::size_t index) const {
    std::size_t last = index;
    for (std::size_t i = index + 1; i < statements_.size() && !is_header(statements_[i]); ++i) {
      last = i;
    }
    return statements_[last].end;
  }

  // Where the lines of `table` end: the end of the section holding its last statement
  // (a header under it, or a key/value line inside it); nothing when none exists.
  std::optional<std::size_t> table_region_end(const TomlPath& table) const {
    std::optional<std::size_t> last;
    for (std::size_t i = 0; i < statements_.size(); ++i) {
      const Statement& s = statements_[i];
      if (is_header(s)) {
        if (has_prefix(s.key, table)) last = i;
        continue;
      }
      const auto path = absolute_key(s);
      if (path && path->size() > table.size() && has_prefix(*path, table)) last = i;
    }
    if (!last) return std::nullopt;
    return section_end(*last);
  }

  // Leading blanks of statement `index`'s first line.
  std::string indent_of(std::size_t index) const {
    const Statement& s = statements_[index];
    std::size_t at = s.line_begin;
    while (at < text_.size() && (text_[at] == ' ' || text_[at] == '\t')) ++at;
    return text_.substr(s.line_begin, at - s.line_begin);
  }

  // Text that ends the line before inserting at `at` when the text there has no line
  // break (a document without a final line break).
  std::string line_break_before(std::size_t at) const {
    if (at == text_.size() && !text_.empty() && text_.back() != '\n') return nl_;
    return {};
  }

  // The splice adding "key = value" to the standard table `table`.
  tl::expected<Splice, TomlEditError> insert_key_line(const TomlPath& table, const std::string& key,
                                                      const std::string& value) const {
    // 1. Under the table's own "[table]" header, after its last key.
    for (std::size_t h = 0; h < statements_.size(); ++h) {
      const Statement& header = statements_[h];
      if (header.kind != Statement::Kind::Table || header.key != table) continue;
      std::size_t last = h;
      for (std::size_t i = h + 1; i < statements_.size() && !is_header(statements_[i]); ++i) {
        last = i;
      }
      const std::string indent = last == h ? std::string() : indent_of(last);
      const std::size_t at = statements_[last].end;
      return Splice{at, at,
                    line_break_before(at) + indent + render_key({key}) + " = " + value + nl_};
    }
    // 2. A table made by dotted keys: one more dotted key after the last of them.
    std::optional<std::size_t> last_dotted;
    for (std::size_t i = 0; i < statements_.size(); ++i) {
      const Statement& s = statements_[i];
      if (s.kind != Statement::Kind::KeyValue) continue;
      const auto base = section_path(s);
      if (!base || base->size() >= table.size() || !has_prefix(table, *base)) continue;
      if (has_prefix(joined(*base, s.key), table)) last_dotted = i;
    }
    if (last_dotted) {
      const Statement& s = statements_[*last_dotted];
      TomlPath relative(table.begin() + static_cast<std::ptrdiff_t>(section_path(s)->size()),
                        table.end());
      relative.push_back(key);
      const std::size_t at = s.end;
      return Splice{at, at,
                    line_break_before(at) + indent_of(*last_dotted) + render_key(relative) + " = " +
                        value + nl_};
    }
    // 3. A table that exists only through its sub-tables' headers: give it its own
    // header right before the first of them.
    for (const Statement& header : statements_) {
      if (!is_header(header) || !has_prefix(header.key, table)) continue;
      return Splice{
          header.line_begin, header.line_begin,
          "[" + render_key(table) + "]" + nl_ + render_key({key}) + " = " + value + nl_ + nl_};
    }
    return edit_failure("cannot find where `" + dotted(table) + "` is written");
  }

  // Byte ranges of the "[[path]]" blocks, each with its sub-tables' sections.
  tl::expected<std::vector<std::pair<std::size_t, std::size_t>>, TomlEditError> array_blocks(
      const TomlPath& path) const {
    std::vector<std::pair<std::size_t, std::size_t>> blocks;
    bool inside = false;
    for (std::size_t i = 0; i < statements_.size(); ++i) {
      const Statement& s = statements_[i];
      if (!is_header(s)) {
        if (inside) blocks.back().second = s.end;
        continue;
      }
      if (s.kind == Statement::Kind::ArrayTable && s.key == path) {
        blocks.emplace_back(s.line_begin, s.end);
        inside = true;
      } else if (inside && s.key.size() > path.size() && has_prefix(s.key, path)) {
        blocks.back().second = s.end;
      } else if (has_prefix(s.key, path)) {
        // A sub-table of the array's last element, written after an unrelated table.
        return edit_failure("`" + dotted(path) + "` is written in parts that are apart");
      } else {
        inside = false;
      }
    }
    return blocks;
  }

  // Start of the blank lines right before `at` (after the previous statement's end).
  std::size_t blank_lines_before(std::size_t at) const {
    std::size_t floor = 0;
    for (const Statement& s : statements_) {
      if (s.end <= at) floor = std::max(floor, s.end);
    }
    std::size_t start = at;
    while (start > floor) {
      // The line ending just before `start`.
      std::size_t line_begin = start - 1;  // its line break
      while (line_begin > floor && text_[line_begin - 1] != '\n') --line_begin;
      const std::string_view line(text_.data() + line_begin, start - line_begin);
      if (line.find_first_not_of(" \t\r\n") != std::string_view::npos) break;
      start = line_begin;
    }
    return start;
  }

 private:
  const std::string& text_;
  std::vector<Statement> statements_;
  std::string nl_;
};

}  // namespace

tl::expected<TomlDocument, TomlEditError> TomlDocument::parse(std::string text) {
  try {
    toml::table root = toml::parse(text);
    return TomlDocument(std::move(text), std::move(root));
  } catch (const toml::parse_error& error) {
    const auto& begin = error.source().begin;
    std::optional<config::SourceSpan> span;
    if (begin.line > 0) {
      span = config::SourceSpan{begin.line, begin.column, begin.line, begin.column};
    }
    return edit_failure(config::toml_error_text(text, span, error.description()));
  }
}

namespace {

// The standard table at `path` in `root`, or why it is not one.
tl::expected<toml::table*, TomlEditError> standard_table(toml::table& root, const TomlPath& path) {
  toml::table* table = &root;
  for (const auto& key : path) {
    toml::node* node = table->get(key);
    if (!node || !node->is_table() || node->as_table()->is_inline()) {
      return edit_failure("`" + render_key(path) + "` is not a table that can be edited");
    }
    table = node->as_table();
  }
  return table;
}

std::size_t line_of(const std::string& text, std::size_t offset) {
  return 1 + static_cast<std::size_t>(std::count(
                 text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
}

}  // namespace

namespace {

// Applies `splices` to a copy of `text`, parses the result, and takes it only when it
// means exactly `expected`.
tl::expected<void, TomlEditError> commit_edit(std::string& text, toml::table& root,
                                              std::vector<Splice> splices,
                                              const toml::table& expected) {
  // Later splices first, so that earlier offsets stay valid; at one offset the wider
  // splice (a removal) goes before an insertion there.
  std::sort(splices.begin(), splices.end(), [](const Splice& a, const Splice& b) {
    return a.begin != b.begin ? a.begin > b.begin : a.end > b.end;
  });
  std::string edited = text;
  std::size_t limit = edited.size();
  for (const Splice& splice : splices) {
    if (splice.end > limit || splice.begin > splice.end) {
      return edit_failure("overlapping edits");
    }
    edited.replace(splice.begin, splice.end - splice.begin, splice.replacement);
    limit = splice.begin;
  }
  toml::table reparsed;
  try {
    reparsed = toml::parse(edited);
  } catch (const toml::parse_error& error) {
    return edit_failure("the edited text does not parse: " + std::string(error.description()));
  }
  if (reparsed != expected)
    return edit_failure("the edited text does not hold the intended change");
  text = std::move(edited);
  root = std::move(reparsed);
  return {};
}

}  // namespace

tl::expected<void, TomlEditError> TomlDocument::add_table(const TomlPath& table) {
  if (table.empty()) return edit_failure("the root table always exists");
  toml::table expected = root_;
  auto parent = standard_table(expected, TomlPath(table.begin(), table.end() - 1));
  if (!parent) return tl::unexpected(parent.error());
  if ((*parent)->contains(table.back())) {
    return edit_failure("`" + render_key(table) + "` already exists");
  }
  (*parent)->insert_or_assign(table.back(), toml::table{});

  auto statements = Scanner(text_).scan();
  if (!statements) return tl::unexpected(statements.error());
  const Layout layout(text_, std::move(*statements));
  std::string block = layout.line_break_before(text_.size());
  // A blank line between the new block and earlier content.
  if (!text_.empty() && text_.find_first_not_of(" \t\r\n") != std::string::npos) {
    block += layout.nl();
  }
  block += "[" + render_key(table) + "]" + layout.nl();
  return commit_edit(text_, root_, {Splice{text_.size(), text_.size(), block}}, expected);
}

tl::expected<void, TomlEditError> TomlDocument::set_value(const TomlPath& table,
                                                          std::string_view key,
                                                          const TomlScalar& value) {
  toml::table expected = root_;
  auto target = standard_table(expected, table);
  if (!target) return tl::unexpected(target.error());
  const std::string name(key);
  const bool present = (*target)->contains(name);
  insert_scalar(**target, name, value);

  auto statements = Scanner(text_).scan();
  if (!statements) return tl::unexpected(statements.error());
  const Layout layout(text_, std::move(*statements));
  const TomlPath path = joined(table, {name});
  std::vector<Splice> splices;
  if (auto line = layout.find_key_line(path)) {
    const Statement& s = layout.statements()[*line];
    // The parser must place the value on the line the scanner found it on.
    const toml::node* old = standard_table(root_, table).value()->get(name);
    if (old && old->source().begin.line != line_of(text_, s.value_begin)) {
      return edit_failure("cannot locate `" + dotted(path) + "` reliably");
    }
    splices.push_back(Splice{s.value_begin, s.value_end, render_scalar(value)});
  } else if (present) {
    return edit_failure("`" + dotted(path) + "` is not written as a `key = value` line");
  } else {
    auto inserted = layout.insert_key_line(table, name, render_scalar(value));
    if (!inserted) return tl::unexpected(inserted.error());
    splices.push_back(std::move(*inserted));
  }
  return commit_edit(text_, root_, std::move(splices), expected);
}

tl::expected<void, TomlEditError> TomlDocument::set_array_of_tables(
    const TomlPath& table, std::string_view key, const std::vector<TomlTable>& elements) {
  if (elements.empty()) return edit_failure("an array of tables needs at least one element");
  toml::table expected = root_;
  auto target = standard_table(expected, table);
  if (!target) return tl::unexpected(target.error());
  const std::string name(key);
  const bool present = (*target)->contains(name);
  (*target)->insert_or_assign(name, to_toml_array(elements));

  auto statements = Scanner(text_).scan();
  if (!statements) return tl::unexpected(statements.error());
  const Layout layout(text_, std::move(*statements));
  const TomlPath path = joined(table, {name});
  std::string blocks;
  render_array_blocks(path, elements, layout.nl(), blocks);

  std::vector<Splice> splices;
  auto existing = layout.array_blocks(path);
  if (!existing) return tl::unexpected(existing.error());
  const auto line = layout.find_key_line(path);
  if (!existing->empty()) {
    // The new blocks take the place of the first old one; the others go.
    splices.push_back(Splice{existing->front().first, existing->front().second,
                             layout.line_break_before(existing->front().second) + blocks});
    for (std::size_t i = 1; i < existing->size(); ++i) {
      const auto [begin, end] = (*existing)[i];
      splices.push_back(Splice{layout.blank_lines_before(begin), end, {}});
    }
  } else {
    if (line) {
      const Statement& s = layout.statements()[*line];
      splices.push_back(Splice{s.line_begin, s.end, {}});
    } else if (present) {
      return edit_failure("`" + dotted(path) + "` is written in a form that cannot be replaced");
    }
    const std::size_t at = layout.table_region_end(table).value_or(text_.size());
    std::string prefix = layout.line_break_before(at);
    if (at > 0 && text_.find_first_not_of(" \t\r\n") != std::string::npos) prefix += layout.nl();
    splices.push_back(Splice{at, at, prefix + blocks});
  }
  // Equal values are not enough: the array must come back in the "[[…]]" form, which
  // is the form that is recognised as ours later.
  std::string before = text_;
  toml::table before_root = root_;
  auto committed = commit_edit(text_, root_, std::move(splices), expected);
  if (!committed) return committed;
  const toml::array* written = standard_table(root_, table).value()->get_as<toml::array>(name);
  const bool block_form =
      written && std::all_of(written->begin(), written->end(), [](const toml::node& n) {
        return n.is_table() && !n.as_table()->is_inline();
      });
  if (!block_form) {
    text_ = std::move(before);
    root_ = std::move(before_root);
    return edit_failure("`" + dotted(path) + "` was not written as `[[…]]` blocks");
  }
  return {};
}

tl::expected<void, TomlEditError> TomlDocument::remove_key(const TomlPath& table,
                                                           std::string_view key) {
  toml::table expected = root_;
  auto target = standard_table(expected, table);
  if (!target) return tl::unexpected(target.error());
  const std::string name(key);
  (*target)->erase(name);

  auto statements = Scanner(text_).scan();
  if (!statements) return tl::unexpected(statements.error());
  const Layout layout(text_, std::move(*statements));
  const TomlPath path = joined(table, {name});
  const auto line = layout.find_key_line(path);
  if (!line) return edit_failure("`" + dotted(path) + "` is not written as a `key = value` line");
  const Statement& s = layout.statements()[*line];
  return commit_edit(text_, root_, {Splice{s.line_begin, s.end, {}}}, expected);
}

tl::expected<void, TomlEditError> TomlDocument::remove_array_element(const TomlPath& table,
                                                                     std::string_view key,
                                                                     std::size_t index) {
  toml::table expected = root_;
  auto target = standard_table(expected, table);
  if (!target) return tl::unexpected(target.error());
  const std::string name(key);
  toml::array* array = (*target)->get_as<toml::array>(name);
  if (!array || index >= array->size()) {
    return edit_failure("`" + dotted(table, name) + "` has no element " + std::to_string(index));
  }
  array->erase(array->begin() + static_cast<std::ptrdiff_t>(index));
  if (array->empty()) (*target)->erase(name);

  auto statements = Scanner(text_).scan();
  if (!statements) return tl::unexpected(statements.error());
  const Layout layout(text_, std::move(*statements));
  const TomlPath path = joined(table, {name});
  auto blocks = layout.array_blocks(path);
  if (!blocks) return tl::unexpected(blocks.error());
  if (index >= blocks->size()) {
    return edit_failure("`" + dotted(path) + "` is not written as `[[…]]` blocks");
  }
  const auto [begin, end] = (*blocks)[index];
  return commit_edit(text_, root_, {Splice{layout.blank_lines_before(begin), end, {}}}, expected);
}

}  // namespace ostrel::codex_managed
