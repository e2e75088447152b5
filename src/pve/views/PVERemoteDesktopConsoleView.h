#pragma once

// The window content of a guest's direct noVNC console: a toolbar (focus,
// paste, Ctrl–Alt–Delete, resolution, quality, cursor, full screen,
// reconnect, close) with a status pill, the console web view, and an
// overlay for every state that is not (yet) a live picture. It connects
// when shown and closes when hidden, keeps the desktop awake meanwhile,
// re-applies the user's choices each time the picture starts streaming and
// reports its first failure to the host, which may switch to the official
// console.

#include "pve/PVENoVNCSessionController.h"
#include "design/DynamicColor.h"
#include "pve/PVENoVNCWebViewPolicy.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

class QAction;
class QLabel;

namespace tw {

class DesktopKeepAwake;
class PVECertificateTrustStore;
class PVENoVNCWebView;
class TWMenuButton;
class TWPillButton;
class TWStatusPill;

class PVERemoteDesktopConsoleView : public QWidget {
    Q_OBJECT
public:
    static constexpr qsizetype pasteLimit = 1'000'000;

    // Takes the controller (made by the host with a sink into `relay`).
    PVERemoteDesktopConsoleView(QString title, QString subtitle, std::function<void()> onUseOfficialConsole,
                                std::unique_ptr<PVENoVNCSessionController> controller,
                                std::shared_ptr<PVENoVNCBridgeRelay> relay, const PVECertificateTrustStore& pins,
                                std::function<bool()> isOfficialFallbackEnabled, QWidget* parent = nullptr);
    ~PVERemoteDesktopConsoleView() override;

    PVENoVNCSessionController& controller() const { return *controller_; }
    PVENoVNCWebView* webView() const { return webView_; }

    QString statusText() const;
    DynamicColor statusColor() const;
    QString resolutionMenuTitle() const;
    QString qualityMenuTitle() const;
    bool isDynamicResolutionEnabled() const;
    bool isKeepingAwake() const { return keepAwake_ != nullptr; }
    // The overlay's headline and detail as shown (empty when none).
    QString overlayTitle() const;
    QString overlayDetail() const;
    bool offersOfficialConsole() const;

    void pasteText(const QString& text);
    void pasteClipboard();
    void sendCtrlAltDelete();
    void applyCursorMode(const QString& mode);
    void selectQuality(RemoteDesktopQualityProfile profile);
    void useOfficialConsole();

    // "1280 × 720" ... in menu order.
    static const std::array<RemoteDesktopPixelSize, 4>& fixedResolutionSizes();
    static QString qualityTitle(RemoteDesktopQualityProfile profile);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void handleStateChange();
    void applySessionPreferences();
    void refresh();

    QString title_;
    QString subtitle_;
    std::function<void()> onUseOfficialConsole_;
    std::function<bool()> isOfficialFallbackEnabled_;
    std::unique_ptr<PVENoVNCSessionController> controller_;
    std::shared_ptr<PVENoVNCBridgeRelay> relay_;
    RemoteDesktopQualityProfile qualityProfile_ = RemoteDesktopQualityProfile::balanced;
    QString cursorMode_ = QStringLiteral("remoteOnly");
    std::unique_ptr<DesktopKeepAwake> keepAwake_;
    bool didReportDirectFailure_ = false;
    bool connectedOnce_ = false;
    RemoteDesktopConnectionState lastState_;
    PVENoVNCWebView* webView_ = nullptr;
    TWStatusPill* statusPill_ = nullptr;
    QLabel* pictureSize_ = nullptr;
    TWMenuButton* resolutionButton_ = nullptr;
    TWMenuButton* qualityButton_ = nullptr;
    QAction* dynamicAction_ = nullptr;
    QWidget* overlay_ = nullptr;
    QLabel* overlayTitle_ = nullptr;
    QLabel* overlayDetail_ = nullptr;
    TWPillButton* retryButton_ = nullptr;
    TWPillButton* officialButton_ = nullptr;
};

} // namespace tw
