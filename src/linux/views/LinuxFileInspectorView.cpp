#include "linux/views/LinuxFilePanels.h"
#include "linux/views/LinuxFileInspectorView.h"

#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/ContentUnavailableView.h"
#include "design/views/DesktopChrome.h"
#include "design/views/SheetControls.h"
#include "design/views/SingleAlert.h"
#include "foundation/AppLanguage.h"
#include "foundation/Error.h"
#include "linux/views/LinuxFileTexts.h"

#include <QClipboard>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace tw {

namespace {

// The kind's symbol on a rounded 34-point tile.
class KindTile : public TWWidget {
public:
    KindTile(LinuxRemoteFileKind kind, QWidget* parent) : TWWidget(parent), kind_(kind) { setFixedSize(34, 34); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(resolve(TW::insetFill()));
        painter.drawRoundedRect(QRectF(rect()), 8, 8);
        const DynamicColor& tint = kind_ == LinuxRemoteFileKind::directory ? TW::accent() : TW::systemSecondary();
        SymbolImage::paint(painter, QRectF(rect()).adjusted(7, 7, -7, -7), LinuxFileTexts::kindSymbol(kind_),
                           resolve(tint));
    }

private:
    LinuxRemoteFileKind kind_;
};

QWidget* card(const QString& heading, QWidget* body, int spacing)
{
    auto* surface = new DesktopCard(16, 22);
    auto* inner = new QWidget();
    auto* column = new QVBoxLayout(inner);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(spacing);
    column->addWidget(new StyledLabel(heading, TextStyle::headline, TW::ink()));
    column->addWidget(body);
    surface->setContent(inner);
    return surface;
}

} // namespace

