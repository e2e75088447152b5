/*
 * Builds the widgets around a console: a toolbar that gives up titles when it gets narrow, and a
 * state card that fades in and out over the black picture area. The two make functions hand back
 * pointers to widgets that their Qt parents own. Buttons have to be added through addButton() and
 * addMenu(), because these also enter them in the bar's list, which fitItems() goes through on a
 * resize or layout request. The card's panel is found again by its object name when its look is
 * set or read, and a helper object owned by the card watches its show and hide events to run the
 * fades.
 */
#include "pve/views/PVEConsoleChrome.h"

#include "design/ColorScheme.h"
#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/DesktopChrome.h"
#include "design/views/SheetControls.h"
#include "design/views/TWMenuButton.h"
#include "design/views/TWTextControls.h"
#include "design/views/TWTintedSymbol.h"
#include "design/views/TWEffect.h"
#include "design/views/TWWidget.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QVBoxLayout>
#include <QPointer>
#include <QWidget>

#include <algorithm>
#include <vector>

namespace tw {

namespace {

// The toolbar's background: the bar material (an opaque surface of the
// appearance) with a hairline below. Where the bar is too narrow for every
// title (the window's minimum width is narrower than the titled row), its
// buttons and menus show their symbols alone and the row draws closer.
class ConsoleToolbarBar : public TWWidget {
public:
    explicit ConsoleToolbarBar(QWidget* parent) : TWWidget(parent)
    {
        setObjectName(QStringLiteral("pveConsoleToolbar"));
    }

    // Set by makePVEConsoleToolbar() after construction. Events can arrive before that, which is
    // why fitItems() tests it.
    QHBoxLayout* row = nullptr;
    // Buttons to be switched between title and symbol. A deleted one turns into a null pointer
    // here and is skipped.
    std::vector<QPointer<TWPillButton>> items;

    // The row's width at a spacing, with the titles of the buttons shown,
    // and those of the menus (which name the current choice) when asked.
    int rowWidth(int spacing, bool menuTitles, bool buttonTitles) const
    {
        // Works out the width for a form of the row that need not be the one on screen, and
        // changes nothing.
        const QMargins margins = row->contentsMargins();
        int width = margins.left() + margins.right();
        int count = 0;
        for (int i = 0; i < row->count(); ++i) {
            QLayoutItem* item = row->itemAt(i);
            QWidget* widget = item->widget();
            // Hidden widgets and spacers count neither as width nor as a gap. isHidden() is used
            // because isVisible() would be false for all items until the window is shown.
            if ((widget && widget->isHidden()) || item->spacerItem())
                continue;
            if (auto* pill = qobject_cast<TWPillButton*>(widget)) {
                // A pill without a symbol is measured with its title in all forms, as it would
                // have nothing else to show.
                const bool titled = pill->symbol().isEmpty() ||
                                    (qobject_cast<TWMenuButton*>(pill) ? menuTitles : buttonTitles);
                width += (titled ? pill->titledSizeHint() : pill->symbolOnlySizeHint()).width();
            } else {
                // Other items count with their minimum, so the labels are expected to shrink
                // before a button loses its title.
                width += item->minimumSize().width();
            }
            ++count;
        }
        // Three items at a spacing of 12 add 24. The max() keeps an empty row from subtracting a
        // gap.
        return width + std::max(0, count - 1) * spacing;
    }

    // Every title when they fit; else the buttons show their symbols alone
    // and the row draws closer; else the menus too.
    void fitItems()
    {
        // The flag stops a second run from inside the first, should one of the changes below
        // deliver an event at once.
        if (!row || fitting_)
            return;
        fitting_ = true;
        // The measure does not depend on which titles are shown now. A layout request caused by
        // this fit therefore leads to the same answer, and the row does not flip back and forth.
        const bool allTitles = rowWidth(regularSpacing, true, true) <= width();
        // Say the full row needs 900 and the narrow row with menu titles 700. A bar of 800 then
        // uses the spacing of 8, with titles on the menus and symbols on the buttons; below 700
        // the menus lose their titles too.
        const bool menuTitles = allTitles || rowWidth(narrowSpacing, true, false) <= width();
        const int spacing = allTitles ? regularSpacing : narrowSpacing;
        // Setting a spacing invalidates the layout, so an unchanged one is left alone.
        if (row->spacing() != spacing)
            row->setSpacing(spacing);
        for (const QPointer<TWPillButton>& item : items)
            if (item)
                item->setTitleShown(allTitles || (menuTitles && qobject_cast<TWMenuButton*>(item.data())));
        fitting_ = false;
    }

