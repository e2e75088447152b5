/*
 * Builds the sheet that shows one pending overwrite and reports the operator's answer through two
 * callbacks. The constructor lays out empty widgets; setContent then stores the server name,
 * preview and busy flag and refills each part from those fields. The target line and the
 * difference keep a VisibleTextCopy beside what they draw, so a selection in the drawn text can be
 * turned back into source text when it is copied. The busy flag disables both buttons, shows the
 * progress mark and holds the sheet open.
 */
#include "linux/views/LinuxFileUploadApprovalView.h"

#include "design/TW.h"
#include "foundation/AppLanguage.h"
#include "foundation/VisibleText.h"
#include "linux/views/LinuxFileTexts.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QPushButton>
#include <QVBoxLayout>

namespace tw {

// A selectable label that copies the text it stands for: the markers it
// draws for what shows nothing copy as those characters (Ctrl+C, its
// context menu and the X11 selection alike).
class UploadSourceLabel : public StyledLabel {
public:
    using StyledLabel::StyledLabel;

    // The copy is kept first and the label is then filled from it: copiedText relies on the drawn
    // text and content_ belonging together, so setText on its own would make selections map to the
    // wrong source characters.
    void setContent(VisibleTextCopy content)
    {
        content_ = std::move(content);
        setText(content_.shown());
    }
    // Selection offsets count drawn characters, and sourceOf translates that half-open range back.
    // A selection starting at 5 with 3 characters asks for 5 to 8. Nothing selected gives an empty
    // string.
    QString copiedText() const
    {
        if (!hasSelectedText())
            return {};
        const qsizetype start = selectionStart();
        return content_.sourceOf(start, start + selectedText().size());
    }

protected:
    // The copy shortcut is handled here because the base would copy the drawn markers. It is
    // accepted even with nothing selected, which leaves the clipboard as it was.
    void keyPressEvent(QKeyEvent* event) override
    {
        if (event->matches(QKeySequence::Copy)) {
            if (hasSelectedText())
                QGuiApplication::clipboard()->setText(copiedText());
            event->accept();
            return;
        }
        StyledLabel::keyPressEvent(event);
    }
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        // The base class must run first: it finishes the selection and writes the drawn text,
        // which the lines below then replace. In the other order the drawn text would win.
        StyledLabel::mouseReleaseEvent(event);
        // The label has put what it draws on the selection clipboard.
        if (QClipboard* clipboard = QGuiApplication::clipboard(); clipboard->supportsSelection() && hasSelectedText())
            clipboard->setText(copiedText(), QClipboard::Selection);
    }
    // Replaces the label's standard menu, whose copy action would take the drawn text. The menu is
    // opened without waiting, so it lives on the heap and deletes itself on closing.
    void contextMenuEvent(QContextMenuEvent* event) override
    {
        auto* menu = new QMenu(this);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        QAction* copy = menu->addAction(localized("复制"));
        copy->setEnabled(hasSelectedText());
        // The selection is read when the action fires, not when the menu opens.
        connect(copy, &QAction::triggered, this, [this] { QGuiApplication::clipboard()->setText(copiedText()); });
        connect(menu->addAction(localized("全选")), &QAction::triggered, this,
                [this] { setSelection(0, int(text().size())); });
        menu->popup(event->globalPos());
        event->accept();
    }

private:
    VisibleTextCopy content_;
};

// The difference box: copies the difference's own text, as the label does.
class UploadDifferenceBox : public QPlainTextEdit {
public:
    using QPlainTextEdit::QPlainTextEdit;

    // Keeps the copy and the document in step; createMimeDataFromSelection uses document positions
    // as offsets into content_.shown().
    void setContent(VisibleTextCopy content)
    {
        content_ = std::move(content);
        setPlainText(content_.shown());
    }

protected:
    // The text edit asks this for the data of a copy or a drag, so one override covers both. The
    // caller takes ownership of the returned object, which carries plain text only.
    QMimeData* createMimeDataFromSelection() const override
    {
        const QTextCursor cursor = textCursor();
        auto* data = new QMimeData;
        data->setText(content_.sourceOf(cursor.selectionStart(), cursor.selectionEnd()));
        return data;
    }

private:
    VisibleTextCopy content_;
};

