#pragma once

// The direct console's web view: loads the console page from the program's
// resources in an off-the-record profile, carries the controller's commands
// into the page (the relay's handler), passes the page's events to the
// controller, and reports the view's pixel size, scale and visibility.
//
// The page never opens a network connection: on connect it asks the
// program's socket ("tarnwickSocket" on the web channel) to open the
// console websocket, which is opened natively (WebSocketClient: the
// certificate pin checked before the upgrade request is written, the
// session's cookie header, no redirects) and only for the address the
// accepted connect command named. The bytes go over the channel as Base64.

#include "pve/PVENoVNCSessionController.h"
#include "pve/PVENoVNCWebViewPolicy.h"

#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

class QWebChannel;
class QWebEnginePage;
class QWebEngineProfile;
class QWebEngineView;

namespace tw {

class PVECertificateTrustStore;
class WebSocketClient;

// The page's event channel ("tarnwickConsole").
class PVENoVNCPageEndpoint : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    Q_INVOKABLE void postMessage(const QString& json);
Q_SIGNALS:
    void messagePosted(const QByteArray& json);
};

// The console websocket as the page sees it ("tarnwickSocket").
class PVENoVNCSocketBridge : public QObject {
    Q_OBJECT
public:
    struct Target {
        PVENoVNCWebViewPolicy policy;
        QString cookieValue;
    };
    using TargetProvider = std::function<std::optional<Target>()>;

    PVENoVNCSocketBridge(const PVECertificateTrustStore& pins, TargetProvider target, QObject* parent = nullptr);
    ~PVENoVNCSocketBridge() override;

    // Opens the websocket when the address is the accepted session's; any
    // other address fails at once without a connection.
    Q_INVOKABLE void open(const QString& url);
    Q_INVOKABLE void send(const QString& base64);
    Q_INVOKABLE void close();

    // How many connections were opened (tests).
    int openedCount() const { return openedCount_; }

Q_SIGNALS:
    void opened();
    void received(const QString& base64);
    void closed(int code, bool clean);
    void failed();

private:
    const PVECertificateTrustStore& pins_;
    TargetProvider target_;
    std::unique_ptr<WebSocketClient> socket_;
    int openedCount_ = 0;
};

class PVENoVNCWebView : public QWidget {
    Q_OBJECT
public:
    // The controller may go away first (held weakly); the relay is shared
    // with the controller's command sink.
    PVENoVNCWebView(PVENoVNCSessionController* controller, std::shared_ptr<PVENoVNCBridgeRelay> relay,
                    const PVECertificateTrustStore& pins, QWidget* parent = nullptr);
    ~PVENoVNCWebView() override;

    QWebEnginePage* page() const;
    const std::optional<PVENoVNCWebViewPolicy>& policy() const { return policy_; }
    PVENoVNCSocketBridge* socketBridge() const { return socketBridge_; }

    // The script that hands one command to the page.
    static QString commandScript(const PVEConsoleBridgeMessage& message);
    // The navigation rule of the page: the accepted policy, else a
    // provisional one with the same root.
    bool allowsNavigation(const QUrl& url) const;
    // The relay's handler: a connect is checked against the controller's
    // session first; other commands go into the page at once.
    void deliver(const PVEConsoleBridgeMessage& message);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void prepareConnection(const PVEConsoleBridgeMessage& message);
    void evaluate(const PVEConsoleBridgeMessage& message);
    void failController(const char* text);
    void receivePosted(const QByteArray& json);
    void reportViewport();
    void reportVisibility();

    QPointer<PVENoVNCSessionController> controller_;
    std::shared_ptr<PVENoVNCBridgeRelay> relay_;
    QWebEngineProfile* profile_ = nullptr;
    QWebEngineView* view_ = nullptr;
    QWebChannel* channel_ = nullptr;
    PVENoVNCPageEndpoint* endpoint_ = nullptr;
    PVENoVNCSocketBridge* socketBridge_ = nullptr;
    std::optional<PVENoVNCWebViewPolicy> policy_;
    std::optional<PVEDirectConsoleSession> acceptedSession_;
    QPointer<QWidget> observedWindow_;
    double lastReportedWidth_ = 0;
    double lastReportedHeight_ = 0;
    double lastReportedScale_ = 0;
    std::optional<bool> lastReportedVisibility_;
};

} // namespace tw
