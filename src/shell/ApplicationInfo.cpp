#include "shell/ApplicationInfo.h"

// The values come from the build (compile definitions of this file only, so
// that a new build number recompiles nothing else).

namespace tw {

namespace {

[[maybe_unused]] std::optional<QString> defined(const char* value)
{
    if (!value)
        return std::nullopt;
    return QString::fromUtf8(value);
}

[[maybe_unused]] std::optional<QString> nonEmpty(const char* value)
{
    std::optional<QString> text = defined(value);
    if (text && text->isEmpty())
        return std::nullopt;
    return text;
}

} // namespace

ApplicationInfo ApplicationInfo::current()
{
    ApplicationInfo info;
#ifdef TARNWICK_VERSION
    info.version = nonEmpty(TARNWICK_VERSION);
#endif
#ifdef TARNWICK_BUILD_NUMBER
    info.buildNumber = nonEmpty(TARNWICK_BUILD_NUMBER);
#endif
#ifdef TARNWICK_RELEASE_CHANNEL
    info.releaseChannel = defined(TARNWICK_RELEASE_CHANNEL);
#endif
#ifdef TARNWICK_WEBSITE
    info.website = QUrl(QString::fromUtf8(TARNWICK_WEBSITE));
#endif
#ifdef TARNWICK_SUPPORT_EMAIL
    info.supportEmail = QString::fromUtf8(TARNWICK_SUPPORT_EMAIL);
#endif
    return info;
}

} // namespace tw
