#pragma once

// Why a proposed command's text was refused before anything was proposed:
// blank, too long, a character that cannot be shown for approval as it is
// (by Unicode's tables: default-ignorable, a bidirectional or other format
// control, a control other than tab and line feed, private use, a lone
// surrogate, unassigned) named by code point, name, line and column, a
// combining mark that does not stand on a letter of its own script or is
// stacked beyond kMaximumMarksPerLetter on one letter (either draws as
// something else), a character no font of the card draws (told by the card,
// which knows its fonts), or something the redaction rules would mask. It is the proposal input's
// invalidSelection, so whoever handles that still does; the user is told
// the real reason (userMessage) and the model gets it back as the tool
// call's result (modelMembers), both rebuilt from the members alone, so a
// saved tool record says it again in the language of the day.

#include "ai/scope/AIDeviceScopeError.h"
#include "foundation/AIJSONValue.h"
#include "foundation/UnicodeCharacters.h"

#include <QString>

#include <optional>

namespace tw {

class AICommandTextRefusal : public AIDeviceScopeError {
public:
    enum class Reason { blank, tooLong, character, misplacedMark, stackedMarks, undrawable, secretLike };

    // The combining marks one letter may carry (Vietnamese stacks two,
    // pointed Hebrew and Tibetan up to four); more draw over the next line.
    static constexpr int kMaximumMarksPerLetter = 4;

    // The code the model's result carries in "error".
    static constexpr const char* errorCode = "command_text_refused";

    static AICommandTextRefusal blank();
    static AICommandTextRefusal tooLong(qsizetype bytes);
    // `line` and `column` count from 1, the column in code points.
    static AICommandTextRefusal character(char32_t codePoint, UnicodeCharacterKind kind, qsizetype line,
                                          qsizetype column);
    // A combining mark after something that is not a letter of its script
    // (a blank, punctuation, a digit, the start of a line).
    static AICommandTextRefusal misplacedMark(char32_t mark, qsizetype line, qsizetype column);
    // The mark that goes beyond kMaximumMarksPerLetter on one letter.
    static AICommandTextRefusal stackedMarks(char32_t mark, qsizetype line, qsizetype column);
    // A character that no font of the fallback chain draws.
    static AICommandTextRefusal undrawable(char32_t codePoint, qsizetype line, qsizetype column);
    static AICommandTextRefusal secretLike();

    // The first character of `command` that may not stand in a proposed
    // command (tab and line feed may), if any: one that cannot be seen, or a
    // mark out of place or stacked too high.
    static std::optional<AICommandTextRefusal> firstRefusedCharacter(const QString& command);

    Reason reason() const { return reason_; }
    char32_t codePoint() const { return codePoint_; }
    UnicodeCharacterKind characterKind() const { return kind_; }
    qsizetype line() const { return line_; }
    qsizetype column() const { return column_; }
    qsizetype bytes() const { return bytes_; }

    QString userMessage() const override;
    // The members of the model's result beside "error": "reason" (a fixed
    // snake_case word), for a character "character" ("U+200B ZERO WIDTH
    // SPACE"), "line" and "column", for a long command "bytes", and
    // "detail", a fixed English sentence. A mark or an undrawable character
    // is told like a character, with its own reason.
    AIJSONValue::Object modelMembers() const;
    // The refusal a result payload describes, when its "error" is this
    // one's code and its members read back.
    static std::optional<AICommandTextRefusal> fromPayload(const AIJSONValue& payload);

private:
    explicit AICommandTextRefusal(Reason reason);

    Reason reason_;
    char32_t codePoint_ = 0;
    UnicodeCharacterKind kind_ = UnicodeCharacterKind::visible;
    qsizetype line_ = 0;
    qsizetype column_ = 0;
    qsizetype bytes_ = 0;
};

} // namespace tw
