#include "ai/reads/AIDataRedactor.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

const QString R = QStringLiteral("[REDACTED]");

TEST(AIDataRedactor, textRedactionTable)
{
    struct Case {
        const char* name;
        QStringList secrets;
        QString input;
        QString expected;
    };
    const QString key = QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n-----END OPENSSH PRIVATE KEY-----");
    const QString cert = QStringLiteral("-----BEGIN CERTIFICATE-----\nabc\n-----END CERTIFICATE-----");
    const Case cases[] = {
        {"patterns only", {}, QStringLiteral("plain text"), QStringLiteral("plain text")},
        {"longer secret first", {QString(), QStringLiteral("abc"), QStringLiteral("xabcx")},
         QStringLiteral("1 xabcx 2 abc"), QStringLiteral("1 ") + R + QStringLiteral(" 2 ") + R},
        {"short secret breaks an earlier marker", {QStringLiteral("longer-one"), QStringLiteral("ACT")},
         QStringLiteral("longer-one"), QStringLiteral("[RED") + R + QStringLiteral("ED]")},
        {"two key blocks", {}, key + QStringLiteral(" mid ") + key, R + QStringLiteral(" mid ") + R},
        {"certificate stays", {}, cert, cert},
        {"bearer keeps word and spaces", {}, QStringLiteral("Authorization: Bearer   abc.DEF-123"),
         QStringLiteral("Authorization: Bearer   ") + R},
        {"json member any case", {}, QStringLiteral("{\"PassWord\" : \"hunter2\"}"),
         QStringLiteral("{\"PassWord\" : \"") + R + QStringLiteral("\"}")},
        {"name=value pair", {}, QStringLiteral("api_key=abc123,next"), QStringLiteral("api_key=") + R + QStringLiteral(",next")},
        {"name: value pair", {}, QStringLiteral("token: xyz;"), QStringLiteral("token: ") + R + QStringLiteral(";")},
        {"authorization: value without a scheme", {}, QStringLiteral("authorization: xyz"),
         QStringLiteral("authorization: ") + R},
        {"sk- with 11", {}, QStringLiteral("sk-abcdefghijk"), QStringLiteral("sk-abcdefghijk")},
        {"sk- with 12", {}, QStringLiteral("sk-abcdefghijkl"), R},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AIDataRedactor(c.secrets).redact(c.input), c.expected) << c.name;
}

TEST(AIDataRedactor, cutOffTextsEndWithTheMarker)
{
    const AIDataRedactor redactor({QStringLiteral("s3cr3t")});
    // The first three characters of a six-character secret at the end.
    EXPECT_EQ(redactor.redactPrivateKeys(QStringLiteral("output s3c")), QStringLiteral("output ") + R);
    EXPECT_EQ(redactor.redact(QStringLiteral("output s3c")), QStringLiteral("output s3c"));
    // One character is enough.
    EXPECT_EQ(redactor.redactPrivateKeys(QStringLiteral("ends with s")), QStringLiteral("ends with ") + R);
    // A key block whose END line has not arrived.
    const QString open = QStringLiteral("log\n-----BEGIN RSA PRIVATE KEY-----\nMIIEow");
    EXPECT_EQ(AIDataRedactor().redactPrivateKeys(open), QStringLiteral("log\n") + R);
    // A complete text cut before the END line the same.
    EXPECT_EQ(AIDataRedactor().redact(open), QStringLiteral("log\n") + R);
    const QString cert = QStringLiteral("-----BEGIN CERTIFICATE-----\nMIIC");
    EXPECT_EQ(AIDataRedactor().redactPrivateKeys(cert), cert);
}

