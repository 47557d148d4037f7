// Secrets known by their form alone, whatever names them: vendors' published token
// prefixes and JSON web tokens. Internal to the redaction; callers use
// decision/redaction.hpp.
#pragma once

#include <string_view>

namespace ostrel::redaction::detail {

// A token that starts with a vendor's published prefix and is long enough to be one.
bool is_vendor_token(std::string_view token);

// A vendor token or a JSON web token, as a whole.
bool is_whole_secret(std::string_view text);

}  // namespace ostrel::redaction::detail
