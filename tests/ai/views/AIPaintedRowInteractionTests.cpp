// The assistant's painted rows as a reader uses them: text selected with the
// pointer (within a block, across blocks and code, a double-clicked word, a
// bubble) and copied as plain text, the wheel over a tool record's receipt
// and back to the list, the tree a screen reader sees of a shown list, the
// opening and closing movement of tool records (and none with reduce
// motion), and a selection's pixels in both appearances.

#include "ai/chat/AIMessageListRows.h"
#include "ai/views/AIAssistantMessageList.h"
#include "ai/views/AIConversationMessageView.h"
#include "ai/views/AIExecutionStepView.h"
#include "ai/views/AIMarkdownBlockViews.h"
#include "ai/views/AIMessageListAccessibility.h"
#include "ai/views/AIMessageListView.h"
#include "ai/views/AIOpsReadEvidenceList.h"
#include "design/ColorScheme.h"
#include "design/TW.h"
#include "ai/scope/CatalogTestSupport.h"
#include "support/RenderSupport.h"
#include "support/TestSupport.h"

#include <QAccessible>
#include <QDir>
#include <QApplication>
#include <QClipboard>
#include <QPainter>
#include <QScrollBar>
#include <QTest>
#include <QTextLine>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace tw {
namespace {

// Every lone row is laid out, hit and dragged at this one width. A point worked out at another
// width could land on a different line, since the text wraps elsewhere.
constexpr int kWidth = 560;

// The id given here is also what AIMessageListRow::messageKey and evidenceKey take, so the tests
// find a row again by the same short string.
LLMMessage user(const QString& id, const QString& text) { return {id, LLMRole::user, text, {}}; }
LLMMessage reply(const QString& id, const QString& text) { return {id, LLMRole::assistant, text, {}}; }

// Where a place in a row's text is drawn: the middle of its line, at the
// cursor's x, in row coordinates.
QPoint pointAt(const AIConversationMessageView& view, int width, int segment, int cursor)
{
    const std::vector<AITextSegment> segments = view.textSegments(width);
    // This expectation records a failure without stopping, so the index below is clamped: too high
    // a segment fails the test and then carries on with the last segment's layout.
    EXPECT_LT(segment, int(segments.size()));
    const AITextSegment& found = segments[size_t(std::min(segment, int(segments.size()) - 1))];
    // Asking for the line that holds the cursor makes this work in wrapped text too: a cursor on a
    // paragraph's second line yields that line's own height and offset.
    const QTextLine line = found.layout->lineForTextPosition(cursor);
    const qreal x = line.cursorToX(cursor);
    // The line's x and y are relative to its layout, and the segment's origin moves them into the
    // row. Aiming at half the line's height keeps the rounded point off the border with the next
    // line.
    return (found.origin + QPointF(x, line.y() + line.height() / 2)).toPoint();
}

// A message row on its own, its presentation stored as the worker would.
struct Row {
    // The copy callback captures this and appends to the member, which the lambda's parameter of
    // the same name hides; hence the explicit this->copied.
    explicit Row(const QString& text, LLMRole role = LLMRole::assistant)
        : view(&owner, {{QStringLiteral("m"), role, text, {}}, false, 645, std::nullopt},
               {.copyText = [this](const QString& copied) { this->copied.push_back(copied); }})
    {
        // Only a reply gets a presentation. A user's text is shown verbatim, so its markup
        // characters stay in the bubble and count as cursor positions.
        if (role == LLMRole::assistant)
            view.setPresentation(AIMessagePresentation::make(text));
        view.heightForWidth(kWidth);
    }
    // Plays a whole drag and returns what is selected after the release. Each pair is a segment
    // and a cursor within it, and from may lie after to, which makes the drag run backwards.
    QString drag(std::pair<int, int> from, std::pair<int, int> to)
    {
        // Both ends are worked out before the press, so nothing the drag does to the row can shift
        // the place it is aiming for.
        const QPoint start = pointAt(view, kWidth, from.first, from.second);
        const QPoint end = pointAt(view, kWidth, to.first, to.second);
        EXPECT_TRUE(view.mousePress(start, kWidth, Qt::LeftButton).accepted);
        // A stop halfway gives the row more than one move, as a real pointer would. It may fall
        // between two blocks; the last move settles where the selection ends.
        view.mouseMove((start + end) / 2, kWidth);
        view.mouseMove(end, kWidth);
        view.mouseRelease(end, kWidth, Qt::LeftButton);
        return view.selectedText();
    }

