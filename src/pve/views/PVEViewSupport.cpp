/*
 * Lays out page rows and ties a page's redraw request to the cluster store's signals, filtered to
 * one server where the signal names one.
 */
#include "pve/views/PVEViewSupport.h"

#include "pve/PVEClusterStore.h"

#include <QHBoxLayout>

namespace tw {

QWidget* pveRow(std::initializer_list<QWidget*> widgets, int spacing)
{
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    // For example, {a, nullptr, b} puts a at the left edge and b at the right, with the stretch
    // taking the space between.
    for (QWidget* child : widgets) {
        if (child)
            layout->addWidget(child);
        else
            layout->addStretch(1);
    }
    return row;
}

void followPVECluster(PVEClusterStore& store, const QUuid& serverID, QObject* context, TurnCoalescer& redraw,
                      bool historyStorage)
{
    // The id is copied but `redraw` is held by reference, so it must stay alive as long as
    // `context` can receive these signals.
    const auto follow = [&redraw, serverID](const QUuid& changed) {
        if (changed == serverID)
            redraw.request();
    };
    QObject::connect(&store, &PVEClusterStore::snapshotChanged, context, follow);
    QObject::connect(&store, &PVEClusterStore::resourceSeriesChanged, context, follow);
    QObject::connect(&store, &PVEClusterStore::errorMessageChanged, context, follow);
    QObject::connect(&store, &PVEClusterStore::serverReset, context, follow);
    if (historyStorage)
        QObject::connect(&store, &PVEClusterStore::historyStorageErrorChanged, context, [&redraw] { redraw.request(); });
}

} // namespace tw
