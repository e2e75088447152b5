// The sign-in's loopback redirect as any local program or web page may send
// it: a request target, made into the URL the listener hands the waiting
// flow. Input: the attempt's state, a line break, its issuer, a line break,
// then the request target.
//
// A target the flow accepts lies on the callback URL (scheme, host, port,
// encoded path; no user, password or fragment) and carries, read as a
// query's items are read anywhere else, exactly one "state" equal to the
// attempt's and at most one "iss", equal to the issuer; every such target
// is accepted; the completion runs once, with that URL, and the flow then
// refuses every other as consumed.

#include "cloud/CloudError.h"
#include "cloud/LoopbackRedirectListener.h"

#include "FuzzCheck.h"

#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace tw;

namespace {

// What the attempt's own redirect is, by the query reader everyone else uses.
bool isTheRedirect(const QUrl& url, const QUrl& expected, const OIDCRedirectMatch& match)
{
    if (!url.isValid() || url.scheme() != expected.scheme() || url.host() != expected.host() ||
        url.port() != expected.port() || url.path(QUrl::FullyEncoded) != expected.path(QUrl::FullyEncoded) ||
        !url.userInfo().isEmpty() || url.hasFragment() || !url.hasQuery() || match.state.isEmpty())
        return false;
    const QUrlQuery query(url);
    const QStringList states = query.allQueryItemValues(QStringLiteral("state"), QUrl::FullyDecoded);
    const QStringList issuers = query.allQueryItemValues(QStringLiteral("iss"), QUrl::FullyDecoded);
    return states == QStringList{match.state} && (issuers.isEmpty() || issuers == QStringList{match.issuer});
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const qsizetype first = bytes.indexOf('\n');
    const qsizetype second = first < 0 ? -1 : bytes.indexOf('\n', first + 1);
    if (second < 0)
        return 0;
    const OIDCRedirectMatch match{QString::fromUtf8(bytes.left(first)),
                                  QString::fromUtf8(bytes.mid(first + 1, second - first - 1))};
    const QByteArray target = bytes.mid(second + 1);
    // As the listener makes it from the request line: the target must be a
    // path, and a space would have split the line.
    if (!target.startsWith('/') || target.contains(' ') || target.contains('\r') || target.contains('\n'))
        return 0;

    const QUrl expected(QStringLiteral("http://127.0.0.1:49152/callback"));
    const QUrl url(QStringLiteral("http://127.0.0.1:49152") + QString::fromLatin1(target), QUrl::StrictMode);

    int completions = 0;
    std::optional<QUrl> delivered;
    RawLoopbackFlow flow(expected, match, [&](RawLoopbackFlow::Result result) {
        ++completions;
        if (const auto* arrived = std::get_if<QUrl>(&result))
            delivered = *arrived;
    });
    const std::optional<CloudError> refused = flow.resume(url);
    check(refused.has_value() != isTheRedirect(url, expected, match));
    if (refused) {
        check(*refused == CloudError::invalidCallback());
        check(completions == 0);
        return 0;
    }
    check(completions == 1 && delivered == url);
    check(flow.resume(url) == CloudError::callbackConsumed());
    flow.fail();
    check(completions == 1);
    return 0;
}
