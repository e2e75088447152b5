// The painted tool-record rows driven as the message list drives them:
// pointer presses and releases at the parts they show (summary, step,
// details, copy buttons, source links), the wheel and drags over the
// receipt, new records for an open group, the evidence list's 15-second
// timeline over hand-fired timers and a hand-moved clock, and pictures of a
// step, a summary and evidence cards in both appearances, checked by pixels.

#include "ai/views/AIExecutionStepView.h"
#include "ai/views/AIOpsReadEvidenceList.h"
#include "ai/views/AIOpsToolEvidenceList.h"
#include "ai/views/AIPaintedRowHost.h"

#include "ai/scope/CatalogTestSupport.h"
#include "design/TW.h"
#include "support/ManualTimers.h"
#include "support/RenderSupport.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QPainter>
#include <QTest>

#include <gtest/gtest.h>

namespace tw {
namespace {

using test::fixedUuid;
using Kind = AIToolRecordTarget::Kind;

// Target rectangles are laid out for a given width, so lookups, presses, releases and wheel calls
// must all pass this same value; a point found at one width could miss its part at another.
constexpr int width = 560;

AIJSONValue text(const QString& value)
{
    return AIJSONValue::string(value);
}

AIAssetID web01()
{
    return *AIAssetID::make(AIAssetKind::linuxHost, u"linux:web-01");
}

// The number n becomes the record's id, so a test finds this record's step again with
// fixedUuid(n), while every record shares turn 100. The same arguments build an equal record,
// which lets a test change one field of a second copy and compare.
AIOpsReadEvidence commandRecord(int n, QString command = QStringLiteral("systemctl status nginx --no-pager"),
                                QString stdoutText = QStringLiteral("● nginx.service - A high performance web server"))
{
    AIOpsReadEvidence record;
    record.id = fixedUuid(n);
    record.turnID = fixedUuid(100);
    record.tool = QStringLiteral("ssh_exec");
    record.result.assetID = web01();
    record.result.source = AIReadSource::ssh;
    record.result.collection = AIReadCollection::observed;
    record.result.sampledAt = Date::fromUnixSeconds(1766145600);
    record.result.payload = AIJSONValue::object({{QStringLiteral("command"), text(command)},
                                                 {QStringLiteral("stdout"), text(stdoutText)},
                                                 {QStringLiteral("exitCode"), AIJSONValue::number(0)},
                                                 {QStringLiteral("state"), text(QStringLiteral("commandSucceeded"))}});
    return record;
}

// Unlike commandRecord, this one leaves assetID and sampledAt unset and has no command in its
// payload. Tests rely on that: a step built from it shows no source link and no command copy
// button.
AIOpsReadEvidence listingRecord(int n)
{
    AIOpsReadEvidence record;
    record.id = fixedUuid(n);
    record.turnID = fixedUuid(100);
    record.tool = QStringLiteral("list_devices");
    record.result.source = AIReadSource::local;
    record.result.collection = AIReadCollection::observed;
    record.result.payload = AIJSONValue::object(
        {{QStringLiteral("devices"), AIJSONValue::array({text(QStringLiteral("web-01")), text(QStringLiteral("db-01"))})}});
    return record;
}

// What the owner was told.
struct Owner {
    // Counts the notices sent when a part opens. Closing a part must leave it unchanged, so tests
    // compare running totals and never reset it.
    int inspected = 0;
    std::vector<AIAssetID> opened;
    // The callbacks capture this, so an Owner has to outlive the rows that hold them; the tests
    // declare it before any row. The first callback builds a title, for example "Web 01 ·
    // linux:web-01" for web01(), which the step then shows as its target.
    AIToolRecordActions actions()
    {
        return {[](const AIAssetID& id) -> QString { return QStringLiteral("Web 01 · ") + id.stableID(); },
                [this](const AIAssetID& id) { opened.push_back(id); }, [this] { ++inspected; }};
    }
};

// Asks the row for its targets afresh on each call, so the answer matches the present layout. A
// null id takes the first target of that kind whatever its record. The result is a copy: its
// rectangle is out of date once a click changes the layout, so look it up again after opening or
// closing something.
template <typename Row>
std::optional<AIToolRecordTarget> find(const Row& row, Kind kind, const QUuid& id = {})
{
    for (const AIToolRecordTarget& target : row.targets(width))
        if (target.kind == kind && (id.isNull() || target.recordID == id))
            return target;
    return std::nullopt;
}

// Works for a single step as well as for the lists, since it needs just targets, mousePress and
// mouseRelease. It returns the answer to the release, where a click takes effect, and drops the
// answer to the press.
template <typename Row>
AIPaintedRowResponse click(Row& row, Kind kind, const QUuid& id = {})
{
    const std::optional<AIToolRecordTarget> target = find(row, kind, id);
    // EXPECT does not end the function, so the check below returns an empty response instead of
    // reading an absent target. The caller's own expectations then fail as well.
    EXPECT_TRUE(target) << "no target of kind " << int(kind);
    if (!target)
        return {};
    // Taken once before the press, so press and release hit the same point even if the press were
    // to change the row.
    const QPoint point = target->rect.center();
    row.mousePress(point, width, Qt::LeftButton);
    return row.mouseRelease(point, width, Qt::LeftButton);
}

TEST(AIToolRecordViews, SummaryAndStepsOpenThroughThePointer)
{
    Owner owner;
    // Records 1 and 3 have the same content and differ in their ids alone, so the later check that
    // step 3 stays closed shows that the open state belongs to an id.
    AIOpsReadEvidenceList summary({commandRecord(1), listingRecord(2), commandRecord(3)}, false, owner.actions());
    EXPECT_EQ(summary.countLine(), QStringLiteral("3 次工具调用"));
    EXPECT_EQ(summary.accessibleIdentifier(), QStringLiteral("ai-tool-record-summary"));
    // Kept as the baseline: the summary must grow beyond it when opened and come back to exactly
    // this height after everything is closed again.
    const int closed = summary.heightForWidth(width);
    EXPECT_GT(closed, 0);
    EXPECT_FALSE(find(summary, Kind::step)); // closed: no steps to act on
    EXPECT_FALSE(summary.toolTipAt(find(summary, Kind::summary)->rect.center(), width).isEmpty());

    // Opening the summary tells the owner first, stops following the newest
    // output and asks for a new measure.
    const AIPaintedRowResponse opened = click(summary, Kind::summary);
    EXPECT_TRUE(opened.accepted && opened.relayout && opened.stopFollowing);
    EXPECT_TRUE(summary.isExpanded());
    EXPECT_EQ(owner.inspected, 1);
    EXPECT_GT(summary.heightForWidth(width), closed);

    // A step, then its details: one notice each.
    AIExecutionStepView* step = summary.step(fixedUuid(1));
    // ASSERT ends the test here, because the pointer is dereferenced below.
    ASSERT_TRUE(step);
    EXPECT_TRUE(click(summary, Kind::step, fixedUuid(1)).relayout);
    EXPECT_TRUE(step->isExpanded());
    EXPECT_FALSE(summary.step(fixedUuid(3))->isExpanded());
    // The running total is 1 for the summary, 2 with this step and 3 with its details further
    // down.
    EXPECT_EQ(owner.inspected, 2);
    EXPECT_TRUE(click(summary, Kind::details, fixedUuid(1)).stopFollowing);
    EXPECT_TRUE(step->isDetailsExpanded());
    EXPECT_EQ(owner.inspected, 3);

    // The parts name themselves for automation.
    EXPECT_EQ(summary.accessibleIdentifierAt(find(summary, Kind::summary)->rect.center(), width),
              QStringLiteral("ai-tool-record-summary"));
    EXPECT_EQ(summary.accessibleIdentifierAt(find(summary, Kind::step, fixedUuid(1))->rect.center(), width),
              QStringLiteral("ai-tool-record-step"));
    EXPECT_EQ(summary.accessibleIdentifierAt(find(summary, Kind::details, fixedUuid(1))->rect.center(), width),
              QStringLiteral("ai-tool-record-details"));
    // The receipt's scroll area is a target here because the details were opened above; the
    // look-up is dereferenced without a check, so this must stay before the closing clicks.
    EXPECT_EQ(summary.accessibleIdentifierAt(find(summary, Kind::bodyScroll, fixedUuid(1))->rect.center(), width),
              QStringLiteral("ai-tool-record-receipt"));

    // Closing anything tells nobody.
    const AIPaintedRowResponse closing = click(summary, Kind::details, fixedUuid(1));
    EXPECT_FALSE(closing.stopFollowing);
    click(summary, Kind::step, fixedUuid(1));
    click(summary, Kind::summary);
    EXPECT_FALSE(summary.isExpanded());
    // Three parts were closed from the inside out, details, step, summary, and the total still
    // stands at the 3 from opening them.
    EXPECT_EQ(owner.inspected, 3);
    EXPECT_EQ(summary.heightForWidth(width), closed);

    // A press that leaves its part before the release does nothing.
    const QRect line = find(summary, Kind::summary)->rect;
    // Press and release must land on the same part. The release point lies 40 below the bottom
    // edge of the summary line, outside the part that was pressed.
    summary.mousePress(line.center(), width, Qt::LeftButton);
    summary.mouseRelease(QPoint(line.center().x(), line.bottom() + 40), width, Qt::LeftButton);
    EXPECT_FALSE(summary.isExpanded());
    // So does another button.
    summary.mousePress(line.center(), width, Qt::RightButton);
    summary.mouseRelease(line.center(), width, Qt::RightButton);
    EXPECT_FALSE(summary.isExpanded());
}

TEST(AIToolRecordViews, EmptyGroupDrawsNothingAndHistoryOpensWithItsNote)
{
    Owner owner;
    AIOpsReadEvidenceList empty({}, true, owner.actions());
    EXPECT_EQ(empty.heightForWidth(width), 0);
    EXPECT_TRUE(empty.targets(width).empty());
    EXPECT_TRUE(empty.accessibleIdentifier().isEmpty());
    // Given real room to paint in, 40 high, although the row asks for a height of 0, so stray
    // painting would show up in the picture.
    QImage picture(width, 40, QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::white);
    {
        // The inner block ends the painter before the picture is read; a QImage should not be
        // examined while a painter is still active on it.
        QPainter painter(&picture);
        empty.paint(painter, QRect(0, 0, width, 40), {});
    }
    EXPECT_EQ(test::paintedShare(picture, qRgb(255, 255, 255)), 0.0);

    // The two lists hold equal records and differ in the history flag alone, so any difference in
    // height or position below comes from that flag.
    AIOpsReadEvidenceList history({listingRecord(1), listingRecord(2)}, true, owner.actions());
    AIOpsReadEvidenceList ordinary({listingRecord(1), listingRecord(2)}, false, owner.actions());
    EXPECT_EQ(history.countLine(), QStringLiteral("历史工具记录 · 2 次调用"));
    // While closed, the history wording changes the count line but takes no extra room; the note
    // appears on opening.
    EXPECT_EQ(history.heightForWidth(width), ordinary.heightForWidth(width));
    click(history, Kind::summary);
    click(ordinary, Kind::summary);
    // The note sits above the steps.
    EXPECT_GT(history.heightForWidth(width), ordinary.heightForWidth(width));
    EXPECT_GT(find(history, Kind::step)->rect.top(), find(ordinary, Kind::step)->rect.top());
}

TEST(AIToolRecordViews, StepsKeepTheirStateWhileRecordsArrive)
{
    Owner owner;
    AIOpsReadEvidenceList summary({commandRecord(1)}, true, owner.actions());
    click(summary, Kind::summary);
    click(summary, Kind::step, fixedUuid(1));
    click(summary, Kind::details, fixedUuid(1));
    // The address is kept to show later that the update reuses this very step object and does not
    // build a new one that happens to be open.
    AIExecutionStepView* first = summary.step(fixedUuid(1));

    // The record's reply arrives and a second record joins it, through the
    // message list's update of a row it keeps.
    AIOpsReadEvidence updated = commandRecord(1);
    // One changed field makes the record differ from the first, so the comparison with
    // first->row() below proves that the new data reached the kept step.
    updated.assistantMessageID = QStringLiteral("r1");
    // The update also turns the history flag from true to false, which is why the count line
    // expected next has no history wording.
    AIOpsReadEvidenceList::update(summary, {updated, listingRecord(2)}, false, owner.actions());
    EXPECT_EQ(summary.countLine(), QStringLiteral("2 次工具调用"));
    EXPECT_TRUE(summary.isExpanded());
    EXPECT_EQ(summary.step(fixedUuid(1)), first);
    EXPECT_TRUE(first->isExpanded() && first->isDetailsExpanded());
    EXPECT_EQ(first->row(), updated);
    ASSERT_TRUE(summary.step(fixedUuid(2)));
    // A record that joins an open group starts closed, whatever the state of its neighbours.
    EXPECT_FALSE(summary.step(fixedUuid(2))->isExpanded());
    // Below the open step.
    EXPECT_GT(find(summary, Kind::step, fixedUuid(2))->rect.top(), find(summary, Kind::bodyScroll, fixedUuid(1))->rect.bottom());

    // Replaces the records with a set that lacks record 1. Its step can no longer be found, and
    // the pointer in first is not used past this point.
    summary.setEvidence({listingRecord(2)}, false);
    EXPECT_EQ(summary.step(fixedUuid(1)), nullptr);
    // The total is still 3, from the three clicks at the start: neither update nor setEvidence
    // counts as the user opening something.
    EXPECT_EQ(owner.inspected, 3);
}

TEST(AIToolRecordViews, CopyButtonsPutOnePlainTextOnTheClipboard)
{
    Owner owner;
    // The pipe and the single quotes are there on purpose: the clipboard must receive the command
    // exactly as typed, without escaping or added quoting.
    const QString command = QStringLiteral("journalctl -u nginx -n 50 --no-pager | grep -i 'error'");
    AIExecutionStepView step(commandRecord(1, command), owner.actions());
    click(step, Kind::step);
    EXPECT_FALSE(find(step, Kind::copyCommand)); // inside the closed details
    click(step, Kind::details);

    // A known text goes in first, so that the check after the click cannot pass on something left
    // over from earlier.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    const AIPaintedRowResponse copied = click(step, Kind::copyCommand);
    EXPECT_TRUE(copied.accepted);
    // Copying alters neither height nor layout, so the list is not asked to measure the row again.
    EXPECT_FALSE(copied.relayout);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), command);
    EXPECT_EQ(find(step, Kind::copyCommand)->toolTip, QStringLiteral("复制命令"));

