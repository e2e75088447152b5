#include "pve/views/PVEConsoleWebEngine.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include <unistd.h>

namespace tw {

namespace {

QByteArray mimeTypeFor(const QString& path)
{
    if (path.endsWith(QLatin1String(".html")))
        return "text/html";
    if (path.endsWith(QLatin1String(".js")))
        return "text/javascript";
    if (path.endsWith(QLatin1String(".css")))
        return "text/css";
    if (path.endsWith(QLatin1String(".svg")))
        return "image/svg+xml";
    if (path.endsWith(QLatin1String(".png")))
        return "image/png";
    return "application/octet-stream";
}

void prepareWebEngine()
{
    // The sandbox cannot run as root; the engine refuses to start there.
    if (::geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    registerPVEConsoleScheme();
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(prepareWebEngine)

void registerPVEConsoleScheme()
{
    static bool registered = false;
    if (registered)
        return;
    registered = true;
    QWebEngineUrlScheme scheme(pveConsoleScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    // Secure and CORS-enabled so that the page may load its module scripts;
    // no local (file) access.
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

void PVEConsoleSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job)
{
    if (job->requestMethod() != "GET") {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    const auto path = pveConsoleResourcePath(job->requestUrl());
    if (!path) {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    QFile file(*path);
    if (!file.open(QIODevice::ReadOnly)) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    auto* buffer = new QBuffer(job);
    buffer->setData(file.readAll());
    buffer->open(QIODevice::ReadOnly);
    job->reply(mimeTypeFor(*path), buffer);
}

bool PVEConsoleResourceOnlyFilter::allows(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String(pveConsoleScheme))
        return pveConsoleResourcePath(url).has_value();
    // The canvas's pictures and an empty frame never reach the network.
    return scheme == QLatin1String("data") || scheme == QLatin1String("blob")
        || url.toString() == QLatin1String("about:blank");
}

void PVEConsoleResourceOnlyFilter::interceptRequest(QWebEngineUrlRequestInfo& info)
{
    if (!allows(info.requestUrl()))
        info.block(true);
}

QWebEngineProfile* makePVEConsoleProfile(QObject* parent, bool consoleResources)
{
    // A profile without a storage name is off the record.
    auto* profile = new QWebEngineProfile(parent);
    profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    profile->setSpellCheckEnabled(false);
    QObject::connect(profile, &QWebEngineProfile::downloadRequested, profile,
                     [](QWebEngineDownloadRequest* download) { download->cancel(); });
    if (consoleResources) {
        profile->installUrlSchemeHandler(pveConsoleScheme, new PVEConsoleSchemeHandler(profile));
        profile->setUrlRequestInterceptor(new PVEConsoleResourceOnlyFilter(profile));
    }
    return profile;
}

} // namespace tw
