#pragma once

// The overview of one Linux server: the hero (identity, live pill, facts,
// CPU gauge, memory and storage meters, load rings), then, once a metrics
// snapshot exists, the four resource cards over the last five minutes, the
// connection shortcuts, the process and service previews, the fifteen-minute
// trend, the background collector's card and the system information. Before
// the first snapshot the content area shows the server's runtime state (or
// an empty state when a refresh brought no metrics).
//
// The page runs no timer: the monitoring coordinator samples at the pace
// the shell sets from the route, and the page redraws (once per turn of the
// event loop) whenever an observed store changes. It asks the coordinator
// only for forced refreshes.

#include "foundation/Date.h"
#include "foundation/KeyedListModel.h"
#include "inventory/KeychainManager.h"
#include "inventory/LinuxServerModule.h"
#include "inventory/ManagedServer.h"
#include "linux/LinuxMetricSample.h"
#include "linux/LinuxMetrics.h"
#include "linux/LinuxOverviewPresentation.h"
#include "linux/views/LinuxWorkspaceModuleViews.h"
#include "terminal/TerminalWorkspaceStore.h"

#include <QCoroTask>

#include <QPointer>
#include <QScrollArea>

#include <functional>
#include <memory>
#include <optional>

class QHBoxLayout;
class QTimer;
class QVBoxLayout;

namespace tw {

class LinuxNetworkHistoryCard;
class LinuxPercentageHistoryCard;

class InfrastructureActivityRecording;
class LinuxFileService;
class LinuxBackgroundMonitorCard;
class LinuxMonitoringCoordinator;
class LinuxPreviewCard;
class LinuxResourceCard;
class LinuxServerWorkspaceStore;
class LinuxTextLabel;
class ServerDirectoryStore;
class ServerRuntimeNotice;
class TWArcGauge;
class TWConcentricRings;
class TWGaugeReadout;
class TWHeroSurface;
class TWStatusPill;
class TWTickMeter;
class ServerAvailabilityDot;
class TerminalWorkspaceStore;
struct SSHServices;

struct LinuxServerOverviewContext {
    ManagedServer server;
    ServerDirectoryStore& directory;
    LinuxServerWorkspaceStore& workspace;
    LinuxMonitoringCoordinator& coordinator;
    // Optional: the terminal sessions (the terminal fact, the terminal after
    // the SSH sheet) and the activity log.
    TerminalWorkspaceStore* terminals = nullptr;
    InfrastructureActivityRecording* activity = nullptr;
    // Whether Docker was found on the host (none: not yet known).
    std::function<std::optional<bool>()> dockerAvailable;
    // The host-key trust and keychain of the SSH configuration sheet; none:
    // the sheet is not offered.
    std::shared_ptr<SSHServices> ssh;
    // Moves the page to another module of the server.
    std::function<void(LinuxServerModule)> openModule;
    // Opens an SSH terminal on the server (the shell's action).
    std::function<void()> openTerminal;
    // The wall clock (Date::now when empty).
    std::function<Date()> now;
    // A new file service for the SFTP browser sheet (a connection of its
    // own); none: the button says the sheet is not available.
    std::function<std::shared_ptr<LinuxFileService>()> makeSFTPBrowserService;
};

class LinuxServerOverviewView : public QScrollArea, public LinuxServerRecordView {
    Q_OBJECT
public:
    explicit LinuxServerOverviewView(LinuxServerOverviewContext context, QWidget* parent = nullptr);
    ~LinuxServerOverviewView() override;

    // The hero's name and reachability follow the record (redrawn once per turn).
    void setServer(const ManagedServer& server) override;

    // A forced host refresh at the overview's pace ("立即刷新", "重试"), which
    // lifts a failure held until the user acts; not kept by the page.
    void refresh();
    // The runtime state's recovery: a forced refresh for "retry", the SSH
    // configuration sheet for every other one.
    void performRuntimeAction();
    // Opens the SSH configuration sheet, and the file transfer sheet.
    void showSSHConfiguration();
    void showSFTP();
    // Redraws now (otherwise once per turn after a store changed).
    void updateNow();