    click(step, Kind::copyReceipt);
    // The receipt is compared in UTF-8 with the whole encoded result. The command's output begins
    // with a character outside ASCII, so a lossy conversion would show.
    EXPECT_EQ(QGuiApplication::clipboard()->text().toUtf8(), step.row().result.encodedJSON());
    EXPECT_EQ(find(step, Kind::copyReceipt)->toolTip, QStringLiteral("复制工具回执"));

    // A read result has no command row; its receipt still copies one line
    // although the body shows it indented.
    AIExecutionStepView read(listingRecord(2), owner.actions());
    click(read, Kind::step);
    click(read, Kind::details);
    EXPECT_FALSE(find(read, Kind::copyCommand));
    click(read, Kind::copyReceipt);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toUtf8(), read.row().result.encodedJSON());
    EXPECT_FALSE(QGuiApplication::clipboard()->text().contains(QLatin1Char('\n')));
    EXPECT_TRUE(read.content().prettyResult->contains(QLatin1Char('\n')));
}

TEST(AIToolRecordViews, OpenSourceOnlyForARecordWithAnAsset)
{
    Owner owner;
    AIExecutionStepView step(commandRecord(1), owner.actions());
    click(step, Kind::step);
    const std::optional<AIToolRecordTarget> open = find(step, Kind::openSource);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->toolTip, QStringLiteral("浏览来源，不改变正在执行的目标"));
    click(step, Kind::openSource);
    // Comparing whole vectors checks the count along with the id: one click gives one call.
    EXPECT_EQ(owner.opened, std::vector<AIAssetID>{web01()});
    // This text comes from Owner's title callback. The listing below has no asset to look up and
    // gets a fixed wording instead.
    EXPECT_EQ(step.content().target, QStringLiteral("Web 01 · linux:web-01"));

    AIExecutionStepView listing(listingRecord(2), owner.actions());
    click(listing, Kind::step);
    EXPECT_FALSE(find(listing, Kind::openSource));
    EXPECT_EQ(listing.content().target, QStringLiteral("本轮授权设备目录"));
}

