#pragma once

// The frame every settings page lays its content into: a header with the
// page's title (22 points, bold) and subtitle (13 points, secondary), 4
// apart, then the page's sections in a grouped form. The form is at most
// 720 wide and centred in the width it gets; it scrolls vertically over the
// settings window's background.
//
// A section is a caption above a rounded card of rows and a note below it;
// a row is a label at the leading edge with its control at the trailing
// edge, or one widget across the card's width.

#include "design/DynamicColor.h"
#include "design/views/TWWidget.h"
#include "design/views/WrappedHeights.h"
#include "shell/SettingsRouter.h"

#include <QFont>
#include <QList>
#include <QString>

class QScrollArea;
class QVBoxLayout;

namespace tw {

// A block of text in one font and palette colour, wrapped to its width.
class SettingsText : public TWWidget {
    Q_OBJECT
public:
    SettingsText(QString text, QFont font, DynamicColor color, QWidget* parent = nullptr);

    const QString& text() const { return text_; }
    void setText(const QString& text);
    const QFont& textFont() const { return font_; }
    const DynamicColor& color() const { return color_; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    QFont font_;
    DynamicColor color_;
    // Kept until the text changes.
    mutable WrappedHeights wrappedHeights_;
    mutable int naturalWidth_ = -1;
};

class SettingsFormSection : public TWWidget {
    Q_OBJECT
public:
    // The card's corner radius and its rows' padding.
    static constexpr double cornerRadius = 10;
    static constexpr int rowHorizontalPadding = 12;
    static constexpr int rowVerticalPadding = 8;
    static constexpr int rowMinimumHeight = 36;

    explicit SettingsFormSection(const QString& header = {}, const QString& footer = {}, QWidget* parent = nullptr);

    // A row with a label at the leading edge and `content` at the trailing
    // edge (the section takes the content over).
    void addRow(const QString& label, QWidget* content);
    // A row of one widget across the card's width.
    void addWidget(QWidget* fullWidthRow);
    // A widget in the header's place, above the card (a caption with a
    // control beside it); the section takes it over.
    void setHeaderContent(QWidget* content);

    const QString& header() const { return header_; }
    const QString& footer() const { return footer_; }
    // The rows in order (each the row's own frame widget).
    const QList<QWidget*>& rows() const { return rows_; }
    // The card's rectangle in the section.
    QRectF cardRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void addRowWidget(QWidget* row);

    QString header_;
    QString footer_;
    QVBoxLayout* layout_;
    QVBoxLayout* cardLayout_;
    QWidget* card_;
    QList<QWidget*> rows_;
};

class SettingsFormPage : public TWWidget {
    Q_OBJECT
public:
    static constexpr int maximumFormWidth = 720;
    static constexpr double titleSize = 22;
    static constexpr double subtitleSize = 13;

    explicit SettingsFormPage(DesktopSettingsDestination destination, QWidget* parent = nullptr);

    DesktopSettingsDestination destination() const { return destination_; }

    // Adds a section after those added before (the page owns it).
    SettingsFormSection* addSection(const QString& header = {}, const QString& footer = {});
    const QList<SettingsFormSection*>& sections() const { return sections_; }

    SettingsText* titleLabel() const { return title_; }
    SettingsText* subtitleLabel() const { return subtitle_; }
    // The form column (header and sections) and the scroll area around it.
    QWidget* form() const { return form_; }
    QScrollArea* scrollArea() const { return scroll_; }

private:
    DesktopSettingsDestination destination_;
    QScrollArea* scroll_;
    QWidget* viewport_;
    QWidget* form_;
    QVBoxLayout* formLayout_;
    SettingsText* title_;
    SettingsText* subtitle_;
    QList<SettingsFormSection*> sections_;
};

} // namespace tw
