// The program's one table of redaction rules on the secret forms that
// command output, configuration files and prompts carry, and on the
// neighbours of those forms that must stay as they are.

#include "foundation/SecretRedaction.h"

#include <gtest/gtest.h>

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

} // namespace
} // namespace tw
