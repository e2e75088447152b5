// Links of model replies: only web addresses with a host may open.

#include "ai/chat/AIReplyLinks.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(AIReplyLinks, onlyHttpAndHttpsWithAHostOpen)
{
    struct Case {
        const char* target;
        bool openable;
    };
    for (const Case& c : {Case{"https://example.com/a?b=1", true}, Case{"http://10.0.0.5:8006/", true},
                          Case{"HTTPS://Example.com", true}, Case{"file:///etc/shadow", false},
                          Case{"ssh://root@host", false}, Case{"javascript:alert(1)", false},
                          Case{"mailto:a@b.c", false}, Case{"tarnwick://server/1", false},
                          Case{"/relative/path", false}, Case{"https://", false}, Case{"http:example.com", false},
                          Case{"  https://example.com  ", true}, Case{"", false}}) {
        EXPECT_EQ(AIReplyLinks::isOpenable(AIReplyLinks::parse(QString::fromUtf8(c.target))), c.openable) << c.target;
    }
}

TEST(AIReplyLinks, confirmationShowsTheEncodedAddress)
{
    // A host in another script shows in its ASCII form, spaces encoded.
    const QUrl url = AIReplyLinks::parse(QStringLiteral("https://exаmple.com/a b"));
    EXPECT_EQ(AIReplyLinks::confirmationText(url), QStringLiteral("https://xn--exmple-4nf.com/a%20b"));
}

} // namespace
} // namespace tw
