#pragma once

// Small pieces the Proxmox pages share: a row of widgets (a null entry is a
// flexible space), and the redraw of a page when the cluster store signals
// for its cluster.

#include "foundation/KeyedListModel.h"

#include <QUuid>
#include <QWidget>

#include <initializer_list>

namespace tw {

class PVEClusterStore;

QWidget* pveRow(std::initializer_list<QWidget*> widgets, int spacing);

// Requests `redraw` whenever the store's snapshot, series, error line or
// connection of the cluster changes (and, when asked, the history's
// storage problem).
void followPVECluster(PVEClusterStore& store, const QUuid& serverID, QObject* context, TurnCoalescer& redraw,
                      bool historyStorage = false);

} // namespace tw
