// The painted form controls: the slider's steps land exactly on the step
// grid, values set from outside are kept as given and never reported back,
// and only the user's changes are signalled.
#include "design/views/TWFormControls.h"
#include "support/TestSupport.h"

#include <QAction>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace tw;

TEST(TWSlider, StepsLandOnTheGrid)
{
    struct Case {
        double minimum, maximum, step;
        int positions;
        int position;
        double value;
    };
    // The number of positions is the range divided by the step, plus one for the starting end: (22
    // - 10) / 0.5 + 1 = 25 and (1.0 - 0.5) / 0.05 + 1 = 11. Both ends of each range are covered,
    // along with inner values such as 10 + 7 * 0.5 = 13.5.
    const Case cases[] = {
        {10, 22, 0.5, 25, 0, 10.0},  {10, 22, 0.5, 25, 7, 13.5},  {10, 22, 0.5, 25, 24, 22.0},
        {0.5, 1.0, 0.05, 11, 0, 0.5}, {0.5, 1.0, 0.05, 11, 7, 0.85}, {0.5, 1.0, 0.05, 11, 8, 0.9},
        {0.5, 1.0, 0.05, 11, 10, 1.0},
    };
    for (const Case& c : cases) {
        TWSlider slider(c.minimum, c.maximum, c.step);
        EXPECT_EQ(slider.maximum() - slider.minimum() + 1, c.positions);
        // Exact: a stored 0.85 must read back as 0.85, not 0.8500000000000001.
        EXPECT_EQ(slider.valueAt(c.position), c.value) << c.minimum << " + " << c.position << " * " << c.step;
    }
}

TEST(TWSlider, AValueFromOutsideIsKeptAndNotReported)
{
    struct Case {
        double given;
        int position;
    };
    // The handle goes to the nearest step while value() keeps what was given. 0.92 lies 8.4 steps
    // above 0.5, so the handle stands at 8; 0.3 and 1.25 are outside the range and put it at the
    // ends, 0 and 10.
    const Case cases[] = {{0.9, 8}, {0.3, 0}, {1.25, 10}, {0.92, 8}};
    for (const Case& c : cases) {
        TWSlider slider(0.5, 1.0, 0.05);
        QSignalSpy chosen(&slider, &TWSlider::valueChosen);
        slider.setValue(c.given);
        EXPECT_EQ(slider.value(), c.given);
        EXPECT_EQ(slider.sliderPosition(), c.position);
        EXPECT_EQ(chosen.count(), 0);
    }
}

