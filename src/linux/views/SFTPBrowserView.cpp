#include "linux/views/SFTPBrowserView.h"

#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/ContentUnavailableView.h"
#include "design/views/ServerStateViews.h"
#include "foundation/AppLanguage.h"
#include "foundation/KeyedListModel.h"
#include "linux/files/SFTPBrowserStore.h"
#include "linux/views/LinuxFileTexts.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QDragEnterEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QVBoxLayout>

namespace tw {

namespace {

constexpr int rowHeight = 44;

QToolButton* headerButton(const QString& symbol, QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setIcon(QIcon(SymbolImage::pixmap(symbol, 16, TW::ink().resolve(colorSchemeOf(parent)),
                                              parent->devicePixelRatioF())));
    button->setAutoRaise(true);
    button->setAccessibleName(symbol);
    button->setProperty("symbol", symbol);
    return button;
}

// Paints one entry: its symbol, name and kind or size, and a chevron for a
// folder.
class EntryDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override
    {
        return {option.rect.width(), rowHeight};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const ColorScheme scheme = colorSchemeOf(option.widget);
        const bool folder = index.data(Qt::UserRole).toBool();
        const QString name = index.data(Qt::DisplayRole).toString();
        const QString detail = index.data(Qt::UserRole + 1).toString();
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const QRectF row = QRectF(option.rect).adjusted(12, 0, -12, 0);
        const QRectF icon(row.left(), row.center().y() - 9, 18, 18);
        SymbolImage::paint(*painter, icon, folder ? QStringLiteral("folder.fill") : QStringLiteral("doc"),
                           (folder ? TW::accent() : TW::inkSecondary()).resolve(scheme));
        const double textLeft = icon.right() + 10;
        const double textRight = row.right() - (folder ? 22 : 0);
        painter->setFont(TWFont::style(TextStyle::body));
        painter->setPen(TW::ink().resolve(scheme));
        const QRectF nameRect(textLeft, row.top() + 5, textRight - textLeft, 19);
        painter->drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter,
                          painter->fontMetrics().elidedText(name, Qt::ElideMiddle, int(nameRect.width())));
        painter->setFont(TWFont::style(TextStyle::caption));
        painter->setPen(TW::inkSecondary().resolve(scheme));
        painter->drawText(QRectF(textLeft, nameRect.bottom(), nameRect.width(), 16), Qt::AlignLeft | Qt::AlignVCenter,
                          detail);
        if (folder)
            SymbolImage::paint(*painter, QRectF(row.right() - 12, row.center().y() - 6, 12, 12),
                               QStringLiteral("chevron.right"), TW::inkTertiary().resolve(scheme));
        painter->setPen(TW::hairline().resolve(scheme));
        painter->drawLine(QPointF(textLeft, option.rect.bottom() + 0.5), QPointF(option.rect.right(), option.rect.bottom() + 0.5));
        painter->restore();
    }
};

// The dashed outline over the sheet while a file is dragged over it; it
// takes no clicks or drops itself.
class DropHighlight final : public QWidget {
public:
    explicit DropHighlight(QWidget* parent) : QWidget(parent)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPen pen(TW::accent().resolve(colorSchemeOf(this)), 3);
        pen.setDashPattern({8.0 / 3.0, 8.0 / 3.0});
        painter.setPen(pen);
        // Stroked inside the shape: inset by half the line width.
        painter.drawRoundedRect(QRectF(rect()).adjusted(8 + 1.5, 8 + 1.5, -8 - 1.5, -8 - 1.5), 12, 12);
    }
};

} // namespace

class SFTPBrowserListModel final : public KeyedListModel<LinuxRemoteFile, QString> {
public:
    using KeyedListModel::KeyedListModel;

    QVariant data(const QModelIndex& index, int role) const override
    {
        if (!index.isValid() || index.row() >= rowCount())
            return {};
        const LinuxRemoteFile& file = rowAt(index.row());
        const bool folder = file.kind == LinuxRemoteFileKind::directory;
        switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
            return file.name;
        case Qt::UserRole:
            return folder;
        case Qt::UserRole + 1:
            return folder ? localized("文件夹") : LinuxFileTexts::sizeText(file);
        default:
            return {};
        }
    }

