#include "decision/redaction.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::redaction {
namespace {

const std::string kMark = "***REDACTED***";

struct Case {
  const char* label;
  std::string input;
  std::string expected;
};

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

std::vector<Case> redaction_cases() {
  const std::string classic_pat_40 = "ghp_" + repeat('a', 36);
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.c2lnbmF0dXJl-_x";
  return {
      {"empty", "", ""},
      {"white space only", " \t\n\r\n ", " \t\n\r\n "},
      {"white space runs kept byte for byte", "ls  -la\t\t/tmp\n\n  echo hi ",
       "ls  -la\t\t/tmp\n\n  echo hi "},
      {"bearer header as separate tokens",
       "curl -H \"Authorization: Bearer abc123def\" https://api.example.com",
       "curl -H \"Authorization: Bearer " + kMark + " https://api.example.com"},
      {"lowercase bearer with colon", "bearer: xyz", "bearer: " + kMark},
      {"separate password option", "mysql --password hunter2 mydb",
       "mysql --password " + kMark + " mydb"},
      {"password option with equals keeps the next token", "mysql --password=hunter2 mydb",
       "mysql --password=" + kMark + " mydb"},
      {"separate api-key option", "tool --api-key abc next", "tool --api-key " + kMark + " next"},
      {"non-sensitive option keeps its value", "git --author bob", "git --author bob"},
      {"sensitive key with empty value", "GITHUB_TOKEN=", "GITHUB_TOKEN="},
      {"sensitive key with one-character value", "DB_PASSWORD=x", "DB_PASSWORD=" + kMark},
      {"non-sensitive key", "PATH=/usr/bin:/bin", "PATH=/usr/bin:/bin"},
      {"url with user information, query and fragment",
       "https://alice:s3cr3t@db.example.com/path/x?api_key=abc&page=2#frag",
       "https://alice:" + kMark + "@db.example.com/path/x?api_key=" + kMark + "&page=2#frag"},
      {"query parameter with empty value stays",
       "https://e.com/?a=1&token=", "https://e.com/?a=1&token="},
      {"unchanged url falls through to the key rule", "https://e.com/?token=&a=1",
       "https://e.com/?token=" + kMark},
      {"query without scheme", "page?access_token=abc#top", "page?access_token=" + kMark + "#top"},
      {"@ in the path is not user information", "https://e.com/u/@me", "https://e.com/u/@me"},
      {"bare @ inside the password is hidden with it", "https://bob:p@ss:w@rd@db.example.com/x",
       "https://bob:" + kMark + "@db.example.com/x"},
      {"@ leading the authority is not user information", "ftp://@host/x", "ftp://@host/x"},
      {"url user information is a vendor token",
       "https://" + classic_pat_40 + "@github.com/o/r.git",
       "https://" + kMark + "@github.com/o/r.git"},
      {"url user name alone stays", "ssh://git@github.com/o/r", "ssh://git@github.com/o/r"},
      {"chat webhook", "https://hooks.slack.com/services/T000/B000/XXXXXXXX",
       "https://hooks.slack.com/services/" + kMark},
      {"chat webhook with nothing after services", "https://hooks.slack.com/services/",
       "https://hooks.slack.com/services/"},
      {"chat webhook without scheme", "curl -d x hooks.slack.com/services/T000/B000/XXXX",
       "curl -d x hooks.slack.com/services/" + kMark},
      {"classic github token of 36 characters", "ghp_" + repeat('Z', 32), kMark},
      {"github prefix but 19 characters", "ghp_" + repeat('Z', 15), "ghp_" + repeat('Z', 15)},
      {"slack bot token of exactly 15 characters", "xoxb-1234567890", kMark},
      {"anthropic form meets the shorter openai minimum", "sk-ant-" + repeat('k', 13), kMark},
      {"openai form below its minimum", "sk-" + repeat('k', 16), "sk-" + repeat('k', 16)},
      {"sendgrid key one short of its minimum", "SG." + repeat('s', 46), "SG." + repeat('s', 46)},
      {"sendgrid key at its minimum", "SG." + repeat('s', 47), kMark},
      {"aws key id", "AKIAIOSFODNN7EXAMPLE", kMark},
      {"google api key one short", "AIza" + repeat('g', 25), "AIza" + repeat('g', 25)},
      {"prefix is case-sensitive", "GHP_" + repeat('a', 36), "GHP_" + repeat('a', 36)},
      {"quotes around a vendor token keep only the quotes", "echo \"" + classic_pat_40 + "\"",
       "echo \"" + kMark + "\""},
      {"single-quoted json web token", "'" + jwt + "'", "'" + kMark + "'"},
      {"vendor token inside a json object", "{\"key\":\"sk-ant-" + repeat('k', 20) + "\"}",
       "{\"key\":\"" + kMark + "\"}"},
      {"quoted separate password option", "\"--password\" hunter2", "\"--password\" " + kMark},
      {"vendor token carrying a url query", classic_pat_40 + "?password=x", kMark},
      {"vendor token holding a webhook address", "ghp_hooks.slack.com/services/://", kMark},
      {"short vendor prefix lengthened by a marker", "ghp_x://a:b@c", kMark},
      {"sensitive key over a url whose user is a vendor token",
       "password=x://" + classic_pat_40 + "@host", "password=x://" + kMark + "@host"},
      {"private key block keeps its header and footer",
       "key: -----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA\nq83+/=\n-----END RSA PRIVATE KEY-----",
       "key: -----BEGIN RSA PRIVATE KEY-----\n" + kMark + "\n-----END RSA PRIVATE KEY-----"},
      {"private key block cut short runs to the end",
       "-----BEGIN OPENSSH PRIVATE KEY----- b3Blbn NzaC1r\n",
       "-----BEGIN OPENSSH PRIVATE KEY----- " + kMark + "\n"},
      {"certificate block is not a secret", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----",
       "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----"},
      {"json web token", "jwt " + jwt, "jwt " + kMark},
      {"json web token with a fourth part", jwt + ".more", jwt + ".more"},
      {"json web token with a trailing dot", jwt + ".", jwt + "."},
      {"json web token with a foreign character", "eyJhbGciOiJ+.eyJzdWIiOiIx.c2ln",
       "eyJhbGciOiJ+.eyJzdWIiOiIx.c2ln"},
      {"no-break space separates tokens", "--token\u00A0abc", "--token\u00A0" + kMark},
      {"ideographic space separates tokens", "--secret\u3000abc", "--secret\u3000" + kMark},
      {"invalid utf-8 is carried through", "--token \xff\xfe x\xc2", "--token " + kMark + " x\xc2"},
      {"truncated white space lead byte stays in its token", "a\xe2\x80 b", "a\xe2\x80 b"},
  };
}

TEST(RedactSecrets, Cases) {
  for (const auto& c : redaction_cases()) {
    EXPECT_EQ(redact_secrets(c.input), c.expected) << c.label;
  }
}

// Outcome updates store an already redacted row again, so a second pass must not move.
TEST(RedactSecrets, IsIdempotentOnItsOwnOutput) {
  for (const auto& c : redaction_cases()) {
    EXPECT_EQ(redact_secrets(c.expected), c.expected) << c.label;
  }
  // Inputs whose first pass used to leave something a second pass took.
  for (const std::string input : {"--token***REDACTED***=x://a:b@c next",
                                   "-tokenhooks.slack.com/services/a=b next",
                                   "password=(ghp_aaaaaaaaaaaaaaaa://u:p@h)",
                                   "x://ghp_aaaaaaaaaaaaaaaaaaaaaaaa@h?token=1&a=b"}) {
    const std::string once = redact_secrets(input);
    EXPECT_EQ(redact_secrets(once), once) << input;
  }
}

TEST(IsSensitiveName, Cases) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"API_KEY", true}, {"access-key", true},  {"x-auth-token", true}, {"--db-password", true},
      {"PASSWD", true},  {"private.key", true}, {"Credentials", true},  {"client_secret", true},
      {"key", false},    {"auth", false},       {"pwd", false},         {"", false},
      {"---", false},    {"pass word", true},   {"tok\u00e9n", false},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(is_sensitive_name(name), expected) << name;
  }
}

}  // namespace
}  // namespace ostrel::redaction
