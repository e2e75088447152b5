#include "design/DesktopAppearance.h"
#include "design/SymbolImage.h"
#include "design/TWFont.h"
#include "design/views/ContentUnavailableView.h"
#include "design/views/DesktopChrome.h"
#include "design/views/TWArcGauge.h"
#include "design/views/TWDataViews.h"
#include "design/views/TWEffect.h"
#include "design/views/TWLiveDot.h"
#include "design/views/TWRing.h"
#include "design/views/TWMenuButton.h"
#include "design/views/TWSparkline.h"
#include "design/views/TWTextControls.h"
#include "design/views/TWTintedSymbol.h"
#include "design/views/ThinScrollBarStyle.h"
#include "support/RenderSupport.h"
#include "support/TestSupport.h"
#include "design/DesignTestSupport.h"

#include <QAction>
#include <QLocale>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QThreadPool>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <string_view>
#include <optional>

using namespace tw;

namespace {

// A desktop appearance of the test's own, pinned to light, optionally with
// reduce motion on.
class AppearanceFixture : public ::testing::Test {
protected:
    void reduceMotion(bool on) { appearance_->setReduceMotionOverride(on); }

    test::ScopedAppearance appearance_{ColorScheme::light};
};

int paintedPixels(QWidget& widget)
{
    QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            count += qAlpha(image.pixel(x, y)) > 0;
    return count;
}

} // namespace

using ViewsTest = AppearanceFixture;

TEST_F(ViewsTest, SegmentedPickerChoosesByClickAndIgnoresUnknownSelection)
{
    TWSegmented picker({QVariant(1), QVariant(7), QVariant(30)},
                       [](const QVariant& v) { return QStringLiteral("%1 天").arg(v.toInt()); }, {.compact = true});
    picker.resize(240, picker.sizeHint().height());
    picker.show();
    picker.setSelection(QVariant(7));
    EXPECT_EQ(picker.selectedIndex(), 1);
    QSignalSpy chosen(&picker, &TWSegmented::selectionChosen);
    const auto rects = picker.segmentRects();
    ASSERT_EQ(rects.size(), 3u);
    // Equal widths at regular text sizes.
    EXPECT_NEAR(rects[0].width(), rects[2].width(), 1e-9);
    QTest::mouseClick(&picker, Qt::LeftButton, {}, rects[2].center().toPoint());
    ASSERT_EQ(chosen.count(), 1);
    EXPECT_EQ(chosen.takeFirst().at(0).toInt(), 30);
    EXPECT_EQ(picker.selectedIndex(), 2);
    // Clicking the selected segment again sets the same value.
    QTest::mouseClick(&picker, Qt::LeftButton, {}, rects[2].center().toPoint());
    ASSERT_EQ(chosen.count(), 1);
    EXPECT_EQ(chosen.takeFirst().at(0).toInt(), 30);
    picker.setSelection(QVariant(365));
    EXPECT_FALSE(picker.selectedIndex().has_value());
    // At accessibility sizes segments keep their natural widths.
    picker.setAccessibilityTextSize(true);
    const auto natural = picker.segmentRects();
    EXPECT_LT(natural[0].width(), natural[2].width());
    // Minimum heights: compact 28 + 6, regular 32 + 6.
    EXPECT_GE(picker.sizeHint().height(), 34);
    TWSegmented regular({}, [](const QVariant&) { return QString(); }, {.compact = false});
    EXPECT_GE(regular.sizeHint().height(), 38);
    EXPECT_TRUE(regular.segmentRects().empty());
}

TEST_F(ViewsTest, SegmentedPickerDrawsSymbolsBeforeTitles)
{
    const QVariantList options{QStringLiteral("Linux"), QStringLiteral("PVE")};
    const auto title = [](const QVariant& v) { return v.toString(); };
    TWSegmented plain(options, title, {.compact = true});
    TWSegmented marked(options, title, {.compact = true});
    marked.setSymbols([](const QVariant& v) {
        return v.toString() == QLatin1String("Linux") ? QStringLiteral("terminal") : QString();
    });
    EXPECT_EQ(marked.symbol(options[0]), QStringLiteral("terminal"));
    EXPECT_TRUE(marked.symbol(options[1]).isEmpty());
    EXPECT_TRUE(plain.symbol(options[0]).isEmpty());
    // Segments share the widest one's width, which now holds a symbol too.
    EXPECT_GE(marked.sizeHint().width(), plain.sizeHint().width() + 2 * SymbolImage::boxSide(10));

    const QSize size(260, plain.sizeHint().height());
    plain.resize(size);
    marked.resize(size);
    const QImage a = plain.grab().toImage();
    const QImage b = marked.grab().toImage();
    ASSERT_EQ(a.size(), b.size());
    const auto rects = marked.segmentRects();
    ASSERT_EQ(rects.size(), 2u);
    const auto changed = [&](const QRectF& r) {
        int n = 0;
        const QRect area = r.toAlignedRect().intersected(a.rect());
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                n += a.pixel(x, y) != b.pixel(x, y);
        return n;
    };
    // The segment with a symbol is drawn differently, the other one alike.
    EXPECT_GT(changed(rects[0]), 20);
    EXPECT_EQ(changed(rects[1]), 0);
}

TEST_F(ViewsTest, UnavailableViewDrawsItsSymbolAboveTitleAndDescription)
{
    ContentUnavailableView view(QStringLiteral("终端会话不再可用"), QStringLiteral("terminal.badge.exclamationmark"),
                                QStringLiteral("请在主窗口的终端工作区重新打开会话。"));
    view.resize(540, 360);
    const QImage image = view.grab().toImage();
    const QRectF symbol = view.symbolRect();
    EXPECT_NEAR(symbol.center().x(), 270, 1);
    EXPECT_GT(symbol.top(), 24);
    const QRgb background = image.pixel(2, 2);
    const auto inked = [&](const QRectF& r) {
        int n = 0;
        const QRect area = r.toAlignedRect().intersected(image.rect());
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                n += image.pixel(x, y) != background;
        return n;
    };
    // The symbol, then text in the band below it; nothing above the symbol.
    EXPECT_GT(inked(symbol), int(symbol.width() * symbol.height() / 20));
    EXPECT_GT(inked(QRectF(0, symbol.bottom() + 1, 540, 60)), 100);
    EXPECT_EQ(inked(QRectF(0, 0, 540, symbol.top() - 1)), 0);

    // Without the symbol in the table the fallback is drawn instead: the
    // pictures differ.
    ContentUnavailableView missing(view.title(), QStringLiteral("no.such.symbol"), view.description());
    missing.resize(540, 360);
    EXPECT_NE(missing.grab().toImage(), image);
}

// A title longer than the view is wide (an error's own description) wraps
// onto more lines instead of being cut at the view's edge.
TEST_F(ViewsTest, UnavailableViewWrapsALongTitleInsteadOfCuttingIt)
{
    // The rows from the symbol's bottom down that hold any ink.
    const auto textExtent = [](const QString& title) {
        ContentUnavailableView view(title, QStringLiteral("shippingbox.and.arrow.backward"), QString());
        view.resize(540, 480);
        const QImage image = view.grab().toImage();
        const QRgb background = image.pixel(2, 2);
        int first = -1;
        int last = -1;
        for (int y = int(view.symbolRect().bottom()) + 2; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixel(x, y) != background) {
                    if (first < 0)
                        first = y;
                    last = y;
                    break;
                }
        return first < 0 ? 0 : last - first + 1;
    };
    const int oneLine = textExtent(QStringLiteral("Docker 权限不足"));
    const int wrapped = textExtent(QStringLiteral("Docker 权限不足，当前 SSH 用户无法直接访问 Docker daemon；未同意使用 SSH "
                                                  "登录密码，因此没有通过 sudo 重试。可在 Docker 页点「重新检测」授权 sudo。"));
    ASSERT_GT(oneLine, 0);
    EXPECT_GT(wrapped, 2 * oneLine) << "the long title was cut to one line";
}

// A readout whose figure grows from 5 % to 100 % gets the width it then
// needs in its dial, instead of keeping the narrow one it was placed at
// (where "100" was cut at both ends).
TEST_F(ViewsTest, AGaugeReadoutIsPlacedAgainWhenItsFigureGrows)
{
    TWArcGauge gauge(0.05, TW::Metric::cpu, 10, 52);
    auto* readout = new TWGaugeReadout(0.05, QStringLiteral("CPU"), 38);
    gauge.setCenter(readout);
    gauge.resize(178, 178);
    gauge.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&gauge));
    const int narrow = readout->width();
    gauge.setValue(1.0);
    readout->setValue(1.0);
    EXPECT_TRUE(test::waitUntil([&] { return readout->width() >= readout->sizeHint().width(); }, 2000))
        << readout->width() << " of " << readout->sizeHint().width();
    EXPECT_GT(readout->width(), narrow);
}

