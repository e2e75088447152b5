// The assistant's message list and its rows, driven as the screen drives
// them: inputs through the setters, the pointer and the wheel on the shown
// list, the clipboard and the link confirmation read back, and pictures in
// both appearances checked by their pixels.

#include "ai/chat/AIMessageListRows.h"
#include "ai/views/AIAssistantMessageList.h"
#include "ai/views/AIConversationMessageView.h"
#include "ai/views/AIMarkdownBlockViews.h"
#include "ai/views/AIMessageListView.h"
#include "design/ColorScheme.h"
#include "design/TW.h"
#include "design/SheetRenderSupport.h"
#include "support/RenderSupport.h"
#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <cmath>

namespace tw {
namespace {

// The id is the key a row is kept under. A test that sends the same id again with longer text
// updates that row, while a new id adds a row. The role decides the rest: only replies get a
// presentation to wait for.
LLMMessage user(const QString& id, const QString& text) { return {id, LLMRole::user, text, {}}; }
LLMMessage reply(const QString& id, const QString& text) { return {id, LLMRole::assistant, text, {}}; }

// A list in a window of its own, shown (the follow rules apply once shown).
struct ShownList {
    // Reduced motion is set before the list is shown, so a return to the bottom lands at once and
    // a test can read the scroll value straight after it. The exposure check is an EXPECT because
    // the fatal ASSERT macros return from the function and cannot be used in a constructor.
    explicit ShownList(QSize size = {700, 500})
    {
        list.resize(size);
        list.setReduceMotion(true);
        list.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&list));
    }
    // The pointer is dereferenced without a check, so the list must have its view from
    // construction on.
    AIMessageListView& view() { return *list.listView(); }
    // Applies the model's pending rows and waits for every shown reply's
    // presentation, then lays out what changed.
    void settle()
    {
        // This first pass has to come before the wait. The wait skips messages whose row it cannot
        // find, so with rows still pending it could end at once without having waited for
        // anything.
        view().relayoutNow();
        EXPECT_TRUE(test::waitUntil([&] {
            // A message passes when it has no row, when its row has not appeared, or when nothing
            // is being prepared for it. An assistant row with text must also hold a presentation.
            // User messages and empty replies are left out of that last demand, since waiting for
            // a presentation there would run into the timeout.
            for (const LLMMessage& m : list.messages()) {
                auto* row = view().messageView(m.id);
                if (row && row->hasAppeared() && (row->isPreparing() || (!m.text.isEmpty() && m.role == LLMRole::assistant && !row->presentation())))
                    return false;
            }
            return true;
        }));
        // Work queued by the finished presentations is delivered first, then the rows are measured
        // again. In the other order the scroll range and row rectangles read by a test could still
        // belong to the old heights.
        QCoreApplication::processEvents();
        view().relayoutNow();
    }
    int scroll() { return view().verticalScrollBar()->value(); }
    int maximum() { return view().verticalScrollBar()->maximum(); }

    AIAssistantMessageList list;
};

// Turn i gives the ids u0, a0, u1, a1 and so on, so conversation(3) holds six messages and ends
// with the reply a2. Tests rely on that ending when they stream by appending to messages.back().
// Each paragraph closes with a blank line, so text appended later starts a paragraph of its own
// instead of lengthening the last one.
std::vector<LLMMessage> conversation(int turns, int paragraphs = 3)
{
    std::vector<LLMMessage> messages;
    for (int i = 0; i < turns; ++i) {
        messages.push_back(user(QStringLiteral("u%1").arg(i), QStringLiteral("第 %1 个问题：磁盘怎么样？").arg(i)));
        QString text;
        for (int p = 0; p < paragraphs; ++p)
            text += QStringLiteral("第 %1 段：根分区使用 **81%**，`/var/log` 占 12 GB。\n\n").arg(p);
        messages.push_back(reply(QStringLiteral("a%1").arg(i), text));
    }
    return messages;
}

QString clipboardText() { return QGuiApplication::clipboard()->text(); }

// MARK: the message view

TEST(AIConversationMessageView, bubbleIsAtMostTheWidthAndWrapsInside)
{
    QObject owner;
    // The inputs are the message, whether it is streaming, the largest bubble width and the model
    // binding. Four hundred full-width characters cannot fit in 645 points on one line, so the
    // width is held at the limit and the rest goes into height.
    AIConversationMessageView longOne(&owner, {user(QStringLiteral("1"), QString(400, u'字')), false, 645, {}}, {});
    const QRect bubble = longOne.bubbleRect(812);
    EXPECT_EQ(bubble.width(), 645);
    // QRect::right() is left plus width minus one, so the last column of an 812-point row is 811.
    EXPECT_EQ(bubble.right(), 811) << "the bubble sits at the trailing edge";
    EXPECT_GT(bubble.height(), 60) << "the text wraps inside the bubble";

    AIConversationMessageView shortOne(&owner, {user(QStringLiteral("2"), QStringLiteral("好")), false, 645, {}}, {});
    const QRect small = shortOne.bubbleRect(812);
    EXPECT_LT(small.width(), 80);
    EXPECT_GT(small.width(), 32) << "text plus 16 points on each side";
    EXPECT_EQ(small.right(), 811);
}

TEST(AIConversationMessageView, replyStatesAndHeader)
{
    QObject owner;
    const AIReplyModelBinding local{QUuid::createUuid(), QStringLiteral("openai"), QStringLiteral("gpt-4o"),
                                    QStringLiteral("api.example.com"), true};
    struct Case {
        const char* name;
        QString text;
        bool streaming;
        std::optional<AIReplyModelBinding> binding;
        AIConversationMessageView::Body body;
        bool copy;
        const char* title;
        const char* symbol;
    };
    using Body = AIConversationMessageView::Body;
    for (const Case& c : {
             // None of these views is told to appear, so none has a presentation. Empty text then
             // gives "generating" while streaming and "no reply" otherwise, and text that is
             // present gives "typesetting". The binding's last field is what changes the title and
             // symbol in the fourth case, whose text is empty as in the second.
             Case{"generating", QString(), true, std::nullopt, Body::generating, false, "Tarnwick", "sparkles"},
             Case{"no reply", QString(), false, std::nullopt, Body::noReply, false, "Tarnwick", "sparkles"},
             Case{"typesetting", QStringLiteral("好"), true, std::nullopt, Body::typesetting, true, "Tarnwick",
                  "sparkles"},
             Case{"client text", QString(), false, local, Body::noReply, false, "客户端连接信息", "info.circle"},
         }) {
        AIConversationMessageView view(&owner, {reply(QStringLiteral("r"), c.text), c.streaming, 645, c.binding}, {});
        EXPECT_EQ(view.body(), c.body) << c.name;
        EXPECT_EQ(view.showsCopyButton(), c.copy) << c.name;
        // The button's rectangle has to agree with its visibility: a hidden button has an empty
        // rectangle, so there is no area left for a press to hit.
        EXPECT_EQ(view.copyReplyRect(700).isEmpty(), !c.copy) << c.name;
        EXPECT_EQ(view.headerTitle(), QString::fromUtf8(c.title)) << c.name;
        EXPECT_EQ(view.headerSymbol(), QString::fromUtf8(c.symbol)) << c.name;
        // The model's title shows whenever there is a binding, local or not.
        EXPECT_EQ(view.modelTitleRect(700).isEmpty(), !c.binding) << c.name;
    }
}

TEST(AIConversationMessageView, copyingTheReply)
{
    QObject owner;
    // A starting value that no reply contains tells a callback that never ran apart from one that
    // ran with an empty string.
    QString copied = QStringLiteral("untouched");
    AIConversationMessageActions actions{.copyText = [&](const QString& text) { copied = text; }};
    AIConversationMessageView view(&owner, {reply(QStringLiteral("r"), QStringLiteral("完成<|DSML|x")), false, 645, {}},
                                   actions);
    view.copyReply();
    EXPECT_EQ(copied, QStringLiteral("untouched")) << "nothing before the first presentation";
    // Appearing is what starts the preparation. The copied text comes from the finished
    // presentation, so the button can already be visible while a copy still does nothing.
    view.appear();
    ASSERT_TRUE(test::waitUntil([&] { return view.presentation().has_value(); }));
    // Pressing the button copies the cut text with the note, never the markup.
    const QPoint button = view.copyReplyRect(700).center();
    view.mousePress(button, 700, Qt::LeftButton);
    view.mouseRelease(button, 700, Qt::LeftButton);
    // The reply is cut where the marker begins: "完成<|DSML|x" leaves "完成", then a line break and
    // the note. The characters after the marker are lost to the copy as well.
    EXPECT_EQ(copied, QStringLiteral("完成\n旧回复包含工具协议标记；检查是否完成请以实际工具记录为准。"));

    // White space only is a reply: no blocks, the button copies the white space.
    AIConversationMessageView blank(&owner, {reply(QStringLiteral("w"), QStringLiteral("  \n ")), false, 645, {}},
                                    actions);
    blank.appear();
    ASSERT_TRUE(test::waitUntil([&] { return blank.presentation().has_value(); }));
    // White space counts as text here, so the body is the block state with zero blocks and not the
    // "no reply" state, which belongs to an empty string.
    EXPECT_EQ(blank.body(), AIConversationMessageView::Body::blocks);
    EXPECT_TRUE(blank.placedBlocks(700).empty());
    blank.copyReply();
    EXPECT_EQ(copied, QStringLiteral("  \n "));
}

