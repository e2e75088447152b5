/*
 * A plain-text editor that reports edits and the height it would like, and turns Return and Escape
 * into send and stop callbacks. Each change of text passes through one textChanged handler, which
 * restores the insets, emits the draft unless it came from setDraft, and measures again. The
 * widget does not resize itself: it emits fieldHeightChanged from the event loop and leaves the
 * layout to the listener. Text under composition by an input method takes precedence over drafts
 * from outside and over the special keys.
 */
#include "ai/views/AIComposerTextEditor.h"

#include "design/DesktopAppearance.h"
#include "design/TW.h"
#include "design/TWFont.h"

#include <QAbstractTextDocumentLayout>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QPainter>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTimer>

#include <cmath>

namespace tw {

namespace {

// Masks out the other modifiers. Enter on the keypad carries KeypadModifier, which would otherwise
// make it differ from a plain Return.
constexpr auto kExaminedModifiers = Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;

void applyInsets(QTextDocument* document)
{
    document->setDocumentMargin(0);
    QTextFrameFormat format = document->rootFrame()->frameFormat();
    // Setting a frame format counts as a change of the document and leads back to textChanged,
    // whose handler calls this function. Returning when the margins are right ends that loop.
    if (format.topMargin() == AIComposerTextEditor::verticalInset
        && format.bottomMargin() == AIComposerTextEditor::verticalInset)
        return;
    format.setTopMargin(AIComposerTextEditor::verticalInset);
    format.setBottomMargin(AIComposerTextEditor::verticalInset);
    format.setLeftMargin(0);
    format.setRightMargin(0);
    document->rootFrame()->setFrameFormat(format);
}

} // namespace

AIComposerTextEditor::AIComposerTextEditor(QWidget* parent) : QTextEdit(parent)
{
    setObjectName(QStringLiteral("ai-composer-editor"));
    setAcceptRichText(false);
    setFrameShape(QFrame::NoFrame);
    setLineWrapMode(QTextEdit::WidgetWidth);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setTabChangesFocus(true);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    setAttribute(Qt::WA_InputMethodEnabled, true);
    setFont(TWFont::system(fontSize));
    document()->setDefaultFont(font());
    applyInsets(document());
    setMinimumHeight(minimumFieldHeight);

    connect(this, &QTextEdit::textChanged, this, [this] {
        applyInsets(document());
        // Holds back drafts that setDraft is writing, so the owner does not get its own text back
        // as an edit.
        if (!applyingDraft_)
            Q_EMIT draftEdited(draft());
        recalculateHeight();
        viewport()->update();
    });
}

void AIComposerTextEditor::setDraft(const QString& text)
{
    // The same text is left alone, which keeps cursor and undo steps. During a composition the new
    // draft is dropped, not stored for later, because replacing the text would break the
    // composition.
    if (text == draft() || hasMarkedText())
        return;
    applyingDraft_ = true;
    // A draft from outside (another conversation) is no step to undo.
    document()->setUndoRedoEnabled(false);
    QTextCursor cursor(document());
    cursor.select(QTextCursor::Document);
    cursor.insertText(text, QTextCharFormat());
    // Switching undo off has also emptied the undo stack, so steps made in the previous draft are
    // gone too; recording starts afresh from here.
    document()->setUndoRedoEnabled(true);
    moveCursor(QTextCursor::End);
    applyingDraft_ = false;
    applyInsets(document());
    recalculateHeight();
    viewport()->update();
}

QString AIComposerTextEditor::draft() const
{
    return toPlainText();
}

void AIComposerTextEditor::setPlaceholder(const QString& text)
{
    placeholder_ = text;
    setAccessibleName(text);
    viewport()->update();
}

void AIComposerTextEditor::setCanSend(bool canSend)
{
    // No repaint is needed: the flag is read only when Return is pressed.
    canSend_ = canSend;
}

bool AIComposerTextEditor::hasMarkedText() const
{
    if (composing_)
        return true;
    // The flag follows the last input method event; the layout of the cursor's block is asked as
    // well, in case it still holds composed text.
    const QTextBlock block = textCursor().block();
    return block.isValid() && block.layout() && !block.layout()->preeditAreaText().isEmpty();
}

int AIComposerTextEditor::measuredHeight() const
{
    const double documentHeight = document()->documentLayout()->documentSize().height();
    // documentSize includes the top and bottom insets, so they are taken off before
    // measuringPadding is added and the result is held between the two limits.
    const double textHeight = std::max(0.0, documentHeight - 2 * verticalInset);
    const int height = int(std::ceil(textHeight + measuringPadding));
    return std::clamp(height, minimumFieldHeight, maximumFieldHeight);
}

void AIComposerTextEditor::recalculateHeight()
{
    document()->setTextWidth(viewport()->width());
    const int height = measuredHeight();
    pendingHeight_ = height;
    // Differences of up to 1 are ignored: from 40, a measured 41 is not reported and 42 is. While
    // a report is queued, only pendingHeight_ moves on, so several edits in a row end in one
    // signal with the last height.
    if (std::abs(height - fieldHeight_) <= 1 || heightReportQueued_)
        return;
    // Reported from the event loop, never inside the edit or update that
    // measured it; the context object makes it do nothing once we are gone.
    heightReportQueued_ = true;
    QTimer::singleShot(0, this, [this] {
        heightReportQueued_ = false;
        // Compared again, since the height may have gone back in the meantime: from 40 to 60 and
        // back to 40 before the timer fires emits nothing.
        if (std::abs(pendingHeight_ - fieldHeight_) <= 1)
            return;
        fieldHeight_ = pendingHeight_;
        Q_EMIT fieldHeightChanged(fieldHeight_);
    });
}

void AIComposerTextEditor::keyPressEvent(QKeyEvent* event)
{
    const bool returnKey = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    const Qt::KeyboardModifiers modifiers = event->modifiers() & kExaminedModifiers;
    if (hasMarkedText() && returnKey) {
        // Return belongs to the input method while it composes (it confirms
        // the composition); one that reaches the field breaks nothing.
        event->accept();
        return;
    }
    if (!hasMarkedText()) {
        if (returnKey && (modifiers == Qt::NoModifier || modifiers == Qt::ControlModifier)) {
            // Return never breaks the line here, whether or not it may send;
            // holding it down sends once.
            event->accept();
            if (!event->isAutoRepeat() && canSend_ && onSend_)
                onSend_();
            return;
        }
        if (returnKey && modifiers == Qt::ShiftModifier) {
            event->accept();
            // Inserts the break itself as a new paragraph; QTextEdit would put in a line separator
            // for Shift and Return.
            textCursor().insertText(QStringLiteral("\n"));
            ensureCursorVisible();
            return;
        }
        // Escape is taken only while there is something to stop; otherwise it goes on to
        // QTextEdit.
        if (event->key() == Qt::Key_Escape && modifiers == Qt::NoModifier && canStop_) {
            event->accept();
            if (onStop_)
                onStop_();
            return;
        }
    }
    QTextEdit::keyPressEvent(event);
}

void AIComposerTextEditor::inputMethodEvent(QInputMethodEvent* event)
{
    // Set before the base class handles the event, because a commit changes the text there, and
    // the textChanged handlers should already see the new state.
    composing_ = !event->preeditString().isEmpty();
    QTextEdit::inputMethodEvent(event);
    viewport()->update();
}

void AIComposerTextEditor::paintEvent(QPaintEvent* event)
{
    const ColorScheme scheme = colorSchemeOf(this);
    const QColor ink = TW::ink().resolve(scheme);
    // setPalette asks for another paint, so it runs only when the ink differs. The other colours
    // are renewed along with it, not checked on their own.
    if (palette().color(QPalette::Text) != ink) {
        QPalette colors = palette();
        colors.setColor(QPalette::Text, ink);
        colors.setColor(QPalette::Base, Qt::transparent);
        colors.setColor(QPalette::Highlight, TW::accent().resolve(scheme));
        colors.setColor(QPalette::HighlightedText, TW::surface().resolve(scheme));
        setPalette(colors);
    }
    QTextEdit::paintEvent(event);
    // Composed text is not yet part of the document, which still counts as empty, so the
    // placeholder has to be hidden for it separately.
    if (!placeholder_.isEmpty() && document()->isEmpty() && !hasMarkedText()) {
        QPainter painter(viewport());
        painter.setRenderHint(QPainter::TextAntialiasing);
        painter.setFont(font());
        painter.setPen(TW::inkTertiary().resolve(scheme));
        const QRectF box(0, verticalInset, std::max(0, viewport()->width()), placeholderLineHeight);
        painter.drawText(box, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                         painter.fontMetrics().elidedText(placeholder_, Qt::ElideRight, int(box.width())));
    }
}

void AIComposerTextEditor::resizeEvent(QResizeEvent* event)
{
    QTextEdit::resizeEvent(event);
    // Another width wraps the text differently and so can change the height.
    recalculateHeight();
}

bool AIComposerTextEditor::canInsertFromMimeData(const QMimeData* source) const
{
    return source->hasText();
}

void AIComposerTextEditor::insertFromMimeData(const QMimeData* source)
{
    // Only the plain text of what is pasted or dropped, in the editor's font.
    if (source->hasText())
        textCursor().insertText(source->text(), QTextCharFormat());
}

} // namespace tw
