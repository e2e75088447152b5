/*
 * Arranges a page header in one grid and builds the usual title block from nested box layouts. A
 * change of the wide state or of the title block runs arrange, which takes the parts out of the
 * grid, clears the stretches and puts them back in their new cells. partsWidth gives the owner a
 * figure for choosing between the two states, and setWide carries the choice out.
 */
#include "design/views/TWModuleHeader.h"

#include "design/views/SheetControls.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace tw {

TWModuleHeader::TWModuleHeader(QWidget* titleBlock, QWidget* metrics, QList<QWidget*> trailing,
                               TWModuleHeaderOptions options, QWidget* parent)
    : QWidget(parent), options_(options), grid_(new QGridLayout(this)), titleBlock_(titleBlock), metrics_(metrics),
      trailing_(std::move(trailing))
{
    grid_->setContentsMargins(options_.margins);
    grid_->setVerticalSpacing(options_.rowSpacing);
    // wide_ is still empty here, so this differs from it and runs the first arrange.
    setWide(true);
}

int TWModuleHeader::partsWidth(bool titleMinimum) const
{
    int width = titleMinimum ? titleBlock_->minimumSizeHint().width() : titleBlock_->sizeHint().width();
    if (metrics_)
        width += metrics_->sizeHint().width();
    for (QWidget* part : trailing_)
        width += part->sizeHint().width();
    return width;
}

void TWModuleHeader::setWide(bool wide)
{
    if (wide_ == wide)
        return;
    wide_ = wide;
    arrange();
}

QWidget* TWModuleHeader::replaceTitleBlock(QWidget* titleBlock)
{
    QWidget* previous = titleBlock_;
    // The old block leaves the grid before the pointer changes, since arrange only removes the
    // block that titleBlock_ names by then.
    grid_->removeWidget(previous);
    previous->hide();
    titleBlock_ = titleBlock;
    arrange();
    return previous;
}

void TWModuleHeader::arrange()
{
    const bool wide = isWide();
    grid_->removeWidget(titleBlock_);
    if (metrics_)
        grid_->removeWidget(metrics_);
    for (QWidget* part : trailing_)
        grid_->removeWidget(part);
    // Stretches outlive the widgets in a grid, so those of the previous arrangement are reset
    // before new ones are set.
    for (int column = 0; column < grid_->columnCount(); ++column)
        grid_->setColumnStretch(column, 0);
    for (int row = 0; row < grid_->rowCount(); ++row)
        grid_->setRowStretch(row, 0);
    grid_->setHorizontalSpacing(wide ? options_.spacing : options_.narrowSpacing);
    // Column 1 stays empty and takes the room between the title and the rest
    // (or the title spans it and takes that room itself).
    if (options_.titleFills)
        grid_->addWidget(titleBlock_, 0, 0, 1, 2, options_.alignment);
    else
        grid_->addWidget(titleBlock_, 0, 0, options_.alignment);
    grid_->setColumnStretch(1, 1);
    const bool metricsBelow = metrics_ && !wide;
    const bool beside = metricsBelow && options_.trailingBesideRows;
    // Counts the next free column. With metrics and two trailing parts, a wide row puts the
    // metrics in column 2 and the parts in 3 and 4; a narrow one puts the parts in 2 and 3 and
    // ends at 4, the span that the metrics below then take.
    int column = 2;
    if (metrics_ && wide)
        grid_->addWidget(metrics_, 0, column++, options_.alignment);
    for (QWidget* part : trailing_)
        grid_->addWidget(part, 0, column++, beside ? 2 : 1, 1, options_.alignment);
    if (metricsBelow) {
        // Beside trailing parts that cover both rows, the metrics may only span columns 0 and 1,
        // or they would overlap them.
        grid_->addWidget(metrics_, 1, 0, 1, beside ? 2 : column, options_.belowAlignment);
        if (beside)
            grid_->setRowStretch(1, 1);
    }
    grid_->activate();
}

TWModuleTitleBlock::TWModuleTitleBlock(const QString& title, QWidget* pill, TWModuleTitleOptions options,
                                       QWidget* parent)
    : QWidget(parent), title_(new StyledLabel(title, options.titleFont, TW::ink(), this)),
      subtitle_(new StyledLabel(QString(), TextStyle::callout, options.subtitleColor, this)), pill_(pill)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(options.leadingSpacing);
    if (options.leading) {
        options.leading->setParent(this);
        row->addWidget(options.leading, 0, Qt::AlignVCenter);
    }
    auto* lines = new QVBoxLayout();
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(options.lineSpacing);
    auto* titleRow = new QHBoxLayout();
    titleRow->setContentsMargins(0, 0, 0, 0);
    titleRow->setSpacing(options.pillSpacing);
    titleRow->addWidget(title_);
    if (pill_) {
        pill_->setParent(this);
        titleRow->addWidget(pill_, 0, Qt::AlignVCenter);
    }
    titleRow->addStretch(1);
    lines->addLayout(titleRow);
    lines->addWidget(subtitle_);
    // The lines take all the width that the leading part leaves.
    row->addLayout(lines, 1);
}

void TWModuleTitleBlock::setSubtitle(const QString& subtitle)
{
    subtitle_->setText(subtitle);
}

QString TWModuleTitleBlock::subtitle() const
{
    return subtitle_->text();
}

} // namespace tw
