#pragma once

// The web engine of the consoles: off-the-record profiles (cookies, caches
// and storage live in memory and end with the profile), downloads refused,
// and the program's own URL scheme "tarnwick-console" that serves the direct
// console page and the noVNC client from the compiled-in resources under
// ":/RemoteDesktopResources" (no file:// access). The scheme is registered
// when the application object is made, before any web engine class exists;
// as root the engine's sandbox is switched off (tests and CI run as root).

#include "pve/PVENoVNCWebViewPolicy.h"

#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlSchemeHandler>

class QWebEngineProfile;

namespace tw {

// Registers the scheme with the engine; the application's start does it.
void registerPVEConsoleScheme();

class PVEConsoleSchemeHandler : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob* job) override;
};

// Lets a page of the direct console load only the console's own resources:
// every request of another scheme (http, https, ws, file, ...) is blocked,
// so the engine opens no network connection for it.
class PVEConsoleResourceOnlyFilter : public QWebEngineUrlRequestInterceptor {
    Q_OBJECT
public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
    void interceptRequest(QWebEngineUrlRequestInfo& info) override;
    static bool allows(const QUrl& url);
};

// A new off-the-record profile with downloads refused. With
// `consoleResources` it serves the console scheme and loads nothing else.
QWebEngineProfile* makePVEConsoleProfile(QObject* parent, bool consoleResources);

} // namespace tw
