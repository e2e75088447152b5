#pragma once

// The URL opener a loopback sign-in hands pages to, standing in for the
// user's browser: it follows the provider's pages with a cookie jar of its
// own (redirects, and a page's form submitted as it stands, hidden fields
// included), and when a redirect leads to the loopback callback it GETs
// that from the real listener and keeps the answer. Runs on the test's event
// loop; nothing blocks.

#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QSslCertificate>
#include <QUrl>

#include <functional>
#include <optional>

class QNetworkReply;

namespace tw::test {

class StubBrowser : public QObject {
public:
    // `authorities`: the certificate authorities of the provider's TLS front.
    explicit StubBrowser(QList<QSslCertificate> authorities);

    // The opener to give the loopback browser; always takes the URL.
    std::function<bool(const QUrl&)> opener();
    // Drops every cookie: the next page finds no browser session.
    void clearCookies();

    // Every URL requested, in order, the opened one first.
    const QList<QUrl>& visited() const { return visited_; }
    int openCount() const { return openCount_; }
    // The loopback callback's answer once it came.
    std::optional<int> callbackStatus() const { return callbackStatus_; }
    const QByteArray& callbackPage() const { return callbackPage_; }
    // Why the round trip stopped before the callback; empty while none.
    const QString& failure() const { return failure_; }

private:
    void request(const QUrl& url, const QByteArray& method, const QByteArray& form, int hop);
    void answered(QNetworkReply* reply, const QUrl& url, int hop);

    QList<QSslCertificate> authorities_;
    QNetworkAccessManager network_;
    QList<QUrl> visited_;
    int openCount_ = 0;
    std::optional<int> callbackStatus_;
    QByteArray callbackPage_;
    QString failure_;
};

} // namespace tw::test