    static constexpr int regularSpacing = 12;
    static constexpr int narrowSpacing = 8;

private:
    bool fitting_ = false;

protected:
    bool event(QEvent* event) override
    {
        // A title that changed (a menu's state) may no longer fit, or fit again.
        if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Resize)
            fitItems();
        return TWWidget::event(event);
    }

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
    // A child widget does not paint its Window colour by itself; without this flag the palette
    // below would have no visible effect.
    widget->setAutoFillBackground(true);
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, Qt::black);
    widget->setPalette(palette);
}

TWPillButton* PVEConsoleToolbar::addButton(const QString& title, const QString& symbol) const
{
    auto* button = new TWPillButton(title, {.role = TWPillRole::secondary, .compact = true, .symbol = symbol}, bar);
    // The title may be hidden when the bar is narrow; the accessible name keeps it available to
    // screen readers.
    button->setAccessibleName(title);
    row->addWidget(button);
    // The cast relies on bar being the object that makePVEConsoleToolbar() created. A button
    // missing from this list would keep its title while rowWidth() counts it as a symbol.
    static_cast<ConsoleToolbarBar*>(bar)->items.push_back(button);
    return button;
}

TWMenuButton* PVEConsoleToolbar::addMenu(const QString& title, const QString& symbol) const
{
    auto* button = new TWMenuButton(title, {.role = TWPillRole::secondary, .compact = true, .symbol = symbol}, bar);
    row->addWidget(button);
    // Menus share the list with plain buttons; fitItems() tells them apart by type and takes their
    // titles away last.
    static_cast<ConsoleToolbarBar*>(bar)->items.push_back(button);
    return button;
}

PVEConsoleToolbar makePVEConsoleToolbar(QWidget* owner, QVBoxLayout* column, const QString& title,
                                        const QString& subtitle, int horizontalMargin, int verticalMargin)
{
    PVEConsoleToolbar toolbar;
    auto* bar = new ConsoleToolbarBar(owner);
    toolbar.bar = bar;
    toolbar.row = new QHBoxLayout(toolbar.bar);
    // From here on the bar can measure itself, and items appended to the row later are included.
    bar->row = toolbar.row;
    toolbar.row->setContentsMargins(horizontalMargin, verticalMargin, horizontalMargin, verticalMargin);
    toolbar.row->setSpacing(ConsoleToolbarBar::regularSpacing);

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
        // A long name gives way before the controls do.
        label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        // A label whose text needs 40 keeps 40 as its minimum, one that needs 300 may shrink to
        // 120. The tooltip holds the whole text for when it is cut off.
        label->setMinimumWidth(std::min(label->sizeHint().width(), 120));
        label->setToolTip(label->text());
    }
    titles->addWidget(titleLabel);
    titles->addWidget(subtitleLabel);
    toolbar.row->addLayout(titles);

    // The status and the picture size start with empty texts, to be filled through the returned
    // pointers.
    toolbar.status = new TWStatusPill(QString(), TW::accent(), {}, toolbar.bar);
    toolbar.status->setObjectName(QStringLiteral("pveConsoleStatus"));
    toolbar.row->addWidget(toolbar.status);
    toolbar.pictureSize = new StyledLabel(QString(), TW::monoCaptionFont(), TW::systemSecondary(), toolbar.bar);
    toolbar.pictureSize->setObjectName(QStringLiteral("pveConsolePictureSize"));
    toolbar.row->addWidget(toolbar.pictureSize);
    column->addWidget(toolbar.bar);
    return toolbar;
}

namespace {

// The state card's panel.
class ConsoleStatePanel : public QWidget {
public:
    explicit ConsoleStatePanel(QWidget* parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("pveConsoleStatePanel"));
    }

    // The look last applied: paintEvent() draws from it and pveConsoleCardLook() returns it.
    PVEConsoleCardLook look;