TEST(AIToolRecordViews, ReceiptBodyStaysWithinItsBoundsAndScrolls)
{
    Owner owner;
    QStringList lines;
    // 120 lines of more than 300 characters each overflow the body in both directions, which the
    // wheel and drag checks below need.
    for (int i = 0; i < 120; ++i)
        lines << QStringLiteral("%1 %2").arg(i).arg(QString(300, QLatin1Char('x')));
    // The trailing underscores are needed because long and short are C++ keywords.
    AIExecutionStepView long_(commandRecord(1, QStringLiteral("cat /var/log/syslog"), lines.join(QLatin1Char('\n'))),
                              owner.actions());
    AIExecutionStepView short_(commandRecord(2, QStringLiteral("true"), QStringLiteral("ok")), owner.actions());
    for (AIExecutionStepView* step : {&long_, &short_}) {
        click(*step, Kind::step);
        click(*step, Kind::details);
    }
    const QRect longBody = find(long_, Kind::bodyScroll)->rect;
    // The height is limited to the maximum, and what exceeds it is reached by scrolling.
    EXPECT_EQ(longBody.height(), AIExecutionStepView::bodyMaximumHeight);
    // Two short lines: the area is as tall as they are, above the minimum.
    const int shortHeight = find(short_, Kind::bodyScroll)->rect.height();
    EXPECT_GE(shortHeight, AIExecutionStepView::bodyMinimumHeight);
    EXPECT_LT(shortHeight, 80);
    // receiptRect returns an optional, so it is checked before the next line dereferences it. The
    // scroll area has to lie wholly inside the receipt box.
    ASSERT_TRUE(long_.receiptRect(width));
    EXPECT_TRUE(long_.receiptRect(width)->contains(longBody));

    // The wheel scrolls down, and stops at the end.
    EXPECT_TRUE(long_.wheel(longBody.center(), width, QPoint(0, -120)).repaint);
    // One wheel notch, an angle delta of -120, moves the body by 40.
    EXPECT_EQ(long_.bodyScrollOffset().y(), 40);
    // 200 more notches ask for 200 × 40 = 8000 more, past the end of the body, so the offset must
    // have stopped at its limit.
    for (int i = 0; i < 200; ++i)
        long_.wheel(longBody.center(), width, QPoint(0, -120));
    const int bottom = long_.bodyScrollOffset().y();
    EXPECT_GT(bottom, 40);
    // At the end a further notch is not accepted and the offset stays put, so the wheel event is
    // left for whoever holds the row.
    EXPECT_FALSE(long_.wheel(longBody.center(), width, QPoint(0, -120)).accepted);
    EXPECT_EQ(long_.bodyScrollOffset().y(), bottom);
    // Dragging to the left reaches what does not fit across.
    long_.mousePress(longBody.center(), width, Qt::LeftButton);
    // The content follows the pointer one to one: 150 to the left gives a horizontal offset of
    // 150. The wheel turns before this moved the body vertically, so x still starts at 0.
    long_.mouseMove(longBody.center() - QPoint(150, 0), width);
    long_.mouseRelease(longBody.center() - QPoint(150, 0), width, Qt::LeftButton);
    EXPECT_EQ(long_.bodyScrollOffset().x(), 150);
    EXPECT_TRUE(long_.isDetailsExpanded()); // a drag is no click

    // What fits does not scroll; the wheel goes on to the list.
    const QRect shortBody = find(short_, Kind::bodyScroll)->rect;
    EXPECT_FALSE(short_.wheel(shortBody.center(), width, QPoint(0, -120)).accepted);
    EXPECT_FALSE(long_.wheel(QPoint(2, 2), width, QPoint(0, -120)).accepted);

    // A long command scrolls across in its own row.
    AIExecutionStepView wide(commandRecord(3, QStringLiteral("find / -xdev -type f -size +100M ") + QString(200, QLatin1Char('a'))),
                             owner.actions());
    click(wide, Kind::step);
    click(wide, Kind::details);
    // The command has a scroll area of its own, with an offset separate from that of the receipt
    // body.
    const QRect commandArea = find(wide, Kind::commandScroll)->rect;
    EXPECT_TRUE(wide.wheel(commandArea.center(), width, QPoint(0, -120)).accepted);
    // A vertical wheel delta is turned into sideways movement here: one notch of -120 again gives
    // 40.
    EXPECT_EQ(wide.commandScrollOffset(), 40);
}

