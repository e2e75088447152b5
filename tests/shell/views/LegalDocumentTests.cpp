// The legal documents shipped with the program and their sheet, driven
// offscreen: each of the five texts loads from the program's resources (and
// only there), a missing, unreadable or badly encoded file is a failure with
// no fallback, the sheet opens on Chinese and switches language, the
// Markdown is drawn as painted blocks (no HTML engine) with the sizes the
// sheet gives each kind, the notices are shown exactly as stored, and the
// sheet is drawn in both appearances (pictures in <build>/render/shell/).
#include "ai/attachments/AIAttachment.h"
#include "ai/markdown/MarkdownBlocks.h"
#include "design/DesignTestSupport.h"
#include "design/SheetRenderSupport.h"
#include "design/TWFont.h"
#include "design/views/ContentUnavailableView.h"
#include "design/views/TWFormControls.h"
#include "design/views/TWSurfaces.h"
#include "foundation/AppLanguage.h"
#include "shell/LegalDocument.h"
#include "shell/views/settings/LegalDocumentView.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QMouseEvent>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <vector>

namespace tw {
namespace {

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

TEST(LegalDocuments, EachOfTheFiveTextsLoadsFromTheProgramsResources)
{
    struct Case {
        DesktopLegalDocument document;
        const char* language;
        const char* file;
        const char* opening;
    };
    const Case cases[] = {
        {DesktopLegalDocument::privacy, "zh", "PRIVACY_POLICY_zh.md", "# 隐私政策"},
        {DesktopLegalDocument::privacy, "en", "PRIVACY_POLICY_en.md", "# Privacy Policy"},
        {DesktopLegalDocument::terms, "zh", "TERMS_OF_SERVICE_zh.md", "# 用户协议"},
        {DesktopLegalDocument::terms, "en", "TERMS_OF_SERVICE_en.md", "# Terms of Use"},
        // The notices are one text whatever the language.
        {DesktopLegalDocument::notices, "zh", "ThirdPartyNotices.txt", "# 第三方许可"},
        {DesktopLegalDocument::notices, "en", "ThirdPartyNotices.txt", "# 第三方许可"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const QString language = QString::fromLatin1(c.language);
        EXPECT_EQ(legalDocumentFileName(c.document, language), QString::fromLatin1(c.file));
        EXPECT_TRUE(QFile::exists(QStringLiteral(":/legal/") + QString::fromLatin1(c.file)));
        const std::optional<QString> text = loadLegalDocumentText(c.document, language);
        ASSERT_TRUE(text.has_value());
        EXPECT_TRUE(text->startsWith(QString::fromUtf8(c.opening))) << text->left(30).toStdString();
    }
    // A language that is not shipped has no file, and no other text stands in.
    EXPECT_FALSE(loadLegalDocumentText(DesktopLegalDocument::privacy, QStringLiteral("ja")).has_value());
}

TEST(LegalDocuments, TheNoticesNameEveryComponentWithItsLicenceInBothLanguages)
{
    const std::pair<const char*, const char*> components[] = {
        {"Qt 6", "LGPL-3.0"},      {"QCoro", "MIT"},          {"libssh", "LGPL-2.1"}, {"FreeRDP", "Apache-2.0"},
        {"libvterm", "MIT"},       {"noVNC", "MPL-2.0"},      {"nlohmann/json", "MIT"},
        {"OpenSSL", "Apache-2.0"}, {"libsecret", "LGPL-2.1"}, {"Breeze", "LGPL-3.0"}, {"Adwaita", "LGPL-3.0"},
        {"SQLite", "Public Domain"}, {"Tesseract OCR", "Apache-2.0"}, {"tessdata", "Apache-2.0"},
        {"Leptonica", "BSD-2-Clause"},
    };
    const QStringList lines = loadLegalDocumentText(DesktopLegalDocument::notices, QStringLiteral("zh"))->split(u'\n');
    for (const auto& [component, licence] : components) {
        SCOPED_TRACE(component);
        // Its row in the Chinese table and in the English one.
        int rows = 0;
        for (const QString& line : lines) {
            if (line.startsWith(QStringLiteral("| ") + QString::fromUtf8(component))) {
                ++rows;
                EXPECT_TRUE(line.contains(QString::fromLatin1(licence))) << line.toStdString();
            }
        }
        EXPECT_EQ(rows, 2);
    }
}

// The language data rows name every language file the recogniser reads,
// in both tables.
TEST(LegalDocuments, TheNoticesNameEveryRecognitionLanguageTheProgramShips)
{
    const QStringList lines = loadLegalDocumentText(DesktopLegalDocument::notices, QStringLiteral("zh"))->split(u'\n');
    QStringList rows;
    for (const QString& line : lines)
        if (line.startsWith(QStringLiteral("| tessdata")))
            rows.append(line);
    ASSERT_EQ(rows.size(), 2);
    for (const QString& language : AIAttachment::ocrLanguages()) {
        const QString code = AIAttachment::recognizerLanguage(language);
        ASSERT_FALSE(code.isEmpty()) << language.toStdString();
        for (const QString& row : rows)
            EXPECT_TRUE(row.contains(code)) << code.toStdString() << " missing from " << row.toStdString();
    }
}

TEST(LegalDocuments, ThePrivacyPolicyCoversWhatTheProgramSends)
{
    // Each language names the account, the vault's encryption, sync, the
    // official model's gateway and the assistant's redaction and approval.
    const std::pair<const char*, std::vector<const char*>> policies[] = {
        {"zh", {"Tarnwick 账号", "加密保险库", "每 60 秒", "Tarnwick AI 网关", "发送前会去除", "经你批准后"}},
        {"en", {"Tarnwick account", "encrypted vault", "every 60 seconds", "Tarnwick AI gateway", "are removed first",
                "only after you approve"}},
    };
    for (const auto& [language, phrases] : policies) {
        SCOPED_TRACE(language);
        const std::optional<QString> text =
            loadLegalDocumentText(DesktopLegalDocument::privacy, QString::fromLatin1(language));
        ASSERT_TRUE(text.has_value());
        for (const char* phrase : phrases)
            EXPECT_TRUE(text->contains(QString::fromUtf8(phrase))) << phrase;
        EXPECT_FALSE(text->contains(QStringLiteral("没有账号服务器")) || text->contains(QStringLiteral("no account server")));
    }
}

TEST(LegalDocuments, RawValuesAreExactAndUnreadableFilesFail)
{
    EXPECT_EQ(legalDocument(QStringLiteral("privacy")), DesktopLegalDocument::privacy);
    EXPECT_EQ(legalDocument(QStringLiteral("terms")), DesktopLegalDocument::terms);
    EXPECT_EQ(legalDocument(QStringLiteral("notices")), DesktopLegalDocument::notices);
    for (const char* other : {"Privacy", "TERMS", "", "notices "})
        EXPECT_FALSE(legalDocument(QString::fromLatin1(other)).has_value()) << other;

    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    writeFile(root.filePath(QStringLiteral("PRIVACY_POLICY_zh.md")), QByteArray("\xe4\xbd\xa0\xff\xfe"));
    writeFile(root.filePath(QStringLiteral("PRIVACY_POLICY_en.md")), QByteArray());
    // Not valid UTF-8: a failure, not a text with replacement characters.
    EXPECT_FALSE(loadLegalDocumentText(DesktopLegalDocument::privacy, QStringLiteral("zh"), root.path()).has_value());
    // Empty is a text (with no blocks), not a failure.
    EXPECT_EQ(loadLegalDocumentText(DesktopLegalDocument::privacy, QStringLiteral("en"), root.path()), QString());
    EXPECT_FALSE(loadLegalDocumentText(DesktopLegalDocument::terms, QStringLiteral("zh"), root.path()).has_value());
}

class LegalDocumentSheet : public ::testing::Test {
protected:
    void TearDown() override { setAppLanguage(QStringLiteral("zh-Hans")); }
};

TEST_F(LegalDocumentSheet, OpensInChineseWhateverTheLanguageAndSwitchesLanguage)
{
    setAppLanguage(QStringLiteral("en"));
    DesktopLegalDocumentView sheet(DesktopLegalDocument::terms);
    EXPECT_EQ(sheet.windowTitle(), QStringLiteral("Terms of Use"));
    EXPECT_EQ(sheet.language(), QStringLiteral("zh"));
    EXPECT_EQ(sheet.languagePicker()->currentTag(), QStringLiteral("zh"));
    EXPECT_EQ(sheet.sourceText(), *loadLegalDocumentText(DesktopLegalDocument::terms, QStringLiteral("zh")));

    sheet.languagePicker()->rows().at(1)->trigger();
    EXPECT_EQ(sheet.language(), QStringLiteral("en"));
    EXPECT_EQ(sheet.sourceText(), *loadLegalDocumentText(DesktopLegalDocument::terms, QStringLiteral("en")));
    EXPECT_EQ(sheet.blocks(), MarkdownBlocks::parse(sheet.sourceText()));
    sheet.languagePicker()->rows().at(0)->trigger();
    EXPECT_EQ(sheet.sourceText(), *loadLegalDocumentText(DesktopLegalDocument::terms, QStringLiteral("zh")));
    EXPECT_EQ(sheet.closeButton()->accessibleName(), QStringLiteral("Close") + QStringLiteral("Terms of Use"));
}

TEST_F(LegalDocumentSheet, AMissingLanguageShowsTheFailureAndTheOtherLanguageStillReads)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    writeFile(root.filePath(QStringLiteral("PRIVACY_POLICY_zh.md")), QByteArray("# 标题\n\n正文"));
    DesktopLegalDocumentView sheet(DesktopLegalDocument::privacy, nullptr, root.path());
    EXPECT_FALSE(sheet.loadFailed());
    EXPECT_EQ(sheet.blocks().size(), 2);

    sheet.setLanguage(QStringLiteral("en"));
    EXPECT_TRUE(sheet.loadFailed());
    EXPECT_TRUE(sheet.blocks().isEmpty());
    ASSERT_NE(sheet.failureView(), nullptr);
    EXPECT_EQ(sheet.failureView()->title(), QStringLiteral("无法读取随附文档"));
    EXPECT_EQ(sheet.failureView()->description(), QStringLiteral("此安装包缺少文档，请联系支持并提供版本号。"));
    // The earlier text stays as the last one read; the picker stays.
    EXPECT_EQ(sheet.sourceText(), QStringLiteral("# 标题\n\n正文"));
    EXPECT_TRUE(sheet.languagePicker() != nullptr);

    sheet.setLanguage(QStringLiteral("zh"));
    EXPECT_FALSE(sheet.loadFailed());
    EXPECT_EQ(sheet.failureView(), nullptr);
    EXPECT_EQ(sheet.blockViews().size(), 2);

    // An empty file is an empty page, not the failure.
    writeFile(root.filePath(QStringLiteral("PRIVACY_POLICY_en.md")), QByteArray());
    sheet.setLanguage(QStringLiteral("en"));
    EXPECT_FALSE(sheet.loadFailed());
    EXPECT_TRUE(sheet.blockViews().isEmpty());
    EXPECT_EQ(sheet.failureView(), nullptr);
}

TEST_F(LegalDocumentSheet, DrawsMarkdownAsPaintedBlocksWithTheirSizes)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    writeFile(root.filePath(QStringLiteral("TERMS_OF_SERVICE_zh.md")),
              QByteArray("## 第二级\n\n### 第三级\n\n这是 **重要** 的 [链接](https://example.invalid) 说明。\n\n"
                         "- 第一项\n  - 更深\n    - **最深**\n\n> 引用\n\n```\n**原样**\n```\n\n"
                         "| 名称 | 值 | 说明 |\n|---|---|---|\n| a | b | c |\n\n---\n"));
    DesktopLegalDocumentView sheet(DesktopLegalDocument::terms, nullptr, root.path());
    sheet.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
    const QList<QWidget*> views = sheet.blockViews();
    ASSERT_EQ(views.size(), sheet.blocks().size());
    // No HTML engine anywhere in the sheet.
    EXPECT_TRUE(sheet.findChildren<QTextBrowser*>().isEmpty());
    EXPECT_TRUE(sheet.findChildren<QTextEdit*>().isEmpty());
    for (QLabel* label : sheet.findChildren<QLabel*>())
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();

