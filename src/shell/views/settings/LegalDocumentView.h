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

#include "ai/markdown/MarkdownBlocks.h"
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

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double textLeft() const;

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

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void layoutCells();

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

private:
    void loadDocument();
    void rebuildContent();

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
