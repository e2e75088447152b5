#include "shell/views/GlobalSearchSheet.h"

#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/views/ContentUnavailableView.h"
#include "foundation/AppLanguage.h"
#include "foundation/Uuid.h"
#include "inventory/ServerDirectoryStore.h"

#include <QLineEdit>
#include <QListWidget>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace tw {

namespace {

QIcon symbolIcon(const QString& name, const QWidget* widget)
{
    const QColor color = TW::accent().resolve(widget);
    return QIcon(SymbolImage::pixmap(name, 16, color, widget->devicePixelRatioF()));
}

QListWidgetItem* header(const QString& title)
{
    auto* item = new QListWidgetItem(title);
    item->setFlags(Qt::NoItemFlags);
    QFont font = item->font();
    font.setBold(true);
    item->setFont(font);
    return item;
}

} // namespace

GlobalSearchSheet::GlobalSearchSheet(const ServerDirectoryStore& directory, PVEGuestLookup guests, QString query,
                                     std::function<void(const NavigationRoute&)> select, QWidget* parent)
    : SheetDialog(parent),
      directory_(directory),
      guests_(std::move(guests)),
      select_(std::move(select)),
      field_(new QLineEdit(this)),
      stack_(new QStackedWidget(this)),
      results_(new QListWidget(this)),
      empty_(new ContentUnavailableView(localized("没有匹配结果"), QStringLiteral("magnifyingglass"), QString(), this))
{
    setWindowTitle(localized("搜索"));
    setMinimumSize(520, 420);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* fieldRow = new QVBoxLayout;
    fieldRow->setContentsMargins(18, 18, 18, 18);
    field_->setPlaceholderText(localized("搜索服务器、实例、VMID 或节点"));
    field_->setClearButtonEnabled(true);
    field_->setText(query);
    fieldRow->addWidget(field_);
    layout->addLayout(fieldRow);
    stack_->addWidget(results_);
    stack_->addWidget(empty_);
    layout->addWidget(stack_, 1);

    connect(field_, &QLineEdit::textChanged, this, [this](const QString& text) {
        reload();
        Q_EMIT queryChanged(text);
    });
    connect(results_, &QListWidget::itemClicked, this, &GlobalSearchSheet::activate);
    connect(&directory_, &ServerDirectoryStore::serversChanged, this, &GlobalSearchSheet::reload);
    reload();
}

QString GlobalSearchSheet::query() const
{
    return field_->text();
}

void GlobalSearchSheet::setQuery(const QString& query)
{
    if (field_->text() != query)
        field_->setText(query);
}

bool GlobalSearchSheet::showsNoResults() const
{
    return stack_->currentWidget() == empty_;
}

void GlobalSearchSheet::reload()
{
    const QString query = field_->text();
    const QList<ManagedServer> servers = matchingServers(directory_.servers(), query);
    const QList<PVEInstanceSearchHit> guests = matchingInstances(directory_.pveServers(), guests_, query);
    results_->clear();
    if (!servers.isEmpty()) {
        results_->addItem(header(localized("服务器")));
        for (const ManagedServer& server : servers) {
            auto* item = new QListWidgetItem(
                symbolIcon(server.kind == ServerKind::pve ? QStringLiteral("square.stack.3d.up")
                                                          : QStringLiteral("terminal"),
                           this),
                server.name);
            item->setData(Qt::UserRole, uuidText(server.id));
            results_->addItem(item);
        }
    }
    if (!guests.isEmpty()) {
        results_->addItem(header(localized("PVE 实例")));
        for (const PVEInstanceSearchHit& hit : guests) {
            auto* item = new QListWidgetItem(
                symbolIcon(hit.instance.isContainer ? QStringLiteral("shippingbox") : QStringLiteral("display"), this),
                localized("%@ · %lld", {hit.instance.name, static_cast<long long>(hit.instance.vmid)}));
            item->setData(Qt::UserRole, hit.id());
            results_->addItem(item);
        }
    }
    stack_->setCurrentWidget(servers.isEmpty() && guests.isEmpty() ? static_cast<QWidget*>(empty_) : results_);
}

void GlobalSearchSheet::choose(int row)
{
    if (QListWidgetItem* item = results_->item(row))
        activate(item);
}

void GlobalSearchSheet::activate(QListWidgetItem* item)
{
    if (!item || !(item->flags() & Qt::ItemIsEnabled))
        return;
    const QString id = item->data(Qt::UserRole).toString();
    std::optional<NavigationRoute> route;
    for (const ManagedServer& server : directory_.servers())
        if (uuidText(server.id) == id)
            route = searchResultRoute(server);
    if (!route) {
        for (const PVEInstanceSearchHit& hit : matchingInstances(directory_.pveServers(), guests_, field_->text()))
            if (hit.id() == id)
                route = searchResultRoute(hit);
    }
    if (!route)
        return;
    if (select_)
        select_(*route);
    accept();
}

} // namespace tw
