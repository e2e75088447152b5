// The shared parts of the pages: the column widths of the painted tables,
// the state pill, the chart card, the module page header and the styled
// label's wrapped height, and documents that keep their shaped glyphs.

#include "design/TW.h"
#include "design/views/DesktopChrome.h"
#include "design/views/SheetControls.h"
#include "design/views/ShapedText.h"
#include "design/views/TWChart.h"
#include "design/views/TWChartCard.h"
#include "design/views/TWColumnWidths.h"
#include "design/views/TWModuleHeader.h"
#include "design/views/TWStatePill.h"
#include "support/RenderSupport.h"
#include "design/DesignTestSupport.h"

#include <QApplication>
#include <QPainter>
#include <QPointer>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <vector>

namespace tw {
namespace {

// --- Column widths -----------------------------------------------------------

// Three columns: one that grows, a fixed one, one more that grows.
constexpr std::array<TWColumnWidth, 3> threeColumns{{{100, 200}, {50, 50}, {60, 90}}};

TEST(TWColumnWidthsTest, ShareTheRowBetweenMinimumsAndIdeals)
{
    struct Case {
        double width;
        std::size_t filling;
        std::array<double, 3> widths;
    };
    const Case cases[] = {
        {150, 0, {100, 50, 60}}, // narrower than the minimums: the minimums
        {210, 0, {100, 50, 60}}, // the minimums exactly
        {275, 0, {150, 50, 75}}, // half way: each column half way, the fixed one unchanged
        {340, 0, {200, 50, 90}}, // the ideals exactly
        {400, 0, {260, 50, 90}}, // wider: the surplus to the first column
        {400, 2, {200, 50, 150}}, // or to the column named
    };
    EXPECT_EQ(minimumColumnsWidth(threeColumns), 210);
    EXPECT_EQ(idealColumnsWidth(threeColumns), 340);
    for (const Case& c : cases) {
        std::array<double, 3> widths{};
        distributeColumnWidths(threeColumns, c.width, widths, c.filling);
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_NEAR(widths[i], c.widths[i], 1e-9) << "width " << c.width << ", column " << i;
        // From the minimums up the row is filled exactly, rectangles side by side.
        const auto rects = columnRects(threeColumns, c.width, 30, c.filling);
        EXPECT_EQ(rects[0].left(), 0);
        for (std::size_t i = 1; i < 3; ++i)
            EXPECT_DOUBLE_EQ(rects[i].left(), rects[i - 1].right());
        EXPECT_NEAR(rects[2].right(), std::max(c.width, 210.0), 1e-9) << c.width;
        EXPECT_EQ(rects[1].height(), 30);
    }
}

TEST(TWColumnWidthsTest, WholePointColumnsRoundDownAsWholeNumberArithmeticDoes)
{
    // The files table's columns: a page that keeps whole points floors the
    // widths, which must match minimum + difference × surplus / range in
    // whole numbers at every width of the range (a share computed first
    // lands a hair below a whole number and loses a point).
    const std::array<TWColumnWidth, 6> columns{{{220, 360}, {76, 94}, {80, 104}, {72, 88}, {80, 100}, {142, 168}}};
    const int minimum = 670;
    const int ideal = 914;
    for (int width = minimum; width <= ideal; ++width) {
        std::array<double, 6> widths{};
        distributeColumnWidths(columns, width, widths);
        for (std::size_t i = 0; i < columns.size(); ++i) {
            const int low = int(columns[i].minimum);
            const int high = int(columns[i].ideal);
            const int expected = low + (high - low) * (width - minimum) / (ideal - minimum);
            ASSERT_EQ(int(std::floor(widths[i])), expected) << "width " << width << ", column " << i;
        }
    }
}

// --- State pill --------------------------------------------------------------

class TWViewPartsTest : public ::testing::Test {
protected:
    test::ScopedAppearance appearance_{ColorScheme::light};
};

QImage rendered(QWidget& widget, const QColor& background)
{
    QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(background);
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// A widget that asks for a size of its own whatever its minimum is, as the
// design system's controls do.
class HintedBox : public QWidget {
public:
    QSize sizeHint() const override { return {120, 24}; }
};

TEST_F(TWViewPartsTest, SectionHeaderKeepsItsTrailingContentInsideAtTheWidthItIsMadeToTake)
{
    // Trailing content whose minimum width is wider than its hint (a
    // segmented control given room for its longest caption), and one that
    // is not: each ends at the header's trailing edge and is as wide as it
    // takes.
    for (const int minimum : {0, 330}) {
        SCOPED_TRACE(minimum);
        auto* trailing = new HintedBox;
        trailing->setMinimumWidth(minimum);
        DesktopSectionHeader header(QStringLiteral("集群监控"), {.subtitle = QStringLiteral("副标题"), .trailing = trailing});
        header.resize(800, header.sizeHint().height());
        header.show();
        QCoreApplication::processEvents();
        const int taken = std::max(minimum, trailing->sizeHint().width());
        EXPECT_EQ(trailing->geometry().right(), header.width() - 1);
        EXPECT_EQ(trailing->width(), taken);
        EXPECT_GE(header.sizeHint().width(), taken + 10);
    }
}

TEST_F(TWViewPartsTest, StatePillDrawsItsDotAndWashInTheStatesColour)
{
    const QColor white(255, 255, 255);
    struct Case {
        const char* name;
        TWStatePillStyle style;
        DynamicColor color;
    };
    const Case cases[] = {
        {"header", TWStatePillStyle::header(), TW::positive()},
        {"connection", TWStatePillStyle::connection(), TW::critical()},
        {"summary", TWStatePillStyle::summary(), TW::accent()},
    };
    for (const Case& c : cases) {
        TWStatePill pill(QStringLiteral("已连接"), c.color, c.style);
        const QSizeF exact = TWStatePill::size(pill.text(), c.style);
        EXPECT_EQ(pill.sizeHint(), QSize(int(std::ceil(exact.width())), int(std::ceil(exact.height())))) << c.name;
        EXPECT_GT(exact.height(), c.style.dotSide + 2 * c.style.verticalPadding - 1e-9) << c.name;
        pill.resize(pill.sizeHint());
        const QImage image = rendered(pill, white);
        const QColor tone = c.color.resolve(ColorScheme::light);
        // The dot's centre in the full colour; the wash between dot and edge
        // a light tint of it, never the full colour.
        const QPoint dot(int(c.style.horizontalPadding + c.style.dotSide / 2), pill.height() / 2);
        EXPECT_TRUE(test::colorsClose(image.pixel(dot), tone.rgb(), 24)) << c.name;
        const QRgb wash = image.pixel(int(c.style.horizontalPadding / 2), pill.height() / 2);
        EXPECT_FALSE(test::colorsClose(wash, white.rgb(), 2)) << c.name;
        EXPECT_FALSE(test::colorsClose(wash, tone.rgb(), 40)) << c.name;
        // The capsule's corners stay clear.
        EXPECT_TRUE(test::colorsClose(image.pixel(0, 0), white.rgb(), 2)) << c.name;
    }
}

TEST_F(TWViewPartsTest, StatePillTakesANewStateInPlace)
{
    TWStatePill pill(QStringLiteral("实时"), TW::positive());
    const QSize before = pill.sizeHint();
    pill.setState(QStringLiteral("连接异常"), TW::critical());
    EXPECT_EQ(pill.text(), QStringLiteral("连接异常"));
    EXPECT_EQ(pill.color(), TW::critical());
    EXPECT_EQ(pill.accessibleName(), QStringLiteral("连接异常"));
    EXPECT_GT(pill.sizeHint().width(), before.width());
}

// --- Chart card --------------------------------------------------------------

TEST_F(TWViewPartsTest, ChartCardShowsItsEmptyStateInsteadOfChartAndLegends)
{
    for (const bool keepsHeight : {false, true}) {
        SCOPED_TRACE(keepsHeight ? "keeps its height" : "sized by what shows");
        QWidget window;
        auto* card = new TWChartCard(QStringLiteral("CPU"), TWChartCardOptions{.symbol = QStringLiteral("cpu"),
                                                                                .legendRow = true,
                                                                                .chartHeight = 200,
                                                                                .keepsHeight = keepsHeight},
                                     &window);
        card->setLegends({{QStringLiteral("CPU"), TW::color(TW::Metric::cpu)}}, 12);
        auto* waiting = new QWidget;
        waiting->setFixedHeight(80);
        card->setEmptyState(waiting);
        window.resize(600, 400);
        card->resize(600, card->sizeHint().height());
        window.show();

        card->setEmpty(true);
        QApplication::processEvents();
        EXPECT_TRUE(card->isEmpty());
        EXPECT_TRUE(waiting->isVisible());
        EXPECT_FALSE(card->chart()->isVisible());
        EXPECT_FALSE(card->legendRow()->isVisible());
        const int emptyHeight = card->sizeHint().height();

        card->setEmpty(false);
        QApplication::processEvents();
        EXPECT_FALSE(waiting->isVisible());
        EXPECT_TRUE(card->chart()->isVisible());
        EXPECT_TRUE(card->legendRow()->isVisible());
        const int chartHeight = card->sizeHint().height();
        // Either way the legend row leaves with the chart.
        const int legendHeight = card->legendRow()->sizeHint().height() + 10;
        if (keepsHeight)
            EXPECT_EQ(emptyHeight, chartHeight - legendHeight) << "the chart and the state share one place";
        else
            EXPECT_EQ(emptyHeight, chartHeight - legendHeight - 200 + 80) << "the short state shows alone";

        // A new state replaces the one before.
        QPointer<QWidget> old = waiting;
        auto* next = new QWidget;
        card->setEmptyState(next);
        EXPECT_TRUE(old.isNull());
        card->setEmpty(true);
        QApplication::processEvents();
        EXPECT_TRUE(next->isVisible());
    }
}

TEST_F(TWViewPartsTest, ChartCardPlacesCaptionLegendsAndAccessoryInItsHeader)
{
    QWidget window;
    auto* card = new TWChartCard(QStringLiteral("网络"), TWChartCardOptions{.caption = TWChartCardCaption::beside,
                                                                             .headerSpacing = 10,
                                                                             .leadingLegends = true,
                                                                             .headerLegendGap = 8},
                                 &window);
    auto* picker = new QWidget;
    picker->setFixedSize(120, 20);
    card->setAccessory(picker);
    card->addHeaderLegend(QStringLiteral("下行"), TW::color(TW::Metric::networkDown));
    card->addHeaderLegend(QStringLiteral("上行"), TW::color(TW::Metric::networkUp));
    card->setCaption(QStringLiteral("本次会话"));
    card->setTitle(QStringLiteral("网络速率"));
    window.resize(700, 300);
    card->resize(700, card->sizeHint().height());
    window.show();
    QApplication::processEvents();

    EXPECT_EQ(card->title(), QStringLiteral("网络速率"));
    EXPECT_EQ(card->caption(), QStringLiteral("本次会话"));
    const auto legends = card->findChildren<TWChartLegend*>();
    ASSERT_EQ(legends.size(), 2);
    const QPoint caption = card->captionLabel()->mapTo(card, QPoint());
    const QPoint down = legends[0]->mapTo(card, QPoint());
    const QPoint up = legends[1]->mapTo(card, QPoint());
    const QPoint accessory = picker->mapTo(card, QPoint());
    // Title, caption and the legends in order at the leading side, the two
    // legends the header's spacing and their gap apart; the accessory at the
    // trailing end.
    EXPECT_LT(caption.x(), down.x());
    EXPECT_EQ(legends[0]->title(), QStringLiteral("下行"));
    EXPECT_EQ(up.x() - (down.x() + legends[0]->width()), 10 + 8);
    EXPECT_GT(accessory.x(), up.x() + 100);
    EXPECT_EQ(accessory.x() + picker->width(), card->width());
}

// --- Module page header -----------------------------------------------------

// A part of a fixed size that says so in its size hint, as laid-out parts do.
class FixedPart : public QWidget {
public:
    explicit FixedPart(QSize size) : size_(size) { setFixedSize(size); }
    QSize sizeHint() const override { return size_; }

private:
    QSize size_;
};

QWidget* fixedPart(QSize size)
{
    return new FixedPart(size);
}

TEST_F(TWViewPartsTest, ModuleHeaderMovesTheFiguresBelowTheTitleAndBack)
{
    QWidget* title = fixedPart({200, 50});
    QWidget* metrics = fixedPart({300, 40});
    QWidget* updated = fixedPart({80, 16});
    QWidget* buttons = fixedPart({90, 28});
    TWModuleHeader header(title, metrics, {updated, buttons},
                          {.margins = QMargins(4, 0, 4, 0), .spacing = 22, .narrowSpacing = 12, .rowSpacing = 12});
    EXPECT_EQ(header.partsWidth(), 200 + 300 + 80 + 90);
    header.resize(1000, header.sizeHint().height());
    header.show();
    QApplication::processEvents();

    // One row: the title leading, the rest at the trailing end 22 apart,
    // each centred on the row.
    EXPECT_TRUE(header.isWide());
    EXPECT_EQ(title->geometry().topLeft(), QPoint(4, 0));
    EXPECT_EQ(buttons->geometry().right(), 1000 - 4 - 1);
    EXPECT_EQ(updated->geometry().left(), metrics->geometry().right() + 1 + 22);
    EXPECT_EQ(buttons->geometry().left(), updated->geometry().right() + 1 + 22);
    EXPECT_EQ(metrics->geometry().center().y(), title->geometry().center().y());

    header.setWide(false);
    header.resize(700, header.sizeHint().height());
    QApplication::processEvents();
    EXPECT_FALSE(header.isWide());
    // The figures below the title at the leading edge, the trailing parts
    // still on the title's row, now 12 apart.
    EXPECT_EQ(metrics->geometry().topLeft(), QPoint(4, title->geometry().bottom() + 1 + 12));
    EXPECT_EQ(buttons->geometry().right(), 700 - 4 - 1);
    EXPECT_EQ(buttons->geometry().left(), updated->geometry().right() + 1 + 12);
    EXPECT_LT(buttons->geometry().bottom(), metrics->geometry().top());

    header.setWide(true);
    header.resize(1000, header.sizeHint().height());
    QApplication::processEvents();
    EXPECT_EQ(metrics->geometry().top(), (header.height() - 40) / 2);
    EXPECT_EQ(updated->geometry().left(), metrics->geometry().right() + 1 + 22);
}

TEST_F(TWViewPartsTest, ModuleHeaderWithoutFiguresGivesTheTitleBlockTheRowsRoom)
{
    QWidget* leading = fixedPart({42, 42});
    QWidget* pill = fixedPart({40, 18});
    auto* title = new TWModuleTitleBlock(QStringLiteral("系统巡检"), pill, {.lineSpacing = 3, .leading = leading});
    title->setSubtitle(QStringLiteral("web-01 · 读取于 10:00"));
    QWidget* button = fixedPart({90, 28});
    TWModuleHeader header(title, nullptr, {button}, {.spacing = 14, .titleFills = true});
    EXPECT_EQ(header.partsWidth(), title->sizeHint().width() + 90);
    header.resize(800, header.sizeHint().height());
    header.show();
    QApplication::processEvents();

    EXPECT_EQ(title->subtitle(), QStringLiteral("web-01 · 读取于 10:00"));
    // The title block takes the row up to the button, 14 before it; the
    // leading tile first, the pill right of the title, the subtitle below.
    EXPECT_EQ(button->geometry().right(), 800 - 1);
    EXPECT_EQ(title->geometry().left(), 0);
    EXPECT_EQ(title->geometry().right() + 1 + 14, button->geometry().left());
    EXPECT_EQ(leading->geometry().left(), 0);
    EXPECT_GE(title->titleLabel()->geometry().left(), leading->geometry().right() + 1 + 14);
    EXPECT_GE(pill->geometry().left(), title->titleLabel()->geometry().right() + 1 + 9);
    EXPECT_EQ(title->subtitleLabel()->geometry().top(), title->titleLabel()->geometry().bottom() + 1 + 3);

    // Without figures the narrow arrangement is the same row.
    const QRect wideButton = button->geometry();
    header.setWide(false);
    QApplication::processEvents();
    EXPECT_EQ(button->geometry(), wideButton);
}

TEST_F(TWViewPartsTest, ModuleHeaderCanKeepTheTrailingPartBesideTitleAndFigures)
{
    QWidget* title = fixedPart({200, 40});
    title->setMaximumWidth(QWIDGETSIZE_MAX);
    title->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* metrics = new QWidget;
    metrics->setMinimumSize(100, 30);
    metrics->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    QWidget* ring = fixedPart({128, 128});
    TWModuleHeader header(title, metrics, {ring},
                          {.spacing = 24,
                           .narrowSpacing = 24,
                           .rowSpacing = 16,
                           .alignment = {},
                           .belowAlignment = Qt::AlignTop,
                           .titleFills = true,
                           .trailingBesideRows = true});
    header.setWide(false);
    header.resize(700, 160);
    header.show();
    QApplication::processEvents();

    // Title and figures take the width the ring leaves, at the top; the ring
    // is centred on both rows, and the figures' row takes the extra height.
    EXPECT_EQ(title->geometry(), QRect(0, 0, 700 - 24 - 128, 40));
    EXPECT_EQ(metrics->geometry().topLeft(), QPoint(0, 40 + 16));
    EXPECT_EQ(metrics->width(), 700 - 24 - 128);
    EXPECT_EQ(ring->geometry(), QRect(700 - 128, (160 - 128) / 2, 128, 128));

    // A new title block takes the old one's place; the old one is handed back.
    QWidget* next = fixedPart({200, 40});
    next->setMaximumWidth(QWIDGETSIZE_MAX);
    QPointer<QWidget> previous = header.replaceTitleBlock(next);
    QApplication::processEvents();
    EXPECT_EQ(previous.data(), title);
    EXPECT_TRUE(previous->isHidden());
    EXPECT_EQ(header.titleBlock(), next);
    EXPECT_EQ(next->geometry(), QRect(0, 0, 700 - 24 - 128, 40));
    EXPECT_EQ(metrics->geometry().topLeft(), QPoint(0, 40 + 16));
    delete previous.data();
}

// --- Styled label --------------------------------------------------------------

// The label keeps the heights it gave for the last widths; after each change
// to what a wrapped height depends on it answers as a plain QLabel set up
// the same way does, never with a height kept from before the change.
TEST_F(TWViewPartsTest, StyledLabelsWrappedHeightFollowsEveryChangeToItsText)
{
    const QString paragraph = QStringLiteral("服务器资源超过阈值时提醒你。A sentence that wraps over several lines. ");
    struct Case {
        const char* change;
        std::function<void(QLabel&)> apply;
    };
    const Case cases[] = {
        {"longer text", [&](QLabel& l) { l.setText(paragraph.repeated(6)); }},
        {"larger font", [](QLabel& l) { l.setFont(TWFont::style(TextStyle::title2)); }},
        {"no wrapping", [](QLabel& l) { l.setWordWrap(false); }},
        {"margin", [](QLabel& l) { l.setMargin(12); }},
        {"indent", [](QLabel& l) { l.setIndent(60); }},
        {"contents margins", [](QLabel& l) { l.setContentsMargins(0, 9, 80, 9); }},
        {"rich text", [&](QLabel& l) {
             l.setTextFormat(Qt::RichText);
             l.setText(QStringLiteral("<h1>") + paragraph + QStringLiteral("</h1>"));
         }},
    };
    const int widths[] = {90, 160, 320};
    for (const Case& c : cases) {
        StyledLabel styled(paragraph.repeated(2), TextStyle::body);
        QLabel plain(paragraph.repeated(2));
        plain.setFont(styled.font());
        plain.setWordWrap(true);
        plain.setTextFormat(Qt::PlainText);
        std::vector<int> before;
        for (const int width : widths) {
            ASSERT_EQ(styled.heightForWidth(width), plain.heightForWidth(width)) << c.change;
            before.push_back(styled.heightForWidth(width));
        }
        c.apply(styled);
        c.apply(plain);
        bool changed = false;
        for (std::size_t i = 0; i < std::size(widths); ++i) {
            const int expected = plain.heightForWidth(widths[i]);
            changed = changed || expected != before[i];
            EXPECT_EQ(styled.heightForWidth(widths[i]), expected) << c.change << " at " << widths[i];
        }
        EXPECT_TRUE(changed) << c.change << " leaves every height as it was; the case shows nothing";
    }
}

// A selectable label measures its text with a document of its own rather
// than the one QLabel draws from; every size it gives is QLabel's, for
// every kind of text it may hold (scripts, a left-to-right override, lines,
// a word longer than the width, nothing) and every setting QLabel's measure
// depends on, before and after a change.
TEST_F(TWViewPartsTest, SelectableStyledLabelsMeasureAsQLabelDoes)
{
    const QString texts[] = {
        QStringLiteral("服务器资源超过阈值时提醒你。A sentence that wraps over several lines. ").repeated(3),
        QStringLiteral("\u201C\u202Dg\u0456thub\u202C\u201D looks like ASCII: U+0456 CYRILLIC SMALL LETTER\n"
                       "echo \u05E9\u05DC\u05D5\u05DD \u0645\u0631\u062D\u0628\u0627 \u65E5\u672C\u8A9E\uD55C\uAD6D\uC5B4\n\n"
                       "/var/lib/docker/overlay2/") + QString(90, QLatin1Char('f')),
        QStringLiteral("linux:11111111-2222-4333-8444-555555555555"),
        QString(),
    };
    struct Setting {
        const char* name;
        std::function<void(QLabel&)> apply;
    };
    const Setting settings[] = {
        {"as made", [](QLabel&) {}},
        {"no wrapping", [](QLabel& l) { l.setWordWrap(false); }},
        {"larger font", [](QLabel& l) { l.setFont(TWFont::style(TextStyle::title2)); }},
        {"margin", [](QLabel& l) { l.setMargin(7); }},
        {"indent", [](QLabel& l) { l.setIndent(30); }},
        {"frame", [](QLabel& l) { l.setFrameShape(QFrame::Box); }},
        {"contents margins", [](QLabel& l) { l.setContentsMargins(3, 9, 40, 2); }},
        {"right aligned", [](QLabel& l) { l.setAlignment(Qt::AlignRight | Qt::AlignBottom); }},
        {"minimum width", [](QLabel& l) { l.setMinimumWidth(150); }},
    };
    const int widths[] = {0, 40, 133, 320, 700};
    for (const QString& text : texts) {
        for (const Setting& setting : settings) {
            StyledLabel styled(text, TextStyle::callout);
            styled.makeSelectable();
            QLabel plain(text);
            plain.setFont(styled.font());
            plain.setWordWrap(true);
            plain.setTextFormat(Qt::PlainText);
            plain.setTextInteractionFlags(styled.textInteractionFlags());
            const auto compare = [&](const char* when) {
                const std::string what = std::string(setting.name) + ", " + when + ", text of " +
                                         std::to_string(text.size()) + " units";
                EXPECT_EQ(styled.sizeHint(), plain.sizeHint()) << what;
                EXPECT_EQ(styled.minimumSizeHint(), plain.minimumSizeHint()) << what;
                for (const int width : widths)
                    EXPECT_EQ(styled.heightForWidth(width), plain.heightForWidth(width)) << what << " at " << width;
            };
            compare("before");
            setting.apply(styled);
            setting.apply(plain);
            compare("after");
            // Shown at a width of its own, the label draws what it measured.
            styled.resize(320, styled.heightForWidth(320));
            plain.resize(320, plain.heightForWidth(320));
            compare("resized");
        }
    }
}

// A selectable label keeps the layouts it measured with; whatever it was
// asked before, and after its text, font or style changes, each size it
// gives is the one a label made afresh gives for that width alone, and
// QLabel's. The texts hold short lines that no width wraps (a list of named
// characters), lines only a narrow width wraps, and one long paragraph.
TEST_F(TWViewPartsTest, SelectableStyledLabelsMeasureFromKeptLayoutsAsAFreshOne)
{
    QString list;
    for (int i = 0; i < 40; ++i)
        list += QStringLiteral("U+FF1B FULLWIDTH SEMICOLON 第 %1 行第 %2 列，看起来像 ;\n").arg(i + 1).arg(i * 3 + 7);
    const QString texts[] = {
        list.trimmed(),
        QStringLiteral("rm -rf /var/tmp/old-logs \uFF1B cd /srv/app\n\tls -la\nshort"),
        QStringLiteral("服务器资源超过阈值时提醒你。A sentence that wraps over several lines. ").repeated(6),
    };
    const QFont fonts[] = {TWFont::style(TextStyle::callout),
                           TWFont::style(TextStyle::caption, QFont::Normal, FontDesign::monospaced),
                           TWFont::style(TextStyle::title2)};
    // Asked in an order that lays the text out wide first, then narrower and
    // wider again (a width past the widest line reuses a layout).
    const int widths[] = {2000, 0, 700, 356, 434, 133, 3000, 40, QWIDGETSIZE_MAX};
    const auto fresh = [](const QString& text, const QFont& font, const QString& sheet) {
        auto label = std::make_unique<StyledLabel>(text, font);
        label->setStyleSheet(sheet);
        label->makeSelectable();
        // As the kept one is after its first size hint.
        label->ensurePolished();
        return label;
    };
    const auto plainAs = [](const StyledLabel& styled) {
        auto plain = std::make_unique<QLabel>(styled.text());
        plain->setStyleSheet(styled.styleSheet());
        plain->setFont(styled.font());
        plain->setWordWrap(true);
        plain->setTextFormat(Qt::PlainText);
        plain->setTextInteractionFlags(styled.textInteractionFlags());
        plain->ensurePolished();
        return plain;
    };
    const auto compare = [&](StyledLabel& kept, const QString& text, const QFont& font, const QString& sheet,
                             const std::string& what) {
        const auto plain = plainAs(kept);
        for (const int width : widths) {
            const int expected = fresh(text, font, sheet)->heightForWidth(width);
            EXPECT_EQ(kept.heightForWidth(width), expected) << what << " at " << width;
            EXPECT_EQ(plain->heightForWidth(width), expected) << what << " at " << width << " (QLabel)";
        }
        const auto once = fresh(text, font, sheet);
        EXPECT_EQ(kept.sizeHint(), once->sizeHint()) << what;
        EXPECT_EQ(kept.minimumSizeHint(), once->minimumSizeHint()) << what;
        EXPECT_EQ(kept.sizeHint(), plain->sizeHint()) << what << " (QLabel)";
        EXPECT_EQ(kept.minimumSizeHint(), plain->minimumSizeHint()) << what << " (QLabel)";
    };
    for (std::size_t t = 0; t < std::size(texts); ++t)
        for (std::size_t f = 0; f < std::size(fonts); ++f) {
            const std::string what = "text " + std::to_string(t) + ", font " + std::to_string(f);
            StyledLabel kept(texts[t], fonts[f]);
            kept.makeSelectable();
            compare(kept, texts[t], fonts[f], {}, what);
            const QString other = texts[(t + 1) % std::size(texts)];
            kept.setText(other);
            compare(kept, other, fonts[f], {}, what + ", text changed");
            const QFont font = fonts[(f + 1) % std::size(fonts)];
            kept.setFont(font);
            compare(kept, other, font, {}, what + ", font changed");
            const QString sheet = QStringLiteral("QLabel { font-size: 23px; }");
            kept.setStyleSheet(sheet);
            compare(kept, other, font, sheet, what + ", style changed");
        }
}

// A QLabel set up as a selectable label sets up the text it draws: its font,
// wrapping, plain text, interaction and palette.
void setUpAs(QLabel& plain, const StyledLabel& styled)
{
    plain.setFont(styled.font());
    plain.setWordWrap(true);
    plain.setTextFormat(Qt::PlainText);
    plain.setTextInteractionFlags(styled.textInteractionFlags());
    plain.setPalette(styled.palette());
}

// After each resize a selectable label draws what a plain QLabel set up the
// same way draws, and a double click still selects a word.
TEST_F(TWViewPartsTest, SelectableStyledLabelsDrawAsQLabelAfterEveryResize)
{
    const QString text = QStringLiteral("\u201C\u202Dg\u0456thub\u202C\u201D looks like ASCII but is not: U+0456 "
                                        "CYRILLIC SMALL LETTER BYELORUSSIAN-UKRAINIAN I\n服务器资源超过阈值时提醒你。")
                             .repeated(3);
    StyledLabel styled(text, TextStyle::callout);
    styled.makeSelectable();
    QLabel plain(text);
    setUpAs(plain, styled);
    for (const int width : {420, 180, 300}) {
        styled.resize(width, styled.heightForWidth(width));
        plain.resize(width, plain.heightForWidth(width));
        ASSERT_EQ(styled.size(), plain.size()) << width;
        EXPECT_TRUE(styled.grab().toImage() == plain.grab().toImage()) << "drawn differently at " << width;
    }
    styled.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&styled));
    styled.resize(260, styled.heightForWidth(260));
    QTest::mouseDClick(&styled, Qt::LeftButton, {}, QPoint(40, styled.fontMetrics().height() / 2));
    EXPECT_TRUE(styled.hasSelectedText());
}

// A selectable label draws the text it measured without laying it out again
// while nothing is selected; whatever state it is in, it draws what QLabel
// set up the same way draws: taller than its text under each vertical
// alignment, with a selection and after it is cleared, after its text
// changed since its last paint, disabled.
TEST_F(TWViewPartsTest, SelectableStyledLabelsDrawAsQLabelInEveryState)
{
    // A list that wraps, and one line in a monospaced font that a wide
    // label lays out on one line (an identifier).
    const std::pair<QString, QFont> texts[] = {
        {QStringLiteral("rm -rf /var/tmp/old-logs \uFF1B cd /srv/app \u05E9\u05DC\u05D5\u05DD "
                        "\u65E5\u672C\u8A9E U+FF1B FULLWIDTH SEMICOLON 第 1 行第 26 列\n")
             .repeated(4),
         TWFont::style(TextStyle::caption)},
        {QStringLiteral("linux:0b9b7c8e-3d53-4c1a-9e43-2f1b5e7d9a01"),
         TWFont::style(TextStyle::caption, TWFont::defaultWeight(TextStyle::caption), FontDesign::monospaced)},
    };
    struct State {
        const char* name;
        int extraHeight;
        std::function<void(QLabel&)> apply;
    };
    const State states[] = {
        {"its own height", 0, [](QLabel&) {}},
        {"taller, centred", 37, [](QLabel&) {}},
        {"taller, at the top", 37, [](QLabel& l) { l.setAlignment(Qt::AlignLeft | Qt::AlignTop); }},
        {"taller, at the bottom", 37, [](QLabel& l) { l.setAlignment(Qt::AlignRight | Qt::AlignBottom); }},
        {"selected", 0, [](QLabel& l) { l.setSelection(5, 40); }},
        {"selection cleared", 0, [](QLabel& l) {
             l.setSelection(5, 40);
             l.grab();
             l.setSelection(0, 0);
         }},
        {"text changed", 0, [](QLabel& l) {
             l.grab();
             l.setText(l.text().left(90));
         }},
        {"disabled", 0, [](QLabel& l) { l.setEnabled(false); }},
    };
    for (const auto& [text, font] : texts)
    for (const State& state : states)
        for (const int width : {430, 170}) {
            StyledLabel styled(text, font, TW::warning());
            styled.makeSelectable();
            QLabel plain(text);
            setUpAs(plain, styled);
            // Measured as a layout measures it: its preferred and least
            // sizes first, then its height at the width it gets.
            styled.minimumSizeHint();
            plain.minimumSizeHint();
            for (QLabel* label : {static_cast<QLabel*>(&styled), &plain})
                label->resize(width, label->heightForWidth(width));
            state.apply(styled);
            state.apply(plain);
            for (QLabel* label : {static_cast<QLabel*>(&styled), &plain})
                label->resize(width, label->heightForWidth(width) + state.extraHeight);
            const std::string what =
                std::string(state.name) + " at " + std::to_string(width) + ", text of " + std::to_string(text.size());
            ASSERT_EQ(styled.size(), plain.size()) << what;
            EXPECT_EQ(styled.hasSelectedText(), plain.hasSelectedText()) << what;
            EXPECT_TRUE(styled.grab().toImage() == plain.grab().toImage()) << "drawn differently, " << what;
        }
}

// --- Kept glyphs ----------------------------------------------------------------

// A document that keeps its paragraphs' glyphs draws what one that does not
// draws, at every width and after every edit (a paragraph's kept glyphs are
// never those of its text before the edit), and every paragraph it gets,
// however it gets it, keeps its glyphs from then on.
TEST_F(TWViewPartsTest, DocumentsKeepingTheirGlyphsDrawAsAnyDocumentAfterEveryEdit)
{
    const QString text = QStringLiteral("echo \u05E9\u05DC\u05D5\u05DD \u0645\u0631\u062D\u0628\u0627 > /tmp/x\n"
                                        "ls /data/\u65E5\u672C\u8A9E/\uD55C\uAD6D\uC5B4 g\u0456thub.com\n"
                                        "printf '%s' \u041F\u0440\u0438\u0432\u0435\u0442\u3000\u4E16\u754C");
    struct Edit {
        const char* name;
        std::function<void(QTextDocument&)> apply;
    };
    const Edit edits[] = {
        {"as made", [](QTextDocument&) {}},
        {"text set anew", [](QTextDocument& d) { d.setPlainText(QStringLiteral("cat /etc/\u914D\u7F6E\nuname -a")); }},
        {"typed into a line", [](QTextDocument& d) {
             QTextCursor cursor(d.findBlockByNumber(1));
             cursor.movePosition(QTextCursor::Right, QTextCursor::MoveAnchor, 3);
             cursor.insertText(QStringLiteral("WWWW\u00A0\u0627\u0644"));
         }},
        {"line split", [](QTextDocument& d) {
             QTextCursor cursor(d.findBlockByNumber(0));
             cursor.movePosition(QTextCursor::Right, QTextCursor::MoveAnchor, 5);
             cursor.insertBlock();
         }},
        {"line removed", [](QTextDocument& d) {
             QTextCursor cursor(d.findBlockByNumber(1));
             cursor.select(QTextCursor::BlockUnderCursor);
             cursor.removeSelectedText();
         }},
        {"larger font", [](QTextDocument& d) { d.setDefaultFont(TWFont::style(TextStyle::title2)); }},
    };
    const auto draw = [](QTextDocument& document, int width) {
        document.setTextWidth(width);
        QImage image(QSize(width, int(std::ceil(document.size().height()))), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        QPainter painter(&image);
        document.drawContents(&painter);
        return image;
    };
    for (const Edit& edit : edits) {
        QTextDocument kept;
        QTextDocument plain;
        for (QTextDocument* document : {&kept, &plain}) {
            document->setDefaultFont(TWFont::style(TextStyle::callout));
            document->setPlainText(text);
        }
        keepShapedGlyphs(&kept);
        keepShapedGlyphs(&kept);
        // Drawn once before the edit, so that glyphs are kept to go stale.
        for (const int width : {420, 90})
            ASSERT_TRUE(draw(kept, width) == draw(plain, width)) << "before the edit, at " << width;
        edit.apply(kept);
        edit.apply(plain);
        for (const int width : {90, 420, 150})
            EXPECT_TRUE(draw(kept, width) == draw(plain, width)) << edit.name << ", at " << width;
        for (QTextBlock block = kept.begin(); block.isValid(); block = block.next())
            EXPECT_TRUE(block.layout()->cacheEnabled()) << edit.name << ", line " << block.blockNumber();
        for (QTextBlock block = plain.begin(); block.isValid(); block = block.next())
            EXPECT_FALSE(block.layout()->cacheEnabled()) << "the comparison keeps glyphs itself";
    }
}

} // namespace
} // namespace tw
