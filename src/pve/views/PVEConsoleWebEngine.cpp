#include "pve/views/PVEConsoleWebEngine.h"

#include "foundation/Async.h"

#include <QBuffer>
#include <QFile>
#include <QFuture>
#include <QGuiApplication>
#include <QOpenGLContext>
#include <QPointer>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>
#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include <unistd.h>

#include <vector>

// Qt's global share context, as the web engine itself reaches it.
QT_BEGIN_NAMESPACE
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext* context);
Q_GUI_EXPORT QOpenGLContext* qt_gl_global_share_context();
QT_END_NAMESPACE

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

// The consoles' shared OpenGL context. UI thread only, but for the worker
// that makes the context and hands it over.
struct ConsoleGraphics {
    // Holds the share context's place while the application object is made,
    // so that the web engine's own start-up makes none; never made itself.
    QOpenGLContext* placeholder = nullptr;
    QOpenGLContext* context = nullptr; // the made one, once taken over
    QFuture<QOpenGLContext*> making;   // under way on a worker
    bool makingOnNextTurn = false;
    std::vector<std::pair<QPointer<QObject>, std::function<void()>>> waiters;
};

ConsoleGraphics& consoleGraphics()
{
    static ConsoleGraphics graphics;
    return graphics;
}

// Before the application object exists (a constructor of this library):
// the web engine's start-up routine, run as the application object is
// made, leaves a share context already set alone.
void holdShareContextPlace()
{
    ConsoleGraphics& graphics = consoleGraphics();
    if (qt_gl_global_share_context())
        return;
    graphics.placeholder = new QOpenGLContext;
    qt_gl_set_global_share_context(graphics.placeholder);
    // What the engine would set with its context (the OpenGL widgets share
    // with the global context only under it); Qt takes it only before the
    // application object, and makes no context for it over one already set.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

// Frees the place again, so that the share context stays unset until a
// console makes it.
void releaseShareContextPlace()
{
    ConsoleGraphics& graphics = consoleGraphics();
    if (!graphics.placeholder)
        return;
    if (qt_gl_global_share_context() == graphics.placeholder)
        qt_gl_set_global_share_context(nullptr);
    delete std::exchange(graphics.placeholder, nullptr);
}

// As the application object is made: Qt runs the start-up routines added
// last first, so the web engine's runs after this one; the place is freed
// on the event loop's first turn.
void releaseShareContextPlaceLater()
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), [] { releaseShareContextPlace(); }, Qt::QueuedConnection);
}

QOpenGLContext* makeShareContext(QScreen* screen)
{
    auto* context = new QOpenGLContext;
    context->setFormat(QSurfaceFormat::defaultFormat());
    context->setScreen(screen);
    context->create();
    return context;
}

void dropShareContext()
{
    ConsoleGraphics& graphics = consoleGraphics();
    if (qt_gl_global_share_context() == graphics.context)
        qt_gl_set_global_share_context(nullptr);
    delete std::exchange(graphics.context, nullptr);
}

// Sets the made context as the global share context (as the web engine
// would have, a context that failed to be made included: the engine then
// draws without one) and runs the waiters. The first context taken wins.
void takeShareContext(QOpenGLContext* context)
{
    ConsoleGraphics& graphics = consoleGraphics();
    if (graphics.context) {
        if (context != graphics.context)
            delete context;
        return;
    }
    graphics.making = {};
    releaseShareContextPlace();
    graphics.context = context;
    qt_gl_set_global_share_context(context);
    qAddPostRoutine(dropShareContext);
    for (auto& [receiver, ready] : std::exchange(graphics.waiters, {})) {
        if (receiver)
            ready();
    }
}

} // namespace

Q_CONSTRUCTOR_FUNCTION(holdShareContextPlace)
Q_COREAPP_STARTUP_FUNCTION(releaseShareContextPlaceLater)
Q_COREAPP_STARTUP_FUNCTION(prepareWebEngine)

bool pveConsoleGraphicsReady()
{
    return consoleGraphics().context != nullptr;
}

void preparePVEConsoleGraphics(QObject* context, std::function<void()> ready)
{
    ConsoleGraphics& graphics = consoleGraphics();
    if (graphics.context) {
        ready();
        return;
    }
    graphics.waiters.emplace_back(context, std::move(ready));
    if (graphics.making.isValid() || graphics.makingOnNextTurn)
        return;
    QScreen* screen = QGuiApplication::primaryScreen();
    if (QOpenGLContext::supportsThreadedOpenGL()) {
        // Made on a worker (loading the driver takes tens of milliseconds
        // and more) and moved to the UI thread, where the engine uses it.
        QThread* uiThread = qApp->thread();
        graphics.making = QtConcurrent::run(workerPool(), [screen, uiThread] {
            QOpenGLContext* made = makeShareContext(screen);
            made->moveToThread(uiThread);
            return made;
        });
        graphics.making.then(qApp, [](QOpenGLContext* made) { takeShareContext(made); });
        return;
    }
    graphics.makingOnNextTurn = true;
    QMetaObject::invokeMethod(
        qApp,
        [] {
            consoleGraphics().makingOnNextTurn = false;
            ensurePVEConsoleGraphics();
        },
        Qt::QueuedConnection);
}

void ensurePVEConsoleGraphics()
{
    ConsoleGraphics& graphics = consoleGraphics();
    if (graphics.context)
        return;
    if (graphics.making.isValid()) {
        takeShareContext(graphics.making.result());
        return;
    }
    takeShareContext(makeShareContext(QGuiApplication::primaryScreen()));
}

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
    ensurePVEConsoleGraphics();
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
