// The settings form components: the page frame (header, sections, bounded
// centred width) and the appearance chooser (three fixed cards, the chosen
// one outlined in the accent colour), rendered in both appearances into
// <build>/render/shell/.
#include "design/ColorScheme.h"
#include "design/TW.h"
#include "design/TWFont.h"
#include "shell/views/settings/AppearanceChooser.h"
#include "shell/views/settings/SettingsFormPage.h"
#include "support/RenderSupport.h"
#include "support/TestSupport.h"

#include <QCheckBox>
#include <QDir>
#include <QPainter>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace tw;

namespace {

QString renderDirectory()
{
    const QString dir = qEnvironmentVariable("TW_BUILD_DIR", test::scratchDirectory()) + QStringLiteral("/render/shell");
    QDir().mkpath(dir);
    return dir;
}

const char* schemeName(ColorScheme scheme)
{
    return scheme == ColorScheme::dark ? "dark" : "light";
}

// A picture of the widget over an opaque backdrop of the appearance.
QImage picture(QWidget& widget, ColorScheme scheme)
{
    QImage image(widget.size() * 2, QImage::Format_ARGB32);
    image.setDevicePixelRatio(2);
    image.fill(scheme == ColorScheme::dark ? QColor(0x08, 0x09, 0x0C) : QColor(0xF4, 0xF5, 0xF8));
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

} // namespace

TEST(SettingsFormPage, HeaderShowsThePagesTitleAndSubtitleAndSectionsFollowInOrder)
{
    SettingsFormPage page(DesktopSettingsDestination::terminal);
    EXPECT_EQ(page.titleLabel()->text(), QStringLiteral("终端"));
    EXPECT_EQ(page.subtitleLabel()->text(), QStringLiteral("终端配色、字号与远程内容交互。"));
    EXPECT_EQ(page.titleLabel()->textFont(), TWFont::system(22, QFont::Bold));
    EXPECT_EQ(page.subtitleLabel()->textFont(), TWFont::system(13));
    EXPECT_EQ(page.subtitleLabel()->color(), TW::inkSecondary());

    // A page without content shows the header alone.
    EXPECT_TRUE(page.sections().isEmpty());

    SettingsFormSection* first = page.addSection(QStringLiteral("配色"), QStringLiteral("说明"));
    first->addRow(QStringLiteral("允许"), new QCheckBox);
    first->addWidget(new QWidget);
    SettingsFormSection* second = page.addSection();
    EXPECT_EQ(page.sections(), (QList<SettingsFormSection*>{first, second}));
    EXPECT_EQ(first->rows().size(), 2);
    // A control without a name of its own is named by its row's label.
    EXPECT_EQ(first->rows()[0]->findChild<QCheckBox*>()->accessibleName(), QStringLiteral("允许"));

    page.resize(900, 600);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    QCoreApplication::processEvents();
    // Header, then the sections below one another.
    const QPoint headerBottom = page.subtitleLabel()->mapTo(page.form(), QPoint(0, page.subtitleLabel()->height()));
    EXPECT_LT(headerBottom.y(), first->geometry().top());
    EXPECT_LE(first->geometry().bottom(), second->geometry().top());
    // An empty section paints no card.
    EXPECT_TRUE(second->rows().isEmpty());
}

TEST(SettingsFormPage, TheFormIsAtMost720WideAndCentred)
{
    const struct {
        int windowWidth;
        int expectedFormWidth;
    } cases[] = {{600, 600}, {720, 720}, {1100, 720}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.windowWidth);
        SettingsFormPage page(DesktopSettingsDestination::general);
        page.addSection(QStringLiteral("外观"))->addRow(QStringLiteral("主题"), new QCheckBox);
        page.resize(c.windowWidth, 500);
        page.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
        QCoreApplication::processEvents();
        const int viewportWidth = page.scrollArea()->viewport()->width();
        EXPECT_EQ(page.form()->width(), std::min(viewportWidth, SettingsFormPage::maximumFormWidth));
        const int left = page.form()->geometry().left();
        const int right = viewportWidth - page.form()->geometry().right() - 1;
        EXPECT_LE(std::abs(left - right), 1);
        if (c.windowWidth >= 720) {
            EXPECT_EQ(page.form()->width(), c.expectedFormWidth);
        }
    }
}

// Rows are laid out at the card's real width whether the section was built
// before the page was shown or while it is on screen, and a wrapped text
// asked again at a width it has answered before answers for its new text.
TEST(SettingsFormPage, RowsWrapAtTheCardsWidthWhenBuiltOffScreenOrWhileShown)
{
    const QString paragraph = QStringLiteral("正在处理账号或本机资料操作，暂时暂停这些设置。A sentence that wraps. ");
    for (const bool builtWhileShown : {false, true}) {
        SCOPED_TRACE(builtWhileShown ? "built while shown" : "built off screen");
        SettingsFormPage page(DesktopSettingsDestination::security);
        page.resize(640, 600);
        if (builtWhileShown) {
            page.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
        }
        SettingsFormSection* section = page.addSection(QStringLiteral("本机资料"));
        auto* text = new SettingsText(paragraph.repeated(4), TWFont::system(13), TW::ink());
        section->addWidget(text);
        section->addRow(QStringLiteral("服务器与 AI 配置"), new QCheckBox);
        if (!builtWhileShown) {
            page.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
        }
        QCoreApplication::processEvents();
        for (QWidget* row : section->rows())
            EXPECT_TRUE(row->isVisible());
        ASSERT_GT(text->width(), 100);
        EXPECT_GE(text->height(), text->heightForWidth(text->width()));

        const int width = text->width();
        const int before = text->heightForWidth(width);
        text->setText(paragraph.repeated(12));
        EXPECT_GT(text->heightForWidth(width), before);
        // The new height climbs the layouts over a few passes of the loop.
        EXPECT_TRUE(test::waitUntil([&] { return text->height() >= text->heightForWidth(text->width()); }))
            << text->height() << " against " << text->heightForWidth(text->width());
    }
}