TEST_F(ViewsTest, UnavailableViewHintFollowsItsTexts)
{
    // The texts' advances are kept between hints: each text, and each
    // change of one, still gives the hint a view made with it has.
    const auto hintOf = [](const QString& title, const QString& description) {
        return ContentUnavailableView(title, QStringLiteral("square.stack.3d.up"), description).sizeHint();
    };
    const QString title = QStringLiteral("没有数据");
    ContentUnavailableView view(title, QStringLiteral("square.stack.3d.up"), QStringLiteral("短"));
    const QSize narrow = view.sizeHint();
    EXPECT_EQ(view.sizeHint(), narrow);
    view.setDescription(QStringLiteral("集群已完成刷新，但没有返回节点或实例资源。"));
    const QSize wide = view.sizeHint();
    EXPECT_GT(wide.width(), narrow.width());
    EXPECT_EQ(wide, hintOf(title, view.description()));
    view.setDescription(QStringLiteral("短"));
    EXPECT_EQ(view.sizeHint(), narrow);
    // A longer title widens it; the description counts up to its cap.
    EXPECT_GT(hintOf(QStringLiteral("没有数据也没有节点也没有实例也没有任何资源"), QStringLiteral("短")).width(),
              narrow.width());
    EXPECT_EQ(hintOf(title, QString(400, QLatin1Char('x'))).width(), hintOf(title, QString(800, QLatin1Char('x'))).width());
}

TEST_F(ViewsTest, TextControlsFollowTheirRules)
{
    TWSectionHeader header(QStringLiteral("进程"));
    EXPECT_TRUE(header.countText().isEmpty());
    header.setCount(0);
    EXPECT_EQ(header.countText(), QStringLiteral("0"));
    header.setCount(12345);
    EXPECT_EQ(header.countText(), QStringLiteral("12345"));

    TWEyebrow plain(QStringLiteral("CPU"), {.symbol = QStringLiteral("cpu")});
    EXPECT_EQ(plain.symbolColor(), TW::inkSecondary());
    TWEyebrow onDark(QStringLiteral("CPU"), {.symbol = QStringLiteral("cpu"), .onDark = true});
    EXPECT_EQ(onDark.symbolColor(), TW::inkSecondaryOnDark());
    TWEyebrow tinted(QStringLiteral("CPU"), {.symbol = QStringLiteral("cpu"), .tint = TW::accent()});
    EXPECT_EQ(tinted.symbolColor(), TW::accent());

    TWValueText value(QStringLiteral("42"), 46, QFont::Bold, {.unit = QStringLiteral("")});
    EXPECT_FALSE(value.showsUnit());
    EXPECT_DOUBLE_EQ(value.tracking(), -1.15);
    EXPECT_DOUBLE_EQ(value.unitSize(), 19.32);
    TWValueText small(QStringLiteral("3"), 20, QFont::Bold, {.unit = QStringLiteral("GB")});
    EXPECT_TRUE(small.showsUnit());
    EXPECT_DOUBLE_EQ(small.unitSize(), 11);
    EXPECT_GT(small.sizeHint().width(), TWValueText(QStringLiteral("3"), 20, QFont::Bold).sizeHint().width());

    // With reduce motion on a changed value switches at once.
    reduceMotion(true);
    value.setValue(QStringLiteral("43"), 43);
    EXPECT_EQ(value.value(), QStringLiteral("43"));

    // Only a figure on screen rolls to a new value; one not shown yet takes
    // it at once (a page filled before it appears shows no half-rolled digits).
    reduceMotion(false);
    TWValueText figure(QStringLiteral("—"), 20, QFont::DemiBold);
    figure.setValue(QStringLiteral("5"), 5);
    EXPECT_FALSE(figure.isRolling());
    figure.show();
    figure.setValue(QStringLiteral("6"), 6);
    EXPECT_TRUE(figure.isRolling());
    EXPECT_EQ(figure.value(), QStringLiteral("6"));

    TWLegendRow outlined(std::nullopt, QStringLiteral("空闲"), QStringLiteral("2 GB"));
    outlined.resize(outlined.sizeHint());
    EXPECT_GT(paintedPixels(outlined), 0);
}

TEST_F(ViewsTest, MotionRespectsReduceMotion)
{
    reduceMotion(true);
    TWArcGauge gauge(0.5, TW::Metric::cpu, 10, 48, {.style = TWArcGaugeStyle::solid});
    EXPECT_DOUBLE_EQ(gauge.shownFraction(), 0.5) << "shows its value from the first frame";
    TWRing ring(0.25, TW::Metric::memory, 8);
    EXPECT_DOUBLE_EQ(ring.shownFraction(), 0.25);
    TWStackedBar bar({{QStringLiteral("已用"), 0.5, QStringLiteral("4 GB"), TW::color(TW::Metric::memory)}}, std::nullopt, 10);
    EXPECT_DOUBLE_EQ(bar.segmentWidths(200)[0], 97);
    TWMirrorHistogram histogram({1.0}, {1.0}, 40, 2, 6, {.scale = HistogramScale::linear});
    EXPECT_DOUBLE_EQ(histogram.verticalScale(), 1);
    TWLiveDot dot(TW::positive(), 9, {.pulses = true});
    dot.show();
    EXPECT_FALSE(dot.isRippling());

    reduceMotion(false);
    TWArcGauge later(0.5, TW::Metric::cpu, 10, 48, {.style = TWArcGaugeStyle::ticks});
    EXPECT_DOUBLE_EQ(later.shownFraction(), 0) << "empty until the appearance step";
    later.show();
    EXPECT_TRUE(test::waitUntil([&] { return later.shownFraction() == 0.5; }, 2000)) << later.shownFraction();
    TWArcGauge absent(std::nullopt, TW::Metric::cpu, 10, 48, {.style = TWArcGaugeStyle::ticks});
    absent.show();
    EXPECT_TRUE(test::holdsFor([&] { return absent.shownFraction() == 0; }, 80)) << absent.shownFraction();
    TWStackedBar growing({{QStringLiteral("已用"), 0.5, QStringLiteral("4 GB"), TW::color(TW::Metric::memory)}}, std::nullopt, 10);
    EXPECT_DOUBLE_EQ(growing.segmentWidths(200)[0], 0) << "grows from zero width";
    EXPECT_EQ(growing.legendRowCount(), 1);
    TWLiveDot pulsing(TW::positive(), 9, {.pulses = true});
    pulsing.show();
    EXPECT_TRUE(pulsing.isRippling());

    EXPECT_DOUBLE_EQ(appearDelay(0), 0);
    EXPECT_NEAR(appearDelay(3), 0.135, 1e-12);
    EXPECT_NEAR(appearDelay(8), 0.36, 1e-12);
    EXPECT_NEAR(appearDelay(12), 0.36, 1e-12);
}

// A widget that counts how often it was painted.
class PaintCounter : public QWidget {
public:
    using QWidget::QWidget;
    int paints = 0;

protected:
    void paintEvent(QPaintEvent*) override
    {
        ++paints;
        QPainter(this).fillRect(rect(), Qt::darkCyan);
    }
};

// Counts the repaints a window asked for (one per frame of a motion).
class FrameCounter : public QObject {
public:
    int frames = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::UpdateRequest)
            ++frames;
        return false;
    }
};

TEST_F(ViewsTest, AnAppearanceRendersItsContentOnceNotEveryFrame)
{
    QWidget window;
    window.resize(200, 200);
    auto* tile = new QWidget(&window);
    tile->setGeometry(20, 20, 160, 160);
    auto* content = new PaintCounter(tile);
    content->setGeometry(10, 10, 140, 140);
    FrameCounter frames;
    window.installEventFilter(&frames);
    twAppear(tile, 2);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Halfway, the frames show the content faded over the window (a picture
    // rendered while the widget's updates are off comes out empty).
    auto* effect = qobject_cast<TWEffect*>(tile->graphicsEffect());
    ASSERT_NE(effect, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return effect->opacity() > 0.2 && effect->sourceRenderCount() > 0; }, 3000));
    ASSERT_LT(effect->opacity(), 1);
    const QColor halfway = window.grab().toImage().pixelColor(tile->geometry().center());
    EXPECT_LT(halfway.red() + 20, halfway.green()) << "the content's colour shows through the fade";
    EXPECT_TRUE(QTest::qWaitFor([&] { return !tile->graphicsEffect(); }, 3000)) << "the effect goes once settled";
    EXPECT_GE(frames.frames, 5) << "the motion ran over several frames";
    EXPECT_LE(content->paints, 3) << "painted for the motion's picture and once settled, not per frame";
    // Settled, a change of the content paints it again.
    const int before = content->paints;
    content->update();
    EXPECT_TRUE(QTest::qWaitFor([&] { return content->paints > before; }, 1000));
}