    // Members are destroyed in reverse order, so the view goes first, while its owner and the
    // vector its callback writes to still exist.
    QObject owner;
    std::vector<QString> copied;
    AIConversationMessageView view;
};

TEST(AIPaintedRowSelection, DraggingSelectsThePlainTextAsShown)
{
    // Cursors count characters of the text as shown, not of the Markdown source, and segments are
    // numbered in the order textSegments returns them.
    struct Case {
        const char* name;
        QString text;
        LLMRole role;
        std::pair<int, int> from; // segment, cursor
        std::pair<int, int> to;
        QString expected;
    };
    // This gives four segments: 0 is "run this:", 1 is "uptime", 2 is "df -h" and 3 is "then
    // report back". Each code line is a segment of its own, and the fence with its language is in
    // none of them.
    const QString code = QStringLiteral("run this:\n\n```sh\nuptime\ndf -h\n```\n\nthen **report** back");
    // The expected strings fix the separators: a blank line between blocks, a newline between code
    // lines, list items and table rows, a tab between cells, a space after a list marker. Markers
    // are segments too, so in the two-item list segment 3 is "two". For the markup case the shown
    // text is "disk use is 81% now", where 12 to 15 is "81%", although in the source the asterisks
    // start at 12.
    const std::vector<Case> cases{
        {"within a paragraph", QStringLiteral("restart nginx after the check"), LLMRole::assistant, {0, 8}, {0, 13},
         QStringLiteral("nginx")},
        {"inline markup is not copied", QStringLiteral("disk use is **81%** now"), LLMRole::assistant, {0, 12}, {0, 15},
         QStringLiteral("81%")},
        {"across two paragraphs", QStringLiteral("first part\n\nsecond part"), LLMRole::assistant, {0, 6}, {1, 6},
         QStringLiteral("part\n\nsecond")},
        {"backwards across two paragraphs", QStringLiteral("first part\n\nsecond part"), LLMRole::assistant, {1, 6},
         {0, 6}, QStringLiteral("part\n\nsecond")},
        {"across a code block, its lines as written", code, LLMRole::assistant, {0, 4}, {3, 11},
         QStringLiteral("this:\n\nuptime\ndf -h\n\nthen report")},
        {"inside a code block", code, LLMRole::assistant, {1, 0}, {2, 5}, QStringLiteral("uptime\ndf -h")},
        {"list items with their markers", QStringLiteral("- one\n- two"), LLMRole::assistant, {0, 0}, {3, 3},
         QStringLiteral("• one\n• two")},
        {"table cells by row", QStringLiteral("| host | disk |\n|---|---|\n| web-01 | 81% |"), LLMRole::assistant,
         {0, 0}, {3, 3}, QStringLiteral("host\tdisk\nweb-01\t81%")},
        {"a user's bubble, verbatim", QStringLiteral("is **web-01** up?"), LLMRole::user, {0, 3}, {0, 13},
         QStringLiteral("**web-01**")},
    };
    for (const Case& c : cases) {
        // A fresh row for each case, so that no selection is left over from the one before.
        Row row(c.text, c.role);
        EXPECT_EQ(row.drag(c.from, c.to), c.expected) << c.name;
        EXPECT_TRUE(row.view.hasSelection()) << c.name;
    }
}

TEST(AIPaintedRowSelection, DoubleClickClickAndButtons)
{
    // A double click selects the word under the pointer.
    Row words(QStringLiteral("restart nginx after the check"));
    // "restart " takes cursors 0 to 7, so "nginx" spans 8 to 13 and 10 is well inside the word.
    const QPoint onWord = pointAt(words.view, kWidth, 0, 10);
    words.view.mousePress(onWord, kWidth, Qt::LeftButton);
    words.view.mouseRelease(onWord, kWidth, Qt::LeftButton);
    EXPECT_FALSE(words.view.hasSelection()) << "a click selects nothing";
    // The press and release above belong to the gesture: Qt delivers a double click as press,
    // release, double click, release, and the row has to cope with that order.
    EXPECT_TRUE(words.view.mouseDoubleClick(onWord, kWidth, Qt::LeftButton).accepted);
    words.view.mouseRelease(onWord, kWidth, Qt::LeftButton);
    EXPECT_EQ(words.view.selectedText(), QStringLiteral("nginx"));

    // A press elsewhere in the text drops it.
    const QPoint elsewhere = pointAt(words.view, kWidth, 0, 2);
    words.view.mousePress(elsewhere, kWidth, Qt::LeftButton);
    words.view.mouseRelease(elsewhere, kWidth, Qt::LeftButton);
    EXPECT_FALSE(words.view.hasSelection());

    // The code block keeps its copy button: a press on it selects nothing,
    // copies only the code, and a double click copies it no second time.
    Row code(QStringLiteral("see:\n\n```sh\nuptime\n```"));
    const auto placed = code.view.placedBlocks(kWidth);
    // Paragraph and code block. The size is asserted, not just expected, because the next line
    // indexes the second block.
    ASSERT_EQ(placed.size(), 2u);
    // The button's rectangle is in the block's own coordinates, so the block's top is added to
    // reach the row coordinates that mousePress takes.
    const QPoint button = placed[1].view->copyButtonRect(kWidth).center() + QPoint(0, placed[1].top);
    code.view.mousePress(button, kWidth, Qt::LeftButton);
    code.view.mouseRelease(button, kWidth, Qt::LeftButton);
    code.view.mouseDoubleClick(button, kWidth, Qt::LeftButton);
    code.view.mouseRelease(button, kWidth, Qt::LeftButton);
    // Exactly one entry after the full double-click sequence: the first click copied and the
    // second did not. The text is the bare code, without fence or trailing newline.
    EXPECT_EQ(code.copied, std::vector<QString>{QStringLiteral("uptime")});
    EXPECT_FALSE(code.view.hasSelection());

    // Select all: every text of the row, as a copy of the reply would read it.
    EXPECT_TRUE(code.view.selectAll());
    EXPECT_EQ(code.view.selectedText(), QStringLiteral("see:\n\nuptime"));
}

TEST(AIPaintedRowSelection, ASelectionKeepsItsCharactersAcrossLayouts)
{
    const QString text = QStringLiteral("the root volume is nearly full on web-01 and db-01, clean the logs");
    Row row(text);
    // "the " fills 0 to 3 and "root volume" is 11 characters long, hence 4 to 15.
    ASSERT_EQ(row.drag({0, 4}, {0, 15}), QStringLiteral("root volume"));
    // Laid out again for another width (new lines), then a streamed block
    // more: the same characters stay selected.
    row.view.heightForWidth(180);
    // At 180 the paragraph wraps differently from 560, so the pixels that were dragged over no
    // longer match. The same text coming back shows that the selection follows characters, not
    // positions on screen.
    EXPECT_EQ(row.view.selectedText(), QStringLiteral("root volume"));
    // The new text only adds a paragraph after the first, so segment 0 still holds the selected
    // characters at the same cursors.
    row.view.setPresentation(AIMessagePresentation::make(text + QStringLiteral("\n\nmore text")));
    row.view.heightForWidth(kWidth);
    EXPECT_EQ(row.view.selectedText(), QStringLiteral("root volume"));
    // The row lost the blocks the selection was in: nothing stays selected.
    row.view.select({3, 0}, {4, 2});
    // The text has just two segments, 0 and 1, so a selection in 3 and 4 points at nothing and has
    // to read as empty rather than reach past the end.
    EXPECT_EQ(row.view.selectedText(), QString());
}

// MARK: the shown list

struct ShownList {
    // Reduce motion is on unless a test asks otherwise, so that opened rows have their final
    // height at once and a target worked out after a click is already in its place.
    explicit ShownList(QSize size = {700, 500}, bool reduceMotion = true)
    {
        list.resize(size);
        list.setReduceMotion(reduceMotion);
        // The list builds tool-record rows only through this pair: make creates a row from its
        // inputs, update hands new inputs to a row that already exists. Both pass the same
        // actions, so an updated row behaves like a new one.
        list.setEvidenceRowFactory({
            .make = [](const AIMessageListEvidenceInputs& inputs) -> std::unique_ptr<AIPaintedRow> {
                return std::make_unique<AIOpsReadEvidenceList>(
                    inputs.evidence, inputs.isUnassociatedHistory,
                    AIToolRecordActions{inputs.targetTitle, inputs.onOpenSource, inputs.onInspect});
            },
            .update = [](AIPaintedRow& row, const AIMessageListEvidenceInputs& inputs) {
                AIOpsReadEvidenceList::update(row, inputs.evidence, inputs.isUnassociatedHistory,
                                              AIToolRecordActions{inputs.targetTitle, inputs.onOpenSource,
                                                                  inputs.onInspect});
            },
        });
        list.show();
        // Pointer, wheel and drawing tests need a window that is really on screen, so construction
        // waits until it is exposed.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&list));
    }
    AIMessageListView& view() { return *list.listView(); }
    // Call this after changing messages or evidence and before asking for any point, rectangle or
    // height: until the replies' presentations have arrived, their text and heights can still
    // change.
    void settle()
    {
        // The first layout brings the rows into being, so the wait below has something to look at.
        view().relayoutNow();
        EXPECT_TRUE(test::waitUntil([&] {
            for (const LLMMessage& m : list.messages()) {
                auto* row = view().messageView(m.id);
                // Only rows that have a view and have appeared are waited for. Off-screen rows,
                // user messages and empty replies are passed over, since waiting for a
                // presentation there could run into the timeout.
                if (row && row->hasAppeared() && m.role == LLMRole::assistant && !m.text.isEmpty()
                    && (row->isPreparing() || !row->presentation()))
                    return false;
            }
            return true;
        }));
        QCoreApplication::processEvents();
        // Laid out a second time because the presentations that came in during the wait can change
        // row heights, and with them the place of every row below.
        view().relayoutNow();
    }
    // A place in a message's text, in viewport coordinates.
    QPoint textPoint(const QString& id, int segment, int cursor)
    {
        // The row must have a view, as it is dereferenced here. Its width comes from the list
        // rather than from kWidth, and the result holds only until the list scrolls or is laid out
        // again.
        const QRect rect = view().rowRect(AIMessageListRow::messageKey(id));
        return rect.topLeft() + pointAt(*view().messageView(id), rect.width(), segment, cursor);
    }
    void dragText(const QString& id, std::pair<int, int> from, std::pair<int, int> to)
    {
        // Events go to the viewport rather than to the row, so the list's own way of finding the
        // row under the pointer is tested as well.
        QWidget* viewport = view().viewport();
        const QPoint start = textPoint(id, from.first, from.second);
        const QPoint end = textPoint(id, to.first, to.second);
        QTest::mousePress(viewport, Qt::LeftButton, {}, start);
        QTest::mouseMove(viewport, (start + end) / 2);
        QTest::mouseMove(viewport, end);
        QTest::mouseRelease(viewport, Qt::LeftButton, {}, end);
    }

