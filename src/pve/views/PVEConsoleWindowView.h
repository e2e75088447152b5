#pragma once

// The pieces of a Proxmox console window (see PVEConsoleWindow.h): the
// launch decision, the guest lease, the window view that shows the direct
// or the official console, and the resolver that finds server and guest.

#include "foundation/ScopedWork.h"
#include "inventory/ManagedServer.h"
#include "pve/PVEClusterSnapshot.h"
#include "pve/PVEConsoleSession.h"
#include "pve/views/PVEConsoleWindow.h"

#include <QPointer>
#include <QWidget>

#include <optional>

class QLabel;
class QPushButton;
class QStackedLayout;

namespace tw {

enum class PVEConsoleLaunchMode { directNoVNC, officialNoVNC };

struct PVEConsoleLaunchPolicy {
    bool officialFallbackEnabled = true;
    bool didUseOfficialFallback = false;

    // Whether the window switches to the official console now: once, and
    // only while the fallback is enabled.
    bool consumeOfficialFallback();
    friend bool operator==(const PVEConsoleLaunchPolicy&, const PVEConsoleLaunchPolicy&) = default;
};

// The kind of console a new window opens with.
PVEConsoleLaunchMode pveConsoleLaunchMode(const PVEInstanceSummary& instance, bool directNoVNCEnabled);

struct PVEConsoleInstanceLease {
    std::optional<PVEInstanceSummary> instance;
    // A summary replaces the one held; none changes nothing.
    void remember(const std::optional<PVEInstanceSummary>& summary)
    {
        if (summary)
            instance = summary;
    }
};

// "pve1 · PVE noVNC · VM 101" and "pve1 · PVE xterm.js · CT 105".
QString pveDirectConsoleSubtitle(const PVEInstanceSummary& instance);
QString pveOfficialConsoleSubtitle(const PVEInstanceSummary& instance);

class PVEConsoleWindowView : public QWidget {
    Q_OBJECT
public:
    PVEConsoleWindowView(PVEInstanceSummary instance, ManagedServer server, PVEConsoleLaunchMode mode,
                         PVEConsoleLaunchPolicy policy, const PVEConsoleWindowServices& services,
                         QWidget* parent = nullptr);
    ~PVEConsoleWindowView() override;

    // A newer summary of the same guest (figures change); the console stays.
    void updateInstance(const PVEInstanceSummary& instance) { instance_ = instance; }

    void useOfficialConsole();
    void prepareOfficialConsole();

    PVEConsoleLaunchMode mode() const { return mode_; }
    const PVEConsoleLaunchPolicy& launchPolicy() const { return launchPolicy_; }
    const std::optional<QString>& officialError() const { return officialError_; }
    bool isPreparingOfficialConsole() const { return isPreparing_; }
    QWidget* content() const { return content_; }

private:
    void showContent();
    void setContent(QWidget* content);
    QWidget* makeStatePage(const QString& headline, const QString& detail, const QString& buttonTitle);

    PVEInstanceSummary instance_;
    ManagedServer server_;
    const PVEConsoleWindowServices& services_;
    PVEConsoleLaunchMode mode_;
    PVEConsoleLaunchPolicy launchPolicy_;
    std::optional<PVEWebConsoleSession> officialSession_;
    bool awaitingGraphics_ = false; // the console waits for the shared OpenGL context
    std::optional<QString> officialError_;
    bool isPreparing_ = false;
    QStackedLayout* stack_ = nullptr;
    QPointer<QWidget> content_;
    ScopedWork preparation_{this};
};

class PVEConsoleWindowResolver : public QWidget {
    Q_OBJECT
public:
    PVEConsoleWindowResolver(QUuid serverID, QString instanceID, const PVEConsoleWindowServices& services,
                             QWidget* parent = nullptr);

    std::optional<ManagedServer> server() const;
    std::optional<PVEInstanceSummary> snapshotInstance() const;
    void retryRefresh();

    PVEConsoleWindowView* windowView() const { return windowView_; }
    // The headline of the page shown instead of a console (empty while one
    // is shown).
    QString pageTitle() const;

private:
    void evaluate();
    void showPage(const QString& title, const QString& detail, bool retry);

    QUuid serverID_;
    QString instanceID_;
    const PVEConsoleWindowServices& services_;
    PVEConsoleInstanceLease lease_;
    QStackedLayout* stack_ = nullptr;
    QPointer<PVEConsoleWindowView> windowView_;
    QWidget* page_ = nullptr;
    QLabel* pageTitle_ = nullptr;
    QLabel* pageDetail_ = nullptr;
    QPushButton* pageRetry_ = nullptr;
    std::optional<QString> refreshingFor_;
    ScopedWork refresh_{this};
    ScopedWork userRefresh_{this};
};

} // namespace tw
