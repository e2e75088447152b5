/*
 * Holds the colour pairs of the prominent look and applies them to tool buttons through a style
 * sheet. applyProminentButtonStyle hangs a styler object on the button; the styler filters the
 * button's events and rebuilds sheet and icon when the palette, the parent or the visibility
 * changes. The button owns the styler, so both end together.
 */
#include "design/views/TWProminent.h"

#include "design/ColorScheme.h"
#include "design/SymbolImage.h"

#include <QEvent>
#include <QIcon>
#include <QPointer>
#include <QToolButton>

namespace tw {

const DynamicColor& TWProminent::fill()
{
    // The first colour serves the light appearance and the second the dark one.
    static const DynamicColor color(srgb(0x3D5CF0), srgb(0x7C93FF));
    return color;
}

const DynamicColor& TWProminent::ink()
{
    static const DynamicColor color(srgb(0xFFFFFF), srgb(0x0B1020));
    return color;
}

const DynamicColor& TWProminent::pressedFill()
{
    static const DynamicColor color(srgb(0x2F4BD6), srgb(0x6880F0));
    return color;
}

const DynamicColor& TWProminent::segmentTrack()
{
    static const DynamicColor color(srgb(0xEEF1F6, 0.92), srgb(0x0E141D, 0.85));
    return color;
}

namespace {

// Restyles its button when the appearance it is drawn in changes.
class ProminentButtonStyler : public QObject {
public:
    ProminentButtonStyler(QToolButton* button, QString symbol) : QObject(button), button_(button), symbol_(std::move(symbol))
    {
        button->installEventFilter(this);
        restyle();
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == button_) {
            switch (event->type()) {
            case QEvent::PaletteChange:
            case QEvent::ApplicationPaletteChange:
            case QEvent::ParentChange:
            case QEvent::Show:
                restyle();
                break;
            default:
                break;
            }
        }
        // The event is passed on, so the button still handles it after the restyling.
        return QObject::eventFilter(watched, event);
    }

private:
    void restyle()
    {
        // Setting the sheet can send palette events back into eventFilter; the flag stops that
        // inner call from restyling again.
        if (!button_ || restyling_)
            return;
        restyling_ = true;
        const ColorScheme scheme = colorSchemeOf(button_);
        const QColor fill = TWProminent::fill().resolve(scheme);
        const QColor ink = TWProminent::ink().resolve(scheme);
        const QColor pressed = TWProminent::pressedFill().resolve(scheme);
        // A named button gets a selector with its name, which keeps the rules off other tool
        // buttons below it; without a name the rules match by type alone.
        const QString name = button_->objectName().isEmpty() ? QString() : QStringLiteral("#") + button_->objectName();
        const QString sheet =
            QStringLiteral("QToolButton%1 { background: %2; color: %3; border: none; border-radius: 8px;"
                           " padding: 7px 17px; }"
                           " QToolButton%1:pressed { background: %4; }"
                           " QToolButton%1::menu-indicator { image: none; width: 0; }")
                .arg(name, fill.name(), ink.name(), pressed.name());
        // Setting the same sheet again would only start another round of
        // palette changes.
        if (button_->styleSheet() != sheet)
            button_->setStyleSheet(sheet);
        // lastInk_ starts invalid, so the first pass draws the symbol; later passes draw it again
        // only when the ink has changed.
        if (!symbol_.isEmpty() && ink != lastInk_) {
            lastInk_ = ink;
            button_->setIcon(QIcon(SymbolImage::pixmap(symbol_, button_->iconSize().height(), ink,
                                                       button_->devicePixelRatioF())));
        }
        restyling_ = false;
    }

    QPointer<QToolButton> button_;
    QString symbol_;
    QColor lastInk_;
    bool restyling_ = false;
};

} // namespace

void applyProminentButtonStyle(QToolButton* button, const QString& symbol)
{
    if (!button)
        return;
    // A second call replaces the first styler, otherwise two would answer the same events with
    // different symbols. The cast finds it because the class has no Q_OBJECT for findChildren to
    // search by.
    for (auto* old : button->findChildren<QObject*>(QString(), Qt::FindDirectChildrenOnly))
        if (dynamic_cast<ProminentButtonStyler*>(old))
            delete old;
    new ProminentButtonStyler(button, symbol);
}

} // namespace tw