LinuxFileInspectorView::LinuxFileInspectorView(ManagedServer server, QString path,
                                               LinuxServerWorkspaceStore& workspace, QWidget* parent)
    : QWidget(parent), server_(std::move(server)), path_(std::move(path)), workspace_(workspace)
{
    setWindowTitle(localized("文件详情"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    stack_ = new QStackedWidget(this);
    layout->addWidget(stack_);
    connect(&workspace_.fileStore(), &LinuxFileBrowserStore::fieldChanged, this,
            [this](LinuxFileBrowserStore::Field field) {
                if (field == LinuxFileBrowserStore::Field::files
                    || field == LinuxFileBrowserStore::Field::performingFileOperations)
                    redraw();
            });
    redraw();
}

std::optional<LinuxRemoteFile> LinuxFileInspectorView::entry() const
{
    return workspace_.fileStore().remoteFile(LinuxInspectorSelection::file(server_.id, path_));
}

QAbstractButton* LinuxFileInspectorView::actionButton(const QString& title) const
{
    for (QAbstractButton* button : actionButtons_) {
        if (button->text() == title)
            return button;
    }
    return nullptr;
}

void LinuxFileInspectorView::redraw()
{
    const std::optional<LinuxRemoteFile> current = entry();
    const bool busy = workspace_.fileStore().performingFileOperations().contains(server_.id);
    if (drawn_ && current == shownEntry_) {
        if (busy != shownBusy_) {
            shownBusy_ = busy;
            for (QAbstractButton* button : actionButtons_)
                button->setEnabled(!busy);
        }
        return;
    }
    drawn_ = true;
    shownEntry_ = current;
    shownBusy_ = busy;
    actionButtons_.clear();
    metadataRows_.clear();
    delete content_;
    if (!current) {
        content_ = new ContentUnavailableView(localized("文件不再可用"), QStringLiteral("doc.badge.ellipsis"),
                                              localized("文件可能已被移动、删除，或当前目录已改变。"));
        stack_->addWidget(content_);
        stack_->setCurrentWidget(content_);
        return;
    }
    const LinuxRemoteFile& file = *current;
    auto* scroll = new QScrollArea();
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto* body = new QWidget();
    body->setAutoFillBackground(false);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(18, 18, 18, 18);
    column->setSpacing(18);

    // Header: kind tile, name and kind, then the full path.
    auto* header = new QWidget();
    auto* headerColumn = new QVBoxLayout(header);
    headerColumn->setContentsMargins(0, 0, 0, 0);
    headerColumn->setSpacing(10);
    auto* top = new QHBoxLayout();
    top->setSpacing(12);
    top->addWidget(new KindTile(file.kind, header), 0, Qt::AlignTop);
    auto* names = new QVBoxLayout();
    names->setSpacing(3);
    auto* name = new StyledLabel(file.name, TextStyle::headline, TW::ink());
    name->setWordWrap(true);
    name->makeSelectable();
    names->addWidget(name);
    names->addWidget(new StyledLabel(LinuxFileTexts::kindTitle(file.kind), TextStyle::caption, TW::systemSecondary()));
    top->addLayout(names, 1);
    headerColumn->addLayout(top);
    auto* path = new StyledLabel(file.path, TW::monoSmallFont(), TW::systemSecondary());
    path->setWordWrap(true);
    path->makeSelectable();
    headerColumn->addWidget(path);
    column->addWidget(header);

    // Actions.
    auto* grid = new QWidget();
    auto* buttons = new QGridLayout(grid);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setVerticalSpacing(8);
    buttons->setColumnStretch(0, 1);
    buttons->setColumnStretch(1, 1);
    auto add = [&](const QString& symbol, const QString& title, void (LinuxFileInspectorView::*action)()) {
        auto* button = new QPushButton(
            QIcon(SymbolImage::pixmap(symbol, 14, TW::ink().resolve(colorSchemeOf(this)), devicePixelRatioF())), title);
        button->setEnabled(!busy);
        connect(button, &QPushButton::clicked, this, action);
        const int index = int(actionButtons_.size());
        buttons->addWidget(button, index / 2, index % 2);
        actionButtons_ << button;
        return button;
    };
    if (file.kind != LinuxRemoteFileKind::directory)
        add(QStringLiteral("arrow.down.doc"), localized("下载"), &LinuxFileInspectorView::download);
    add(QStringLiteral("pencil"), localized("重命名"), &LinuxFileInspectorView::showRename);
    add(QStringLiteral("doc.on.doc"), localized("复制路径"), &LinuxFileInspectorView::copyPath);
    add(QStringLiteral("trash"), localized("删除"), &LinuxFileInspectorView::showDelete)->setProperty("destructive", true);
    column->addWidget(card(localized("操作"), grid, 10));

    // Metadata.
    metadataRows_ = {{localized("类型"), LinuxFileTexts::kindTitle(file.kind)},
                     {localized("大小"), LinuxFileTexts::sizeText(file)},
                     {localized("权限"), LinuxFileTexts::permissionText(file.permissions)},
                     {QStringLiteral("UID:GID"), LinuxFileTexts::ownerText(file)},
                     {localized("修改时间"), LinuxFileTexts::inspectorTimeText(file.modifiedAt)}};
    auto* rows = new QWidget();
    auto* rowColumn = new QVBoxLayout(rows);
    rowColumn->setContentsMargins(0, 0, 0, 0);
    rowColumn->setSpacing(12);
    for (int i = 0; i < metadataRows_.size(); ++i) {
        const bool monospaced = i == 2 || i == 3;
        auto* row = new QHBoxLayout();
        row->addWidget(new StyledLabel(metadataRows_.at(i).first, TextStyle::body, TW::systemSecondary()), 0,
                       Qt::AlignTop);
        row->addStretch(1);
        auto* value = new StyledLabel(metadataRows_.at(i).second,
                                      TWFont::style(TextStyle::callout, QFont::Normal,
                                                    monospaced ? FontDesign::monospaced : FontDesign::standard),
                                      TW::ink());
        value->setAlignment(Qt::AlignRight | Qt::AlignTop);
        value->setWordWrap(true);
        value->makeSelectable();
        row->addWidget(value, 0, Qt::AlignTop);
        rowColumn->addLayout(row);
    }
    column->addWidget(card(localized("元数据"), rows, 12));
    column->addStretch(1);
    scroll->setWidget(body);
    content_ = scroll;
    stack_->addWidget(content_);
    stack_->setCurrentWidget(content_);
}

void LinuxFileInspectorView::download()
{
    const auto file = entry();
    if (!file)
        return;
    // A copy: the panel may outlive the view (see LinuxFilePanels).
    const auto choose = panels_.downloadDestination;
    QPointer<LinuxFileInspectorView> self(this);
    choose(this, *file, [self, file = *file](const QString& destination) {
        if (!self)
            return;
        LinuxServerWorkspaceStore* store = &self->workspace_;
        self->run([store, file, destination, server = self->server_]() {
            return store->fileStore().downloadFile(file, destination, server);
        });
    });
}

void LinuxFileInspectorView::showRename()
{
    const auto file = entry();
    if (!file)
        return;
    renameName_ = file->name;
    openRenameDialog(this, renameName_, [this](const QString& typed) { confirmRename(typed); });
}

void LinuxFileInspectorView::confirmRename(const QString& typedName)
{
    const auto file = entry();
    if (!file)
        return;
    renameName_.clear();
    LinuxServerWorkspaceStore* store = &workspace_;
    run([store, file = *file, typedName, server = server_]() {
        return store->fileStore().renameFile(file, typedName, server);
    });
}

QString LinuxFileInspectorView::deleteMessage() const
{
    const auto file = entry();
    return file && file->kind == LinuxRemoteFileKind::directory ? localized("只能删除空文件夹。此操作无法撤销。")
                                                                : localized("文件将被永久删除。");
}

void LinuxFileInspectorView::showDelete()
{
    auto* box = new QMessageBox(QMessageBox::Warning, localized("删除远程项目？"), deleteMessage(),
                                QMessageBox::NoButton, this);
    box->setObjectName(QStringLiteral("deleteConfirmation"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton* remove = box->addButton(localized("删除"), QMessageBox::DestructiveRole);
    box->addButton(localized("取消"), QMessageBox::RejectRole);
    connect(box, &QMessageBox::finished, this, [this, box, remove] {
        if (box->clickedButton() == remove)
            confirmDelete();
    });
    box->open();
}

void LinuxFileInspectorView::confirmDelete()
{
    const auto file = entry();
    if (!file)
        return;
    LinuxServerWorkspaceStore* store = &workspace_;
    run([store, file = *file, server = server_]() { return store->fileStore().deleteFile(file, server); });
}

void LinuxFileInspectorView::copyPath()
{
    if (const auto file = entry())
        QGuiApplication::clipboard()->setText(file->path);
}

void LinuxFileInspectorView::run(std::function<QCoro::Task<>()> call)
{
    calls_.remove_if([](const std::unique_ptr<ScopedWork>& work) { return !work->isRunning(); });
    auto& work = calls_.emplace_back(std::make_unique<ScopedWork>(this));
    // The store's file operations run to their end and record their outcome
    // in the store; closing the inspector drops only the report here.
    work->start(uncancellable([call] { return call(); }), [] {},
                [this](const std::exception& error) { presentError(userMessageOf(error)); });
}

void LinuxFileInspectorView::presentError(const QString& text)
{
    operationError_ = text;
    presentSingleAlert(this, errorAlert_, this, localized("文件操作失败"), text, QMessageBox::RejectRole,
                       [this] { operationError_.reset(); });
}

} // namespace tw
