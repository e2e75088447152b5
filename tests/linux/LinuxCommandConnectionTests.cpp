/*
 * Checks how LinuxCommandConnection values compare, hash and print. The tests start from one fully
 * filled sample, then alter copies of it or stream it to a string.
 */
#include "linux/LinuxCommandConnection.h"

#include <QDebug>

#include <functional>

#include <gtest/gtest.h>

namespace tw {
namespace {

LinuxCommandConnection sample()
{
    return {ServerEndpoint{QStringLiteral("host.example"), 22}, QStringLiteral("root"), QStringLiteral("s3cret-pw"),
            QStringLiteral("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKdOm1kWD6J59AtmhSxt9C2rKb4ibb7sM7NqSUaUL0W5")};
}

TEST(LinuxCommandConnection, EqualityCoversEveryFieldAndCanonicalText)
{
    const LinuxCommandConnection base = sample();
    struct Case {
        const char* name;
        std::function<void(LinuxCommandConnection&)> change;
    };
    const std::vector<Case> different = {
        {"host", [](auto& c) { c.endpoint.host = QStringLiteral("other"); }},
        {"port", [](auto& c) { c.endpoint.port = 2222; }},
        {"user", [](auto& c) { c.username = QStringLiteral("admin"); }},
        {"password only", [](auto& c) { c.password = QStringLiteral("s3cret-pw2"); }},
        {"no host key", [](auto& c) { c.hostPublicKey.reset(); }},
        {"empty host key", [](auto& c) { c.hostPublicKey = QString(); }},
    };
    // Every case alters a fresh copy of base, so a mismatch can come only from that one field.
    for (const Case& c : different) {
        SCOPED_TRACE(c.name);
        LinuxCommandConnection changed = base;
        c.change(changed);
        EXPECT_NE(changed, base);
    }
    LinuxCommandConnection composed = base;
    LinuxCommandConnection decomposed = base;
    // Both spell the same name, but with 4 and 5 UTF-16 units, so a plain QString comparison would
    // call them different.
    composed.username = QStringLiteral("jos\u00e9");
    decomposed.username = QStringLiteral("jose\u0301");
    EXPECT_EQ(composed, decomposed);
    // Equal values must hash alike under the same seed, or a QHash lookup could miss an existing
    // entry.
    EXPECT_EQ(qHash(composed, 7), qHash(decomposed, 7));
    LinuxCommandConnection noKey = base;
    noKey.hostPublicKey.reset();
    LinuxCommandConnection otherNoKey = noKey;
    EXPECT_EQ(noKey, otherNoKey);
    EXPECT_EQ(qHash(noKey), qHash(otherNoKey));
}

TEST(LinuxCommandConnection, DebugOutputNeverShowsThePassword)
{
    QString text;
    // The temporary QDebug ends with this statement, so its output is complete in text before the
    // checks read it.
    QDebug(&text) << sample();
    EXPECT_EQ(text.trimmed().toStdString(), "LinuxCommandConnection(<redacted>)");
    // This searches for the start of the password in sample(); change both together, or the check
    // no longer proves anything.
    EXPECT_FALSE(text.contains(QLatin1String("s3cret")));
}

} // namespace
} // namespace tw
