#pragma once

// The sheet that shows one of the program's legal documents, read from the
// texts shipped with the program (never from the network, as its footnote
// says). The privacy policy and the terms open in Chinese, whatever the
// application language, and offer the other language; their text is drawn
// as Markdown blocks (headings, paragraphs with their inline markup, list
// items, quotes, code, tables, dividers), painted, with no HTML engine. The
// licence notices are drawn as they are stored, in a monospaced font. A
// document that cannot be read shows that it is missing; the header and
// the language choice stay, so the other language can still be read.
// The painted text is selectable as one text: a drag selects across
// blocks, a double click selects a word, Ctrl+C copies and Ctrl+A selects
// the whole document.

#include "ai/markdown/MarkdownBlocks.h"
#include "ai/views/AIMarkdownBlockViews.h"
#include "ai/views/AITextSelection.h"
#include "design/views/SheetControls.h"
#include "design/views/TWWidget.h"
#include "shell/LegalDocument.h"

#include <QList>
#include <QString>

#include <memory>
#include <vector>

class QPlainTextEdit;
class QScrollArea;
class QVBoxLayout;

namespace tw {

class AIRichText;
class ContentUnavailableView;
class TWPicker;
class TWPillButton;

// One block of a legal text (any kind but a table), painted at its width.
class LegalMarkdownBlockView : public TWWidget {
    Q_OBJECT
public:
    explicit LegalMarkdownBlockView(MarkdownBlock block, QWidget* parent = nullptr);
    ~LegalMarkdownBlockView() override;

    const MarkdownBlock& block() const { return block_; }
    // The text as shown (inline markup resolved; code and markers verbatim).
    QString shownText() const;
    QFont textFont() const;
    // The leading indent (list items: 14 per level).
    int indent() const;
    // The space above the block's text (headings: 5).
    int topSpace() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // The selectable texts in the view's coordinates, laid out for its
    // width: a list item's marker, then the text; none for a divider.
    std::vector<AITextSegment> textSegments() const;
    void setSelection(std::vector<AITextSelectionRange> ranges);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double textLeft() const;
    std::vector<AITextSelectionRange> selection_;

    MarkdownBlock block_;
    std::unique_ptr<AIRichText> text_;
    std::unique_ptr<AIRichText> marker_;
};

// A table: a grid of cells on a rounded plate, 170 wide for the first column
// and 350 for the others, the header row semibold and underlined by a
// divider; as wide as its columns (it scrolls sideways in a narrow sheet).
class LegalMarkdownTableView : public TWWidget {
    Q_OBJECT
public:
    static constexpr int firstColumnWidth = 170;
    static constexpr int columnWidth = 350;
    static constexpr int columnSpacing = 18;
    static constexpr int rowSpacing = 10;
    static constexpr int padding = 12;

    explicit LegalMarkdownTableView(QList<QStringList> rows, QWidget* parent = nullptr);
    ~LegalMarkdownTableView() override;

    int columnCount() const { return columns_; }
    int columnWidthAt(int column) const { return column == 0 ? firstColumnWidth : columnWidth; }
    // Whether the cell is drawn semibold (the header row).
    bool isHeaderCell(int row) const { return row == 0; }
    QString cellText(int row, int column) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // The cells' texts in the view's coordinates, row by row.
    std::vector<AITextSegment> textSegments() const;
    void setSelection(std::vector<AITextSelectionRange> ranges);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void layoutCells();
    QPointF cellOrigin(size_t row, int column) const;
    std::vector<AITextSelectionRange> selection_;

    int columns_ = 0;
    std::vector<std::vector<std::unique_ptr<AIRichText>>> cells_;
    std::vector<double> rowHeights_;
};

class DesktopLegalDocumentView : public SheetDialog {
    Q_OBJECT
public:
    // `root`: where the texts are read (the program's resources; tests give
    // a folder).
    explicit DesktopLegalDocumentView(DesktopLegalDocument document, QWidget* parent = nullptr,
                                      QString root = QString::fromLatin1(legalDocumentResourceRoot));
    ~DesktopLegalDocumentView() override;

    DesktopLegalDocument document() const { return document_; }
    // "zh" or "en".
    const QString& language() const { return language_; }
    // Chooses the language and loads its text again.
    void setLanguage(const QString& language);

    const QList<MarkdownBlock>& blocks() const { return blocks_; }
    bool loadFailed() const { return loadFailed_; }
    const QString& sourceText() const { return sourceText_; }

    // Parts, for tests.
    TWPicker* languagePicker() const { return picker_; }
    TWPillButton* closeButton() const { return close_; }
    QScrollArea* scrollArea() const { return scroll_; }
    // The content shown in the scroll area: the block views (and table
    // views) in order, the notices' text, or the missing-document view.
    QWidget* content() const { return content_; }
    ContentUnavailableView* failureView() const;
    QPlainTextEdit* noticesText() const;
    QList<QWidget*> blockViews() const;

    // The selection over the painted text (not the notices, which select
    // on their own).
    bool hasTextSelection() const;
    QString selectedText() const;
    // Selects from the place nearest one point of the content to the
    // place nearest another (the pointer's drag; tests).
    void selectBetween(QPoint from, QPoint to);
    void selectAllText();
    // Puts the selected text on the clipboard; false without a selection.
    bool copySelection();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void loadDocument();
    void rebuildContent();
    // The selectable texts of every block in reading order, in the content's
    // coordinates, and which view each belongs to.
    std::vector<AITextSegment> contentSegments(std::vector<std::pair<QWidget*, int>>* owners = nullptr) const;
    void applySelection();
    void clearTextSelection();

    std::optional<AITextPosition> anchor_;
    std::optional<AITextPosition> focus_;
    bool selecting_ = false;

    DesktopLegalDocument document_;
    QString root_;
    QString language_ = QStringLiteral("zh");
    QList<MarkdownBlock> blocks_;
    bool loadFailed_ = false;
    QString sourceText_;

    TWPicker* picker_ = nullptr;
    TWPillButton* close_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* content_ = nullptr;
    QVBoxLayout* contentLayout_ = nullptr;
};

} // namespace tw
