#include "ai/views/AIExcerptEditorSheet.h"

#include "ai/views/AIApprovalViewParts.h"
#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/TWSurfaces.h"
#include "foundation/AppLanguage.h"

#include <QHBoxLayout>
#include <QSignalBlocker>
#include <QTextCursor>
#include <QVBoxLayout>

#include <algorithm>

namespace tw {

AIExcerptEditorSheet::AIExcerptEditorSheet(const QString& text, Actions actions, QWidget* parent)
    : SheetDialog(parent), actions_(std::move(actions))
{
    setObjectName(QStringLiteral("ai-excerpt-editor"));
    setWindowTitle(localized("日志片段"));
    setFixedWidth(sheetWidth);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(14);
    layout->addWidget(aiTextLabel(localized("日志片段"), TextStyle::headline, {}, this));
    layout->addWidget(aiTextLabel(localized("仅附加你提供的文本，最多 4000 字符；每次发送前确认。"), TextStyle::callout,
                                  {.color = TW::inkSecondary()}, this));

    editor_ = new QPlainTextEdit(this);
    editor_->setObjectName(QStringLiteral("ai-excerpt-text"));
    editor_->setFont(TWFont::style(TextStyle::body, QFont::Normal, FontDesign::monospaced));
    editor_->setFixedHeight(editorHeight);
    editor_->setPlainText(text);
    editor_->setAccessibleName(localized("日志片段"));
    connect(editor_, &QPlainTextEdit::textChanged, this, [this] {
        if (actions_.onTextChanged)
            actions_.onTextChanged(editor_->toPlainText());
    });
    layout->addWidget(editor_);

    auto* buttons = new QHBoxLayout();
    auto* clear = new TWPillButton(localized("清除"), {.role = TWPillRole::secondary, .compact = true}, this);
    clear->setObjectName(QStringLiteral("ai-excerpt-clear"));
    clear_ = clear;
    connect(clear, &QAbstractButton::clicked, this, [this] {
        {
            const QSignalBlocker blocker(editor_);
            editor_->clear();
        }
        if (actions_.onClear)
            actions_.onClear();
    });
    buttons->addWidget(clear);
    buttons->addStretch(1);
    auto* finish = new TWPillButton(localized("完成"), {.role = TWPillRole::primary, .compact = true}, this);
    finish->setObjectName(QStringLiteral("ai-excerpt-done"));
    done_ = finish;
    connect(finish, &QAbstractButton::clicked, this, [this] { accept(); });
    buttons->addWidget(finish);
    layout->addLayout(buttons);
    // Return belongs to the editor: it breaks the line.
    setPrimaryButton(nullptr);
}

QString AIExcerptEditorSheet::text() const
{
    return editor_->toPlainText();
}

void AIExcerptEditorSheet::setText(const QString& text)
{
    if (editor_->toPlainText() == text)
        return;
    const int position = editor_->textCursor().position();
    const QSignalBlocker blocker(editor_);
    editor_->setPlainText(text);
    QTextCursor cursor = editor_->textCursor();
    cursor.setPosition(std::min(position, int(text.size())));
    editor_->setTextCursor(cursor);
}

void AIExcerptEditorSheet::done(int result)
{
    SheetDialog::done(result);
    if (closing_)
        return;
    closing_ = true;
    if (actions_.onDone)
        actions_.onDone();
    closing_ = false;
}

} // namespace tw
