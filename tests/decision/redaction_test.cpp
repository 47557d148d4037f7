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

// Classes of carried secrets, several members each: options that carry a password,
// assignments written with blanks, vendor prefixes, user%password, passwords piped
// into a program that reads them, and a secret store's literals.
std::vector<Case> secret_class_cases() {
  return {
      // Options whose names say nothing of a password, program by program.
      {"openssl pass source", "openssl enc -aes256 -pass pass:Pw1 -in a -out b",
       "openssl enc -aes256 -pass pass:" + kMark + " -in a -out b"},
      {"openssl passin and passout", "openssl pkcs12 -passin pass:Pw1 -passout 'pass:Pw2'",
       "openssl pkcs12 -passin pass:" + kMark + " -passout 'pass:" + kMark + "'"},
      {"openssl pass from a file stays", "openssl rsa -passin file:pw.txt -in k",
       "openssl rsa -passin file:pw.txt -in k"},
      {"openssl enc -k", "openssl enc -d -k Pw1 -in a", "openssl enc -d -k " + kMark + " -in a"},
      {"zip -P", "zip -P Pw1 -r out.zip dir", "zip -P " + kMark + " -r out.zip dir"},
      {"unzip -P", "unzip -P Pw1 a.zip", "unzip -P " + kMark + " a.zip"},
      {"7z glued -p", "7z a -pPw1 -mhe=on a.7z dir", "7z a -p" + kMark + " -mhe=on a.7z dir"},
      {"7z -p alone prompts", "7za x -p a.7z", "7za x -p a.7z"},
      {"unrar glued -p", "/usr/bin/unrar x -pPw1 a.rar", "/usr/bin/unrar x -p" + kMark + " a.rar"},
      {"gpg passphrase", "gpg --batch --passphrase Pw1 -c f",
       "gpg --batch --passphrase " + kMark + " -c f"},
      {"gpg passphrase with equals", "gpg --passphrase=Pw1 -d f",
       "gpg --passphrase=" + kMark + " -d f"},
      {"gpg passphrase file stays", "gpg --passphrase-file p.txt -d f",
       "gpg --passphrase-file p.txt -d f"},
      {"ldapsearch -w", "ldapsearch -x -D cn=admin -w Pw1 -b dc=x",
       "ldapsearch -x -D cn=admin -w " + kMark + " -b dc=x"},
      {"ldapmodify glued -w", "ldapmodify -wPw1 -f a.ldif", "ldapmodify -w" + kMark + " -f a.ldif"},
      {"sqlcmd -P", "sqlcmd -S srv -U sa -P Pw1 -Q 'select 1'",
       "sqlcmd -S srv -U sa -P " + kMark + " -Q 'select 1'"},
      {"bcp -P", "bcp db.t out f -S srv -U sa -P Pw1", "bcp db.t out f -S srv -U sa -P " + kMark},
      {"mongosh -p", "mongosh -u admin -p Pw1 db", "mongosh -u admin -p " + kMark + " db"},
      {"ssh-keygen new passphrase", "ssh-keygen -t ed25519 -N Pw1 -f k",
       "ssh-keygen -t ed25519 -N " + kMark + " -f k"},
      {"ssh-keygen empty passphrase stays", "ssh-keygen -N '' -f k", "ssh-keygen -N '' -f k"},
      {"keytool store password", "keytool -list -keystore k.jks -storepass Pw1",
       "keytool -list -keystore k.jks -storepass " + kMark},
      {"plink -pw", "plink -ssh -pw Pw1 u@h", "plink -ssh -pw " + kMark + " u@h"},
      {"xfreerdp /p:", "xfreerdp /u:admin /p:Pw1 /v:host",
       "xfreerdp /u:admin /p:" + kMark + " /v:host"},
      {"windows option with a colon", "cmdkey /add:srv /user:admin /pass:Pw1",
       "cmdkey /add:srv /user:admin /pass:" + kMark},
      {"schtasks run-as password", "schtasks /create /tn t /ru admin /RP Pw1 /tr x",
       "schtasks /create /tn t /ru admin /RP " + kMark + " /tr x"},
      {"option ending in pass", "tool --db-pass Pw1 --pw-file f",
       "tool --db-pass " + kMark + " --pw-file f"},
      {"-p of an unknown program stays", "tar -cf a.tar -p dir", "tar -cf a.tar -p dir"},
      {"rar -hp", "rar a -hpPw1 a.rar dir", "rar a -hp" + kMark + " a.rar dir"},
      {"twine -p", "twine upload -p Pw1 dist/x", "twine upload -p " + kMark + " dist/x"},
      // Any program given a user and then -p or -P takes its password there.
      {"-p after a user", "cqlsh -u cassandra -p Pw1 h", "cqlsh -u cassandra -p " + kMark + " h"},
      {"-P after --username", "mosquitto_pub --username u -P Pw1 -t t",
       "mosquitto_pub --username u -P " + kMark + " -t t"},
      {"-p after --user=", "tool --user=u -p Pw1", "tool --user=u -p " + kMark},
      {"-p with a flag -u stays", "cp -u -p a b", "cp -u -p a b"},
      {"ports and pids after a user stay",
       "docker run -u app -p 127.0.0.1:80:80/tcp img; ps -u root -p 42",
       "docker run -u app -p 127.0.0.1:80:80/tcp img; ps -u root -p 42"},
      {"a journal priority stays", "journalctl -u nginx -p err", "journalctl -u nginx -p err"},
      // Secrets given as operands, and a cookie given as data.
      {"cargo login", "cargo login Pw1", "cargo login " + kMark},
      {"rabbitmqctl add_user", "rabbitmqctl add_user bob Pw1",
       "rabbitmqctl add_user bob " + kMark},
      {"curl -b cookie data", "curl -b sid=Pw1 x", "curl -b sid=" + kMark + " x"},
      {"curl -b cookie file stays", "curl -b jar.txt x", "curl -b jar.txt x"},
      // "name:value" as one word; the password option and key of connection strings.
      {"header without a blank", "curl -H 'x-api-key:Pw1' x", "curl -H 'x-api-key:" + kMark + "' x"},
      {"key and colon in one word", "echo password:Pw1", "echo password:" + kMark},
      {"named value in a later item keeps the others' rules", "x PASSWORD=Pw1;u[db:x;api-key:Pw2",
       "x PASSWORD=" + kMark + ";u[db:x;api-key:" + kMark},
      {"header carried by an option", "http --header=X-Auth-Token:Pw1 x",
       "http --header=X-Auth-Token:" + kMark + " x"},
      {"a mount named secrets stays", "docker run -v secrets:/run/secrets img",
       "docker run -v secrets:/run/secrets img"},
      {"--pwd option", "tool --pwd=Pw1 --pwd Pw2", "tool --pwd=" + kMark + " --pwd " + kMark},
      {"connection string Pwd and PWD", "odbc 'Data Source=h;Pwd=Pw1' 'UID=sa;PWD=Pw2'",
       "odbc 'Data Source=h;Pwd=" + kMark + "' 'UID=sa;PWD=" + kMark + "'"},
      {"signed address signatures", "curl 'https://b.s3.x/k?X-Amz-Signature=Pw1&X-Goog-Signature=Pw2'",
       "curl 'https://b.s3.x/k?X-Amz-Signature=" + kMark + "&X-Goog-Signature=" + kMark + "'"},
      {"SQL identified by", "mysql -e \"CREATE USER u IDENTIFIED BY 'Pw1'\"",
       "mysql -e \"CREATE USER u IDENTIFIED BY '" + kMark + "'\""},
      // A password piped into a program that reads it.
      {"echo into sudo -S", "echo Pw1 | sudo -S apt update",
       "echo " + kMark + " | sudo -S apt update"},
      {"quoted echo into sudo with options", "echo -n 'my Pw1' |sudo -u root -kS id",
       "echo -n '" + kMark + "' |sudo -u root -kS id"},
      {"printf into passwd --stdin", "printf '%s\\n' Pw1 | passwd --stdin bob",
       "printf '" + kMark + "' " + kMark + " | passwd --stdin bob"},
      {"echo into chpasswd", "echo 'bob:Pw1' | sudo chpasswd",
       "echo '" + kMark + "' | sudo chpasswd"},
      {"echo into docker login", "echo Pw1 | docker login -u bob --password-stdin ghcr.io",
       "echo " + kMark + " | docker login -u bob --password-stdin ghcr.io"},
      {"echo into gh secret set", "echo Pw1 | gh secret set API_KEY",
       "echo " + kMark + " | gh secret set API_KEY"},
      {"here-string into sudo -S", "sudo -S <<< Pw1 apt update",
       "sudo -S <<< " + kMark + " apt update"},
      {"echo into an ordinary pipe stays", "echo hello | sudo tee /etc/motd",
       "echo hello | sudo tee /etc/motd"},
      {"echo after an or stays", "false || echo Pw1 ; sudo -S id",
       "false || echo Pw1 ; sudo -S id"},
      // Assignments written with blanks.
      {"blanks around =", "password = Pw1", "password = " + kMark},
      {"blank after =", "db_password= Pw1 x", "db_password= " + kMark + " x"},
      {"blank before =", "API_KEY =Pw1", "API_KEY =" + kMark},
      {"quoted name and colon", "\"db.password\" : \"Pw1\"", "\"db.password\" : \"" + kMark + "\""},
      {"sc.exe form", "sc config svc obj= .\\u password= Pw1",
       "sc config svc obj= .\\u password= " + kMark},
      {"ordinary name with blanks stays", "user = bob", "user = bob"},
      // Names that hold a secret without a sensitive word.
      {"docker run -e", "docker run -e DB_PASS=Pw1 -e MYSQL_PWD=Pw2 img",
       "docker run -e DB_PASS=" + kMark + " -e MYSQL_PWD=" + kMark + " img"},
      {"key and session names", "OPENAI_KEY=Pw1 BW_SESSION=Pw2 SORT_KEY=name",
       "OPENAI_KEY=" + kMark + " BW_SESSION=" + kMark + " SORT_KEY=name"},
      {"a key=value pair carried by an option", "helm install x --set-string=db.pass=Pw1",
       "helm install x --set-string=db.pass=" + kMark},
      {"kubectl secret literal", "kubectl create secret generic x --from-literal=password=Pw1",
       "kubectl create secret generic x --from-literal=password=" + kMark},
      {"every kubectl secret literal", "kubectl create secret generic x --from-literal=u=Pw1",
       "kubectl create secret generic x --from-literal=u=" + kMark},
      {"gh secret body", "gh secret set API --body Pw1", "gh secret set API --body " + kMark},
      {"working directory is no password", "PWD=/tmp OLDPWD=/ make", "PWD=/tmp OLDPWD=/ make"},
      // user%password and its kin.
      {"smbclient -U", "smbclient //srv/share -U admin%Pw1",
       "smbclient //srv/share -U admin%" + kMark},
      {"rpcclient glued -U", "rpcclient -U'DOM\\admin%Pw1' srv",
       "rpcclient -U'DOM\\admin%" + kMark + "' srv"},
      {"samba net", "net rpc shutdown -U admin%Pw1 -I 10.0.0.1",
       "net rpc shutdown -U admin%" + kMark + " -I 10.0.0.1"},
      {"net use", "net use \\\\srv\\share /user:admin Pw1",
       "net use \\\\srv\\share /user:admin " + kMark},
      {"net use with a device and the password first", "NET USE Z: \\\\srv\\s Pw1 /persistent:no",
       "NET USE Z: \\\\srv\\s " + kMark + " /persistent:no"},
      {"net use prompting stays", "net use \\\\srv\\s * /user:admin",
       "net use \\\\srv\\s * /user:admin"},
      {"net user", "net user bob Pw1 /add", "net user bob " + kMark + " /add"},
      {"lftp user,password", "lftp -u bob,Pw1 ftp.example.com",
       "lftp -u bob," + kMark + " ftp.example.com"},
      {"oracle connect string", "sqlplus -s scott/Pw1@orcl @q.sql",
       "sqlplus -s scott/" + kMark + " @q.sql"},
      {"oracle as sysdba stays", "sqlplus / as sysdba", "sqlplus / as sysdba"},
      {"vault login token", "vault login s.Pw1abc", "vault login " + kMark},
      // Vendor prefixes and authorization schemes.
      {"vault service token", "VAULT_X=hvs.CAESIJ1234567890abcdef", "VAULT_X=" + kMark},
      {"docker hub token", "echo dckr_pat_1234567890abcdefghij", "echo " + kMark},
      {"gitlab deploy token", "x gldt-1234567890abcdefghij", "x " + kMark},
      {"pypi token", "twine upload -p pypi-AgEIcHlwaS5vcmcCJDE2", "twine upload -p " + kMark},
      {"aws temporary key id", "ASIAIOSFODNN7EXAMPLE", kMark},
      {"a region name stays", "ASIA_PACIFIC_SOUTHEAST_1", "ASIA_PACIFIC_SOUTHEAST_1"},
      {"authorization token scheme keeps its quote",
       "curl -H \"Authorization: token ghp_" + repeat('a', 36) + "\" https://api.github.com",
       "curl -H \"Authorization: token " + kMark + "\" https://api.github.com"},
      {"authorization with another scheme", "-H 'Authorization: SSWS Pw1'",
       "-H 'Authorization: SSWS " + kMark + "'"},
      {"authorization without a scheme", "-H 'Authorization: Pw1'",
       "-H 'Authorization: " + kMark + "'"},
      {"cookie header", "curl -H 'Cookie: sid=Pw1' x", "curl -H 'Cookie: " + kMark + "' x"},
      {"cookie option", "curl --cookie sid=Pw1 x", "curl --cookie " + kMark + " x"},
      {"bearer option", "curl --oauth2-bearer Pw1 x", "curl --oauth2-bearer " + kMark + " x"},
      // A URL's authority ends where a list item does.
      {"@ in a password after a url", "export DB_URL=postgres://db:5432;password=Sup3r@Secret",
       "export DB_URL=postgres://db:5432;password=" + kMark},
      // An unbalanced quote: one extent, whichever rule sees it.
      {"bearer inside an open quote", "TOKEN=\" Bearer b\"x\"",
       "TOKEN=\"" + kMark + "\"" + kMark + "\""},
  };
}

TEST(RedactSecrets, SecretClasses) {
  for (const auto& c : secret_class_cases()) {
    EXPECT_EQ(redact_secrets(c.input), c.expected) << c.label;
    EXPECT_EQ(redact_secrets(c.expected), c.expected) << c.label << " (again)";
    if (c.input != c.expected) {
      EXPECT_EQ(c.expected.find("Pw1"), std::string::npos) << c.label << " expects a secret";
    }
  }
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
