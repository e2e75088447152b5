#include "ai/chat/AIReplyLinks.h"

namespace tw::AIReplyLinks {

QUrl parse(const QString& target)
{
    return QUrl(target.trimmed(), QUrl::TolerantMode);
}

bool isOpenable(const QUrl& url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

QString confirmationText(const QUrl& url)
{
    return QString::fromLatin1(url.toEncoded(QUrl::FullyEncoded));
}

} // namespace tw::AIReplyLinks
