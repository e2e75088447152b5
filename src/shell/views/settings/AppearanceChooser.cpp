/*
 * Draws the appearance cards and keeps one of them chosen. Each AppearanceCard paints itself from
 * its mode and its checked state, while AppearanceChooser owns the selection and sets those states
 * through setSelection. A click updates the cards first and is reported afterwards, so a listener
 * already reads the new selection.
 */
#include "shell/views/settings/AppearanceChooser.h"

#include "design/TW.h"
#include "design/TWFont.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace tw {

namespace {

QColor grey(double level)
{
    return QColor::fromRgbF(float(level), float(level), float(level), 1.0f);
}

} // namespace

// The text has to be set before the size is fixed, because sizeHint measures it. Auto-exclusion
// stays off since the chooser checks and unchecks the cards itself.
AppearanceCard::AppearanceCard(AppearanceMode mode, QWidget* parent) : QAbstractButton(parent), mode_(mode)
{
    setObjectName(QStringLiteral("appearance.") + rawValue(mode));
    setCheckable(true);
    setAutoExclusive(false);
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    setText(title(mode));
    setAccessibleName(title(mode));
    setFixedSize(sizeHint());
}

QFont AppearanceCard::labelFont() const
{
    return TWFont::system(labelSize, isChecked() ? QFont::DemiBold : QFont::Normal);
}

// Measures with the demi-bold font even for an unchecked card, so selecting a card neither resizes
// it nor cuts off its title. A title 110.2 wide gives a card 111 wide; one 40 wide leaves it at
// the preview's 96.
QSize AppearanceCard::sizeHint() const
{
    const QFontMetricsF metrics(TWFont::system(labelSize, QFont::DemiBold));
    const double labelWidth = metrics.horizontalAdvance(text());
    return QSize(int(std::ceil(std::max(previewWidth, labelWidth))),
                 int(std::ceil(previewHeight + spacing + metrics.height())));
}

QRectF AppearanceCard::previewRect() const
{
    return QRectF((width() - previewWidth) / 2, 0, previewWidth, previewHeight);
}

// Bars are capped to the width inside the insets. A full preview of 96 leaves 82, so they keep
// their widths; a half of 48 leaves 34, which shortens the 46 and 36 bars to 34. From the top of
// `rect` the bars start at 7, 22, 32 and 41.
void AppearanceCard::paintMiniature(QPainter& painter, const QRectF& rect, bool dark, const QColor& accent)
{
    painter.fillRect(rect, dark ? grey(0.16) : grey(0.96));
    const double inset = 7;
    const double stackWidth = std::max(0.0, rect.width() - 2 * inset);
    const QColor textLine = dark ? grey(0.38) : grey(0.82);
    struct Bar {
        double width;
        double height;
        QColor color;
    };
    const Bar bars[] = {
        {stackWidth, 10, dark ? grey(0.24) : QColor(Qt::white)},
        {30, 5, withOpacity(accent, 0.75)},
        {46, 4, textLine},
        {36, 4, textLine},
    };
    double y = rect.top() + inset;
    painter.setPen(Qt::NoPen);
    for (const Bar& bar : bars) {
        painter.setBrush(bar.color);
        painter.drawRoundedRect(QRectF(rect.left() + inset, y, std::min(bar.width, stackWidth), bar.height), 2, 2);
        y += bar.height + 5;
    }
}

void AppearanceCard::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const ColorScheme scheme = colorSchemeOf(this);
    const QColor accent = TW::accent().resolve(scheme);
    const QRectF preview = previewRect();
    QPainterPath shape;
    shape.addRoundedRect(preview, previewRadius, previewRadius);

    painter.save();
    painter.setClipPath(shape);
    switch (mode_) {
    case AppearanceMode::light:
        paintMiniature(painter, preview, false, accent);
        break;
    case AppearanceMode::dark:
        paintMiniature(painter, preview, true, accent);
        break;
    case AppearanceMode::system: {
        const double half = preview.width() / 2;
        // Both halves intersect with the rounded clip, so the outer corners stay round. The left
        // clip has to be undone before the right one is set, or their intersection would be empty.
        painter.save();
        painter.setClipRect(QRectF(preview.left(), preview.top(), half, preview.height()), Qt::IntersectClip);
        paintMiniature(painter, QRectF(preview.left(), preview.top(), half, preview.height()), false, accent);
        painter.restore();
        painter.setClipRect(QRectF(preview.left() + half, preview.top(), half, preview.height()), Qt::IntersectClip);
        paintMiniature(painter, QRectF(preview.left() + half, preview.top(), half, preview.height()), true, accent);
        break;
    }
    }
    // Lifts the rounded clip, which would otherwise hide the title below the preview.
    painter.restore();

    // The outline, drawn inside the same rounded rectangle.
    const double border = borderWidth();
    const QColor outline = isChecked() ? accent : withOpacity(TW::ink().resolve(scheme), 0.12);
    // A pen is centred on its path, so the rectangle shrinks by half the border to keep the stroke
    // inside the preview. For the selected card that is 1.25, with the corner radius going from 8
    // to 6.75.
    const QRectF inner = preview.adjusted(border / 2, border / 2, -border / 2, -border / 2);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(outline, border));
    painter.drawRoundedRect(inner, previewRadius - border / 2, previewRadius - border / 2);

    painter.setFont(labelFont());
    painter.setPen(isChecked() ? TW::ink().resolve(scheme) : TW::inkSecondary().resolve(scheme));
    const QRectF label(0, previewHeight + spacing, width(), height() - previewHeight - spacing);
    painter.drawText(label, Qt::AlignHCenter | Qt::AlignTop, text());
}

AppearanceChooser::AppearanceChooser(AppearanceMode selection, QWidget* parent)
    : TWWidget(parent), selection_(selection)
{
    setObjectName(QStringLiteral("appearanceChooser"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, verticalPadding, 0, verticalPadding);
    row->setSpacing(cardSpacing);
    for (const AppearanceMode mode : allAppearanceModes()) {
        auto* card = new AppearanceCard(mode, this);
        card->setChecked(mode == selection_);
        row->addWidget(card, 0, Qt::AlignVCenter);
        cards_.append(card);
        // Listens to clicked, which setChecked does not emit. A listener may therefore call
        // setSelection in response, as the general page does when the stored mode changes, without
        // starting a loop.
        connect(card, &QAbstractButton::clicked, this, [this, mode, card] {
            // A click on the chosen card leaves it chosen (no toggling off).
            card->setChecked(true);
            setSelection(mode);
            Q_EMIT selectionChosen(mode);
        });
    }
    row->addStretch(1);
}

// Visits every card, so the previous choice is cleared in the same pass. A mode without a card
// would leave them all unchecked.
void AppearanceChooser::setSelection(AppearanceMode mode)
{
    selection_ = mode;
    for (AppearanceCard* card : cards_)
        card->setChecked(card->mode() == mode);
}

// Returns null when no card has the mode.
AppearanceCard* AppearanceChooser::card(AppearanceMode mode) const
{
    for (AppearanceCard* card : cards_) {
        if (card->mode() == mode)
            return card;
    }
    return nullptr;
}

} // namespace tw
