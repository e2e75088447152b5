#pragma once

// Pictures of sheets for people to look at: a widget rendered at twice its
// size into $TW_BUILD_DIR/render/<area>/<name>.png, optionally in a forced
// appearance (the scheme for painted views and the application's palette of
// that scheme for standard controls, as the desktop appearance sets them).
// Nothing is written without TW_BUILD_DIR.

#include "design/ColorScheme.h"
#include "design/DesktopAppearance.h"
#include "design/TW.h"

#include <QDir>
#include <QPixmap>
#include <QString>
#include <QWidget>

#include <gtest/gtest.h>

#include <optional>

namespace tw::test {

// fitToContent first shrinks or grows the widget to its size hint.
inline void renderSheet(QWidget* widget, const QString& area, const QString& name,
                        std::optional<ColorScheme> scheme = std::nullopt, bool fitToContent = false)
{
    const QString base = qEnvironmentVariable("TW_BUILD_DIR");
    if (base.isEmpty())
        return;
    const QString folder = base + QStringLiteral("/render/") + area;
    QDir().mkpath(folder);
    const QPalette original = widget->palette();
    if (scheme) {
        setForcedColorScheme(widget, scheme);
        widget->setPalette(DesktopAppearance::palette(*scheme));
    }
    if (fitToContent)
        widget->adjustSize();
    QPixmap pixmap(widget->size() * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(TW::canvasSolid().resolve(scheme.value_or(ColorScheme::light)));
    widget->render(&pixmap, QPoint(), QRegion(), QWidget::DrawChildren);
    EXPECT_TRUE(pixmap.save(folder + QLatin1Char('/') + name + QStringLiteral(".png")));
    if (scheme) {
        setForcedColorScheme(widget, std::nullopt);
        widget->setPalette(original);
    }
}

} // namespace tw::test