// The evidence list's clock: a time the test moves and timers it fires.
struct TestClock {
    // A fixed start, so ages and tick times are exact and do not depend on the machine's clock. A
    // test moves it by assignment before firing the timers.
    Date now = Date::fromReferenceSeconds(800000000);
    test::ManualTimers timers;
    // The time callback captures this and reads now at each call, so moving now takes effect at
    // once. The TestClock must outlive the lists made with it, hence its place before them in each
    // test.
    AIOpsToolEvidenceClock clock()
    {
        return {[this] { return now; }, timers.scheduler()};
    }
};

// Both dates are set to sampledAt, so that one argument fixes the age a card sees, and status
// selects the tone of its status line. The outcome is returned; a test that needs a refused call
// changes it afterwards.
AIOpsToolEvidence evidenceItem(int n, const Date& sampledAt, AIObservationStatus status = AIObservationStatus::ok)
{
    AIOpsToolEvidence item;
    item.id = fixedUuid(n);
    item.sessionID = fixedUuid(50);
    item.turnID = fixedUuid(51);
    item.tool = AIReadToolName::getAssetStatus;
    item.recordedAt = sampledAt;
    item.outcome = AIOpsToolEvidence::Outcome::returned;
    item.collection = AICollectionResult::observed;
    item.assets.push_back({web01(), QStringLiteral("web-01"),
                           AIObservationSource::make(AIObservationSourceKind::linux, u"web-01"), sampledAt, status,
                           AICollectionResult::observed});
    return item;
}

