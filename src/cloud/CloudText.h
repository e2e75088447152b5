#pragma once

// The lookup of the account code's own user texts (the error messages, the
// fallback name of an account, the notices of the account service). Each
// text is written in Simplified Chinese; that text is its key and its
// Simplified Chinese value. The language follows the "language" setting on
// every lookup, so a change applies to the next text shown:
// - a stored choice that is exactly a supported code is used;
// - otherwise ("system", absent, or anything else) the desktop's preferred
//   languages are walked in order and the first that is exactly a supported
//   code wins ("fr-CA" is not "fr"). A Chinese tag counts by its script, as
//   the translations are kept by script: "zh-CN", "zh_CN", "zh-Hans-CN" and
//   "zh" are "zh-Hans"; "zh-TW", "zh-HK", "zh-MO" and "zh-Hant-*" are
//   "zh-Hant";
// - when none is, "en".
// A language without a translation table of its own shows the source texts.
// Keys written at a call site go through TW_TEXT() so that the translation
// check sees them. Any thread.

#include "foundation/AppLanguage.h"

#include <QString>
#include <QStringList>

#include <initializer_list>

namespace tw {

// The language code the account texts are looked up in now.
QString cloudTextLanguageCode();

// The code a preferred-language tag stands for under the rule above; none
// when it is not exactly a supported code.
std::optional<QString> cloudTextLanguageOfTag(const QString& tag);

QString cloudLocalized(const QString& key);
QString cloudLocalized(const char* key);
// The looked-up pattern with its placeholders filled ("%lld", "%@", ...).
QString cloudLocalized(const char* key, std::initializer_list<FormatArgument> arguments);

} // namespace tw
