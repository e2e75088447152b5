// Contrast of the prominent controls in both appearances, measured on their
// rendered pixels: the selected and the other segments of the segmented
// pickers, and the filled buttons. Text needs 4.5:1 against what it sits on
// (WCAG AA), the selected segment 3:1 against the track (non-text contrast).

#include "design/DesktopAppearance.h"
#include "design/views/TWProminent.h"
#include "design/views/TWSurfaces.h"
#include "design/views/TWTextControls.h"
#include "support/ContrastSupport.h"
#include "support/TestSupport.h"
#include "design/DesignTestSupport.h"

#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

namespace tw {
namespace {

// The appearance is a fixture member, so it is installed before the test body creates a widget and
// removed after the body's own canvas is gone. Both tests therefore run once under each scheme
// given at the foot of the file.
class ContrastTest : public ::testing::TestWithParam<ColorScheme> {
protected:
    test::ScopedAppearance appearance_{GetParam(), /*applyApplicationPalette=*/true};

    // Puts the control on the page backdrop and renders the two.
    QImage renderOnCanvas(TWCanvas& canvas, QWidget* control, QSize size)
    {
        // The canvas becomes the control's parent and so deletes it, which is why the tests create
        // controls with plain new and never free them. The parent is set before show() because
        // children are shown along with their parent, while a child added to a visible one stays
        // hidden. The 24 point margin on every side leaves bare page around the control to sample.
        control->setParent(&canvas);
        control->setGeometry(24, 24, size.width(), size.height());
        canvas.resize(size.width() + 48, size.height() + 48);
        canvas.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&canvas));
        QCoreApplication::processEvents();
        return test::renderAtDoubleSize(&canvas);
    }
};

TEST_P(ContrastTest, SegmentedPickersShowTheSelectedSegmentAndEveryTitle)
{
    struct Picker {
        const char* name;
        QVariantList options;
        bool compact;
        int width;
    };
    const std::vector<Picker> pickers = {
        {"page switch", {0, 1}, false, 260},
        {"kind picker", {0, 1}, true, 300},
    };
    for (const Picker& spec : pickers) {
        // Each segment takes its turn as the selected one, so both fills are measured under both
        // ends of the control.
        for (int selected = 0; selected < 2; ++selected) {
            SCOPED_TRACE(std::string(spec.name) + (selected ? " second" : " first"));
            TWCanvas canvas;
            auto* picker = new TWSegmented(
                spec.options,
                [](const QVariant& option) { return option.toInt() == 0 ? QStringLiteral("服务器") : QStringLiteral("终端"); },
                {.compact = spec.compact});
            picker->setSelection(spec.options[selected]);
            const QImage image = renderOnCanvas(canvas, picker, QSize(spec.width, picker->sizeHint().height()));
            const QPointF origin = picker->pos();
            const auto rects = picker->segmentRects();
            ASSERT_EQ(rects.size(), 2u);
            QColor fills[2];
            for (int i = 0; i < 2; ++i) {
                // The segment rectangles are relative to the picker, but the image shows the whole
                // canvas, hence the shift by the picker's position.
                const QRectF r = rects[size_t(i)].translated(origin);
                // Between the rounded end and the centred title.
                const QColor fill = test::pixelAt(image, QPointF(r.left() + r.height() / 2 + 3, r.center().y()));
                fills[i] = fill;
                // The inset keeps the rounded ends and the upper and lower edges out of the
                // search. Their pixels could otherwise supply the strongest contrast and let an
                // unreadable title pass. The fill was sampled 3 points left of this area.
                const QRectF titleArea = r.adjusted(r.height() / 2 + 6, 3, -(r.height() / 2 + 6), -3);
                EXPECT_GE(test::strongestContrastIn(image, titleArea, fill), 4.5)
                    << "title of segment " << i << " on " << fill.name().toStdString();
            }
            // This has to wait until both segments are sampled. With two segments, 1 - selected is
            // the other one, whose fill stands for the track.
            EXPECT_GE(test::contrastRatio(fills[selected], fills[1 - selected]), 3.0)
                << "selected " << fills[selected].name().toStdString() << " on track "
                << fills[1 - selected].name().toStdString();
        }
    }
}

TEST_P(ContrastTest, FilledButtonsKeepTheirTitlesReadable)
{
    {
        SCOPED_TRACE("prominent tool button");
        TWCanvas canvas;
        auto* button = new QToolButton;
        button->setObjectName(QStringLiteral("filled"));
        button->setText(QStringLiteral("新建终端"));
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        button->setIconSize(QSize(16, 16));
        applyProminentButtonStyle(button, QStringLiteral("terminal.fill"));
        // The hint is read after the text, icon size and style are set, since all of them can
        // change it.
        const QSize size = button->sizeHint();
        const QImage image = renderOnCanvas(canvas, button, size);
        const QRectF box(button->pos(), size);
        const QColor fill = test::pixelAt(image, QPointF(box.left() + 5, box.center().y()));
        // An exact match also proves that the sample hit the plain fill and not an edge or the
        // title, so the ratios below compare the right colours.
        EXPECT_EQ(fill, TWProminent::fill().resolve(GetParam()));
        EXPECT_GE(test::strongestContrastIn(image, box.adjusted(14, 5, -14, -5), fill), 4.5);
        // The fill stands out from the page.
        const QColor page = test::pixelAt(image, QPointF(box.left() - 8, box.center().y()));
        EXPECT_GE(test::contrastRatio(fill, page), 3.0);
    }
    // Both roles are held to the title's ratio alone; how a pill stands out from the page is not
    // measured here.
    for (auto role : {TWPillRole::primary, TWPillRole::secondary}) {
        SCOPED_TRACE(role == TWPillRole::primary ? "primary pill" : "secondary pill");
        TWCanvas canvas;
        auto* button = new TWPillButton(QStringLiteral("测试并添加"), {.role = role, .compact = true});
        const QSize size = button->sizeHint();
        const QImage image = renderOnCanvas(canvas, button, size);
        const QRectF box(button->pos(), size);
        const QColor fill = test::pixelAt(image, QPointF(box.left() + 7, box.center().y()));
        EXPECT_GE(test::strongestContrastIn(image, box.adjusted(12, 4, -12, -4), fill), 4.5);
    }
}

// The lambda supplies the suffix of each test name, which must be unique within the suite and made
// of characters GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(Appearances, ContrastTest, ::testing::Values(ColorScheme::light, ColorScheme::dark),
                         [](const auto& test) { return test.param == ColorScheme::dark ? "dark" : "light"; });

} // namespace
} // namespace tw
