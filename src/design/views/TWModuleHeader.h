#pragma once

// The header of a server's module page (processes, services, files,
// inspection, the resource pages, Docker): the title block at the leading
// end, then the page's figures and its trailing parts (last update, tool
// buttons) in one row while they fit; when they do not, the figures move to
// a row of their own below the title, at the leading edge. The page owns the
// parts and decides when the row is too narrow for them (its insets and rule
// differ); the header arranges them. A page without figures passes none; a
// page whose figures always sit below the title sets the header narrow once.
//
// TWModuleTitleBlock is the usual title block: an optional leading tile,
// the title with an optional state pill beside it, and a subtitle below.

#include "design/DynamicColor.h"
#include "design/TW.h"
#include "design/TWFont.h"

#include <QFont>
#include <QList>
#include <QMargins>
#include <QWidget>

#include <optional>

class QGridLayout;
class QVBoxLayout;

namespace tw {

class StyledLabel;

struct TWModuleHeaderOptions {
    QMargins margins;
    // Between the parts of the row.
    int spacing = 22;
    // Between the title row's parts while the figures are below it.
    int narrowSpacing = 22;
    // Between the title row and the figures below it.
    int rowSpacing = 12;
    // How each part sits in its cell; none fills the row's height.
    Qt::Alignment alignment = Qt::AlignVCenter;
    // How the figures sit in their own row below the title; a vertical
    // alignment alone lets them take the row's width.
    Qt::Alignment belowAlignment = Qt::AlignLeft;
    // The title block takes the room the row leaves (else it keeps its
    // preferred width and the room stays empty between it and the rest).
    bool titleFills = false;
    // While the figures are below, the trailing parts stand beside both
    // rows, and the figures' row takes any height beyond what the rows need.
    bool trailingBesideRows = false;
};

class TWModuleHeader : public QWidget {
    Q_OBJECT
public:
    // The header takes the parts as its children; `metrics` may be null.
    TWModuleHeader(QWidget* titleBlock, QWidget* metrics, QList<QWidget*> trailing, TWModuleHeaderOptions options = {},
                   QWidget* parent = nullptr);

    // Puts the figures in the row (`wide`) or below it, and lays the header
    // out at once (the page then activates its own layout, so that it paints
    // once at its new size).
    void setWide(bool wide);
    bool isWide() const { return wide_.value_or(true); }
    // The parts' widths side by side (the title block's minimum width when
    // `titleMinimum`, else its preferred one), without gaps or margins.
    int partsWidth(bool titleMinimum = false) const;

    // Puts `titleBlock` in place of the current one, which the caller then
    // owns (it stays a child of the header until the caller deletes it).
    QWidget* replaceTitleBlock(QWidget* titleBlock);

    QWidget* titleBlock() const { return titleBlock_; }
    QWidget* metrics() const { return metrics_; }
    const QList<QWidget*>& trailing() const { return trailing_; }

private:
    void arrange();

    TWModuleHeaderOptions options_;
    QGridLayout* grid_;
    QWidget* titleBlock_;
    QWidget* metrics_;
    QList<QWidget*> trailing_;
    std::optional<bool> wide_;
};

struct TWModuleTitleOptions {
    QFont titleFont = TWFont::style(TextStyle::title2, QFont::Bold);
    DynamicColor subtitleColor = TW::systemSecondary();
    // Between the title and the pill.
    int pillSpacing = 9;
    // Between the title row and the subtitle.
    int lineSpacing = 5;
    // Shown before the lines, centred on them (a symbol tile); may be null.
    QWidget* leading = nullptr;
    // Between the leading part and the lines.
    int leadingSpacing = 14;
};

class TWModuleTitleBlock : public QWidget {
    Q_OBJECT
public:
    // The block takes `pill` (may be null) and the options' leading part as
    // its children.
    TWModuleTitleBlock(const QString& title, QWidget* pill = nullptr, TWModuleTitleOptions options = {},
                       QWidget* parent = nullptr);

    void setSubtitle(const QString& subtitle);
    QString subtitle() const;
    StyledLabel* titleLabel() const { return title_; }
    StyledLabel* subtitleLabel() const { return subtitle_; }
    QWidget* pill() const { return pill_; }

private:
    StyledLabel* title_;
    StyledLabel* subtitle_;
    QWidget* pill_;
};

} // namespace tw
