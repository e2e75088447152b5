#include "foundation/UnicodeText.h"

#include <QChar>
#include <QTextBoundaryFinder>

#include <utility>

namespace tw {

namespace {

// The code point at `at` (a lone surrogate stands for itself) and the number
// of code units it takes.
std::pair<char32_t, qsizetype> codePointAt(QStringView text, qsizetype at)
{
    const char16_t high = text[at].unicode();
    if (QChar::isHighSurrogate(high) && at + 1 < text.size() && QChar::isLowSurrogate(text[at + 1].unicode()))
        return {QChar::surrogateToUcs4(high, text[at + 1].unicode()), 2};
    return {high, 1};
}

// The code point ending at `end` and its number of code units.
std::pair<char32_t, qsizetype> codePointBefore(QStringView text, qsizetype end)
{
    const char16_t low = text[end - 1].unicode();
    if (QChar::isLowSurrogate(low) && end >= 2 && QChar::isHighSurrogate(text[end - 2].unicode()))
        return {QChar::surrogateToUcs4(text[end - 2].unicode(), low), 2};
    return {low, 1};
}

template <class Test>
bool anyCodePoint(QStringView text, Test test)
{
    for (qsizetype at = 0; at < text.size();) {
        const auto [c, width] = codePointAt(text, at);
        if (test(c))
            return true;
        at += width;
    }
    return false;
}

} // namespace

bool isUnicodeWhiteSpace(char32_t codePoint)
{
    if ((codePoint >= 0x09 && codePoint <= 0x0D) || codePoint == 0x85)
        return true;
    // ASCII without the table: only the space is Zs there.
    if (codePoint < 0x80)
        return codePoint == 0x20;
    switch (QChar::category(codePoint)) {
    case QChar::Separator_Space:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

bool isControlOrFormat(char32_t codePoint)
{
    // ASCII without the table: C0 controls and DEL are Cc, nothing is Cf.
    if (codePoint < 0x80)
        return codePoint < 0x20 || codePoint == 0x7F;
    const auto category = QChar::category(codePoint);
    return category == QChar::Other_Control || category == QChar::Other_Format;
}

namespace {

// Calls `visit` with the end offset of each character in turn until it
// answers false.
template <class Visit>
void forEachGraphemeEnd(QStringView text, Visit visit)
{
    if (text.isEmpty())
        return;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.data(), text.size());
    finder.toStart();
    for (qsizetype end = finder.toNextBoundary(); end > 0; end = finder.toNextBoundary()) {
        if (!visit(end))
            return;
    }
}

// CR LF is the one pair of ASCII characters that forms a single character.
bool asciiWithoutCR(QStringView text)
{
    for (const QChar c : text) {
        if (c.unicode() >= 0x80 || c.unicode() == '\r')
            return false;
    }
    return true;
}

} // namespace

qsizetype graphemeCount(QStringView text)
{
    if (asciiWithoutCR(text))
        return text.size();
    qsizetype count = 0;
    forEachGraphemeEnd(text, [&](qsizetype) {
        ++count;
        return true;
    });
    return count;
}

bool hasMoreGraphemesThan(QStringView text, qsizetype limit)
{
    if (text.size() <= limit)
        return false; // a character takes at least one code unit
    if (asciiWithoutCR(text))
        return text.size() > limit;
    qsizetype count = 0;
    bool more = false;
    forEachGraphemeEnd(text, [&](qsizetype) {
        if (++count > limit) {
            more = true;
            return false;
        }
        return true;
    });
    return more;
}

QString firstGraphemes(const QString& text, qsizetype count)
{
    if (count > 0 && text.size() <= count)
        return text;
    return firstGraphemes(QStringView(text), count);
}

QString firstGraphemes(QStringView text, qsizetype count)
{
    if (count <= 0)
        return {};
    if (text.size() <= count)
        return text.toString();
    if (asciiWithoutCR(text))
        return text.first(count).toString();
    qsizetype seen = 0;
    qsizetype cut = text.size();
    forEachGraphemeEnd(text, [&](qsizetype end) {
        if (++seen == count) {
            cut = end;
            return false;
        }
        return true;
    });
    return text.first(cut).toString();
}

QString trimmedUnicodeWhiteSpace(QStringView text)
{
    return trimmedUnicodeWhiteSpaceView(text).toString();
}

QString trimmedUnicodeWhiteSpace(const QString& text)
{
    const QStringView trimmed = trimmedUnicodeWhiteSpaceView(text);
    return trimmed.size() == text.size() ? text : trimmed.toString();
}

QStringView trimmedUnicodeWhiteSpaceView(QStringView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end) {
        const auto [c, width] = codePointAt(text, begin);
        if (!isUnicodeWhiteSpace(c))
            break;
        begin += width;
    }
    while (end > begin) {
        const auto [c, width] = codePointBefore(text, end);
        if (!isUnicodeWhiteSpace(c))
            break;
        end -= width;
    }
    return text.sliced(begin, end - begin);
}

bool isAscii(QStringView text)
{
    for (const QChar c : text) {
        if (c.unicode() >= 0x80)
            return false;
    }
    return true;
}

bool containsControlOrFormat(QStringView text)
{
    // ASCII units are told apart here; the first other unit hands the rest
    // to the category table.
    qsizetype at = 0;
    for (; at < text.size(); ++at) {
        const char16_t unit = text[at].unicode();
        if (unit >= 0x80)
            break;
        if (unit < 0x20 || unit == 0x7F)
            return true;
    }
    return anyCodePoint(text.sliced(at), [](char32_t c) { return isControlOrFormat(c); });
}

bool containsUnicodeWhiteSpace(QStringView text)
{
    return anyCodePoint(text, [](char32_t c) { return isUnicodeWhiteSpace(c); });
}

qsizetype utf8Length(QStringView text)
{
    qsizetype bytes = 0;
    for (qsizetype at = 0; at < text.size();) {
        const auto [c, width] = codePointAt(text, at);
        // A lone surrogate is written as the replacement character (3 bytes).
        bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        at += width;
    }
    return bytes;
}

QString canonicalForm(QStringView text)
{
    if (isAscii(text))
        return text.toString();
    return text.toString().normalized(QString::NormalizationForm_C);
}

QString canonicalForm(const QString& text)
{
    if (isAscii(text))
        return text;
    return text.normalized(QString::NormalizationForm_C);
}

bool canonicallyEqual(QStringView a, QStringView b)
{
    if (a == b)
        return true;
    if (isAscii(a) && isAscii(b))
        return false;
    return canonicalForm(a) == canonicalForm(b);
}

int compareCanonically(QStringView a, QStringView b)
{
    const QString left = canonicalForm(a);
    const QString right = canonicalForm(b);
    // Scalar order: UTF-16 order differs from it only where surrogates meet
    // code units above them, so compare code points.
    qsizetype l = 0;
    qsizetype r = 0;
    while (l < left.size() && r < right.size()) {
        const auto [x, xWidth] = codePointAt(left, l);
        const auto [y, yWidth] = codePointAt(right, r);
        if (x != y)
            return x < y ? -1 : 1;
        l += xWidth;
        r += yWidth;
    }
    if (l < left.size())
        return 1;
    if (r < right.size())
        return -1;
    return 0;
}

} // namespace tw
