/*
 * Walks a sign-in from page to page on the event loop until a loopback address answers or the way
 * ends. The function from opener() clears the last outcome and queues the first page; request()
 * sends one page request, and answered() reads the reply and either records an outcome or calls
 * request() again with a higher hop. A chain ends with callbackStatus_ and callbackPage_ filled or
 * with failure_ set, so a test waits for one of these. Cookies live in network_ and carry over
 * between openings until clearCookies() runs; visited_ and openCount_ keep growing across
 * openings.
 */
#include "support/StubBrowser.h"

#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrlQuery>

namespace tw::test {

namespace {

// The opened page is hop 0 and request() gives up when hop exceeds this, so hops 0 to 20 go out,
// 21 requests at most.
constexpr int maximumHops = 20;

bool isLoopbackCallback(const QUrl& url)
{
    // Port and path are left open, because the listener's port is not known here. The host is
    // compared as text: "localhost" does not match.
    return url.scheme() == QLatin1String("http") && url.host() == QLatin1String("127.0.0.1");
}

QString attribute(const QString& tag, const QString& name)
{
    // Finds double-quoted values only; a missing attribute gives an empty string. The name goes
    // into the pattern unescaped, so pass plain words.
    const QRegularExpression pattern(QStringLiteral("\\b%1\\s*=\\s*\"([^\"]*)\"").arg(name),
                                     QRegularExpression::CaseInsensitiveOption);
    const auto match = pattern.match(tag);
    if (!match.hasMatch())
        return {};
    QString value = match.captured(1);
    value.replace(QLatin1String("&amp;"), QLatin1String("&"));
    value.replace(QLatin1String("&quot;"), QLatin1String("\""));
    return value;
}

} // namespace

StubBrowser::StubBrowser(QList<QSslCertificate> authorities) : authorities_(std::move(authorities))
{
    // With Qt following redirects itself, the pages between would never reach answered(), visited_
    // or the hop count.
    network_.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    network_.setCookieJar(new QNetworkCookieJar(&network_));
}

std::function<bool(const QUrl&)> StubBrowser::opener()
{
    // Captures this, so the function must not be called after the StubBrowser is gone.
    return [this](const QUrl& url) {
        ++openCount_;
        callbackStatus_.reset();
        callbackPage_.clear();
        failure_.clear();
        // As a browser would: the page loads after the opener returned.
        QTimer::singleShot(0, this, [this, url] { request(url, "GET", {}, 0); });
        return true;
    };
}

void StubBrowser::clearCookies()
{
    // The manager owns its jar and deletes the old one when a new one is set.
    network_.setCookieJar(new QNetworkCookieJar(&network_));
}

void StubBrowser::request(const QUrl& url, const QByteArray& method, const QByteArray& form, int hop)
{
    if (hop > maximumHops) {
        failure_ = QStringLiteral("more than %1 pages without reaching the callback").arg(maximumHops);
        return;
    }
    visited_.append(url);
    QNetworkRequest request(url);
    if (url.scheme() == QLatin1String("https")) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        // Adds to the default authorities instead of replacing them.
        tls.addCaCertificates(authorities_);
        request.setSslConfiguration(tls);
    }
    QNetworkReply* reply = nullptr;
    if (method == "POST") {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
        reply = network_.post(request, form);
    } else {
        reply = network_.get(request);
    }
    connect(reply, &QNetworkReply::finished, this, [this, reply, url, hop] { answered(reply, url, hop); });
}

void StubBrowser::answered(QNetworkReply* reply, const QUrl& url, int hop)
{
    reply->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray body = reply->readAll();
    // Tested before the status, so an error answer from the listener also counts as the callback's
    // answer and leaves failure_ empty.
    if (isLoopbackCallback(url)) {
        callbackStatus_ = status;
        callbackPage_ = body;
        return;
    }
    // Without an HTTP answer the status attribute is unset and reads as 0.
    if (status == 0) {
        failure_ = QStringLiteral("%1: %2").arg(url.toString(), reply->errorString());
        return;
    }
    if (status >= 300 && status < 400) {
        const QUrl next = url.resolved(QUrl(QString::fromUtf8(reply->rawHeader("Location"))));
        request(next, "GET", {}, hop + 1);
        return;
    }
    const QString page = QString::fromUtf8(body);
    const QRegularExpression formPattern(QStringLiteral("<form\\b[^>]*>(.*?)</form>"),
                                         QRegularExpression::CaseInsensitiveOption |
                                             QRegularExpression::DotMatchesEverythingOption);
    const auto formMatch = formPattern.match(page);
    if (status != 200 || !formMatch.hasMatch()) {
        failure_ = QStringLiteral("%1 answered %2 without a way on: %3")
                       .arg(url.toString())
                       .arg(status)
                       .arg(page.left(300));
        return;
    }
    // Cuts the match at its first '>', which leaves the opening tag, so attributes of the inputs
    // inside cannot be mistaken for the form's.
    const QString formTag = formMatch.captured(0).section(QLatin1Char('>'), 0, 0);
    // A form without an action resolves to the page's own URL.
    const QUrl action = url.resolved(QUrl(attribute(formTag, QStringLiteral("action"))));
    const bool post = attribute(formTag, QStringLiteral("method")).compare(QLatin1String("post"), Qt::CaseInsensitive) == 0;
    QUrlQuery fields;
    const QRegularExpression inputPattern(QStringLiteral("<input\\b[^>]*>"), QRegularExpression::CaseInsensitiveOption);
    for (auto it = inputPattern.globalMatch(formMatch.captured(1)); it.hasNext();) {
        const QString input = it.next().captured(0);
        if (attribute(input, QStringLiteral("type")).compare(QLatin1String("hidden"), Qt::CaseInsensitive) != 0)
            continue;
        // Encoded beforehand because QUrlQuery leaves '+' and '%' as they are: "a+b&c" has to
        // travel as "a%2Bb%26c".
        fields.addQueryItem(QString::fromUtf8(QUrl::toPercentEncoding(attribute(input, QStringLiteral("name")))),
                            QString::fromUtf8(QUrl::toPercentEncoding(attribute(input, QStringLiteral("value")))));
    }
    const QByteArray encoded = fields.query(QUrl::FullyEncoded).toUtf8();
    if (post) {
        request(action, "POST", encoded, hop + 1);
    } else {
        QUrl target = action;
        // Replaces a query the action already had, as browsers do for GET forms.
        target.setQuery(QString::fromUtf8(encoded));
        request(target, "GET", {}, hop + 1);
    }
}

} // namespace tw::test
