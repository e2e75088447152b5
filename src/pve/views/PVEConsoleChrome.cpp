#include "pve/views/PVEConsoleChrome.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

namespace tw {

void setPVEConsoleBlackBackground(QWidget* widget)
{
    widget->setAutoFillBackground(true);
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, Qt::black);
    widget->setPalette(palette);
}

PVEConsoleToolbar makePVEConsoleToolbar(QWidget* owner, QVBoxLayout* column, const QString& title,
                                        const QString& subtitle, int horizontalMargin, int verticalMargin)
{
    PVEConsoleToolbar toolbar;
    toolbar.bar = new QWidget(owner);
    toolbar.bar->setAutoFillBackground(true);
    toolbar.row = new QHBoxLayout(toolbar.bar);
    toolbar.row->setContentsMargins(horizontalMargin, verticalMargin, horizontalMargin, verticalMargin);
    toolbar.row->setSpacing(12);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    auto* titleLabel = new QLabel(title, toolbar.bar);
    QFont headline = titleLabel->font();
    headline.setBold(true);
    titleLabel->setFont(headline);
    auto* subtitleLabel = new QLabel(subtitle, toolbar.bar);
    QFont caption(QStringLiteral("monospace"));
    caption.setPointSizeF(subtitleLabel->font().pointSizeF() - 1);
    subtitleLabel->setFont(caption);
    titles->addWidget(titleLabel);
    titles->addWidget(subtitleLabel);
    toolbar.row->addLayout(titles);
    column->addWidget(toolbar.bar);
    return toolbar;
}

PVEConsoleStateCard makePVEConsoleStateCard(QWidget* parent, int detailWidth)
{
    PVEConsoleStateCard card;
    card.card = new QWidget(parent);
    card.card->setAttribute(Qt::WA_StyledBackground);
    card.card->setStyleSheet(QStringLiteral("background: rgba(0,0,0,160); color: white;"));
    auto* column = new QVBoxLayout(card.card);
    column->addStretch(1);
    card.title = new QLabel(card.card);
    card.title->setAlignment(Qt::AlignCenter);
    QFont headline = card.title->font();
    headline.setBold(true);
    card.title->setFont(headline);
    card.detail = new QLabel(card.card);
    card.detail->setAlignment(Qt::AlignCenter);
    card.detail->setWordWrap(true);
    card.detail->setMaximumWidth(detailWidth);
    card.buttons = new QHBoxLayout;
    card.buttons->addStretch(1);
    column->addWidget(card.title);
    column->addWidget(card.detail, 0, Qt::AlignHCenter);
    column->addLayout(card.buttons);
    column->addStretch(1);
    return card;
}

} // namespace tw