TEST(AIConversationMessageView, inputsDifferingOnlyInReasoningAreNotEqual)
{
    AIConversationMessageInputs a{reply(QStringLiteral("r"), QStringLiteral("x")), false, 645, {}};
    AIConversationMessageInputs b = a;
    // If equality left the reasoning out, a message that changed only there would compare as
    // unchanged.
    b.message.reasoning = QStringLiteral("thinking");
    EXPECT_FALSE(a == b);
    // A NaN compares unequal even to itself, so the width has to be compared as a number. A
    // shortcut on object identity or on raw bytes would call these inputs equal and fail the
    // check.
    AIConversationMessageInputs nan = a;
    nan.maximumBubbleWidth = std::nan("");
    EXPECT_FALSE(nan == nan) << "a width that is not a number never equals";
}

TEST(AIConversationMessageView, newerTextWinsWhicheverPreparationEndsFirst)
{
    QObject owner;
    AIConversationMessageView view(&owner, {reply(QStringLiteral("r"), QStringLiteral("一")), true, 645, {}}, {});
    view.appear();
    // Both newer texts are handed over without returning to the event loop, so they can arrive
    // while the preparation of the first text is still under way.
    view.setInputs({reply(QStringLiteral("r"), QStringLiteral("一二")), true, 645, {}});
    view.setInputs({reply(QStringLiteral("r"), QStringLiteral("一二三")), true, 645, {}});
    ASSERT_TRUE(test::waitUntil([&] { return !view.isPreparing(); }));
    // A result of an older text that is still queued would be delivered here. Without this step
    // the check below could pass just before such a result replaced the newest text.
    QCoreApplication::processEvents();
    ASSERT_TRUE(view.presentation().has_value());
    EXPECT_EQ(view.presentation()->source, QStringLiteral("一二三"));
}

TEST(AIConversationMessageView, textArrivingDuringAPreparationIsPreparedNextNewestOnly)
{
    // A stream faster than the preparation: the running one still lands (the
    // reply never waits for the stream to pause), then only the newest text.
    QObject owner;
    QStringList stored;
    // The callback needs the row and the row's constructor needs the callback, so the callback
    // captures this pointer and it is filled in afterwards.
    AIConversationMessageView* view = nullptr;
    AIConversationMessageActions actions;
    actions.changed = [&] { stored.push_back(view->presentation()->source); };
    QString first;
    for (int i = 0; i < 400; ++i)
        first += QStringLiteral("第 %1 段：根分区使用 **81%**。\n\n").arg(i);
    AIConversationMessageView row(&owner, {reply(QStringLiteral("r"), first), true, 645, {}}, std::move(actions));
    // The pointer must be set before the row appears: the callback dereferences both it and the
    // presentation, and the first presentation triggers the callback.
    view = &row;
    EXPECT_GT(row.heightForWidth(600), 0);
    row.appear();
    // Each new part is too large to be extended in place, so each goes
    // through a preparation on a worker. Only the text is parsed there, so a
    // preparation may land before the next text arrives or while it waits:
    // whichever way, the newest text is the one that stays, and no older
    // text ever replaces a newer one.
    const QString large = QStringLiteral("根分区使用 81%。").repeated(2048);
    // The shared middle part is 10 characters repeated 2048 times, 20,480 in all. The four texts
    // sent after it differ from each other by a single character, so the length of a stored source
    // tells exactly which one landed.
    for (const QString& more :
         {QStringLiteral("一"), QStringLiteral("一二"), QStringLiteral("一二三"), QStringLiteral("一二三四")})
        row.setInputs({reply(QStringLiteral("r"), first + large + more), true, 645, {}});
    // Both conditions are needed. Right after one preparation ends the stored text may still be an
    // older one, and only the last source proves that the newest text got through.
    ASSERT_TRUE(test::waitUntil([&] {
        return !row.isPreparing() && !stored.isEmpty() && stored.back() == first + large + QStringLiteral("一二三四");
    }));
    QCoreApplication::processEvents();
    EXPECT_EQ(stored.back(), first + large + QStringLiteral("一二三四"));
    // Each text extends the one before it, so length stands for age. The strict comparison also
    // fails when the same text is reported twice.
    for (qsizetype i = 1; i < stored.size(); ++i)
        EXPECT_GT(stored[i].size(), stored[i - 1].size()) << "an older text never replaces a newer one";

    // Appending keeps the views of the blocks before the tail.
    const std::vector<AIConversationMessageView::PlacedBlock> before = row.placedBlocks(600);
    // The blank line closes the long tail paragraph and the fence opens a new block, so the count
    // rises by exactly one.
    row.setInputs({reply(QStringLiteral("r"), first + large + QStringLiteral("一二三四\n\n```sh\nls\n```")), true, 645, {}});
    ASSERT_TRUE(test::waitUntil([&] { return !row.isPreparing(); }));
    const std::vector<AIConversationMessageView::PlacedBlock> after = row.placedBlocks(600);
    ASSERT_EQ(after.size(), before.size() + 1);
    // The bound leaves out the last of the old blocks, the tail. The views before it must be the
    // very same objects, which is why pointers are compared. ASSERT stops at the first mismatch
    // instead of reporting some four hundred of them.
    for (size_t i = 0; i + 1 < before.size(); ++i)
        ASSERT_EQ(after[i].view, before[i].view) << "block " << i;
    EXPECT_EQ(after.back().view->block().kind, MarkdownBlock::Kind::code);
    EXPECT_EQ(after.back().view->block().text, QStringLiteral("ls"));
    // A block starts 12 points below the end of the one above it. A block at 100 with a height of
    // 20 puts the next at 132.
    EXPECT_EQ(after.back().top, after[after.size() - 2].top + after[after.size() - 2].height + 12);
}

