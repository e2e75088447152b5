#pragma once

// What a character is by Unicode's own tables (ICU's properties, names and
// confusable data), for the places where a person must see exactly what a
// text holds before it acts on it:
// - its kind: visible, white space, a filler (a letter or symbol Unicode
//   names a filler or blank, which draws nothing or next to nothing), or one
//   of the kinds that cannot be seen at all (a default-ignorable code point,
//   a bidirectional control, another format character, a control character,
//   private use, a lone surrogate, an unassigned code point);
// - its name as the Unicode character database writes it
//   ("U+0456 CYRILLIC SMALL LETTER BYELORUSSIAN-UKRAINIAN I");
// - the words of a text that can pass for something they are not: a word
//   whose scripts go beyond one script or Latin with Han, Kana or Hangul
//   (Chinese, Japanese and Korean names pass), a word that reads as an ASCII
//   word although it is not one (its confusable skeleton is an ASCII word's),
//   digits of more than one numbering system, or stacked or hidden marks.
//   Words are the runs between white space and ASCII punctuation; a word of
//   ASCII alone is never suspect.
// - what a character passes for in ASCII (its compatibility form or its
//   confusable skeleton), whether it is a letter of the East Asian scripts
//   and whether a combining mark may stand on the character before it.
// All functions are pure and may be called from any thread.

#include <QString>
#include <QStringView>

#include <vector>

namespace tw {

enum class UnicodeCharacterKind {
    visible,
    // White_Space: blanks, tabs, line breaks, no-break and ideographic
    // spaces, the line and paragraph separators.
    whiteSpace,
    filler,
    // Default_Ignorable_Code_Point not of a kind below (variation
    // selectors, U+034F, U+17B4, U+180B, the Hangul fillers, ...).
    defaultIgnorable,
    // Bidi_Control (U+061C, U+200E, U+200F, U+202A–U+202E, U+2066–U+2069).
    bidiControl,
    // The rest of the general category Cf (U+00AD, U+200B, U+2060, ...).
    format,
    // Cc: C0 and C1 controls, tab and line feed included.
    control,
    privateUse,
    surrogate,
    // Cn: not assigned in this Unicode version, noncharacters included.
    unassigned,
};

UnicodeCharacterKind unicodeCharacterKind(char32_t codePoint);
// Whether a character of this kind draws nothing a reader can see
// (every kind from defaultIgnorable on).
bool isInvisibleKind(UnicodeCharacterKind kind);

// "U+00A0", at least four upper-case hex digits.
QString unicodeCodePointText(char32_t codePoint);
// The character's name, else its corrected alias, else the database's
// label ("<control-000D>", "<unassigned-0378>").
QString unicodeCharacterName(char32_t codePoint);
// "U+0456 CYRILLIC SMALL LETTER BYELORUSSIAN-UKRAINIAN I".
QString unicodeCharacterTitle(char32_t codePoint);

// The printable ASCII an ASCII reader takes the character for: its NFKC
// form ("；" U+FF1B gives ";", "ｒ" gives "r", U+00A0 gives " "), else its
// confusable skeleton spelled in ASCII ("і" U+0456 gives "i"); empty when
// neither is printable ASCII, and for printable ASCII itself.
QString unicodeAsciiLookalike(char32_t codePoint);

// A letter (general category L) of Han, Hiragana, Katakana or Hangul: every
// script it is used with is one of these (the prolonged sound mark U+30FC
// counts, the ideographic comma does not).
bool isEastAsianLetter(char32_t codePoint);

// A combining mark (general category Mn, Mc or Me).
bool isCombiningMark(char32_t codePoint);
// Whether a combining mark draws on `base` as a mark of its own script: the
// base is a letter, and the mark is one of every script (Inherited or
// Common) or shares a script with the base. A mark on a blank, a digit or
// punctuation draws as a character of its own (U+0338 after a blank reads
// as "/").
bool markFitsBase(char32_t mark, char32_t base);

struct UnicodeSuspectWord {
    enum Reason : unsigned {
        // Scripts beyond one script or Latin with Han, Kana or Hangul.
        mixedScripts = 1u << 0,
        // Reads as an ASCII word; it is not one.
        asciiLookalike = 1u << 1,
        // Digits of more than one numbering system.
        mixedNumbers = 1u << 2,
        // Marks stacked or hidden over another character.
        hiddenMarks = 1u << 3,
    };
    // UTF-16 offsets in the text.
    qsizetype start = 0;
    qsizetype length = 0;
    unsigned reasons = 0;
    // The characters that make it suspect, each once, in the order they
    // first appear.
    std::vector<char32_t> suspects;
};

// The suspect words of a text, in order.
std::vector<UnicodeSuspectWord> unicodeSuspectWords(QStringView text);

// Loads what the functions above read of ICU's data (the character names,
// properties, the NFKC and confusable data, the spoof checker and its ASCII
// skeletons), which the first text they look at would otherwise wait for:
// for a worker at start-up, ahead of the first command a person checks.
void loadUnicodeCharacterData();

} // namespace tw
