/*
 * Turns a tool's name into a list of lowercase ASCII words and answers questions about it by
 * comparing whole words. A name is first folded one code point at a time: accented, styled and
 * look-alike letters become ASCII, invisible characters vanish and what remains becomes a
 * separator. The folded text keeps its case, because the second pass cuts words at case changes as
 * well as at separators and digits, and lowers letters only as it stores them. Both yes-or-no
 * queries run on that list, so "rm" is found in "rm_file" but not in "format". No state is kept
 * between calls.
 */
#include "policy/tool_words.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <tuple>
#include <utility>

#include "model/text.hpp"

namespace ostrel::policy {
namespace {

// What one character of a tool name reads as.
enum class Reading { Dropped, Separator, Letter };

// A default-built value is a separator, so returning {} means the character ends a word. The ascii
// field has a meaning only when reading is Letter.
struct Folded {
  Reading reading = Reading::Separator;
  char ascii = 0;  // the letter or digit read, in its case
};

// Letters that look like ASCII ones in the common fonts, outside the ranges that map
// as blocks below. Sorted by code point.
constexpr std::array<std::pair<char32_t, char>, 79> kLookAlikes = {{
    {0x0251, 'a'}, {0x0261, 'g'}, {0x0391, 'A'}, {0x0392, 'B'}, {0x0395, 'E'}, {0x0396, 'Z'},
    {0x0397, 'H'}, {0x0399, 'I'}, {0x039A, 'K'}, {0x039C, 'M'}, {0x039D, 'N'}, {0x039F, 'O'},
    {0x03A1, 'P'}, {0x03A4, 'T'}, {0x03A5, 'Y'}, {0x03A7, 'X'}, {0x03B1, 'a'}, {0x03B3, 'y'},
    {0x03B5, 'e'}, {0x03B9, 'i'}, {0x03BA, 'k'}, {0x03BD, 'v'}, {0x03BF, 'o'}, {0x03C1, 'p'},
    {0x03C4, 't'}, {0x03C5, 'u'}, {0x03C7, 'x'}, {0x03C9, 'w'}, {0x0401, 'E'}, {0x0405, 'S'},
    {0x0406, 'I'}, {0x0407, 'I'}, {0x0408, 'J'}, {0x0410, 'A'}, {0x0412, 'B'}, {0x0415, 'E'},
    {0x041A, 'K'}, {0x041C, 'M'}, {0x041D, 'H'}, {0x041E, 'O'}, {0x0420, 'P'}, {0x0421, 'C'},
    {0x0422, 'T'}, {0x0423, 'Y'}, {0x0425, 'X'}, {0x0430, 'a'}, {0x0435, 'e'}, {0x043A, 'k'},
    {0x043E, 'o'}, {0x0440, 'p'}, {0x0441, 'c'}, {0x0443, 'y'}, {0x0445, 'x'}, {0x0451, 'e'},
    {0x0455, 's'}, {0x0456, 'i'}, {0x0457, 'i'}, {0x0458, 'j'}, {0x04BB, 'h'}, {0x04C0, 'I'},
    {0x04CF, 'l'}, {0x0501, 'd'}, {0x051B, 'q'}, {0x051D, 'w'}, {0x1D00, 'a'}, {0x1D04, 'c'},
    {0x1D05, 'd'}, {0x1D07, 'e'}, {0x1D0A, 'j'}, {0x1D0B, 'k'}, {0x1D0D, 'm'}, {0x1D0F, 'o'},
    {0x1D18, 'p'}, {0x1D1B, 't'}, {0x1D1C, 'u'}, {0x1D20, 'v'}, {0x1D21, 'w'}, {0x2113, 'l'},
    {0x212A, 'K'},
}};

// U+00C0–U+017F, the accented Latin letters, by their base letter ("_": none).
constexpr std::string_view kLatinBases =
    "aaaaaa_ceeeeiiiidnooooo_ouuuuy__aaaaaa_ceeeeiiiidnooooo_ouuuuy_y"   // U+00C0
    "aaaaaaccccccccddddeeeeeeeeeegggggggghhhhiiiiiiiiii__jjkkklllllll"   // U+0100
    "lllnnnnnn___oooooo__rrrrrrssssssssttttttuuuuuuuuuuuuwwyyyzzzzzzs";  // U+0140

// These must be dropped rather than read as separators: a soft hyphen between "r" and "m" would
// otherwise give the words "r" and "m" instead of "rm". Combining accents are included, so "e"
// followed by U+0301 reads as plain "e".
bool is_invisible(char32_t c) {
  return c == 0x00AD || c == 0x034F || (c >= 0x0300 && c <= 0x036F) || c == 0x180E ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2069) || (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF ||
         (c >= 0xE0000 && c <= 0xE007F);
}

Folded read_as(char c) { return {Reading::Letter, c}; }

Folded fold_code_point(char32_t c) {
  if (c < 0x80) {
    const auto ascii = static_cast<char>(c);
    const bool alnum =
        (ascii >= 'a' && ascii <= 'z') || (ascii >= 'A' && ascii <= 'Z') || (ascii >= '0' && ascii <= '9');
    return alnum ? read_as(ascii) : Folded{};
  }
  if (is_invisible(c)) return {Reading::Dropped, 0};
  if (c >= 0xC0 && c < 0x180) {
    // U+00C9 is at index 9, "e", and comes out as "E"; U+00E9 is at index 41 and stays "e".
    // U+00D7, the multiplication sign, finds "_" and separates.
    const char base = kLatinBases[c - 0xC0];
    if (base == '_') return {};
    // Latin-1's capitals keep their case for the camelCase cut.
    const bool capital = c <= 0xDE;
    return read_as(capital ? static_cast<char>(base - 'a' + 'A') : base);
  }
  // Maps a contiguous block by its offset: U+FF32 is 17 past U+FF21, so it reads as "A" + 17, "R".
  const auto range = [&](char32_t first, char32_t last, char base) -> std::optional<Folded> {
    if (c < first || c > last) return std::nullopt;
    return read_as(static_cast<char>(base + static_cast<int>(c - first)));
  };
  // Full-width forms, circled letters.
  for (const auto& [first, last, base] : {std::tuple{0xFF10u, 0xFF19u, '0'},
                                          std::tuple{0xFF21u, 0xFF3Au, 'A'},
                                          std::tuple{0xFF41u, 0xFF5Au, 'a'},
                                          std::tuple{0x24B6u, 0x24CFu, 'A'},
                                          std::tuple{0x24D0u, 0x24E9u, 'a'}}) {
    if (auto found = range(first, last, base)) return *found;
  }
  // Mathematical letters come in styles of 52 (A–Z, a–z), digits in styles of 10.
  if (c >= 0x1D400 && c <= 0x1D6A3) {
    // The block holds 13 whole styles, so the remainder is the place within one: U+1D41A is 26
    // past the start and reads as "a".
    const auto index = static_cast<int>((c - 0x1D400) % 52);
    return read_as(static_cast<char>(index < 26 ? 'A' + index : 'a' + index - 26));
  }
  if (c >= 0x1D7CE && c <= 0x1D7FF) return read_as(static_cast<char>('0' + (c - 0x1D7CE) % 10));
  // The binary search depends on the table staying sorted; an entry out of order could be missed.
  const auto found = std::lower_bound(kLookAlikes.begin(), kLookAlikes.end(), c,
                                      [](const auto& entry, char32_t key) { return entry.first < key; });
  if (found != kLookAlikes.end() && found->first == c) return read_as(found->second);
  // A code point that no table covers separates, so a name written wholly in such characters
  // yields no words.
  return {};
}

bool is_capital(char c) { return c >= 'A' && c <= 'Z'; }
bool is_small(char c) { return c >= 'a' && c <= 'z'; }
bool is_numeral(char c) { return c >= '0' && c <= '9'; }

char to_small(char c) { return is_capital(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds ASCII case and nothing else; accents and look-alikes must match byte for byte.
bool same_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return to_small(x) == to_small(y); });
}

// The run must be contiguous and in order: "write file" is in "fs write file now" but not in "file
// write". Without the empty check, a category that yields no words would match any tool that has
// one.
bool holds_word_run(const std::vector<std::string>& words, const std::vector<std::string>& run) {
  return !run.empty() && std::search(words.begin(), words.end(), run.begin(), run.end()) != words.end();
}

}  // namespace

