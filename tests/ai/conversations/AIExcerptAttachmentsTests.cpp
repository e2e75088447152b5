// The attachment behind a conversation's log excerpt: the chip the composer
// shows (the attachment itself while the excerpt is still its text, else
// "日志片段"), and what an import that ends does (kept, dropped after a switch
// of conversation, or reported).

#include "ai/attachments/AIExcerptAttachments.h"

#include "ai/conversations/AIOpsConversationRecords.h"
#include "ai/conversations/AIOpsConversationStore.h"
#include "foundation/AppLanguage.h"

#include <gtest/gtest.h>

using namespace tw;

namespace {

const QUuid kFirst = QUuid::fromString(QStringLiteral("00000000-0000-4000-8000-000000000001"));
const QUuid kSecond = QUuid::fromString(QStringLiteral("00000000-0000-4000-8000-000000000002"));

AIAttachment attachment(AIAttachment::Kind kind, QString name, QString text)
{
    return AIAttachment{QUuid::createUuid(), kind, std::move(name), std::move(text), false};
}

AIOpsConversationSession session(const QUuid& id, std::optional<QString> excerpt)
{
    AIOpsConversationSession s = AIOpsConversationSession::makeEmpty(id);
    s.selectedExcerpt = std::move(excerpt);
    return s;
}

// The excerpt the store keeps for an imported attachment.
QString stored(const AIAttachment& a)
{
    return a.promptText().left(AIOpsConversationStore::excerptBudgetCharacters);
}

TEST(AIExcerptAttachments, TheChipIsTheAttachmentWhileTheExcerptIsItsText)
{
    setAppLanguage(QStringLiteral("zh-Hans"));
    AIExcerptAttachments attachments;
    // Longer than the excerpt's budget: still shown as itself, compared
    // after the same cut the store makes.
    const AIAttachment photo = attachment(AIAttachment::Kind::photo, QStringLiteral("shot.png"), QString(4100, u'x'));
    ASSERT_GT(photo.promptText().size(), AIOpsConversationStore::excerptBudgetCharacters);
    const auto imported = attachments.importEnded(kFirst, kFirst, photo, nullptr);
    ASSERT_EQ(imported.excerpt, photo.promptText());

    struct Row {
        const char* what;
        std::optional<QUuid> onScreen;
        std::optional<QString> excerpt;
        std::optional<AIAttachment::Kind> kind;
        QString name;
    };
    const std::vector<Row> rows{
        {"the imported text", kFirst, stored(photo), AIAttachment::Kind::photo, QStringLiteral("shot.png")},
        {"edited by hand: the excerpt chip, kind file", kFirst, stored(photo) + QStringLiteral("!"),
         AIAttachment::Kind::file, QStringLiteral("日志片段")},
        {"an empty excerpt: no chip", kFirst, QString(), std::nullopt, {}},
        {"no excerpt: no chip", kFirst, std::nullopt, std::nullopt, {}},
        {"no conversation on screen: no chip", std::nullopt, stored(photo), std::nullopt, {}},
        {"another conversation's excerpt", kSecond, QStringLiteral("tail"), AIAttachment::Kind::file,
         QStringLiteral("日志片段")},
    };
    for (const Row& row : rows) {
        const AIOpsConversationSession selected = session(row.onScreen.value_or(kFirst), row.excerpt);
        const std::optional<AIAttachment> chip = attachments.excerptAttachment(row.onScreen, &selected);
        ASSERT_EQ(chip.has_value(), row.kind.has_value()) << row.what;
        if (!chip)
            continue;
        EXPECT_EQ(chip->kind, *row.kind) << row.what;
        EXPECT_EQ(chip->name, row.name) << row.what;
        if (row.name == QStringLiteral("日志片段")) {
            EXPECT_EQ(chip->text, *row.excerpt) << row.what;
            EXPECT_FALSE(chip->truncated) << row.what;
        }
    }
    EXPECT_FALSE(attachments.excerptAttachment(kFirst, nullptr));

    // Removed in the composer: the excerpt (if any is left) is a plain chip.
    attachments.remove(kFirst);
    const AIOpsConversationSession kept = session(kFirst, stored(photo));
    EXPECT_EQ(attachments.excerptAttachment(kFirst, &kept)->name, QStringLiteral("日志片段"));
}

TEST(AIExcerptAttachments, AnImportIsKeptDroppedAfterASwitchOrReported)
{
    setAppLanguage(QStringLiteral("zh-Hans"));
    AIExcerptAttachments attachments;
    const AIAttachment log = attachment(AIAttachment::Kind::file, QStringLiteral("app.log"), QStringLiteral("boom"));
    ASSERT_TRUE(attachments.importEnded(kFirst, kFirst, log, nullptr).excerpt);

    // The user moved to another conversation meanwhile: neither changes.
    const AIAttachment late = attachment(AIAttachment::Kind::file, QStringLiteral("late.log"), QStringLiteral("x"));
    const auto dropped = attachments.importEnded(kFirst, kSecond, late, nullptr);
    EXPECT_FALSE(dropped.excerpt);
    EXPECT_FALSE(dropped.error);
    EXPECT_EQ(attachments.attachment(kFirst)->name, QStringLiteral("app.log"));
    EXPECT_FALSE(attachments.attachment(kSecond));

    // A file that cannot be read: its text for the alert; the earlier
    // attachment stays.
    const auto failed = attachments.importEnded(
        kFirst, kFirst, std::nullopt, std::make_exception_ptr(AIAttachmentError(AIAttachmentError::Case::notText)));
    EXPECT_EQ(failed.error, QStringLiteral("只支持文本类文件（日志、配置、脚本等）和图片。"));
    EXPECT_FALSE(failed.excerpt);
    EXPECT_EQ(attachments.attachment(kFirst)->name, QStringLiteral("app.log"));
    // A cancelled import reports nothing.
    const auto cancelled = attachments.importEnded(kFirst, kFirst, std::nullopt,
                                                   std::make_exception_ptr(CancellationError()));
    EXPECT_FALSE(cancelled.error);
    EXPECT_FALSE(cancelled.excerpt);

    // Of two imports for one conversation the later one wins.
    const AIAttachment newer = attachment(AIAttachment::Kind::photo, QStringLiteral("b.png"), QStringLiteral("y"));
    EXPECT_EQ(attachments.importEnded(kFirst, kFirst, newer, nullptr).excerpt, newer.promptText());
    EXPECT_EQ(attachments.attachment(kFirst)->name, QStringLiteral("b.png"));
}

} // namespace