TEST(AIConversationMessageView, aLittleMoreTextOfAShownReplyShowsAtOnce)
{
    // The next piece of a stream extends the shown reply on the spot: the
    // grown paragraph keeps its view and is the first change, the new
    // blocks follow; a large piece still goes to the worker.
    QObject owner;
    int changes = 0;
    AIConversationMessageActions actions;
    actions.changed = [&] { ++changes; };
    QString text;
    for (int i = 0; i < 50; ++i)
        text += QStringLiteral("第 %1 段：根分区使用 **81%**。\n\n").arg(i);
    // This paragraph has no blank line after it, so the next piece of text continues it. Together
    // with the fifty closed paragraphs it makes the 51 blocks expected below.
    text += QStringLiteral("最后一段");
    AIConversationMessageView row(&owner, {reply(QStringLiteral("r"), text), true, 645, {}}, std::move(actions));
    EXPECT_GT(row.heightForWidth(600), 0);
    row.appear();
    ASSERT_TRUE(test::waitUntil([&] { return !row.isPreparing(); }));
    ASSERT_EQ(changes, 1);
    // Taking the changed position also clears it. The value left by the first presentation is
    // dropped here, so the later call reports only what the growth changed.
    row.takeChangedFrom(600);
    const std::vector<AIConversationMessageView::PlacedBlock> before = row.placedBlocks(600);
    ASSERT_EQ(before.size(), 51u);

    // The piece lengthens block 50 and opens a fence that is not closed yet. The open fence
    // already counts as a code block, which takes the count from 51 to 52.
    const QString grown = text + QStringLiteral("还在写\n\n```sh\nls");
    row.setInputs({reply(QStringLiteral("r"), grown), true, 645, {}});
    // No event has been processed since the inputs were set, so the text can only have been added
    // inside setInputs itself.
    EXPECT_FALSE(row.isPreparing());
    ASSERT_TRUE(row.presentation().has_value());
    EXPECT_EQ(row.presentation()->source, grown);
    // Extending in place must give the same blocks as parsing the whole text afresh. Otherwise a
    // reply would look different depending on how its stream was cut into pieces.
    EXPECT_EQ(row.presentation()->blocks, AIMessagePresentation::make(grown).blocks);
    EXPECT_EQ(changes, 2);
    const std::vector<AIConversationMessageView::PlacedBlock> after = row.placedBlocks(600);
    ASSERT_EQ(after.size(), 52u);
    for (size_t i = 0; i < before.size(); ++i)
        ASSERT_EQ(after[i].view, before[i].view) << "block " << i;
    EXPECT_EQ(after[50].view->block().text, QStringLiteral("最后一段还在写"));
    // The repaint begins 12 points above the grown paragraph, which takes in the gap over it. The
    // lower bound of zero covers a first block, which has no gap above it.
    EXPECT_EQ(row.takeChangedFrom(600), std::max(0, after[50].top - 12)) << "repainted from the grown paragraph";

    // The fence is closed first, so that what follows becomes a paragraph and not more code. Its
    // length is 3 characters times 4000, or 12,000.
    QString large = grown + QStringLiteral("\n```\n\n");
    for (int i = 0; i < 4000; ++i)
        large += QStringLiteral("长段落");
    row.setInputs({reply(QStringLiteral("r"), large), true, 645, {}});
    // A large piece is parsed on the worker: still preparing, or (a worker
    // that ended before the row awaited it) already shown.
    EXPECT_TRUE(row.isPreparing() || (row.presentation() && row.presentation()->source == large));
    ASSERT_TRUE(test::waitUntil([&] { return !row.isPreparing(); }));
    EXPECT_EQ(row.presentation()->source, large);
}

// MARK: Markdown blocks

AIConversationMessageView* preparedReply(QObject* owner, const QString& text, AIConversationMessageActions actions = {})
{
    auto* view = new AIConversationMessageView(owner, {reply(QStringLiteral("r"), text), false, 645, {}}, std::move(actions));
    view->appear();
    EXPECT_TRUE(test::waitUntil([&] { return view->presentation().has_value(); }));
    return view;
}

TEST(AIMarkdownBlockViews, codeBlocksLabelAndCopyOnlyTheirCode)
{
    EXPECT_EQ(AIMarkdownBlockView::languageLabel(QString()), QStringLiteral("代码"));
    EXPECT_EQ(AIMarkdownBlockView::languageLabel(QStringLiteral("bash")), QStringLiteral("bash"));

    QObject owner;
    QString copied;
    // The text gives paragraph, code, paragraph, code, so the code blocks are at indexes 1 and 3.
    // The first one carries trailing spaces and a tab on purpose for the comparison: the copy must
    // keep both, and must leave out the fences and the line break before the closing one.
    std::unique_ptr<AIConversationMessageView> view(preparedReply(
        &owner, QStringLiteral("先看：\n```bash\ndf -h  \n\tdu -sh /var\n```\n再看：\n```\nfree -m\n```\n"),
        {.copyText = [&](const QString& text) { copied = text; }}));
    const auto placed = view->placedBlocks(700);
    ASSERT_EQ(placed.size(), 4u);
    for (const auto& [index, expected] : {std::pair{1, QStringLiteral("df -h  \n\tdu -sh /var")},
                                          std::pair{3, QStringLiteral("free -m")}}) {
        // The button's rectangle is relative to its block, while the reply takes mouse positions
        // relative to itself. The block's top makes up the difference. The width must be the 700
        // used everywhere else here, since positions are worked out per width.
        const QPoint button = placed[size_t(index)].view->copyButtonRect(700).center()
            + QPoint(0, placed[size_t(index)].top);
        view->mousePress(button, 700, Qt::LeftButton);
        view->mouseRelease(button, 700, Qt::LeftButton);
        EXPECT_EQ(copied, expected) << index;
        EXPECT_EQ(view->toolTipAt(button, 700), QStringLiteral("仅复制此代码块"));
    }
}

TEST(AIMarkdownBlockViews, linkAndCodeColoursLaidIntoTheTextShowInEitherAppearance)
{
    // A paragraph made with one appearance's colours laid in paints its link
    // and code span in the colours it is painted with: its own (drawn once)
    // or the other appearance's (drawn as a view without them would).
    const MarkdownBlock block = MarkdownBlock::paragraph(QStringLiteral("看 [日志](https://example.invalid) 和 `df -h` 完"));
    // An empty optional means no colours laid in, false means the light ones and true the dark
    // ones. The pointer at (-1, -1) lies outside the block, so no hover state can slip into the
    // picture.
    const auto render = [&](std::optional<bool> laidIn, bool dark) {
        AIMarkdownBlockView view(block, laidIn);
        const int height = view.heightForWidth(400);
        QImage image(400, height, QImage::Format_ARGB32_Premultiplied);
        image.fill(dark ? QColor(30, 30, 32) : QColor(Qt::white));
        QPainter painter(&image);
        view.paint(painter, QPoint(0, 0), 400, AIRowColors::make(dark), QPoint(-1, -1));
        // The painter has to end before the image leaves the lambda, because an image must not be
        // moved or read while a painter is still active on it.
        painter.end();
        return image;
    };
    for (const bool dark : {false, true}) {
        const AIRowColors colors = AIRowColors::make(dark);
        // The code fill may be translucent, so its colour alone is not what ends up on screen.
        // Painting it over the same background in a one-pixel image gives the blended colour to
        // look for.
        QImage fill(1, 1, QImage::Format_ARGB32_Premultiplied);
        fill.fill(dark ? QColor(30, 30, 32) : QColor(Qt::white));
        // The painter is a temporary and is destroyed at the end of this statement, so the pixel
        // is finished when the next line reads it.
        QPainter(&fill).fillRect(QRect(0, 0, 1, 1), colors.codeFill);
        const QRgb codeBackground = fill.pixel(0, 0);
        for (const std::optional<bool> laidIn : {std::optional<bool>(), std::optional<bool>(false), std::optional<bool>(true)}) {
            const QImage image = render(laidIn, dark);
            // Link pixels are matched loosely, within 30, because the edges of letters blend into
            // the background. The code span is a flat area, so it is matched within 2 and must
            // show far more pixels.
            int accent = 0;
            int code = 0;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x) {
                    accent += test::colorsClose(image.pixel(x, y), colors.accent.rgb(), 30);
                    code += test::colorsClose(image.pixel(x, y), codeBackground, 2);
                }
            const std::string name = std::string(dark ? "dark" : "light") + " painting, laid in "
                + (laidIn ? (*laidIn ? "dark" : "light") : "nothing");
            EXPECT_GT(accent, 5) << name << ": the link in the accent";
            EXPECT_GT(code, 50) << name << ": the code span on its fill";
        }
        // Painted in the other appearance, the view draws as one without
        // colours laid in.
        EXPECT_EQ(render(!dark, dark), render(std::nullopt, dark)) << dark;
    }
}

TEST(AIMarkdownBlockViews, fillsInBandsCoverWhatOneShapeWould)
{
    // A tall block, one at a fractional offset (a table moved sideways), a
    // radius larger than half the height, and square corners.
    struct Case {
        QRectF rect;
        qreal radius;
    };
    // In the third case the radius of 14 is more than half the height of 25, which is 12.5, so the
    // corners have to be limited. The fractional left edge and width of the second case need
    // partly covered pixels at its sides.
    for (const Case& c : {Case{QRectF(10, 7, 200, 300), 10}, Case{QRectF(10.5, 3, 180.25, 141), 8},
                          Case{QRectF(4, 4, 60, 25), 14}, Case{QRectF(4, 4, 60, 95), 0}}) {
        // The colour is translucent so that a seam shows. Where two bands overlapped, an alpha of
        // 90 would grow to about 90 + 90 × 165 / 255 = 148, far outside the tolerance of 6, and a
        // gap would fall short of 90 in the same way. An opaque colour would hide any overlap.
        const QColor color(30, 110, 220, 90);
        QImage shape(240, 320, QImage::Format_ARGB32_Premultiplied);
        shape.fill(Qt::transparent);
        // The copy is made after the transparent fill and before any painting, so both pictures
        // start from the same pixels.
        QImage bands = shape;
        {
            // The braces end each painter before the pictures are compared.
            QPainter painter(&shape);
            painter.setRenderHint(QPainter::Antialiasing);
            QPainterPath path;
            path.addRoundedRect(c.rect, c.radius, c.radius);
            painter.fillPath(path, color);
        }
        {
            QPainter painter(&bands);
            painter.setRenderHint(QPainter::Antialiasing);
            aiFillRoundedInBands(painter, c.rect, c.radius, color);
        }
        int differing = 0;
        for (int y = 0; y < shape.height(); ++y)
            for (int x = 0; x < shape.width(); ++x)
                differing += !test::colorsClose(shape.pixel(x, y), bands.pixel(x, y), 6)
                    || std::abs(qAlpha(shape.pixel(x, y)) - qAlpha(bands.pixel(x, y))) > 6;
        EXPECT_EQ(differing, 0) << c.rect.x() << "," << c.rect.y() << " " << c.rect.width() << "x" << c.rect.height();
    }
}

