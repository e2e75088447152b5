/*
 * Builds a sheet from a catalog snapshot, sorting its entries into guests and SSH hosts that the
 * two combo boxes mirror by index. A pick sets guestID_ or sshID_, and linkSelection turns the two
 * back into entries and hands them to the store. The store's changed signal, not the button
 * handlers, rebuilds the rows, while refreshState brings the link button, the error line and the
 * empty state up to date. Rows are judged against the snapshot taken at opening, so a catalog
 * change shows only in a new sheet. The store is held by reference and must outlive the sheet.
 */
#include "ai/views/AIResourceAssociationView.h"

#include "ai/views/AIApprovalViewParts.h"
#include "design/TW.h"
#include "design/views/ContentUnavailableView.h"
#include "foundation/AppLanguage.h"
#include "foundation/Error.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace tw {

namespace {

bool isGuestCandidate(const AIDeviceCatalogEntry& entry)
{
    const AIAssetKind kind = entry.assetID().kind();
    return kind == AIAssetKind::pveVM || kind == AIAssetKind::pveContainer;
}

// A Linux server configured on its own, not one found under another server.
bool isSSHCandidate(const AIDeviceCatalogEntry& entry)
{
    return entry.assetID().kind() == AIAssetKind::linuxHost && !entry.parentID
           && entry.transport == AIDeviceTransport::ssh;
}

// The result points into the list passed in, so it holds only while that list lives and stays
// unchanged. It is null both when nothing is picked and when the identifier has no entry.
const AIDeviceCatalogEntry* findEntry(const QList<AIDeviceCatalogEntry>& entries, const std::optional<AIAssetID>& id)
{
    if (!id)
        return nullptr;
    for (const AIDeviceCatalogEntry& entry : entries)
        if (entry.assetID() == *id)
            return &entry;
    return nullptr;
}

} // namespace

AIResourceAssociationView::AIResourceAssociationView(AIResourceAssociationStore& store,
                                                     AIDeviceCatalogSnapshot catalog, OnChooseSSH onChooseSSH,
                                                     QWidget* parent)
    : SheetDialog(parent), store_(store), catalog_(std::move(catalog)), onChooseSSH_(std::move(onChooseSSH))
{
    setObjectName(QStringLiteral("resourceAssociations"));
    setWindowTitle(localized("VM 与 guest SSH 关联"));
    setMinimumSize(560, 440);
    resize(650, 520);
    // Both lists keep the catalog's order, which the pickers' index arithmetic below relies on.
    // The two tests ask for different kinds, so an entry lands in one list at most.
    for (const AIDeviceCatalogEntry& entry : catalog_.entries()) {
        if (isGuestCandidate(entry))
            guests_.append(entry);
        if (isSSHCandidate(entry))
            hosts_.append(entry);
    }

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(16);

    auto* header = new QHBoxLayout;
    header->addWidget(aiTextLabel(localized("VM 与 guest SSH 关联"), TextStyle::headline, {.wrap = false}, this));
    header->addStretch(1);
    done_ = new QPushButton(localized("完成"), this);
    // A push button in a QDialog is auto-default unless told otherwise and would take the Return
    // key while focused; the sheet's other buttons are set the same way.
    done_->setAutoDefault(false);
    connect(done_, &QPushButton::clicked, this, &QDialog::accept);
    header->addWidget(done_);
    layout->addLayout(header);

    layout->addWidget(aiTextLabel(
        localized("请自行核对这是同一实例。关联仅帮助导航和区分统计口径，不继承宿主、SSH 信任或执行授权。"),
        TextStyle::callout, {.color = TW::inkSecondary()}, this));

    // Adds one labelled picker row. The box comes back through a plain pointer because the members
    // are QPointer and cannot bind to QComboBox*&, hence the two locals that are copied
    // afterwards.
    const auto picker = [this, layout](const QString& label, QComboBox*& box) {
        auto* row = new QHBoxLayout;
        row->addWidget(aiTextLabel(label, TextStyle::body, {.wrap = false}, this));
        box = new QComboBox(this);
        // The width does not follow the longest item, so a long stable identifier cannot force the
        // sheet wider.
        box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        row->addWidget(box, 1);
        layout->addLayout(row);
    };
    QComboBox* guestBox = nullptr;
    QComboBox* sshBox = nullptr;
    picker(localized("PVE 实例"), guestBox);
    picker(localized("独立 SSH 连接"), sshBox);
    guestPicker_ = guestBox;
    sshPicker_ = sshBox;
    // The placeholder takes index 0, so candidate i sits at index i + 1: picking index 3 means
    // guests_.at(2). The SSH picker is laid out the same way.
    guestPicker_->addItem(localized("选择实例"));
    for (const AIDeviceCatalogEntry& entry : guests_)
        guestPicker_->addItem(entry.ownerName + QStringLiteral(" / ") + entry.reference.displayName() +
                              QStringLiteral("  \u00B7  ") + entry.assetID().stableID());
    sshPicker_->addItem(localized("选择连接"));
    for (const AIDeviceCatalogEntry& entry : hosts_)
        sshPicker_->addItem(entry.ownerName + QStringLiteral("  \u00B7  ") + entry.assetID().stableID());
    // Connected only after the items are in. The first item added to an empty combo box becomes
    // current and emits this signal, and refreshState would then reach for a link button that does
    // not exist yet.
    connect(guestPicker_, &QComboBox::currentIndexChanged, this, [this](int index) {
        // Index 0 is the placeholder and -1 means no current item; both clear the choice, which
        // turns the link button off again.
        guestID_ = index > 0 ? std::optional<AIAssetID>(guests_.at(index - 1).assetID()) : std::nullopt;
        refreshState();
    });
    connect(sshPicker_, &QComboBox::currentIndexChanged, this, [this](int index) {
        sshID_ = index > 0 ? std::optional<AIAssetID>(hosts_.at(index - 1).assetID()) : std::nullopt;
        refreshState();
    });

    linkButton_ = new QPushButton(localized("确认这是同一实例并关联"), this);
    linkButton_->setAutoDefault(false);
    connect(linkButton_, &QPushButton::clicked, this, [this] { linkSelection(); });
    layout->addWidget(linkButton_, 0, Qt::AlignLeft);
    setPrimaryButton(linkButton_);

    errorLabel_ = aiTextLabel(QString(), TextStyle::caption, {.color = TW::warning()}, this);
    layout->addWidget(errorLabel_);
    layout->addWidget(new SheetDivider(this));

    empty_ = new ContentUnavailableView(localized("尚无显式关联"), QStringLiteral("link"),
                                        localized("不会根据名称或 IP 自动合并资源。"), this);
    layout->addWidget(empty_);

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    list_ = new QWidget(scroll);
    listLayout_ = new QVBoxLayout(list_);
    listLayout_->setContentsMargins(0, 0, 0, 0);
    listLayout_->setSpacing(14);
    // The stretch keeps the rows at the top and has to stay the last item: rebuildRows leaves
    // exactly one item in place and inserts the rows before it.
    listLayout_->addStretch(1);
    scroll->setWidget(list_);
    layout->addWidget(scroll, 1);

    connect(&store_, &AIResourceAssociationStore::changed, this, [this] {
        rebuildRows();
        refreshState();
    });
    // The signal reports later changes only, so the links already stored are shown by this first
    // call.
    rebuildRows();
    refreshState();
}

