// The workspace's log excerpt editor and its two consent sheets, driven
// offscreen: what each shows, which answer each control gives, that every
// way of closing a consent other than its confirmations is a cancel, and
// that no key confirms a consent by accident.

#include "ai/views/AIExcerptConsentSheet.h"
#include "ai/views/AIExcerptEditorSheet.h"
#include "ai/views/AIReadScopeConsentSheet.h"

#include "ai/scope/CatalogTestSupport.h"
#include "design/SheetRenderSupport.h"
#include "foundation/AppLanguage.h"
#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QLabel>
#include <QPointer>
#include <QTest>

#include <gtest/gtest.h>

namespace tw {
namespace {

using test::catalogEntry;
using test::fixedUuid;

// The answers a consent sheet gave.
struct Answers {
    int cancels = 0;
    std::vector<bool> confirmations;
};

TEST(AIConsentSheets, TheExcerptEditorEditsTheStoredTextAndStaysOpenWhenCleared)
{
    setAppLanguage(QStringLiteral("zh-Hans"));
    QStringList edits;
    int clears = 0, dones = 0;
    QPointer<AIExcerptEditorSheet> sheet = new AIExcerptEditorSheet(QStringLiteral("kernel: oom-killer"),
                               {.onTextChanged = [&](const QString& text) { edits.append(text); },
                                .onClear = [&] { ++clears; },
                                .onDone = [&] { ++dones; }});
    sheet->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    EXPECT_EQ(sheet->width(), AIExcerptEditorSheet::sheetWidth);
    EXPECT_EQ(sheet->editor()->height(), AIExcerptEditorSheet::editorHeight);
    EXPECT_EQ(sheet->text(), QStringLiteral("kernel: oom-killer"));

    sheet->editor()->moveCursor(QTextCursor::End);
    QTest::keyClicks(sheet->editor(), QStringLiteral(" x"));
    EXPECT_EQ(edits.last(), QStringLiteral("kernel: oom-killer x"));
    // Return breaks the line; it closes nothing.
    QTest::keyClick(sheet->editor(), Qt::Key_Return);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(edits.last(), QStringLiteral("kernel: oom-killer x\n"));

    // The conversation keeps less (its limit): the editor shows what it
    // keeps, and handing back the same text again changes nothing.
    const int editsBefore = int(edits.size());
    sheet->setText(QStringLiteral("kernel"));
    sheet->setText(QStringLiteral("kernel"));
    EXPECT_EQ(sheet->text(), QStringLiteral("kernel"));
    EXPECT_EQ(edits.size(), editsBefore);

    sheet->clearButton()->click();
    EXPECT_EQ(clears, 1);
    EXPECT_EQ(sheet->text(), QString());
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(dones, 0);
    sheet->doneButton()->click();
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_EQ(dones, 1);

    // Escape closes it the same way, once.
    QPointer<AIExcerptEditorSheet> second = new AIExcerptEditorSheet(QString(), {.onDone = [&] { ++dones; }});
    second->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(second));
    QTest::keyClick(second, Qt::Key_Escape);
    EXPECT_FALSE(second->isVisible());
    EXPECT_EQ(dones, 2);
}

TEST(AIConsentSheets, TheExcerptConsentShowsTheExactTextAndAnswersOnce)
{
    setAppLanguage(QStringLiteral("zh-Hans"));
    // Shown as stored: leading and trailing blanks and line breaks stay.
    const QString excerpt = QStringLiteral("  Dec 19 10:01 nginx[812]: bind() failed\n\n");
    enum class Close { cancelButton, escape, closeWindow, questionOnly, attach, returnKey };
    struct Row {
        Close close;
        int cancels;
        std::vector<bool> confirmations;
        bool stillOpen;
    };
    const std::vector<Row> rows{
        {Close::cancelButton, 1, {}, false},
        {Close::escape, 1, {}, false},
        {Close::closeWindow, 1, {}, false},
        {Close::questionOnly, 0, {false}, false},
        {Close::attach, 0, {true}, false},
        {Close::returnKey, 0, {}, true},
    };
    for (const Row& row : rows) {
        Answers answers;
        QPointer<AIExcerptConsentSheet> sheet = new AIExcerptConsentSheet(excerpt, {.onCancel = [&] { ++answers.cancels; },
                                              .onConfirm = [&](bool attach) { answers.confirmations.push_back(attach); }});
        sheet->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
        EXPECT_EQ(sheet->size(), AIExcerptConsentSheet::sheetSize);
        EXPECT_EQ(sheet->excerptLabel()->text(), excerpt);
        EXPECT_EQ(sheet->excerptLabel()->textFormat(), Qt::PlainText);
        switch (row.close) {
        case Close::cancelButton: sheet->cancelButton()->click(); break;
        case Close::escape: QTest::keyClick(sheet, Qt::Key_Escape); break;
        case Close::closeWindow: sheet->close(); break;
        case Close::questionOnly: sheet->questionOnlyButton()->click(); break;
        case Close::attach: sheet->attachButton()->click(); break;
        case Close::returnKey: QTest::keyClick(sheet, Qt::Key_Return); break;
        }
        EXPECT_EQ(answers.cancels, row.cancels) << int(row.close);
        EXPECT_EQ(answers.confirmations, row.confirmations) << int(row.close);
        EXPECT_EQ(sheet->isVisible(), row.stillOpen) << int(row.close);
        // One answer per sheet: closing it afterwards adds none (the sheet
        // still open after Return answers now, with a cancel).
        sheet->reject();
        EXPECT_EQ(answers.cancels + int(answers.confirmations.size()), 1) << int(row.close);
    }
}

AIOpsAccessRequest accessRequest()
{
    const QString owner = fixedUuid(2).toString(QUuid::WithoutBraces).toLower();
    const AIDeviceCatalogEntry host = catalogEntry(AIAssetKind::linuxHost, QStringLiteral("linux:") + owner,
                                                   QStringLiteral("web-01"), fixedUuid(2), QStringLiteral("web-01"));
    const AIDeviceCatalogEntry unit =
        catalogEntry(AIAssetKind::systemdUnit, QStringLiteral("linux:%1:nginx.service").arg(owner),
                     QStringLiteral("nginx.service"), fixedUuid(2), QStringLiteral("web-01"), QStringLiteral("c1"),
                     host.assetID());
    AIOpsAccessRequest request;
    request.id = fixedUuid(9);
    request.sessionID = fixedUuid(1);
    request.prompt = QStringLiteral("为什么 nginx 返回 502？");
    // The grant's own order, not the catalog's.
    request.grant = AIReadGrant::issue(request.sessionID, QStringLiteral("r1"), {unit, host}, QStringLiteral("model"),
                                       {AIReadCategory::context, AIReadCategory::services});
    return request;
}

TEST(AIConsentSheets, TheReadScopeConsentListsTheExactDevicesAndGrantsOnlyWhenNoTurnRuns)
{
    setAppLanguage(QStringLiteral("zh-Hans"));
    const AIOpsAccessRequest request = accessRequest();
    auto title = [](const AIAssetReference& reference) { return QStringLiteral("«%1»").arg(reference.displayName()); };
    Answers answers;
    std::vector<QUuid> authorized;
    QPointer<AIReadScopeConsentSheet> sheet = new AIReadScopeConsentSheet(request, title,
                                  {.onCancel = [&] { ++answers.cancels; },
                                   .onAuthorize = [&](const AIOpsAccessRequest& r) { authorized.push_back(r.id); }});
    sheet->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    EXPECT_EQ(sheet->size(), AIReadScopeConsentSheet::sheetSize);
    EXPECT_EQ(sheet->promptLabel()->text(), request.prompt);
    AIReadScopeListModel* model = sheet->deviceModel();
    ASSERT_EQ(model->rowCount(), 2);
    const QString owner = fixedUuid(2).toString(QUuid::WithoutBraces).toLower();
    EXPECT_EQ(model->index(0).data(AIReadScopeListModel::titleRole).toString(), QStringLiteral("«nginx.service»"));
    EXPECT_EQ(model->index(0).data(AIReadScopeListModel::stableIDRole).toString(),
              QStringLiteral("linux:%1:nginx.service").arg(owner));
    EXPECT_EQ(model->index(1).data(AIReadScopeListModel::titleRole).toString(), QStringLiteral("«web-01»"));
    // Two lines a row, both drawn.
    const QRect first = sheet->deviceList()->visualRect(model->index(0));
    EXPECT_GE(first.height(), 2 * QFontMetrics(sheet->font()).height());

    // While a turn runs the grant cannot be confirmed, Return neither.
    sheet->setWorking(true);
    EXPECT_FALSE(sheet->authorizeButton()->isEnabled());
    sheet->authorizeButton()->click();
    QTest::keyClick(sheet, Qt::Key_Return);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_TRUE(authorized.empty());
    sheet->setWorking(false);
    sheet->authorizeButton()->click();
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_EQ(authorized, std::vector<QUuid>{request.id});
    EXPECT_EQ(answers.cancels, 0);

    // "取消" (or closing) leaves the request for the store: a cancel, no grant.
    QPointer<AIReadScopeConsentSheet> again = new AIReadScopeConsentSheet(request, title,
                                  {.onCancel = [&] { ++answers.cancels; },
                                   .onAuthorize = [&](const AIOpsAccessRequest& r) { authorized.push_back(r.id); }});
    again->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(again));
    QTest::keyClick(again, Qt::Key_Escape);
    EXPECT_EQ(answers.cancels, 1);
    EXPECT_EQ(authorized.size(), 1u);
}

