// The composer's text editor driven with real key and input-method events:
// which keys send, break the line or stop, what an input-method composition
// holds back, the measured height within its bounds, drafts replaced from
// outside, and pasted formatting.

#include "ai/views/AIComposerTextEditor.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QPainter>
#include <QPixmap>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace tw {
namespace {

// Opens the paste path to the test.
struct TestEditor : AIComposerTextEditor {
    using AIComposerTextEditor::insertFromMimeData;
};

struct EditorFixture {
    TestEditor editor;
    int sends = 0;
    int stops = 0;
    QStringList edits;

    EditorFixture()
    {
        editor.resize(400, AIComposerTextEditor::minimumFieldHeight);
        editor.setOnSend([this] { ++sends; });
        editor.setOnStop([this] { ++stops; });
        QObject::connect(&editor, &AIComposerTextEditor::draftEdited, [this](const QString& t) { edits.append(t); });
        editor.show();
        editor.setFocus();
    }

    void press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier, bool autoRepeat = false,
               const QString& text = {})
    {
        QKeyEvent event(QEvent::KeyPress, key, modifiers, text, autoRepeat);
        QApplication::sendEvent(&editor, &event);
    }

    void compose(const QString& preedit)
    {
        QInputMethodEvent event(preedit, {});
        QApplication::sendEvent(&editor, &event);
    }

    void commit(const QString& text)
    {
        QInputMethodEvent event;
        event.setCommitString(text);
        QApplication::sendEvent(&editor, &event);
    }
};

