#include "design/TWFont.h"

#include <QCoreApplication>
#include <QFontMetricsF>
#include <QHash>
#include <QThread>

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

namespace {

QFont madeSystemFont(double size, QFont::Weight weight, FontDesign design)
{
    QFont font(QString::fromLatin1(design == FontDesign::monospaced ? TWFont::monoFamily() : TWFont::textFamily()));
    font.setStyleHint(design == FontDesign::monospaced ? QFont::Monospace : QFont::SansSerif);
    if (design == FontDesign::monospaced)
        font.setFixedPitch(true);
    // Layout points are logical pixels; Qt's point sizes assume 96 dpi.
    font.setPointSizeF(std::max(1.0, size) * 0.75);
    font.setWeight(weight);
    font.setHintingPreference(QFont::PreferNoHinting);
    return font;
}

// What a made font is found by.
struct FontKey {
    double size;
    int weight;
    int design;
    bool operator==(const FontKey&) const = default;
};

size_t qHash(const FontKey& key, size_t seed = 0)
{
    return qHashMulti(seed, key.size, key.weight, key.design);
}

} // namespace

QFont TWFont::system(double size, QFont::Weight weight, FontDesign design)
{
    // On the UI thread a font is made once per size, weight and design and
    // handed out as copies: a fresh font looks its engines up again at its
    // first measure or draw (a page builds hundreds), and engines no font
    // holds any more are dropped and loaded anew for the next page.
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() != app->thread())
        return madeSystemFont(size, weight, design);
    static QHash<FontKey, QFont>* fonts = [app] {
        auto* made = new QHash<FontKey, QFont>;
        // The fonts go with the application, before the font database.
        QObject::connect(app, &QObject::destroyed, [made] { made->clear(); });
        return made;
    }();
    const FontKey key{size, int(weight), int(design)};
    const auto found = fonts->constFind(key);
    if (found != fonts->constEnd())
        return *found;
    if (fonts->size() > 256)
        fonts->clear();
    const QFont font = madeSystemFont(size, weight, design);
    fonts->insert(key, font);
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