std::vector<std::string> tool_name_words(std::string_view name) {
  // The name read as ASCII letters and digits, with 0 for every separator.
  std::string folded;
  folded.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto decoded = text::decode_code_point(name.substr(i));
    if (!decoded) {
      // An undecodable byte separates, and reading resumes at the next byte.
      folded += '\0';
      ++i;
      continue;
    }
    i += decoded->length;
    const Folded read = fold_code_point(decoded->value);
    if (read.reading == Reading::Dropped) continue;
    folded += read.reading == Reading::Letter ? read.ascii : '\0';
  }

  std::vector<std::string> words;
  std::string word;
  const auto cut = [&] {
    if (!word.empty()) words.push_back(std::exchange(word, {}));
  };
  for (std::size_t i = 0; i < folded.size(); ++i) {
    const char c = folded[i];
    if (c == '\0') {
      cut();
      continue;
    }
    if (!word.empty()) {
      // A non-empty word means the previous character was a letter or digit, so i is at least 1
      // and the index is valid.
      const char previous = folded[i - 1];
      const char next = i + 1 < folded.size() ? folded[i + 1] : '\0';
      const bool camel = (is_small(previous) || is_numeral(previous)) && is_capital(c);
      // The last capital of a run belongs to the small letters after it: "HTTPServer" is cut
      // before "S", giving "http" and "server".
      const bool capitals_end = is_capital(previous) && is_capital(c) && is_small(next);
      // "file2" becomes "file" and "2".
      const bool digits_meet_letters = is_numeral(previous) != is_numeral(c);
      if (camel || capitals_end || digits_meet_letters) cut();
    }
    word += to_small(c);
  }
  cut();
  return words;
}

bool tool_name_has_any_words(std::string_view tool, std::span<const std::string> categories) {
  std::optional<std::vector<std::string>> words;
  for (const std::string& category : categories) {
    // Catches spellings that split differently: "WriteFile" gives two words and "writefile" one,
    // so the word search alone would miss the pair.
    if (same_ignoring_case(tool, category)) return true;
    // The tool is split once, and not at all if the first category equals it.
    if (!words) words = tool_name_words(tool);
    if (holds_word_run(*words, tool_name_words(category))) return true;
  }
  return false;
}

bool tool_name_changes_entries(std::string_view tool) {
  static constexpr std::array<std::string_view, 24> kMoving = {
      "move",   "mv",      "rename", "delete", "del",        "remove",      "rm",
      "rmdir",  "unlink",  "trash",  "drop",   "erase",      "purge",       "destroy",
      "wipe",   "chmod",   "chown",  "chgrp",  "chattr",     "permission",  "permissions",
      "mount",  "unmount", "umount"};
  for (const std::string& word : tool_name_words(tool)) {
    // The match is exact, which is why both "permission" and "permissions" are listed; "removed"
    // does not count as "remove".
    if (std::find(kMoving.begin(), kMoving.end(), word) != kMoving.end()) return true;
  }
  return false;
}

}  // namespace ostrel::policy
