#include "rdp/views/RemoteDesktopWindowSceneView.h"

#include "design/views/ContentUnavailableView.h"
#include "foundation/AppLanguage.h"
#include "inventory/ServerDirectoryStore.h"

#include <QStackedLayout>

namespace tw {

namespace {

const QString unavailableSymbol = QStringLiteral("display.trianglebadge.exclamationmark");

} // namespace

RemoteDesktopWindowSceneView::RemoteDesktopWindowSceneView(RemoteDesktopWindowRoute route,
                                                           RemoteDesktopWindowServices services, QWidget* parent)
    : QWidget(parent), route_(std::move(route)), services_(std::move(services)), stack_(new QStackedLayout(this))
{
    Q_ASSERT(services_.directory);
    stack_->setContentsMargins(0, 0, 0, 0);
    if (route_.rdp())
        connect(services_.directory, &ServerDirectoryStore::rdpConnectionsChanged, this, [this] { evaluate(); });
    evaluate();
}

ContentUnavailableView* RemoteDesktopWindowSceneView::unavailablePage() const
{
    return console_ ? nullptr : page_.data();
}

void RemoteDesktopWindowSceneView::showConsole(QWidget* console)
{
    if (page_) {
        stack_->removeWidget(page_);
        page_->deleteLater();
        page_ = nullptr;
    }
    console_ = console;
    stack_->addWidget(console);
    stack_->setCurrentWidget(console);
}

void RemoteDesktopWindowSceneView::showPage(ContentUnavailableView* page)
{
    if (console_) {
        stack_->removeWidget(console_);
        // The console ends its session when it is destroyed.
        console_->deleteLater();
        console_ = nullptr;
    }
    if (page_) {
        stack_->removeWidget(page_);
        page_->deleteLater();
    }
    page_ = page;
    stack_->addWidget(page);
    stack_->setCurrentWidget(page);
}

void RemoteDesktopWindowSceneView::evaluate()
{
    if (const auto* console = route_.pveConsole()) {
        if (console_ || page_)
            return;
        if (services_.makePVEConsole) {
            showConsole(services_.makePVEConsole(console->serverID, console->instanceID, this));
        } else {
            showPage(new ContentUnavailableView(localized("%@ 尚未提供", {localized("PVE 控制台")}), unavailableSymbol,
                                                QString(), this));
            setMinimumSize(720, 480);
        }
        return;
    }

    const QUuid id = route_.rdp()->connectionID;
    const ManagedRDPConnection* found = nullptr;
    for (const auto& connection : services_.directory->rdpConnections()) {
        if (connection.id == id) {
            found = &connection;
            break;
        }
    }
    if (!found) {
        if (!page_ || console_) {
            showPage(new ContentUnavailableView(localized("RDP 连接不再可用"), unavailableSymbol,
                                                localized("该连接已被删除或配置尚未保存。请从主窗口重新配置。"), this));
            setMinimumSize(720, 480);
        }
        return;
    }
    setWindowTitle(found->displayName);
    if (console_)
        return; // the console keeps the model it was first given
    if (services_.makeRDPConsole) {
        showConsole(services_.makeRDPConsole(*found, this));
    } else {
        showPage(new ContentUnavailableView(localized("%@ 尚未提供", {localized("RDP 控制台")}), unavailableSymbol,
                                            QString(), this));
        setMinimumSize(720, 480);
    }
}

} // namespace tw
