#pragma once

// The page of one guest of a saved Proxmox VE cluster (the shell's guest
// route). It resolves the route's two identifiers against the saved servers
// and the cluster store's snapshots on every change of either: the guest's
// detail content in a card once both are known, otherwise a card that says
// what is missing with its ways out ("刷新集群", "返回集群"). While the store
// has no snapshot of the cluster, the page loads one when it appears.

#include "foundation/ScopedWork.h"
#include "pve/views/PVEInstanceDetailContent.h"
#include "pve/views/PVEInstancePresentation.h"

#include <QString>
#include <QUuid>
#include <QWidget>

#include <functional>

class QScrollArea;
class QVBoxLayout;

namespace tw {

class TWPillButton;

class PVEInstanceDetailView : public QWidget {
    Q_OBJECT
public:
    PVEInstanceDetailView(QUuid clusterID, QString instanceID, PVEInstanceViewContext context,
                          std::function<void()> onBackToCluster, QWidget* parent = nullptr);
    ~PVEInstanceDetailView() override;

    // Another guest of the same cluster re-resolves at once and loads
    // nothing; another cluster also runs the appear step again.
    void setRoute(const QUuid& clusterID, const QString& instanceID);
    const QUuid& clusterID() const { return clusterID_; }
    const QString& instanceID() const { return instanceID_; }

    const PVEInstanceRouteResolution& resolution() const { return resolution_; }
    QString pageTitle() const { return resolution_.pageTitle(); }

    // "刷新集群": a forced refresh not tied to the page.
    void refreshCluster(const ManagedServer& server);

    QWidget* backButton() const { return back_; }
    // The guest's content while resolved, else none.
    PVEInstanceDetailContent* content() const { return content_; }
    // The unavailable card's buttons while shown, else none.
    TWPillButton* refreshClusterButton() const { return refreshCluster_; }
    TWPillButton* cardBackButton() const { return cardBack_; }

Q_SIGNALS:
    void pageTitleChanged();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void redraw();
    void loadClusterIfNeeded();
    QWidget* makeUnavailableCard();

    QUuid clusterID_;
    QString instanceID_;
    PVEInstanceViewContext context_;
    std::function<void()> onBackToCluster_;
    PVEInstanceRouteResolution resolution_;
    bool drawn_ = false;
    std::optional<QUuid> loadedCluster_;

    QScrollArea* scroll_ = nullptr;
    QVBoxLayout* column_ = nullptr;
    QWidget* back_ = nullptr;
    QWidget* body_ = nullptr;
    PVEInstanceDetailContent* content_ = nullptr;
    TWPillButton* refreshCluster_ = nullptr;
    TWPillButton* cardBack_ = nullptr;
    ScopedWork load_{this};
};

} // namespace tw
