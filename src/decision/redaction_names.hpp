// What a name says about the value it names: whether an option, a key or a variable
// holds a secret. Internal to the redaction; callers use decision/redaction.hpp.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace ostrel::redaction::detail {

// `name` without its leading hyphens.
std::string_view without_leading_hyphens(std::string_view name);

// The ASCII letters and digits of `name`, lowercased; everything else dropped.
std::string normalised(std::string_view name);

// An option whose separate value is a secret: a sensitive name, or one naming a
// password, passphrase, cookie or authorization in its own words.
bool is_secret_option(std::string_view name);

// A key whose value is a secret: a secret option's name, a short name that holds one
// in connection strings, SAS addresses and registry configs, or a name ending in a
// key, session or DSN word.
bool is_secret_key(std::string_view name);

// Whether `word` is one of `words`.
bool is_one_of(std::string_view word, std::initializer_list<std::string_view> words);

}  // namespace ostrel::redaction::detail
