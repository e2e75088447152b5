#include "pve/views/PVEConsoleChrome.h"

#include "design/ColorScheme.h"
#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/DesktopChrome.h"
#include "design/views/SheetControls.h"
#include "design/views/TWMenuButton.h"
#include "design/views/TWTextControls.h"
#include "design/views/TWTintedSymbol.h"
#include "design/views/TWWidget.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>
#include <QWidget>

namespace tw {

namespace {

// The toolbar's background: the bar material (an opaque surface of the
// appearance) with a hairline below.
class ConsoleToolbarBar : public TWWidget {
public:
    explicit ConsoleToolbarBar(QWidget* parent) : TWWidget(parent)
    {
        setObjectName(QStringLiteral("pveConsoleToolbar"));
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), desktopSurfaceFill(scheme(), true));
        painter.fillRect(QRectF(0, height() - 1, width(), 1), resolve(TW::hairline()));
    }
};

} // namespace

void setPVEConsoleBlackBackground(QWidget* widget)
{
    widget->setAutoFillBackground(true);
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, Qt::black);
    widget->setPalette(palette);
}

TWPillButton* PVEConsoleToolbar::addButton(const QString& title, const QString& symbol) const
{
    auto* button = new TWPillButton(title, {.role = TWPillRole::secondary, .compact = true, .symbol = symbol}, bar);
    button->setAccessibleName(title);
    row->addWidget(button);
    return button;
}

TWMenuButton* PVEConsoleToolbar::addMenu(const QString& title, const QString& symbol) const
{
    auto* button = new TWMenuButton(title, {.role = TWPillRole::secondary, .compact = true, .symbol = symbol}, bar);
    row->addWidget(button);
    return button;
}

PVEConsoleToolbar makePVEConsoleToolbar(QWidget* owner, QVBoxLayout* column, const QString& title,
                                        const QString& subtitle, int horizontalMargin, int verticalMargin)
{
    PVEConsoleToolbar toolbar;
    toolbar.bar = new ConsoleToolbarBar(owner);
    toolbar.row = new QHBoxLayout(toolbar.bar);
    toolbar.row->setContentsMargins(horizontalMargin, verticalMargin, horizontalMargin, verticalMargin);
    toolbar.row->setSpacing(12);

    auto* badge = new TWTintedSymbol(QStringLiteral("rectangle.on.rectangle"), TW::accent(),
                                     {.symbolSide = 18, .boxRadius = 10}, toolbar.bar);
    badge->setFixedSize(36, 36);
    toolbar.row->addWidget(badge);

    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    auto* titleLabel = new StyledLabel(title, TextStyle::headline, std::nullopt, toolbar.bar);
    titleLabel->setObjectName(QStringLiteral("pveConsoleTitle"));
    auto* subtitleLabel = new StyledLabel(subtitle, TW::monoCaptionFont(), TW::systemSecondary(), toolbar.bar);
    subtitleLabel->setObjectName(QStringLiteral("pveConsoleSubtitle"));
    for (QLabel* label : {static_cast<QLabel*>(titleLabel), static_cast<QLabel*>(subtitleLabel)}) {
        label->setWordWrap(false);
        label->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);
    }
    titles->addWidget(titleLabel);
    titles->addWidget(subtitleLabel);
    toolbar.row->addLayout(titles);

    toolbar.status = new TWStatusPill(QString(), TW::accent(), {}, toolbar.bar);
    toolbar.status->setObjectName(QStringLiteral("pveConsoleStatus"));
    toolbar.row->addWidget(toolbar.status);
    toolbar.pictureSize = new StyledLabel(QString(), TW::monoCaptionFont(), TW::systemSecondary(), toolbar.bar);
    toolbar.pictureSize->setObjectName(QStringLiteral("pveConsolePictureSize"));
    toolbar.row->addWidget(toolbar.pictureSize);
    column->addWidget(toolbar.bar);
    return toolbar;
}

PVEConsoleStateCard makePVEConsoleStateCard(QWidget* parent, int detailWidth)
{
    PVEConsoleStateCard card;
    card.card = new QWidget(parent);
    card.card->setAttribute(Qt::WA_StyledBackground);
    card.card->setStyleSheet(QStringLiteral("background: rgba(0,0,0,160); color: white;"));
    // The card always lies on the black console area: its controls take the
    // dark appearance's colours.
    setForcedColorScheme(card.card, ColorScheme::dark);
    auto* column = new QVBoxLayout(card.card);
    column->addStretch(1);
    card.title = new QLabel(card.card);
    card.title->setAlignment(Qt::AlignCenter);
    card.title->setFont(TWFont::style(TextStyle::headline));
    card.detail = new QLabel(card.card);
    card.detail->setAlignment(Qt::AlignCenter);
    card.detail->setWordWrap(true);
    // A wrapped label asks for little width: give it the whole line.
    card.detail->setFixedWidth(detailWidth);
    card.detail->setFont(TWFont::style(TextStyle::callout));
    card.buttons = new QHBoxLayout;
    card.buttons->addStretch(1);
    column->addWidget(card.title);
    column->addWidget(card.detail, 0, Qt::AlignHCenter);
    column->addLayout(card.buttons);
    column->addStretch(1);
    return card;
}

} // namespace tw
