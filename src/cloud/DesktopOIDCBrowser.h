#pragma once

// The browser round trip of sign-in and logout: a provider page is opened,
// the user acts on it, and the provider redirects to the callback URL. The
// identity provider asks for it through DesktopOIDCBrowser; the program's
// implementation is the loopback browser, which opens the page in the
// user's default browser and takes the redirect on 127.0.0.1. No handler for
// the program's own URL scheme is installed: any local program could claim
// a scheme, while the loopback listener is this process's own.

#include "cloud/LoopbackRedirectListener.h"

#include <QCoroTask>
#include <QUrl>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace tw {

class DesktopOIDCBrowser {
public:
    virtual ~DesktopOIDCBrowser() = default;
    // Opens `url` and returns the redirect to `callbackURL` that `match`
    // accepts, as received, query included. Throws CancellationError after
    // cancel() or a stop, CloudError::invalidRequest for a match without a
    // state.
    virtual QCoro::Task<QUrl> authorize(QUrl url, QUrl callbackURL, OIDCRedirectMatch match,
                                        std::stop_token stop = {}) = 0;
    // Ends a running authorize() with a cancellation.
    virtual void cancel() = 0;
};

// Main thread only. One authorization at a time; every authorization ends
// with the listener stopped, and the next one starts it again on the port
// chosen at construction, so the callback URL stays the same for the
// browser's whole life.
class LoopbackDesktopOIDCBrowser final : public DesktopOIDCBrowser {
public:
    // Hands a URL to the user's default browser; true when one took it. The
    // program passes the desktop's URL opener (QDesktopServices).
    using OpenURL = std::function<bool(const QUrl&)>;

    // Starts the listener on a free loopback port; throws
    // CloudError::identityUnavailable when none can be bound.
    explicit LoopbackDesktopOIDCBrowser(OpenURL open);
    ~LoopbackDesktopOIDCBrowser() override;

    // "http://127.0.0.1:<port>/": the redirect URI of the account
    // configuration.
    const QUrl& callbackURL() const { return callbackURL_; }

    QCoro::Task<QUrl> authorize(QUrl url, QUrl callbackURL, OIDCRedirectMatch match,
                                std::stop_token stop = {}) override;
    void cancel() override;

    bool isListening() const { return listener_.isListening(); }
    bool isAuthorizing() const { return flight_.has_value(); }
    LoopbackRedirectListener& listener() { return listener_; }

private:
    struct Pending;
    void finish(const QUuid& flight, RawLoopbackFlow::Result result);

    QUrl callbackURL_;
    LoopbackRedirectListener listener_;
    OpenURL open_;
    std::shared_ptr<RawLoopbackFlow> flow_;
    std::shared_ptr<Pending> pending_;
    std::optional<QUuid> flight_;
    bool listening_ = true;
    // Held weakly by completions and stop handlers that may outlive us.
    std::shared_ptr<QObject> alive_ = std::make_shared<QObject>();
};

} // namespace tw
