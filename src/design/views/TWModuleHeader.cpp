#include "design/views/TWModuleHeader.h"

#include <QGridLayout>

namespace tw {

TWModuleHeader::TWModuleHeader(QWidget* titleBlock, QWidget* metrics, QList<QWidget*> trailing,
                               TWModuleHeaderOptions options, QWidget* parent)
    : QWidget(parent), options_(options), grid_(new QGridLayout(this)), titleBlock_(titleBlock), metrics_(metrics),
      trailing_(std::move(trailing))
{
    grid_->setContentsMargins(options_.margins);
    grid_->setVerticalSpacing(options_.rowSpacing);
    setWide(true);
}

int TWModuleHeader::partsWidth(bool titleMinimum) const
{
    int width = titleMinimum ? titleBlock_->minimumSizeHint().width() : titleBlock_->sizeHint().width();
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
    grid_->removeWidget(titleBlock_);
    grid_->removeWidget(metrics_);
    for (QWidget* part : trailing_)
        grid_->removeWidget(part);
    for (int column = 0; column < grid_->columnCount(); ++column)
        grid_->setColumnStretch(column, 0);
    grid_->setHorizontalSpacing(wide ? options_.spacing : options_.narrowSpacing);
    // Column 1 stays empty and takes the room between the title and the rest.
    grid_->addWidget(titleBlock_, 0, 0, options_.alignment);
    grid_->setColumnStretch(1, 1);
    int column = 2;
    if (wide)
        grid_->addWidget(metrics_, 0, column++, options_.alignment);
    for (QWidget* part : trailing_)
        grid_->addWidget(part, 0, column++, options_.alignment);
    if (!wide)
        grid_->addWidget(metrics_, 1, 0, 1, column, Qt::AlignLeft);
    grid_->activate();
}

} // namespace tw