    // The panel must already have a layout, which is used here without a check. The padding loses
    // its fraction, so 14.9 becomes 14. A repaint is asked for because a new fill or radius need
    // not change the geometry.
    void apply(PVEConsoleCardLook next)
    {
        look = next;
        const int padding = int(look.padding);
        layout()->setContentsMargins(padding, padding, padding, padding);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        // Nothing is drawn, so the console behind the card shows through.
        if (look.fill == PVEConsoleCardLook::Fill::none)
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Dimmed is black at 58 percent opacity; the other fill is the surface of the dark
        // appearance, whatever the application uses.
        QColor fill = look.fill == PVEConsoleCardLook::Fill::dimmed
            ? QColor::fromRgbF(0, 0, 0, 0.58f)
            : desktopSurfaceFill(ColorScheme::dark, TWWidget::reduceTransparency());
        QPainterPath shape;
        // The outline is centred on this path, so half of its 0.75 lies outside. The inset of 0.5
        // keeps that part within the widget instead of being clipped.
        shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), look.radius, look.radius);
        painter.fillPath(shape, fill);
        if (look.fill == PVEConsoleCardLook::Fill::material)
            painter.strokePath(shape, QPen(TW::hairline().resolve(ColorScheme::dark), 0.75));
    }
};

// Fades the overlay in as it is shown and out as it is hidden. The overlay
// itself is hidden at once; a picture of it fades out above the console.
class ConsoleOverlayFade : public QObject {
public:
    // The overlay is also the parent, so the filter lives no longer than the widget it points to.
    explicit ConsoleOverlayFade(QWidget* overlay) : QObject(overlay), overlay_(overlay)
    {
        overlay->installEventFilter(this);
        connect(&opacity_, &AnimatedValue::valueChanged, this, [this](double value) {
            TWEffect::of(overlay_)->setOpacity(value);
        });
        connect(&opacity_, &AnimatedValue::finished, this, [this] {
            // At rest the overlay has no effect: its repaints take the plain path.
            if (opacity_.value() >= 1 && overlay_->graphicsEffect())
                overlay_->setGraphicsEffect(nullptr);
        });
    }

    static constexpr double duration = 0.2;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // False is returned on all paths: the filter only watches, and the overlay still handles
        // its own events.
        if (watched != overlay_)
            return false;
        if (event->type() == QEvent::Show) {
            if (TWWidget::reduceMotion()) {
                opacity_.setValue(1);
                overlay_->setGraphicsEffect(nullptr);
            } else {
                // The show event comes before the first paint, so starting at 0 here avoids a
                // flash of the full card. The effect is set directly as well, without relying on a
                // change signal.
                opacity_.setValue(0);
                TWEffect::of(overlay_)->setOpacity(0);
                opacity_.animateTo(1, Motion::linearly(duration));
            }
        } else if (event->type() == QEvent::Hide && !TWWidget::reduceMotion() && overlay_->parentWidget()
                   && overlay_->parentWidget()->isVisible()) {
            // Reached only while the parent is on screen; when the whole page is hidden there is
            // nothing left to fade over.
            fadeOutPicture();
        }
        return false;
    }

private:
    // The effect comes off before the picture is taken, so the opacity is applied once, by the
    // ghost. Otherwise a card hidden at 0.5 would start its fade at about 0.25.
    void fadeOutPicture()
    {
        // What was on screen: the overlay as it last drew, at its opacity.
        overlay_->setGraphicsEffect(nullptr);
        // A card hidden right after it was shown was never visible and leaves no picture.
        if (opacity_.value() <= 0)
            return;
        const QPixmap picture = overlay_->grab();
        // A child of the overlay's parent, because a child of the hidden overlay would be hidden
        // with it. Mouse events pass through it to the console below.
        auto* ghost = new QLabel(overlay_->parentWidget());
        ghost->setObjectName(QStringLiteral("pveConsoleOverlayFading"));
        ghost->setAttribute(Qt::WA_TransparentForMouseEvents);
        ghost->setPixmap(picture);
        ghost->setGeometry(overlay_->geometry());
        ghost->show();
        ghost->raise();
        // Starts from the opacity reached so far: a card hidden at 0.4 during its fade-in fades
        // from 0.4. The animation belongs to the ghost and is deleted along with it.
        auto* fade = new AnimatedValue(opacity_.value(), ghost);
        connect(fade, &AnimatedValue::valueChanged, ghost, [ghost](double value) {
            TWEffect::of(ghost)->setOpacity(value);
        });
        // This slot runs inside a signal of the ghost's own child, so the deletion is put off to
        // the event loop; hide() takes the picture away at once.
        connect(fade, &AnimatedValue::finished, ghost, [ghost] {
            ghost->hide();
            ghost->deleteLater();
        });
        // Set by hand for the first frame, before the animation reports a value.
        TWEffect::of(ghost)->setOpacity(opacity_.value());
        fade->animateTo(0, Motion::linearly(duration));
    }

    QWidget* overlay_;
    AnimatedValue opacity_{1};
};

} // namespace