    auto block = [&](int index) { return qobject_cast<LegalMarkdownBlockView*>(views.at(index)); };
    ASSERT_NE(block(0), nullptr);
    EXPECT_EQ(block(0)->textFont().pointSizeF(), TWFont::style(TextStyle::title3).pointSizeF());
    EXPECT_EQ(block(0)->topSpace(), 5);
    EXPECT_EQ(block(1)->textFont().pointSizeF(), TWFont::style(TextStyle::headline).pointSizeF());
    // Inline markup is drawn formatted: the asterisks and the link's address
    // are not shown.
    EXPECT_EQ(block(2)->shownText(), QStringLiteral("这是 重要 的 链接 说明。"));
    EXPECT_EQ(block(3)->indent(), 0);
    EXPECT_EQ(block(4)->indent(), 14);
    EXPECT_EQ(block(5)->indent(), 28);
    EXPECT_EQ(block(5)->shownText(), QStringLiteral("最深"));
    EXPECT_EQ(block(6)->block().kind, MarkdownBlock::Kind::quote);
    // Code is shown as written.
    EXPECT_EQ(block(7)->shownText(), QStringLiteral("**原样**"));
    EXPECT_EQ(block(7)->textFont().family(), TWFont::style(TextStyle::callout, QFont::Normal, FontDesign::monospaced).family());
    auto* table = views.at(8)->findChild<LegalMarkdownTableView*>();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->columnCount(), 3);
    EXPECT_EQ(table->columnWidthAt(0), 170);
    // Short cells keep the column's width.
    EXPECT_EQ(table->columnWidthAt(1), 350);
    EXPECT_EQ(table->sizeHint().width(), 2 * 12 + 170 + 350 + 350 + 2 * 18);
    EXPECT_TRUE(table->isHeaderCell(0));
    EXPECT_EQ(table->cellText(1, 2), QStringLiteral("c"));
    EXPECT_EQ(block(9)->block().kind, MarkdownBlock::Kind::divider);
}