// Pictures in both appearances; the device rows are painted by their
// delegate (two lines of text each, the identifier in the secondary ink),
// so each row's band differs from the list's bare background.
TEST(AIConsentSheets, TheSheetsRenderInBothAppearances)
{
    setAppLanguage(QStringLiteral("zh-Hans"));
    for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        const QString suffix = scheme == ColorScheme::light ? QString() : QStringLiteral("-dark");
        QPointer<AIExcerptEditorSheet> editor = new AIExcerptEditorSheet(QStringLiteral("Dec 19 10:01 nginx[812]: bind() to 0.0.0.0:80 failed"), {});
        editor->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(editor));
        test::renderSheet(editor, QStringLiteral("ai"), QStringLiteral("excerpt-editor") + suffix, scheme);
        test::expectNoSqueezedLabels(editor);

        QPointer<AIExcerptConsentSheet> consent = new AIExcerptConsentSheet(QStringLiteral("Dec 19 10:01 nginx[812]: bind() to 0.0.0.0:80 failed\n"), {});
        consent->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(consent));
        test::renderSheet(consent, QStringLiteral("ai"), QStringLiteral("excerpt-consent") + suffix, scheme);

        QPointer<AIReadScopeConsentSheet> scope = new AIReadScopeConsentSheet(accessRequest(), {}, {});
        scope->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(scope));
        test::renderSheet(scope, QStringLiteral("ai"), QStringLiteral("read-scope-consent") + suffix, scheme);
        setForcedColorScheme(scope, scheme);
        QWidget* viewport = scope->deviceList()->viewport();
        QImage rows(viewport->size(), QImage::Format_ARGB32);
        const QColor bare = TW::canvasSolid().resolve(scheme);
        rows.fill(bare);
        viewport->render(&rows, QPoint(), QRegion(), QWidget::DrawChildren);
        for (int row = 0; row < 2; ++row) {
            const QRect band = scope->deviceList()->visualRect(scope->deviceModel()->index(row));
            EXPECT_GT(test::paintedShare(rows, bare.rgb(), band), 0.01) << row;
        }
        // Below the last row nothing is drawn.
        const QRect last = scope->deviceList()->visualRect(scope->deviceModel()->index(1));
        const QRect below(0, last.bottom() + 1, viewport->width(), viewport->height() - last.bottom() - 1);
        if (!below.isEmpty()) {
            EXPECT_LT(test::paintedShare(rows, bare.rgb(), below), 0.001);
        }
        setForcedColorScheme(scope, std::nullopt);
        delete editor.data();
        delete consent.data();
        delete scope.data();
    }
}

} // namespace
} // namespace tw
