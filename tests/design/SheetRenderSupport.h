#pragma once

// Pictures of sheets: a widget rendered at twice its size, optionally in a
// forced appearance (the scheme for painted views and the application's
// palette of that scheme for standard controls, as the desktop appearance
// sets them). The picture must show the sheet (its size, something painted
// over the canvas); with TW_BUILD_DIR set it is also written to
// $TW_BUILD_DIR/render/<area>/<name>.png for people to look at.

#include "design/ColorScheme.h"
#include "design/DesktopAppearance.h"
#include "design/TW.h"
#include "support/RenderSupport.h"

#include <QDir>
#include <QLabel>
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
    const QPalette original = widget->palette();
    if (scheme) {
        setForcedColorScheme(widget, scheme);
        widget->setPalette(DesktopAppearance::palette(*scheme));
    }
    if (fitToContent)
        widget->adjustSize();
    QPixmap pixmap(widget->size() * 2);
    pixmap.setDevicePixelRatio(2);
    const QColor canvas = TW::canvasSolid().resolve(scheme.value_or(ColorScheme::light));
    pixmap.fill(canvas);
    widget->render(&pixmap, QPoint(), QRegion(), QWidget::DrawChildren);
    const QImage picture = pixmap.toImage();
    EXPECT_FALSE(widget->size().isEmpty()) << name.toStdString();
    EXPECT_EQ(picture.size(), widget->size() * 2) << name.toStdString();
    // A sheet draws its surface, texts and controls: far more than a few
    // pixels differ from the bare canvas.
    EXPECT_GT(paintedShare(picture, canvas.rgb()), 0.05) << name.toStdString() << ": the sheet painted almost nothing";
    const QString base = qEnvironmentVariable("TW_BUILD_DIR");
    if (!base.isEmpty()) {
        const QString folder = base + QStringLiteral("/render/") + area;
        QDir().mkpath(folder);
        EXPECT_TRUE(pixmap.save(folder + QLatin1Char('/') + name + QStringLiteral(".png")));
    }
    if (scheme) {
        setForcedColorScheme(widget, std::nullopt);
        widget->setPalette(original);
    }
}

// Every visible text label of the sheet has at least the height its text
// needs at its width: a sheet whose content outgrew it squeezes rows over
// each other instead.
inline void expectNoSqueezedLabels(QWidget* sheet)
{
    for (auto* label : sheet->findChildren<QLabel*>()) {
        if (!label->isVisibleTo(sheet) || label->text().isEmpty())
            continue;
        const int needed = label->heightForWidth(label->width()) > 0 ? label->heightForWidth(label->width())
                                                                       : label->sizeHint().height();
        EXPECT_GE(label->height(), needed) << label->text().toStdString();
    }
}

} // namespace tw::test