// The painted text selects like a text: a drag from one block into a later
// one (through the sheet's own mouse handling) takes the text between,
// blocks apart by an empty line, list items by a line, a table's cells by
// tabs and its rows by lines; a double click takes a word; Ctrl+A and
// Ctrl+C select all and copy; a new language forgets the selection.
TEST_F(LegalDocumentSheet, ThePaintedTextIsSelectedAndCopiedAcrossBlocks)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    writeFile(root.filePath(QStringLiteral("PRIVACY_POLICY_zh.md")),
              QByteArray("# Heading\n\nFirst paragraph words\n\n- one\n- two\n\n| a | b |\n|---|---|\n| c | d |\n"));
    writeFile(root.filePath(QStringLiteral("PRIVACY_POLICY_en.md")), QByteArray("Other"));
    DesktopLegalDocumentView sheet(DesktopLegalDocument::privacy, nullptr, root.path());
    sheet.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
    const QList<QWidget*> views = sheet.blockViews();
    ASSERT_EQ(views.size(), 5);
    EXPECT_FALSE(sheet.hasTextSelection());

    // Press before the heading's first letter, drag to the end of the
    // paragraph's first word.
    QWidget* heading = views.at(0);
    QWidget* paragraph = views.at(1);
    const int headingTop = qobject_cast<LegalMarkdownBlockView*>(heading)->topSpace();
    const QFontMetrics body(qobject_cast<LegalMarkdownBlockView*>(paragraph)->textFont());
    QTest::mousePress(heading, Qt::LeftButton, {}, QPoint(0, headingTop + 4));
    // The pressed view keeps the pointer while it drags, so the moves reach
    // it in its own coordinates, beyond its bounds.
    const QPoint target = paragraph->mapToGlobal(QPoint(body.horizontalAdvance(QStringLiteral("First")), 4));
    const QPointF local = heading->mapFromGlobal(target);
    QMouseEvent move(QEvent::MouseMove, local, QPointF(target), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(heading, &move);
    QTest::mouseRelease(heading, Qt::LeftButton, {}, local.toPoint());
    EXPECT_TRUE(sheet.hasTextSelection());
    EXPECT_EQ(sheet.selectedText(), QStringLiteral("Heading\n\nFirst"));

    QTest::mouseDClick(paragraph, Qt::LeftButton, {}, QPoint(body.horizontalAdvance(QStringLiteral("First par")), 4));
    EXPECT_EQ(sheet.selectedText(), QStringLiteral("paragraph"));

    QApplication::clipboard()->clear();
    QTest::keyClick(&sheet, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(sheet.selectedText(), QStringLiteral("Heading\n\nFirst paragraph words\n\n\u2022 one\n\u2022 two\n\na\tb\nc\td"))
        << sheet.selectedText().toStdString();
    QTest::keyClick(&sheet, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), sheet.selectedText());

    sheet.setLanguage(QStringLiteral("en"));
    EXPECT_FALSE(sheet.hasTextSelection());
    EXPECT_FALSE(sheet.copySelection());
}

