// Path globs of policy rules: "*" is the only special byte.
#pragma once

#include <string_view>

namespace ostrel::policy {

// True when the whole `text` matches `pattern`. "*" matches any run of bytes ("/"
// included, empty included); every other byte matches itself, case-sensitively; a run
// of "*" counts as one. An empty pattern matches only the empty text.
// Constant memory; time linear in the text for a given pattern (the text is agent input,
// the pattern comes from the policy): at worst |text| × the longest star-free segment.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace ostrel::policy
