/*
 * Reads the scheme, host and user part from a URL's own characters and joins request paths onto a
 * base. The readers of written parts search for delimiters without validating the text, and
 * splitAbsoluteURL is the function here that rejects malformed input.
 */
#include "cloud/CloudURLText.h"

namespace tw {

std::optional<QUrl> splitAbsoluteURL(const QString& text)
{
    // StrictMode makes malformed text invalid, where QUrl's default tolerant parsing would repair
    // some of it.
    const QUrl url(text, QUrl::StrictMode);
    if (text.isEmpty() || !url.isValid() || url.isRelative())
        return std::nullopt;
    return url;
}

QString writtenURLScheme(const QString& text)
{
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    return colon < 0 ? QString() : text.left(colon);
}

QString writtenURLHost(const QString& text)
{
    const qsizetype start = text.indexOf(QLatin1String("//"));
    if (start < 0)
        return {};
    qsizetype begin = start + 2;
    // A user part ends at the last "@" of the authority.
    qsizetype authorityEnd = begin;
    while (authorityEnd < text.size() && !QStringLiteral("/?#").contains(text[authorityEnd]))
        ++authorityEnd;
    const qsizetype at = text.lastIndexOf(QLatin1Char('@'), authorityEnd - 1);
    if (at >= begin)
        begin = at + 1;
    if (begin < text.size() && text[begin] == QLatin1Char('[')) {
        const qsizetype close = text.indexOf(QLatin1Char(']'), begin);
        return close < 0 ? QString() : text.mid(begin, close - begin + 1);
    }
    qsizetype end = begin;
    while (end < text.size() && !QStringLiteral(":/?#").contains(text[end]))
        ++end;
    return text.mid(begin, end - begin);
}

bool hasURLUserPasswordQueryOrFragment(const QUrl& url, const QString& text)
{
    const qsizetype authorityStart = text.indexOf(QLatin1String("//"));
    bool hasAt = false;
    if (authorityStart >= 0) {
        qsizetype end = authorityStart + 2;
        while (end < text.size() && !QStringLiteral("/?#").contains(text[end]))
            ++end;
        hasAt = text.mid(authorityStart + 2, end - authorityStart - 2).contains(QLatin1Char('@'));
    }
    return hasAt || !url.userName().isEmpty() || !url.password().isEmpty() || url.hasQuery() || url.hasFragment();
}

QUrl appendingURLPathComponent(const QUrl& base, const QString& component)
{
    QUrl url = base;
    QString path = base.path(QUrl::FullyEncoded);
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    // Both halves are already percent-encoded; decoded mode would escape their "%" again. "/api"
    // plus "v1/x" gives "/api/v1/x".
    url.setPath(path + component, QUrl::StrictMode);
    return url;
}

} // namespace tw