// ConsoleStatePanel has no Q_OBJECT of its own, so the search by type accepts any QWidget and the
// object name picks the panel. No other widget inside the card may use that name. A card without
// the panel is left unchanged.
void setPVEConsoleCardLook(QWidget* card, PVEConsoleCardLook look)
{
    if (auto* panel = card->findChild<ConsoleStatePanel*>(QStringLiteral("pveConsoleStatePanel")))
        panel->apply(look);
}

PVEConsoleCardLook pveConsoleCardLook(const QWidget* card)
{
    const auto* panel = card->findChild<const ConsoleStatePanel*>(QStringLiteral("pveConsoleStatePanel"));
    // A card without a panel reports the default look, the same one a new card starts with.
    return panel ? panel->look : PVEConsoleCardLook{};
}

PVEConsoleStateCard makePVEConsoleStateCard(QWidget* parent, int detailWidth, std::function<QString()> symbol,
                                            std::function<QColor()> tint)
{
    PVEConsoleStateCard card;
    card.card = new QWidget(parent);
    card.card->setObjectName(QStringLiteral("pveConsoleOverlay"));
    // The card always lies on the black console area: its controls take the
    // dark appearance's colours.
    setForcedColorScheme(card.card, ColorScheme::dark);
    QPalette palette = card.card->palette();
    palette.setColor(QPalette::WindowText, Qt::white);
    card.card->setPalette(palette);
    auto* outer = new QVBoxLayout(card.card);
    // The equal stretches above and below the panel keep it in the middle of the overlay's height.
    outer->addStretch(1);
    auto* panel = new ConsoleStatePanel(card.card);
    card.panel = panel;
    auto* column = new QVBoxLayout(panel);
    column->setSpacing(14);
    outer->addWidget(panel, 0, Qt::AlignHCenter);
    outer->addStretch(1);
    card.title = new QLabel(panel);
    card.title->setAlignment(Qt::AlignCenter);
    card.title->setFont(TWFont::style(TextStyle::headline));
    card.detail = new QLabel(panel);
    card.detail->setAlignment(Qt::AlignCenter);
    card.detail->setWordWrap(true);
    // A wrapped label asks for little width: give it the whole line.
    card.detail->setFixedWidth(detailWidth);
    card.detail->setFont(TWFont::style(TextStyle::callout));
    // Title and detail take their colours from palettes: the title inherits the card's white, the
    // detail replaces it with white at 68 percent.
    QPalette muted = card.detail->palette();
    muted.setColor(QPalette::WindowText, QColor::fromRgbF(1, 1, 1, 0.68f));
    card.detail->setPalette(muted);
    // Only the leading stretch is added here. Buttons appended after it sit at the right edge
    // unless another stretch follows them.
    card.buttons = new QHBoxLayout;
    card.buttons->addStretch(1);
    auto* mark = new TWTintedSymbol(std::move(symbol), std::move(tint), {.symbolSide = 38}, panel);
    mark->setObjectName(QStringLiteral("pveConsoleStateSymbol"));
    mark->setFixedSize(44, 44);
    card.symbol = mark;
    column->addWidget(mark, 0, Qt::AlignHCenter);
    column->addWidget(card.title);
    column->addWidget(card.detail, 0, Qt::AlignHCenter);
    column->addLayout(card.buttons);
    // Must come after the column was created, since apply() sets the margins on the panel's
    // layout.
    panel->apply({});
    // Owned by the card, so no pointer is kept. It is installed before the card is first shown, so
    // that show event already starts the fade.
    new ConsoleOverlayFade(card.card);
    return card;
}

} // namespace tw
