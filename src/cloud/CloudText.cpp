/*
 * Picks the language for the account texts and looks each text up in it. Every lookup works the
 * language out afresh: a supported stored choice first, then the first preferred tag that maps to
 * a supported code, then English. The other overloads end in the QString one, so a text without a
 * translation comes back as its key through each of them.
 */
#include "cloud/CloudText.h"

#include <vector>

namespace tw {

namespace {

const QString kSystemChoice = QStringLiteral("system");

bool isSupported(const QString& code)
{
    return supportedAppLanguageCodes().contains(code);
}

} // namespace

std::optional<QString> cloudTextLanguageOfTag(const QString& tag)
{
    QString text = tag;
    text.replace(u'_', u'-');
    // "zh_CN.UTF-8" and "de_DE@euro" name their language before the dot or
    // the "@".
    text = text.section(u'.', 0, 0).section(u'@', 0, 0);
    if (isSupported(text))
        return text;
    const QStringList parts = text.split(u'-');
    if (parts.first() != u"zh")
        return std::nullopt;
    // The script is searched through all subtags before any region counts: "zh-Hans-HK" gives
    // "zh-Hans", although HK alone would give "zh-Hant".
    for (const QString& part : parts.mid(1)) {
        if (part == u"Hans")
            return QStringLiteral("zh-Hans");
        if (part == u"Hant")
            return QStringLiteral("zh-Hant");
    }
    for (const QString& part : parts.mid(1)) {
        if (part == u"TW" || part == u"HK" || part == u"MO")
            return QStringLiteral("zh-Hant");
    }
    return QStringLiteral("zh-Hans");
}

QString cloudTextLanguageCode()
{
    const QString choice = storedAppLanguageChoice().value_or(kSystemChoice);
    if (choice != kSystemChoice && isSupported(choice))
        return choice;
    for (const QString& tag : systemPreferredLanguages()) {
        if (const auto code = cloudTextLanguageOfTag(tag))
            return *code;
    }
    return QStringLiteral("en");
}

QString cloudLocalized(const QString& key)
{
    return localizationBundle(cloudTextLanguageCode()).translation(key).value_or(key);
}

QString cloudLocalized(const char* key)
{
    return cloudLocalized(QString::fromUtf8(key));
}

// Placeholders are filled only after the lookup, so the key must still hold them unfilled.
QString cloudLocalized(const char* key, std::initializer_list<FormatArgument> arguments)
{
    return formatPlaceholders(cloudLocalized(QString::fromUtf8(key)), std::vector<FormatArgument>(arguments));
}

} // namespace tw
