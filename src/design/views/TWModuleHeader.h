#pragma once

// The header of a server's module page (processes, services): the title
// block at the leading end, then the page's figures and its trailing parts
// (last update, tool buttons) in one row while they fit; when they do not,
// the figures move to a row of their own below the title, at the leading
// edge. The page owns the parts and decides when the row is too narrow for
// them (its insets and rule differ); the header arranges them.

#include <QList>
#include <QMargins>
#include <QWidget>

#include <optional>

class QGridLayout;

namespace tw {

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
};

class TWModuleHeader : public QWidget {
    Q_OBJECT
public:
    // The header takes the parts as its children.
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

    QWidget* titleBlock() const { return titleBlock_; }
    QWidget* metrics() const { return metrics_; }

private:
    TWModuleHeaderOptions options_;
    QGridLayout* grid_;
    QWidget* titleBlock_;
    QWidget* metrics_;
    QList<QWidget*> trailing_;
    std::optional<bool> wide_;
};

} // namespace tw
