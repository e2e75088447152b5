#include "ai/approvals/AIVisibleCommandText.h"

#include "foundation/AppLanguage.h"

#include <algorithm>

namespace tw {

namespace {

struct CodePoint {
    char32_t value;
    qsizetype offset;
    qsizetype width;
};

std::vector<CodePoint> codePoints(const QString& text, qsizetype begin, qsizetype end)
{
    std::vector<CodePoint> out;
    for (qsizetype i = begin; i < end;) {
        const QChar unit = text.at(i);
        if (unit.isHighSurrogate() && i + 1 < end && text.at(i + 1).isLowSurrogate()) {
            out.push_back({QChar::surrogateToUcs4(unit, text.at(i + 1)), i, 2});
            i += 2;
        } else {
            out.push_back({unit.unicode(), i, 1});
            ++i;
        }
    }
    return out;
}

bool isBlank(char32_t c)
{
    return c == U' ';
}

QString markerText(char32_t c, qsizetype count)
{
    const auto n = static_cast<long long>(count);
    if (c == U' ')
        return localized("[空格×%@]", {n});
    if (c == U'\t')
        return localized("[制表符×%@]", {n});
    switch (unicodeCharacterKind(c)) {
    case UnicodeCharacterKind::whiteSpace:
        return localized("[空白 %@×%@]", {unicodeCodePointText(c), n});
    case UnicodeCharacterKind::filler:
        return localized("[填充符 %@×%@]", {unicodeCodePointText(c), n});
    default:
        return localized("[不可见 %@×%@]", {unicodeCodePointText(c), n});
    }
}

QString reasonText(unsigned reasons)
{
    QStringList parts;
    if (reasons & UnicodeSuspectWord::asciiLookalike)
        parts << localized("看似 ASCII 字符，实际不是");
    if (reasons & UnicodeSuspectWord::mixedScripts)
        parts << localized("混用了不同文字");
    if (reasons & UnicodeSuspectWord::mixedNumbers)
        parts << localized("混用了不同的数字");
    if (reasons & UnicodeSuspectWord::hiddenMarks)
        parts << localized("有叠加或被遮住的附加符号");
    return parts.join(localizedListSeparator());
}

// At most this many suspect characters are named per word; the rest are
// counted.
constexpr std::size_t kNamedSuspects = 6;

} // namespace

bool AIVisibleCommandText::drawsAsMarker(char32_t c)
{
    if (c == U' ')
        return false;
    if (c > 0x20 && c < 0x7F)
        return false;
    return unicodeCharacterKind(c) != UnicodeCharacterKind::visible;
}

AIVisibleCommandText AIVisibleCommandText::make(const QString& command)
{
    AIVisibleCommandText text;
    text.command_ = command;
    const auto addShown = [&text](const QString& shown, qsizetype sourceStart, qsizetype sourceLength, bool marker) {
        const qsizetype at = text.shown_.size();
        text.shown_ += shown;
        for (qsizetype i = 0; i < shown.size(); ++i) {
            if (marker) {
                text.sourceBegin_.push_back(sourceStart);
                text.sourceEnd_.push_back(sourceStart + sourceLength);
            } else {
                text.sourceBegin_.push_back(sourceStart + i);
                text.sourceEnd_.push_back(sourceStart + i + 1);
            }
        }
        if (marker)
            text.markers_.append({at, text.shown_.size()});
    };

    qsizetype lineStart = 0;
    while (true) {
        const qsizetype feed = command.indexOf(QLatin1Char('\n'), lineStart);
        const qsizetype lineEnd = feed < 0 ? command.size() : feed;
        const std::vector<CodePoint> points = codePoints(command, lineStart, lineEnd);
        Line line;
        for (std::size_t i = 0; i < points.size();) {
            const CodePoint& first = points[i];
            std::size_t j = i + 1;
            const bool special = isBlank(first.value) || drawsAsMarker(first.value);
            if (special)
                while (j < points.size() && points[j].value == first.value)
                    ++j;
            else
                while (j < points.size() && !isBlank(points[j].value) && !drawsAsMarker(points[j].value))
                    ++j;
            const qsizetype start = first.offset;
            const qsizetype end = j < points.size() ? points[j].offset : lineEnd;
            // One blank between two characters that show is drawn as it is.
            const bool plainBlank = isBlank(first.value) && j - i == 1 && i > 0 && j < points.size() &&
                                    !drawsAsMarker(points[i - 1].value) && !drawsAsMarker(points[j].value);
            Piece piece;
            piece.sourceStart = start;
            piece.sourceLength = end - start;
            piece.marker = special && !plainBlank;
            piece.shown = piece.marker ? markerText(first.value, qsizetype(j - i)) : command.mid(start, end - start);
            addShown(piece.shown, piece.sourceStart, piece.sourceLength, piece.marker);
            line.append(std::move(piece));
            i = j;
        }
        text.lines_.append(std::move(line));
        if (feed < 0)
            break;
        addShown(QStringLiteral("\n"), feed, 1, false);
        lineStart = feed + 1;
    }
    for (UnicodeSuspectWord& word : unicodeSuspectWords(command))
        text.warnings_.push_back({word.start, word.length, word.reasons, std::move(word.suspects)});
    return text;
}

QString AIVisibleCommandText::shownInline(const QString& text)
{
    const AIVisibleCommandText visible = make(text);
    QStringList lines;
    for (const Line& line : visible.lines()) {
        QString shown;
        for (const Piece& piece : line)
            shown += piece.shown;
        lines << shown;
    }
    return QChar(0x202D) + lines.join(markerText(U'\n', 1)) + QChar(0x202C);
}

QStringList AIVisibleCommandText::warningTexts() const
{
    QStringList texts;
    for (const Warning& warning : warnings_) {
        // The word as the shell reads it, left to right whatever its
        // letters' direction, with anything that draws nothing named.
        QString word;
        for (const char32_t c : QStringView(command_).mid(warning.sourceStart, warning.sourceLength).toUcs4())
            word += drawsAsMarker(c) ? QLatin1Char('[') + unicodeCodePointText(c) + QLatin1Char(']')
                                     : QString::fromUcs4(&c, 1);
        word = QChar(0x202D) + word + QChar(0x202C);
        QStringList named;
        for (std::size_t i = 0; i < warning.suspects.size() && i < kNamedSuspects; ++i)
            named << unicodeCharacterTitle(warning.suspects[i]);
        QString list = named.join(localized("、"));
        if (warning.suspects.size() > kNamedSuspects)
            list += localized("，另有 %@ 个", {static_cast<long long>(warning.suspects.size() - kNamedSuspects)});
        texts << localized("「%@」%@：%@", {word, reasonText(warning.reasons), list});
    }
    return texts;
}

QString AIVisibleCommandText::sourceOf(qsizetype start, qsizetype end) const
{
    start = std::clamp<qsizetype>(start, 0, shown_.size());
    end = std::clamp<qsizetype>(end, start, shown_.size());
    if (start == end)
        return {};
    const qsizetype from = sourceBegin_[std::size_t(start)];
    const qsizetype to = sourceEnd_[std::size_t(end - 1)];
    return command_.mid(from, to - from);
}

} // namespace tw