// Used both to fill the page in render and as the expected page colour in the checks, so the two
// cannot drift apart.
QColor background(bool dark)
{
    return TW::canvasSolid().resolve(dark ? ColorScheme::dark : ColorScheme::light);
}

// The row is painted with a margin of 12 on all sides, so a row point (x, y) is found at (12 + x,
// 12 + y) in the picture. The pixel checks add that 12 by hand and must change along with pad.
QImage render(const AIPaintedRow& row, bool dark, int w = width)
{
    const int pad = 12;
    const int h = row.heightForWidth(w);
    QImage picture(w + 2 * pad, h + 2 * pad, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, so the page is filled first; translucent fills also
    // need the right colour beneath them.
    picture.fill(background(dark));
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    row.paint(painter, QRect(pad, pad, w, h), {.dark = dark});
    return picture;
}

// How many pixels are close to the colour.
int pixelsNear(const QImage& picture, const QColor& color, int tolerance = 28)
{
    // RGB32 has no transparency, so pixels are compared by colour alone. The tolerance lets
    // softened pixels at the edges of text and shapes count as well.
    const QImage image = picture.convertToFormat(QImage::Format_RGB32);
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            count += test::colorsClose(image.pixel(x, y), color.rgb(), tolerance);
    return count;
}

// Blends a translucent colour onto an opaque one, channel by channel: black at alpha 0.1 over
// white gives 0 × 0.1 + 1 × 0.9 = 0.9. The alpha of bottom is ignored and the result is opaque, so
// bottom has to be an opaque colour.
QColor over(const QColor& top, const QColor& bottom)
{
    const double a = top.alphaF();
    return QColor::fromRgbF(float(top.redF() * a + bottom.redF() * (1 - a)),
                            float(top.greenF() * a + bottom.greenF() * (1 - a)),
                            float(top.blueF() * a + bottom.blueF() * (1 - a)));
}

void save(const QImage& picture, const QString& name, bool dark)
{
    // The pictures go below the build directory if the environment names one, otherwise into the
    // test's scratch directory.
    const QString dir = qEnvironmentVariable("TW_BUILD_DIR", test::scratchDirectory()) + QStringLiteral("/render/ai");
    QDir().mkpath(dir);
    // The appearance is part of the name, as in tool-record-step-dark.png, so the two passes of a
    // test do not overwrite each other.
    EXPECT_TRUE(picture.save(QStringLiteral("%1/%2-%3.png").arg(dir, name, dark ? QStringLiteral("dark") : QStringLiteral("light"))));
}

TEST(AIToolRecordViews, EvidenceMarksFollowTheFifteenSecondTimeline)
{
    TestClock clock;
    const Date start = clock.now;
    // Sampled 50 s before the list was made: fresh now, 65 s old at the
    // first tick.
    AIOpsToolEvidenceList list({evidenceItem(1, start.addingSeconds(-50))}, false, {}, clock.clock());
    int redraws = 0;
    list.setOnRedraw([&] { ++redraws; });
    EXPECT_EQ(list.timelineDate(), start);
    // Creating the list is enough to arm its first timer; it needs no painting or host for that.
    EXPECT_EQ(clock.timers.armed(std::chrono::milliseconds(15000)), 1);

    const QColor green = TW::positive().resolve(ColorScheme::light);
    EXPECT_GT(pixelsNear(render(list, false), green), 10);

    clock.now = start.addingSeconds(15);
    // fire returns how many timers ran. The clock is moved first because the list reads the time
    // during the tick.
    EXPECT_EQ(clock.timers.fire(), 1);
    EXPECT_EQ(redraws, 1);
    EXPECT_EQ(list.timelineDate(), start.addingSeconds(15));
    // The sample is now 50 + 15 = 65 s old, and no green is left although the record itself has
    // not changed.
    EXPECT_EQ(pixelsNear(render(list, false), green), 0);
    // A tick arms its successor, and exactly one timer is waiting, so ticks do not pile up.
    EXPECT_EQ(clock.timers.armed(std::chrono::milliseconds(15000)), 1);

    // A tick that comes late lands on the last scheduled moment.
    clock.now = start.addingSeconds(100);
    clock.timers.fire();
    // Scheduled moments are multiples of 15 s from the start. At 100 s the last one is 6 × 15 =
    // 90, and the next, 105, is 5 s away, hence the delay of 5000 ms below. The moments skipped in
    // between cause one redraw in total.
    EXPECT_EQ(list.timelineDate(), start.addingSeconds(90));
    EXPECT_EQ(redraws, 2);
    EXPECT_EQ(clock.timers.lastDelay(), std::chrono::milliseconds(5000));
}

TEST(AIToolRecordViews, EvidenceListEndsItsTimelineWhenRemoved)
{
    TestClock clock;
    int redraws = 0;
    {
        AIOpsToolEvidenceList list({}, false, {}, clock.clock());
        list.setOnRedraw([&] { ++redraws; });
        // Even a list without evidence keeps its timeline running.
        EXPECT_EQ(clock.timers.armed(), 1);
    }
    // Destroying the list must cancel its timer; a timer left armed would call into an object that
    // no longer exists.
    EXPECT_EQ(clock.timers.armed(), 0);
    EXPECT_EQ(clock.timers.fire(), 0);
    EXPECT_EQ(redraws, 0);
}

TEST(AIToolRecordViews, EvidenceCardsOpenSourcesOfReturnedAssetsOnly)
{
    TestClock clock;
    std::vector<AIAssetID> opened;
    AIOpsToolEvidence rejected = evidenceItem(2, clock.now);
    // The refused item carries the same asset as the first, so the outcome alone decides that it
    // offers no source link.
    rejected.outcome = AIOpsToolEvidence::Outcome::rejected;
    AIOpsToolEvidenceList list({evidenceItem(1, clock.now), rejected}, false,
                               [&](const AIAssetID& id) { opened.push_back(id); }, clock.clock());
    const std::vector<AIToolRecordTarget> targets = list.targets(width);
    // The refused call keeps its assets to itself.
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0].recordID, fixedUuid(1));
    EXPECT_EQ(targets[0].toolTip, QStringLiteral("按稳定 ID 在当前资产目录中查找来源"));
    click(list, Kind::evidenceSource, fixedUuid(1));
    EXPECT_EQ(opened, std::vector<AIAssetID>{web01()});

    AIOpsToolEvidenceList empty({}, true, {}, clock.clock());
    // An empty evidence list still takes up room for its placeholder, unlike the empty group of
    // tool records, whose height is 0.
    EXPECT_GT(empty.heightForWidth(width), 60);
    EXPECT_TRUE(empty.targets(width).empty());
    EXPECT_EQ(empty.accessibleText(), QStringLiteral("暂无工具证据"));
}

