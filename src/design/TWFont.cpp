#include "design/TWFont.h"

#include <QFontMetricsF>
#include <QHash>

namespace tw {

const char* TWFont::textFamily() { return "Noto Sans CJK SC"; }
const char* TWFont::monoFamily() { return "DejaVu Sans Mono"; }

// The desktop's text style sizes, with the small styles kept large enough for
// Chinese glyphs to stay legible on displays without scaling.
double TWFont::size(TextStyle style)
{
    switch (style) {
    case TextStyle::largeTitle: return 26;
    case TextStyle::title: return 22;
    case TextStyle::title2: return 17;
    case TextStyle::title3: return 15;
    case TextStyle::headline: return 13.5;
    case TextStyle::subheadline: return 12;
    case TextStyle::body: return 13.5;
    case TextStyle::callout: return 12.5;
    case TextStyle::footnote: return 11;
    case TextStyle::caption: return 11;
    case TextStyle::caption2: return 10.5;
    }
    return 13;
}

QFont::Weight TWFont::defaultWeight(TextStyle style)
{
    return style == TextStyle::headline ? QFont::DemiBold : QFont::Normal;
}

QFont TWFont::style(TextStyle s)
{
    return style(s, defaultWeight(s));
}

QFont TWFont::style(TextStyle s, QFont::Weight weight, FontDesign design)
{
    return system(size(s), weight, design);
}

QFont TWFont::system(double size, QFont::Weight weight, FontDesign design)
{
    QFont font(QString::fromLatin1(design == FontDesign::monospaced ? monoFamily() : textFamily()));
    font.setStyleHint(design == FontDesign::monospaced ? QFont::Monospace : QFont::SansSerif);
    if (design == FontDesign::monospaced)
        font.setFixedPitch(true);
    // Layout points are logical pixels; Qt's point sizes assume 96 dpi.
    font.setPointSizeF(std::max(1.0, size) * 0.75);
    font.setWeight(weight);
    font.setHintingPreference(QFont::PreferNoHinting);
    return font;
}

QFont TWFont::tracked(QFont font, double tracking)
{
    if (tracking != 0)
        font.setLetterSpacing(QFont::AbsoluteSpacing, tracking);
    return font;
}

double TWFont::advance(const QFont& font, const QString& text)
{
    static QHash<QString, double> advances;
    const QString key = font.key() + QChar(0x1f) + text;
    const auto found = advances.constFind(key);
    if (found != advances.constEnd())
        return *found;
    if (advances.size() > 4096)
        advances.clear();
    const double measured = QFontMetricsF(font).horizontalAdvance(text);
    advances.insert(key, measured);
    return measured;
}

} // namespace tw
