#pragma once

// Fonts of the design system. Text is set in Noto Sans CJK SC, figures that
// need a fixed pitch in DejaVu Sans Mono. Sizes are in points of the layout
// (logical pixels), as every length of the design is.

#include <QFont>
#include <QString>

namespace tw {

// The text styles and their sizes (points).
enum class TextStyle { largeTitle, title, title2, title3, headline, subheadline, body, callout, footnote, caption, caption2 };

enum class FontDesign { standard, monospaced };

struct TWFont {
    TWFont() = delete;

    static const char* textFamily();
    static const char* monoFamily();

    // The size of a text style.
    static double size(TextStyle style);
    // The weight a text style has when none is asked for (headline: semibold).
    static QFont::Weight defaultWeight(TextStyle style);

    // The font of a text style, at its own or the given weight.
    static QFont style(TextStyle style);
    static QFont style(TextStyle style, QFont::Weight weight, FontDesign design = FontDesign::standard);
    // The system font at a size in points.
    static QFont system(double size, QFont::Weight weight = QFont::Normal, FontDesign design = FontDesign::standard);
    // Letter tracking in points (added after every character).
    static QFont tracked(QFont font, double tracking);

    // The advance of a text in a font, measured once per text and font and
    // then remembered (UI thread). Pages of a kind bring the same titles and
    // captions, and layouts ask for the hints of hidden pages too: measuring
    // a long text (with the fallback faces its characters need) is the dear
    // part.
    static double advance(const QFont& font, const QString& text);
};

} // namespace tw