TEST(AppearanceChooser, TheChosenCardIsOutlinedAndAClickChoosesItsMode)
{
    AppearanceChooser chooser(AppearanceMode::system);
    ASSERT_EQ(chooser.cards().size(), 3);
    EXPECT_EQ(chooser.cards()[0]->mode(), AppearanceMode::system);
    EXPECT_EQ(chooser.cards()[1]->mode(), AppearanceMode::light);
    EXPECT_EQ(chooser.cards()[2]->mode(), AppearanceMode::dark);
    for (AppearanceCard* card : chooser.cards()) {
        EXPECT_EQ(card->isChecked(), card->mode() == AppearanceMode::system);
        EXPECT_EQ(card->borderWidth(), card->mode() == AppearanceMode::system ? 2.5 : 1.0);
        EXPECT_EQ(card->accessibleName(), title(card->mode()));
    }

    QSignalSpy chosen(&chooser, &AppearanceChooser::selectionChosen);
    chooser.resize(chooser.sizeHint());
    chooser.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&chooser));
    // Clicking the gap between preview and label counts too.
    AppearanceCard* dark = chooser.card(AppearanceMode::dark);
    QTest::mouseClick(dark, Qt::LeftButton, {},
                      QPoint(dark->width() / 2, int(AppearanceCard::previewHeight + AppearanceCard::spacing / 2)));
    ASSERT_EQ(chosen.count(), 1);
    EXPECT_EQ(chosen[0][0].value<AppearanceMode>(), AppearanceMode::dark);
    EXPECT_EQ(chooser.selection(), AppearanceMode::dark);
    EXPECT_TRUE(dark->isChecked());
    EXPECT_FALSE(chooser.card(AppearanceMode::system)->isChecked());

    // The chosen card again: written again, still chosen.
    QTest::mouseClick(dark, Qt::LeftButton);
    ASSERT_EQ(chosen.count(), 2);
    EXPECT_EQ(chosen[1][0].value<AppearanceMode>(), AppearanceMode::dark);
    EXPECT_TRUE(dark->isChecked());

    // Setting the selection from outside moves the outline without a signal.
    chooser.setSelection(AppearanceMode::light);
    EXPECT_TRUE(chooser.card(AppearanceMode::light)->isChecked());
    EXPECT_FALSE(dark->isChecked());
    EXPECT_EQ(chosen.count(), 2);
}

TEST(AppearanceChooser, CardsKeepTheirSizeAtTheLeadingEdge)
{
    AppearanceChooser chooser(AppearanceMode::light);
    chooser.resize(900, chooser.sizeHint().height());
    chooser.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&chooser));
    QCoreApplication::processEvents();
    int expectedLeft = 0;
    for (AppearanceCard* card : chooser.cards()) {
        EXPECT_EQ(card->previewRect().size(), QSizeF(96, 62));
        EXPECT_EQ(card->size(), card->sizeHint());
        EXPECT_EQ(card->x(), expectedLeft);
        expectedLeft += card->width() + AppearanceChooser::cardSpacing;
    }
    EXPECT_EQ(chooser.cards()[0]->y(), AppearanceChooser::verticalPadding);
}

TEST(SettingsFormComponents, RenderInBothAppearances)
{
    for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        SCOPED_TRACE(schemeName(scheme));
        QWidget host;
        setForcedColorScheme(&host, scheme);
        host.resize(760, 420);
        auto* page = new SettingsFormPage(DesktopSettingsDestination::general, &host);
        page->resize(host.size());
        auto* chooser = new AppearanceChooser(AppearanceMode::system);
        SettingsFormSection* section = page->addSection(QStringLiteral("外观"), QStringLiteral("选择界面的外观。"));
        section->addWidget(chooser);
        page->addSection(QStringLiteral("语言"))->addRow(QStringLiteral("界面语言"), new QCheckBox);
        host.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
        QCoreApplication::processEvents();

        const QImage image = picture(host, scheme);
        EXPECT_TRUE(image.save(renderDirectory() + QStringLiteral("/settings-form-%1.png").arg(schemeName(scheme))));
        const QRgb backdrop = image.pixel(2, image.height() - 2);
        // Title, cards and rows paint over the backdrop.
        EXPECT_GT(test::paintedShare(image, backdrop), 0.08);

        // The chosen card's outline is the accent of the appearance; the
        // others' is faint.
        const auto outlineAt = [&](AppearanceCard* card) {
            const QPointF local = card->previewRect().topLeft() + QPointF(card->previewRect().width() / 2, 1);
            const QPoint at = (card->mapTo(&host, local.toPoint()) * 2);
            return image.pixel(at);
        };
        const QRgb accent = TW::accent().resolve(scheme).rgb();
        EXPECT_TRUE(test::colorsClose(outlineAt(chooser->card(AppearanceMode::system)), accent, 24));
        EXPECT_FALSE(test::colorsClose(outlineAt(chooser->card(AppearanceMode::dark)), accent, 60));

        // The miniatures keep their fixed colours whatever the appearance:
        // the dark card's background is grey 0.16 in both.
        AppearanceCard* dark = chooser->card(AppearanceMode::dark);
        const QRectF preview = dark->previewRect();
        const QPoint inside = dark->mapTo(&host, QPointF(preview.right() - 4, preview.bottom() - 4).toPoint()) * 2;
        EXPECT_TRUE(test::colorsClose(image.pixel(inside), qRgb(41, 41, 41), 3));
    }
}
