// The redaction by kind: one table of secret forms in every syntax a
// configuration, a log or a command line uses, in the languages the
// program's users write, and of the texts beside them that must stay as
// they are. Every row also holds after a second pass (what the first left
// holds no secret), with every rule run on every line (the literal
// prefilter skips no line a rule would change) and in pieces of one line.

#include "foundation/SecretRedaction.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string_view>

namespace tw {
namespace {

const QString R = QStringLiteral("[REDACTED]");

struct Row {
    const char* kind;
    const char* input;
    // With {R} for the marker; nullptr: the text stays as it is.
    const char* expected;
};

QString withMarker(const char* text) { return QString::fromUtf8(text).replace(QStringLiteral("{R}"), R); }

// Secrets of each kind, in each syntax.
const Row secretRows[] = {
    // A name whose parts hold a credential word: k=v, k: v, JSON, YAML, INI,
    // TOML, XML elements and attributes, options, environment.
    {"name ending in KEY", "STRIPE_KEY=Zx81kQ", "STRIPE_KEY={R}"},
    {"name ending in KEY, no separator", "ENCRYPTIONKEY=Zx81kQ", "ENCRYPTIONKEY={R}"},
    {"name ending in CREDENTIALS", "GOOGLE_APPLICATION_CREDENTIALS_JSON='{\"a\":1}'", "GOOGLE_APPLICATION_CREDENTIALS_JSON='{R}'"},
    {"camel case name", "dbPassword: hunter2", "dbPassword: {R}"},
    {"camel case API key", "apiKey = \"k-1\"", "apiKey = \"{R}\""},
    {"dotted name", "spring.datasource.password=hunter2", "spring.datasource.password={R}"},
    {"TOML", "client_secret = \"abc def\"", "client_secret = \"{R}\""},
    {"INI with blanks", "  Password = hunter2", "  Password = {R}"},
    {"YAML in a list", "- password: hunter2", "- password: {R}"},
    {"JSON compact", "{\"userPassword\":\"x1\",\"n\":2}", "{\"userPassword\":\"{R}\",\"n\":2}"},
    {"JSON number value", "{\"pin_token\": 123456}", "{\"pin_token\": {R}}"},
    {"XML element with a prefix", "<db:Password>hunter2</db:Password>", "<db:Password>{R}</db:Password>"},
    {"XML element with attributes", "<secret id=\"1\">abc def</secret>", "<secret id=\"1\">{R}</secret>"},
    {"XML attribute", "<user name=\"a\" password=\"hunter2\"/>", "<user name=\"a\" password=\"{R}\"/>"},
    {"environment export", "export AWS_SECRET_ACCESS_KEY=abc/def+ghi", "export AWS_SECRET_ACCESS_KEY={R}"},
    {"option with equals", "app --db-password=hunter2 --port 80", "app --db-password={R} --port 80"},
    {"option with a blank", "app --client-secret hunter2 --port 80", "app --client-secret {R} --port 80"},
    {"single-dash option of keytool", "keytool -list -keystore k.jks -storepass hunter2",
     "keytool -list -keystore k.jks -storepass {R}"},
    {"keytool key password", "keytool -genkey -keypass s3cr3t -alias x", "keytool -genkey -keypass {R} -alias x"},
    {"Java system property", "java -Djavax.net.ssl.trustStorePassword=changeit -jar a.jar",
     "java -Djavax.net.ssl.trustStorePassword={R} -jar a.jar"},
    {"Secret Access Key label", "AWS Secret Access Key: wJalrXUtnFEMI", "AWS Secret Access Key: {R}"},
    {"API key label", "API key: abc-123", "API key: {R}"},
    {"PHP define", "define( 'DB_PASSWORD', 'x1' );", "define( 'DB_PASSWORD', '{R}' );"},
    {"PHP array", "'db_password' => 'x1',", "'db_password' => '{R}',"},
    // Labels in the languages of the program's users.
    {"Japanese, full-width colon", "パスワード：hunter2", "パスワード：{R}"},
    {"Japanese, ASCII colon", "パスワード: hunter2", "パスワード: {R}"},
    {"Japanese PIN", "暗証番号：1234", "暗証番号：{R}"},
    {"Japanese token", "アクセストークン: tk-1", "アクセストークン: {R}"},
    {"Korean", "비밀번호: hunter2", "비밀번호: {R}"},
    {"Korean with a word before", "관리자 비밀번호=hunter2", "관리자 비밀번호={R}"},
    {"Russian", "Пароль: hunter2", "Пароль: {R}"},
    {"Russian lower case", "пароль=hunter2", "пароль={R}"},
    {"Russian upper case", "ПАРОЛЬ: hunter2", "ПАРОЛЬ: {R}"},
    {"Russian token", "токен: abc1", "токен: {R}"},
    {"Portuguese", "Senha: segredo1", "Senha: {R}"},
    {"Portuguese palavra-passe", "palavra-passe: segredo1", "palavra-passe: {R}"},
    {"Italian", "parola d'ordine: segreto1", "parola d'ordine: {R}"},
    {"Italian chiave", "Chiave: abc1", "Chiave: {R}"},
    {"German", "Passwort: geheim1", "Passwort: {R}"},
    {"German Zugangsdaten", "Zugangsdaten=geheim1", "Zugangsdaten={R}"},
    {"French", "mot de passe : secret1", "mot de passe : {R}"},
    {"French jeton", "jeton: abc1", "jeton: {R}"},
    {"Spanish", "contraseña=secreto1", "contraseña={R}"},
    {"Chinese", "数据库密码：hunter2", "数据库密码：{R}"},
    {"Chinese credential", "访问凭证: abc1", "访问凭证: {R}"},
    // Labels whose credential word comes first and a word of another
    // script (or a service's short name) after it, and Latin words before a
    // word for "key".
    {"Russian label ending in a Latin word", "Ключ API: Zx81kQ", "Ключ API: {R}"},
    {"Russian label, equals", "Пароль DB=hunter2", "Пароль DB={R}"},
    {"Russian label with a preposition", "Пароль для DB: hunter2", "Пароль для DB: {R}"},
    {"Russian label of two Latin words", "Токен GitHub Actions: abc1", "Токен GitHub Actions: {R}"},
    {"Russian label in JSON", "{\"Ключ API\": \"abc1\"}", "{\"Ключ API\": \"{R}\"}"},
    {"Russian label in YAML", "- Секрет OAuth: abc1", "- Секрет OAuth: {R}"},
    {"Russian label after a log prefix", "app[1]: Пароль root: hunter2", "app[1]: Пароль root: {R}"},
    {"Chinese word then a Latin one", "密码 root：hunter2", "密码 root：{R}"},
    {"Japanese word then a Latin one", "パスワード DB: hunter2", "パスワード DB: {R}"},
    {"Korean word then a Latin one", "비밀번호 DB: hunter2", "비밀번호 DB: {R}"},
    {"Japanese key after a Latin word", "APIキー：abc1", "APIキー：{R}"},
    {"Japanese key after a blank", "API キー: abc1", "API キー: {R}"},
    {"Japanese access key", "アクセスキー: abc1", "アクセスキー: {R}"},
    {"Korean key after a Latin word", "API 키: abc1", "API 키: {R}"},
    {"Korean key glued", "API키=abc1", "API키={R}"},
    {"French label ending in a Latin word", "clé API : abc1", "clé API : {R}"},
    {"French label with an elision", "clé d'API: abc1", "clé d'API: {R}"},
    {"Spanish label", "clave API: abc1", "clave API: {R}"},
    {"Spanish label with a preposition", "contraseña de root: abc1", "contraseña de root: {R}"},
    {"Portuguese label", "senha do DB: abc1", "senha do DB: {R}"},
    {"Italian label", "chiave API: abc1", "chiave API: {R}"},
    {"German label with a preposition", "Passwort für root: geheim1", "Passwort für root: {R}"},
    // Random tokens in an assignment or argument position, whatever the name.
    {"token after an unknown name", "SENTRY_DSN_VALUE=q8ZkP2vXr5LmN7tYw3Hb", "SENTRY_DSN_VALUE={R}"},
    {"token in JSON under any name", "{\"data\": \"Xk29dQ7pLmZ3vB8nRt5Y\"}", "{\"data\": \"{R}\"}"},
    {"token as an option's argument", "deploy --with Xk29dQ7pLmZ3vB8nRt5Y --fast", "deploy --with {R} --fast"},
    {"token as a short option's argument", "tool -t Xk29dQ7pLmZ3vB8nRt5Y", "tool -t {R}"},
    {"token after a user name", "alice:Xk29dQ7pLmZ3vB8nRt5Y", "alice:{R}"},
    {"base64 token with padding", "value=dGhpcyBpcyBhIHNlY3JldCB2YWx1ZQ==", "value={R}"},
    {"token in XML content", "<value>Xk29dQ7pLmZ3vB8nRt5Y</value>", "<value>{R}</value>"},
    {"token under a full-width colon", "值：Xk29dQ7pLmZ3vB8nRt5Y", "值：{R}"},
    {"lower case and digits", "SESSION=k3j5h6g7f8d9s0a1q2w3e4r5", "SESSION={R}"},
    {"hex of no digest's length", "seed=0a1b2c3d4e5f60718293a4b5c6d7e8f9a0b1c2d3e4f5", "seed={R}"},
    {"Telegram bot token", "bot 110201543:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw", "bot 110201543:{R}"},
    {"Discord bot token", "TOKEN=MTk4NjIyNDgzNDcxOTI1MjQ4.Cl2FMQ.ZnCjm1XVW7vRze4b7Cq4se7kKWs", "TOKEN={R}"},
    {"Azure primary key in JSON", "{\"primaryKey\": \"q8ZkP2vXr5LmN7tYw3HbQ2vXr5LmN7tYw3Hb+abc=\"}",
     "{\"primaryKey\": \"{R}\"}"},
    // Token families with documented prefixes.
    {"GitHub server token", "ghs_0123456789abcdefghijABCDEFGHIJ012345", "{R}"},
    {"GitHub refresh token", "ghr_0123456789abcdefghijABCDEFGHIJ012345", "{R}"},
    {"GitLab runner token", "glrt-abcdefghij0123456789", "{R}"},
    {"Slack bot token", "xoxb-1234567890-abcdefghijkl", "{R}"},
    {"Slack webhook", "curl -X POST https://hooks.slack.com/services/T000/B000/XXXXabcd",
     "curl -X POST https://hooks.slack.com/services/{R}"},
    {"Discord webhook", "https://discord.com/api/webhooks/123456789/AbCdEf-gh_ij", "https://discord.com/api/webhooks/123456789/{R}"},
    {"Telegram bot URL", "GET https://api.telegram.org/bot123456:ABC-DEF1234ghIkl/getMe", "GET https://api.telegram.org/bot{R}"},
    {"Stripe restricted key", "rk_live_abcdefghijklmnop1234", "{R}"},
    {"Stripe webhook secret", "whsec_abcdefghijklmnop1234", "{R}"},
    {"OpenAI project key", "sk-proj-abcdefghijklmnop", "{R}"},
    {"Anthropic key", "x sk-ant-api03-abcdefghijklmnop y", "x {R} y"},
    {"Google OAuth client secret", "GOCSPX-abcdefghijklmnopqrstuvwx", "{R}"},
    {"Google refresh token", "1//0abcdefghijklmnopqrstuvwxyzABCDEF", "{R}"},
    {"AWS key ID", "AKIAIOSFODNN7EXAMPLE", "{R}"},
    {"npm token", "npm_abcdefghijklmnopqrstuvwxyz0123456789", "{R}"},
    {"npmrc auth token", "//registry.npmjs.org/:_authToken=npm_abcdefghijklmnopqrstuvwxyz0123456789",
     "//registry.npmjs.org/:_authToken={R}"},
    {"PyPI token", "pypi-AgEIcHlwaS5vcmcCJGFiY2RlZmdoLWlqa2wtbW5vcC1xcnN0LXV2d3h5ejAxMjM0", "{R}"},
    {"SendGrid key", "SG.abcdefghijklmnopqrst.abcdefghijklmnopqrstuvwxyz0123", "{R}"},
    {"Twilio auth token", "TWILIO_AUTH_TOKEN=0123456789abcdef0123456789abcdef", "TWILIO_AUTH_TOKEN={R}"},
    {"age identity", "AGE-SECRET-KEY-1QQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQ", "{R}"},
    {"Vault token", "hvs.CAESIJabcdefghijklmnopqrstuvwx", "{R}"},
    // Cloud connection strings and signed URLs.
    {"Azure storage connection string",
     "DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=q8Zk/P2vXr5+LmN7==;EndpointSuffix=core.windows.net",
     "DefaultEndpointsProtocol=https;AccountName=acct;AccountKey={R};EndpointSuffix=core.windows.net"},
    {"Azure service bus", "Endpoint=sb://ns.servicebus.windows.net/;SharedAccessKeyName=Root;SharedAccessKey=abc+def=",
     "Endpoint=sb://ns.servicebus.windows.net/;SharedAccessKeyName=Root;SharedAccessKey={R}"},
    {"Azure SAS in a connection string", "BlobEndpoint=https://a.blob.core.windows.net/;SharedAccessSignature=sv=2020&sig=abc%2B",
     "BlobEndpoint=https://a.blob.core.windows.net/;SharedAccessSignature={R}"},
    {"SAS URL", "https://a.blob.core.windows.net/c/f?sv=2020-08-04&se=2026&sp=r&sig=AbC%2Bdef%3D",
     "https://a.blob.core.windows.net/c/f?sv=2020-08-04&se=2026&sp=r&sig={R}"},
    {"S3 presigned URL", "https://b.s3.amazonaws.com/k?X-Amz-Credential=AKIAX%2F2026&X-Amz-Signature=0f1e2d&x=1",
     "https://b.s3.amazonaws.com/k?X-Amz-Credential={R}&X-Amz-Signature={R}&x=1"},
    {"Google signed URL", "https://storage.googleapis.com/b/o?X-Goog-Signature=abcdef12&X-Goog-Date=2026",
     "https://storage.googleapis.com/b/o?X-Goog-Signature={R}&X-Goog-Date=2026"},
    {"API key parameter", "GET https://maps.example.com/api?key=abc123&q=x", "GET https://maps.example.com/api?key={R}&q=x"},
    {"token parameter", "GET /feed?access_token=abc123&page=2", "GET /feed?access_token={R}&page=2"},
    // URL user information.
    {"URL password", "redis://:s3cr3t@cache:6379/0", "redis://{R}@cache:6379/0"},
    // Blocks.
    {"WireGuard private key", "[Interface]\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\nListenPort = 51820",
     "[Interface]\nPrivateKey = {R}\nListenPort = 51820"},
    {"WireGuard preshared key", "PresharedKey = /UwcSPg38hW/D9Y3tcS1FOV0K1wuURMbS0sesJEP5ak=", "PresharedKey = {R}"},
    {"Wi-Fi psk", "network={\n\tssid=\"home\"\n\tpsk=\"correct horse\"\n}", "network={\n\tssid=\"home\"\n\tpsk=\"{R}\"\n}"},
    {"Wi-Fi psk in hex", "\tpsk=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", "\tpsk={R}"},
    {"NetworkManager", "[wifi-security]\nkey-mgmt=wpa-psk\npsk=hunter22", "[wifi-security]\nkey-mgmt=wpa-psk\npsk={R}"},
    {"hostapd", "wpa_passphrase=hunter22", "wpa_passphrase={R}"},
    {"Kubernetes Secret data under any name",
     "apiVersion: v1\ndata:\n  db-url: cG9zdGdyZXM6Ly9h\n  config: YWJj\nkind: Secret\nmetadata:\n  name: app",
     "apiVersion: v1\ndata:\n  db-url: {R}\n  config: {R}\nkind: Secret\nmetadata:\n  name: app"},
    {"Kubernetes Secret stringData", "stringData:\n  connection: \"host=db user=app\"\n  other: plain\ntype: Opaque",
     "stringData:\n  connection: \"{R}\"\n  other: {R}\ntype: Opaque"},
    {"Kubernetes Secret as JSON", "{\n    \"data\": {\n        \"tls.crt\": \"LS0tLS1C\",\n        \"x\": \"YWJj\"\n    },\n    \"kind\": \"Secret\"\n}",
     "{\n    \"data\": {\n        \"tls.crt\": \"{R}\",\n        \"x\": \"{R}\"\n    },\n    \"kind\": \"Secret\"\n}"},
    {"vault file", "$ANSIBLE_VAULT;1.1;AES256\n6338646632643136\n3966383533336361\nafter: 1",
     "$ANSIBLE_VAULT;1.1;AES256\n{R}\n{R}\nafter: 1"},
    {"vault value in YAML", "db_host: !vault |\n  $ANSIBLE_VAULT;1.1;AES256\n  6338646632643136\nnext: 1",
     "db_host: !vault |\n  {R}\n  {R}\nnext: 1"},
    {"OpenVPN static key", "<tls-auth>\n-----BEGIN OpenVPN Static key V1-----\n0123456789abcdef0123456789abcdef\n-----END OpenVPN Static key V1-----\n</tls-auth>",
     "<tls-auth>\n{R}\n</tls-auth>"},
    {"PGP private key", "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBGX\n-----END PGP PRIVATE KEY BLOCK-----", "{R}"},
    {"encrypted PEM key", "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIFHzBJBgkq\n-----END ENCRYPTED PRIVATE KEY-----", "{R}"},
    // Password hashes after a user's name.
    {"htpasswd line", "alice:$apr1$r31.....$HqJZimcKQFAMYayBlzkrA/", "alice:{R}"},
    {"bcrypt after a user", "bob:$2y$10$abcdefghijklmnopqrstuu5Dj1y2ZcXyQ8vA3mR1p", "bob:{R}"},
    {"chpasswd -e input", "echo 'deploy:$6$salt$hash' | chpasswd -e", "echo {R} | chpasswd -e"},
    {"LDAP SSHA", "admin:{SSHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g=", "admin:{R}"},
    // Input given on standard input to a command that reads a password.
    {"echo into sudo -S", "echo 'hunter2' | sudo -S apt-get update", "echo {R} | sudo -S apt-get update"},
    {"echo -n into sudo -kS", "echo -n hunter2 | sudo -kS systemctl restart app", "echo -n {R} | sudo -kS systemctl restart app"},
    {"printf into sudo", "printf '%s\\n' \"$PW\" hunter2 | sudo -S id", "printf {R} | sudo -S id"},
    {"echo into chpasswd", "echo \"alice:hunter2\" | chpasswd", "echo {R} | chpasswd"},
    {"echo into passwd --stdin", "echo hunter2 | passwd --stdin alice", "echo {R} | passwd --stdin alice"},
    {"echo into docker login", "echo $TOKEN_VALUE | docker login -u me --password-stdin ghcr.io",
     "echo {R} | docker login -u me --password-stdin ghcr.io"},
    {"here-string to sudo -S", "sudo -S id <<< 'hunter2'", "sudo -S id <<< {R}"},
    // Passwords given to tools as options.
    {"ssh-keygen -N", "ssh-keygen -t ed25519 -N 'new pass' -f k", "ssh-keygen -t ed25519 -N {R} -f k"},
    {"ssh-keygen -P", "ssh-keygen -p -P old1 -N new1 -f k", "ssh-keygen -p -P {R} -N {R} -f k"},
    {"openssl -k", "openssl enc -aes-256-cbc -k hunter2 -in a", "openssl enc -aes-256-cbc -k {R} -in a"},
    {"openssl pass:", "openssl pkcs12 -export -passout pass:hunter2 -out a.p12", "openssl pkcs12 -export -passout pass:{R} -out a.p12"},
    {"mysql --password", "mysql --password hunter2 app", "mysql --password {R} app"},
    {"zip -P", "zip -P hunter2 out.zip a", "zip -P {R} out.zip a"},
    {"7z -p", "7z a -phunter2 out.7z a", "7z a -p{R} out.7z a"},
    {"ipmitool -P", "ipmitool -H bmc -U admin -P hunter2 power status", "ipmitool -H bmc -U admin -P {R} power status"},
    {"htpasswd -b", "htpasswd -b /etc/nginx/.htpasswd alice hunter2", "htpasswd -b /etc/nginx/.htpasswd alice {R}"},
    {"lftp -u", "lftp -u alice,hunter2 ftp.example.com", "lftp -u alice,{R} ftp.example.com"},
    {"xfreerdp /p:", "xfreerdp /v:h /u:alice /p:hunter2", "xfreerdp /v:h /u:alice /p:{R}"},
    {"mount -o password=", "mount -t cifs //h/s /mnt -o username=alice,password=hunter2,vers=3",
     "mount -t cifs //h/s /mnt -o username=alice,password={R},vers=3"},
    // NUL-separated command lines (/proc/*/cmdline).
    // A value that goes on below its line.
    {"shell line continuation", "mysql --password \\\n  hunter2 app", "mysql --password \\\n  {R} app"},
    {"pair continued", "export DB_PASSWORD=\\\nhunter2", "export DB_PASSWORD=\\\n{R}"},
    {"quoted value across lines", "password=\"first\nsecond\" next=1", "password=\"{R}\n{R}\" next=1"},
    {"YAML plain scalar continued", "password: first\n  second\nuser: app", "password: {R}\n  {R}\nuser: app"},
    {"YAML value on the next line", "token:\n  abc123\nuser: app", "token:\n  {R}\nuser: app"},
    {"an assignment after an open quote", "password=\"abc\npsk=\"hunter2\"", "password=\"{R}\npsk=\"{R}\""},
    {"a block scalar after an open quote", "password=\"abc\npassword: |\n  hunter2", "password=\"{R}\npassword: |\n  {R}"},
    {"a continued line's own secret", "mysql --password \\\necho hunter2 | sudo -S id", "mysql --password \\\n{R} {R} | sudo -S id"},
    // Headers and cookies.
    {"cookie after a quoted cookie", "Cookie: theme=\"dark\"; sid=SECRET1", "Cookie: {R}"},
    {"set-cookie quoted value", "Set-Cookie: a=\"x y\"; session=SECRET1; Path=/", "Set-Cookie: {R}"},
    {"cookie value with a quote inside", "Cookie: a=x\"y; sid=SECRET1", "Cookie: {R}"},
    {"cookie value with an apostrophe", "Cookie: name=O'Brien; sid=SECRET1", "Cookie: {R}"},
    {"cookie value ending in a quote", "Set-Cookie: a=x'; session=SECRET1; Path=/", "Set-Cookie: {R}"},
    {"cookie header in double quotes", "curl -H \"Cookie: sid=SECRET1\" https://a", "curl -H \"Cookie: {R}\" https://a"},
    {"cookie header in single quotes, a double quote inside", "curl -H 'Cookie: a=x\"y; sid=SECRET1' https://a",
     "curl -H 'Cookie: {R}' https://a"},
    {"cookie header in a JSON member", "{\"Cookie\": \"a=x'y; sid=SECRET1\", \"Accept\": \"*/*\"}",
     "{\"Cookie\": \"{R}\", \"Accept\": \"*/*\"}"},
    {"cookie header in back quotes", "run `Cookie: a=x\"y; sid=SECRET1` there", "run `Cookie: {R}` there"},
    {"cookie header glued to a digit", "1Set-Cookie: a=x; session=SECRET1", "1Set-Cookie: {R}"},
};

// Texts beside those forms that must stay as they are.
const Row keptRows[] = {
    // Placeholders and sizes under a credential's name.
    {"masked value", "password: ********", nullptr},
    {"masked value with bullets", "密码：••••••", nullptr},
    {"no value", "Password: (none)", nullptr},
    {"no value in angle brackets", "token: <none>", nullptr},
    {"hidden value", "secret=(hidden)", nullptr},
    {"the marker", "password: [REDACTED]", nullptr},
    {"a size", "password:  16 bytes", nullptr},
    {"a size in characters", "token: 40 characters", nullptr},
    {"passwd as a command", "passwd alice", nullptr},
    {"passwd as a command with sudo", "sudo passwd alice", nullptr},
    // Names that are about a credential, not one.
    {"password file", "password_file=/etc/app/pw", nullptr},
    {"password policy", "password_policy: strict", nullptr},
    {"token type", "\"token_type\": \"bearer\"", nullptr},
    {"token endpoint", "token_endpoint: https://id.example.com/token", nullptr},
    {"max length", "PASS_MIN_LEN=8", nullptr},
    {"token count", "\"prompt_tokens\": 12, \"max_tokens\": 100", nullptr},
    {"password authentication off", "PasswordAuthentication no", nullptr},
    {"password hint", "passwordHint: first pet", nullptr},
    {"secret name", "secretName: db-credentials", nullptr},
    {"secret reference", "secretKeyRef:", nullptr},
    {"public key", "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=", nullptr},
    {"public key in JSON", "{\"public_key\": \"q8ZkP2vXr5LmN7tYw3HbQ2vXr5LmN7tYw3Hb\"}", nullptr},
    {"sort key", "sort_key: created_at", nullptr},
    {"primary key", "primary_key = id", nullptr},
    {"a key in a YAML map", "- key: app.kubernetes.io/name", nullptr},
    {"a key path", "ssl_key = /etc/ssl/private/app.key", nullptr},
    {"ask for a password", "ansible-playbook --ask-pass site.yml", nullptr},
    {"password on standard input", "docker login --password-stdin -u me ghcr.io", nullptr},
    {"no password", "psql --no-password -h db app", nullptr},
    {"proxy_pass", "proxy_pass: http://backend:8080", nullptr},
    {"working folder", "PWD=/home/deploy/app", nullptr},
    {"nsswitch", "passwd:         files systemd", nullptr},
    {"words that hold a credential word", "bypass=1 compass: north keyboard: us monkey=2", nullptr},
    {"Chinese password length", "密码长度：12", nullptr},
    {"prose after a label", "Dec 31 host sshd[1]: Accepted password for root from 10.0.0.1", nullptr},
    {"password prompt", "[sudo] password for alice:", nullptr},
    {"terminal prompt then a reply", "Password:\nLogin incorrect", nullptr},
    // Shapes that are no random token.
    {"SHA-1", "commit=356a192b7913b04c54574d18c28d46e6395428ab", nullptr},
    {"SHA-256 digest", "digest: sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", nullptr},
    {"MD5", "md5=d41d8cd98f00b204e9800998ecf8427e", nullptr},
    {"SHA-512", "sum=cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e", nullptr},
    {"UUID", "request_id=123e4567-e89b-12d3-a456-426614174000", nullptr},
    {"UUID upper case", "ID: 123E4567-E89B-12D3-A456-426614174000", nullptr},
    {"number", "resourceVersion: \"123456789012345678901\"", nullptr},
    {"path", "ExecStart=/usr/local/bin/app-server-production --config /etc/app/config.yaml", nullptr},
    {"relative path", "module=lib/python3/dist-packages/app/handlers", nullptr},
    {"camel case identifier", "class=WebServerConfigurationFactory2024", nullptr},
    {"constant name", "mode=SERVICE_ACCOUNT_READ_ONLY_2024", nullptr},
    {"Kubernetes pod name", "pod=nginx-deployment-66b6c48dd5-4jw2p", nullptr},
    {"dotted name", "host=api-gateway.production.internal.example.com", nullptr},
    {"image reference", "image: registry.example.com/team/app-server:v1.24.3-alpine", nullptr},
    {"SSH public key", "key: ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGnRyW1fCx0f6vWk8f2Q0nB8mYk4z9h2pE7g1mJ0rQ3b deploy", nullptr},
    {"SSH public key blob", "pubkey: AAAAC3NzaC1lZDI1NTE5AAAAIGnRyW1fCx0f6vWk8f2Q0nB8mYk4z9h2pE7g1mJ0rQ3b", nullptr},
    {"integrity hash", "\"integrity\": \"sha512-q8ZkP2vXr5LmN7tYw3HbQ2vXr5LmN7tYw3HbQ2vX==\"", nullptr},
    {"certificate fingerprint", "fingerprint: q8ZkP2vXr5LmN7tYw3HbQ2vXr5LmN7tYw3Hb", nullptr},
    {"certificate block", "-----BEGIN CERTIFICATE-----\nMIIDdzCCAl+gAwIBAgIEAgAAuTANBgkqhkiG9w0BAQUFADBa\n-----END CERTIFICATE-----", nullptr},
    {"version", "version=1.2.3-rc.4+build.20240101", nullptr},
    {"date", "created=2026-12-31T20:28:32.123456789Z", nullptr},
    {"MAC address", "00:11:22:33:44:55", nullptr},
    {"log line", "Dec 18 10:41:02 web-01 nginx[2211]: GET /healthz 200", nullptr},
    {"user agent", "agent=\"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36\"", nullptr},
    {"token not in a value's place", "the word Xk29dQ7pLmZ3vB8nRt5Y stands in prose", nullptr},
    {"data that is no Secret's", "metadata:\n  name: app\n  labels:\n    tier: web", nullptr},
    {"hex lines outside a vault", "0123456789abcdef\nfedcba9876543210", nullptr},
    {"Chinese prose", "服务已重启，用户 deploy 登录成功。", nullptr},
    {"Japanese prose", "パスワードを変更しました。", nullptr},
    {"Russian prose after a credential word", "Пароль изменён: да", nullptr},
    {"a Japanese key alone", "キー: created_at", nullptr},
    {"a Japanese public key's name", "公開キー: ssh-ed25519", nullptr},
    {"English credential word before another", "Pass rate: 95%", nullptr},
    {"English token bucket", "Token bucket: 100", nullptr},
    {"a qualifier after a Latin word", "Пароль DB length: 12", nullptr},
    {"query without secrets", "https://example.com/search?q=redis&page=2#top", nullptr},
};

void check(const Row& row)
{
    const QString input = QString::fromUtf8(row.input, qsizetype(std::strlen(row.input)));
    const QString expected = row.expected ? withMarker(row.expected) : input;
    SCOPED_TRACE(row.kind);
    const QString once = redactSecretValues(input);
    EXPECT_EQ(once.toStdString(), expected.toStdString());
    EXPECT_EQ(redactSecretValues(once).toStdString(), once.toStdString()) << "a second pass";
    EXPECT_EQ(redactSecretValuesOnEveryLine(input).toStdString(), once.toStdString()) << "every rule on every line";
    EXPECT_EQ(redactSecretValuesInPieces(input, 1, 2).toStdString(), once.toStdString()) << "in pieces";
}

QString fromBytes(const char* text, std::size_t size) { return QString::fromUtf8(text, qsizetype(size)); }

TEST(SecretRedactionKinds, secretsOfEveryKindLoseTheirValue)
{
    for (const Row& row : secretRows)
        check(row);
}

TEST(SecretRedactionKinds, textsBesideTheFormsStay)
{
    for (const Row& row : keptRows)
        check(row);
}

// NUL-separated command lines, as /proc/*/cmdline gives them.
TEST(SecretRedactionKinds, nulSeparatedCommandLines)
{
    struct Line {
        std::string_view input;
        std::string_view expected;
    };
    using namespace std::string_view_literals;
    const Line lines[] = {
        {"mysql\0-uroot\0-phunter2\0app"sv, "mysql\0-uroot\0-p{R}\0app"sv},
        {"app\0--password\0hunter2\0--port\0080"sv, "app\0--password\0{R}\0--port\0080"sv},
        {"app\0--token=abc123\0x"sv, "app\0--token={R}\0x"sv},
        {"psql\0postgres://app:pw1@db/app"sv, "psql\0postgres://{R}@db/app"sv},
        {"sshpass\0-p\0hunter2\0ssh\0web"sv, "sshpass\0-p\0{R}\0ssh\0web"sv},
        {"nginx:\0worker\0process"sv, "nginx:\0worker\0process"sv},
    };
    for (const Line& line : lines) {
        const QString input = fromBytes(line.input.data(), line.input.size());
        const QString expected = fromBytes(line.expected.data(), line.expected.size()).replace(QStringLiteral("{R}"), R);
        EXPECT_EQ(redactSecretValues(input).toStdString(), expected.toStdString());
        EXPECT_EQ(redactSecretValues(expected).toStdString(), expected.toStdString());
    }
}

} // namespace
} // namespace tw