TEST(AIComposerTextEditor, KeyTable)
{
    enum class Effect { sends, lineBreak, nothing, standard, stops };
    struct Case {
        const char* label;
        int key;
        Qt::KeyboardModifiers modifiers;
        bool canSend;
        bool canStop;
        bool autoRepeat;
        Effect effect;
    };
    const std::vector<Case> cases{
        {"Return sends", Qt::Key_Return, Qt::NoModifier, true, false, false, Effect::sends},
        {"keypad Enter sends", Qt::Key_Enter, Qt::KeypadModifier, true, false, false, Effect::sends},
        {"Ctrl+Return sends", Qt::Key_Return, Qt::ControlModifier, true, false, false, Effect::sends},
        {"a held Return sends once", Qt::Key_Return, Qt::NoModifier, true, false, true, Effect::nothing},
        {"Return without canSend does nothing", Qt::Key_Return, Qt::NoModifier, false, false, false, Effect::nothing},
        {"Shift+Return breaks the line", Qt::Key_Return, Qt::ShiftModifier, true, false, false, Effect::lineBreak},
        {"Shift+Return breaks without canSend", Qt::Key_Return, Qt::ShiftModifier, false, false, false,
         Effect::lineBreak},
        {"Shift+keypad Enter breaks", Qt::Key_Enter, Qt::ShiftModifier | Qt::KeypadModifier, false, false, false,
         Effect::lineBreak},
        {"Alt+Return is the editor's", Qt::Key_Return, Qt::AltModifier, true, false, false, Effect::standard},
        {"Shift+Ctrl+Return is the editor's", Qt::Key_Return, Qt::ShiftModifier | Qt::ControlModifier, true, false,
         false, Effect::standard},
        {"Esc stops while a turn runs", Qt::Key_Escape, Qt::NoModifier, false, true, false, Effect::stops},
        {"Esc otherwise does not stop", Qt::Key_Escape, Qt::NoModifier, true, false, false, Effect::nothing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EditorFixture f;
        f.editor.setDraft(QStringLiteral("df -h"));
        f.editor.moveCursor(QTextCursor::End);
        f.editor.setCanSend(c.canSend);
        f.editor.setCanStop(c.canStop);
        f.press(c.key, c.modifiers, c.autoRepeat, QStringLiteral("\r"));
        const QString text = f.editor.draft();
        EXPECT_EQ(f.sends, c.effect == Effect::sends ? 1 : 0);
        EXPECT_EQ(f.stops, c.effect == Effect::stops ? 1 : 0);
        switch (c.effect) {
        case Effect::lineBreak: EXPECT_EQ(text, QStringLiteral("df -h\n")); break;
        case Effect::standard: EXPECT_NE(f.sends, 1); break;
        default: EXPECT_EQ(text, QStringLiteral("df -h")); break;
        }
    }
}

TEST(AIComposerTextEditor, CompositionHoldsBackReturnUpdatesAndPlaceholder)
{
    EditorFixture f;
    f.editor.setPlaceholder(QStringLiteral("描述你想检查或处理的问题…"));
    f.editor.setCanSend(true);
    f.compose(QStringLiteral("ci"));
    ASSERT_TRUE(f.editor.hasMarkedText());
    f.press(Qt::Key_Return, Qt::NoModifier, false, QStringLiteral("\r"));
    EXPECT_EQ(f.sends, 0);

    // An update from outside while composing leaves the text alone.
    f.editor.setDraft(QStringLiteral("replaced"));
    EXPECT_TRUE(f.editor.draft().isEmpty());

    // The placeholder is not drawn beside the composition: right of the
    // short preedit, where the hint's later characters would be, the field
    // stays bare; once empty again, the hint is back there.
    const auto inkBesidePreedit = [&] {
        QPixmap pixmap(f.editor.viewport()->size());
        pixmap.fill(Qt::white);
        f.editor.viewport()->render(&pixmap, QPoint(), QRegion(), QWidget::DrawChildren);
        const QImage image = pixmap.toImage();
        int count = 0;
        for (int y = 4; y < 28; ++y)
            for (int x = 40; x < 160; ++x)
                count += image.pixel(x, y) != qRgb(255, 255, 255);
        return count;
    };
    EXPECT_EQ(inkBesidePreedit(), 0) << "the placeholder showed while composing";
    f.commit(QStringLiteral("磁"));
    EXPECT_FALSE(f.editor.hasMarkedText());
    EXPECT_EQ(f.editor.draft(), QStringLiteral("磁"));
    EXPECT_EQ(f.edits.last(), QStringLiteral("磁"));
    f.editor.setDraft(QString());
    EXPECT_GT(inkBesidePreedit(), 20);
    f.press(Qt::Key_Return, Qt::NoModifier, false, QStringLiteral("\r"));
    EXPECT_EQ(f.sends, 1);
}

TEST(AIComposerTextEditor, PlaceholderShowsOnlyWhileEmpty)
{
    EditorFixture f;
    f.editor.setPlaceholder(QStringLiteral("描述你想检查或处理的问题…"));
    const auto inked = [&] {
        QPixmap pixmap(f.editor.viewport()->size());
        pixmap.fill(Qt::white);
        f.editor.viewport()->render(&pixmap, QPoint(), QRegion(), QWidget::DrawChildren);
        const QImage image = pixmap.toImage();
        int count = 0;
        for (int y = 4; y < 28; ++y)
            for (int x = 0; x < image.width(); ++x)
                count += image.pixel(x, y) != qRgb(255, 255, 255);
        return count;
    };
    EXPECT_GT(inked(), 50);
    f.press(Qt::Key_A, Qt::NoModifier, false, QStringLiteral("a"));
    EXPECT_EQ(f.editor.draft(), QStringLiteral("a"));
    const int oneLetter = inked();
    EXPECT_LT(oneLetter, 150) << "the placeholder stayed beside the typed letter";
    f.press(Qt::Key_Backspace);
    EXPECT_GT(inked(), 50);
}

TEST(AIComposerTextEditor, HeightFollowsTheTextWithinItsBounds)
{
    EditorFixture f;
    QSignalSpy heights(&f.editor, &AIComposerTextEditor::fieldHeightChanged);
    f.editor.setDraft(QStringLiteral("one line"));
    EXPECT_EQ(f.editor.measuredHeight(), AIComposerTextEditor::minimumFieldHeight);

    f.editor.setDraft(QStringLiteral("1\n2\n3\n4"));
    const int four = f.editor.measuredHeight();
    EXPECT_GT(four, AIComposerTextEditor::minimumFieldHeight);
    EXPECT_LT(four, AIComposerTextEditor::maximumFieldHeight);
    // Reported from the event loop, not inside the change.
    EXPECT_EQ(heights.count(), 0);
    ASSERT_TRUE(test::waitUntil([&] { return heights.count() == 1; }));
    EXPECT_EQ(heights.last().at(0).toInt(), four);

    QString many;
    for (int i = 0; i < 40; ++i)
        many += QStringLiteral("line %1\n").arg(i);
    f.editor.setDraft(many);
    EXPECT_EQ(f.editor.measuredHeight(), AIComposerTextEditor::maximumFieldHeight);
    ASSERT_TRUE(test::waitUntil([&] { return f.editor.fieldHeight() == AIComposerTextEditor::maximumFieldHeight; }));

    // Back to one line: the field shrinks to its minimum again.
    f.editor.setDraft(QStringLiteral("x"));
    ASSERT_TRUE(test::waitUntil([&] { return f.editor.fieldHeight() == AIComposerTextEditor::minimumFieldHeight; }));
    // External drafts are no user edits.
    EXPECT_TRUE(f.edits.isEmpty());
}

TEST(AIComposerTextEditor, PastedFormattingArrivesAsPlainText)
{
    EditorFixture f;
    QMimeData data;
    data.setHtml(QStringLiteral("<b style='font-size:40px;color:red'>bold</b> text"));
    data.setText(QStringLiteral("bold text"));
    f.editor.insertFromMimeData(&data);
    EXPECT_EQ(f.editor.draft(), QStringLiteral("bold text"));
    EXPECT_EQ(f.editor.toHtml().contains(QStringLiteral("40px")), false);
    EXPECT_EQ(f.edits.last(), QStringLiteral("bold text"));
}

} // namespace
} // namespace tw
