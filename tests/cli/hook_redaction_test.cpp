// Secrets in shell commands, through the built `ostrel hook claude-code` in a scratch
// home: the stored row shows the command with each secret replaced by the marker, and
// no byte of the audit database holds a secret in clear.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "decision/audit.hpp"
#include "model/strict_json.hpp"
#include "support/process_runner.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::cli {
namespace {

namespace fs = std::filesystem;

const std::string kMark = "***REDACTED***";

struct SecretCase {
  std::string command;  // as the agent sends it
  std::string secret;   // must never be stored
  std::string stored;   // the stored target
};

std::vector<SecretCase> secret_cases() {
  const std::string pat = "ghp_" + std::string(36, 'Q');
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJjb29raWUifQ.c2lnbmF0dXJlX2Nvb2tpZQ";
  const std::string google = "AIzaSy" + std::string(33, 'G');
  return {
      // Forms that used to reach the store in clear.
      {"git ls-remote https://github.com/" + pat + "/x.git", pat,
       "git ls-remote https://github.com/" + kMark + "/x.git"},
      {"aws configure set aws_secret_access_key wJalrXUtnFEMIK7MDENGbPxRfiCY", "wJalrXUtnFEMI",
       "aws configure set aws_secret_access_key " + kMark},
      {"curl 'https://maps.example.com/json?address=x&key=" + google + "'", google,
       "curl 'https://maps.example.com/json?address=x&key=" + kMark + "'"},
      {"az storage blob list --connection-string 'AccountName=a;AccountKey=Zm9vYmFyQmF6;E=x'",
       "Zm9vYmFyQmF6",
       "az storage blob list --connection-string 'AccountName=a;AccountKey=" + kMark + ";E=x'"},
      {"curl 'https://a.blob.example.net/c/b?sv=2022&sig=SasSig0123%2B'", "SasSig0123",
       "curl 'https://a.blob.example.net/c/b?sv=2022&sig=" + kMark + "'"},
      {"az login --service-principal -u app-id -p ClientSecret42 --tenant t", "ClientSecret42",
       "az login --service-principal -u app-id -p " + kMark + " --tenant t"},
      {"curl -b 'session=" + jwt + "' https://x.example.com", jwt,
       "curl -b 'session=" + kMark + "' https://x.example.com"},
      {"curl -H 'Authorization:Bearer NoBlank42x' https://x.example.com", "NoBlank42x",
       "curl -H 'Authorization:Bearer " + kMark + "' https://x.example.com"},
      {"curl -H 'Authorization: Bearer\u200BZeroWidth42' https://x.example.com", "ZeroWidth42",
       "curl -H 'Authorization: Bearer\u200B" + kMark + "' https://x.example.com"},
      {"curl -H 'Authorization: Basic QmFzaWNBdXRo' https://x.example.com", "QmFzaWNBdXRo",
       "curl -H 'Authorization: Basic " + kMark + "' https://x.example.com"},
      {"mysql -u root -pMysqlPw42 app", "MysqlPw42", "mysql -u root -p" + kMark + " app"},
      {"redis-cli -h cache -a RedisPw42 ping", "RedisPw42",
       "redis-cli -h cache -a " + kMark + " ping"},
      {"printf 'machine h login bob password NetrcPw42' > .netrc", "NetrcPw42",
       "printf 'machine h login bob password " + kMark + "' > .netrc"},
      {"echo '{\"auths\":{\"r.io\":{\"auth\":\"RG9ja2VyQXV0aA==\"}}}' > c.json", "RG9ja2VyQXV0aA",
       "echo '{\"auths\":{\"r.io\":{\"auth\":\"" + kMark + "\"}}}' > c.json"},
      {"docker login -u bob -p DockerPw42 ghcr.io", "DockerPw42",
       "docker login -u bob -p " + kMark + " ghcr.io"},
      {"curl -u bob:CurlPw42 https://x.example.com", "CurlPw42",
       "curl -u bob:" + kMark + " https://x.example.com"},
      {"sshpass -p SshpassPw42 ssh bob@host", "SshpassPw42",
       "sshpass -p " + kMark + " ssh bob@host"},
      {"htpasswd -b -c .htpasswd bob HtpasswdPw42", "HtpasswdPw42",
       "htpasswd -b -c .htpasswd bob " + kMark},
      {"curl -d '{\"user\":\"bob\",\"password\":\"JsonPw42\"}' https://x.example.com", "JsonPw42",
       "curl -d '{\"user\":\"bob\",\"password\":\"" + kMark + "\"}' https://x.example.com"},
      {"echo 'secret: YamlSecret42' >> c.yml", "YamlSecret42",
       "echo 'secret: " + kMark + "' >> c.yml"},
      {"export MY_TOKEN=\"abc def QuotedTail42\"; make", "QuotedTail42",
       "export MY_TOKEN=\"" + kMark + "\"; make"},
      {"DB_PASSWORD=JoinedPw42,postgres://app:UrlPw42@db.example.com/x ./migrate", "UrlPw42",
       "DB_PASSWORD=" + kMark + ",postgres://app:" + kMark + "@db.example.com/x ./migrate"},
      // Options that carry a password, program by program.
      {"openssl enc -aes256 -pass pass:OpensslPw42 -in a -out b", "OpensslPw42",
       "openssl enc -aes256 -pass pass:" + kMark + " -in a -out b"},
      {"openssl pkcs12 -export -passout 'pass:OutPw42' -in c", "OutPw42",
       "openssl pkcs12 -export -passout 'pass:" + kMark + "' -in c"},
      {"zip -P ZipPw42 -r out.zip dir", "ZipPw42", "zip -P " + kMark + " -r out.zip dir"},
      {"7z a -pSevenPw42 a.7z dir", "SevenPw42", "7z a -p" + kMark + " a.7z dir"},
      {"gpg --batch --passphrase GpgPw42 -c f", "GpgPw42",
       "gpg --batch --passphrase " + kMark + " -c f"},
      {"ldapsearch -x -D cn=admin -w LdapPw42 -b dc=x", "LdapPw42",
       "ldapsearch -x -D cn=admin -w " + kMark + " -b dc=x"},
      {"sqlcmd -S srv -U sa -P SqlcmdPw42", "SqlcmdPw42", "sqlcmd -S srv -U sa -P " + kMark},
      {"keytool -list -keystore k.jks -storepass StorePw42", "StorePw42",
       "keytool -list -keystore k.jks -storepass " + kMark},
      {"xfreerdp /u:admin /p:RdpPw42 /v:host", "RdpPw42",
       "xfreerdp /u:admin /p:" + kMark + " /v:host"},
      {"sqlplus scott/OraclePw42@orcl", "OraclePw42", "sqlplus scott/" + kMark},
      {"cqlsh -u cassandra -p CqlPw42 h", "CqlPw42", "cqlsh -u cassandra -p " + kMark + " h"},
      {"rar a -hpRarPw42 a.rar d", "RarPw42", "rar a -hp" + kMark + " a.rar d"},
      {"curl -b sid=CookieData42 x", "CookieData42", "curl -b sid=" + kMark + " x"},
      {"curl -H 'x-api-key:NoBlankKey42' x", "NoBlankKey42",
       "curl -H 'x-api-key:" + kMark + "' x"},
      {"odbc 'Data Source=h;Pwd=OdbcPw42'", "OdbcPw42", "odbc 'Data Source=h;Pwd=" + kMark + "'"},
      // Passwords piped or fed into a program that reads them.
      {"echo SudoPw42 | sudo -S apt update", "SudoPw42", "echo " + kMark + " | sudo -S apt update"},
      {"printf 'bob:ChPw42' | chpasswd", "ChPw42", "printf '" + kMark + "' | chpasswd"},
      {"echo StdinPw42 | docker login -u bob --password-stdin ghcr.io", "StdinPw42",
       "echo " + kMark + " | docker login -u bob --password-stdin ghcr.io"},
      {"sudo -S <<< HerePw42 id", "HerePw42", "sudo -S <<< " + kMark + " id"},
      // Assignments written with blanks.
      {"printf 'password = BlankPw42' >> app.ini", "BlankPw42",
       "printf 'password = " + kMark + "' >> app.ini"},
      {"echo 'db_pass =GluedPw42' > x", "GluedPw42", "echo 'db_pass =" + kMark + "' > x"},
      // Names that hold a secret without a sensitive word, and a secret store's literals.
      {"docker run -e DB_PASS=DockerEnvPw42 img", "DockerEnvPw42",
       "docker run -e DB_PASS=" + kMark + " img"},
      {"kubectl create secret generic x --from-literal=password=KubePw42", "KubePw42",
       "kubectl create secret generic x --from-literal=password=" + kMark},
      {"kubectl create secret generic x --from-literal=api=KubeLit42", "KubeLit42",
       "kubectl create secret generic x --from-literal=api=" + kMark},
      // user%password and its kin.
      {"smbclient //srv/share -U admin%SmbPw42", "SmbPw42",
       "smbclient //srv/share -U admin%" + kMark},
      {"net use \\\\srv\\share /user:admin NetUsePw42", "NetUsePw42",
       "net use \\\\srv\\share /user:admin " + kMark},
      // Vendor prefixes and authorization schemes.
      {"vault login hvs.CAESIVaultToken42abcdef", "VaultToken42", "vault login " + kMark},
      {"curl -H \"Authorization: token " + pat + "\" https://api.github.com", pat,
       "curl -H \"Authorization: token " + kMark + "\" https://api.github.com"},
      {"curl -H 'Cookie: sid=CookiePw42' https://x.example.com", "CookiePw42",
       "curl -H 'Cookie: " + kMark + "' https://x.example.com"},
      // A password holding "@" behind a URL, and a quote left open.
      {"export DB_URL=postgres://db:5432;password=Sup3r@Secret42", "Secret42",
       "export DB_URL=postgres://db:5432;password=" + kMark},
      {"TOKEN=\" Bearer OpenQuote42\"x\"", "OpenQuote42", "TOKEN=\"" + kMark + "\"" + kMark + "\""},
      // Forms redacted before, kept as they were (apart from the closing quotes).
      {"curl -H \"Authorization: Bearer PlainBearer42\" https://x.example.com", "PlainBearer42",
       "curl -H \"Authorization: Bearer " + kMark + "\" https://x.example.com"},
      {"mysql --password OptionPw42 db", "OptionPw42", "mysql --password " + kMark + " db"},
      {"mysql --password=EqualsPw42 db", "EqualsPw42", "mysql --password=" + kMark + " db"},
      {"GITHUB_TOKEN=EnvToken42 gh pr list", "EnvToken42", "GITHUB_TOKEN=" + kMark + " gh pr list"},
      {"export API_KEY=\"QuotedKey42\"", "QuotedKey42", "export API_KEY=\"" + kMark + "\""},
      {"psql postgres://app:PgPw42@db.example.com/app", "PgPw42",
       "psql postgres://app:" + kMark + "@db.example.com/app"},
      {"curl 'https://e.example.com/x?api_key=QueryKey42&page=2#f'", "QueryKey42",
       "curl 'https://e.example.com/x?api_key=" + kMark + "&page=2#f'"},
      {"curl -d x https://hooks.slack.com/services/T0/B0/WebhookPath42", "WebhookPath42",
       "curl -d x https://hooks.slack.com/services/" + kMark},
      {"echo " + pat, pat, "echo " + kMark},
      {"echo AKIAIOSFODNN7EXAMPLE", "AKIAIOSFODNN7EXAMPLE", "echo " + kMark},
      {"echo \"sk-ant-" + std::string(30, 'k') + "\"", "sk-ant-kkkk", "echo \"" + kMark + "\""},
      {"echo xoxb-1234567890-Slackbot42", "Slackbot42", "echo " + kMark},
      {"echo " + jwt + " | base64 -d", jwt, "echo " + kMark + " | base64 -d"},
      {"git clone https://" + pat + "@github.com/o/r.git", pat,
       "git clone https://" + kMark + "@github.com/o/r.git"},
      {"tool --api-key ApiKeyOpt42 next", "ApiKeyOpt42", "tool --api-key " + kMark + " next"},
      {"curl -H \"X-Auth-Token: HeaderTok42\" https://x.example.com", "HeaderTok42",
       "curl -H \"X-Auth-Token: " + kMark + "\" https://x.example.com"},
  };
}

class HookRedaction : public ::testing::Test {
 protected:
  testing::RunResult hook(const std::string& command, const std::string& id,
                          const std::string& event = "PreToolUse") const {
    std::string payload = R"({"session_id":"s1","cwd":"/home/dev/project",)"
                          R"("hook_event_name":")" +
                          event +
                          R"(","tool_name":"Bash",)"
                          R"("tool_input":{"command":)";
    strict_json::append_string(payload, command);
    payload += R"(},"tool_use_id":")" + id + R"("})";
    testing::RunOptions options;
    options.stdin_data = payload;
    options.env = {{"HOME", (scratch_ / "home").string()},
                   {"XDG_CONFIG_HOME", (scratch_ / "config").string()},
                   {"XDG_STATE_HOME", (scratch_ / "state").string()}};
    return testing::run_program(testing::ostrel_binary(), {"hook", "claude-code"}, options);
  }

  // Every byte of the audit database and its journal files.
  std::string database_bytes() const {
    std::string bytes;
    for (const auto& entry : fs::directory_iterator(scratch_ / "state" / "ostrel")) {
      std::ifstream in(entry.path(), std::ios::binary);
      bytes.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return bytes;
  }

  testing::TempDir scratch_;
};

TEST_F(HookRedaction, StoredRowsHoldNoSecret) {
  const auto cases = secret_cases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].command);
    const std::string id = "t-" + std::to_string(i);
    const auto result = hook(cases[i].command, id);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    auto store = audit::AuditStore::open(scratch_ / "state" / "ostrel" / "audit.sqlite3");
    ASSERT_TRUE(store.has_value());
    const auto record = store->get_event("claude_code:s1:" + id);
    ASSERT_TRUE(record.has_value() && record->has_value());
    EXPECT_EQ((*record)->event.target, cases[i].stored);
    // The outcome update stores the row again: its text must not move.
    const auto post = hook(cases[i].command, id, "PostToolUse");
    ASSERT_EQ(post.exit_code, 0) << post.err;
    const auto updated = store->get_event("claude_code:s1:" + id);
    ASSERT_TRUE(updated.has_value() && updated->has_value());
    EXPECT_EQ((*updated)->event.target, cases[i].stored);
  }
  const std::string bytes = database_bytes();
  for (const auto& c : cases) {
    EXPECT_EQ(bytes.find(c.secret), std::string::npos) << c.secret << " stored in clear";
  }
}

}  // namespace
}  // namespace ostrel::cli
