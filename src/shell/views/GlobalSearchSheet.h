#pragma once

#include "shell/GlobalSearch.h"
#include "shell/NavigationRoute.h"

#include "design/views/SheetControls.h"

#include <functional>

class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QStackedWidget;

namespace tw {

class ContentUnavailableView;
class ServerDirectoryStore;

// The global search: a text field over the matching saved servers and
// Proxmox guests; clicking a result hands its route to `select` and closes
// the sheet. The query belongs to the caller (the toolbar's search text):
// the sheet starts with it and reports each edit through queryChanged. The
// lists follow each edit and each change of the directory. Return only ends
// the edit; no result is chosen from the keyboard.
class GlobalSearchSheet : public SheetDialog {
    Q_OBJECT
public:
    GlobalSearchSheet(const ServerDirectoryStore& directory, PVEGuestLookup guests, QString query,
                      std::function<void(const NavigationRoute&)> select, QWidget* parent = nullptr);

    QString query() const;
    void setQuery(const QString& query);

    // The rows shown, for tests: section headers and results in order.
    QListWidget* results() const { return results_; }
    bool showsNoResults() const;
    // Chooses the result in that row (as a click does).
    void choose(int row);

    // Re-reads the stores (the Proxmox snapshots have no signal yet).
    void reload();

Q_SIGNALS:
    void queryChanged(const QString& query);

private:
    void activate(QListWidgetItem* item);

    const ServerDirectoryStore& directory_;
    PVEGuestLookup guests_;
    std::function<void(const NavigationRoute&)> select_;
    QLineEdit* field_;
    QStackedWidget* stack_;
    QListWidget* results_;
    ContentUnavailableView* empty_;
};

} // namespace tw
