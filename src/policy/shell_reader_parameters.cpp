// Parameter expansion: "$NAME" and "${…}" with their operators, the variables, arrays
// and positional parameters the reading knows, and the words an operator is given.
#include <fnmatch.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <utility>

#include "policy/shell_reader_internal.hpp"

namespace ostrel::policy::shell_reading {
namespace {

// Values longer than this are not matched against patterns (each match is tried at
// every offset): the result is then unknown.
constexpr std::size_t kMaxPatternValue = 1024;

// "${x%p}", "${x%%p}", "${x#p}", "${x##p}": the shortest or longest match of the shell
// pattern removed from the end or the start.
std::optional<std::string> remove_pattern(const std::string& value, const std::string& pattern,
                                          bool suffix, bool longest) {
  if (value.size() > kMaxPatternValue) return std::nullopt;
  const std::size_t n = value.size();
  // The cut that would remove the shortest (or longest) part comes first, so the first match is
  // the wanted one. With "a.b.c" and the pattern ".*", "%" tries "", "c", ".c" and leaves "a.b";
  // "%%" starts at the whole value, matches ".b.c" at cut 1 and leaves "a".
  for (std::size_t step = 0; step <= n; ++step) {
    // Suffixes from the shortest (or longest); prefixes likewise.
    const std::size_t cut = suffix ? (longest ? step : n - step) : (longest ? n - step : step);
    const std::string part = suffix ? value.substr(cut) : value.substr(0, cut);
    if (::fnmatch(pattern.c_str(), part.c_str(), 0) == 0) {
      return suffix ? value.substr(0, cut) : value.substr(cut);
    }
  }
  // A pattern that matches nowhere leaves the value whole, and that is a known result, unlike
  // nullopt.
  return value;
}

// "${x/p/r}" (first match), "${x//p/r}" (every one), "${x/#p/r}", "${x/%p/r}" (at the
// start, at the end): each longest match replaced; "&" in r is what matched.
std::optional<std::string> replace_pattern(const std::string& value, const std::string& pattern,
                                           const std::string& replacement, char anchor) {
  // Tighter than kMaxPatternValue because starts are combined with ends: an unanchored pattern
  // that matches nowhere in 256 bytes costs 257 * 258 / 2 = 33153 fnmatch calls, each on a fresh
  // copy.
  constexpr std::size_t kMaxReplaced = 256;
  if (value.size() > kMaxReplaced) return std::nullopt;
  if (pattern.empty()) return value;
  auto replaced = [&](std::string_view match) {
    std::string out;
    for (std::size_t k = 0; k < replacement.size(); ++k) {
      // expand_operand puts a backslash before the special bytes that were quoted; it comes off
      // here, so "\&" gives a plain "&" and not the match.
      if (replacement[k] == '\\' && k + 1 < replacement.size()) {
        out += replacement[++k];
      } else if (replacement[k] == '&') {
        out += match;
      } else {
        out += replacement[k];
      }
    }
    return out;
  };
  std::string out;
  std::size_t i = 0;
  bool done = false;
  while (i <= value.size()) {
    std::size_t match_end = std::string::npos;
    if (!done && (anchor != '#' || i == 0)) {
      // Ends run from value.size() down to i itself, longest first. The comparison comes before
      // the decrement, so the body never sees a wrapped counter, even with i at 0.
      for (std::size_t end = value.size() + 1; end-- > i;) {
        if (anchor == '%' && end != value.size()) continue;
        if (::fnmatch(pattern.c_str(), value.substr(i, end - i).c_str(), 0) == 0) {
          match_end = end;
          break;
        }
      }
    }
    if (match_end != std::string::npos) {
      out += replaced(std::string_view(value).substr(i, match_end - i));
      // Only "//" goes on after a match: "a-b-c" with "-" replaced by "+" gives "a+b+c" there and
      // "a+b-c" for a single "/".
      done = anchor != '/';
      // An empty match does not move i, so it falls through to copy one byte and step on;
      // continuing here would try the same offset again without end.
      if (match_end > i) {
        i = match_end;
        continue;
      }
    }
    if (i < value.size()) out += value[i];
    ++i;
  }
  return out;
}

// Where a "${x/p/r}" pattern ends: the first "/" not escaped nor quoted.
std::size_t pattern_end(std::string_view body) {
  char quote = 0;
  for (std::size_t k = 0; k < body.size(); ++k) {
    const char c = body[k];
    if (quote != 0) {
      if (c == quote) quote = 0;
      else if (c == '\\' && quote == '"') ++k;
    } else if (c == '\\') {
      ++k;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '/') {
      return k;
    }
  }
  // With no "/" the whole body is the pattern, and the caller takes this offset to mean an empty
  // replacement: "${x/p}" deletes the match.
  return body.size();
}

}  // namespace

std::optional<long long> parse_integer(std::string_view text) {
  const bool negative = text.starts_with('-');
  if (negative || text.starts_with('+')) text.remove_prefix(1);
  // At most twelve digits keep n far inside long long, so the sum below cannot overflow. A lone
  // sign leaves empty text and is refused.
  if (text.empty() || text.size() > 12 || !std::all_of(text.begin(), text.end(), is_digit)) {
    return std::nullopt;
  }
  long long n = 0;
  for (const char c : text) n = n * 10 + (c - '0');
  return negative ? -n : n;
}

std::optional<ParameterName> parameter_name(std::string_view text) {
  if (text.empty()) return std::nullopt;
  ParameterName p;
  // The first byte always belongs to the name; special parameters such as "@" end there, while
  // names and digit runs go on, so "${10}" names one parameter.
  std::size_t i = 1;
  if (is_name_start(text[0])) {
    while (i < text.size() && is_name_char(text[i])) ++i;
  } else if (is_digit(text[0])) {
    while (i < text.size() && is_digit(text[i])) ++i;
  } else if (std::string_view("@*#?$!-").find(text[0]) == std::string_view::npos) {
    return std::nullopt;
  }
  p.name = text.substr(0, i);
  if (is_name_start(text[0]) && i < text.size() && text[i] == '[') {
    const std::size_t close = text.find(']', i);
    if (close == std::string_view::npos) return std::nullopt;
    p.subscript = text.substr(i + 1, close - i - 1);
    p.subscripted = true;
    i = close + 1;
  }
  // The length covers the brackets too, so a caller finds the operator right behind it: "a[0]:-x"
  // gives 4 and leaves ":-x".
  p.length = i;
  return p;
}

Variable* Reader::variable_slot(std::string_view name) {
  // A nameref is followed a few steps; a loop of them stops at the last one.
  std::string wanted(name);
  for (int step = 0; step < 8; ++step) {
    Variable* found = nullptr;
    for (Variable& v : variables_) {
      if (v.name == wanted) {
        found = &v;
        break;
      }
    }
    if (found == nullptr) break;
    if (found->reference.empty() || step == 7) return found;
    wanted = found->reference;
  }
  // The entry gets the last name reached, so writing through a nameref to an absent variable
  // creates the target. It starts known and empty until the caller fills it. push_back may move
  // the elements: a pointer from an earlier call must not be used after this one.
  variables_.push_back(Variable{wanted, {}, true, {}, false, {}});
  return &variables_.back();
}

const Variable* Reader::variable(std::string_view name) const {
  // Same walk as variable_slot, but an absent name gives null instead of a new entry. A view is
  // enough here since nothing changes variables_ during the walk.
  std::string_view wanted = name;
  for (int step = 0; step < 8; ++step) {
    const Variable* found = nullptr;
    for (const Variable& v : variables_) {
      if (v.name == wanted) {
        found = &v;
        break;
      }
    }
    if (found == nullptr || found->reference.empty() || step == 7) return found;
    wanted = found->reference;
  }
  return nullptr;
}

ParameterValue Reader::parameter_value(const ParameterName& p) const {
  // The state starts as Unknown, so a bare "return r" below means the value cannot be known; Unset
  // is given only where the reading can tell that nothing is there.
  ParameterValue r;
  auto known = [&](std::string value) {
    r.state = ParameterValue::State::Known;
    ShellWord w;
    w.value = w.literal = std::move(value);
    r.items.push_back(std::move(w));
  };
  const std::string_view name = p.name;
  if (is_digit(name[0])) {
    if (name == "0") {
      if (positional_zero_ != nullptr) {
        r.state = ParameterValue::State::Known;
        r.items.push_back(*positional_zero_);
      }
      return r;
    }
    if (positional_ == nullptr || name.size() > 4) return r;
    std::size_t n = 0;
    for (const char c : name) n = n * 10 + static_cast<std::size_t>(c - '0');
    if (n > positional_->size()) {
      r.state = ParameterValue::State::Unset;
    } else {
      r.state = ParameterValue::State::Known;
      r.items.push_back((*positional_)[n - 1]);
    }
    return r;
  }
  if (name == "@" || name == "*") {
    if (positional_ == nullptr) return r;
    // Known here vouches for the number of items, not for their text: each may still carry its own
    // `unknown` flag, which users of the items have to check.
    r.state = ParameterValue::State::Known;
    r.items = *positional_;
    r.each = true;
    r.at = name == "@";
    return r;
  }
  if (name == "#") {
    if (positional_ != nullptr) known(std::to_string(positional_->size()));
    return r;
  }
  if (!is_name_start(name[0])) return r;  // $? $$ $! $-: only known when run
  // The directory the reading tracks wins over a variable of this name, so "$PWD" follows the
  // directory changes read so far.
  if (name == "PWD" && !p.subscripted && directory_ != nullptr && !directory_->empty()) {
    known(*directory_);
    return r;
  }
  const Variable* v = variable(name);
  // An absent variable is Unknown and not Unset, because the environment may hold it.
  if (v == nullptr || !v->known) {  // from the environment, or set unknowably
    r.fresh = v != nullptr && v->fresh;
    return r;
  }
  // A scalar is treated as a list of one, so "$x", "${x[0]}" and "${x[@]}" share the code below; a
  // plain "$a" of an array picks element 0 through the default index.
  std::vector<std::optional<std::string>> single;
  if (!v->array) single.emplace_back(v->value);
  const std::vector<std::optional<std::string>>& items = v->array ? v->items : single;
  if (p.subscripted && (p.subscript == "@" || p.subscript == "*")) {
    r.each = true;
    r.at = p.subscript == "@";
    r.state = ParameterValue::State::Known;
    for (const std::optional<std::string>& item : items) {
      // One absent element makes the whole list unknown, since a shortened list would pass for a
      // complete one. An empty array skips the loop and stays Known with no items.
      if (!item) {
        r.state = ParameterValue::State::Unknown;
        r.items.clear();
        return r;
      }
      ShellWord w;
      w.value = w.literal = *item;
      r.items.push_back(std::move(w));
    }
    return r;
  }
  long long index = 0;
  if (p.subscripted) {
    const std::optional<long long> given = parse_integer(p.subscript);
    if (!given) return r;  // arithmetic on what may be unknown
    index = *given;
  }
  const long long size = static_cast<long long>(items.size());
  // Negative subscripts count from the end: with 3 elements -1 is index 2, while -4 becomes -1 and
  // is Unset. An element in range without a text leaves the result Unknown.
  const long long at = index < 0 ? index + size : index;
  if (at < 0 || at >= size) {
    r.state = ParameterValue::State::Unset;
  } else if (const std::optional<std::string>& item = items[static_cast<std::size_t>(at)]; item) {
    known(*item);
  }
  return r;
}

// The elements of "NAME=( … )", each read as a word is; "[i]=value" elements leave the
// array unknown.
void Reader::read_array(const std::string& assignment, Frame items) {
  // An engaged but empty list stands for "NAME=()"; nullopt stands for an array whose elements are
  // not known.
  std::optional<std::vector<ShellWord>> elements(std::in_place);
  const std::string_view t = items.text;
  while (items.i < t.size()) {
    const char c = t[items.i];
    if (is_blank(c) || c == '\n') {
      ++items.i;
      continue;
    }
    if (c == '#') {
      items.i = std::min(t.find('\n', items.i), t.size());
      continue;
    }
    const std::size_t before = items.i;
    WordBuilder element;
    element.home = environment_.home;
    read_word(items, element, false);
    // Moves the last piece into `fields`. One written element may give several fields, or none
    // when an unquoted expansion is empty.
    element.split();
    // read_word stops at such a byte without moving, so the loop would never end without this
    // test.
    if (items.i == before) {  // a metacharacter bash refuses here
      elements.reset();
      break;
    }
    for (ShellWord& w : element.fields) {
      // The test is on the text as written, so an element whose value merely expands to something
      // starting with "[" stays an ordinary element.
      if (w.literal.starts_with('[')) elements.reset();
      if (elements) elements->push_back(std::move(w));
    }
    if (!elements) break;
  }
  arrays_read_.emplace_back(assignment, std::move(elements));
}

void Reader::emit_parameter(const ParameterValue& p, std::string_view source, WordBuilder& word,
                            bool quoted) {
  // The source text goes in once, before any split, so the first word carries it even when the
  // value gives several.
  word.add_literal(source);
  if (p.state == ParameterValue::State::Unknown) {
    word.add_unknown(source, p.fresh);
    return;
  }
  const Variable* ifs = ifs_assigned_ ? variable("IFS") : nullptr;
  // A known but empty IFS gives an empty joiner, so "$*" of "a" and "b" is "ab"; an IFS nobody can
  // know falls back to a blank.
  const std::string joiner =
      ifs != nullptr && ifs->known ? ifs->value.substr(0, 1) : std::string(" ");
  for (std::size_t k = 0; k < p.items.size(); ++k) {
    // "$@" gives one word per item; "$*" joins them with IFS's first byte.
    if (k > 0 && quoted && p.at) word.split();
    if (k > 0 && !(quoted && p.at)) append_expansion(quoted ? joiner : " ", word, quoted);
    const ShellWord& item = p.items[k];
    if (item.unknown) {
      word.add_unknown(item.value);
    } else {
      append_expansion(item.value, word, quoted);
    }
  }
}

void Reader::expand_variable(std::string_view name, std::string_view source, WordBuilder& word,
                             bool quoted) {
  if (name == "IFS" && !ifs_assigned_) {
    // The default IFS: a blank between words.
    word.add_literal(source);
    // Unquoted it ends the word without leaving a byte: "ls$IFS-l" gives "ls" and "-l".
    if (quoted) {
      word.add_value(" ");
    } else {
      word.split();
    }
    return;
  }
  emit_parameter(parameter_value(ParameterName{name, {}, false, name.size()}), source, word, quoted);
}

std::optional<std::string> Reader::expand_operand(std::string_view text, Frame& frame,
                                                  bool pattern) {
  std::string out;
  // In a pattern a quoted byte matches itself: escaped for fnmatch.
  auto literal = [&](std::string_view bytes) {
    for (const char c : bytes) {
      if (pattern && std::string_view("*?[]\\&").find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
  };
  // The operand is read with its own offset, so the caller's frame does not move, but at the same
  // depth and in the same directory.
  Frame inner{text, 0, frame.depth, frame.directory};
  while (inner.i < text.size()) {
    const char c = text[inner.i];
    if (c == '\\' && inner.i + 1 < text.size()) {
      literal(text.substr(inner.i + 1, 1));
      inner.i += 2;
    } else if (c == '\'') {
      const std::size_t close = std::min(text.find('\'', inner.i + 1), text.size());
      literal(text.substr(inner.i + 1, close - inner.i - 1));
      inner.i = close + 1;
    } else if (c == '"' || c == '$' || c == '`') {
      WordBuilder part;
      part.truncated = &out_.truncated;
      if (c == '"') {
        ++inner.i;
        read_double_quoted(inner, part);
      } else if (c == '$' && inner.i + 1 < text.size() && text[inner.i + 1] == '\'') {
        inner.i += 2;
        read_ansi_c(text, inner.i, part);
      } else if (c == '$') {
        read_dollar(inner, part, true);
      } else {
        ++inner.i;
        read_substitution(inner, part, inner.i - 1, '`', true);
      }
      // One unknown part spoils the whole operand: a half-known pattern would cut the wrong text.
      if (part.current.unknown) return std::nullopt;
      // Double quotes and "$'…'" make the bytes match themselves. With y holding "*" and v holding
      // "a*", "${v%"$y"}" uses the pattern "\*" and leaves "a"; "${v%$y}" uses "*", whose shortest
      // match is empty, and leaves "a*".
      if (c == '"' || text[inner.i - 1] == '\'' || !pattern) {
        literal(part.current.value);
      } else {
        out += part.current.value;  // an unquoted expansion's "*" is a pattern
      }
    } else if (c == '~' && inner.i == 0 && environment_.home &&
               (text.size() == 1 || text[1] == '/')) {
      // Only a leading "~" that stands alone or before "/" is expanded; "~name" stays as written.
      literal(*environment_.home);
      ++inner.i;
    } else {
      out += c;
      ++inner.i;
    }
  }
  return out;
}

void Reader::read_parameter(Frame& frame, WordBuilder& word, bool quoted) {
  // frame.i is at "{" after "$".
  const std::size_t open = frame.i - 1;
  const std::size_t end = skip_balanced(frame.text, frame.i + 1, '{', '}');
  // The frame moves past the "}" before anything is expanded, so reading goes on there even when
  // the result is unknown.
  frame.i = end;
  const std::string_view source = frame.text.substr(open, end - open);
  const std::string_view inside =
      source.size() >= 3 ? source.substr(2, source.size() - 3) : std::string_view();
  expand_parameter(inside, source, frame, word, quoted, 4);
}

void Reader::expand_parameter(std::string_view inside, std::string_view source, Frame& frame,
                              WordBuilder& word, bool quoted, int indirections) {
  using State = ParameterValue::State;
  auto unknown = [&] {
    word.add_literal(source);
    word.add_unknown(source);
  };
  // Each "${!x}" step spends one indirection. This ends the recursion for an x holding "!x", which
  // would otherwise name itself forever.
  if (indirections <= 0 || inside.empty()) return unknown();
  if (inside[0] == '#' && inside.size() > 1) {
    // ${#x}: its length; ${#a[@]}: how many elements.
    const std::optional<ParameterName> p = parameter_name(inside.substr(1));
    if (!p || p->length + 1 != inside.size()) return unknown();
    const ParameterValue v = parameter_value(*p);
    if (v.state == State::Unknown) return unknown();
    std::size_t count = v.items.size();
    if (!v.each) {
      count = 0;
      for (const ShellWord& item : v.items) {
        if (item.unknown) return unknown();
        // Characters, not bytes: UTF-8 continuation bytes do not count.
        for (const char c : item.value) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
      }
    }
    word.add_literal(source);
    word.add_value(std::to_string(count));
    return;
  }
  if (inside[0] == '!' && inside.size() > 1) {
    // ${!x}: the parameter x names.
    const std::optional<ParameterName> p = parameter_name(inside.substr(1));
    if (!p) return unknown();
    const std::string_view rest = inside.substr(1 + p->length);
    if ((p->subscripted && (p->subscript == "@" || p->subscript == "*")) ||
        rest.starts_with('*') || rest.starts_with('@')) {
      return unknown();  // keys, or the names with a prefix
    }
    const ParameterValue v = parameter_value(*p);
    if (v.state != State::Known || v.items.size() != 1 || v.items[0].unknown) return unknown();
    // The operator moves on to the parameter named: with x holding "file", "${!x%.c}" is expanded
    // as "file%.c", while `source` keeps the text as written.
    const std::string target = v.items[0].value + std::string(rest);
    return expand_parameter(target, source, frame, word, quoted, indirections - 1);
  }
  const std::optional<ParameterName> p = parameter_name(inside);
  if (!p) return unknown();
  const std::string_view rest = inside.substr(p->length);
  // Plain names take this way so that "${IFS}" gets the same default as "$IFS".
  if (rest.empty() && !p->subscripted && is_name_start(p->name[0])) {
    return expand_variable(p->name, source, word, quoted);
  }
  ParameterValue v = parameter_value(*p);
  if (rest.empty()) return emit_parameter(v, source, word, quoted);

  // ${x:-word} and kin: the value when it is set, else the word. A variable from the
  // environment is taken as unset, so the word is what the reading sees.
  const bool colon = rest.size() > 1 && rest[0] == ':' &&
                     std::string_view("-=?+").find(rest[1]) != std::string_view::npos;
  // A blank after the colon decides: "${x:-3}" has a default of "3", whereas "${x: -3}" falls
  // through to the substring case.
  if (colon || std::string_view("-=?+").find(rest[0]) != std::string_view::npos) {
    const char op = rest[colon ? 1 : 0];
    bool set = v.state == State::Known;
    // With the colon an empty value counts as unset. An unknown item counts as set, since its text
    // is not known to be empty.
    if (set && colon) {
      set = std::any_of(v.items.begin(), v.items.end(),
                        [](const ShellWord& w) { return w.unknown || !w.value.empty(); });
    }
    // An unset "?" makes the shell stop with an error, and "+" on an unknown parameter may or may
    // not use its word, so neither has a value to give.
    if (op == '?' || (op == '+' && v.state == State::Unknown)) {
      return set ? emit_parameter(v, source, word, quoted) : unknown();
    }
    // True when the operand is not used: "-" and "=" on a set parameter give its value, "+" on an
    // unset one gives nothing but the literal.
    if (set != (op == '+')) {
      if (op == '+') word.add_literal(source);
      return op == '+' ? void() : emit_parameter(v, source, word, quoted);
    }
    const std::string_view operand_text = rest.substr(colon ? 2 : 1);
    const std::optional<std::string> operand = expand_operand(operand_text, frame, false);
    if (!operand) return unknown();
    word.add_literal(source);
    // What the word quotes is not split (taken whole when any of it is quoted).
    append_expansion(*operand, word,
                     quoted || operand_text.find_first_of("'\"") != std::string_view::npos);
    // "=" also assigns, so a later "$x" in the text sees the operand as a known value.
    if (op == '=' && !p->subscripted && is_name_start(p->name[0])) {
      set_variable(p->name, *operand, true);
    }
    return;
  }
  if (v.state == State::Unknown) return unknown();
  for (const ShellWord& item : v.items) {
    if (item.unknown) return unknown();
  }

  // The operators that change each value: patterns removed or replaced, case, a part.
  std::function<std::optional<std::string>(const std::string&)> change;
  if (rest[0] == '%' || rest[0] == '#') {
    const bool longest = rest.size() > 1 && rest[1] == rest[0];
    const bool suffix = rest[0] == '%';
    const std::optional<std::string> pattern =
        expand_operand(rest.substr(longest ? 2 : 1), frame, true);
    if (!pattern) return unknown();
    // The captures are copies because `change` runs after this block's locals are gone.
    change = [pattern, longest, suffix](const std::string& value) {
      return remove_pattern(value, *pattern, suffix, longest);
    };
  } else if (rest[0] == '/') {
    std::string_view body = rest.substr(1);
    char anchor = 0;
    if (!body.empty() && (body[0] == '/' || body[0] == '#' || body[0] == '%')) {
      anchor = body[0];
      body.remove_prefix(1);
    }
    const std::size_t slash = pattern_end(body);
    const std::optional<std::string> pattern = expand_operand(body.substr(0, slash), frame, true);
    // Expanded as a pattern too, so that a quoted "&" or backslash arrives escaped and
    // replace_pattern can tell it from a bare "&".
    const std::optional<std::string> replacement =
        slash < body.size() ? expand_operand(body.substr(slash + 1), frame, true) : std::string();
    if (!pattern || !replacement) return unknown();
    change = [pattern, replacement, anchor](const std::string& value) {
      return replace_pattern(value, *pattern, *replacement, anchor);
    };
  } else if (rest[0] == '^' || rest[0] == ',' ||
             (rest.size() == 2 && rest[0] == '@' && std::string_view("ULu").find(rest[1]) != std::string_view::npos)) {
    const bool upper = rest[0] == '^' || rest[1] == 'U' || rest[1] == 'u';
    // "^^", ",,", "@U" and "@L" change the whole value; "^", "," and "@u" stop after the first
    // byte.
    const bool all = rest[0] == '@' ? rest[1] != 'u' : rest.size() > 1 && rest[1] == rest[0];
    const std::string_view pattern_text = rest[0] == '@' ? "" : rest.substr(all ? 2 : 1);
    const std::optional<std::string> pattern =
        pattern_text.empty() ? std::optional<std::string>("?") : expand_operand(pattern_text, frame, true);
    if (!pattern) return unknown();
    change = [pattern, upper, all](const std::string& value) -> std::optional<std::string> {
      std::string out = value;
      // Bytes are tested one at a time and only ASCII letters change; the bytes of a multibyte
      // character stay as they are.
      for (std::size_t k = 0; k < out.size() && (all || k == 0); ++k) {
        const char one[2] = {out[k], '\0'};
        if (::fnmatch(pattern->c_str(), one, 0) != 0) continue;
        if (upper && out[k] >= 'a' && out[k] <= 'z') out[k] = static_cast<char>(out[k] - 32);
        if (!upper && out[k] >= 'A' && out[k] <= 'Z') out[k] = static_cast<char>(out[k] + 32);
      }
      return out;
    };
  } else if (rest[0] == ':') {
    // ${x:offset} and ${x:offset:length}; of "${a[@]:1}", elements.
    const std::string_view spec = rest.substr(1);
    const std::size_t second = spec.find(':');
    auto number = [&](std::string_view text) -> std::optional<long long> {
      while (!text.empty() && (text.front() == ' ' || text.front() == '(')) text.remove_prefix(1);
      while (!text.empty() && (text.back() == ' ' || text.back() == ')')) text.remove_suffix(1);
      if (text.empty()) return 0;  // "${x::2}": from the start
      // A plain number is taken directly; else the text is expanded and parsed once more, so "$n"
      // works while a sum such as "n+1" leaves the result unknown.
      if (const auto n = parse_integer(text)) return n;
      const std::optional<std::string> expanded = expand_operand(text, frame, false);
      return expanded ? parse_integer(*expanded) : std::nullopt;
    };
    const std::optional<long long> offset = number(spec.substr(0, second));
    const std::optional<long long> length =
        second == std::string_view::npos ? std::optional<long long>(LLONG_MAX)
                                         : number(spec.substr(second + 1));
    // In bash the offsets of "$@" count from $0, which the item list does not hold, so indexes
    // into it would be off by one.
    if (!offset || !length || p->name == "@" || p->name == "*") return unknown();
    // Gives the range [from, to). For "hello", 1:3 gives 1 to 4, "ell"; -3 without a length gives
    // 2 to 5, "llo"; 1:-1 ends one byte before the end, "ell" again. Comparing `count` with what
    // is left, instead of adding first, keeps LLONG_MAX from overflowing.
    auto slice = [start = *offset, count = *length](long long size, long long& from, long long& to) {
      from = start < 0 ? std::max(0LL, size + start) : std::min(start, size);
      to = count < 0 ? size + count : (count > size - from ? size : from + count);
      return to >= from;
    };
    if (v.each) {
      long long from = 0;
      long long to = 0;
      if (!slice(static_cast<long long>(v.items.size()), from, to)) return unknown();
      // Once slice returns true, 0 <= from <= to <= size holds, so both iterators stay inside the
      // list.
      v.items = std::vector<ShellWord>(v.items.begin() + from, v.items.begin() + to);
      return emit_parameter(v, source, word, quoted);
    }
    change = [slice](const std::string& value) -> std::optional<std::string> {
      long long from = 0;
      long long to = 0;
      if (!slice(static_cast<long long>(value.size()), from, to)) return std::nullopt;
      return value.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
    };
  } else {
    return unknown();  // ${x@Q} and other transformations
  }
  // `v` is a copy, so the variable itself keeps its value. The operator applies to each element of
  // "${a[@]%.c}" on its own, and one failure makes the whole expansion unknown.
  for (ShellWord& item : v.items) {
    const std::optional<std::string> changed = change(item.value);
    if (!changed) return unknown();
    item.value = item.literal = *changed;
  }
  emit_parameter(v, source, word, quoted);
}

}  // namespace ostrel::policy::shell_reading
