#pragma once

// The whole content of one RDP desktop window: a toolbar (badge, name and
// address, round trip, display status, the display menu, reconnect, close),
// the canvas below it with a panel over it while there is no live picture or
// while the credential needs attention, and the certificate question. The
// status panel covers the canvas until the first frame or streaming, and
// comes back with a reconnect button when the session fails or closes
// later, so a dropped session never looks live. Closing the view ends the
// session. The display controller is stepped every 100 ms while shown.

#include "rdp/RDPDesktopConsoleModel.h"

#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QPushButton;
class QToolButton;

namespace tw {

class RDPCanvasView;
class RDPCredentialStore;
class ServerDirectoryStore;
class StyledLabel;

class RDPBackendTeardownQueue;

// The RDP console content of the remote-desktop windows
// (RemoteDesktopWindowServices::makeRDPConsole): a console over the FreeRDP
// engine with image surfaces, the application's credential store and its
// one teardown queue.
std::function<QWidget*(const ManagedRDPConnection&, QWidget*)>
makeRDPConsoleMaker(ServerDirectoryStore& directory, std::shared_ptr<RDPCredentialStore> credentials,
                    std::shared_ptr<RDPBackendTeardownQueue> teardownQueue);

class RDPRemoteDesktopConsoleView : public QWidget {
    Q_OBJECT
public:
    static constexpr QSize minimumContentSize{880, 560};

    RDPRemoteDesktopConsoleView(ManagedRDPConnection connection, ServerDirectoryStore& directory,
                                RDPCredentialStore& credentials, RDPConsoleServices services,
                                QWidget* parent = nullptr);
    ~RDPRemoteDesktopConsoleView() override;

    RDPDesktopConsoleModel& model() const { return *model_; }
    RDPCanvasView* canvas() const { return canvas_; }

    enum class Overlay { none, credential, status };
    Overlay overlay() const;
    // The headline of the status panel and the credential panel's message.
    QString overlayText() const;
    bool showsReconnectInPanel() const;
    // "重新连接" on the credential panel and in the toolbar.
    QPushButton* accessReconnectButton() const { return accessReconnect_; }
    QToolButton* reconnectButton() const { return reconnectButton_; }
    QMessageBox* certificateDialog() const { return certificateDialog_; }

    QSize sizeHint() const override { return {1280, 800}; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void buildToolbar(QWidget* bar);
    void refreshToolbar();
    void refreshOverlay();
    void placeOverlay();
    void updateViewport();
    void showCertificateDialog();
    void reconnect();
    void refreshSymbols();

    ServerDirectoryStore& directory_;
    RDPCredentialStore& credentials_;
    std::unique_ptr<RDPDesktopConsoleModel> model_;
    QWidget* canvasArea_ = nullptr;
    RDPCanvasView* canvas_ = nullptr;
    QWidget* placeholder_ = nullptr;
    StyledLabel* title_ = nullptr;
    StyledLabel* address_ = nullptr;
    StyledLabel* roundTrip_ = nullptr;
    StyledLabel* displayStatus_ = nullptr;
    QWidget* credentialPanel_ = nullptr;
    QLabel* credentialMessage_ = nullptr;
    QPushButton* authorizeButton_ = nullptr;
    QWidget* statusPanel_ = nullptr;
    QLabel* statusHeadline_ = nullptr;
    QPushButton* panelReconnect_ = nullptr;
    // On the credential panel, when its message is about a blocked attempt.
    QPushButton* accessReconnect_ = nullptr;
    QToolButton* reconnectButton_ = nullptr;
    QLabel* credentialSymbol_ = nullptr;
    QLabel* statusSymbol_ = nullptr;
    QPointer<QMessageBox> certificateDialog_;
    QTimer displayTimer_;
    bool credentialRequested_ = false;
};

} // namespace tw