// Creates the widgets once and without content; setContent fills them and may be called again and
// again on the same sheet.
LinuxFileUploadApprovalView::LinuxFileUploadApprovalView(QWidget* parent) : SheetDialog(parent)
{
    setFixedWidth(sheetWidth);
    setWindowTitle(localized("覆盖远程文件"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(14);

    column->addWidget(new StyledLabel(localized("覆盖远程文件"), TWFont::style(TextStyle::title2, QFont::DemiBold),
                                      TW::ink(), this));
    target_ = new UploadSourceLabel(QString(),
                                    TWFont::style(TextStyle::callout, QFont::Normal, FontDesign::monospaced), TW::ink(),
                                    this);
    target_->setWordWrap(true);
    target_->makeSelectable();
    column->addWidget(target_);
    pathWarning_ = new StyledLabel(QString(), TextStyle::caption, TW::warning(), this);
    pathWarning_->setObjectName(QStringLiteral("linux-upload-path-warning"));
    pathWarning_->setWordWrap(true);
    pathWarning_->makeSelectable();
    pathWarning_->hide();
    column->addWidget(pathWarning_);

    auto* factsHolder = new QWidget(this);
    facts_ = new QGridLayout(factsHolder);
    facts_->setContentsMargins(0, 0, 0, 0);
    facts_->setHorizontalSpacing(18);
    facts_->setVerticalSpacing(6);
    facts_->setColumnStretch(1, 1);
    column->addWidget(factsHolder);

    digest_ = new StyledLabel(QString(), TWFont::style(TextStyle::caption2, QFont::Normal, FontDesign::monospaced),
                              TW::ink(), this);
    digest_->makeSelectable();
    column->addWidget(digest_);

    difference_ = new UploadDifferenceBox(this);
    difference_->setReadOnly(true);
    difference_->setLineWrapMode(QPlainTextEdit::NoWrap);
    difference_->setFont(TWFont::style(TextStyle::caption, QFont::Normal, FontDesign::monospaced));
    difference_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    difference_->setMinimumHeight(differenceMinimumHeight);
    difference_->setMaximumHeight(differenceMaximumHeight);
    difference_->document()->setDocumentMargin(10);
    difference_->setFrameShape(QFrame::NoFrame);
    difference_->setStyleSheet(QStringLiteral("QPlainTextEdit { border-radius: 8px; }"));
    column->addWidget(difference_);

    explanation_ = new StyledLabel(QString(), TextStyle::caption, TW::warning(), this);
    explanation_->setWordWrap(true);
    column->addWidget(explanation_);

    auto* plan = new StyledLabel(localized("将先重新核对两端完整内容，上传并核验临时文件，再把原文件移至同目录备份后替换。"
                                           "备份路径会显示在回执中。"),
                                 TextStyle::caption, TW::ink(), this);
    plan->setWordWrap(true);
    column->addWidget(plan);
    auto* limits = new StyledLabel(
        localized("此流程不会锁住服务器的其他写入进程；新文件不复制 ACL 或扩展属性。结果未知时不会自动继续写入。"),
        TextStyle::caption, TW::systemSecondary(), this);
    limits->setWordWrap(true);
    column->addWidget(limits);

    auto* buttons = new QHBoxLayout();
    auto* cancel = new QPushButton(localized("取消覆盖"), this);
    auto* approve = new QPushButton(localized("保留备份并覆盖"), this);
    approve->setProperty("destructive", true);
    progress_ = new QProgressBar(this);
    // An empty range makes the bar a busy indicator without a percentage, since no progress figure
    // reaches this sheet.
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setFixedSize(16, 16);
    progress_->hide();
    buttons->addWidget(cancel);
    buttons->addStretch(1);
    buttons->addWidget(progress_);
    buttons->addWidget(approve);
    column->addLayout(buttons);
    cancelButton_ = cancel;
    approveButton_ = approve;
    // Neither button is the default: Return approves nothing.
    cancel->setAutoDefault(false);
    approve->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, [this] {
        // The callback may still be empty if setActions has not been called; the click then does
        // nothing.
        if (!busy_ && cancel_)
            cancel_();
    });
    connect(approve, &QPushButton::clicked, this, [this] {
        if (!busy_ && approve_)
            approve_();
    });
}

// The fields are stored before any widget is refreshed, because targetCopy, pathWarnings,
// rebuildFacts, digestText and explanationText read them and not the arguments.
void LinuxFileUploadApprovalView::setContent(const QString& serverName, const LinuxFileUploadPreview& preview,
                                             bool isBusy)
{
    serverName_ = serverName;
    // Compared before the next line overwrites preview_; afterwards the two ids would be equal in
    // any case.
    const bool samePreview = preview.id == preview_.id;
    preview_ = preview;
    busy_ = isBusy;
    target_->setContent(targetCopy());
    const QStringList warnings = pathWarnings();
    pathWarning_->setText(warnings.join(QLatin1Char('\n')));
    pathWarning_->setVisible(!warnings.isEmpty());
    rebuildFacts();
    digest_->setText(digestText());
    VisibleTextCopy difference;
    difference.appendVisible(LinuxFileTexts::approvalDifferenceText(preview_), {.keepTabs = true},
                             &differenceMarkers_);
    // Loading text into the box resets its cursor and scroll position. A call that only changes
    // the busy flag therefore leaves the box alone, while a preview with another id reloads it
    // even if the text is equal.
    if (!samePreview || differenceText_ != difference.shown()) {
        differenceText_ = difference.shown();
        difference_->setContent(std::move(difference));
        // A marker stands apart from text that merely reads like one.
        QTextCharFormat marked;
        marked.setForeground(TW::warning().resolve(this));
        marked.setFontUnderline(true);
        // Each pair is a half-open range in the drawn text: 4 and 7 mark characters 4, 5 and 6.
        // The format is merged, so only colour and underline change and the monospaced font stays.
        for (const auto& [start, end] : differenceMarkers_) {
            QTextCursor cursor(difference_->document());
            cursor.setPosition(int(start));
            cursor.setPosition(int(end), QTextCursor::KeepAnchor);
            cursor.mergeCharFormat(marked);
        }
    }
    explanation_->setText(explanationText());
    explanation_->setVisible(preview.differenceExplanation.has_value());
    cancelButton_->setEnabled(!busy_);
    approveButton_->setEnabled(!busy_);
    progress_->setVisible(busy_);
}

// Replaces both callbacks together; an empty function turns its button into a no-op.
void LinuxFileUploadApprovalView::setActions(std::function<void()> cancel, std::function<void()> approve)
{
    cancel_ = std::move(cancel);
    approve_ = std::move(approve);
}

// Line feeds are marked here too, so a name or path holding one cannot split the target into lines
// that look like separate facts. The label and targetText both use this result and so cannot
// differ.
VisibleTextCopy LinuxFileUploadApprovalView::targetCopy() const
{
    const VisibleTextOptions oneRow{.markLineFeeds = true};
    VisibleTextCopy copy;
    copy.appendVisible(serverName_, oneRow);
    copy.appendPlain(QStringLiteral(" · "));
    copy.appendVisible(preview_.targetPath, oneRow);
    return copy;
}

QString LinuxFileUploadApprovalView::targetText() const
{
    return targetCopy().shown();
}

StyledLabel* LinuxFileUploadApprovalView::targetLabel() const
{
    return target_;
}

QPlainTextEdit* LinuxFileUploadApprovalView::differenceBox() const
{
    return difference_;
}

QStringList LinuxFileUploadApprovalView::pathWarnings() const
{
    return suspectWordTexts(preview_.targetPath);
}

QString LinuxFileUploadApprovalView::digestText() const
{
    return LinuxFileTexts::approvalDigestText(preview_);
}

// This is the drawn form, markers included; text copied from the box is the source form instead.
QString LinuxFileUploadApprovalView::differenceText() const
{
    return differenceText_;
}

QString LinuxFileUploadApprovalView::explanationText() const
{
    return preview_.differenceExplanation.value_or(QString());
}

QList<std::pair<QString, QString>> LinuxFileUploadApprovalView::factRows() const
{
    return factRows_;
}

// Gives two rows without an original and four with one. The original's size reads as unknown both
// when there is no original and when its metadata lacks a size.
void LinuxFileUploadApprovalView::rebuildFacts()
{
    QList<std::pair<QString, QString>> rows;
    const auto& original = preview_.original;
    rows.append({localized("远程原文件"), original && original->metadata.size
                                               ? LinuxFileTexts::approvalSizeText(*original->metadata.size)
                                               : localized("未知")});
    rows.append({localized("本地冻结候选"), LinuxFileTexts::approvalSizeText(preview_.candidateSize)});
    if (original) {
        rows.append({localized("原权限 / 所有者"), LinuxFileTexts::permissionText(original->metadata.permissions)
                                                     + QStringLiteral(" · ")
                                                     + LinuxFileTexts::ownerText(original->metadata)});
        rows.append({localized("原修改时间"), LinuxFileTexts::approvalTimeText(original->metadata.modifiedAt)});
    }
    // Unchanged rows keep their labels, so a value the operator has selected stays selected when
    // only the busy state changes.
    if (rows == factRows_)
        return;
    factRows_ = rows;
    // takeAt hands over the layout item but does not delete its widget, so both are deleted here.
    // It returns null once the grid is empty, which ends the loop.
    while (QLayoutItem* item = facts_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (int row = 0; row < factRows_.size(); ++row) {
        // Created without a parent; addWidget below gives the labels to the widget that holds the
        // grid.
        auto* label = new StyledLabel(factRows_.at(row).first, TextStyle::caption, TW::systemSecondary());
        auto* value = new StyledLabel(factRows_.at(row).second, TextStyle::caption, TW::systemSecondary());
        value->makeSelectable();
        facts_->addWidget(label, row, 0, Qt::AlignLeft);
        facts_->addWidget(value, row, 1, Qt::AlignLeft);
    }
}

void LinuxFileUploadApprovalView::closeEvent(QCloseEvent* event)
{
    // While the server's file operation runs the sheet stays.
    if (busy_) {
        event->ignore();
        return;
    }
    SheetDialog::closeEvent(event);
}

// Covers the main Return key and the keypad's Enter. Accepting the event keeps it from the base
// class, even when the focus is on neither button.
void LinuxFileUploadApprovalView::keyPressEvent(QKeyEvent* event)
{
    // Return approves nothing here; Escape is the sheet's (refused while busy).
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        return;
    }
    SheetDialog::keyPressEvent(event);
}

} // namespace tw