TEST(AIMarkdownBlockViews, headingsListsAndSpacing)
{
    // The fonts form two groups, levels 1 and 2 and levels from 3 up. The third check keeps the
    // groups apart, as the first two would also pass with a single font for all headings.
    EXPECT_EQ(AIMarkdownBlockView::headingFont(1), AIMarkdownBlockView::headingFont(2));
    EXPECT_EQ(AIMarkdownBlockView::headingFont(3), AIMarkdownBlockView::headingFont(6));
    EXPECT_NE(AIMarkdownBlockView::headingFont(2), AIMarkdownBlockView::headingFont(3));

    // A list item of level 3 starts its marker 42 points in: paint both
    // levels and find the first inked column.
    auto firstInkedColumn = [](int level) {
        AIMarkdownBlockView item(MarkdownBlock::listItem(QStringLiteral("•"), QStringLiteral("项目"), level));
        const int height = item.heightForWidth(400);
        QImage image(400, height, QImage::Format_ARGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        item.paint(painter, QPoint(0, 0), 400, AIRowColors::make(false), QPoint(-1, -1));
        painter.end();
        // Columns form the outer loop, so the first hit is the leftmost ink anywhere in the block.
        // Very faint edge pixels, within 40 of white, do not count.
        for (int x = 0; x < image.width(); ++x)
            for (int y = 0; y < image.height(); ++y)
                if (!test::colorsClose(image.pixel(x, y), qRgb(255, 255, 255), 40))
                    return x;
        return -1;
    };
    const int level0 = firstInkedColumn(0);
    // A result of -1 means that nothing was painted, and it would make the subtraction below
    // meaningless.
    EXPECT_GE(level0, 0);
    // Only the difference is checked, because the marker's own left margin is the same at both
    // levels and cancels out. Three levels come to 42 points, or 14 a level on average.
    EXPECT_EQ(firstInkedColumn(3) - level0, 42);

    // Forty blocks: forty views in order, 12 points apart.
    QString text;
    for (int i = 0; i < 40; ++i)
        text += QStringLiteral("段落 %1\n\n").arg(i);
    QObject owner;
    std::unique_ptr<AIConversationMessageView> view(preparedReply(&owner, text));
    const auto placed = view->placedBlocks(700);
    // This count is an ASSERT because the loop below indexes each block against the text it was
    // made from.
    ASSERT_EQ(placed.size(), 40u);
    for (size_t i = 1; i < placed.size(); ++i) {
        EXPECT_EQ(placed[i].top - (placed[i - 1].top + placed[i - 1].height), 12) << i;
        EXPECT_EQ(placed[i].view->block().text, QStringLiteral("段落 %1").arg(i));
    }
}

// Rows of a table, counted by the dividers a column between the cells crosses.
int tableDividers(const QList<QStringList>& rows)
{
    AIMarkdownBlockView table(MarkdownBlock::table(rows));
    const int height = table.heightForWidth(500);
    QImage image(500, height, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    const AIRowColors colors = AIRowColors::make(false);
    table.paint(painter, QPoint(0, 0), 500, colors, QPoint(-1, -1));
    painter.end();
    // The first column holds "a" only; a column in the spacing after it
    // shows the table's fill and the dividers.
    const int x = AIMarkdownBlockView::tablePadding + 10 + AIMarkdownBlockView::tableColumnSpacing / 2;
    // Three points down is still inside the first row, above the first divider, so this pixel
    // gives the plain fill to compare against.
    const QRgb fill = image.pixel(x, 3);
    int dividers = 0;
    bool inDivider = false;
    for (int y = 0; y < height; ++y) {
        // A divider is counted where the colour stops matching the fill, and the flag holds until
        // it matches again. A line two pixels thick therefore counts once and not twice.
        const bool differs = !test::colorsClose(image.pixel(x, y), fill, 3);
        if (differs && !inDivider)
            ++dividers;
        inDivider = differs;
    }
    return dividers;
}

TEST(AIMarkdownBlockViews, tablesDrawADividerBetweenRows)
{
    // Dividers stand only between rows, so n rows give n − 1 of them: none for a single row and
    // two for the three rows below. A line under the last row would raise both numbers by one.
    EXPECT_EQ(tableDividers({{QStringLiteral("a"), QStringLiteral("值")}}), 0);
    EXPECT_EQ(tableDividers({{QStringLiteral("a"), QStringLiteral("值")},
                             {QStringLiteral("a"), QStringLiteral("1")},
                             {QStringLiteral("a"), QStringLiteral("2")}}),
              2);
}

TEST(AIMarkdownBlockViews, longLinesScrollSidewaysOrWrap)
{
    // Code never wraps: a wide block scrolls on its own.
    AIMarkdownBlockView code(MarkdownBlock::code(QString(300, u'x') + QStringLiteral("\nls"), QString()));
    // This block has two lines as well, so the two heights can differ only by the strip that the
    // sideways scroll indicator takes up. A wrapped line would add much more than that.
    AIMarkdownBlockView narrow(MarkdownBlock::code(QStringLiteral("ls\nls"), QString()));
    EXPECT_EQ(code.heightForWidth(400), narrow.heightForWidth(400) + AIMarkdownBlockView::indicatorHeight);
    EXPECT_GT(code.horizontalRange(400), 1000);
    EXPECT_EQ(narrow.horizontalRange(400), 0);
    EXPECT_TRUE(code.scrollHorizontally(120, 400));
    EXPECT_EQ(code.horizontalOffset(), 120);
    // From 120 a step of −500 would lead to −380, and the offset stops at 0 instead. The call
    // stands on the left of the && so that the scroll happens before the offset is read.
    EXPECT_FALSE(code.scrollHorizontally(-500, 400) && code.horizontalOffset() < 0);
    EXPECT_EQ(code.horizontalOffset(), 0);

    // A paragraph of one unbroken word wraps within the width.
    AIMarkdownBlockView word(MarkdownBlock::paragraph(QString(400, u'a')));
    AIMarkdownBlockView one(MarkdownBlock::paragraph(QStringLiteral("a")));
    // Four hundred letters do not fit into 300 points, and the word has no space to break at.
    // Breaking inside the word is the only way to become more than four lines high.
    EXPECT_GT(word.heightForWidth(300), 4 * one.heightForWidth(300));
}

TEST(AIMarkdownBlockViews, growingCodeBlockKeepsItsLines)
{
    AIMarkdownBlockView code(MarkdownBlock::code(QStringLiteral("a\nb"), QStringLiteral("sh")));
    const int before = code.heightForWidth(400);
    // The block is replaced in the same view and the height is asked for at the same width as
    // before. A height remembered from the two-line text would show up here as no growth.
    code.setBlock(MarkdownBlock::code(QStringLiteral("a\nb\nc"), QStringLiteral("sh")));
    EXPECT_GT(code.heightForWidth(400), before);
}

// MARK: the list

TEST(AIAssistantMessageList, streamingUpdatesOnlyItsOwnRow)
{
    ShownList shown;
    std::vector<LLMMessage> messages = conversation(3);
    shown.list.setMessages(messages);
    shown.list.setStreaming(true);
    shown.settle();
    // The row and block pointers are held across the update on purpose. Equal pointers afterwards
    // prove that the objects were kept and not rebuilt with the same content.
    AIConversationMessageView* first = shown.view().messageView(QStringLiteral("a1"));
    AIConversationMessageView* last = shown.view().messageView(QStringLiteral("a2"));
    ASSERT_TRUE(first && last);
    const AIMarkdownBlockView* firstBlock = first->placedBlocks(600).front().view;

    messages.back().text += QStringLiteral("新的一段。");
    shown.list.setMessages(messages);
    shown.settle();
    EXPECT_EQ(shown.view().messageView(QStringLiteral("a1")), first) << "rows are kept per message id";
    EXPECT_EQ(shown.view().messageView(QStringLiteral("a2")), last);
    EXPECT_EQ(first->placedBlocks(600).front().view, firstBlock) << "an unchanged row keeps its layout";
    EXPECT_TRUE(last->presentation()->source.endsWith(QStringLiteral("新的一段。")));
    // Streaming is set on the whole list but reaches only the last reply. If the earlier reply got
    // the flag too, its inputs would change although its text did not.
    EXPECT_TRUE(last->inputs().isStreaming);
    EXPECT_FALSE(first->inputs().isStreaming);
}

// Collects the areas the list's viewport paints.
struct PaintedAreas : QObject {
    explicit PaintedAreas(QWidget* viewport) { viewport->installEventFilter(this); }
    // Returning false lets the viewport still handle its paint event. The filter only adds up the
    // regions, so what it has gathered covers all paints since it was installed.
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            painted += static_cast<QPaintEvent*>(event)->region();
        return false;
    }
    QRegion painted;
};

TEST(AIAssistantMessageList, streamingRepaintsOnlyTheNewTail)
{
    // The window is tall enough for the whole conversation. Once the list scrolled, the rows would
    // move and much more than the new tail would be painted again.
    ShownList shown({700, 900});
    std::vector<LLMMessage> messages{user(QStringLiteral("u"), QStringLiteral("磁盘怎么样？")),
                                     reply(QStringLiteral("a"), QStringLiteral("第一段。\n\n第二段。"))};
    shown.list.setMessages(messages);
    shown.list.setStreaming(true);
    shown.settle();
    // Paints left over from opening the window have to finish before the filter is installed
    // below, or they would count as caused by the new text.
    QTest::qWait(50);
    ASSERT_EQ(shown.maximum(), 0) << "everything fits: nothing scrolls as the reply grows";
    AIConversationMessageView* row = shown.view().messageView(QStringLiteral("a"));
    // This rectangle and the painted region both use viewport coordinates, and a block's top is
    // relative to its row. The row's top is therefore added before the two are compared.
    const QRect rowRect = shown.view().rowRect(AIMessageListRow::messageKey(QStringLiteral("a")));
    const int secondBlockTop = rowRect.top() + row->placedBlocks(rowRect.width()).back().top;

    PaintedAreas areas(shown.view().viewport());
    messages.back().text += QStringLiteral("\n\n第三段。");
    shown.list.setMessages(messages);
    shown.settle();
    // Painting comes later from the event loop, not from the update itself. The first wait sees
    // the first paint, and the short one after it lets any further paint arrive before the area is
    // judged.
    ASSERT_TRUE(test::waitUntil([&] { return !areas.painted.isEmpty(); }));
    QTest::qWait(30);
    ASSERT_EQ(row->placedBlocks(rowRect.width()).size(), 3u);
    // The allowed 12 points are the gap above the second block. That block was the last one before
    // the new text, so repainting may begin at its gap.
    EXPECT_GE(areas.painted.boundingRect().top(), secondBlockTop - 12)
        << "the question and the reply's unchanged blocks are not painted again";
    const QRect third = QRect(rowRect.left(), rowRect.top() + row->placedBlocks(rowRect.width()).back().top,
                              rowRect.width(), row->placedBlocks(rowRect.width()).back().height);
    EXPECT_TRUE(areas.painted.contains(third)) << "the new block is painted";
    // Grabbing paints the widgets as well, so it comes after the checks on the painted area. The
    // block's rectangle is then moved from viewport to list coordinates to match the picture.
    const QImage picture = shown.list.grab().toImage();
    EXPECT_GT(test::paintedShare(picture, test::dominantColor(picture), third.translated(shown.view().viewport()->pos())),
              0.01)
        << "and shows";
}

TEST(AIAssistantMessageList, bubbleWidthFromTheShownWidth)
{
    // The three pairs fit 66 percent of the width, held between 160 and 645. A width of 1000 would
    // give 660 and is cut to 645, 400 gives 264, and 200 would give 132 and is raised to 160.
    for (const auto& [width, bubble] : {std::pair{1000, 645.0}, std::pair{400, 264.0}, std::pair{200, 160.0}}) {
        ShownList shown({width, 300});
        // With the bar off, the viewport keeps the full width of the window. A bar shown for the
        // long wrapped text could take some of it and shift the expected numbers.
        shown.list.listView()->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        shown.list.setMessages({user(QStringLiteral("u"), QString(300, u'字'))});
        shown.settle();
        AIConversationMessageView* row = shown.view().messageView(QStringLiteral("u"));
        ASSERT_TRUE(row) << width;
        EXPECT_DOUBLE_EQ(row->inputs().maximumBubbleWidth, bubble) << width;
    }
}

TEST(AIAssistantMessageList, emptyConversationShowsTheEmptyStateAndSlots)
{
    ShownList shown;
    auto* leading = new QLabel(QStringLiteral("leading"));
    auto* footer = new QLabel(QStringLiteral("footer"));
    shown.list.setLeading(leading);
    shown.list.setFooter(footer);
    shown.settle();
    const QRect empty = shown.view().rowRect(AIMessageListRow::emptyStateKey());
    ASSERT_FALSE(empty.isEmpty());
    EXPECT_EQ(empty.top(), AIMessageListView::topPadding);
    // QRect::bottom() is the last row inside the rectangle, so the next free point is one further
    // down. The spacing is counted from there, and the footer below follows the same rule with its
    // own spacing.
    EXPECT_EQ(leading->geometry().top(), empty.bottom() + 1 + AIMessageListView::rowSpacing);
    EXPECT_EQ(footer->geometry().top(), leading->geometry().bottom() + 1 + AIMessageListView::footerSpacing);
    EXPECT_TRUE(shown.view().rowForKey(AIMessageListRow::emptyStateKey())->accessibleText().startsWith(
        QStringLiteral("开始一段对话")));

    shown.list.setMessages({user(QStringLiteral("u"), QStringLiteral("你好"))});
    shown.settle();
    // An empty rectangle is how the view answers for a key that has no row, so this shows that the
    // first message removed the empty state.
    EXPECT_TRUE(shown.view().rowRect(AIMessageListRow::emptyStateKey()).isEmpty());
}

// A row for a group of records, recording what the list hands it.
class FakeEvidenceRow final : public AIPaintedRow {
public:
    explicit FakeEvidenceRow(AIMessageListEvidenceInputs inputs) : inputs(std::move(inputs)) {}
    int heightForWidth(int) const override { return expanded ? 120 : 30; }
    void paint(QPainter& painter, const QRect& rect, const AIPaintedRowContext&) const override
    {
        painter.fillRect(rect, Qt::red);
    }
    // The press flips the state and tells the list what to do about it. Without the relayout
    // request the row would stay at its measured 30 points although it now wants 120. Following
    // stops only on opening, as the flag is read after the flip.
    AIPaintedRowResponse mousePress(QPoint, int, Qt::MouseButton) override
    {
        expanded = !expanded;
        return {.accepted = true, .relayout = true, .stopFollowing = expanded};
    }
    AIMessageListEvidenceInputs inputs;
    bool expanded = false;
    int updates = 0;
};

TEST(AIAssistantMessageList, evidenceRowsComeFromTheFactoryAndKeepTheirState)
{
    ShownList shown;
    int made = 0;
    shown.list.setEvidenceRowFactory({
        .make = [&](const AIMessageListEvidenceInputs& inputs) {
            ++made;
            return std::make_unique<FakeEvidenceRow>(inputs);
        },
        .update = [](AIPaintedRow& row, const AIMessageListEvidenceInputs& inputs) {
            // The cast needs no check because each row of this list's factory was made by the
            // function above as this same type.
            auto& fake = static_cast<FakeEvidenceRow&>(row);
            fake.inputs = inputs;
            ++fake.updates;
        },
    });
    int opened = 0;
    shown.list.setOnOpenSource([&](const AIAssetID&) { ++opened; });
    std::vector<LLMMessage> messages = conversation(2, 1);
    AIOpsReadEvidence record;
    record.id = QUuid::createUuid();
    record.tool = QStringLiteral("get_device_context");
    // This id ties the record to the reply a1. The other reply has no records, so the factory is
    // expected to run once and not once per reply.
    record.assistantMessageID = QStringLiteral("a1");
    shown.list.setMessages(messages);
    shown.list.setEvidence({record});
    shown.settle();
    auto* row = dynamic_cast<FakeEvidenceRow*>(shown.view().rowForKey(AIMessageListRow::evidenceKey(QStringLiteral("a1"))));
    ASSERT_TRUE(row);
    EXPECT_EQ(made, 1);
    EXPECT_FALSE(row->inputs.isUnassociatedHistory);
    ASSERT_EQ(row->inputs.evidence.size(), 1u);
    ASSERT_TRUE(row->inputs.onOpenSource);
    // The row receives the list's callback inside its inputs. Calling it as a real row would shows
    // that it reaches the action set on the list.
    row->inputs.onOpenSource(*AIAssetID::make(AIAssetKind::linuxHost, QStringLiteral("h1")));
    EXPECT_EQ(opened, 1) << "the list's own action, unchanged";
    // The records stand above their reply.
    EXPECT_LT(shown.view().rowRect(AIMessageListRow::evidenceKey(QStringLiteral("a1"))).top(),
              shown.view().rowRect(AIMessageListRow::messageKey(QStringLiteral("a1"))).top());

    // Opening the group (a click on the row) stops following and grows the row.
    const QRect rect = shown.view().rowRect(AIMessageListRow::evidenceKey(QStringLiteral("a1")));
    // The click is sent to the viewport at the row's centre, so the row has to be at least partly
    // in view for the checks below to mean anything.
    ASSERT_TRUE(shown.view().viewport()->rect().intersects(rect));
    QTest::mouseClick(shown.view().viewport(), Qt::LeftButton, {}, rect.center());
    EXPECT_TRUE(row->expanded);
    EXPECT_FALSE(shown.list.followsBottom());
    EXPECT_EQ(shown.view().measuredHeight(AIMessageListRow::evidenceKey(QStringLiteral("a1"))), 120);

    // A later streaming update hands the same row its new inputs.
    messages.back().text += QStringLiteral("更多");
    shown.list.setMessages(messages);
    AIOpsReadEvidence second = record;
    second.id = QUuid::createUuid();
    // A second record for the same reply belongs to the group that already exists. The key stays
    // the same, so the row is updated in place, and its open state survives because that state
    // lives in the row object.
    shown.list.setEvidence({record, second});
    shown.settle();
    EXPECT_EQ(shown.view().rowForKey(AIMessageListRow::evidenceKey(QStringLiteral("a1"))), row);
    EXPECT_EQ(made, 1);
    EXPECT_TRUE(row->expanded);
    EXPECT_EQ(row->inputs.evidence.size(), 2u);
    // The inspect action stops following too.
    shown.list.returnToBottom();
    // Following must be on again first, otherwise the check after the inspect action would pass
    // without that action doing anything.
    ASSERT_TRUE(shown.list.followsBottom());
    row->inputs.onInspect();
    EXPECT_FALSE(shown.list.followsBottom());
}

// Positive steps scroll up. A delta of 120 is one notch of a common wheel, and each notch is sent
// as an event of its own, delivered before the call returns. The pixel delta and scroll phase stay
// empty, as for a plain mouse wheel.
void wheel(QWidget* viewport, int steps)
{
    for (int i = 0; i < std::abs(steps); ++i) {
        QWheelEvent event(QPointF(100, 100), viewport->mapToGlobal(QPointF(100, 100)), QPoint(),
                          QPoint(0, steps > 0 ? 120 : -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(viewport, &event);
    }
}

TEST(AIAssistantMessageList, followsNewOutputUntilTheUserScrollsAway)
{
    ShownList shown;
    std::vector<LLMMessage> messages = conversation(12);
    shown.list.setSessionKey(QStringLiteral("S1"));
    shown.list.setMessages(messages);
    shown.settle();
    // There must be plenty to scroll. With a short range the six notches below might not get far
    // enough from the end to count as reading.
    ASSERT_GT(shown.maximum(), 1000);
    EXPECT_EQ(shown.scroll(), shown.maximum()) << "a conversation opens at its end";

    // New output while following stays in view.
    messages.back().text += QStringLiteral("\n\n新增的结论段落。\n\n再一段。");
    shown.list.setStreaming(true);
    shown.list.setMessages(messages);
    shown.settle();
    EXPECT_EQ(shown.scroll(), shown.maximum());
    EXPECT_FALSE(shown.list.returnToBottomButton()->isVisible());

    // The user wheels up well beyond 80 points: reading, button shown.
    wheel(shown.view().viewport(), 6);
    EXPECT_FALSE(shown.list.followsBottom());
    ASSERT_TRUE(test::waitUntil([&] { return shown.list.returnToBottomButton()->isVisible(); }));
    EXPECT_EQ(shown.list.returnToBottomButton()->objectName(), QStringLiteral("ai-return-to-bottom"));
    const QRect button = shown.list.returnToBottomButton()->geometry();
    // The bottom row of the list is its height minus one, and the button ends 6 points above it.
    // With a height of 500 its bottom is at 493.
    EXPECT_EQ(button.bottom(), shown.list.height() - 1 - 6);
    EXPECT_NEAR(button.center().x(), shown.list.width() / 2, 8);

    // New text and a new question no longer move the view.
    QTest::qWait(250); // the wheel's settle time passes: the user no longer scrolls
    // The position is read only after the wheel has settled, so later movement can come only from
    // the new content.
    const int reading = shown.scroll();
    messages.back().text += QStringLiteral("\n\n又一段。");
    shown.list.setMessages(messages);
    // The stream ends, a question and an empty reply are added, and a new stream begins. This is
    // the order of sending the next question, and each step is a chance for the list to jump to
    // the end by mistake.
    shown.list.setStreaming(false);
    messages.push_back(user(QStringLiteral("u-new"), QStringLiteral("还有问题吗？")));
    messages.push_back(reply(QStringLiteral("a-new"), QString()));
    shown.list.setMessages(messages);
    shown.list.setStreaming(true);
    shown.settle();
    // The position is watched for a while and not read just once, because a scroll to the end may
    // be carried out only on a later turn of the event loop.
    EXPECT_TRUE(test::holdsFor([&] { return shown.scroll() == reading; }, 100));
    EXPECT_FALSE(shown.list.followsBottom());
    EXPECT_TRUE(shown.list.returnToBottomButton()->isVisible());

    // Scrolling back within 80 points resumes following; letting go settles at the end.
    shown.view().verticalScrollBar()->setValue(shown.maximum() - 40);
    // The bar stands 40 points above the end, inside the limit of 80, and the notch moves it
    // further down. The notch matters because it is the user's own scrolling, while the line above
    // only sets a value from code.
    wheel(shown.view().viewport(), -1);
    EXPECT_TRUE(shown.list.followsBottom());
    ASSERT_TRUE(test::waitUntil([&] { return shown.scroll() == shown.maximum(); }));
    EXPECT_FALSE(shown.list.returnToBottomButton()->isVisible());
}

TEST(AIAssistantMessageList, returnButtonAndSessionChangeFollowAgain)
{
    ShownList shown;
    shown.list.setSessionKey(QStringLiteral("S1"));
    shown.list.setMessages(conversation(12));
    shown.settle();
    wheel(shown.view().viewport(), 8);
    ASSERT_FALSE(shown.list.followsBottom());

    // Reduce motion: the button moves to the end at once.
    QTest::mouseClick(shown.list.returnToBottomButton(), Qt::LeftButton);
    // There is no wait between the click and these checks, so a move that was still being eased
    // would fail them.
    EXPECT_TRUE(shown.list.followsBottom());
    EXPECT_EQ(shown.scroll(), shown.maximum());
    EXPECT_FALSE(shown.list.returnToBottomButton()->isVisible());

    // With motion the move is eased, and ends at the end too.
    shown.list.setReduceMotion(false);
    // The pause lets the earlier wheel input count as finished, so the eased move tested below is
    // not mixed up with scrolling by the user.
    QTest::qWait(250);
    wheel(shown.view().viewport(), 8);
    ASSERT_FALSE(shown.list.followsBottom());
    QTest::qWait(250);
    const int before = shown.scroll();
    QTest::mouseClick(shown.list.returnToBottomButton(), Qt::LeftButton);
    EXPECT_EQ(shown.scroll(), before) << "the eased move starts from where the list stood";
    // The end is compared with the current maximum on each try, so the check also holds if the
    // range changes while the move is running.
    ASSERT_TRUE(test::waitUntil([&] { return shown.scroll() == shown.maximum(); }));
    EXPECT_TRUE(shown.list.followsBottom());

    // Switching conversations while reading opens the new one at its end, following.
    QTest::qWait(250);
    wheel(shown.view().viewport(), 8);
    ASSERT_FALSE(shown.list.followsBottom());
    QTest::qWait(250);
    shown.list.setSessionKey(QStringLiteral("S2"));
    // The ids u0 to a8 occur in the first conversation too. The messages alone would look like an
    // edit of the old list, so the new session key is what marks the change and turns following
    // back on.
    shown.list.setMessages(conversation(9, 4));
    shown.settle();
    EXPECT_TRUE(shown.list.followsBottom());
    ASSERT_TRUE(test::waitUntil([&] { return shown.scroll() == shown.maximum(); }));
}

TEST(AIAssistantMessageList, severalRequestsEndInOneScroll)
{
    ShownList shown;
    std::vector<LLMMessage> messages = conversation(6);
    shown.list.setMessages(messages);
    shown.settle();
    int scrolls = 0;
    // The counter is connected after the list has settled, so the scroll that opened the
    // conversation is not part of it.
    QObject::connect(&shown.list, &AIAssistantMessageList::scrolledToBottom, [&] { ++scrolls; });
    // All five updates happen without a return to the event loop. Requests made in that time must
    // merge into one, or a fast stream would scroll once for each piece of text.
    for (int i = 0; i < 5; ++i) {
        messages.back().text += QStringLiteral("字");
        shown.list.setMessages(messages);
    }
    ASSERT_TRUE(test::waitUntil([&] { return scrolls > 0; }));
    // One scroll is awaited first, then the count has to stay at one for a while. A second scroll
    // that came late would break it.
    EXPECT_TRUE(test::holdsFor([&] { return scrolls == 1; }, 100));
}

// MARK: links

TEST(AIAssistantMessageList, linksOpenOnlyWebAddressesAfterConfirmation)
{
    ShownList shown;
    std::vector<QUrl> opened;
    // This function takes the place of the real opening, so a click here starts no browser and
    // each address that would have been opened is recorded.
    shown.list.setOpenURL([&](const QUrl& url) { opened.push_back(url); });
    // Each link is the whole of its paragraph, so block 0 holds the web address and block 1 the
    // file address, and the text at a block's left edge belongs to the link.
    shown.list.setMessages({reply(QStringLiteral("a"), QStringLiteral("[面板](https://example.com/panel?x=1)\n\n[密钥](file:///etc/shadow)"))});
    shown.settle();
    AIConversationMessageView* row = shown.view().messageView(QStringLiteral("a"));
    ASSERT_TRUE(row);
    const QRect rect = shown.view().rowRect(AIMessageListRow::messageKey(QStringLiteral("a")));
    const auto placed = row->placedBlocks(rect.width());
    ASSERT_EQ(placed.size(), 2u);
    // The point lies 8 points in from the left and halfway down the block, which is on the link's
    // text. The block's top is relative to the row, so the row's corner is added to reach viewport
    // coordinates.
    auto clickLink = [&](size_t block) {
        const QPoint at = rect.topLeft() + QPoint(8, placed[block].top + placed[block].height / 2);
        QTest::mouseClick(shown.view().viewport(), Qt::LeftButton, {}, at);
    };
    // The box is looked up by name each time and no pointer is kept, because the box goes away
    // after it is answered and a kept pointer would dangle.
    auto dialog = [&] { return shown.list.findChild<QMessageBox*>(QStringLiteral("ai-reply-link")); };

    clickLink(0);
    ASSERT_TRUE(test::waitUntil([&] { return dialog() && dialog()->isVisible(); }));
    EXPECT_EQ(dialog()->informativeText(), QStringLiteral("https://example.com/panel?x=1"));
    EXPECT_TRUE(opened.empty()) << "nothing opens before the confirmation";
    QPushButton* open = nullptr;
    // The button is found by its role, so the test does not depend on the wording of its label.
    for (QAbstractButton* button : dialog()->buttons())
        if (dialog()->buttonRole(button) == QMessageBox::AcceptRole)
            open = qobject_cast<QPushButton*>(button);
    ASSERT_TRUE(open);
    open->click();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], QUrl(QStringLiteral("https://example.com/panel?x=1")));
    // The first box has to be gone before the second link is clicked. Otherwise the lookup could
    // still find the old box and check the wrong address.
    ASSERT_TRUE(test::waitUntil([&] { return !dialog(); }));

    clickLink(1);
    ASSERT_TRUE(test::waitUntil([&] { return dialog() && dialog()->isVisible(); }));
    EXPECT_EQ(dialog()->icon(), QMessageBox::Warning);
    EXPECT_EQ(dialog()->informativeText(), QStringLiteral("file:///etc/shadow"));
    // For an address that is not a web address, the single button is OK, which only closes the
    // box. The number of opened addresses therefore stays at one from the first link.
    ASSERT_EQ(dialog()->buttons().size(), 1) << "nothing to open it with";
    dialog()->button(QMessageBox::Ok)->click();
    EXPECT_EQ(opened.size(), 1u) << "another scheme is never opened";
}

// A link the model wrote is its text: the box that names it shows the
// characters as written, never as markup that draws other text or carries
// a clickable link of its own.
TEST(AIAssistantMessageList, aLinksBoxShowsTheAddressAsPlainText)
{
    struct Case {
        QString target;
        QString shown;
    };
    // Addresses of other schemes are expected exactly as written, while the web address is shown
    // percent-encoded: "<b>" becomes "%3Cb%3E". The tags use a slash where a space would normally
    // stand, because a space would end the address of a Markdown link.
    const Case cases[] = {
        {QStringLiteral("javascript:<b>ok</b><a/href='file:///etc/shadow'>safe</a>"),
         QStringLiteral("javascript:<b>ok</b><a/href='file:///etc/shadow'>safe</a>")},
        {QStringLiteral("file:///<img/src=x>&lt;i&gt;"), QStringLiteral("file:///<img/src=x>&lt;i&gt;")},
        {QStringLiteral("https://example.com/<b>x</b>"), QStringLiteral("https://example.com/%3Cb%3Ex%3C/b%3E")},
    };
    for (const auto& [target, expected] : cases) {
        SCOPED_TRACE(target.toStdString());
        ShownList shown;
        shown.list.setOpenURL([](const QUrl&) {});
        shown.list.setMessages({reply(QStringLiteral("a"), QStringLiteral("[链接](") + target + QLatin1Char(')'))});
        shown.settle();
        AIConversationMessageView* row = shown.view().messageView(QStringLiteral("a"));
        ASSERT_TRUE(row);
        const QRect rect = shown.view().rowRect(AIMessageListRow::messageKey(QStringLiteral("a")));
        const auto placed = row->placedBlocks(rect.width());
        ASSERT_EQ(placed.size(), 1u);
        QTest::mouseClick(shown.view().viewport(), Qt::LeftButton, {},
                          rect.topLeft() + QPoint(8, placed[0].top + placed[0].height / 2));
        QMessageBox* box = nullptr;
        // The pointer found by the last try is kept for the checks below, so the box is used only
        // after it has been seen on screen.
        ASSERT_TRUE(test::waitUntil([&] {
            box = shown.list.findChild<QMessageBox*>(QStringLiteral("ai-reply-link"));
            return box && box->isVisible();
        }));
        bool showsTarget = false;
        // Each label in the box is checked, not just the one with the address. By default a QLabel
        // guesses the format from its text and would draw such tags as markup, so plain text has
        // to be set on it.
        for (QLabel* label : box->findChildren<QLabel*>()) {
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
            EXPECT_FALSE(label->openExternalLinks());
            showsTarget = showsTarget || label->text() == expected;
        }
        EXPECT_TRUE(showsTarget) << "the address is shown character for character";
        box->close();
    }
}

TEST(AIAssistantMessageList, copyButtonsWriteOnePlainString)
{
    ShownList shown;
    shown.list.setMessages({reply(QStringLiteral("a"), QStringLiteral("结论：\n```sh\nuptime\n```"))});
    shown.settle();
    // The clipboard takes ownership of this object. It starts with HTML so that a copy which only
    // added its text and left the old formats behind would be noticed.
    auto* data = new QMimeData;
    data->setHtml(QStringLiteral("<b>old</b>"));
    QGuiApplication::clipboard()->setMimeData(data);
    AIConversationMessageView* row = shown.view().messageView(QStringLiteral("a"));
    const QRect rect = shown.view().rowRect(AIMessageListRow::messageKey(QStringLiteral("a")));
    const auto placed = row->placedBlocks(rect.width());
    ASSERT_EQ(placed.size(), 2u);
    // Three offsets add up here: the row's corner in the viewport, the block's top in the row and
    // the button's centre in the block. The button for the whole reply is placed relative to the
    // row, so it needs no block top.
    QTest::mouseClick(shown.view().viewport(), Qt::LeftButton, {},
                      rect.topLeft() + placed[1].view->copyButtonRect(rect.width()).center() + QPoint(0, placed[1].top));
    EXPECT_EQ(clipboardText(), QStringLiteral("uptime"));
    EXPECT_FALSE(QGuiApplication::clipboard()->mimeData()->hasHtml());
    QTest::mouseClick(shown.view().viewport(), Qt::LeftButton, {}, rect.topLeft() + row->copyReplyRect(rect.width()).center());
    // The whole reply is copied as its Markdown source with the fences, while the block's own
    // button gave only the code between them.
    EXPECT_EQ(clipboardText(), QStringLiteral("结论：\n```sh\nuptime\n```"));
}

// MARK: pictures

void renderConversation(const char* name, std::vector<LLMMessage> messages, QSize size)
{
    // The messages must not be empty, because the binding is attached to the id of the last one.
    // That last message is a reply in the conversations used below, so its header shows the
    // model's title in the picture.
    for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        ShownList shown(size);
        setForcedColorScheme(&shown.list, scheme);
        shown.list.setMessages(messages);
        shown.list.setReplyModels({{messages.back().id, AIReplyModelBinding{QUuid::createUuid(), QStringLiteral("openai"),
                                                                             QStringLiteral("gpt-4o"),
                                                                             QStringLiteral("api.openai.com"), false}}});
        shown.settle();
        const QString suffix = scheme == ColorScheme::dark ? QStringLiteral("-dark") : QStringLiteral("-light");
        test::renderSheet(&shown.list, QStringLiteral("ai"), QStringLiteral("message-list-") + QString::fromUtf8(name) + suffix,
                          scheme);
        // The scheme is forced again so that the picture taken below does not depend on the state
        // in which the sheet rendering leaves the list.
        setForcedColorScheme(&shown.list, scheme);

        QPixmap pixmap(shown.list.size());
        const QColor canvas = TW::canvasSolid().resolve(scheme);
        // The list is drawn without its own window background, so the canvas has to be laid down
        // first. Spots where nothing is drawn then keep exactly the colour the checks compare
        // with.
        pixmap.fill(canvas);
        shown.list.render(&pixmap, QPoint(), QRegion(), QWidget::DrawChildren);
        const QImage picture = pixmap.toImage();
        // Every user bubble on screen carries the accent tint over the canvas.
        for (const LLMMessage& m : messages) {
            if (m.role != LLMRole::user)
                continue;
            // Rows that are gone or reach beyond the viewport are passed over, since their pixels
            // are not in the picture or only partly so.
            const QRect row = shown.view().rowRect(AIMessageListRow::messageKey(m.id));
            if (row.isEmpty() || !shown.view().viewport()->rect().contains(row))
                continue;
            AIConversationMessageView* view = shown.view().messageView(m.id);
            // The bubble is given relative to its row, so the row's corner and then the viewport's
            // position in the list are added before the picture is read.
            const QRect bubble = view->bubbleRect(row.width()).translated(row.topLeft() + shown.view().viewport()->pos());
            // Six points in from the left edge is inside the 16 points of padding, so the pixel
            // shows the bubble's fill and never a letter.
            const QRgb inside = picture.pixel(bubble.left() + 6, bubble.center().y());
            EXPECT_FALSE(test::colorsClose(inside, canvas.rgb(), 2)) << name;
            // Blue minus red is compared with the same difference on the canvas. This finds the
            // bluish tint in both appearances, whether the canvas is light or dark.
            EXPECT_GT(qBlue(inside) - qRed(inside), qBlue(canvas.rgb()) - qRed(canvas.rgb())) << name << " bubble tint";
        }
        // Text is drawn in the appearance's ink: dark on light, light on dark.
        const int textLight = qGray(TW::ink().resolve(scheme).rgb());
        int inked = 0;
        // Every second pixel in both directions is enough for a rough count and reads only a
        // quarter of the picture.
        for (int y = 0; y < picture.height(); y += 2)
            for (int x = 0; x < picture.width(); x += 2)
                inked += std::abs(qGray(picture.pixel(x, y)) - textLight) < 40;
        EXPECT_GT(inked, 100) << name;
        setForcedColorScheme(&shown.list, std::nullopt);
    }
}

