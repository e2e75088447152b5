/*
 * Scans a proposed command for characters an approval prompt could not show faithfully, and words
 * a refusal for the user and for the model. A refusal is a small value made by the static
 * factories: a reason plus the numbers that reason needs. userMessage() and modelMembers() build
 * their texts from it on demand, and fromPayload() turns the model's members back into it, so the
 * reason words and the "U+" titles form a format that writer and reader must keep in step.
 * firstRefusedCharacter() yields just the character, misplaced-mark and stacked-mark reasons; it
 * does not look for blank, overlong, secret or undrawable text.
 */
#include "ai/actions/AICommandTextRefusal.h"

#include "ai/actions/AIActionProposalInput.h"
#include "foundation/AppLanguage.h"

#include <QChar>

#include <array>
#include <tuple>

namespace tw {

namespace {

// One character kind with its wordings. `reason` is written into the model's result and matched
// again by fromPayload(), so changing a word makes results saved with the old one unreadable.
struct KindRow {
    UnicodeCharacterKind kind;
    const char* reason;
    // What the user is told the character is.
    const char* noun;
    // The same for the model.
    const char* englishNoun;
};

// A kind without a row here is reported as "invalid_command_text", which fromPayload() does not
// read back; a newly refused kind therefore needs a row, and the array size raised with it. The
// nouns are completed by the sentences in userMessage() and modelMembers(), so they carry no full
// stop.
constexpr std::array<KindRow, 7> kindRows{{
    {UnicodeCharacterKind::defaultIgnorable, "default_ignorable_character", TW_TEXT("不显示的字符"),
     "a default-ignorable character, which draws nothing"},
    {UnicodeCharacterKind::bidiControl, "bidi_control_character", TW_TEXT("双向文本控制符"),
     "a bidirectional control, which reorders what is shown"},
    {UnicodeCharacterKind::format, "format_character", TW_TEXT("格式控制符"),
     "a format character, which draws nothing"},
    {UnicodeCharacterKind::control, "control_character", TW_TEXT("控制字符"), "a control character"},
    {UnicodeCharacterKind::privateUse, "private_use_character", TW_TEXT("私用区字符"),
     "a private-use character, which has no agreed meaning"},
    {UnicodeCharacterKind::surrogate, "lone_surrogate", TW_TEXT("孤立的代理码位"),
     "a lone surrogate, which is no character"},
    {UnicodeCharacterKind::unassigned, "unassigned_code_point", TW_TEXT("未分配的码位"),
     "an unassigned code point"},
}};

const KindRow* rowOf(UnicodeCharacterKind kind)
{
    for (const KindRow& row : kindRows)
        if (row.kind == kind)
            return &row;
    // Kinds outside the table, such as `visible`, end here; callers have to handle null.
    return nullptr;
}

// `kind` matters for Reason::character alone; the mark and undrawable refusals carry `visible`,
// which has no row, and are named by their reason instead.
const char* reasonCode(AICommandTextRefusal::Reason reason, UnicodeCharacterKind kind)
{
    switch (reason) {
    case AICommandTextRefusal::Reason::blank: return "blank_command";
    case AICommandTextRefusal::Reason::tooLong: return "command_too_long";
    case AICommandTextRefusal::Reason::secretLike: return "secret_in_command";
    case AICommandTextRefusal::Reason::misplacedMark: return "misplaced_combining_mark";
    case AICommandTextRefusal::Reason::stackedMarks: return "stacked_combining_marks";
    case AICommandTextRefusal::Reason::undrawable: return "undrawable_character";
    case AICommandTextRefusal::Reason::character:
        if (const KindRow* row = rowOf(kind))
            return row->reason;
        break;
    }
    return "invalid_command_text";
}

// "U+200B …" back to its code point.
std::optional<char32_t> codePointOfTitle(const QString& title)
{
    // Reads the titles that modelMembers() writes: in "U+200B ZERO WIDTH SPACE" the blank is at
    // index 6, so four digits from index 2 are taken and give 0x200B.
    if (!title.startsWith(QLatin1String("U+")))
        return std::nullopt;
    const qsizetype end = title.indexOf(QLatin1Char(' '));
    bool ok = false;
    // A length of -1 takes the rest of the text, so a bare "U+200B" without a name reads as well.
    const uint value = title.mid(2, end < 0 ? -1 : end - 2).toUInt(&ok, 16);
    // 0x10FFFF is the last Unicode code point. Surrogate values pass, since a "lone_surrogate"
    // refusal has to read back too.
    if (!ok || value > 0x10FFFF)
        return std::nullopt;
    return char32_t(value);
}

// A whole number from 0 to 1e9 out of a JSON member; a missing member, another type, a negative or
// a fraction such as 2.5 gives nothing.
std::optional<qsizetype> count(const AIJSONValue& payload, const char* key)
{
    const AIJSONValue* value = payload.member(QString::fromLatin1(key));
    const std::optional<double> number = value ? value->asNumber() : std::nullopt;
    // The range is tested before the cast, because converting a double that does not fit the
    // integer type is undefined.
    if (!number || *number < 0 || *number > 1e9 || *number != qsizetype(*number))
        return std::nullopt;
    return qsizetype(*number);
}

} // namespace

// Fields that the reason does not use keep their zero defaults; the factories fill in the others
// afterwards.
AICommandTextRefusal::AICommandTextRefusal(Reason reason)
    : AIDeviceScopeError(AIDeviceScopeError::Case::invalidSelection), reason_(reason)
{
}

AICommandTextRefusal AICommandTextRefusal::blank()
{
    return AICommandTextRefusal(Reason::blank);
}

AICommandTextRefusal AICommandTextRefusal::tooLong(qsizetype bytes)
{
    AICommandTextRefusal refusal(Reason::tooLong);
    refusal.bytes_ = bytes;
    return refusal;
}

AICommandTextRefusal AICommandTextRefusal::character(char32_t codePoint, UnicodeCharacterKind kind, qsizetype line,
                                                     qsizetype column)
{
    AICommandTextRefusal refusal(Reason::character);
    refusal.codePoint_ = codePoint;
    refusal.kind_ = kind;
    refusal.line_ = line;
    refusal.column_ = column;
    return refusal;
}

AICommandTextRefusal AICommandTextRefusal::misplacedMark(char32_t mark, qsizetype line, qsizetype column)
{
    // character() is used to fill in the place, then the reason is replaced. The order matters, as
    // character() sets its own reason; `visible` says that the mark is refused for where it
    // stands, not for its kind.
    AICommandTextRefusal refusal = character(mark, UnicodeCharacterKind::visible, line, column);
    refusal.reason_ = Reason::misplacedMark;
    return refusal;
}

AICommandTextRefusal AICommandTextRefusal::stackedMarks(char32_t mark, qsizetype line, qsizetype column)
{
    AICommandTextRefusal refusal = character(mark, UnicodeCharacterKind::visible, line, column);
    refusal.reason_ = Reason::stackedMarks;
    return refusal;
}

AICommandTextRefusal AICommandTextRefusal::undrawable(char32_t codePoint, qsizetype line, qsizetype column)
{
    AICommandTextRefusal refusal = character(codePoint, UnicodeCharacterKind::visible, line, column);
    refusal.reason_ = Reason::undrawable;
    return refusal;
}

AICommandTextRefusal AICommandTextRefusal::secretLike()
{
    return AICommandTextRefusal(Reason::secretLike);
}

std::optional<AICommandTextRefusal> AICommandTextRefusal::firstRefusedCharacter(const QString& command)
{
    qsizetype line = 1;
    qsizetype column = 0;
    // The character the marks that follow stand on (none at a line's
    // start), and how many stand on it so far.
    std::optional<char32_t> base;
    int marks = 0;
    for (qsizetype i = 0; i < command.size();) {
        const QChar unit = command.at(i);
        char32_t c = unit.unicode();
        qsizetype width = 1;
        // A proper pair becomes one code point and counts as one column. An unpaired half stays as
        // it is with width 1, so that unicodeCharacterKind() gets to judge it.
        if (unit.isHighSurrogate() && i + 1 < command.size() && command.at(i + 1).isLowSurrogate()) {
            c = QChar::surrogateToUcs4(unit, command.at(i + 1));
            width = 2;
        }
        // Position and column advance before any check, so each `continue` below moves on and a
        // refusal names the current character counted from 1.
        i += width;
        ++column;
        if (c == U'\n') {
            ++line;
            column = 0;
            // `marks` may keep its old count here: with no base the next mark is refused before
            // the count is read, and a new base sets it to zero.
            base.reset();
            continue;
        }
        // Printable ASCII and tab skip the Unicode lookups. Other ASCII controls, carriage return
        // among them, fall through to the kind check.
        if (c == U'\t' || (c >= 0x20 && c < 0x7F)) {
            base = c;
            marks = 0;
            continue;
        }
        const UnicodeCharacterKind kind = unicodeCharacterKind(c);
        // The kind is checked before the mark rules, so an invisible character is reported by its
        // kind even if it is also a combining mark.
        if (isInvisibleKind(kind))
            return character(c, kind, line, column);
        if (!isCombiningMark(c)) {
            base = c;
            marks = 0;
            continue;
        }
        // A mark never becomes the base itself, so every mark in a run is compared with the same
        // preceding character.
        if (!base || !markFitsBase(c, *base))
            return misplacedMark(c, line, column);
        // Counted before comparing: with a limit of 4, the fourth mark passes and the fifth is the
        // one refused and located.
        if (++marks > kMaximumMarksPerLetter)
            return stackedMarks(c, line, column);
    }
    return std::nullopt;
}

// The %@ places are filled in order, so each argument list must follow its sentence. Texts are
// looked up at the call, which lets a refusal read from an old record speak the current language.
QString AICommandTextRefusal::userMessage() const
{
    switch (reason_) {
    case Reason::blank:
        return localized("命令为空；提案已拒绝，未执行任何命令。");
    case Reason::tooLong:
        // 2048 is part of the sentence while the excess is computed from kMaximumCommandBytes; a
        // new limit means editing this text and the English one in modelMembers().
        return localized("命令有 %@ 字节，比审批卡能容纳的 2048 字节多 %@ 字节；提案已拒绝，未执行任何命令。",
                         {static_cast<long long>(bytes_),
                          static_cast<long long>(bytes_ - AIActionProposalInput::kMaximumCommandBytes)});
    case Reason::secretLike:
        return localized("命令含有像密码、令牌或私钥的内容，不能原样显示供审批；提案已拒绝，未执行任何命令。");
    case Reason::misplacedMark:
        return localized("命令第 %@ 行第 %@ 个字符是附加符号 %@，它不在同一文字的字母之后，会显示成另一个字符；提案已拒绝，未执行任何命令。",
                         {static_cast<long long>(line_), static_cast<long long>(column_),
                          unicodeCharacterTitle(codePoint_)});
    case Reason::stackedMarks:
        return localized("命令第 %@ 行第 %@ 个字符 %@ 让一个字母叠加了超过 %@ 个附加符号，无法在审批卡上如实显示；提案已拒绝，未执行任何命令。",
                         {static_cast<long long>(line_), static_cast<long long>(column_),
                          unicodeCharacterTitle(codePoint_), static_cast<long long>(kMaximumMarksPerLetter)});
    case Reason::undrawable:
        return localized("命令第 %@ 行第 %@ 个字符 %@ 没有字体能显示，在审批卡上只是一个空框；不能批准，未执行任何命令。",
                         {static_cast<long long>(line_), static_cast<long long>(column_),
                          unicodeCharacterTitle(codePoint_)});
    case Reason::character: {
        const KindRow* row = rowOf(kind_);
        // The noun is translated here and not in the table, which is a compile-time constant.
        return localized("命令第 %@ 行第 %@ 个字符是%@ %@，无法在审批卡上如实显示；提案已拒绝，未执行任何命令。",
                         {static_cast<long long>(line_), static_cast<long long>(column_),
                          row ? localized(row->noun) : QString(), unicodeCharacterTitle(codePoint_)});
    }
    }
    return AIDeviceScopeError::userMessage();
}

// The caller adds "error" itself; fromPayload() refuses a payload without it. "detail" is for the
// model to read and is not parsed back.
AIJSONValue::Object AICommandTextRefusal::modelMembers() const
{
    AIJSONValue::Object members;
    members.emplace(QStringLiteral("reason"), AIJSONValue::string(QString::fromLatin1(reasonCode(reason_, kind_))));
    QString detail;
    switch (reason_) {
    case Reason::blank:
        detail = QStringLiteral("The command is blank.");
        break;
    case Reason::tooLong:
        members.emplace(QStringLiteral("bytes"), AIJSONValue::number(double(bytes_)));
        detail = QStringLiteral("The command is %1 bytes in UTF-8, %2 more than the 2048 bytes the approval card "
                                "takes.")
                     .arg(bytes_)
                     .arg(bytes_ - AIActionProposalInput::kMaximumCommandBytes);
        break;
    case Reason::secretLike:
        detail = QStringLiteral("The command holds what looks like a password, token or private key; it would be "
                                "masked, so it cannot be shown for approval as it would run.");
        break;
    case Reason::misplacedMark:
    case Reason::stackedMarks:
    case Reason::undrawable:
        members.emplace(QStringLiteral("character"), AIJSONValue::string(unicodeCharacterTitle(codePoint_)));
        members.emplace(QStringLiteral("line"), AIJSONValue::number(double(line_)));
        members.emplace(QStringLiteral("column"), AIJSONValue::number(double(column_)));
        // The last arg() fills %3 and %4 in one pass, so a percent sign inside either text is not
        // taken for a place. The %1 in the stacked-marks text is filled by its own arg() before it
        // gets here.
        detail = QStringLiteral("Line %1, column %2 of the command is %3, %4.")
                     .arg(line_)
                     .arg(column_)
                     .arg(unicodeCharacterTitle(codePoint_),
                          reason_ == Reason::misplacedMark
                              ? QStringLiteral("a combining mark that does not follow a letter of its own script, so "
                                               "it draws as another character")
                              : reason_ == Reason::stackedMarks
                              ? QStringLiteral("one combining mark more than the %1 one letter may carry, which "
                                               "draw over other text")
                                    .arg(kMaximumMarksPerLetter)
                              : QStringLiteral("a character that no font on the operator's computer draws"));
        break;
    case Reason::character: {
        const KindRow* row = rowOf(kind_);
        members.emplace(QStringLiteral("character"), AIJSONValue::string(unicodeCharacterTitle(codePoint_)));
        members.emplace(QStringLiteral("line"), AIJSONValue::number(double(line_)));
        members.emplace(QStringLiteral("column"), AIJSONValue::number(double(column_)));
        detail = QStringLiteral("Line %1, column %2 of the command is %3 (%4), which cannot be shown for approval "
                                "as the shell reads it.")
                     .arg(line_)
                     .arg(column_)
                     .arg(QString::fromLatin1(row ? row->englishNoun : "a character that cannot be shown"),
                          unicodeCharacterTitle(codePoint_));
        break;
    }
    }
    members.emplace(QStringLiteral("detail"),
                    AIJSONValue::string(detail + QStringLiteral(" Nothing was proposed or run. Propose the command "
                                                                "again without it, using plain ASCII spaces.")));
    return members;
}

// Inverse of modelMembers(): the reason word picks the factory, and members the reason needs for
// its place must all read back, otherwise there is no refusal.
std::optional<AICommandTextRefusal> AICommandTextRefusal::fromPayload(const AIJSONValue& payload)
{
    const AIJSONValue* error = payload.member(QStringLiteral("error"));
    const AIJSONValue* reason = payload.member(QStringLiteral("reason"));
    if (!error || error->asString() != QString::fromLatin1(errorCode) || !reason || !reason->asString())
        return std::nullopt;
    const QString code = *reason->asString();
    if (code == QLatin1String("blank_command"))
        return blank();
    if (code == QLatin1String("secret_in_command"))
        return secretLike();
    if (code == QLatin1String("command_too_long"))
        return tooLong(count(payload, "bytes").value_or(0));
    // Called after a reason word has matched, since the other reasons carry no place. Character,
    // line and column count together: one unreadable member voids all three.
    const auto placed = [&payload]() -> std::optional<std::tuple<char32_t, qsizetype, qsizetype>> {
        const AIJSONValue* title = payload.member(QStringLiteral("character"));
        const std::optional<char32_t> c = title && title->asString() ? codePointOfTitle(*title->asString())
                                                                      : std::nullopt;
        const std::optional<qsizetype> line = count(payload, "line");
        const std::optional<qsizetype> column = count(payload, "column");
        if (!c || !line || !column)
            return std::nullopt;
        return std::tuple{*c, *line, *column};
    };
    // These factories share one signature, which lets a single loop serve them; the words must
    // equal those in reasonCode(). character() also takes a kind and is handled by the table loop
    // below.
    for (const auto& [name, make] : {std::pair{"misplaced_combining_mark", &misplacedMark},
                                     std::pair{"stacked_combining_marks", &stackedMarks},
                                     std::pair{"undrawable_character", &undrawable}}) {
        if (code != QLatin1String(name))
            continue;
        const auto at = placed();
        if (!at)
            return std::nullopt;
        return make(std::get<0>(*at), std::get<1>(*at), std::get<2>(*at));
    }
    for (const KindRow& row : kindRows) {
        if (code != QLatin1String(row.reason))
            continue;
        const auto at = placed();
        if (!at)
            return std::nullopt;
        // The kind comes from the matched row and is not worked out again from the code point, so
        // the saved reason stands even if the Unicode tables change.
        return character(std::get<0>(*at), row.kind, std::get<1>(*at), std::get<2>(*at));
    }
    return std::nullopt;
}

} // namespace tw
