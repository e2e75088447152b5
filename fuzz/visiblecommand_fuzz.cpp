// A proposed command as the approval card shows it, on any text: the first
// byte picks how the rest becomes the command (even: UTF-8, invalid bytes
// replaced; odd: raw UTF-16 code units, lone surrogates included, as a
// model's JSON escapes can give them). Every character of the command is
// either shown as itself or counted by a marker, never lost: the pieces of
// each line follow one another without a gap from the line's start to its
// end, a piece shown as itself is exactly the command's characters and
// holds none that the card draws as a marker, a marker stands for at least
// one character, names how many and never swallows a line feed, and the
// shown text maps back to the whole command. A blank is shown as itself
// only between two characters that are.

#include "ai/approvals/AIVisibleCommandText.h"

#include <QString>

#include <cstdint>
#include <cstdlib>

using namespace tw;

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

// The code points of `text` in [from, to): surrogate pairs joined, a lone
// surrogate as itself.
template <class Visit>
qsizetype forEachCodePoint(const QString& text, qsizetype from, qsizetype to, Visit visit)
{
    qsizetype count = 0;
    for (qsizetype i = from; i < to; ++count) {
        const QChar unit = text.at(i);
        if (unit.isHighSurrogate() && i + 1 < to && text.at(i + 1).isLowSurrogate()) {
            visit(QChar::surrogateToUcs4(unit, text.at(i + 1)));
            i += 2;
        } else {
            visit(char32_t(unit.unicode()));
            ++i;
        }
    }
    return count;
}

void check(const QString& command)
{
    const AIVisibleCommandText text = AIVisibleCommandText::make(command);
    require(text.command() == command);

    QString shown;
    QList<std::pair<qsizetype, qsizetype>> markers;
    // Per shown position: part of a marker.
    QList<bool> inMarker;
    qsizetype lineStart = 0;
    for (qsizetype l = 0; l < text.lines().size(); ++l) {
        const qsizetype feed = command.indexOf(QLatin1Char('\n'), lineStart);
        const qsizetype lineEnd = feed < 0 ? command.size() : feed;
        // Every line but the last ends at a line feed, the last at the end.
        require((feed < 0) == (l + 1 == text.lines().size()));
        qsizetype at = lineStart;
        for (const AIVisibleCommandText::Piece& piece : text.lines()[l]) {
            require(piece.sourceStart == at && piece.sourceLength > 0 && at + piece.sourceLength <= lineEnd);
            const qsizetype shownAt = shown.size();
            if (piece.marker) {
                const qsizetype count =
                    forEachCodePoint(command, piece.sourceStart, piece.sourceStart + piece.sourceLength, [](char32_t) {});
                require(!piece.shown.isEmpty() && piece.shown.contains(QString::number(count)));
                markers.append({shownAt, shownAt + piece.shown.size()});
            } else {
                require(piece.shown == command.mid(piece.sourceStart, piece.sourceLength));
                forEachCodePoint(command, piece.sourceStart, piece.sourceStart + piece.sourceLength,
                                 [](char32_t c) { require(!AIVisibleCommandText::drawsAsMarker(c)); });
            }
            shown += piece.shown;
            for (qsizetype i = 0; i < piece.shown.size(); ++i)
                inMarker.append(piece.marker);
            // Each piece's shown text stands for its own characters.
            require(text.sourceOf(shownAt, shown.size()) == command.mid(piece.sourceStart, piece.sourceLength));
            at += piece.sourceLength;
        }
        require(at == lineEnd);
        // A blank shown as itself stands between two shown characters of
        // the same line that are neither blanks nor markers.
        const qsizetype lineShownStart = shown.lastIndexOf(QLatin1Char('\n')) + 1;
        for (qsizetype i = lineShownStart; i < shown.size(); ++i) {
            if (inMarker[i] || shown.at(i) != QLatin1Char(' '))
                continue;
            require(i > lineShownStart && i + 1 < shown.size());
            require(!inMarker[i - 1] && !inMarker[i + 1] && shown.at(i - 1) != QLatin1Char(' ')
                    && shown.at(i + 1) != QLatin1Char(' '));
        }
        if (feed < 0)
            break;
        shown += QLatin1Char('\n');
        inMarker.append(false);
        lineStart = feed + 1;
    }
    require(text.shownText() == shown);
    require(text.markerRanges() == markers);
    require(text.sourceOf(0, shown.size()) == command);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0 || size > 64 * 1024)
        return 0;
    const char* rest = reinterpret_cast<const char*>(data) + 1;
    const qsizetype length = static_cast<qsizetype>(size - 1);
    if (data[0] % 2 == 0) {
        check(QString::fromUtf8(rest, length));
    } else {
        QString units(length / 2, Qt::Uninitialized);
        for (qsizetype i = 0; i < units.size(); ++i)
            units[i] = QChar(char16_t(std::uint8_t(rest[2 * i]) | (std::uint8_t(rest[2 * i + 1]) << 8)));
        check(units);
    }
    return 0;
}