TEST_F(ViewsTest, AnAppearanceRepaintsItsOwnWayNotTheWidgetsBesideIt)
{
    // A page: a tile that slides in, and a card well below its way.
    QWidget window;
    window.resize(200, 420);
    auto* tile = new PaintCounter(&window);
    tile->setGeometry(20, 20, 160, 100);
    auto* card = new PaintCounter(&window);
    card->setGeometry(20, 260, 160, 100);
    FrameCounter frames;
    window.installEventFilter(&frames);
    twAppear(tile, 0);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_TRUE(QTest::qWaitFor([&] { return card->paints > 0; }, 2000));
    const int cardPaints = card->paints;
    const int framesBefore = frames.frames;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !tile->graphicsEffect(); }, 3000));
    EXPECT_GE(frames.frames - framesBefore, 5) << "the motion ran over several frames";
    // The effect's end may repaint the page once; its frames do not.
    EXPECT_LE(card->paints - cardPaints, 1) << "the card below was repainted for frames of the tile's motion";
    // Settled, the tile shows in its place (the slide left no trail above).
    const QImage shown = window.grab().toImage();
    EXPECT_EQ(shown.pixelColor(tile->geometry().center()), QColor(Qt::darkCyan));
    EXPECT_NE(shown.pixelColor(QPoint(100, tile->geometry().bottom() + 8)), QColor(Qt::darkCyan));
}

TEST_F(ViewsTest, AnAppearanceStartsWhenTheWidgetIsFirstPaintedNotWhenItIsShown)
{
    // A tile shown outside the window's visible area: shown, but not on
    // screen, so never painted.
    QWidget window;
    window.resize(200, 200);
    auto* tile = new PaintCounter(&window);
    tile->setGeometry(20, 400, 160, 100);
    twAppear(tile, 0);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_TRUE(tile->isVisible());
    const QPointer<TWEffect> effect = qobject_cast<TWEffect*>(tile->graphicsEffect());
    ASSERT_NE(effect, nullptr);
    // Well past the time the motion takes to get halfway.
    EXPECT_TRUE(test::holdsFor([&] { return effect && effect->opacity() == 0 && effect->offsetY() == 10; }, 400))
        << "the motion ran while the tile was off screen";
    EXPECT_EQ(tile->paints, 0);

    // Brought on screen, it fades in from there and settles in place.
    tile->move(20, 20);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !effect || effect->opacity() > 0; }, 3000))
        << "the motion did not start once the tile was on screen";
    EXPECT_TRUE(QTest::qWaitFor([&] { return !tile->graphicsEffect(); }, 3000)) << "the effect goes once settled";
    EXPECT_EQ(window.grab().toImage().pixelColor(tile->geometry().center()), QColor(Qt::darkCyan));
}

