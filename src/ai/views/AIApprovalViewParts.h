#pragma once

// Pieces the approval views share: text labels in a text style, the card
// surface they are drawn on, the scrolling box of a command or an output,
// and the disclosure section that opens with a short ease-in-out (none with
// reduce motion).

#include "ai/approvals/AIApprovalTimeSources.h"
#include "design/DynamicColor.h"
#include "design/TWFont.h"
#include "design/views/SheetControls.h"
#include "design/views/TWSurfaces.h"

#include <QAbstractButton>
#include <QPointer>
#include <QScrollArea>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QPropertyAnimation;
class QVBoxLayout;

namespace tw {

// A new source for one approval clock.
std::unique_ptr<AIApprovalTimeSource> makeApprovalTimeSource(const AIApprovalTimeSources& sources);

struct AITextOptions {
    QFont::Weight weight = QFont::Normal;
    bool monospaced = false;
    bool selectable = false;
    bool wrap = true;
    std::optional<DynamicColor> color;
};

StyledLabel* aiTextLabel(const QString& text, TextStyle style, AITextOptions options = {}, QWidget* parent = nullptr);

// A rounded surface in the card look (radius and padding given) whose
// layout holds the content. Its body (fill, sheen, rim) is painted once per
// size, appearance and colour and copied after, shared by every surface of
// the same radius.
class AICardSurface : public QWidget {
    Q_OBJECT
public:
    AICardSurface(double radius, int padding, int spacing, QWidget* parent = nullptr);
    QVBoxLayout* contentLayout() const { return layout_; }
    // Its layout's preferred size: the wrapped texts inside are not laid
    // out again at that width (the height at a width is heightForWidth's).
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double radius_;
    QVBoxLayout* layout_;
    SurfacePicture body_;
};

// A card's column of parts, whose preferred size is its layout's, as the
// surface's is.
class AICardColumn : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    QSize sizeHint() const override;
};

// Text in a box that scrolls both ways with visible indicators, on a
// faint rounded fill; fixed or bounded height.
class AITextBox : public QScrollArea {
    Q_OBJECT
public:
    AITextBox(QWidget* content, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A titled section that opens and closes its content; starts closed.
class AIDisclosureSection : public QWidget {
    Q_OBJECT
public:
    // `header` is the pressable row's own content (a title label or a
    // composed widget); the section owns both.
    AIDisclosureSection(QWidget* header, QWidget* content, QWidget* parent = nullptr);
    static AIDisclosureSection* titled(const QString& title, QWidget* content, QWidget* parent = nullptr);

    bool isExpanded() const { return expanded_; }
    // Sets the state from the caller's value; `animated` follows the
    // desktop's reduce-motion setting.
    void setExpanded(bool expanded, bool animated = false);
    QAbstractButton* toggle() const { return toggle_; }
    QWidget* content() const { return content_; }

Q_SIGNALS:
    // The user opened or closed the section.
    void toggledByUser(bool expanded);

private:
    QPointer<QAbstractButton> toggle_;
    QPointer<QWidget> content_;
    QPointer<QPropertyAnimation> animation_;
    bool expanded_ = false;
};

} // namespace tw
