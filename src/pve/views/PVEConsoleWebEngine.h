#pragma once

// The web engine of the consoles: off-the-record profiles (cookies, caches
// and storage live in memory and end with the profile), downloads refused,
// and the program's own URL scheme "tarnwick-console" that serves the direct
// console page and the noVNC client from the compiled-in resources under
// ":/RemoteDesktopResources" (no file:// access). The scheme is registered
// when the application object is made, before any web engine class exists;
// as root the engine's sandbox is switched off (tests and CI run as root).
//
// The engine draws through an OpenGL context shared with the windows', which
// it would make itself as the application object is made, loading the
// OpenGL driver (under Mesa's software renderer some 55 MB and a render
// thread per processor) for consoles that most runs never open. The views
// library keeps that place taken while the application object is made and
// leaves the context unmade; it is made when a console first needs it: on
// a worker as a console window opens (preparePVEConsoleGraphics), or, for a
// console made before that, on the calling thread when its profile is made
// (ensurePVEConsoleGraphics).

#include "pve/PVENoVNCWebViewPolicy.h"

#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlSchemeHandler>

#include <functional>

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

// Whether the consoles' shared OpenGL context is made (UI thread).
bool pveConsoleGraphicsReady();
// Makes the shared context on a worker (where the platform makes contexts
// off the UI thread; on the UI thread's next turn otherwise) unless it is
// made or under way, and runs `ready` on the UI thread once it is, unless
// `context` is gone by then; at once when it is made already.
void preparePVEConsoleGraphics(QObject* context, std::function<void()> ready);
// Makes the shared context now unless it is made: takes the worker's when
// one is under way, else makes it on the calling (UI) thread.
void ensurePVEConsoleGraphics();

// A new off-the-record profile with downloads refused, after the shared
// context (ensurePVEConsoleGraphics). With
// `consoleResources` it serves the console scheme and loads nothing else.
QWebEngineProfile* makePVEConsoleProfile(QObject* parent, bool consoleResources);

} // namespace tw
