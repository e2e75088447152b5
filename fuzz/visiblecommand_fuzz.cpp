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
//
// And the positive rule: a command the proposal check does not refuse has
// every code point outside printable ASCII, tab and line feed named, once,
// with every place it stands (line, column, offset), and the approval
// card's button stays disabled without the tick while any named character
// is anything but a Han, kana or Hangul letter, or any word is suspect; a
// refused command is never offered for approval at all.

#include "ai/actions/AICommandTextRefusal.h"
#include "ai/approvals/AIActionApprovalCardModel.h"
#include "ai/approvals/AIVisibleCommandText.h"

#include <QString>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <tuple>
#include <vector>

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

AIActionRecord recordOf(const QString& command)
{
    const Date now = Date::fromUnixSeconds(1'700'000'000);
    AIActionProposal proposal{
        .id = QUuid(QStringLiteral("11111111-2222-4333-8444-555555555555")),
        .sessionID = QUuid(QStringLiteral("21111111-2222-4333-8444-555555555555")),
        .turnID = QUuid(QStringLiteral("31111111-2222-4333-8444-555555555555")),
        .scopeRevision = QStringLiteral("rev"),
        .modelFingerprint = QStringLiteral("model"),
        .target = *AIAssetID::make(AIAssetKind::linuxHost,
                                   QStringLiteral("linux:41111111-2222-4333-8444-555555555555")),
        .ownerServerID = QUuid(QStringLiteral("41111111-2222-4333-8444-555555555555")),
        .targetName = QStringLiteral("web-01"),
        .ownerName = QStringLiteral("web-01"),
        .connectionFingerprint = QStringLiteral("fp"),
        .action = AIAction::executeSSHCommand,
        .reason = QStringLiteral("fuzz"),
        .precheck = {},
        .createdAt = now,
        .expiresAt = now.addingSeconds(300),
        .command = command,
        .commandImpact = std::nullopt,
        .returnsToToolCall = std::nullopt,
    };
    return AIActionRecord{.proposal = proposal, .state = AIActionState::proposed, .receipt = std::nullopt};
}

// The positive rule over one command.
void checkNamed(const QString& command, const AIVisibleCommandText& text)
{
    const AIActionRecord record = recordOf(command);
    const AIActionApprovalCardModel model =
        AIActionApprovalCardModel::make(record, true, false, record.proposal.createdAt);
    if (AICommandTextRefusal::firstRefusedCharacter(command)) {
        require(model.commandRefusal.has_value());
        require(!model.primaryButtonEnabled(true, true));
        return;
    }
    // Where each code point beyond printable ASCII, tab and line feed
    // stands, counted here on its own.
    std::map<char32_t, std::vector<std::tuple<qsizetype, qsizetype, qsizetype>>> places;
    bool tickNeeded = !text.warnings().empty();
    qsizetype line = 1;
    qsizetype column = 0;
    for (qsizetype i = 0; i < command.size();) {
        const QChar unit = command.at(i);
        char32_t c = unit.unicode();
        qsizetype width = 1;
        if (unit.isHighSurrogate() && i + 1 < command.size() && command.at(i + 1).isLowSurrogate()) {
            c = QChar::surrogateToUcs4(unit, command.at(i + 1));
            width = 2;
        }
        ++column;
        if (c == U'\n') {
            ++line;
            column = 0;
        } else if (c != U'\t' && (c < 0x20 || c >= 0x7F)) {
            places[c].emplace_back(line, column, i);
            tickNeeded = tickNeeded || !isEastAsianLetter(c) || !unicodeAsciiLookalike(c).isEmpty();
        }
        i += width;
    }
    const std::vector<AIVisibleCommandText::NamedCharacter>& named = text.namedCharacters();
    require(named.size() == places.size());
    for (const AIVisibleCommandText::NamedCharacter& one : named) {
        const auto found = places.find(one.codePoint);
        require(found != places.end() && found->second.size() == one.places.size());
        for (std::size_t k = 0; k < one.places.size(); ++k)
            require(std::tuple{one.places[k].line, one.places[k].column, one.places[k].offset} == found->second[k]);
    }
    // Each is written in one of the two lists by its code point.
    require(qsizetype(named.size()) == text.checkedCharacterTexts().size() + text.quietCharacterTexts().size());
    for (const QString& row : text.checkedCharacterTexts() + text.quietCharacterTexts())
        require(row.startsWith(QStringLiteral("U+")));
    require(text.needsCharacterCheck() == tickNeeded);
    // No approval without the tick where it is needed; with it, only the
    // other refusals (too long, blank, a secret) stand in the way.
    if (!model.commandRefusal) {
        require(model.characterCheckRequired == tickNeeded);
        require(model.primaryButtonEnabled(true, false) == !tickNeeded);
        require(model.primaryButtonEnabled(true, true));
    } else {
        require(!model.primaryButtonEnabled(true, true));
    }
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
    checkNamed(command, text);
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