TEST(AIToolRecordViews, HostWidgetShowsARowAndPassesThePointer)
{
    Owner owner;
    auto row = std::make_unique<AIOpsReadEvidenceList>(std::vector<AIOpsReadEvidence>{commandRecord(1)}, false,
                                                       owner.actions());
    // Taken before the row is moved into the host, which owns it from then on. The pointer, also
    // captured by the wheel function, is valid as long as the host lives.
    AIOpsReadEvidenceList* summary = row.get();
    AIPaintedRowHost host(std::move(row), [summary](QPoint p, int w, QPoint a) { return summary->wheel(p, w, a); });
    // The widget gets the very width used for the look-ups, so a target's centre in row
    // coordinates can be clicked as a widget position.
    host.resize(width, host.heightForWidth(width));
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    const int closed = host.heightForWidth(width);
    QTest::mouseClick(&host, Qt::LeftButton, {}, find(*summary, Kind::summary)->rect.center());
    EXPECT_TRUE(summary->isExpanded());
    EXPECT_EQ(owner.inspected, 1);
    // The host runs the opening movement to its end.
    EXPECT_TRUE(test::waitUntil([&] { return !summary->isAnimating(); }));
    // Measured after the movement has ended, so this compares the final height with the closed
    // one.
    EXPECT_GT(host.heightForWidth(width), closed);
    EXPECT_EQ(host.objectName(), QStringLiteral("ai-tool-record-summary"));
}