TEST_F(LegalDocumentSheet, TheNoticesAreShownExactlyAsStoredWithoutALanguageChoice)
{
    DesktopLegalDocumentView sheet(DesktopLegalDocument::notices);
    EXPECT_EQ(sheet.languagePicker(), nullptr);
    EXPECT_TRUE(sheet.blocks().isEmpty());
    ASSERT_NE(sheet.noticesText(), nullptr);
    EXPECT_EQ(sheet.noticesText()->toPlainText(), *loadLegalDocumentText(DesktopLegalDocument::notices, {}));
    EXPECT_TRUE(sheet.noticesText()->isReadOnly());
    EXPECT_TRUE(sheet.noticesText()->font().fixedPitch() || sheet.noticesText()->font().family()
                                                                 == TWFont::style(TextStyle::callout, QFont::Normal,
                                                                                  FontDesign::monospaced).family());
}

TEST_F(LegalDocumentSheet, CloseAndEscapeDismissTheSheet)
{
    QWidget host;
    host.resize(900, 700);
    host.show();
    for (const bool escape : {false, true}) {
        DesktopLegalDocumentView sheet(DesktopLegalDocument::privacy, &host);
        sheet.open();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
        if (escape)
            QTest::keyClick(&sheet, Qt::Key_Escape);
        else
            sheet.closeButton()->click();
        EXPECT_FALSE(sheet.isVisible());
        EXPECT_EQ(sheet.result(), QDialog::Rejected);
    }
}

class LegalDocumentRender : public ::testing::TestWithParam<ColorScheme> {
protected:
    test::ScopedAppearance appearance_{GetParam(), /*applyApplicationPalette=*/true};
};

TEST_P(LegalDocumentRender, PrivacyAndNotices)
{
    const QString scheme = GetParam() == ColorScheme::dark ? QStringLiteral("dark") : QStringLiteral("light");
    for (const DesktopLegalDocument document : {DesktopLegalDocument::privacy, DesktopLegalDocument::notices}) {
        DesktopLegalDocumentView sheet(document);
        sheet.resize(760, 640);
        sheet.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
        test::processPendingEvents();
        test::renderSheet(&sheet, QStringLiteral("shell"), QStringLiteral("legal-%1-%2").arg(rawValue(document), scheme),
                          GetParam());
    }
}

INSTANTIATE_TEST_SUITE_P(Appearances, LegalDocumentRender, ::testing::Values(ColorScheme::light, ColorScheme::dark));

} // namespace
} // namespace tw
