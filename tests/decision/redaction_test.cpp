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
       "curl -H \"Authorization: Bearer " + kMark + "\" https://api.example.com"},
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
      {"empty sensitive parameter keeps the others", "https://e.com/?token=&a=1",
       "https://e.com/?token=&a=1"},
      {"query without scheme", "page?access_token=abc&x=1", "page?access_token=" + kMark + "&x=1"},
      {"a fragment after a secret value goes with it", "page?access_token=abc#top",
       "page?access_token=" + kMark},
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
       "password=x://" + classic_pat_40 + "@host", "password=" + kMark},
      {"private key block keeps its header and footer",
       "key: -----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA\nq83+/=\n-----END RSA PRIVATE "
       "KEY-----",
       "key: -----BEGIN RSA PRIVATE KEY-----\n" + kMark + "\n-----END RSA PRIVATE KEY-----"},
      {"private key block cut short runs to the end",
       "-----BEGIN OPENSSH PRIVATE KEY----- b3Blbn NzaC1r\n",
       "-----BEGIN OPENSSH PRIVATE KEY----- " + kMark + "\n"},
      {"certificate block is not a secret",
       "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----",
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

// Secrets as commands, configs and tool arguments carry them, beyond the plain forms.
std::vector<Case> carried_secret_cases() {
  const std::string pat = "ghp_" + repeat('A', 36);
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.c2lnbmF0dXJl-_x";
  const std::string google = "AIzaSy" + repeat('G', 33);
  return {
      {"token in a url path", "curl https://api.example.com/" + pat + "/repos",
       "curl https://api.example.com/" + kMark + "/repos"},
      {"aws configure value", "aws configure set aws_secret_access_key wJalrXUtnFEMI/K7MDENG",
       "aws configure set aws_secret_access_key " + kMark},
      {"vendor token as a query value",
       "curl \"https://maps.example.com/json?a=x&key=" + google + "\"",
       "curl \"https://maps.example.com/json?a=x&key=" + kMark + "\""},
      {"connection string account key",
       "--connection-string \"Protocol=https;AccountName=a;AccountKey=ab+/c==;Suffix=core\"",
       "--connection-string \"Protocol=https;AccountName=a;AccountKey=" + kMark + ";Suffix=core\""},
      {"shared access signature", "https://a.blob.example.net/c/b?sv=2022&sp=r&sig=AbC%2Bd",
       "https://a.blob.example.net/c/b?sv=2022&sp=r&sig=" + kMark},
      {"client secret after -p at login",
       "az login --service-principal -u app -p s3cr3t --tenant t",
       "az login --service-principal -u app -p " + kMark + " --tenant t"},
      {"json web token in a cookie", "curl -b \"session=" + jwt + "; theme=dark\"",
       "curl -b \"session=" + kMark + "; theme=dark\""},
      {"bearer without a blank", "-H \"Authorization:Bearer abc123\"",
       "-H \"Authorization:Bearer " + kMark + "\""},
      {"zero-width character after bearer", "Authorization: Bearer\u200Babc123",
       "Authorization: Bearer\u200B" + kMark},
      {"basic authorization", "-H \"Authorization: Basic dXNlcjpwYXNz\"",
       "-H \"Authorization: Basic " + kMark + "\""},
      {"basic as a plain word stays", "git commit -m \"Basic fix\"", "git commit -m \"Basic fix\""},
      {"mysql password on the option", "mysql -u root -phunter2 app",
       "mysql -u root -p" + kMark + " app"},
      {"mysql -p alone prompts", "mysql -u root -p app", "mysql -u root -p app"},
      {"redis-cli password", "redis-cli -h cache -a hunter2 ping",
       "redis-cli -h cache -a " + kMark + " ping"},
      {"netrc password", "machine api.example.com login bob password hunter2",
       "machine api.example.com login bob password " + kMark},
      {"docker auth member", "'{\"auths\":{\"ghcr.io\":{\"auth\":\"dXNlcjpw\"}}}'",
       "'{\"auths\":{\"ghcr.io\":{\"auth\":\"" + kMark + "\"}}}'"},
      {"escaped json member", "\"{\\\"password\\\":\\\"pw\\\"}\"",
       "\"{\\\"password\\\":\\\"" + kMark + "\\\"}\""},
      {"docker login -p", "docker login -u bob -p hunter2 ghcr.io",
       "docker login -u bob -p " + kMark + " ghcr.io"},
      {"-p elsewhere is no password", "mkdir -p build && ssh -p 22 host",
       "mkdir -p build && ssh -p 22 host"},
      {"curl user and password", "curl -u bob:hunter2 https://x.example.com",
       "curl -u bob:" + kMark + " https://x.example.com"},
      // Hiding the password makes a user name with a token's prefix long enough to be
      // one; the whole argument then goes, not a cut of the first marker.
      {"curl user that turns into a token", "curl -u ghu_bob:xw https://x.example.com",
       "curl -u " + kMark + " https://x.example.com"},
      {"sshpass", "sshpass -p hunter2 ssh bob@host", "sshpass -p " + kMark + " ssh bob@host"},
      {"htpasswd batch", "htpasswd -b -c .htpasswd bob hunter2",
       "htpasswd -b -c .htpasswd bob " + kMark},
      {"json password member", "curl -d '{\"user\":\"bob\",\"password\":\"hunter2\"}'",
       "curl -d '{\"user\":\"bob\",\"password\":\"" + kMark + "\"}'"},
      {"json member with a blank", "{\"password\": \"hunter2\"}",
       "{\"password\": \"" + kMark + "\"}"},
      {"yaml secret", "echo \"secret: hunter2\" >> c.yml",
       "echo \"secret: " + kMark + "\" >> c.yml"},
      {"argument summary", "password: hunter2 user: bob", "password: " + kMark + " user: bob"},
      {"header key word", "-H 'X-Api-Key: abc123'", "-H 'X-Api-Key: " + kMark + "'"},
      {"quoted value with blanks is hidden whole", "export MY_TOKEN=\"abc def SECRETTAIL\" && ls",
       "export MY_TOKEN=\"" + kMark + "\" && ls"},
      {"quoted option value with blanks", "tool --password 'a b c';ls",
       "tool --password '" + kMark + "';ls"},
      {"closing quote after a secret stays", "export GITHUB_TOKEN=\"abc123\"; echo ok",
       "export GITHUB_TOKEN=\"" + kMark + "\"; echo ok"},
      {"a key word before punctuation", "echo $API_TOKEN | gh auth login --with-token",
       "echo $API_TOKEN | gh auth login --with-token"},
      // Two rules in one token each take their part.
      {"key value before a url", "secret=a,https://u:p@h",
       "secret=" + kMark + ",https://u:" + kMark + "@h"},
      {"password before a url with user information",
       "DB_PASSWORD=hunter2,postgres://app:pw@db.example.com/x",
       "DB_PASSWORD=" + kMark + ",postgres://app:" + kMark + "@db.example.com/x"},
      {"every address in a token", "https://a.example.com/x,https://u:pw2@b.example.com",
       "https://a.example.com/x,https://u:" + kMark + "@b.example.com"},
      {"each item of a list", "a=1;TOKEN=x&b=2", "a=1;TOKEN=" + kMark + "&b=2"},
      // An unquoted joiner ends a shell word.
      {"a value ends at a joiner", "PASSWORD=ab;cd", "PASSWORD=" + kMark + ";cd"},
      {"an option after a joiner", "cd x;--password pw", "cd x;--password " + kMark},
  };
}

TEST(RedactSecrets, CarriedSecrets) {
  for (const auto& c : carried_secret_cases()) {
    EXPECT_EQ(redact_secrets(c.input), c.expected) << c.label;
    EXPECT_EQ(redact_secrets(c.expected), c.expected) << c.label << " (again)";
  }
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
  for (const std::string input :
       {"--token***REDACTED***=x://a:b@c next", "-tokenhooks.slack.com/services/a=b next",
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
