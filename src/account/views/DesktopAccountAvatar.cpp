/*
 * Turns an account name into one white initial on a gradient disc, or a person symbol when the
 * name leaves nothing to show. setName() derives the initial through the static initial() and
 * caches it; paintEvent() reads only that cache, so painting does no text work. A new name
 * therefore reaches the screen only through a changed initial.
 */
#include "account/views/DesktopAccountAvatar.h"

#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/TWFont.h"
#include "foundation/UnicodeText.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace tw {

namespace {

// A blank of the avatar's trimming: a tab or a space separator (Zs); line
// breaks are kept.
bool isBlank(char32_t codePoint)
{
    return codePoint == U'\t' || QChar::category(codePoint) == QChar::Separator_Space;
}

// The result is a view into `text` and must not outlive it. Both scans step over whole surrogate
// pairs, so a cut never splits a character. For a tab, a space, "Ann" and a space, start stops at
// 2 and end at 5, which leaves "Ann".
QStringView trimmedBlanks(QStringView text)
{
    const auto codePointAt = [&](qsizetype index, qsizetype* width) {
        const QChar unit = text.at(index);
        if (unit.isHighSurrogate() && index + 1 < text.size() && text.at(index + 1).isLowSurrogate()) {
            *width = 2;
            return char32_t(QChar::surrogateToUcs4(unit, text.at(index + 1)));
        }
        *width = 1;
        return char32_t(unit.unicode());
    };
    qsizetype start = 0;
    while (start < text.size()) {
        qsizetype width = 1;
        if (!isBlank(codePointAt(start, &width)))
            break;
        start += width;
    }
    qsizetype end = text.size();
    // Bounded by `start`, so text of blanks only gives an empty view, not a negative length.
    while (end > start) {
        qsizetype index = end - 1;
        if (text.at(index).isLowSurrogate() && index > start && text.at(index - 1).isHighSurrogate())
            --index;
        qsizetype width = 1;
        if (!isBlank(codePointAt(index, &width)))
            break;
        end = index;
    }
    return text.sliced(start, end - start);
}

} // namespace

DesktopAccountAvatar::DesktopAccountAvatar(double size, QWidget* parent) : TWWidget(parent), size_(size)
{
    setObjectName(QStringLiteral("accountAvatar"));
    const int edge = int(std::lround(size));
    setFixedSize(edge, edge);
    setAccessibleName({});
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

std::optional<QString> DesktopAccountAvatar::initial(const std::optional<QString>& name)
{
    if (!name)
        return std::nullopt;
    const QStringView trimmed = trimmedBlanks(*name);
    if (trimmed.isEmpty())
        return std::nullopt;
    // Upper-casing can lengthen the text: "ß" becomes "SS".
    return firstGraphemes(trimmed, 1).toUpper();
}

void DesktopAccountAvatar::setName(std::optional<QString> name)
{
    if (name == name_)
        return;
    name_ = std::move(name);
    const auto initial = DesktopAccountAvatar::initial(name_);
    // Going from "Anna" to "Alan" stores the new name but needs no repaint, as both show "A".
    if (initial == initial_)
        return;
    initial_ = initial;
    update();
}

void DesktopAccountAvatar::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // size_ keeps its fraction while the widget's edge is rounded: 28.5 gives an edge of 29 and a
    // circle inset by 0.25 on each side.
    const QRectF circle((width() - size_) / 2, (height() - size_) / 2, size_, size_);
    QLinearGradient fill(circle.topLeft(), circle.bottomRight());
    QColor violet = resolve(TW::violet());
    // Scales the alpha the resolved colour already has instead of replacing it.
    violet.setAlphaF(violet.alphaF() * 0.9);
    fill.setColorAt(0, violet);
    fill.setColorAt(1, resolve(TW::accent()));
    QPainterPath path;
    path.addEllipse(circle);
    painter.fillPath(path, fill);

    const double glyph = 0.42 * size_;
    if (initial_) {
        QFont font = TWFont::system(glyph, QFont::DemiBold);
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(circle, Qt::AlignCenter, *initial_);
        return;
    }
    QColor symbol(Qt::white);
    symbol.setAlphaF(0.95);
    const QRectF square(circle.center().x() - glyph / 2, circle.center().y() - glyph / 2, glyph, glyph);
    SymbolImage::paint(painter, square, QStringLiteral("person.fill"), symbol);
}

} // namespace tw
