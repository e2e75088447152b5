/*
 * Maps a service's runtime state to a palette colour and paints it as a small dot followed by the
 * state's display name. The state is fixed at construction, so one label shows one state for its
 * whole life. The size hint and the painting both rely on the same 11 pixel text offset and must
 * change together.
 */
#include "linux/views/LinuxServiceStateLabel.h"

#include "design/TW.h"
#include "foundation/AppLanguage.h"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

namespace tw {

DynamicColor linuxServiceRuntimeStateColor(LinuxServiceRuntimeState state)
{
    switch (state) {
    case LinuxServiceRuntimeState::running:
    case LinuxServiceRuntimeState::reloading:
        return TW::positive();
    case LinuxServiceRuntimeState::failed:
        return TW::critical();
    case LinuxServiceRuntimeState::activating:
    case LinuxServiceRuntimeState::deactivating:
        return TW::warning();
    case LinuxServiceRuntimeState::stopped:
    case LinuxServiceRuntimeState::unknown:
        break;
    }
    return TW::inkSecondary();
}

LinuxServiceStateLabel::LinuxServiceStateLabel(LinuxServiceRuntimeState state, QWidget* parent)
    : TWWidget(parent), state_(state)
{
    setAccessibleName(linuxServiceRuntimeStateDisplayName(state));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QSize LinuxServiceStateLabel::sizeHint() const
{
    const QFontMetricsF metrics(font());
    // The 11 pixels are the 6 pixel dot plus a 5 pixel gap. A text 40.3 wide gives ceil(51.3) + 1
    // = 53.
    return {static_cast<int>(std::ceil(11 + metrics.horizontalAdvance(linuxServiceRuntimeStateDisplayName(state_)))) + 1,
            static_cast<int>(std::ceil(metrics.height()))};
}

void LinuxServiceStateLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor color = resolve(linuxServiceRuntimeStateColor(state_));
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(QRectF(0, (height() - 6) / 2.0, 6, 6));
    painter.setPen(color);
    painter.setFont(font());
    const QFontMetricsF metrics(font());
    // drawText with a point takes the baseline, so the ascent is added to the top of the
    // vertically centred line.
    painter.drawText(QPointF(11, (height() - metrics.height()) / 2 + metrics.ascent()),
                     linuxServiceRuntimeStateDisplayName(state_));
}

} // namespace tw