    AIAssistantMessageList list;
};

QString clipboardText() { return QGuiApplication::clipboard()->text(); }

TEST(AIPaintedRowSelection, TheListCopiesTheSelectionAndKeepsOneAtATime)
{
    ShownList shown;
    shown.list.setMessages({user(QStringLiteral("u"), QStringLiteral("how is the disk on web-01?")),
                            reply(QStringLiteral("a"), QStringLiteral("The root volume is **81%** full.\n\n"
                                                                      "```sh\ndu -sh /var/log\n```\n\nClean the logs."))});
    shown.settle();
    // The clipboard is shared by the whole process. A known text is put there first, so a copy
    // that does nothing cannot pass on leftovers.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    AIConversationMessageView* answer = shown.view().messageView(QStringLiteral("a"));
    AIConversationMessageView* question = shown.view().messageView(QStringLiteral("u"));
    // The reply has three segments: paragraph, code line, closing paragraph. From 4 skips "The "
    // and 5 in the last one ends after "Clean", so the drag crosses the code block whole.
    shown.dragText(QStringLiteral("a"), {0, 4}, {2, 5});
    EXPECT_EQ(shown.view().selectionKey(), AIMessageListRow::messageKey(QStringLiteral("a")));
    EXPECT_EQ(answer->selectedText(), QStringLiteral("root volume is 81% full.\n\ndu -sh /var/log\n\nClean"));
    QTest::keyClick(shown.view().viewport(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(clipboardText(), QStringLiteral("root volume is 81% full.\n\ndu -sh /var/log\n\nClean"));

    // A selection in the question drops the reply's.
    shown.dragText(QStringLiteral("u"), {0, 0}, {0, 3});
    // Dragging in one row must clear the selection in the other; two at once would leave it
    // unclear which one Ctrl+C copies.
    EXPECT_FALSE(answer->hasSelection());
    EXPECT_EQ(question->selectedText(), QStringLiteral("how"));
    QTest::keyClick(shown.view().viewport(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(clipboardText(), QStringLiteral("how"));

    // Ctrl+A selects the whole of the row last pressed in.
    QTest::keyClick(shown.view().viewport(), Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(question->selectedText(), QStringLiteral("how is the disk on web-01?"));

    // A double click on a word of the reply, then a click outside every row.
    const QPoint word = shown.textPoint(QStringLiteral("a"), 2, 2);
    // Segment 2, cursor 2 is inside "Clean". No press is sent beforehand, so the double click by
    // itself has to take the selection over from the question.
    QTest::mouseDClick(shown.view().viewport(), Qt::LeftButton, {}, word);
    EXPECT_EQ(answer->selectedText(), QStringLiteral("Clean"));
    EXPECT_FALSE(question->hasSelection());
    QTest::mouseClick(shown.view().viewport(), Qt::LeftButton, {}, QPoint(2, 2));
    EXPECT_FALSE(answer->hasSelection());
    QGuiApplication::clipboard()->setText(QStringLiteral("kept"));
    QTest::keyClick(shown.view().viewport(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(clipboardText(), QStringLiteral("kept")) << "no selection: the clipboard is left alone";
}

TEST(AIPaintedRowSelection, DraggingPastTheBottomScrollsAndSelectsOn)
{
    // A low window with thirty paragraphs, so that the text reaches far below the bottom edge and
    // the bar has well over 150 to travel.
    ShownList shown({600, 240});
    QString text;
    for (int i = 0; i < 30; ++i)
        text += QStringLiteral("Paragraph %1 of a long answer.\n\n").arg(i);
    shown.list.setMessages({reply(QStringLiteral("a"), text)});
    shown.settle();
    // Back to the top before the start point is worked out, because the first paragraph has to be
    // on screen to be pressed.
    shown.view().verticalScrollBar()->setValue(0);
    shown.view().relayoutNow();
    QWidget* viewport = shown.view().viewport();
    const QPoint start = shown.textPoint(QStringLiteral("a"), 0, 0);
    QTest::mousePress(viewport, Qt::LeftButton, {}, start);
    // A short move inside the viewport gives a first selection to compare with, made without any
    // scrolling.
    QTest::mouseMove(viewport, start + QPoint(0, 40));
    const QString before = shown.view().selectedText();
    ASSERT_FALSE(before.isEmpty());
    // Held below the bottom edge: the list scrolls and the selection grows.
    QTest::mouseMove(viewport, QPoint(start.x() + 40, viewport->height() + 30));
    // No further pointer events are sent while waiting, so the scrolling has to keep going on its
    // own as long as the button is held outside.
    ASSERT_TRUE(test::waitUntil([&] { return shown.view().verticalScrollBar()->value() > 150; }, 3000));
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, QPoint(start.x() + 40, viewport->height() + 30));
    const int stopped = shown.view().verticalScrollBar()->value();
    EXPECT_GT(shown.view().selectedText().size(), before.size());
    // The selection still begins at the first paragraph, although that one may have scrolled out
    // of view: the pressed end stays with the text, not with the screen.
    EXPECT_TRUE(shown.view().selectedText().startsWith(QStringLiteral("Paragraph 0 of a long answer.\n\nParagraph 1")));
    // Released: the scrolling stops.
    QTest::qWait(120);
    // The value is compared with the one read right after the release; scrolling that outlived it
    // would have moved the bar during the wait.
    EXPECT_EQ(shown.view().verticalScrollBar()->value(), stopped);
}

// Builds one finished command as a tool record. The number n becomes its id, by which a test finds
// the step again, and outputLines sets how long the receipt's output is.
AIOpsReadEvidence commandRecord(int n, const QString& replyID, int outputLines)
{
    QString output;
    for (int i = 0; i < outputLines; ++i)
        output += QStringLiteral("line %1 of the service log\n").arg(i);
    AIOpsReadEvidence record;
    record.id = test::fixedUuid(n);
    // Every record shares this turn, so several of them given together belong to one turn.
    record.turnID = test::fixedUuid(100);
    record.tool = QStringLiteral("ssh_exec");
    record.result.source = AIReadSource::ssh;
    record.result.collection = AIReadCollection::observed;
    record.result.payload = AIJSONValue::object(
        {{QStringLiteral("command"), AIJSONValue::string(QStringLiteral("journalctl -u nginx -n 80"))},
         {QStringLiteral("stdout"), AIJSONValue::string(output)},
         {QStringLiteral("exitCode"), AIJSONValue::number(0)}});
    // Ties the record to its reply; the row that shows it is then found under evidenceKey of the
    // same id.
    record.assistantMessageID = replyID;
    return record;
}

// Opens a tool-record part through the pointer on the shown list.
void clickTarget(ShownList& shown, const QString& key, AIToolRecordTarget::Kind kind)
{
    auto* summary = dynamic_cast<AIOpsReadEvidenceList*>(shown.view().rowForKey(key));
    // An ASSERT leaves only this helper, not the test that called it. The failure is still
    // recorded, but the caller runs on.
    ASSERT_NE(summary, nullptr);
    const QRect rect = shown.view().rowRect(key);
    // Targets are asked for anew on every call, since each opened part changes them. The first of
    // the kind wins: with two records, a click on a step opens the first one's.
    for (const AIToolRecordTarget& target : summary->targets(rect.width()))
        if (target.kind == kind) {
            QTest::mouseClick(shown.view().viewport(), Qt::LeftButton, {}, rect.topLeft() + target.rect.center());
            // Laid out straight away so that the caller can read heights and look for the next
            // target. The loop then ends, because the rectangles it was walking through belong to
            // the state before the click.
            shown.view().relayoutNow();
            return;
        }
    ADD_FAILURE() << "no target of kind " << int(kind) << " expanded " << summary->isExpanded() << " targets "
                  << summary->targets(rect.width()).size();
}

void wheelAt(QWidget* viewport, QPoint at, int notches)
{
    // An angle of 120 is one notch of an ordinary wheel. Negative notches turn towards the end of
    // the content, and the pixel delta is left empty as it is for a plain mouse.
    QWheelEvent event(QPointF(at), viewport->mapToGlobal(QPointF(at)), QPoint(), QPoint(0, 120 * notches), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    // sendEvent delivers before it returns, so offsets can be checked on the very next line.
    QApplication::sendEvent(viewport, &event);
}

TEST(AIPaintedRowWheel, TheReceiptTakesTheWheelUntilItsEndThenTheListScrolls)
{
    ShownList shown({700, 420});
    std::vector<LLMMessage> messages{user(QStringLiteral("u"), QStringLiteral("look at nginx")),
                                     reply(QStringLiteral("a"), QStringLiteral("The log is below."))};
    // Six more turns below the record give the list room to scroll on past the receipt; without it
    // the second half of the test could see no movement.
    for (int i = 0; i < 6; ++i) {
        messages.push_back(user(QStringLiteral("u%1").arg(i), QStringLiteral("and then?")));
        messages.push_back(reply(QStringLiteral("a%1").arg(i), QStringLiteral("Nothing else.\n\nAll good.")));
    }
    shown.list.setMessages(messages);
    // Forty lines of output are meant to be more than the receipt's body shows at once, so that
    // the body has somewhere to scroll.
    shown.list.setEvidence({commandRecord(1, QStringLiteral("a"), 40)});
    shown.settle();
    // The list opens at its end; the first reply's records are above.
    shown.view().verticalScrollBar()->setValue(0);
    shown.view().relayoutNow();
    const QString key = AIMessageListRow::evidenceKey(QStringLiteral("a"));
    clickTarget(shown, key, AIToolRecordTarget::Kind::summary);
    clickTarget(shown, key, AIToolRecordTarget::Kind::summary); // a second click closes it
    auto* summary = dynamic_cast<AIOpsReadEvidenceList*>(shown.view().rowForKey(key));
    ASSERT_NE(summary, nullptr);
    EXPECT_FALSE(summary->isExpanded());
    // Opened from the outside in: summary, then step, then details. Each click needs the part
    // before it to be open, as its target lies inside.
    clickTarget(shown, key, AIToolRecordTarget::Kind::summary);
    clickTarget(shown, key, AIToolRecordTarget::Kind::step);
    clickTarget(shown, key, AIToolRecordTarget::Kind::details);
    AIExecutionStepView* step = summary->step(test::fixedUuid(1));
    ASSERT_TRUE(step && step->isDetailsExpanded());

    // Bring the receipt's body into view, the list at rest above its end.
    QScrollBar* bar = shown.view().verticalScrollBar();
    std::optional<QRect> body;
    const auto findBody = [&] {
        // Target rectangles are relative to the row and are moved into viewport coordinates here.
        // They go stale with every scroll, which is why this runs again after the bar has been
        // set.
        const QRect rect = shown.view().rowRect(key);
        for (const AIToolRecordTarget& target : summary->targets(rect.width()))
            if (target.kind == AIToolRecordTarget::Kind::bodyScroll)
                body = target.rect.translated(rect.topLeft());
    };
    findBody();
    ASSERT_TRUE(body);
    // Puts the body's top 40 pixels below the viewport's: with the bar at 0 and the body at 300,
    // the bar goes to 260 and the body to 40. The bar clamps to its range, so the asserts below
    // check where things really ended up.
    bar->setValue(bar->value() + body->top() - 40);
    shown.view().relayoutNow();
    findBody();
    ASSERT_TRUE(shown.view().viewport()->rect().contains(body->center()));
    // The list needs room left below, or it could not take over the wheel at the body's end.
    ASSERT_LT(bar->value(), bar->maximum());

    // Down over the body: the body moves, the list does not.
    const int listBefore = bar->value();
    wheelAt(shown.view().viewport(), body->center(), -1);
    // One notch moves the body by 40 pixels, and none of it may leak through to the list.
    EXPECT_EQ(step->bodyScrollOffset().y(), 40);
    EXPECT_EQ(bar->value(), listBefore);
    // At the body's end the wheel goes on to the list.
    for (int i = 0; i < 100 && bar->value() == listBefore; ++i)
        wheelAt(shown.view().viewport(), body->center(), -1);
    // The loop stops at the first notch that moves the list, or after 100. The body having gone
    // beyond its first 40 shows that it used up its own travel before handing over.
    EXPECT_GT(bar->value(), listBefore);
    EXPECT_GT(step->bodyScrollOffset().y(), 40);

    // Over a message the list scrolls at once.
    const int before = bar->value();
    const QRect message = shown.view().rowRect(AIMessageListRow::messageKey(QStringLiteral("a5")));
    wheelAt(shown.view().viewport(), message.center(), 1);
    // This notch turns upwards, so the value must fall; the list has been scrolled down by now and
    // has room for it.
    EXPECT_LT(bar->value(), before);
}

// MARK: screen readers

TEST(AIPaintedRowAccessibility, TheShownListHasOneChildPerRowOnScreen)
{
    ShownList shown({700, 700});
    shown.list.setMessages({user(QStringLiteral("u"), QStringLiteral("check nginx")),
                            reply(QStringLiteral("a"), QStringLiteral("nginx is **running**."))});
    shown.list.setEvidence({commandRecord(1, QStringLiteral("a"), 2)});
    shown.settle();
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(&shown.view());
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->role(), QAccessible::List);
    // Reads the whole tree as pairs of name and identifier, and checks on the way that both
    // directions agree: the child's index leads back to its position and its parent is the list.
    const auto children = [&] {
        std::vector<std::pair<QString, QString>> named;
        for (int i = 0; i < list->childCount(); ++i) {
            QAccessibleInterface* child = list->child(i);
            EXPECT_TRUE(child && child->isValid());
            // The expectation above does not stop the loop, so a null child is skipped before it
            // is used.
            if (!child)
                continue;
            EXPECT_EQ(list->indexOfChild(child), i);
            EXPECT_EQ(child->parent(), list);
            named.emplace_back(child->text(QAccessible::Name), child->text(kAccessibleIdentifierText));
        }
        return named;
    };
    const auto first = children();
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0], std::pair(QStringLiteral("check nginx"), QString()));
    // The record row sits between the question and the reply it belongs to. It carries an
    // identifier, while the question's is empty.
    EXPECT_EQ(first[1], std::pair(QStringLiteral("1 次工具调用"), QStringLiteral("ai-tool-record-summary")));
    // A reply's name is its source text, asterisks included, below a line that names the speaker.
    EXPECT_EQ(first[2].first, QStringLiteral("Tarnwick\nnginx is **running**."));

    // The summary says it opens, and that it is open once opened.
    QAccessibleInterface* summary = list->child(1);
    EXPECT_TRUE(summary->state().expandable);
    EXPECT_FALSE(summary->state().expanded);
    EXPECT_EQ(summary->role(), QAccessible::ListItem);
    const QRect onScreen = summary->rect();
    // Only sizes are compared, because the accessible rectangle is in screen coordinates and
    // rowRect in those of the viewport.
    EXPECT_EQ(onScreen.size(), shown.view().rowRect(AIMessageListRow::evidenceKey(QStringLiteral("a"))).size());
    EXPECT_EQ(list->childAt(onScreen.center().x(), onScreen.center().y()), summary);
    EXPECT_FALSE(summary->state().selectableText);
    EXPECT_TRUE(list->child(0)->state().selectableText);
    clickTarget(shown, AIMessageListRow::evidenceKey(QStringLiteral("a")), AIToolRecordTarget::Kind::summary);
    // The interface fetched before the click is asked again, so it has to report the row's present
    // state and not one remembered from when it was made.
    EXPECT_TRUE(summary->state().expanded);
    // Open, it reads out its steps too.
    const QStringList lines = summary->text(QAccessible::Name).split(QLatin1Char('\n'));
    // One record, so two lines: the count, then one line for the step.
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0], QStringLiteral("1 次工具调用"));
    EXPECT_TRUE(lines[1].contains(QStringLiteral(" · "))) << lines[1].toStdString();

    // After an update: one turn more, one child more, the same interfaces
    // for the rows that stayed.
    std::vector<LLMMessage> more = shown.list.messages();
    more.push_back(user(QStringLiteral("u2"), QStringLiteral("and the disk?")));
    shown.list.setMessages(more);
    shown.settle();
    const auto second = children();
    ASSERT_EQ(second.size(), 4u);
    EXPECT_EQ(second[3].first, QStringLiteral("and the disk?"));
    // The same pointer, not merely an equal one: a screen reader that holds the row must not lose
    // it because a message was added further down.
    EXPECT_EQ(list->child(1), summary);

    // A row that leaves the list leaves the tree.
    shown.list.setMessages({user(QStringLiteral("u2"), QStringLiteral("and the disk?"))});
    // The evidence is cleared as well, so that the record row goes along with the reply it
    // belonged to.
    shown.list.setEvidence({});
    shown.settle();
    // The interface is still called after its row has gone, so it has to outlive the row and
    // answer that it is no longer valid.
    EXPECT_FALSE(summary->isValid());
    const auto third = children();
    ASSERT_EQ(third.size(), 1u);
    EXPECT_EQ(third[0].first, QStringLiteral("and the disk?"));
}

// MARK: the opening movement

TEST(AIPaintedRowAnimation, OpeningAndClosingMoveUnlessMotionIsReduced)
{
    for (const bool reduce : {false, true}) {
        ShownList shown({700, 600}, reduce);
        shown.list.setMessages({user(QStringLiteral("u"), QStringLiteral("check")),
                                reply(QStringLiteral("a"), QStringLiteral("Done."))});
        shown.list.setEvidence({commandRecord(1, QStringLiteral("a"), 2), commandRecord(2, QStringLiteral("a"), 2)});
        shown.settle();
        const QString key = AIMessageListRow::evidenceKey(QStringLiteral("a"));
        auto* summary = dynamic_cast<AIOpsReadEvidenceList*>(shown.view().rowForKey(key));
        ASSERT_NE(summary, nullptr);
        // The closed height is the baseline for all that follows; above 0 means that the row
        // really has been measured.
        const int closed = shown.view().measuredHeight(key);
        ASSERT_GT(closed, 0);

        clickTarget(shown, key, AIToolRecordTarget::Kind::summary);
        ASSERT_TRUE(summary->isExpanded());
        if (reduce) {
            // No movement: the open height at once.
            EXPECT_FALSE(shown.view().isAnimating());
            EXPECT_GT(shown.view().measuredHeight(key), closed);
            continue;
        }
        // It starts at the closed height, passes through heights between and
        // ends at the open one.
        EXPECT_TRUE(shown.view().isAnimating());
        // The state has already flipped, but the height has not jumped: clickTarget has laid the
        // list out once and the row still measures as closed.
        EXPECT_EQ(shown.view().measuredHeight(key), closed);
        std::set<int> seen;
        ASSERT_TRUE(test::waitUntil([&] {
            // The height is noted before the check, so the last one is in the set too. The
            // comparison further down is strict on both sides, so neither end height can pass for
            // movement.
            seen.insert(shown.view().measuredHeight(key));
            return !shown.view().isAnimating();
        }));
        const int open = shown.view().measuredHeight(key);
        EXPECT_GT(open, closed);
        EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](int h) { return h > closed && h < open; }));

        // A step inside moves the summary with it.
        clickTarget(shown, key, AIToolRecordTarget::Kind::step);
        EXPECT_TRUE(shown.view().isAnimating());
        // A second movement starts from where the first one ended, not from the closed height.
        EXPECT_EQ(shown.view().measuredHeight(key), open);
        ASSERT_TRUE(test::waitUntil([&] { return !shown.view().isAnimating(); }));
        const int stepOpen = shown.view().measuredHeight(key);
        EXPECT_GT(stepOpen, open);

        // Closing moves back down to the closed height.
        clickTarget(shown, key, AIToolRecordTarget::Kind::summary);
        EXPECT_EQ(shown.view().measuredHeight(key), stepOpen);
        ASSERT_TRUE(test::waitUntil([&] { return !shown.view().isAnimating(); }));
        // Closing the summary hides the opened step with it, so the row returns to the very first
        // height.
        EXPECT_EQ(shown.view().measuredHeight(key), closed);

        // Turning reduce motion on ends a movement where it was going.
        clickTarget(shown, key, AIToolRecordTarget::Kind::summary);
        EXPECT_TRUE(shown.view().isAnimating());
        shown.list.setReduceMotion(true);
        EXPECT_FALSE(shown.view().isAnimating());
        // The goal is stepOpen and not open: the step was left open when the summary closed, and
        // it is open again when the summary is.
        EXPECT_EQ(shown.view().measuredHeight(key), stepOpen);
    }
}

