// Secret redaction for the free-text fields of an event before it is stored.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::redaction {

// The text that takes the place of every hidden secret.
inline constexpr std::string_view kRedactedMarker = "***REDACTED***";

// `text` with credentials replaced by kRedactedMarker: sensitive key=value items (also
// joined by ",", ";", "&" or "|", inside a query, or carried by an option as in
// "--from-literal=password=…"), assignments written with blanks ("password = …"), URL
// passwords, chat webhook paths, vendor tokens and JSON web tokens wherever they stand
// in a word, the word after "Bearer" or after an authorization header's scheme, after a
// separate option or key word naming a secret, the values of sensitive JSON members,
// the passwords programs take as plain arguments (mysql -p…, sqlcmd -P …, openssl -pass
// pass:…, smbclient -U user%…, net use … <password>, …), and what a command pipes into a
// program that reads a password ("echo … | sudo -S"). The quotes and brackets around a
// value stay; a quoted value with blanks is hidden up to its closing quote. Every other
// byte, white space included, is kept, and the result is its own redaction. Never
// fails; bytes that are not UTF-8 are carried through.
std::string redact_secrets(std::string_view text);

// True when `name` (a key, query parameter name or option, leading hyphens allowed)
// names a secret: its ASCII letters and digits, lowercased, contain "secret", "token",
// "password", "passwd", "apikey", "accesskey", "privatekey" or "credential".
bool is_sensitive_name(std::string_view name);

}  // namespace ostrel::redaction