protected:
    QString keyOf(const LinuxRemoteFile& row) const override { return row.path; }
};

SFTPBrowserView::SFTPBrowserView(ManagedServer server, std::shared_ptr<LinuxFileServicing> service,
                                 std::shared_ptr<LinuxFileReplacementServicing> transfers, QWidget* parent)
    : SheetDialog(parent), server_(std::move(server))
{
    store_ = new SFTPBrowserStore(std::move(service), std::move(transfers), this);
    rows_ = new SFTPBrowserListModel(this);
    setMinimumSize(minimumSheetWidth, minimumSheetHeight);
    setAcceptDrops(true);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QWidget(this);
    header->setAutoFillBackground(true);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(16, 16, 16, 16);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(3);
    title_ = new QLabel(localized("SFTP · %@", {server_.name}), header);
    title_->setFont(TWFont::style(TextStyle::headline));
    path_ = new QLabel(header);
    path_->setFont(TWFont::style(TextStyle::caption, QFont::Normal, FontDesign::monospaced));
    path_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    titles->addWidget(title_);
    titles->addWidget(path_);
    headerRow->addLayout(titles);
    headerRow->addStretch(1);
    up_ = headerButton(QStringLiteral("arrow.up"), header);
    QToolButton* newFolder = headerButton(QStringLiteral("folder.badge.plus"), header);
    QToolButton* importer = headerButton(QStringLiteral("arrow.up.doc"), header);
    QToolButton* reload = headerButton(QStringLiteral("arrow.clockwise"), header);
    for (QToolButton* button : {static_cast<QToolButton*>(up_), newFolder, importer, reload})
        headerRow->addWidget(button);
    column->addWidget(header);

    content_ = new QStackedWidget(this);
    loading_ = new DesktopBackgroundLoadingView(localized("正在后台建立 SFTP 连接"),
                                                localized("数据会在后台自动更新，无需停留等待。"),
                                                QStringLiteral("externaldrive.connected.to.line.below"), content_);
    content_->addWidget(loading_);
    list_ = new QListView(content_);
    list_->setModel(rows_);
    list_->setItemDelegate(new EntryDelegate(list_));
    list_->setUniformItemSizes(true);
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    content_->addWidget(list_);
    column->addWidget(content_, 1);

    dropHighlight_ = new DropHighlight(this);
    dropHighlight_->hide();

    connect(up_, &QAbstractButton::clicked, this, &SFTPBrowserView::goUp);
    connect(newFolder, &QAbstractButton::clicked, this, &SFTPBrowserView::showNewFolder);
    connect(importer, &QAbstractButton::clicked, this, &SFTPBrowserView::showImporter);
    connect(reload, &QAbstractButton::clicked, this, &SFTPBrowserView::refresh);
    connect(list_, &QListView::clicked, this, [this](const QModelIndex& index) { openRow(index.row()); });
    connect(store_, &SFTPBrowserStore::changed, this, &SFTPBrowserView::render);
    render();
}

SFTPBrowserView::~SFTPBrowserView() = default;

QString SFTPBrowserView::contentKind() const
{
    if (content_->currentWidget() == loading_)
        return QStringLiteral("loading");
    if (unavailable_ && content_->currentWidget() == unavailable_)
        return QStringLiteral("unavailable");
    return QStringLiteral("list");
}

void SFTPBrowserView::showEvent(QShowEvent* event)
{
    SheetDialog::showEvent(event);
    if (started_)
        return;
    started_ = true;
    QCoro::Task<> connecting = store_->connect(server_);
    (void)connecting;
}

void SFTPBrowserView::resizeEvent(QResizeEvent* event)
{
    SheetDialog::resizeEvent(event);
    dropHighlight_->setGeometry(rect());
}