TEST(AIDataRedactor, aSecretCutOffAtTheEndIsCutByItsCharacters)
{
    struct Case {
        const char* name;
        QString secret;
        QString input;
        QString expected;
    };
    const Case cases[] = {
        {"ascii", QStringLiteral("s3cr3t"), QStringLiteral("x s3cr3"), QStringLiteral("x ") + R},
        {"ascii, no prefix at the end", QStringLiteral("s3cr3t"), QStringLiteral("x 3cr"), QStringLiteral("x 3cr")},
        // CR LF is one character: "pa\r" is not the secret's first three.
        {"CR LF in the secret", QStringLiteral("pa\r\nss"), QStringLiteral("x pa\r"), QStringLiteral("x pa\r")},
        {"CR LF in the secret, whole pair", QStringLiteral("pa\r\nss"), QStringLiteral("x pa\r\n"),
         QStringLiteral("x ") + R},
        {"non-ASCII secret", QStringLiteral("\u65E5\u672C\u8A9E\u30AD\u30FC"), QStringLiteral("x \u65E5\u672C"),
         QStringLiteral("x ") + R},
        {"combining accent in the secret", QStringLiteral("ae\u0301b"), QStringLiteral("x ae"), QStringLiteral("x ae")},
        {"combining accent in the secret, whole character", QStringLiteral("ae\u0301b"), QStringLiteral("x ae\u0301"),
         QStringLiteral("x ") + R},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AIDataRedactor({c.secret}).redactPrivateKeys(c.input), c.expected) << c.name;
}

TEST(AIDataRedactor, secretsAreOrderedByCharactersLongestFirst)
{
    // "é" as e + combining accent is one character, four code units long.
    const QStringList sorted = AIDataRedactor::nonEmptySorted(
        {QStringLiteral("ab"), QString(), QStringLiteral("e\u0301e\u0301"), QStringLiteral("xyz"), QStringLiteral("cd")});
    EXPECT_EQ(sorted, (QStringList{QStringLiteral("xyz"), QStringLiteral("ab"), QStringLiteral("e\u0301e\u0301"),
                                   QStringLiteral("cd")}));
}

TEST(AIDataRedactor, credentialMemberNames)
{
    for (const char* name : {"password", "db_password", "Secret", "apiKey", "private-key", "token", "access_token",
                             "PVEAuthTicket", "Authorization"})
        EXPECT_TRUE(isCredentialMemberName(QString::fromLatin1(name))) << name;
    for (const char* name : {"name", "keyCount", "monkeys", "status", "uptime"})
        EXPECT_FALSE(isCredentialMemberName(QString::fromLatin1(name))) << name;
}

} // namespace
} // namespace tw