// MARK: pictures

TEST(AIPaintedRowRender, ASelectionIsDrawnInTheSelectionColours)
{
    for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        ShownList shown({620, 260});
        setForcedColorScheme(&shown.list, scheme);
        shown.list.setMessages({reply(QStringLiteral("a"), QStringLiteral("restart nginx after the check, then report\n\n"
                                                                          "```sh\nsystemctl restart nginx.service\n```"))});
        shown.settle();
        // "restart " ends at 8 and "nginx after the check" is 21 characters long, hence 29. The
        // comma and the rest of the line stay unselected for the comparison further down.
        shown.dragText(QStringLiteral("a"), {0, 8}, {0, 29});
        ASSERT_EQ(shown.view().selectedText(), QStringLiteral("nginx after the check"));

        QPixmap pixmap(shown.list.size());
        const QColor canvas = TW::canvasSolid().resolve(scheme);
        // The render below draws children only, without the window's background, so the canvas is
        // filled in by hand. Otherwise unpainted places would hold undefined pixels.
        pixmap.fill(canvas);
        shown.list.render(&pixmap, QPoint(), QRegion(), QWidget::DrawChildren);
        const QImage picture = pixmap.toImage();
        // The suffix keeps the two appearances from overwriting each other's picture.
        const QString suffix = scheme == ColorScheme::dark ? QStringLiteral("-dark") : QStringLiteral("-light");
        const QString dir = qEnvironmentVariable("TW_BUILD_DIR", test::scratchDirectory()) + QStringLiteral("/render/ai");
        QDir().mkpath(dir);
        EXPECT_TRUE(picture.save(dir + QStringLiteral("/message-selection") + suffix + QStringLiteral(".png")));

        // The selected run: the accent behind the text, the text in the
        // surface colour; the rest of the line stays on the canvas.
        const QPoint offset = shown.view().viewport()->mapTo(&shown.list, QPoint());
        const QPoint from = shown.textPoint(QStringLiteral("a"), 0, 8) + offset;
        const QPoint to = shown.textPoint(QStringLiteral("a"), 0, 29) + offset;
        // Drawn in a little on both sides and kept to five pixels either way of the line's middle,
        // so that blended edges do not count. From x 100 to 240 it covers 101 to 238, eleven rows
        // high.
        const QRect selected(QPoint(from.x() + 1, from.y() - 5), QPoint(to.x() - 2, from.y() + 5));
        const QRgb accent = TW::accent().resolve(scheme).rgb();
        const QRgb surface = TW::surface().resolve(scheme).rgb();
        EXPECT_GT(test::paintedShare(picture, canvas.rgb(), selected, 6), 0.95) << "filled";
        int accentPixels = 0, textPixels = 0;
        for (int y = selected.top(); y <= selected.bottom(); ++y)
            for (int x = selected.left(); x <= selected.right(); ++x) {
                // Each match adds one. The fill is a flat colour and gets a tight tolerance of 6;
                // glyphs are smoothed into the accent behind them, so the text colour is allowed
                // 40.
                accentPixels += test::colorsClose(picture.pixel(x, y), accent, 6);
                textPixels += test::colorsClose(picture.pixel(x, y), surface, 40);
            }
        // A third is enough, since the letters cover part of the fill.
        EXPECT_GT(accentPixels, selected.width() * selected.height() / 3);
        EXPECT_GT(textPixels, 10) << "the selected text is drawn in the surface colour";
        // Starts 30 pixels past the selection's end, over the rest of the same line, clear of any
        // blending at the edge.
        const QRect after(QPoint(to.x() + 30, from.y() - 5), QPoint(to.x() + 60, from.y() + 5));
        int accentAfter = 0;
        for (int y = after.top(); y <= after.bottom(); ++y)
            for (int x = after.left(); x <= after.right(); ++x)
                accentAfter += test::colorsClose(picture.pixel(x, y), accent, 6);
        EXPECT_EQ(accentAfter, 0) << "nothing past the selection";

        // Within the code block's line, the same colours over the block's fill.
        shown.dragText(QStringLiteral("a"), {1, 10}, {1, 17});
        ASSERT_EQ(shown.view().selectedText(), QStringLiteral("restart"));
        // A second pixmap, as the selection has changed and the list must be drawn again; the
        // points are worked out again as well.
        QPixmap second(shown.list.size());
        second.fill(canvas);
        shown.list.render(&second, QPoint(), QRegion(), QWidget::DrawChildren);
        const QImage code = second.toImage();
        const QPoint codeFrom = shown.textPoint(QStringLiteral("a"), 1, 10) + offset;
        const QPoint codeTo = shown.textPoint(QStringLiteral("a"), 1, 17) + offset;
        const QRect codeSelected(QPoint(codeFrom.x() + 1, codeFrom.y() - 4), QPoint(codeTo.x() - 2, codeFrom.y() + 4));
        int codeAccent = 0;
        for (int y = codeSelected.top(); y <= codeSelected.bottom(); ++y)
            for (int x = codeSelected.left(); x <= codeSelected.right(); ++x)
                codeAccent += test::colorsClose(code.pixel(x, y), accent, 6);
        EXPECT_GT(codeAccent, codeSelected.width() * codeSelected.height() / 3);
        // The paragraph's selection went with the new one.
        EXPECT_FALSE(test::colorsClose(code.pixel(selected.center()), accent, 6));
        setForcedColorScheme(&shown.list, std::nullopt);
    }
}

} // namespace
} // namespace tw