TEST(AIToolRecordViews, RenderedStepSummaryAndCardsInBothAppearances)
{
    // All rows are built anew in each pass, so nothing opened in the light pass is still open in
    // the dark one.
    for (const bool dark : {false, true}) {
        const ColorScheme scheme = dark ? ColorScheme::dark : ColorScheme::light;
        const QColor canvas = background(dark);
        Owner owner;

        // An open step with its receipt and a truncation note.
        AIOpsReadEvidence truncated = commandRecord(1);
        // These two fields produce the truncation note, whose warning colour is looked for further
        // down.
        truncated.result.truncated = true;
        truncated.result.omittedCount = 3;
        AIExecutionStepView step(truncated, owner.actions());
        // Rendered before the clicks, because the step keeps its open state and a later picture
        // would show it open.
        const QImage closedStep = render(step, dark);
        click(step, Kind::step);
        click(step, Kind::details);
        const QImage openStep = render(step, dark);
        save(openStep, QStringLiteral("tool-record-step"), dark);
        EXPECT_GT(openStep.height(), closedStep.height() + 100);
        EXPECT_EQ(test::dominantColor(openStep), canvas.rgb());
        // The receipt box's fill, beside its text.
        const QRect receipt = *step.receiptRect(width);
        // The fill is translucent, so the colour expected on screen is its blend with the canvas.
        const QColor fill = over(TW::insetFill().resolve(scheme), canvas);
        // The 12 is the margin added by render. Three pixels in from the left edge is inside the
        // box but still ahead of its text, so the bare fill is sampled.
        EXPECT_TRUE(test::colorsClose(openStep.pixel(12 + receipt.left() + 3, 12 + receipt.center().y()), fill.rgb(), 3));
        EXPECT_GT(pixelsNear(openStep, TW::warning().resolve(scheme)), 10); // the truncation note
        EXPECT_GT(pixelsNear(openStep, TW::ink().resolve(scheme), 40), 40);  // the receipt's text is primary

        // A summary, closed and open.
        AIOpsReadEvidenceList summary({commandRecord(2), listingRecord(3)}, false, owner.actions());
        const QImage closedSummary = render(summary, dark);
        EXPECT_GT(test::paintedShare(closedSummary, canvas.rgb()), 0.005);
        click(summary, Kind::summary);
        const QImage openSummary = render(summary, dark);
        save(openSummary, QStringLiteral("tool-record-summary"), dark);
        EXPECT_GT(openSummary.height(), closedSummary.height());
        // The divider along the bottom edge.
        const int dividerY = 12 + summary.heightForWidth(width) - 1;
        // The tolerance is just 1, so that a faint divider still counts as different from the
        // canvas.
        EXPECT_FALSE(test::colorsClose(openSummary.pixel(width / 2, dividerY), canvas.rgb(), 1));

        // Live cards: green, amber and red status lines; archived: none.
        TestClock clock;
        // All three were sampled at the present moment of the test clock, so age plays no part and
        // the status alone picks the colour.
        const std::vector<AIOpsToolEvidence> items{evidenceItem(1, clock.now, AIObservationStatus::ok),
                                                   evidenceItem(2, clock.now, AIObservationStatus::degraded),
                                                   evidenceItem(3, clock.now, AIObservationStatus::failed)};
        AIOpsToolEvidenceList live(items, false, {}, clock.clock());
        const QImage cards = render(live, dark);
        save(cards, QStringLiteral("tool-evidence-cards"), dark);
        for (const DynamicColor* tone : {&TW::positive(), &TW::warning(), &TW::critical()})
            EXPECT_GT(pixelsNear(cards, tone->resolve(scheme)), 10);
        // Each card's surface differs from the page around it.
        EXPECT_FALSE(test::colorsClose(cards.pixel(12 + width / 2, 12 + 6), canvas.rgb(), 1));
        // The same items with the archive flag set, so the missing green and red are due to that
        // flag and not to the data.
        AIOpsToolEvidenceList archived(items, true, {}, clock.clock());
        const QImage archivedCards = render(archived, dark);
        save(archivedCards, QStringLiteral("tool-evidence-archived"), dark);
        for (const DynamicColor* tone : {&TW::positive(), &TW::critical()})
            EXPECT_EQ(pixelsNear(archivedCards, tone->resolve(scheme)), 0);

        // Without evidence the list must still paint something visible, here more than 1% of the
        // picture.
        AIOpsToolEvidenceList none({}, false, {}, clock.clock());
        const QImage placeholder = render(none, dark);
        save(placeholder, QStringLiteral("tool-evidence-empty"), dark);
        EXPECT_GT(test::paintedShare(placeholder, canvas.rgb()), 0.01);
    }
}

} // namespace
} // namespace tw