    // What the page shows, for tests and benchmarks.
    LinuxOverviewContentState contentState() const { return contentState_; }
    QString titleText() const;
    QString pillText() const;
    QStringList factValues() const;
    std::optional<double> gaugeValue() const;
    QString gaugeText() const;
    QString gaugeAccessibleValue() const;
    LinuxLoadLevel glowLevel() const { return glow_; }
    QStringList capacityTexts() const;
    QString loadText() const;
    std::array<std::optional<double>, 3> loadRings() const;
    int cardSampleCount() const { return cardSampleCount_; }
    int trendSampleCount() const { return trendSampleCount_; }
    // The sections below the resource block come one per tick after the
    // live content is made; these accessors (and finishSections) make the
    // rest at once.
    LinuxPercentageHistoryCard* cpuTrend() const { return finished()->cpuTrend_; }
    LinuxNetworkHistoryCard* networkTrend() const { return finished()->networkTrend_; }
    LinuxPercentageHistoryCard* memoryTrend() const { return finished()->memoryTrend_; }
    LinuxResourceCard* card(LinuxServerModule module) const;
    LinuxPreviewCard* processPreview() const { return finished()->processPreview_; }
    LinuxPreviewCard* servicePreview() const { return finished()->servicePreview_; }
    LinuxBackgroundMonitorCard* collectorCard() const { return finished()->collector_; }
    void finishSections();
    // Whether sections are still to come.
    bool sectionsPending() const { return live_ && nextSection_ < sectionCount; }
    QWidget* contentWidget() const { return content_; }
    QStringList systemInformation() const;
    // The terminal session fact's text.
    QString terminalSummary() const;

protected:
    // The sections come while the page is on screen: a page kept hidden
    // after a switch builds none (its ticks would take the frames of the
    // page shown) and goes on where it stopped once shown again.
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void buildHero(QWidget* column);
    void buildHeroReadings();
    void updateHero(const std::optional<LinuxMetrics>& metrics);
    QWidget* buildLive();
    void buildSection(int index);
    void buildPreviews();
    void buildTrend();
    void buildCollector();
    void buildSystemInformation();
    void buildNextSection();
    void ensureTrendCharts();
    const LinuxServerOverviewView* finished() const
    {
        const_cast<LinuxServerOverviewView*>(this)->finishSections();
        return this;
    }
    void updateLive(const LinuxMetrics& metrics, const QList<LinuxMetricSample>& samples);
    void updateSections(const LinuxMetrics& metrics, const QList<LinuxMetricSample>& samples);
    void updatePreviews(const LinuxMetrics& metrics);
    void setContentState(LinuxOverviewContentState state);
    // After the SSH sheet's login and save: opens the terminal with the
    // credential and records it when it got through.
    static QCoro::Task<void> connectTerminal(QPointer<LinuxServerOverviewView> self,
                                             KeychainManager::SSHCredentialInfo credential,
                                             std::optional<TerminalConnectionLease> lease);

    LinuxServerOverviewContext context_;
    TurnCoalescer updates_;
    LinuxOverviewContentState contentState_ = LinuxOverviewContentState::status;
    bool contentBuilt_ = false;
    LinuxLoadLevel glow_ = LinuxLoadLevel::normal;
    int cardSampleCount_ = 0;
    int trendSampleCount_ = 0;
    QString shownStatusKey_;
    QString pillText_;

    QWidget* column_ = nullptr;
    TWHeroSurface* hero_ = nullptr;
    LinuxTextLabel* title_ = nullptr;
    ServerAvailabilityDot* dot_ = nullptr;
    TWStatusPill* pill_ = nullptr;
    LinuxTextLabel* updatedAt_ = nullptr;
    QList<LinuxTextLabel*> facts_;
    QHBoxLayout* heroRow_ = nullptr;
    QWidget* heroInner_ = nullptr;
    QWidget* gaugeBox_ = nullptr;
    TWArcGauge* gauge_ = nullptr;
    TWGaugeReadout* readout_ = nullptr;
    QWidget* capacity_ = nullptr;
    QList<LinuxTextLabel*> capacityPercents_;
    QList<TWTickMeter*> capacityMeters_;
    QList<LinuxTextLabel*> capacityDetails_;
    TWConcentricRings* loadRings_ = nullptr;
    LinuxTextLabel* loadText_ = nullptr;
    std::array<std::optional<double>, 3> loadValues_;

    static constexpr int sectionCount = 4;
    QTimer* sectionTimer_ = nullptr;
    QWidget* live_ = nullptr;
    QVBoxLayout* liveColumn_ = nullptr;
    int nextSection_ = sectionCount;
    QWidget* contentHost_ = nullptr;
    QWidget* content_ = nullptr;
    ServerRuntimeNotice* notice_ = nullptr;
    LinuxTextLabel* blockCaption_ = nullptr;
    QList<LinuxResourceCard*> cards_;
    LinuxPreviewCard* processPreview_ = nullptr;
    LinuxPreviewCard* servicePreview_ = nullptr;
    QWidget* trendWaiting_ = nullptr;
    QWidget* trendCharts_ = nullptr;
    LinuxPercentageHistoryCard* cpuTrend_ = nullptr;
    LinuxPercentageHistoryCard* memoryTrend_ = nullptr;
    LinuxNetworkHistoryCard* networkTrend_ = nullptr;
    LinuxBackgroundMonitorCard* collector_ = nullptr;
    QList<LinuxTextLabel*> systemValues_;
};

} // namespace tw
