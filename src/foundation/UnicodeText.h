#pragma once

// Text measures shared by the records that bound, trim and compare user and
// model texts:
// - a character is a user-perceived character (an extended grapheme cluster),
//   never a byte or a UTF-16 code unit: a flag of two regional indicators or
//   an emoji joined by U+200D counts once;
// - white space means the general categories Zs, Zl and Zp together with
//   U+0009 to U+000D and U+0085;
// - control or format characters are the categories Cc and Cf (tab, line
//   feed, U+00AD, U+200D, the bidirectional controls, ...);
// - texts compare by canonical equivalence: both sides in NFC.
// All functions are pure and may be called from any thread.

#include <QString>
#include <QStringView>

#include <cstddef>

namespace tw {

bool isUnicodeWhiteSpace(char32_t codePoint);
bool isControlOrFormat(char32_t codePoint);

// The number of user-perceived characters.
qsizetype graphemeCount(QStringView text);
// Whether the text has more than `limit` characters; stops counting early.
bool hasMoreGraphemesThan(QStringView text, qsizetype limit);
// The first `count` characters (the whole text when it is not longer; a
// QString that short is shared, not copied).
QString firstGraphemes(QStringView text, qsizetype count);
QString firstGraphemes(const QString& text, qsizetype count);

// The text without white space at either end; inner white space stays. A
// QString with nothing to trim is shared, not copied.
QString trimmedUnicodeWhiteSpace(QStringView text);
QString trimmedUnicodeWhiteSpace(const QString& text);
QStringView trimmedUnicodeWhiteSpaceView(QStringView text);
bool containsControlOrFormat(QStringView text);
bool containsUnicodeWhiteSpace(QStringView text);

// The text's length in UTF-8 bytes.
qsizetype utf8Length(QStringView text);

// Whether every code unit is below U+0080.
bool isAscii(QStringView text);

// Canonical composition (NFC); an ASCII QString is its own form and shared.
QString canonicalForm(QStringView text);
QString canonicalForm(const QString& text);
// Equality under canonical equivalence (a precomposed letter equals its
// decomposed form).
bool canonicallyEqual(QStringView a, QStringView b);
// Canonical order: the NFC forms compared by Unicode scalar values.
int compareCanonically(QStringView a, QStringView b);

} // namespace tw