TEST_F(ViewsTest, TilesFadeInOnceAndPressFeedbackFollowsReduceMotion)
{
    QWidget tile;
    tile.resize(40, 40);
    twAppear(&tile, 0);
    auto* effect = TWEffect::of(&tile);
    EXPECT_DOUBLE_EQ(effect->opacity(), 0);
    EXPECT_DOUBLE_EQ(effect->offsetY(), 10);
    tile.show();
    EXPECT_TRUE(QTest::qWaitFor([&] { return effect->opacity() >= 0.999 && std::abs(effect->offsetY()) < 0.02; }, 2000));
    // Later appearances change nothing.
    tile.hide();
    tile.show();
    EXPECT_GE(effect->opacity(), 0.999);

    reduceMotion(true);
    QWidget still;
    twAppear(&still, 5);
    still.show();
    EXPECT_EQ(qobject_cast<TWEffect*>(still.graphicsEffect()), nullptr) << "in place from the first frame";

    TWContentButton card(new QWidget);
    card.resize(80, 60);
    applyPressFeedback(&card, pressStyle(0.985));
    card.show();
    QTest::mousePress(&card, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_TRUE(QTest::qWaitFor([&] { return TWEffect::of(&card)->darken() >= 0.025 - 1e-9; }, 1000));
    EXPECT_DOUBLE_EQ(TWEffect::of(&card)->scale(), 1) << "no scaling with reduce motion, but still darker";
    QTest::mouseRelease(&card, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_TRUE(QTest::qWaitFor([&] { return TWEffect::of(&card)->darken() <= 1e-9; }, 1000));

    reduceMotion(false);
    TWContentButton plain(new QWidget);
    plain.resize(80, 60);
    applyPressFeedback(&plain, desktopPressFeedback());
    plain.show();
    QTest::mousePress(&plain, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_TRUE(QTest::qWaitFor([&] { return std::abs(TWEffect::of(&plain)->opacity() - 0.82) < 0.005; }, 2000));
    EXPECT_NEAR(TWEffect::of(&plain)->scale(), 0.985, 0.001);
    QTest::mouseRelease(&plain, Qt::LeftButton, {}, QPoint(5, 5));
}

TEST_F(ViewsTest, PillButtonMeasuresAndRoles)
{
    TWPillButton compact(QStringLiteral("取消"), {.role = TWPillRole::secondary, .compact = true});
    EXPECT_GE(compact.sizeHint().height(), 32);
    EXPECT_DOUBLE_EQ(compact.horizontalPadding(), 12);
    TWPillButton regular(QStringLiteral("重试"), {.role = TWPillRole::primary, .compact = false});
    EXPECT_GE(regular.sizeHint().height(), 44);
    EXPECT_DOUBLE_EQ(regular.horizontalPadding(), 16);
    EXPECT_EQ(TWPillButton::colors(TWPillRole::primary).fill, TW::inkFill());
    EXPECT_FALSE(TWPillButton::colors(TWPillRole::primary).stroke.has_value());
    EXPECT_EQ(TWPillButton::colors(TWPillRole::destructive).fill, TW::critical().withOpacity(0.1));
    EXPECT_EQ(TWPillButton::colors(TWPillRole::onDark).stroke, TW::borderOnDark());
    reduceMotion(true);
    regular.show();
    QTest::mousePress(&regular, Qt::LeftButton, {}, regular.rect().center());
    EXPECT_TRUE(test::holdsFor([&] { return regular.currentScale() == 1; }, 30)) << "never scales with reduce motion";
    QTest::mouseRelease(&regular, Qt::LeftButton, {}, regular.rect().center());
}

TEST_F(ViewsTest, DesktopChromePieces)
{
    EXPECT_DOUBLE_EQ(DesktopMetricRing::lineWidthFor(40), 4);
    EXPECT_DOUBLE_EQ(DesktopMetricRing::lineWidthFor(100), 8.5);
    EXPECT_EQ(DesktopMetricRing::centerStyle(70), TextStyle::caption);
    EXPECT_EQ(DesktopMetricRing::centerStyle(71), TextStyle::title3);
    EXPECT_EQ(DesktopMetricRing::resolvedMetric(DesktopSystemColor::orange(), std::nullopt), TW::Metric::memory);
    EXPECT_EQ(DesktopMetricRing::resolvedMetric(DesktopSystemColor::purple(), std::nullopt), TW::Metric::disk);
    EXPECT_EQ(DesktopMetricRing::resolvedMetric(DesktopSystemColor::teal(), std::nullopt), TW::Metric::networkDown);
    EXPECT_EQ(DesktopMetricRing::resolvedMetric(DesktopSystemColor::green(), std::nullopt), TW::Metric::cpu);
    EXPECT_EQ(DesktopMetricRing::resolvedMetric(DesktopSystemColor::orange(), TW::Metric::swap), TW::Metric::swap);
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
    EXPECT_EQ(DesktopMetricRing::percentText(0.456), QStringLiteral("46%"));
    EXPECT_EQ(DesktopMetricRing::percentText(std::nullopt), QStringLiteral("\u2014"));
    EXPECT_EQ(DesktopMetricRing::accessibilityValue(std::nullopt), QStringLiteral("未采集"));
    DesktopMetricRing ring(0.456, DesktopSystemColor::orange(), 64);
    EXPECT_EQ(ring.centerText(), QStringLiteral("46%"));
    EXPECT_EQ(ring.accessibleDescription(), QStringLiteral("46%"));
    QLocale::setDefault(QLocale::system());

    EXPECT_EQ(desktopSurfaceFill(ColorScheme::dark, true), TW::surface().resolve(ColorScheme::dark));
    EXPECT_EQ(desktopSurfaceFill(ColorScheme::dark, true).alpha(), 255);
    EXPECT_EQ(desktopSurfaceFill(ColorScheme::light, true), QColor(255, 255, 255));
    EXPECT_NEAR(desktopSurfaceFill(ColorScheme::light, false).alphaF(), 0.8, 0.003);
    EXPECT_NE(desktopSurfaceFill(ColorScheme::dark, false), desktopSurfaceFill(ColorScheme::dark, true));
}

TEST(WindowMinimumSizeTest, EnforcedGeometry)
{
    const QMargins frame(0, 28, 0, 0);
    const QRect screen(0, 0, 1440, 900);
    struct Case {
        QSize minimum;
        QRect content;
        std::optional<QRect> expected;
    };
    const Case cases[] = {
        {{800, 600}, {100, 128, 900, 700}, std::nullopt},
        {{800, 600}, {100, 128, 800, 600}, std::nullopt},
        {{800, 600}, {100, 128, 700, 550}, QRect(100, 128, 800, 600)},
        {{800, 600}, {100, 128, 800, 599}, QRect(100, 128, 800, 600)},
        // Pushed back inside the visible area.
        {{800, 600}, {1000, 400, 700, 550}, QRect(640, 300, 800, 600)},
        // A minimum larger than the screen's area: the area, frame included.
        {{2000, 1200}, {100, 128, 700, 550}, QRect(0, 28, 1440, 872)},
        {{2000, 600}, {100, 128, 700, 550}, QRect(0, 128, 1440, 600)},
        // A window larger than its minimum is left as it is.
        {{800, 600}, {100, 128, 1600, 700}, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DesktopWindowMinimumSize::enforcedGeometry(c.minimum, c.content, frame, screen), c.expected)
            << c.content.x() << "," << c.content.y();
}

TEST_F(ViewsTest, AWindowIsFittedWholeIntoTheScreensAvailableArea)
{
    // A screen of 1000 points with a 28-point panel on top; a title bar of
    // 37 points and 1-point borders.
    const QRect area(0, 28, 1600, 972);
    const QMargins frame(1, 37, 1, 1);
    struct Case {
        const char* name;
        QRect content;
        QSize minimum;
        QRect expected;
    };
    const std::vector<Case> cases = {
        {"fits: unchanged", {200, 100, 900, 680}, {780, 560}, {200, 100, 900, 680}},
        {"its bottom below the area: moved up", {200, 320, 900, 680}, {780, 560}, {200, 319, 900, 680}},
        {"taller than the area: made lower, at the top", {200, 65, 900, 1000}, {780, 560}, {200, 65, 900, 934}},
        {"left of the screen: moved right", {-50, 100, 900, 680}, {780, 560}, {1, 100, 900, 680}},
        {"never below its minimum: its top-left on screen", {0, 0, 900, 1000}, {780, 960}, {1, 65, 900, 960}},
    };
    for (const Case& c : cases) {
        const QRect fitted = DesktopWindowScreenFit::fitted(c.content, frame, c.minimum, area);
        EXPECT_EQ(fitted, c.expected) << c.name;
        if (c.minimum.height() + frame.top() + frame.bottom() <= area.height()) {
            EXPECT_TRUE(area.contains(fitted.marginsAdded(frame))) << c.name;
        }
    }
}

TEST_F(ViewsTest, WindowMinimumSizeGrowsASmallWindowOncePerTurn)
{
    QWidget window;
    window.resize(300, 200);
    window.show();
    DesktopWindowMinimumSize probe(&window, QSize(400, 260));
    EXPECT_TRUE(probe.isScheduled());
    probe.setMinimum(QSize(400, 260));
    probe.setMinimum(QSize(400, 280));
    EXPECT_TRUE(test::waitUntil([&] { return !probe.isScheduled(); }, 2000));
    EXPECT_GE(window.width(), 400);
    EXPECT_GE(window.height(), 280);
    EXPECT_EQ(window.minimumSize(), QSize(400, 280));

    // A minimum the screen has no room for is taken down to its area.
    const QRect area = window.screen()->availableGeometry();
    probe.setMinimum(area.size() + QSize(500, 300));
    EXPECT_TRUE(test::waitUntil([&] { return !probe.isScheduled(); }, 2000));
    const QRect frame = window.frameGeometry();
    EXPECT_TRUE(area.contains(frame)) << frame.width() << "x" << frame.height();
    EXPECT_LE(window.minimumSize().width(), area.width());
    EXPECT_LE(window.minimumSize().height(), area.height());
}

TEST_F(ViewsTest, ToolbarSearchFieldBindsTextAndSubmits)
{
    DesktopToolbarSearchField field(QString(), QStringLiteral("搜索"));
    EXPECT_EQ(field.accessibleName(), QStringLiteral("全局搜索"));
    EXPECT_EQ(field.accessibleDescription(), QStringLiteral("搜索服务器、实例、VMID 或节点"));
    QSignalSpy edited(&field, &QLineEdit::textEdited);
    QSignalSpy submitted(&field, &DesktopToolbarSearchField::submitted);
    field.show();
    QTest::keyClicks(&field, QStringLiteral("pve"));
    EXPECT_EQ(edited.count(), 3);
    QTest::keyClick(&field, Qt::Key_Return);
    ASSERT_EQ(submitted.count(), 1);
    EXPECT_EQ(submitted.takeFirst().at(0).toString(), QStringLiteral("pve"));
    field.setCursorPosition(1);
    field.setBoundText(QStringLiteral("pve"));
    EXPECT_EQ(field.cursorPosition(), 1) << "an equal text leaves the caret alone";
    field.setBoundText(QStringLiteral("node1"));
    EXPECT_EQ(field.text(), QStringLiteral("node1"));
    EXPECT_EQ(edited.count(), 3) << "programmatic changes are not edits";
}

TEST_F(ViewsTest, ScrollBridgeStylesEveryScrollViewOncePerPass)
{
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* outer = new QScrollArea;
    auto* inner = new QPlainTextEdit;
    outer->setWidget(inner);
    layout->addWidget(outer);
    window.show();
    auto* bridge = new DesktopScrollAppearanceBridge(&window);
    bridge->scheduleUpdate();
    bridge->scheduleUpdate();
    EXPECT_TRUE(test::waitUntil([&] { return bridge->passCount() >= 1; }, 2000));
    const int passes = bridge->passCount();
    EXPECT_GE(passes, 1);
    EXPECT_TRUE(bridge->isConfigured(outer));
    EXPECT_TRUE(bridge->isConfigured(inner)) << "a scroll view inside another is styled too";
    EXPECT_TRUE(ThinScrollBarStyle::lookOf(inner->verticalScrollBar()));
    // Drawn by the one thin style, not by a style sheet of its own.
    EXPECT_EQ(inner->verticalScrollBar()->style(), ThinScrollBarStyle::instance());
    EXPECT_TRUE(inner->verticalScrollBar()->styleSheet().isEmpty());
    EXPECT_EQ(ThinScrollBarStyle::lookOf(inner->verticalScrollBar())->handle,
              TW::inkTertiary().resolve(ColorScheme::light));
    EXPECT_EQ(ThinScrollBarStyle::lookOf(outer->horizontalScrollBar())->handleHover,
              TW::inkSecondary().resolve(ColorScheme::light));
    // A new appearance recolours the bars already styled.
    appearance_->setSystemColorSchemeOverride(ColorScheme::dark);
    EXPECT_TRUE(test::waitUntil(
        [&] {
            return ThinScrollBarStyle::lookOf(inner->verticalScrollBar())->handle
                   == TW::inkTertiary().resolve(ColorScheme::dark);
        },
        2000));
    appearance_->setSystemColorSchemeOverride(ColorScheme::light);
    // A later scroll view is styled as it comes on screen.
    auto* later = new QPlainTextEdit;
    layout->addWidget(later);
    EXPECT_TRUE(test::waitUntil([&] { return bridge->isConfigured(later); }, 2000));
    // Several triggers in one turn make one pass.
    const int before = bridge->passCount();
    bridge->scheduleUpdate();
    bridge->scheduleUpdate();
    ASSERT_TRUE(test::waitUntil([&] { return bridge->passCount() > before; }, 2000));
    EXPECT_TRUE(test::holdsFor([&] { return bridge->passCount() == before + 1; }, 20)) << "two passes for one turn";
}

// Styling makes every bar show only when needed, except on an axis where
// the view itself shows none: that one stays without a bar, through an
// appearance change that styles the view again.
TEST_F(ViewsTest, ScrollBridgeKeepsAnAxisAViewShowsNoBarOn)
{
    struct Case {
        const char* name;
        Qt::ScrollBarPolicy horizontal, vertical;
        Qt::ScrollBarPolicy horizontalAfter, verticalAfter;
    };
    const Case cases[] = {
        {"none on either axis", Qt::ScrollBarAlwaysOff, Qt::ScrollBarAlwaysOff, Qt::ScrollBarAlwaysOff,
         Qt::ScrollBarAlwaysOff},
        {"none sideways", Qt::ScrollBarAlwaysOff, Qt::ScrollBarAsNeeded, Qt::ScrollBarAlwaysOff,
         Qt::ScrollBarAsNeeded},
        {"none downwards, always sideways", Qt::ScrollBarAlwaysOn, Qt::ScrollBarAlwaysOff, Qt::ScrollBarAsNeeded,
         Qt::ScrollBarAlwaysOff},
        {"always on both", Qt::ScrollBarAlwaysOn, Qt::ScrollBarAlwaysOn, Qt::ScrollBarAsNeeded,
         Qt::ScrollBarAsNeeded},
    };
    QWidget window;
    window.resize(400, 300);
    auto* layout = new QVBoxLayout(&window);
    std::vector<QPlainTextEdit*> views;
    for (const Case& c : cases) {
        auto* view = new QPlainTextEdit;
        // More than fits on both axes: a bar that may show does.
        view->setLineWrapMode(QPlainTextEdit::NoWrap);
        view->setPlainText(QString(QString(300, u'x') + u'\n').repeated(100));
        view->setHorizontalScrollBarPolicy(c.horizontal);
        view->setVerticalScrollBarPolicy(c.vertical);
        layout->addWidget(view);
        views.push_back(view);
    }
    window.show();
    auto* bridge = new DesktopScrollAppearanceBridge(&window);
    const auto styledIn = [&](ColorScheme scheme) {
        return std::all_of(views.begin(), views.end(), [&](QPlainTextEdit* view) {
            const auto look = ThinScrollBarStyle::lookOf(view->verticalScrollBar());
            return bridge->isConfigured(view) && look && look->handle == TW::inkTertiary().resolve(scheme);
        });
    };
    const auto expectPolicies = [&](const char* when) {
        for (size_t i = 0; i < views.size(); ++i) {
            SCOPED_TRACE(std::string(cases[i].name) + ", " + when);
            EXPECT_EQ(views[i]->horizontalScrollBarPolicy(), cases[i].horizontalAfter);
            EXPECT_EQ(views[i]->verticalScrollBarPolicy(), cases[i].verticalAfter);
            EXPECT_EQ(views[i]->horizontalScrollBar()->isVisible(), cases[i].horizontalAfter != Qt::ScrollBarAlwaysOff);
            EXPECT_EQ(views[i]->verticalScrollBar()->isVisible(), cases[i].verticalAfter != Qt::ScrollBarAlwaysOff);
        }
    };
    ASSERT_TRUE(test::waitUntil([&] { return styledIn(ColorScheme::light); }, 2000));
    QCoreApplication::processEvents();
    expectPolicies("styled");
    appearance_->setSystemColorSchemeOverride(ColorScheme::dark);
    ASSERT_TRUE(test::waitUntil([&] { return styledIn(ColorScheme::dark); }, 2000));
    QCoreApplication::processEvents();
    expectPolicies("styled again");
    appearance_->setSystemColorSchemeOverride(ColorScheme::light);
}

// A scroll view that comes into a shown window deep inside a page has its
// scroll bars styled before its first paint, and the window's layout
// requests (a page laying itself out) walk none of its widgets; one that is
// destroyed is forgotten, and a window of its own is not styled.
TEST_F(ViewsTest, ScrollBridgeStylesANewScrollViewBeforeItsFirstPaintWithoutPassesOnLayout)
{
    QWidget window;
    window.resize(400, 300);
    auto* layout = new QVBoxLayout(&window);
    auto* page = new QWidget;
    auto* pageLayout = new QVBoxLayout(page);
    layout->addWidget(page);
    window.show();
    auto* bridge = new DesktopScrollAppearanceBridge(&window);
    ASSERT_TRUE(test::waitUntil([&] { return bridge->passCount() >= 1 && !bridge->isUpdateScheduled(); }, 2000));
    const int passes = bridge->passCount();

    // The styling seen at the new view's first paint.
    struct FirstPaint : QObject {
        QScrollBar* bar = nullptr;
        std::optional<bool> styled;
        bool eventFilter(QObject*, QEvent* event) override
        {
            if (event->type() == QEvent::Paint && !styled)
                styled = ThinScrollBarStyle::lookOf(bar).has_value();
            return false;
        }
    } firstPaint;
    auto* inner = new QWidget;
    auto* innerLayout = new QVBoxLayout(inner);
    auto* later = new QPlainTextEdit;
    later->setPlainText(QString(QStringLiteral("line\n")).repeated(200));
    firstPaint.bar = later->verticalScrollBar();
    later->viewport()->installEventFilter(&firstPaint);
    innerLayout->addWidget(later);
    pageLayout->addWidget(inner);
    ASSERT_TRUE(test::waitUntil([&] { return firstPaint.styled.has_value(); }, 2000));
    EXPECT_TRUE(*firstPaint.styled) << "painted before it was styled";
    EXPECT_TRUE(bridge->isConfigured(later));

    for (int i = 0; i < 3; ++i) {
        QCoreApplication::postEvent(&window, new QEvent(QEvent::LayoutRequest));
        QCoreApplication::processEvents();
    }
    EXPECT_TRUE(test::holdsFor([&] { return bridge->passCount() == passes; }, 30)) << "a pass after a layout request";

    // A destroyed view is forgotten: the next one (often at its address) is
    // styled as well.
    delete later;
    auto* again = new QPlainTextEdit;
    innerLayout->addWidget(again);
    EXPECT_TRUE(test::waitUntil([&] { return ThinScrollBarStyle::lookOf(again->verticalScrollBar()).has_value(); }, 2000));

    // A window of its own, without a parent, is not the bridge's.
    QPlainTextEdit elsewhere;
    elsewhere.show();
    QCoreApplication::processEvents();
    EXPECT_FALSE(bridge->isConfigured(&elsewhere));
    EXPECT_FALSE(ThinScrollBarStyle::lookOf(elsewhere.verticalScrollBar()));
}

// The menu button's choices: the check mark follows the chosen entry each
// time the menu opens, and an entry whose action rebuilds the menu (a picker
// whose entries change with its choice) finishes on a live action.
TEST_F(ViewsTest, MenuButtonChecksTheChosenEntryAndSurvivesARebuildFromItsOwnAction)
{
    TWMenuButton button(QStringLiteral("范围"), {.role = TWPillRole::secondary, .compact = true});
    int chosen = 0;
    std::vector<QString> ran;
    std::function<void()> rebuild;
    rebuild = [&] {
        button.clear();
        for (int i = 0; i < 3; ++i) {
            button.addChoice(QStringLiteral("entry %1").arg(i), i == 2 ? QStringLiteral("cpu") : QString(),
                             [&chosen, i] { return chosen == i; },
                             [&, i] {
                                 chosen = i;
                                 rebuild();
                                 ran.push_back(QStringLiteral("entry %1").arg(i));
                             });
        }
    };
    rebuild();
    QList<QAction*> items = button.items();
    ASSERT_EQ(items.size(), 3);
    EXPECT_TRUE(button.showsChosen(items[0]));
    EXPECT_FALSE(items[0]->icon().isNull()) << "the check mark";
    EXPECT_TRUE(items[1]->icon().isNull()) << "no symbol of its own";
    EXPECT_FALSE(items[2]->icon().isNull()) << "its own symbol";

    items[2]->trigger();
    EXPECT_EQ(ran, std::vector<QString>{QStringLiteral("entry 2")});
    items = button.items();
    ASSERT_EQ(items.size(), 3) << "the old entries left the menu at once";
    Q_EMIT button.menu()->aboutToShow();
    EXPECT_TRUE(button.showsChosen(items[2]));
    EXPECT_FALSE(button.showsChosen(items[0]));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(button.menu()->actions().size(), 3);

    // A plain entry runs its action; a click opens the menu below the button.
    bool plain = false;
    button.addSeparator();
    button.addItem(QStringLiteral("plain"), [&] { plain = true; });
    EXPECT_EQ(button.items().size(), 4) << "separators are no entries";
    button.items().back()->trigger();
    EXPECT_TRUE(plain);
    button.show();
    EXPECT_EQ(button.menuPosition(), button.mapToGlobal(QPoint(0, button.height() + 4)));
    button.click();
    EXPECT_TRUE(button.menu()->isVisible());
    button.menu()->close();
}

TEST(SymbolImageTest, TableCoversTheNamesViewsUseAndTints)
{
    // A sample of the names the application's views ask for.
    for (const char* name : {"cpu", "memorychip", "internaldrive", "network", "terminal", "gearshape.2", "folder",
                             "stethoscope", "shippingbox", "square.stack.3d.up", "server.rack", "tray", "nosign",
                             "network.slash", "lock.trianglebadge.exclamationmark", "exclamationmark.triangle",
                             "arrow.triangle.2.circlepath", "waveform.path.ecg", "checkmark.circle.fill",
                             "clock.badge.exclamationmark", "circle.dotted", "key", "lock.open",
                             "checkmark.shield.trianglebadge.exclamationmark", "magnifyingglass", "4.circle"})
        EXPECT_TRUE(SymbolImage::exists(QString::fromLatin1(name))) << name;
    EXPECT_GE(SymbolImage::names().size(), 140);
    EXPECT_FALSE(SymbolImage::exists(QStringLiteral("no.such.symbol")));

    // Drawn pixels carry the tint; the fallback draws something visible.
    const QColor tint(0x4D, 0x6B, 0xFE);
    for (const QString& name : {QStringLiteral("cpu"), QStringLiteral("no.such.symbol")}) {
        const QImage image = SymbolImage::pixmap(name, 24, tint, 1).toImage().convertToFormat(QImage::Format_ARGB32);
        int opaque = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QRgb px = image.pixel(x, y);
                if (qAlpha(px) > 200) {
                    ++opaque;
                    EXPECT_NEAR(qRed(px), tint.red(), 2);
                    EXPECT_NEAR(qBlue(px), tint.blue(), 2);
                }
            }
        }
        EXPECT_GT(opaque, 10) << name.toStdString();
    }
}

TEST(SymbolImageTest, PicturesOfTheSamePixelSizeKeepTheirScaleAndDesign)
{
    // 18 points at twice the density and 36 points at single density are both
    // 36 pixels wide; the first uses the small design, the second the regular one.
    const QColor tint(0x16, 0x18, 0x1C);
    const QString name = QStringLiteral("magnifyingglass");
    const QPixmap dense = SymbolImage::pixmap(name, 18, tint, 2);
    const QPixmap plain = SymbolImage::pixmap(name, 36, tint, 1);
    EXPECT_DOUBLE_EQ(dense.devicePixelRatio(), 2);
    EXPECT_EQ(dense.deviceIndependentSize(), QSizeF(18, 18));
    EXPECT_DOUBLE_EQ(plain.devicePixelRatio(), 1);
    EXPECT_EQ(plain.deviceIndependentSize(), QSizeF(36, 36));
    EXPECT_NE(dense.toImage(), plain.toImage()) << "the small design is drawn only for small sizes";
}

TEST_F(ViewsTest, SurfaceShadowsFollowTheAppearance)
{
    // The hero card casts its shadows only in the light appearance; the card
    // casts a tighter one in the dark.
    TWHeroSurface hero(26, TW::positive(), {.padding = 16});
    TWSurface card(22, TW::card(), {.padding = 16});
    for (QWidget* surface : {static_cast<QWidget*>(&hero), static_cast<QWidget*>(&card)}) {
        surface->resize(200, 120);
        surface->show();
    }
    const QRectF heroLight = TWEffect::of(&hero)->boundingRect();
    const QRectF cardLight = TWEffect::of(&card)->boundingRect();
    EXPECT_GT(heroLight.height(), 120);

    appearance_->setSystemColorSchemeOverride(ColorScheme::dark);
    EXPECT_TRUE(test::waitUntil([&] { return TWEffect::of(&hero)->boundingRect().height() == 120; }, 2000))
        << "no shadow around the hero card in the dark";
    const QRectF cardDark = TWEffect::of(&card)->boundingRect();
    EXPECT_LT(cardDark.height(), cardLight.height());

    appearance_->setSystemColorSchemeOverride(ColorScheme::light);
    EXPECT_TRUE(test::waitUntil([&] { return TWEffect::of(&hero)->boundingRect() == heroLight; }, 2000));
    EXPECT_EQ(TWEffect::of(&card)->boundingRect(), cardLight);
}

TEST_F(ViewsTest, TintedSymbolDrawsItsSquareAndSymbolInTheColourOfThePaint)
{
    const QColor red(220, 30, 40);
    const QColor blue(20, 60, 230);
    QColor current = red;
    const auto picture = [](QWidget& widget) {
        QImage image(widget.size(), QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        return image;
    };
    const auto inked = [](const QImage& image, const QRect& area) {
        int n = 0;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                n += image.pixelColor(x, y).alpha() > 128;
        return n;
    };
    const double side = SymbolImage::boxSide(TWFont::size(TextStyle::callout));
    TWTintedSymbol boxed([] { return QStringLiteral("key"); }, [&] { return current; },
                         {.symbolSide = side, .boxRadius = 9});
    TWTintedSymbol bare([] { return QStringLiteral("key"); }, [&] { return current; }, {.symbolSide = side});
    TWTintedSymbol filling([] { return QStringLiteral("key"); }, [&] { return current; }, {});
    for (QWidget* widget : {static_cast<QWidget*>(&boxed), static_cast<QWidget*>(&bare),
                            static_cast<QWidget*>(&filling)})
        widget->resize(34, 34);
    EXPECT_EQ(bare.minimumSize(), QSize(int(std::ceil(side)), int(std::ceil(side))));
    EXPECT_TRUE(boxed.testAttribute(Qt::WA_TransparentForMouseEvents));

    // The square: its rounded corner stays clear, its edge carries the colour
    // at 13 % opacity; the bare symbol leaves the edge clear.
    const QImage boxedImage = picture(boxed);
    EXPECT_EQ(boxedImage.pixelColor(0, 0).alpha(), 0);
    const QColor edge = boxedImage.pixelColor(2, 17);
    EXPECT_NEAR(edge.alpha(), 0.13 * 255, 3);
    EXPECT_TRUE(test::colorsClose(qRgb(edge.red(), edge.green(), edge.blue()), red.rgb(), 12));
    const QImage bareImage = picture(bare);
    EXPECT_EQ(bareImage.pixelColor(2, 17).alpha(), 0);

    // The symbol is centred at its side, or fills the widget without one.
    const int centred = inked(bareImage, bareImage.rect());
    EXPECT_GT(centred, 20);
    EXPECT_EQ(inked(bareImage, QRect(0, 0, 34, 6)), 0) << "nothing drawn above the centred symbol";
    EXPECT_GT(inked(picture(filling), QRect(0, 0, 34, 34)), centred * 2);

    // Colours are read when painted: a new colour shows on the next paint.
    current = blue;
    const QImage blueImage = picture(boxed);
    const QColor blueEdge = blueImage.pixelColor(2, 17);
    EXPECT_TRUE(test::colorsClose(qRgb(blueEdge.red(), blueEdge.green(), blueEdge.blue()), blue.rgb(), 12));

    // A palette colour resolves for the appearance the widget draws in.
    TWTintedSymbol themed(QStringLiteral("key"), DynamicColor(red, blue), {.symbolSide = side, .boxRadius = 9});
    themed.resize(34, 34);
    const auto themedEdge = [&] {
        const QColor c = picture(themed).pixelColor(2, 17);
        return qRgb(c.red(), c.green(), c.blue());
    };
    EXPECT_TRUE(test::colorsClose(themedEdge(), red.rgb(), 12));
    setForcedColorScheme(&themed, ColorScheme::dark);
    EXPECT_TRUE(test::colorsClose(themedEdge(), blue.rgb(), 12));
}

// A card keeps its painted body between repaints; a new appearance or size
// paints it anew.
TEST_F(ViewsTest, SurfaceBodyFollowsTheAppearanceAndTheSize)
{
    TWSurface surface(22, TW::card());
    surface.resize(200, 120);
    setForcedColorScheme(&surface, ColorScheme::light);
    const QImage light = surface.grab().toImage();
    setForcedColorScheme(&surface, ColorScheme::dark);
    const QImage dark = surface.grab().toImage();
    EXPECT_FALSE(test::colorsClose(light.pixel(100, 60), dark.pixel(100, 60), 40));
    surface.resize(320, 120);
    const QImage wider = surface.grab().toImage();
    // Inside the new right edge the body is painted: it differs from the
    // background outside the rounded corner.
    EXPECT_FALSE(test::colorsClose(wider.pixel(300, 60), wider.pixel(319, 0), 4));
}

// Surfaces drawn alike share their painted body (a page built anew copies the
// cards of the page before); one that differs in shape, fill, size or
// appearance never shows another's picture.
TEST_F(ViewsTest, SurfaceBodiesAreSharedOnlyBetweenSurfacesDrawnAlike)
{
    const auto rendered = [](QWidget& surface) {
        QImage image(surface.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        surface.render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
        return image;
    };
    const auto differing = [](const QImage& a, const QImage& b) {
        if (a.size() != b.size())
            return a.width() * a.height();
        int n = 0;
        for (int y = 0; y < a.height(); ++y)
            for (int x = 0; x < a.width(); ++x)
                n += !test::colorsClose(a.pixel(x, y), b.pixel(x, y), 3);
        return n;
    };
    const struct {
        const char* name;
        double radius;
        DynamicColor fill;
        QSize size;
        ColorScheme scheme;
    } cases[] = {
        {"card", 22, TW::card(), {240, 120}, ColorScheme::light},
        {"same card again", 22, TW::card(), {240, 120}, ColorScheme::light},
        {"another fill", 22, TW::surface(), {240, 120}, ColorScheme::light},
        {"another radius", 8, TW::card(), {240, 120}, ColorScheme::light},
        {"another size", 22, TW::card(), {240, 160}, ColorScheme::light},
        {"dark", 22, TW::card(), {240, 120}, ColorScheme::dark},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TWSurface surface(c.radius, c.fill);
        surface.setShadowsPaintedBelow(true); // the body alone
        surface.resize(c.size);
        setForcedColorScheme(&surface, c.scheme);
        QImage direct(c.size, QImage::Format_ARGB32_Premultiplied);
        direct.fill(Qt::transparent);
        {
            QPainter painter(&direct);
            TWSurface::paintCard(painter, QRectF(QPointF(), QSizeF(c.size)), c.radius, c.fill.resolve(c.scheme),
                                 c.scheme);
        }
        // Edge pixels may round apart; another's picture differs all over.
        EXPECT_LT(differing(rendered(surface), direct), c.size.width() * c.size.height() / 100);
    }

    // Hero cards with another glow do not share either.
    TWHeroSurface calm(26, TW::positive());
    TWHeroSurface alarm(26, TW::critical());
    for (TWHeroSurface* hero : {&calm, &alarm}) {
        hero->setShadowsPaintedBelow(true);
        hero->resize(300, 160);
        setForcedColorScheme(hero, ColorScheme::dark);
    }
    const QImage calmPicture = rendered(calm);
    EXPECT_GT(differing(calmPicture, rendered(alarm)), 300 * 160 / 20);
    alarm.setGlow(TW::positive());
    EXPECT_LT(differing(calmPicture, rendered(alarm)), 300 * 160 / 100);
}

// A shared body not kept yet is painted once straight onto the widget and
// once on a worker thread; the picture that lands is what later draws copy,
// at the scale painted on, looking as the direct paint did.
TEST_F(ViewsTest, SharedBodyMadeOnAWorkerLooksAsPaintedDirectly)
{
    for (const qreal ratio : {1.0, 2.0}) {
        SCOPED_TRACE(ratio);
        QWidget widget;
        widget.resize(180, 110);
        std::atomic<int> onWorker{0};
        std::atomic<int> onUI{0};
        std::atomic<int> onGlobalPool{0};
        QThread* ui = QThread::currentThread();
        const auto paint = [ui, &onWorker, &onUI, &onGlobalPool](QPainter& p) {
            (QThread::currentThread() == ui ? onUI : onWorker)++;
            onGlobalPool += QThreadPool::globalInstance()->contains(QThread::currentThread());
            TWHeroSurface::paintHero(p, QRectF(0, 0, 180, 110), 26, QColor(0x30, 0x80, 0xF0), ColorScheme::light);
        };
        const auto drawn = [&](SurfacePicture& body) {
            QImage image((QSizeF(widget.size()) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(ratio);
            image.fill(QColor(0xE0, 0xE4, 0xEA));
            QPainter painter(&image);
            body.draw(painter, &widget, ColorScheme::light, 0xFF3080F0, paint);
            return image;
        };
        SurfacePicture first;
        first.share(QStringLiteral("test/aside/%1").arg(ratio));
        const QImage direct = drawn(first);
        EXPECT_EQ(onUI.load(), 1);
        surfacePicturePool()->waitForDone();
        QCoreApplication::processEvents();
        EXPECT_EQ(onWorker.load(), 1);
        EXPECT_EQ(onGlobalPool.load(), 0) << "the global pool's threads are the raster engine's";
        SurfacePicture second;
        second.share(QStringLiteral("test/aside/%1").arg(ratio));
        const QImage copied = drawn(second);
        EXPECT_EQ(drawn(first), copied);
        EXPECT_EQ(onUI.load(), 1) << "the landed picture is copied, not painted again";
        EXPECT_EQ(onWorker.load(), 1);
        int apart = 0;
        for (int y = 0; y < direct.height(); ++y)
            for (int x = 0; x < direct.width(); ++x)
                apart += !test::colorsClose(direct.pixel(x, y), copied.pixel(x, y), 3);
        EXPECT_EQ(apart, 0);
    }
}

// A kept picture drawn into a region of several rectangles (a list
// repainting rows apart, over the window's canvas) is copied one rectangle
// at a time: the region shows what a whole copy shows there, at every scale,
// for a card's picture and for an opaque backdrop painted part by part; the
// pixels outside the region are left as they were.
TEST_F(ViewsTest, KeptPictureDrawnIntoARegionOfSeveralRectanglesShowsTheWholeCopyThere)
{
    const QRegion region = QRegion(10, 4, 200, 36) + QRegion(10, 80, 200, 130) + QRegion(150, 40, 60, 12);
    ASSERT_GT(region.rectCount(), 1);
    const QColor untouched(Qt::red);
    for (const qreal ratio : {1.0, 1.5, 2.0}) {
        for (const bool opaque : {false, true}) {
            SCOPED_TRACE(testing::Message() << "ratio " << ratio << (opaque ? ", opaque backdrop" : ", card"));
            QWidget widget;
            widget.resize(240, 220);
            const auto paint = [](QPainter& p) {
                TWCanvas::paintCanvas(p, QRectF(0, 0, 240, 220), ColorScheme::light, false);
                p.setRenderHint(QPainter::Antialiasing);
                p.setPen(QPen(QColor(0x30, 0x80, 0xF0), 3));
                p.drawEllipse(QRectF(20, 10, 200, 200));
            };
            const auto drawn = [&](SurfacePicture& picture, const QRegion& exposed) {
                QImage image((QSizeF(widget.size()) * ratio).toSize(), QImage::Format_RGB32);
                image.setDevicePixelRatio(ratio);
                image.fill(untouched);
                QPainter painter(&image);
                picture.draw(painter, &widget, ColorScheme::light, 0, paint, exposed);
                return image;
            };
            SurfacePicture picture(opaque);
            const QImage whole = drawn(picture, QRegion());
            const QImage parts = drawn(picture, region);
            const QRegion device = QTransform::fromScale(ratio, ratio).map(region);
            int apart = 0;
            int outside = 0;
            for (int y = 0; y < whole.height(); ++y)
                for (int x = 0; x < whole.width(); ++x) {
                    // A pixel on the region's edge may lie partly inside
                    // it at a fractional scale: only pixels clear of the
                    // edge are judged.
                    const QRect around(x - 1, y - 1, 3, 3);
                    if (QRegion(around).subtracted(device).isEmpty())
                        apart += !test::colorsClose(whole.pixel(x, y), parts.pixel(x, y), 1);
                    else if (!device.intersects(around))
                        outside += parts.pixel(x, y) != untouched.rgb();
                }
            EXPECT_EQ(apart, 0);
            EXPECT_EQ(outside, 0);
        }
    }
}

// A backdrop painted aside: the first draw paints straight onto the painter
// and the worker paints the whole picture once; once landed, draws copy it
// and look as the direct paint did. A picture released before it lands (a
// page hidden meanwhile) is not taken.
TEST_F(ViewsTest, BackdropPaintedAsideLooksAsPaintedDirectlyAndIsDroppedWhenReleased)
{
    for (const qreal ratio : {1.0, 2.0}) {
        SCOPED_TRACE(ratio);
        QWidget widget;
        widget.resize(240, 150);
        std::atomic<int> onWorker{0};
        std::atomic<int> onUI{0};
        std::atomic<int> onGlobalPool{0};
        QThread* ui = QThread::currentThread();
        const auto paint = [ui, &onWorker, &onUI, &onGlobalPool](QPainter& p) {
            (QThread::currentThread() == ui ? onUI : onWorker)++;
            onGlobalPool += QThreadPool::globalInstance()->contains(QThread::currentThread());
            TWCanvas::paintCanvas(p, QRectF(0, 0, 240, 150), ColorScheme::dark, false);
        };
        const auto drawn = [&](SurfacePicture& backdrop) {
            QImage image((QSizeF(widget.size()) * ratio).toSize(), QImage::Format_RGB32);
            image.setDevicePixelRatio(ratio);
            image.fill(Qt::red);
            QPainter painter(&image);
            backdrop.draw(painter, &widget, ColorScheme::dark, 0, paint);
            return image;
        };
        const auto settle = [] {
            surfacePicturePool()->waitForDone();
            QCoreApplication::processEvents();
        };

        SurfacePicture backdrop(true);
        backdrop.paintAside();
        const QImage direct = drawn(backdrop);
        settle();
        EXPECT_EQ(onUI.load(), 1);
        EXPECT_EQ(onWorker.load(), 1);
        EXPECT_EQ(onGlobalPool.load(), 0) << "the global pool's threads are the raster engine's";
        const QImage copied = drawn(backdrop);
        EXPECT_EQ(onUI.load(), 1) << "the landed picture is copied, not painted again";
        EXPECT_EQ(onWorker.load(), 1);
        EXPECT_EQ(backdrop.paintCount(), 1);
        int apart = 0;
        for (int y = 0; y < direct.height(); ++y)
            for (int x = 0; x < direct.width(); ++x)
                apart += !test::colorsClose(direct.pixel(x, y), copied.pixel(x, y), 3);
        EXPECT_EQ(apart, 0);

        backdrop.release();
        drawn(backdrop);
        backdrop.release();
        settle();
        EXPECT_EQ(onWorker.load(), 2);
        drawn(backdrop);
        EXPECT_EQ(onUI.load(), 3) << "a picture released before it landed is not taken";
        settle();
        EXPECT_EQ(drawn(backdrop), copied);
        EXPECT_EQ(onUI.load(), 3);
    }
}

// A shared backdrop landed for one page is copied by the next page of the
// kind at the same size, scale, appearance and colour, also when the page it
// was painted for went before it landed; any of those changed, the next page
// paints its own, and every copy looks as painting it directly does.
TEST_F(ViewsTest, SharedBackdropIsCopiedOnlyWhereSizeScaleAppearanceAndColourMatch)
{
    struct Look {
        QSize size;
        qreal ratio;
        ColorScheme scheme;
        QRgb colour;
    };
    const Look kept{{260, 170}, 1, ColorScheme::dark, 0};
    const struct {
        const char* change;
        Look look;
    } cases[] = {
        {"nothing", kept},
        {"size", {{261, 170}, 1, ColorScheme::dark, 0}},
        {"scale", {{260, 170}, 2, ColorScheme::dark, 0}},
        {"appearance", {{260, 170}, 1, ColorScheme::light, 0}},
        {"colour", {{260, 170}, 1, ColorScheme::dark, 1}},
    };
    std::atomic<int> paints{0};
    const auto paintFor = [&paints](Look look) {
        return [&paints, look](QPainter& p) {
            ++paints;
            TWCanvas::paintCanvas(p, QRectF(QPointF(0, 0), QSizeF(look.size)), look.scheme, look.colour == 1);
        };
    };
    const auto drawn = [&](SurfacePicture& backdrop, const QWidget& widget, Look look) {
        QImage image((QSizeF(look.size) * look.ratio).toSize(), QImage::Format_RGB32);
        image.setDevicePixelRatio(look.ratio);
        image.fill(Qt::red);
        QPainter painter(&image);
        backdrop.draw(painter, &widget, look.scheme, look.colour, paintFor(look));
        return image;
    };
    const auto direct = [&](Look look) {
        QImage image((QSizeF(look.size) * look.ratio).toSize(), QImage::Format_RGB32);
        image.setDevicePixelRatio(look.ratio);
        image.fill(Qt::red);
        QPainter painter(&image);
        paintFor(look)(painter);
        return image;
    };
    const auto settle = [] {
        surfacePicturePool()->waitForDone();
        QCoreApplication::processEvents();
    };
    const auto apart = [](const QImage& a, const QImage& b) {
        int count = 0;
        for (int y = 0; y < a.height(); ++y)
            for (int x = 0; x < a.width(); ++x)
                count += !test::colorsClose(a.pixel(x, y), b.pixel(x, y), 3);
        return count;
    };
    const QString kind = QStringLiteral("test/shared backdrop");
    {
        // The first page goes before its picture lands.
        auto first = std::make_unique<QWidget>();
        first->resize(kept.size);
        SurfacePicture backdrop(true);
        backdrop.paintAside();
        backdrop.share(kind);
        drawn(backdrop, *first, kept);
        first.reset();
        backdrop.release();
        settle();
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        QWidget page;
        page.resize(c.look.size);
        SurfacePicture backdrop(true);
        backdrop.paintAside();
        backdrop.share(kind);
        paints = 0;
        const QImage first = drawn(backdrop, page, c.look);
        settle();
        const bool same = std::string_view(c.change) == "nothing";
        EXPECT_EQ(paints.load(), same ? 0 : 2) << "copied when all match, else painted here and aside";
        EXPECT_EQ(backdrop.paintCount(), same ? 0 : 1);
        const QImage expected = direct(c.look);
        EXPECT_EQ(apart(first, expected), 0);
        // Landed (or copied), the picture is what the page draws next.
        paints = 0;
        EXPECT_EQ(apart(drawn(backdrop, page, c.look), expected), 0);
        EXPECT_EQ(paints.load(), 0) << "copied, not painted again";
    }
}

// A ring's track is copied from a kept picture: wherever the ring sits (off
// whole pixels too) and at any scale, it lands where stroking it would, also
// when copied again.
TEST_F(ViewsTest, RingTrackLandsWhereItsStrokeWould)
{
    const QColor track(0x70, 0x80, 0x90);
    const struct {
        qreal ratio;
        QPointF at;
    } cases[] = {{1, {0, 0}}, {1, {3.5, 7.25}}, {2, {0, 0}}, {2, {1.25, 0.5}}, {1.5, {2.5, 1}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(QStringLiteral("%1 at %2,%3").arg(c.ratio).arg(c.at.x()).arg(c.at.y()).toStdString());
        const auto canvas = [&] {
            QImage image((QSizeF(90, 90) * c.ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(c.ratio);
            image.fill(Qt::white);
            return image;
        };
        const QRectF square(c.at, QSizeF(72, 72));
        QImage stroked = canvas();
        {
            QPainter p(&stroked);
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(QPen(track, 10, Qt::SolidLine, Qt::FlatCap));
            p.drawEllipse(square.adjusted(5, 5, -5, -5));
        }
        for (int copy = 0; copy < 2; ++copy) {
            QImage ring = canvas();
            {
                QPainter p(&ring);
                TWRing::paintRing(p, square, 10, track, Qt::red, Qt::red, 0, false);
            }
            int apart = 0;
            for (int y = 0; y < ring.height(); ++y)
                for (int x = 0; x < ring.width(); ++x)
                    apart += !test::colorsClose(ring.pixel(x, y), stroked.pixel(x, y), 3);
            EXPECT_EQ(apart, 0) << "copy " << copy;
        }
    }
}

// Rendered into a picture of twice the window's scale, the body is painted at
// that scale, as painting the card there directly would: never a copy of the
// window-scale body blown up (blocky corners, and a scaled copy per frame).
TEST_F(ViewsTest, SurfaceBodyIsPaintedAtTheScaleOfThePicture)
{
    TWSurface surface(22, TW::card());
    surface.resize(200, 120);
    setForcedColorScheme(&surface, ColorScheme::light);
    auto picture = [] {
        QImage image(400, 240, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(2);
        image.fill(Qt::transparent);
        return image;
    };
    QImage rendered = picture();
    {
        QPainter painter(&rendered);
        surface.render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
    }
    QImage direct = picture();
    {
        QPainter painter(&direct);
        TWSurface::paintCard(painter, QRectF(0, 0, 200, 120), 22, TW::card().resolve(ColorScheme::light),
                             ColorScheme::light);
    }
    int differing = 0;
    for (int y = 0; y < 60; ++y) // the top-left corner's curve, in device pixels
        for (int x = 0; x < 60; ++x)
            differing += !test::colorsClose(rendered.pixel(x, y), direct.pixel(x, y), 3);
    EXPECT_EQ(differing, 0);
}
