#pragma once

// The engine of one terminal tab: drives one transport per connection
// attempt and turns its outcome into a connection state, hands the output to
// the attached terminal view (or keeps it, bounded, while none is attached),
// sends the user's input, forwards grid-size changes, and records what the
// remote shell revealed (shell-integration state). Main thread only.
//
// Stale work is fenced by a generation number: callbacks and results of a
// transport that was replaced or disconnected change nothing.

#include "foundation/WeakFactory.h"
#include "terminal/AICommandCandidateTracker.h"
#include "terminal/ShellIntegrationState.h"
#include "ssh/TerminalTransport.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace tw {

class TerminalSessionController : public QObject {
    Q_OBJECT
public:
    // Output kept while no terminal view is attached: 2 MiB, oldest first out.
    static constexpr qint64 maximumPendingBytes = 2 * 1024 * 1024;

    explicit TerminalSessionController(QString title, QObject* parent = nullptr);
    ~TerminalSessionController() override;

    // --- observable ------------------------------------------------------
    const TerminalConnectionState& state() const { return state_; }
    const QString& title() const { return title_; }
    const std::optional<QString>& currentDirectory() const { return shellIntegration_.currentDirectory; }
    const ShellIntegrationState& shellIntegration() const { return shellIntegration_; }
    bool didDropBufferedOutput() const { return didDropBufferedOutput_; }
    const std::optional<QUrl>& pendingExternalURL() const { return pendingExternalURL_; }
    // A link that waits for the user's confirmation (set by the terminal
    // view, cleared by the session view's prompt).
    void setPendingExternalURL(std::optional<QUrl> url);
    void requestExternalLink(const QUrl& url) { setPendingExternalURL(url); }

    // --- connection ------------------------------------------------------
    // Connects over a new transport unless an attempt is running or the
    // session is connected (then the transport is neither used nor kept).
    // Never throws; the outcome is the new state.
    QCoro::Task<void> connect(std::shared_ptr<TerminalTransport> transport);
    // Ends the current transport, if any.
    void disconnect();

    // Input of the user; secure marks secret input (a password).
    void send(const QByteArray& bytes, bool secure);
    void resize(TerminalGridSize size);

    // The transcript of the attached view: its text, without NUL characters;
    // empty without a view.
    QString snapshotText() const;

    // --- shell integration -----------------------------------------------
    void updateRemoteTitle(const QString& title);
    void updateCurrentDirectory(const std::optional<QString>& directory);
    void recordBell(Date at);
    void updateTerminalModes(std::optional<bool> mouseReporting, std::optional<bool> synchronizedOutput,
                             std::optional<bool> alternateScreen, ShellPromptBoundary promptBoundary);
    AITerminalContext terminalContext(const QString& serverDisplayName, const std::optional<QString>& selectedText,
                                      bool includeSelection) const;

    // --- renderer hooks (the terminal view) --------------------------------
    std::function<void(const QByteArray&)> renderBytes;
    std::function<std::optional<QByteArray>()> snapshotBytes;
    std::function<void()> clearRenderer;

    struct RendererHooks {
        std::function<void(const QByteArray&)> renderBytes;
        std::function<std::optional<QByteArray>()> snapshotBytes;
        std::function<void()> clearRenderer;
    };
    // Installs a view's hooks and renders what was kept meanwhile, in order.
    void attachRenderer(RendererHooks hooks);
    // Removes the hooks; output is kept again from now on.
    void detachRenderer();

    const QList<QByteArray>& pendingFrames() const { return pendingFrames_; }
    qint64 pendingByteCount() const { return pendingByteCount_; }

    // --- fields read or written by the session -----------------------------
    const std::shared_ptr<TerminalTransport>& transport() const { return transport_; }
    TerminalGridSize latestSize() const { return latestSize_; }
    qint64 connectionGeneration() const { return connectionGeneration_; }
    bool disconnectedTransport() const { return disconnectedTransport_; }
    // How the remote side of the current (or last) connection ended, when it
    // reported its end; cleared by each new connection.
    const std::optional<TerminalTermination>& lastTermination() const { return lastTermination_; }
    AICommandCandidateTracker commandCandidateTracker;
    bool secureInputActive = false;
    std::function<void(const TerminalConnectionState&)> onStateChange;
    std::function<void(const QByteArray&)> onBytesReceived;

Q_SIGNALS:
    void stateChanged(const tw::TerminalConnectionState& state);
    void titleChanged(const QString& title);
    void currentDirectoryChanged();
    void shellIntegrationChanged();
    void didDropBufferedOutputChanged(bool dropped);
    void pendingExternalURLChanged();

private:
    void setState(TerminalConnectionState state);
    void setTitle(const QString& title);
    void setShellIntegration(const ShellIntegrationState& state);
    void receive(const QByteArray& bytes);
    void dropBufferedOutput();

    TerminalConnectionState state_;
    QString title_;
    ShellIntegrationState shellIntegration_;
    bool didDropBufferedOutput_ = false;
    std::optional<QUrl> pendingExternalURL_;

    std::shared_ptr<TerminalTransport> transport_;
    QList<QByteArray> pendingFrames_;
    qint64 pendingByteCount_ = 0;
    TerminalGridSize latestSize_;
    qint64 connectionGeneration_ = 0;
    bool disconnectedTransport_ = false;
    std::optional<TerminalTermination> lastTermination_;
    // Last: empty once the destruction begins, before any other member goes.
    WeakFactory<TerminalSessionController> weak_{this};
};

} // namespace tw
