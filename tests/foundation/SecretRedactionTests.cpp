// The program's one table of redaction rules on the secret forms that
// command output, configuration files and prompts carry, and on the
// neighbours of those forms that must stay as they are.

#include "foundation/SecretRedaction.h"

#include <gtest/gtest.h>

#include <random>

namespace tw {
namespace {

const QString R = QStringLiteral("[REDACTED]");

struct Case {
    const char* name;
    QString input;
    QString expected;
};

QString withMarker(const char* text)
{
    return QString::fromUtf8(text).replace(QStringLiteral("{R}"), R);
}

TEST(SecretRedaction, secretFormsLoseTheirValueAndKeepTheirName)
{
    const Case cases[] = {
        // Values in quotes go whole, the quotes stay.
        {"quoted value after a bare name", withMarker(R"(password = "hunter2")"), withMarker(R"(password = "{R}")")},
        {"environment assignment", withMarker(R"(DB_PASSWORD="s3cr3tValue")"), withMarker(R"(DB_PASSWORD="{R}")")},
        {"YAML single quotes", withMarker("password: 'x'"), withMarker("password: '{R}'")},
        {"quoted value with blanks", withMarker(R"(secret: "two words")"), withMarker(R"(secret: "{R}")")},
        {"JSON member with an escaped quote", withMarker(R"({"password":"a\"bcdef"})"),
         withMarker(R"({"password":"{R}"})")},
        {"JSON member with a prefixed name", withMarker(R"({"db_password": "x", "user": "app"})"),
         withMarker(R"({"db_password": "{R}", "user": "app"})")},
        {"JSON inside an escaped text", withMarker(R"(msg="{\"token\":\"t-1 x\",\"n\":2}")"),
         withMarker(R"(msg="{\"token\":\"{R}\",\"n\":2}")")},
        {"value cut before its closing quote", withMarker(R"(password="abc)"), withMarker(R"(password="{R})")},
        {"bare value ends at a semicolon", withMarker("password=s3;user=root"), withMarker("password={R};user=root")},
        // URLs, headers, cookies.
        {"URL user information", withMarker("postgres://app:S3cretPw@db/app"), withMarker("postgres://{R}@db/app")},
        {"URL password holding an @", withMarker("mysql://root:p@ss@db:3306/x"), withMarker("mysql://{R}@db:3306/x")},
        {"URL token as the user", withMarker("https://ghp_abc123@github.com/o/r.git"),
         withMarker("https://{R}@github.com/o/r.git")},
        {"Authorization with a scheme", withMarker("Authorization: Basic dXNlcjpwYXNz"),
         withMarker("Authorization: Basic {R}")},
        {"Authorization in a curl header", withMarker(R"(curl -H 'Authorization: token abc123' https://api)"),
         withMarker(R"(curl -H 'Authorization: token {R}' https://api)")},
        {"Authorization without a scheme", withMarker("authorization=abc123"), withMarker("authorization={R}")},
        {"Proxy-Authorization", withMarker("Proxy-Authorization: Digest abc"), withMarker("Proxy-Authorization: Digest {R}")},
        {"Bearer header", withMarker("Authorization: Bearer eyJhbGci.x-y_z"), withMarker("Authorization: Bearer {R}")},
        {"Cookie header, every cookie", withMarker("Cookie: sid=abc; theme=dark"), withMarker("Cookie: {R}")},
        {"Set-Cookie header", withMarker("< Set-Cookie: session=abc; Path=/; HttpOnly"), withMarker("< Set-Cookie: {R}")},
        {"cookie pair", withMarker("PVEAuthCookie=PVE:root@pam:65A1"), withMarker("PVEAuthCookie={R}")},
        // Clients' password arguments.
        {"mysql -p<password>", withMarker("mysql -u root -pTopSecret123 app"), withMarker("mysql -u root -p{R} app")},
        {"mysqldump quoted", withMarker("mysqldump -h db -p'Top Secret' app > x.sql"),
         withMarker("mysqldump -h db -p{R} app > x.sql")},
        {"sshpass -p", withMarker("sshpass -p 'pw 1' ssh deploy@web"), withMarker("sshpass -p {R} ssh deploy@web")},
        {"sshpass -p attached", withMarker("sshpass -ppw1 ssh web"), withMarker("sshpass -p{R} ssh web")},
        {"redis-cli -a", withMarker("redis-cli -h cache -a s3cret ping"), withMarker("redis-cli -h cache -a {R} ping")},
        // The argument is the whole shell word: quoted parts and what is
        // glued to them, and a quote the output cut before it closed.
        {"sshpass -p quoted with more glued on", withMarker("sshpass -p 'pw with space'!ssh host"),
         withMarker("sshpass -p {R} host")},
        {"mysql -p quotes inside the word", withMarker("mysql -uroot -p'Top'Secret db"), withMarker("mysql -uroot -p{R} db")},
        {"redis-cli -a double quotes glued", withMarker(R"(redis-cli -a "s3"cr3t"!" ping)"),
         withMarker("redis-cli -a {R} ping")},
        {"curl -u quoted user", withMarker("curl -u 'admin':S3cret https://x"), withMarker("curl -u {R} https://x")},
        {"sshpass -p cut inside its quote", withMarker("sshpass -p 'pw cut here"), withMarker("sshpass -p {R}")},
        {"curl -u", withMarker("curl -u admin:S3cret https://x"), withMarker("curl -u {R} https://x")},
        // Cloud key pairs.
        {"AWS access key ID", withMarker("aws_access_key_id = AKIAIOSFODNN7EXAMPLE"), withMarker("aws_access_key_id = {R}")},
        {"AWS secret key", withMarker("aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"),
         withMarker("aws_secret_access_key = {R}")},
        {"AWS key ID alone", withMarker("key ASIAY34FZKBOKMUTVV7A in use"), withMarker("key {R} in use")},
        {"STS JSON", withMarker(R"({"AccessKeyId": "ASIAY34FZKBOKMUTVV7A", "SecretAccessKey": "9drTJvcX"})"),
         withMarker(R"({"AccessKeyId": "{R}", "SecretAccessKey": "{R}"})")},
        {"Aliyun pair", withMarker("AccessKeyId=LTAI5tQwErTyUiOp AccessKeySecret=Zm9vYmFy"),
         withMarker("AccessKeyId={R} AccessKeySecret={R}")},
        {"Tencent pair", withMarker("SecretId: AKIDz8krbsJ5yKBZQpn74WFkmLPx3gnPhESA SecretKey: Gu5t9xGARNpq86cd98joQYCN3"),
         withMarker("SecretId: {R} SecretKey: {R}")},
        // Chinese labels with full-width and ASCII separators.
        {"密码 full-width colon", withMarker("密码：hunter2"), withMarker("密码：{R}")},
        {"口令 ASCII colon", withMarker("口令: x"), withMarker("口令: {R}")},
        {"密钥 equals", withMarker("密钥=abc123，请妥善保存"), withMarker("密钥={R}，请妥善保存")},
        {"令牌 full-width colon", withMarker("令牌：tok-9；过期时间 1h"), withMarker("令牌：{R}；过期时间 1h")},
        {"令牌 ASCII colon", withMarker("令牌:tok-9"), withMarker("令牌:{R}")},
        {"label ending a longer name", withMarker("数据库密码：p-1"), withMarker("数据库密码：{R}")},
        {"Chinese quotes", withMarker("密码：“秘密 值”，下一个"), withMarker("密码：“{R}”，下一个")},
        // Provider keys.
        {"sk key", withMarker("key sk-abcdefghijklmnop"), withMarker("key {R}")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(redactSecretValues(c.input), c.expected) << c.name;
        // What one pass leaves, a second leaves too: it holds no secret
        // the table knows.
        EXPECT_EQ(redactSecretValues(c.expected), c.expected) << c.name << ", a second pass";
    }
}

TEST(SecretRedaction, neighboursOfSecretFormsStay)
{
    const QString cases[] = {
        QStringLiteral("mysql -u root -p app"),             // -p alone asks at the terminal
        QStringLiteral("mysql -P3306 -h db app"),           // a port, not a password
        QStringLiteral("sshpass -e ssh -p 2222 web"),       // ssh's port after sshpass
        QStringLiteral("ssh -p 2222 deploy@web"),           // no client of the table
        QStringLiteral("https://example.com/?mail=a@b.c"),  // an @ in the query
        QStringLiteral("deploy@web:/srv/app"),              // scp form, no scheme
        QStringLiteral("passw0rd=x tokens=y keyless"),      // no credential name
        QStringLiteral("\"token_type\": \"bearer\""),       // name going on past "token"
        QStringLiteral("\"prompt_tokens\": 12"),
        QStringLiteral("password:"),                        // a prompt with no value
        QStringLiteral("-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----"),
        QStringLiteral("sk-abcdefghijk"),                   // 11 characters
        QStringLiteral("服务已重启，用户 deploy 登录成功。"),
    };
    for (const QString& text : cases)
        EXPECT_EQ(redactSecretValues(text), text) << text.toStdString();
}

// What Linux hosts print: configuration files, shells, database and
// container clients, CI and cloud tokens, labels in five languages. Each
// family with the neighbours of its rule that are no secret.
TEST(SecretRedaction, formsHostsPrintLoseTheirSecret)
{
    const Case cases[] = {
        // Configuration files.
        {".pgpass five fields", withMarker("db.internal:5432:app:alice:S3cr3t!"), withMarker("db.internal:5432:app:alice:{R}")},
        {".pgpass line quoted by a log", withMarker("Dec 31 app[7]: using db:5432:app:alice:S3cr3t now"),
         withMarker("Dec 31 app[7]: using db:5432:app:alice:{R} now")},
        {".pgpass wildcards, escaped colon", withMarker("*:*:*:replicator:pa\\:ss"), withMarker("*:*:*:replicator:{R}")},
        {".netrc on one line", withMarker("machine git.example.com login alice password Gh0st-pw"),
         withMarker("machine git.example.com login alice password {R}")},
        {".netrc line quoted by a log", withMarker("Dec 31 app[7]: read machine h login u password Gh0st-pw"),
         withMarker("Dec 31 app[7]: read machine h login u password {R}")},
        {".netrc password line", withMarker("  password Gh0st-pw\r"), withMarker("  password {R}\r")},
        {".netrc login and password", withMarker("login alice password 'a b'"), withMarker("login alice password {R}")},
        {"YAML block scalar", withMarker("db:\n  password: |\n    line-one\n    line-two\n  user: app"),
         withMarker("db:\n  password: |\n    {R}\n    {R}\n  user: app")},
        {"YAML folded scalar in a list, blank line inside", withMarker("- token: >-\n    abc\n\n    def\n- name: x"),
         withMarker("- token: >-\n    {R}\n\n    {R}\n- name: x")},
        {"JSON name with \\u escapes", withMarker(R"({"pass\u0077ord": "hunter2", "user": "app"})"),
         withMarker(R"({"pass\u0077ord": "{R}", "user": "app"})")},
        {"JSON name all escaped", withMarker(R"({"\u0074\u006f\u006b\u0065\u006e":abc})"),
         withMarker(R"({"\u0074\u006f\u006b\u0065\u006e":{R}})")},
        {"XML element", withMarker("<password>hunter2</password>"), withMarker("<password>{R}</password>")},
        {"Perl and PHP arrays", withMarker("'db_password' => 'x1',"), withMarker("'db_password' => '{R}',")},
        {"docker config auths", withMarker(R"({"auths":{"ghcr.io":{"auth":"dXNlcjpwYXNz"}}})"),
         withMarker(R"({"auths":{"ghcr.io":{"auth":"{R}"}}})")},
        {"kubeconfig token", withMarker("    token: eyJhbGciOiJSUzI1NiJ9x"), withMarker("    token: {R}")},
        {"kubeconfig client key", withMarker("    client-key-data: LS0tLS1CRUdJTg=="), withMarker("    client-key-data: {R}")},
        {"connection string", withMarker("Server=db;User Id=sa;Password=S3cret;Database=x"),
         withMarker("Server=db;User Id=sa;Password={R};Database=x")},
        {"shadow hash", withMarker("root:$6$salt$0123456789abcdef:19000:0:99999:7:::"),
         withMarker("root:{R}:19000:0:99999:7:::")},
        // Shells.
        {"quoted value with more glued on", withMarker("PASSWORD='abc'def"), withMarker("PASSWORD='{R}'")},
        {"double quotes glued to single", withMarker(R"(export API_TOKEN="ab"'cd' next)"),
         withMarker(R"(export API_TOKEN="{R}" next)")},
        {"bare value glued to quotes", withMarker("DB_PASS=ab'c d'e next"), withMarker("DB_PASS={R} next")},
        {"Dockerfile ENV with a blank", withMarker("ENV DB_PASSWORD hunter2 again"), withMarker("ENV DB_PASSWORD {R}")},
        // Clients' options.
        {"--pass x", withMarker("openconnect --pass x vpn"), withMarker("openconnect --pass {R} vpn")},
        {"mysql --password x", withMarker("mysql --password x db"), withMarker("mysql --password {R} db")},
        {"mysql -pSECRET", withMarker("mysql -uroot -pSECRET db"), withMarker("mysql -uroot -p{R} db")},
        {"docker login -p x", withMarker("docker login -u me -p x ghcr.io"), withMarker("docker login -u me -p {R} ghcr.io")},
        {"podman login -p attached", withMarker("podman login -pS3cret quay.io"), withMarker("podman login -p{R} quay.io")},
        {"wget --http-password x", withMarker("wget --http-user=u --http-password x http://h/f"),
         withMarker("wget --http-user=u --http-password {R} http://h/f")},
        {"curl -u user:pass", withMarker("curl -fsS -u user:pass https://h"), withMarker("curl -fsS -u {R} https://h")},
        {"sshpass -p", withMarker("sshpass -p s3cret ssh h"), withMarker("sshpass -p {R} ssh h")},
        {"skopeo --creds", withMarker("skopeo copy --src-creds u:p docker://a docker://b"),
         withMarker("skopeo copy --src-creds {R} docker://a docker://b")},
        {"sqlcmd -P", withMarker("sqlcmd -S db -U sa -P S3cret -Q x"), withMarker("sqlcmd -S db -U sa -P {R} -Q x")},
        {"ldapsearch -w", withMarker("ldapsearch -x -D cn=admin -w S3cret -b dc=x"),
         withMarker("ldapsearch -x -D cn=admin -w {R} -b dc=x")},
        {"smbclient user%password", withMarker("smbclient //h/s -U alice%S3cret"), withMarker("smbclient //h/s -U alice%{R}")},
        {"URL with user and password", withMarker("git clone https://bob:tok3n@git.example.com/r.git"),
         withMarker("git clone https://{R}@git.example.com/r.git")},
        // Headers.
        {"Set-Cookie with an escape", withMarker("Set-Cookie: id=xyz\\u0073 tail"), withMarker("Set-Cookie: {R}")},
        {"Authorization with a scheme of its own", withMarker("Authorization: Custom abcdefghijklmnop1234"),
         withMarker("Authorization: Custom {R}")},
        {"Proxmox API token, then prose", withMarker("sent Authorization: PVEAPIToken=root@pam!ci=9f1c to h"),
         withMarker("sent Authorization: {R} to h")},
        // Tokens with well-known prefixes, and JSON Web Tokens.
        {"GitHub", withMarker("ghp_0123456789abcdefghijABCDEFGHIJ012345 gho_0123456789abcdefghijABCD"),
         withMarker("{R} {R}")},
        {"GitHub fine-grained", withMarker("github_pat_11ABCDEFG0123456789_abcdefghijklmnop"), withMarker("{R}")},
        {"GitLab", withMarker("CI_TOKEN glpat-abcdefghij0123456789"), withMarker("CI_TOKEN {R}")},
        {"Slack", withMarker("xoxb-1234567890-abcdefghijkl xoxp-1234567890-abcdefghijkl"), withMarker("{R} {R}")},
        {"model providers", withMarker("sk-ant-api03-abcdefghijklmn sk-proj-abcdefghijklmn"), withMarker("{R} {R}")},
        {"Stripe", withMarker("sk_live_abcdefghijklmnop1234"), withMarker("{R}")},
        {"Google API key", withMarker("key=AIzaSyA1234567890abcdefghijklmnopqrstu&x"), withMarker("key={R}&x")},
        {"npm", withMarker("//registry.npmjs.org/:_authToken npm_abcdefghijklmnopqrstuvwxyz0123456789"),
         withMarker("//registry.npmjs.org/:_authToken {R}")},
        {"Hugging Face", withMarker("hf_abcdefghijklmnopqrstuvwxyzABCDEF"), withMarker("{R}")},
        {"AWS key ID", withMarker("AKIAIOSFODNN7EXAMPLE"), withMarker("{R}")},
        {"bare JWT", withMarker("id eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl ok"), withMarker("id {R} ok")},
        // Labels in Chinese, German, French and Spanish.
        {"密码为", withMarker("密码为x9"), withMarker("密码为{R}")},
        {"数据库密码是", withMarker("数据库密码是 x9，请保存"), withMarker("数据库密码是 {R}，请保存")},
        {"口令 full-width colon", withMarker("口令：x9"), withMarker("口令：{R}")},
        {"密钥 equals", withMarker("密钥=k-1"), withMarker("密钥={R}")},
        {"Passwort", withMarker("Passwort: geheim1"), withMarker("Passwort: {R}")},
        {"Kennwort", withMarker("Kennwort=geheim1"), withMarker("Kennwort={R}")},
        {"Schlüssel", withMarker("API-Schlüssel: abc1"), withMarker("API-Schlüssel: {R}")},
        {"mot de passe", withMarker("mot de passe : secret1"), withMarker("mot de passe : {R}")},
        {"clé", withMarker("Clé: abc1"), withMarker("Clé: {R}")},
        {"contraseña", withMarker("Contraseña: secreto1"), withMarker("Contraseña: {R}")},
        {"clave", withMarker("clave=secreto1"), withMarker("clave={R}")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(redactSecretValues(c.input), c.expected) << c.name;
        EXPECT_EQ(redactSecretValues(c.expected), c.expected) << c.name << ", a second pass";
    }
}

TEST(SecretRedaction, wordsThatOnlyLookLikeSecretFormsStay)
{
    const QString cases[] = {
        QStringLiteral("passwd:         files systemd"),           // nsswitch.conf
        QStringLiteral("shadow:         files"),
        QStringLiteral("authorization: required for this endpoint"), // prose after the name
        QStringLiteral("Authorization: see the docs"),
        QStringLiteral("root:x:0:0:root:/root:/bin/bash"),           // /etc/passwd, seven fields
        QStringLiteral("sudo:x:27:alice"),                            // /etc/group
        QStringLiteral("00:11:22:33:44:55"),                          // a MAC address
        QStringLiteral("2026-12-31 20:28:32 host:22 up"),
        QStringLiteral("docker login --password-stdin -u me ghcr.io"),
        QStringLiteral("psql --no-password -h db app"),
        QStringLiteral("bypass=1 compass: north autoclave=2"),        // short names inside a word
        QStringLiteral("Dec 31 host sshd[1]: Accepted password for root from 10.0.0.1"),
        QStringLiteral("password_file=/etc/app/pw"),
        QStringLiteral("mongod --port 27017"),
        QStringLiteral("sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"),
        QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855  file"),
        QStringLiteral("{\"na\\u006De\": \"x\"}"),                   // an escaped name that is no credential
        QStringLiteral("ghp_short sk_live_ npm_ hf_x"),               // prefixes without a token
        QStringLiteral("eyJhbGciOiJIUzI1NiJ9 alone"),
        QStringLiteral("password: |"),                                // a block scalar's header with no lines
    };
    for (const QString& text : cases)
        EXPECT_EQ(redactSecretValues(text), text) << text.toStdString();
}

// Output cut at a byte count (a receipt at 65,536 characters, a log read at
// 16,384) or a window that opens inside a key: no key material is left.
TEST(SecretRedaction, keyBlocksCutAtEitherEndLeaveNoKeyMaterial)
{
    const QString body = QStringLiteral("b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
                                        "QyNTUxOQAAACBvYmplY3QtaW4tYS1iZW5jaG1hcmstb25seS1ub3QtYS1rZXkAAAAA\n");
    const QString begin = QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----\n");
    const QString end = QStringLiteral("-----END OPENSSH PRIVATE KEY-----");
    const Case cases[] = {
        {"cut before its END line", QStringLiteral("$ cat id\n") + begin + body.left(90),
         QStringLiteral("$ cat id\n") + R},
        {"cut inside its END line", QStringLiteral("x ") + begin + body + QStringLiteral("-----END OPEN"),
         QStringLiteral("x ") + R},
        {"a tail that starts inside the key", body.mid(30) + end + QStringLiteral("\nnext"), R + QStringLiteral("\nnext")},
        {"a tail with log lines before the key's end", QStringLiteral("log line\n") + body + end,
         QStringLiteral("log line\n") + R},
        {"a window inside the key body", body.mid(5, 100), R},
        {"a window inside the key body, then output", body.mid(5) + QStringLiteral("$ ls\n"), R + QStringLiteral("\n$ ls\n")},
        {"SSH2 key cut", QStringLiteral("---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\nP2/56wAAA"), R},
        {"PuTTY key cut", QStringLiteral("PuTTY-User-Key-File-3: ssh-ed25519\nPrivate-Lines: 1\nAAAAIH"), R},
        {"a PuTTY tail", QStringLiteral("AAAAIHByaXZhdGVQdXR0eQ\nPrivate-MAC: 5f3a9c\nrest"), R + QStringLiteral("\nrest")},
        {"a key in one JSON string", QStringLiteral("{\"private_key\":\"-----BEGIN PRIVATE KEY-----\\nMIIE\\n"
                                                    "-----END PRIVATE KEY-----\\n\",\"n\":1}"),
         QStringLiteral("{\"private_key\":\"") + R + QStringLiteral("\",\"n\":1}")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(redactSecretValues(c.input), c.expected) << c.name;
        EXPECT_EQ(redactSecretValues(c.expected), c.expected) << c.name << ", a second pass";
    }
    // Neighbours: a certificate, a hexadecimal digest and a word at the
    // start of a text are no key.
    for (const QString& text : {QStringLiteral("-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----"),
                                QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\nok"),
                                QStringLiteral("done\n"), QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789ABCDEFGH")})
        EXPECT_EQ(redactSecretValues(text), text) << text.toStdString();
}

TEST(SecretRedaction, privateKeyBlocksGoWholeAcrossLines)
{
    const QString openssh = QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk\n"
                                           "-----END OPENSSH PRIVATE KEY-----");
    const QString pgp = QStringLiteral("-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBGX\n-----END PGP PRIVATE KEY BLOCK-----");
    const QString putty = QStringLiteral("PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nComment: deploy\n"
                                         "Public-Lines: 2\nAAAAC3NzaC1lZDI1NTE5\nAAAAIFs\nPrivate-Lines: 1\n"
                                         "AAAAIHByaXZhdGVQdXR0eQ\nPrivate-MAC: 5f3a9c\n");
    EXPECT_EQ(redactSecretValues(QStringLiteral("a\n") + openssh + QStringLiteral(" mid ") + pgp + QStringLiteral("\nz")),
              QStringLiteral("a\n") + R + QStringLiteral(" mid ") + R + QStringLiteral("\nz"));
    EXPECT_EQ(redactSecretValues(QStringLiteral("$ cat key.ppk\r\n") + putty + QStringLiteral("$ ")),
              QStringLiteral("$ cat key.ppk\r\n") + R + QStringLiteral("\n$ "));
    // A credential pair inside a block goes with the block; one beside it on
    // its own line.
    EXPECT_EQ(redactSecretValues(openssh + QStringLiteral("\r\npassword=x\r\n")),
              R + QStringLiteral("\r\npassword=") + R + QStringLiteral("\r\n"));

    // Cut before its end: the streaming cut takes the rest of the text.
    EXPECT_EQ(withoutUnterminatedPrivateKey(QStringLiteral("log\n") + putty.left(putty.indexOf(QLatin1String("AAAAIH")) + 4)),
              QStringLiteral("log\n") + R);
    EXPECT_EQ(withoutUnterminatedPrivateKey(QStringLiteral("log\n") + openssh.left(50)), QStringLiteral("log\n") + R);
    const QString finished = QStringLiteral("log\n") + putty;
    EXPECT_EQ(withoutUnterminatedPrivateKey(finished), finished);
    const QString certificate = QStringLiteral("-----BEGIN CERTIFICATE-----\nMIIC");
    EXPECT_EQ(withoutUnterminatedPrivateKey(certificate), certificate);
}

// A value of a random token's shape longer than 65,535 characters of one
// kind each (a dump's single line) is still judged by its true mix.
TEST(SecretRedaction, aTokenOfMoreThanSixtyFiveThousandOfEachCharacterGoes)
{
    const QString token = QStringLiteral("Xk29dQ7pLmZ3vB8n").repeated(70000);
    EXPECT_EQ(redactSecretValues(QStringLiteral("v=") + token + QStringLiteral("\nnext")),
              QStringLiteral("v=") + R + QStringLiteral("\nnext"));
}

TEST(SecretRedaction, onlyTheLinesHoldingASecretChange)
{
    // Long output around two secrets, with CR LF line ends and an empty
    // last line: everything but the two values comes back as it was.
    QString output;
    for (int i = 0; i < 2000; ++i)
        output += QStringLiteral("Dec 18 10:%1:00 web app[%2]: request served in 3 ms\r\n").arg(i % 60).arg(i);
    const QString secrets = QStringLiteral("DB_PASSWORD='s3cr3t'\r\n\r\n令牌：tok-1\r\n");
    const QString expected = output + QStringLiteral("DB_PASSWORD='") + R + QStringLiteral("'\r\n\r\n令牌：") + R +
                             QStringLiteral("\r\n") + output;
    EXPECT_EQ(redactSecretValues(output + secrets + output), expected);
    EXPECT_EQ(redactSecretValues(output), output);
}

// The last names judged on a thread are kept with the words before them
// that may make them a credential's: the same name after other words is
// judged again, whichever comes first, on one line or on the next.
TEST(SecretRedaction, aNameAfterOtherWordsIsJudgedAgain)
{
    struct Case {
        QString text;
        QString expected;
    };
    const Case cases[] = {
        {QStringLiteral("Sort Key: lastname, Secret Key: hunter2"),
         QStringLiteral("Sort Key: lastname, Secret Key: ") + R},
        {QStringLiteral("Secret Key: hunter2, Sort Key: lastname"),
         QStringLiteral("Secret Key: ") + R + QStringLiteral(", Sort Key: lastname")},
        {QStringLiteral("Sort Key: lastname\nSecret Key: hunter2"),
         QStringLiteral("Sort Key: lastname\nSecret Key: ") + R},
        {QStringLiteral("ordine: 12, parola d'ordine: segreto1"),
         QStringLiteral("ordine: 12, parola d'ordine: ") + R},
    };
    for (const Case& c : cases)
        for (int repeat = 0; repeat < 2; ++repeat)
            EXPECT_EQ(redactSecretValues(c.text), c.expected) << c.text.toStdString();
}


// Long output is worked in pieces of whole lines on a few threads. Texts
// made of the forms that cross lines (private-key blocks whole, cut at
// either end or inside a JSON string, YAML block scalars of a credential
// with blank and CR LF lines, a text opening inside a key body) and of
// lone surrogates, Chinese and secret lines, cut into pieces of one line
// and up: every piece end falls inside or next to such a form, and the
// result must be the single pass's, character for character.
TEST(SecretRedaction, longTextsInPiecesGiveTheSinglePassResult)
{
    const QString body = QStringLiteral("b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n");
    const QStringList parts{
        QStringLiteral("Dec 18 10:41:02 web-01 nginx[2211]: GET /healthz 200\n"),
        QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----\n"),
        QStringLiteral("-----BEGIN RSA PRIVATE KEY-----\r\n"),
        body,
        QStringLiteral("QyNTUxOQAAACBvYmplY3QtaW4tYS1iZW5jaG1hcmstb25seS1ub3QtYS1rZXkAAAAA\r\n"),
        QStringLiteral("-----END OPENSSH PRIVATE KEY-----\n"),
        QStringLiteral("-----END RSA PRIVATE KEY----- tail password=x\n"),
        QStringLiteral("PuTTY-User-Key-File-3: ssh-ed25519\nPrivate-Lines: 1\n"),
        QStringLiteral("AAAAIHByaXZhdGVQdXR0eQ\nPrivate-MAC: 5f3a9c\n"),
        QStringLiteral("{\"private_key\":\"-----BEGIN PRIVATE KEY-----\\nMIIE\\n"),
        QStringLiteral("-----END PRIVATE KEY-----\\n\",\"n\":1}\n"),
        QStringLiteral("password: |\n"),
        QStringLiteral("  - client_secret: >-\r\n"),
        QStringLiteral("password: | # -----BEGIN RSA PRIVATE KEY-----\n"),
        QStringLiteral("x -----begin rsa pRiVaTe ") + QChar(0x212A) + QStringLiteral("ey-----\n"),
        QStringLiteral("-----End Rsa Private Key----- private PuTTY-User-Key-File-2: x\n"),
        QStringLiteral("privately kept, not a key v V\n"),
        QStringLiteral("    indented value line\n"),
        QStringLiteral("      deeper\r\n"),
        QStringLiteral("\n"),
        QStringLiteral("   \r\n"),
        QStringLiteral("next: value\n"),
        QStringLiteral("DB_PASSWORD=\"s3cr3t\" token: abc\r\n"),
        QStringLiteral("数据库密码：hunter2，令牌: tk-09\n"),
        QStringLiteral("Authorization: Bearer abc.def-ghi\n"),
        QStringLiteral("curl -u admin:pw https://u:p@host/x\n"),
        QString(QChar(0xD800)) + QStringLiteral("password=") + QChar(0xDC00) + QStringLiteral("x\n"),
        QString(QChar(0xD83D)) + QChar(0xDE00) + QStringLiteral(" ok\n"),
        QStringLiteral("no line feed at the end"),
    };
    // Besides the random ones: a block scalar open across a piece end while
    // a key block on a line of a header's form (its comment) and a line
    // less indented than the scalar's own lines follow, where a piece run
    // from a closed state is still inside a scalar the true state closed.
    const QString crafted[] = {
        QStringLiteral("  - client_secret: >-\n      kept away, long enough to end a piece of 64 units\n"
                       "password: | # -----BEGIN RSA PRIVATE KEY-----\n") + body
            + QStringLiteral("-----END RSA PRIVATE KEY-----\n    indented value line\n  two\nnext: x\n"),
        QStringLiteral("password: |\n  a\n\r\n  b\r\n   \n  c\nother: 1\n  not in it\n"),
        QStringLiteral("    password: >\n        deep\n      less\n    out: 2\n"),
    };
    std::mt19937 random(20261218);
    int compared = 0;
    const int rounds = 300;
    for (int round = 0; round < rounds + int(std::size(crafted)); ++round) {
        QString text;
        if (round < int(std::size(crafted))) {
            text = crafted[round];
        } else {
            const int count = 1 + int(random() % 40);
            for (int i = 0; i < count; ++i)
                text += parts[qsizetype(random() % std::uint32_t(parts.size()))];
        }
        const QString single = redactSecretValues(text);
        for (const qsizetype pieceUnits : {1, 7, 64, 1 << 20})
            for (const int threads : {1, 3}) {
                ASSERT_EQ(redactSecretValuesInPieces(text, pieceUnits, threads), single)
                    << "pieces of " << pieceUnits << " units on " << threads << " threads, text:\n"
                    << text.toStdString();
                ++compared;
            }
    }
    EXPECT_EQ(compared, (rounds + int(std::size(crafted))) * 8);
    EXPECT_EQ(redactSecretValuesInPieces(QString(), 1, 3), QString());
}

// A text long enough to go in pieces through redactSecretValues itself: a
// sample with every line-crossing form, whole, repeated; each repetition
// must come back as the sample alone does.
TEST(SecretRedaction, aLongTextThroughTheEntryPointIsRedactedAsItsParts)
{
    const QString sample = QStringLiteral(
        "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk\n-----END OPENSSH PRIVATE KEY-----\r\n"
        "password: |\n  one\n\n  two\r\nnext: ok\n"
        "DB_PASSWORD='s3cr3t' 令牌：tok-1\r\n") + QChar(0xDC00) + QStringLiteral("token=x\n")
        + QStringLiteral("Dec 18 10:41:02 web-01 app[881]: request served in 3 ms\n").repeated(40);
    const QString expected = redactSecretValues(sample);
    ASSERT_NE(expected, sample);
    const qsizetype repeats = (qsizetype(5) << 20) / sample.size() + 1;
    EXPECT_EQ(redactSecretValues(sample.repeated(repeats)), expected.repeated(repeats));
}

// Known secrets, on short texts and on long ones built by pieces: what a
// plain search and replace of each in turn gives.
QString maskedOneByOne(QString text, const QStringList& secrets)
{
    for (const QString& secret : secrets) {
        if (secret.isEmpty())
            continue;
        QString out;
        qsizetype copied = 0;
        for (qsizetype at = text.indexOf(secret); at >= 0; at = text.indexOf(secret, copied)) {
            out += text.mid(copied, at - copied) + R;
            copied = at + secret.size();
        }
        text = out + text.mid(copied);
    }
    return text;
}

TEST(SecretRedaction, knownSecretsBecomeTheMarkerInTurn)
{
    struct SecretCase {
        const char* name;
        QString text;
        QStringList secrets;
    };
    const QString pair = QString(QChar(0xD83D)) + QChar(0xDE00);
    const SecretCase cases[] = {
        {"a longer secret first, then one inside it", QStringLiteral("key=abc-123-xyz and abc"),
         {QStringLiteral("abc-123-xyz"), QStringLiteral("abc")}},
        {"a later secret breaks earlier markers apart", QStringLiteral("pw hunter2 pw"),
         {QStringLiteral("hunter2"), QStringLiteral("ACT")}},
        {"occurrences that overlap go left to right", QStringLiteral("aaaaa"), {QStringLiteral("aa")}},
        {"one character", QStringLiteral("x1x2x"), {QStringLiteral("x")}},
        {"at both ends and across a line feed", QStringLiteral("s3\ncr3t mid s3\ncr3t"), {QStringLiteral("s3\ncr3t")}},
        {"first and last units that stand apart", QStringLiteral("sXXXXXXXXt sXt s-t"), {QStringLiteral("s-t")}},
        {"outside ASCII", QStringLiteral("密码是") + pair + QStringLiteral("口令") + pair, {pair + QStringLiteral("口令")}},
        {"an empty secret and one that never occurs", QStringLiteral("nothing here"), {QString(), QStringLiteral("zz")}},
        {"a secret longer than the text", QStringLiteral("ab"), {QStringLiteral("abc")}},
    };
    for (const SecretCase& c : cases)
        EXPECT_EQ(withSecretsMasked(c.text, c.secrets), maskedOneByOne(c.text, c.secrets)) << c.name;

    // Long: hits at every distance from the ends of the 8-unit steps and
    // across the pieces' ends, a shorter secret that grows the text, and
    // one that occurs inside the markers of the first.
    QString line = QStringLiteral("sk-live-0123456789abcdef noise sk-live-0123456789abcdeX TopSecret\n");
    QString text;
    for (int i = 0; text.size() < (qsizetype(5) << 20); ++i)
        text += QString(i % 13, QLatin1Char('.')) + line;
    const QStringList secrets{QStringLiteral("sk-live-0123456789abcdef"), QStringLiteral("TopSecret"),
                              QStringLiteral("DAC"), QStringLiteral("e")};
    const QString masked = withSecretsMasked(text, secrets);
    EXPECT_EQ(masked, maskedOneByOne(text, secrets));
    EXPECT_FALSE(masked.contains(QLatin1String("TopSecret")));
}

} // namespace
} // namespace tw