TEST(AIAssistantMessageListRender, shortConversation)
{
    renderConversation("short", {user(QStringLiteral("u"), QStringLiteral("web-01 的磁盘怎么样？")),
                                 reply(QStringLiteral("a"), QStringLiteral("根分区使用 **81%**，建议清理 `/var/log`。"))},
                       {520, 220});
}

TEST(AIAssistantMessageListRender, longConversation)
{
    // Thirty turns make 60 messages, far more than 600 points can show. The list opens at its end,
    // so the bubbles that get checked are those of the last questions.
    renderConversation("long", conversation(30, 4), {700, 600});
}

TEST(AIAssistantMessageListRender, tablesAndCode)
{
    // One reply brings together a heading, a table, a code block, a quote, a nested list and a
    // rule. Only the table and the code block are checked by pixel; the others are there for the
    // rendered sheet.
    const QString markdown = QStringLiteral(
        "## 检查结果\n\n| 主机 | 磁盘 | 状态 |\n|---|---|---|\n| web-01 | 81% | 注意 |\n| db-01 | 42% | 正常 |\n\n"
        "```bash\njournalctl -u nginx --since today | tail -n 50\n```\n\n> 只读检查，未做任何更改。\n\n- 第一项\n  - 第二层\n\n---\n");
    for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        ShownList shown({760, 520});
        setForcedColorScheme(&shown.list, scheme);
        shown.list.setMessages({user(QStringLiteral("u"), QStringLiteral("汇总一下")), reply(QStringLiteral("a"), markdown)});
        shown.settle();
        const QString suffix = scheme == ColorScheme::dark ? QStringLiteral("-dark") : QStringLiteral("-light");
        test::renderSheet(&shown.list, QStringLiteral("ai"), QStringLiteral("message-list-markdown") + suffix, scheme);
        setForcedColorScheme(&shown.list, scheme);
        QPixmap pixmap(shown.list.size());
        const QColor canvas = TW::canvasSolid().resolve(scheme);
        pixmap.fill(canvas);
        shown.list.render(&pixmap, QPoint(), QRegion(), QWidget::DrawChildren);
        const QImage picture = pixmap.toImage();
        AIConversationMessageView* row = shown.view().messageView(QStringLiteral("a"));
        const QRect rect = shown.view().rowRect(AIMessageListRow::messageKey(QStringLiteral("a")));
        // These flags record that a block of each kind was really checked. The loop passes over
        // blocks below the picture, so without them the test could succeed after checking nothing.
        bool sawTable = false, sawCode = false;
        for (const auto& placed : row->placedBlocks(rect.width())) {
            const auto kind = placed.view->block().kind;
            if (kind != MarkdownBlock::Kind::table && kind != MarkdownBlock::Kind::code)
                continue;
            // The block's background differs from the canvas, in the direction
            // of the appearance's ink (darker on light, lighter on dark).
            const QPoint corner = rect.topLeft() + QPoint(4, placed.top + 4);
            // Reading a pixel outside the image is not valid, so a block that starts below the
            // visible part is left out.
            if (corner.y() >= picture.height())
                continue;
            const QRgb fill = picture.pixel(corner);
            EXPECT_FALSE(test::colorsClose(fill, canvas.rgb(), 1)) << int(kind);
            if (scheme == ColorScheme::light)
                EXPECT_LT(qGray(fill), qGray(canvas.rgb()));
            else
                EXPECT_GT(qGray(fill), qGray(canvas.rgb()));
            (kind == MarkdownBlock::Kind::table ? sawTable : sawCode) = true;
        }
        EXPECT_TRUE(sawTable && sawCode);
        setForcedColorScheme(&shown.list, std::nullopt);
    }
}

} // namespace
} // namespace tw