namespace tw {
namespace {

TEST(AIDataRedactor, jsonKeepsNamesAndScalarsAndRedactsCredentialMembers)
{
    const AIJSONValue input = AIJSONValue::parse(QByteArrayLiteral(
        R"({"name":"web","cpu":0.5,"up":true,"none":null,"password":"hunter2","apiKey":{"v":"x"},"ticket":null,)"
        R"("rows":["Bearer abc","known-secret here",{"db_token":"t"}],"note":"{\"token\": \"raw\"}"})"));
    const AIJSONValue output = AIDataRedactor({QStringLiteral("known-secret")}).redactJSON(input);
    const AIJSONValue expected = AIJSONValue::parse(QByteArrayLiteral(
        R"({"name":"web","cpu":0.5,"up":true,"none":null,"password":"[REDACTED]","apiKey":"[REDACTED]",)"
        R"("ticket":null,"rows":["Bearer [REDACTED]","[REDACTED] here",{"db_token":"[REDACTED]"}],)"
        R"("note":"{\"token\": \"[REDACTED]\"}"})"));
    EXPECT_EQ(output, expected) << output.serialized().toStdString();
}

} // namespace
} // namespace tw

#include "docker/AIDockerSample.h"
#include "ssh/AssistantOutputRedactor.h"

#include <QRegularExpression>

#include <algorithm>

namespace tw {
namespace {

// The table with every rule run on every line, with no look for their
// literals first: what the redactor must give for every text.
QString patternsAlone(const QString& text) { return redactSecretValuesOnEveryLine(text); }

TEST(AIDataRedactor, rulesSkippedForWantOfTheirLiteralsRedactAsThePatternsDo)
{
    struct Case {
        const char* name;
        QString input;
        bool redacted; // by the patterns alone
    };
    const QString key = QStringLiteral("-----BEGIN RSA PRIVATE KEY-----\nMIIEow\n-----END RSA PRIVATE KEY-----");
    QString journal;
    for (int i = 0; journal.size() < 32000; ++i)
        journal += QStringLiteral("Dec 18 10:%1:00 host app[%2]: request served in 3 ms\n").arg(i % 60).arg(i);
    const Case cases[] = {
        {"no literal", QStringLiteral("plain text, nothing to hide"), false},
        {"empty", QString(), false},
        {"key block", key, true},
        {"key block inside a line", QStringLiteral("x") + key + QStringLiteral("y"), true},
        {"key block in lower case", key.toLower(), true},
        {"key block with a tab after BEGIN", QString(key).replace(10, 1, QLatin1Char('\t')), true},
        {"certificate", QStringLiteral("-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----"), false},
        {"bearer", QStringLiteral("Authorization: Bearer abc.DEF-1"), true},
        {"bearer upper", QStringLiteral("BEARER abc"), true},
        {"bearer mixed case, tab", QStringLiteral("bEaReR\tabc"), true},
        {"bearer no-break space", QStringLiteral("Bearer\u00A0abc"), true},
        {"bearer em space", QStringLiteral("Bearer\u2003abc"), true},
        {"bearer kelvin sign in the token", QStringLiteral("Bearer \u212Aabc"), true},
        {"bearer without space", QStringLiteral("Bearerabc"), false},
        {"bearer split", QStringLiteral("Bear er abc"), false},
        {"json password", QStringLiteral("{\"password\": \"hunter2\"}"), true},
        {"json PASSWD", QStringLiteral("{\"PASSWD\":\"x\"}"), true},
        {"json Api-Key", QStringLiteral("{\"Api-Key\" : \"x\"}"), true},
        {"json access_token", QStringLiteral("{\"access_token\":\"x\"}"), true},
        {"json Authorization", QStringLiteral("{\"Authorization\":\"Basic eA==\"}"), true},
        {"json TICKET", QStringLiteral("{\"TICKET\":\"x\"}"), true},
        {"json long s", QStringLiteral("{\"pa\u017F\u017Fword\":\"x\"}"), true},
        {"json kelvin sign", QStringLiteral("{\"api_\u212Aey\":\"x\"}"), true},
        {"json Cyrillic te", QStringLiteral("{\"secre\u0442\":\"x\"}"), false},
        {"json other name", QStringLiteral("{\"name\":\"x\"}"), false},
        {"pair", QStringLiteral("password=hunter2"), true},
        {"pair upper, blanks", QStringLiteral("PASSWORD : x"), true},
        {"pair ApiKey", QStringLiteral("ApiKey=x"), true},
        {"pair ACCESS-TOKEN", QStringLiteral("ACCESS-TOKEN=x"), true},
        {"pair ticket", QStringLiteral("ticket: x"), true},
        {"pair kelvin sign", QStringLiteral("to\u212Aen=x"), true},
        {"pair long s", QStringLiteral("\u017Fecret=x"), true},
        {"pair between emoji", QStringLiteral("\U0001F600password=x\U0001F600"), true},
        {"literal without a match", QStringLiteral("passw0rd=x tokens=y keyless"), false},
        {"literal cut at the end", QStringLiteral("the last word is tok"), false},
        {"other pair", QStringLiteral("user=bob"), false},
        {"sk key", QStringLiteral("key sk-abcdefghijklmnop"), true},
        {"sk key of 12", QStringLiteral("sk-abcdefghijkl"), true},
        {"SK upper", QStringLiteral("SK-abcdefghijklm"), false},
        {"sk inside a word", QStringLiteral("xsk-abcdefghijklm"), false},
        {"sk underscore", QStringLiteral("sk_abcdefghijklm"), false},
        {"sk long s", QStringLiteral("\u017Fk-abcdefghijklmn"), false},
        {"key block opened twice, closed once", QStringLiteral("-----BEGIN RSA PRIVATE KEY-----\na\n") + key, true},
        {"key block closed by a certificate's end first",
         QStringLiteral("-----BEGIN EC PRIVATE KEY-----\na\n-----END CERTIFICATE-----\nb\n-----END EC PRIVATE KEY-----"), true},
        {"key blocks without their end", QStringLiteral("-----BEGIN PRIVATE KEY-----\nMII\n").repeated(50), true},
        {"a key block after blocks without their end",
         QStringLiteral("x -----BEGIN PRIVATE KEY----- ").repeated(20) + key + QStringLiteral(" -----BEGIN PRIVATE KEY-----"),
         true},
        {"PuTTY key file", QStringLiteral("PuTTY-User-Key-File-2: ssh-rsa\nPrivate-Lines: 1\nAAAA\nPrivate-MAC: 9f\nrest"), true},
        {"PuTTY key files without their MAC", QStringLiteral("PuTTY-User-Key-File-3: ssh-rsa\nAAAA\n").repeated(9), true},
        {"pair inside a key block", QStringLiteral("-----BEGIN PRIVATE KEY-----\npassword=abc\n-----END PRIVATE KEY-----"),
         true},
        {"bearer of an sk key", QStringLiteral("Bearer sk-abcdefghijklmnop"), true},
        {"journal", journal, false},
        {"journal with a pair at its end", journal + QStringLiteral("password=x"), true},
        {"journal with a kelvin sign at its end", journal + QStringLiteral("api\u212Aey=x"), true},
        {"journal with a key block first", key + journal, true},
    };
    for (const Case& c : cases) {
        const QString alone = patternsAlone(c.input);
        EXPECT_EQ(alone != c.input, c.redacted) << c.name;
        EXPECT_EQ(AIDataRedactor::applyPatternRules(c.input), alone) << c.name;
        EXPECT_EQ(AIDataRedactor().redact(c.input), alone) << c.name;
    }

    // Every literal in every case the engine folds onto it, in the places the
    // rules look.
    for (const AIDataRedactor::PatternRule& rule : AIDataRedactor::patternRules()) {
        for (const QString& literal : rule.literals) {
            QStringList variants{literal, literal.toUpper(), literal.left(1).toUpper() + literal.mid(1)};
            for (qsizetype i = 0; i < literal.size(); ++i) {
                QString folded = literal;
                if (literal.at(i) == QLatin1Char('k'))
                    variants.append(folded.replace(i, 1, QChar(0x212A)));
                else if (literal.at(i) == QLatin1Char('s'))
                    variants.append(folded.replace(i, 1, QChar(0x017F)));
            }
            for (const QString& variant : variants)
                for (const QString& form :
                     {QStringLiteral("%1=v"), QStringLiteral("api_%1=v"), QStringLiteral("{\"%1\": \"v\"}"),
                      QStringLiteral("{\"access_%1\": \"v\"}"), QStringLiteral("%1 abcdef"),
                      QStringLiteral("%1abcdefghijklmnop"), QStringLiteral("a %1RSA PRIVATE KEY-----\nx\n-----END RSA PRIVATE KEY-----")}) {
                    const QString input = form.arg(variant);
                    EXPECT_EQ(AIDataRedactor::applyPatternRules(input), patternsAlone(input)) << input.toStdString();
                }
        }
    }
}

TEST(AIDataRedactor, literalsAreWhatEveryMatchOfTheirRuleHolds)
{
    for (const AIDataRedactor::PatternRule& rule : AIDataRedactor::patternRules()) {
        EXPECT_EQ(rule.caseless, rule.pattern.startsWith(QLatin1String("(?i)"))) << rule.pattern.toStdString();
        EXPECT_EQ(rule.caseless, rule.pattern.contains(QLatin1String("(?i)"))) << rule.pattern.toStdString();
        EXPECT_TRUE(!rule.literals.isEmpty() || rule.colonFields > 0) << rule.pattern.toStdString();
    }
    // The characters a caseless pattern takes for a letter of a caseless
    // literal: the letter in either ASCII case, or one of those that make a
    // text run every caseless rule.
    QString letters;
    QList<char32_t> ownLetters; // letters outside ASCII, compared as they are
    for (const AIDataRedactor::PatternRule& rule : AIDataRedactor::patternRules())
        if (rule.caseless)
            for (const QString& literal : rule.literals)
                for (const QChar c : literal)
                    if (c.isLetter() && !letters.contains(c)) {
                        letters += c;
                        if (c.unicode() >= 0x80)
                            ownLetters.append(c.unicode());
                    }
    ASSERT_FALSE(letters.isEmpty());
    const QRegularExpression anyLetter(QStringLiteral("(?i)^[%1]$").arg(letters),
                                       QRegularExpression::UseUnicodePropertiesOption);
    ASSERT_TRUE(anyLetter.isValid());
    QList<char32_t> foldedOntoASCII;
    for (char32_t code = 0x80; code <= 0x10FFFF; ++code) {
        if (code >= 0xD800 && code <= 0xDFFF)
            continue;
        if (anyLetter.match(QString::fromUcs4(&code, 1)).hasMatch())
            foldedOntoASCII.append(code);
    }
    for (const char32_t code : foldedOntoASCII)
        EXPECT_TRUE(ownLetters.contains(code) || (code <= 0xFFFF && AIDataRedactor::foldsOntoASCII(char16_t(code))))
            << std::hex << quint32(code);
    // Both are taken for letters of the literals ("key", "pass"), and three
    // old forms of Cyrillic letters for those of the Russian words (о and
    // т), so the list above is not empty by accident; the Chinese, Japanese
    // and Korean letters match only themselves.
    QList<char32_t> expected{0x017F, 0x212A, 0x1C82, 0x1C84, 0x1C85};
    expected.append(ownLetters);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(foldedOntoASCII, expected);
}

} // namespace
} // namespace tw

namespace tw {
namespace {

// The assistant's redactor, the SSH output path and the Docker sample give
// the same text for every secret form: one table behind all three.
TEST(AIDataRedactor, everyRedactorOfTheProgramAppliesTheSameTable)
{
    const QString texts[] = {
        QStringLiteral("password = \"hunter2\""),
        QStringLiteral("DB_PASSWORD=\"s3cr3tValue\""),
        QStringLiteral("password: 'x'"),
        QStringLiteral("postgres://app:S3cretPw@db/app"),
        QStringLiteral("Authorization: Basic dXNlcjpwYXNz"),
        QStringLiteral("Cookie: sid=abc; theme=dark"),
        QStringLiteral("mysql -pTopSecret123"),
        QStringLiteral("aws_access_key_id = AKIAIOSFODNN7EXAMPLE\naws_secret_access_key = wJalrXUtnFEMI/K7MDENG"),
        QStringLiteral("PuTTY-User-Key-File-3: ssh-ed25519\nPrivate-Lines: 1\nAAAAIHBy\nPrivate-MAC: 5f3a"),
        QStringLiteral("{\"password\":\"a\\\"bcdef\"}"),
        QStringLiteral("密码：hunter2 口令: x 密钥=k1 令牌：t1"),
    };
    for (const QString& text : texts) {
        const QString shared = redactSecretValues(text);
        EXPECT_NE(shared, text) << text.toStdString();
        EXPECT_EQ(AIDataRedactor().redact(text), shared) << text.toStdString();
        EXPECT_EQ(AIDataRedactor().redactPrivateKeys(text), shared) << text.toStdString();
        EXPECT_EQ(redactAssistantOutput(text, {}), shared) << text.toStdString();
        EXPECT_EQ(DockerAISampleOutput::redacted(text, {}), shared) << text.toStdString();
        EXPECT_EQ(AIDataRedactor().redactJSON(AIJSONValue::string(text)), AIJSONValue::string(shared)) << text.toStdString();
    }
    for (const char* leaked : {"hunter2", "s3cr3tValue", "S3cretPw", "dXNlcjpwYXNz", "TopSecret123", "AKIAIOSFODNN7EXAMPLE",
                               "wJalrXUtnFEMI", "AAAAIHBy", "bcdef", "sid=abc", "k1", "t1"})
        for (const QString& text : texts)
            EXPECT_FALSE(redactSecretValues(text).contains(QLatin1String(leaked))) << leaked;
}

} // namespace
} // namespace tw