TEST(TWSlider, KeysAndDragsReportEachNewStep)
{
    TWSlider slider(10, 22, 0.5);
    slider.resize(180, 22);
    slider.setValue(13.5);
    QSignalSpy chosen(&slider, &TWSlider::valueChosen);
    // From 13.5, Right gives 14.0 and Home gives 10.0. The Left after that changes nothing and
    // must stay silent, so three keys make two signals.
    QTest::keyClick(&slider, Qt::Key_Right);
    QTest::keyClick(&slider, Qt::Key_Home);
    QTest::keyClick(&slider, Qt::Key_Left); // already at the lower end
    ASSERT_EQ(chosen.count(), 2);
    EXPECT_EQ(chosen[0][0].toDouble(), 14.0);
    EXPECT_EQ(chosen[1][0].toDouble(), 10.0);

    // A press at the far end of the track and a drag back to its middle.
    QTest::mousePress(&slider, Qt::LeftButton, {}, QPoint(179, 11));
    // One press on the track takes the handle straight there, not by a page step: x = 179 is the
    // last pixel of a 180 wide slider.
    EXPECT_EQ(slider.value(), 22.0);
    // The move is built by hand so that it carries the left button as held, which marks it as a
    // drag. The button that caused the event is none, as for any move.
    QMouseEvent move(QEvent::MouseMove, QPointF(90, 11), slider.mapToGlobal(QPointF(90, 11)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&slider, &move);
    QTest::mouseRelease(&slider, Qt::LeftButton, {}, QPoint(90, 11));
    // x = 90 is half the width, and the middle of 10 to 22 is 16. The number of signals sent
    // during the drag is left open; the last one must carry the final value.
    EXPECT_EQ(slider.value(), 16.0);
    EXPECT_EQ(chosen.last()[0].toDouble(), 16.0);
}

TEST(TWSwitch, OnlyTheUsersTurnIsReported)
{
    TWSwitch control(QStringLiteral("允许"));
    // QTest clicks the centre of the widget, so the switch needs its real size first.
    control.resize(control.sizeHint());
    EXPECT_EQ(control.accessibleName(), QStringLiteral("允许"));
    QSignalSpy switched(&control, &TWSwitch::switched);
    control.setOn(true);
    EXPECT_TRUE(control.isOn());
    EXPECT_EQ(switched.count(), 0);
    QTest::mouseClick(&control, Qt::LeftButton);
    EXPECT_FALSE(control.isOn());
    QTest::keyClick(&control, Qt::Key_Space);
    EXPECT_TRUE(control.isOn());
    ASSERT_EQ(switched.count(), 2);
    // The signal carries the new state: the click turned the switch off, then the space key turned
    // it on again.
    EXPECT_FALSE(switched[0][0].toBool());
    EXPECT_TRUE(switched[1][0].toBool());
}

TEST(TWPicker, ShowsTheRowOfTheTagAndReportsChoices)
{
    TWPicker picker(QStringLiteral("配色方案"));
    picker.addRow(QStringLiteral("甲"), QStringLiteral("a"));
    picker.addRow(QStringLiteral("乙"), QStringLiteral("b"));
    QSignalSpy chosen(&picker, &TWPicker::rowChosen);

    struct Case {
        QVariant tag;
        std::optional<int> index;
        QString title;
    };
    // The order matters. The first case selects a row, so the unknown tag after it has to clear
    // that selection and not merely leave an empty picker empty.
    const Case cases[] = {
        {QStringLiteral("b"), 1, QStringLiteral("乙")},
        {QStringLiteral("z"), std::nullopt, QString()},
        {QVariant(), std::nullopt, QString()},
    };
    for (const Case& c : cases) {
        picker.setCurrentTag(c.tag);
        EXPECT_EQ(picker.currentIndex(), c.index);
        EXPECT_EQ(picker.currentTitle(), c.title);
        // An empty optional equals no int, so without a current row every action is expected to be
        // unchecked.
        for (int i = 0; i < picker.rows().size(); ++i)
            EXPECT_EQ(picker.rows()[i]->isChecked(), c.index == i);
    }
    EXPECT_EQ(chosen.count(), 0);

    // Triggering the action takes the path of a user's choice, which is reported with the row's
    // tag. The loop above ended with nothing selected, so this is a real change.
    picker.rows()[0]->trigger();
    ASSERT_EQ(chosen.count(), 1);
    EXPECT_EQ(chosen[0][0].toString(), QStringLiteral("a"));
    EXPECT_EQ(picker.currentTitle(), QStringLiteral("甲"));
    EXPECT_TRUE(picker.rows()[0]->isChecked());
}

TEST(TWPicker, AFieldAtItsSizeHintShowsEveryRowWhole)
{
    // Titles whose advance is a whole number of points are the ones the
    // outline's inset used to cut by a fraction.
    const QStringList titles = {QStringLiteral("直接连接"), QStringLiteral("跟随系统代理"), QStringLiteral("Responses"),
                                QStringLiteral("Chat Completions"), QStringLiteral("标准")};
    for (const QString& longest : titles) {
        TWPicker picker;
        picker.addRow(QStringLiteral("短"), 0);
        picker.addRow(longest, 1);
        // The field is sized before the long row becomes current, so the hint has to allow for all
        // rows and not just for the selected one.
        picker.resize(picker.sizeHint());
        picker.setCurrentTag(1);
        EXPECT_EQ(picker.displayedTitle(), longest) << longest.toStdString();
        // The opposite check: 12 points less must shorten the title. It keeps the test from
        // passing on a hint that is far too wide, or on a displayedTitle() that never cuts.
        picker.resize(picker.sizeHint().width() - 12, picker.sizeHint().height());
        EXPECT_NE(picker.displayedTitle(), longest) << "a narrower field cuts " << longest.toStdString();
    }
}
