#pragma once

// Small pieces shared by the SSH sheets and the server editor: a label that
// takes its font from a text style and its colour from a palette colour,
// recoloured whenever the appearance changes, and the window-modal dialog
// that carries a sheet.

#include "design/DynamicColor.h"
#include "design/TWFont.h"
#include "design/views/WrappedHeights.h"

#include <QAbstractButton>
#include <QDialog>
#include <QLabel>
#include <QPointer>

#include <memory>
#include <optional>

class QTextDocument;

namespace tw {

class StyledLabel : public QLabel {
    Q_OBJECT
public:
    StyledLabel(const QString& text, TextStyle style, std::optional<DynamicColor> color = std::nullopt,
                QWidget* parent = nullptr);
    StyledLabel(const QString& text, const QFont& font, std::optional<DynamicColor> color = std::nullopt,
                QWidget* parent = nullptr);

    void setColor(std::optional<DynamicColor> color);
    // Text the user can select and copy (endpoints, fingerprints).
    void makeSelectable();

    // QLabel's own answer, kept for the last few widths; a change to
    // anything it depends on (text, font, wrapping, margins, format,
    // interaction, direction, resolution) starts over.
    int heightForWidth(int width) const override;
    // The same sizes QLabel gives. For selectable plain text QLabel measures
    // with the document it draws, laying the whole text out again to put
    // back the width it had after every answer and three times more after
    // each resize; this label measures a document of its own set up the
    // same way, each width once, and draws from it while nothing is selected
    // (QLabel's own is laid out only to draw a selection or take a click).
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    ~StyledLabel() override;

protected:
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void applyColor();
    // Forgets what was measured when anything it depends on changed.
    void noteWrapInputs() const;
    bool measuresOwnDocument() const;
    // QLabel's size at `width` (-1: its preferred shape) over the
    // measuring document.
    QSize measuredSize(int width) const;
    std::optional<DynamicColor> color_;

    struct WrapInputs {
        QString text;
        QFont font;
        Qt::Alignment alignment;
        bool wordWrap = false;
        int margin = 0;
        int indent = 0;
        QMargins contentsMargins;
        int frameWidth = 0;
        Qt::TextFormat format = Qt::AutoText;
        Qt::TextInteractionFlags interaction;
        Qt::LayoutDirection direction = Qt::LeftToRight;
        int dpi = 0;
        bool operator==(const WrapInputs&) const = default;
    };
    mutable WrapInputs wrapInputs_;
    mutable WrappedHeights wrappedHeights_;
    // The measuring document of selectable plain text, and the two hints
    // with the size policy they were given under.
    mutable std::unique_ptr<QTextDocument> measuring_;
    struct Hints {
        QSize preferred;
        QSize minimum;
        QSizePolicy policy;
    };
    mutable std::optional<Hints> hints_;
};

// A one-pixel hairline across a sheet (above its footer).
class SheetDivider : public QWidget {
    Q_OBJECT
public:
    explicit SheetDivider(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A fixed-width, window-modal dialog without a help button. Return (and
// Enter) presses the sheet's primary button when it is enabled; Escape
// rejects the sheet unless it is busy, and the window's close button always
// does. Callers connect rejected() to their cancel action. Its height follows
// its content: a message that appears (or a section that opens) makes the
// sheet taller instead of squeezing the wrapped texts above it.
//
// Each time it is shown the sheet takes its height first and then its place
// over its window (hostWindow), centred on the part of the window that is on
// its screen: placed with a provisional size and fitted afterwards it would
// hang off-centre, and placed by its parent alone a parent that is not on
// screen (a page being built or taken away, a widget outside any shown
// window) would put it where that hidden window "is", the screen's corner.
class SheetDialog : public QDialog {
    Q_OBJECT
public:
    explicit SheetDialog(QWidget* parent);

    // The window the sheet was last placed over: its parent's window while
    // that is shown, else the window active when it opened; none when
    // neither was.
    QWidget* hostWindow() const { return host_; }

    // The button Return presses; none leaves Return unused.
    void setPrimaryButton(QAbstractButton* button);
    QAbstractButton* primaryButton() const { return primary_; }
    // While busy (a check or a login the user started is running) Escape
    // does nothing; the sheet's cancel button still cancels.
    virtual bool isBusy() const { return false; }

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void fitHeightToContent();
    void placeOverHostWindow();

    QPointer<QAbstractButton> primary_;
    QPointer<QWidget> host_;
};

} // namespace tw