// The sheet's own failure comes first and hides the store's error until a successful link clears
// it.
QString AIResourceAssociationView::errorLine() const
{
    if (error_)
        return *error_;
    return store_.lastError().value_or(QString());
}

void AIResourceAssociationView::refreshState()
{
    linkButton_->setEnabled(guestID_ && sshID_);
    const QString line = errorLine();
    errorLabel_->setText(line);
    errorLabel_->setVisible(!line.isEmpty());
    empty_->setVisible(store_.links().isEmpty());
}

// Rebuilds the whole list from the store's links instead of patching single rows, so neither
// widgets nor Row pointers are carried over from the previous list.
void AIResourceAssociationView::rebuildRows()
{
    // Every row goes; the stretch at the end stays.
    while (listLayout_->count() > 1) {
        // takeAt gives up the item but not its widget, so the two are disposed of separately.
        QLayoutItem* item = listLayout_->takeAt(0);
        if (QWidget* widget = item->widget()) {
            // The rebuild may run inside the click of a button in this very row, when unlinking
            // makes the store report a change. Deleting at once would destroy the button during
            // its own signal; deleteLater waits for the event loop, and hiding takes the old row
            // off the screen until then.
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    rows_.clear();
    const QList<AIDeviceCatalogEntry>& entries = catalog_.entries();
    int position = 0;
    for (const AIResourceAssociation& link : store_.links()) {
        Row row;
        row.linkID = link.id();
        row.identities = link.guestAssetID().stableID() + QStringLiteral("  \u2194  ") + link.sshAssetID().stableID();
        row.state = store_.isActive(link, entries) ? localized("身份一致 · 仅导航关联")
                                                   : localized("身份变化或资源缺失 · 关联已失效");
        auto* box = new QWidget(list_);
        auto* boxLayout = new QVBoxLayout(box);
        boxLayout->setContentsMargins(0, 0, 0, 0);
        boxLayout->setSpacing(6);
        boxLayout->addWidget(aiTextLabel(row.identities, TextStyle::caption, {.monospaced = true, .selectable = true}, box));
        auto* line = new QWidget(box);
        auto* lineLayout = new QHBoxLayout(line);
        lineLayout->setContentsMargins(0, 0, 0, 0);
        lineLayout->addWidget(aiTextLabel(row.state, TextStyle::caption, {.wrap = false, .color = TW::inkSecondary()}, line),
                              0, Qt::AlignVCenter);
        lineLayout->addStretch(1);
        // The button exists only if the link leads to an SSH entry in the snapshot; otherwise
        // row.chooseSSH stays null.
        if (store_.linkedSSHEntry(link.guestAssetID(), entries)) {
            auto* choose = new QPushButton(localized("单独选择此 SSH"), line);
            choose->setAutoDefault(false);
            choose->setToolTip(localized("明确切换到此 SSH 资源，重新校验读取范围；不沿用 VM 授权"));
            // The link is captured by value, since the loop's reference does not last until the
            // click. The identifier for unlinking is copied for the same reason.
            connect(choose, &QPushButton::clicked, this, [this, link] { chooseSSH(link); });
            lineLayout->addWidget(choose);
            row.chooseSSH = choose;
        }
        auto* unlink = new QPushButton(localized("解除关联"), line);
        unlink->setAutoDefault(false);
        const QUuid id = link.id();
        connect(unlink, &QPushButton::clicked, this, [this, id] { removeLink(id); });
        lineLayout->addWidget(unlink);
        row.unlink = unlink;
        boxLayout->addWidget(line);
        // Counting from 0 puts the rows in the store's order ahead of the stretch: after three
        // rows the stretch is at index 3.
        listLayout_->insertWidget(position++, box);
        rows_.append(row);
    }
}

// Looks the picked identifiers up again and returns silently if either is missing, because the
// method is public and can be called while the button is disabled.
void AIResourceAssociationView::linkSelection()
{
    const AIDeviceCatalogEntry* guest = findEntry(guests_, guestID_);
    if (!guest)
        return;
    const AIDeviceCatalogEntry* ssh = findEntry(hosts_, sshID_);
    if (!ssh)
        return;
    try {
        store_.link(*guest, *ssh);
        error_.reset();
    } catch (const std::exception& failure) {
        error_ = userMessageOf(failure);
    }
    // Needed even if the store has already signalled a change: that refresh ran before error_ was
    // set or cleared here.
    refreshState();
}

// Resolves the link again at the click, as the row may have been built earlier. Without an entry
// the sheet stays open and the handler is not called.
void AIResourceAssociationView::chooseSSH(const AIResourceAssociation& link)
{
    const std::optional<AIDeviceCatalogEntry> entry = store_.linkedSSHEntry(link.guestAssetID(), catalog_.entries());
    if (!entry)
        return;
    // The handler gets a local copy of the entry and runs before the sheet closes; an empty
    // handler just closes the sheet.
    if (onChooseSSH_)
        onChooseSSH_(*entry);
    accept();
}

// The row is not removed here but by the rebuild that follows the store's changed signal, so a
// removal that throws leaves the row standing and puts its message in the error line.
void AIResourceAssociationView::removeLink(const QUuid& id)
{
    try {
        store_.unlink(id);
    } catch (const std::exception& failure) {
        error_ = userMessageOf(failure);
    }
    refreshState();
}

SheetDialog* openResourceAssociationSheet(AIResourceAssociationStore& store,
                                          const std::function<AIDeviceCatalogSnapshot()>& makeCatalog,
                                          AIResourceAssociationView::OnChooseSSH onChooseSSH, QWidget* parent)
{
    // Kept outside the try block so that only makeCatalog is guarded: an exception from building
    // the view is not mistaken for an unavailable catalog.
    std::optional<AIDeviceCatalogSnapshot> catalog;
    try {
        catalog = makeCatalog();
    } catch (const std::exception&) {
        catalog.reset();
    }
    SheetDialog* sheet = nullptr;
    if (catalog) {
        sheet = new AIResourceAssociationView(store, std::move(*catalog), std::move(onChooseSSH), parent);
    } else {
        sheet = new SheetDialog(parent);
        sheet->setObjectName(QStringLiteral("resourceAssociationsUnavailable"));
        sheet->setWindowTitle(localized("VM 与 guest SSH 关联"));
        sheet->setMinimumSize(560, 440);
        auto* layout = new QVBoxLayout(sheet);
        layout->setContentsMargins(24, 24, 24, 24);
        auto* header = new QHBoxLayout;
        header->addStretch(1);
        auto* done = new QPushButton(localized("完成"), sheet);
        done->setAutoDefault(false);
        QObject::connect(done, &QPushButton::clicked, sheet, &QDialog::accept);
        header->addWidget(done);
        layout->addLayout(header);
        layout->addWidget(new ContentUnavailableView(localized("资源目录不可用"), QStringLiteral("link"),
                                                     localized("请先恢复目录；已有关系不会自动改投其他连接。"), sheet),
                          1);
    }
    // open returns at once, and the sheet deletes itself when closed. A caller that keeps the
    // returned pointer needs a QPointer or must drop it by then.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->open();
    return sheet;
}

} // namespace tw