void SFTPBrowserView::render()
{
    const SFTPBrowserStore& store = *store_;
    path_->setText(store.currentPath());
    up_->setEnabled(store.currentPath() != QStringLiteral("/"));
    rows_->setRows(store.items());

    if (store.isLoading() && store.items().isEmpty()) {
        content_->setCurrentWidget(loading_);
    } else if (store.errorMessage() && store.items().isEmpty()) {
        if (!unavailable_ || unavailableText_ != *store.errorMessage()) {
            if (unavailable_)
                unavailable_->deleteLater();
            unavailableText_ = *store.errorMessage();
            unavailable_ = new ContentUnavailableView(localized("无法打开 SFTP"),
                                                      QStringLiteral("externaldrive.badge.exclamationmark"),
                                                      unavailableText_, content_);
            content_->addWidget(unavailable_);
        }
        content_->setCurrentWidget(unavailable_);
    } else {
        content_->setCurrentWidget(list_);
    }

    // The alert shows a failure while there are rows to keep; dismissing it
    // forgets the failure.
    if (store.errorMessage() && !store.items().isEmpty() && !errorAlert_) {
        auto* alert = new QMessageBox(QMessageBox::NoIcon, localized("SFTP"), *store.errorMessage(),
                                      QMessageBox::NoButton, this);
        alert->addButton(localized("好"), QMessageBox::RejectRole);
        alert->setWindowModality(Qt::WindowModal);
        alert->setAttribute(Qt::WA_DeleteOnClose);
        connect(alert, &QMessageBox::finished, this, [this] { store_->dismissError(); });
        errorAlert_ = alert;
        alert->open();
    }
}

void SFTPBrowserView::goUp()
{
    QCoro::Task<> going = store_->goUp();
    (void)going;
}

void SFTPBrowserView::refresh()
{
    QCoro::Task<> loading = store_->load();
    (void)loading;
}

void SFTPBrowserView::openRow(int row)
{
    if (row < 0 || row >= rows_->rowCount())
        return;
    QCoro::Task<> opening = store_->open(rows_->rowAt(row));
    (void)opening;
}

void SFTPBrowserView::showNewFolder()
{
    auto* alert = new QDialog(this);
    alert->setWindowTitle(localized("新建文件夹"));
    alert->setWindowModality(Qt::WindowModal);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(alert);
    auto* field = new QLineEdit(folderName_, alert);
    field->setPlaceholderText(localized("文件夹名称"));
    layout->addWidget(field);
    auto* buttons = new QDialogButtonBox(alert);
    QPushButton* create = buttons->addButton(localized("创建"), QDialogButtonBox::AcceptRole);
    buttons->addButton(localized("取消"), QDialogButtonBox::RejectRole);
    create->setDefault(true);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, alert, [this, alert, field] {
        createFolder(field->text());
        alert->accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, alert, [this, alert, field] {
        cancelNewFolder(field->text());
        alert->reject();
    });
    alert->open();
}

void SFTPBrowserView::createFolder(const QString& typed)
{
    // The field empties before anything is sent.
    folderName_.clear();
    QCoro::Task<> creating = store_->createFolder(typed);
    (void)creating;
}

void SFTPBrowserView::cancelNewFolder(const QString& typed)
{
    folderName_ = typed;
}

void SFTPBrowserView::showImporter()
{
    auto* dialog = new QFileDialog(this);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QFileDialog::fileSelected, this, &SFTPBrowserView::upload);
    dialog->open();
}

void SFTPBrowserView::upload(const QString& localPath)
{
    QCoro::Task<> uploading = store_->upload(localPath);
    (void)uploading;
}

void SFTPBrowserView::setDropTarget(bool on)
{
    dropTarget_ = on;
    dropHighlight_->setVisible(on);
    if (on)
        dropHighlight_->raise();
}

void SFTPBrowserView::dragEnterEvent(QDragEnterEvent* event)
{
    if (!event->mimeData()->hasUrls())
        return;
    event->acceptProposedAction();
    setDropTarget(true);
}

void SFTPBrowserView::dragLeaveEvent(QDragLeaveEvent* event)
{
    SheetDialog::dragLeaveEvent(event);
    setDropTarget(false);
}

void SFTPBrowserView::dropEvent(QDropEvent* event)
{
    setDropTarget(false);
    bool any = false;
    for (const QUrl& url : event->mimeData()->urls()) {
        if (!url.isLocalFile())
            continue;
        any = true;
        upload(url.toLocalFile());
    }
    if (any)
        event->acceptProposedAction();
}

} // namespace tw
