/*
 * Shows one server's remote directory as a page with header, path bar, receipts and table, and
 * turns clicks into calls on the file browser store. The store owns listing, path and connection
 * state; its change signals request a redraw, which reads everything afresh and updates the
 * widgets. The page itself keeps the search text, the selected path and notes of what it last
 * showed, so unchanged parts are not rebuilt. Selection runs both ways: a chosen row is passed to
 * the inspector store, and the inspector's file is selected again when a listing arrives.
 */
#include "linux/views/LinuxFilePanels.h"
#include "linux/views/LinuxFilesView.h"
#include "linux/views/LinuxTextLabel.h"

#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/ContentUnavailableView.h"
#include "design/views/DesktopChrome.h"
#include "design/views/ServerStateViews.h"
#include "design/views/SheetControls.h"
#include "design/views/SingleAlert.h"
#include "design/views/TWColumnWidths.h"
#include "design/views/TWModuleHeader.h"
#include "design/views/TWSearchField.h"
#include "foundation/AppLanguage.h"
#include "foundation/Error.h"
#include "inventory/ServerDirectoryStore.h"
#include "inventory/ServerEndpoint.h"
#include "linux/views/FileHeaderViews.h"
#include "linux/LinuxRemotePath.h"
#include "linux/views/LinuxFileUploadApprovalView.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QDragEnterEvent>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QResizeEvent>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tw {

namespace {

// The delegate reports this for each row, which is what allows the list to use uniform item sizes.
constexpr int rowHeight = 30;

// The colour is resolved now and baked into the pixmap, so an icon does not follow a later change
// of scheme. paintSymbols makes new ones for the tool buttons.
QIcon symbolIcon(const QString& name, const QWidget* widget, const DynamicColor& color = TW::ink())
{
    const ColorScheme scheme = colorSchemeOf(widget);
    return QIcon(SymbolImage::pixmap(name, 16, color.resolve(scheme), widget->devicePixelRatioF()));
}

QToolButton* symbolButton(const QString& symbol, const QString& title, QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setIcon(symbolIcon(symbol, parent));
    button->setToolTip(title);
    button->setAccessibleName(title);
    button->setAutoRaise(true);
    // paintSymbols finds the symbol's name through this property; a button without it would keep
    // the colours it was created with.
    button->setProperty("symbol", symbol);
    return button;
}

// A painted backdrop behind a row of controls: a rounded fill.
class RoundedFill : public TWWidget {
public:
    RoundedFill(double radius, double opacity, QWidget* parent) : TWWidget(parent), radius_(radius), opacity_(opacity)
    {
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = resolve(TW::insetFill());
        // The factor scales the fill's own alpha instead of replacing it: an alpha of 0.8 with an
        // opacity of 0.5 paints at 0.4.
        fill.setAlphaF(fill.alphaF() * opacity_);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(QRectF(rect()), radius_, radius_);
    }

private:
    double radius_;
    double opacity_;
};

// The wash and dashed outline over the page while files are dragged over it.
class DropHighlight : public TWWidget {
public:
    explicit DropHighlight(QWidget* parent) : TWWidget(parent)
    {
        // The highlight covers the whole page, so mouse events must pass through it to the widgets
        // below.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor wash = resolve(TW::accent());
        wash.setAlphaF(0.05);
        painter.fillRect(rect(), wash);
        QPen pen(resolve(TW::accent()), 3, Qt::CustomDashLine, Qt::FlatCap);
        // Dash lengths are counted in pen widths: 8/3 times the 3-point pen gives 8 points of line
        // and 8 of gap.
        pen.setDashPattern({8.0 / 3, 8.0 / 3});
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        // A stroke is centred on its path, so half the pen (1.5) is added to the inset. The outer
        // edge of the outline then lies 8 points inside the page.
        painter.drawRoundedRect(QRectF(rect()).adjusted(8 + 1.5, 8 + 1.5, -8 - 1.5, -8 - 1.5), 14, 14);
    }
};

// The column titles above the table.
class ColumnTitles : public TWWidget {
public:
    explicit ColumnTitles(QWidget* parent) : TWWidget(parent) { setFixedHeight(22); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setFont(TWFont::style(TextStyle::caption, QFont::DemiBold));
        painter.setPen(resolve(TW::systemSecondary()));
        // The titles take their widths from the same function as the rows and also start 8 points
        // in. Changing either in one place only would shift titles against cells.
        const auto widths = LinuxFilesView::columnWidths(width());
        int x = 8;
        for (std::size_t i = 0; i < widths.size(); ++i) {
            // Each cell is 8 points narrower than its column, which leaves the gap to the next
            // one. The title is translated while painting, so the column table can hold
            // untranslated text.
            painter.drawText(QRect(x, 0, widths[i] - 8, height()), Qt::AlignVCenter | Qt::AlignLeft,
                             localized(LinuxFilesView::columns()[i].title));
            x += widths[i];
        }
    }
};

// Paints one entry as the six columns of the table.
class FileRowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Only the height counts here; the list stretches a row across its viewport, and paint divides
    // that width into columns.
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override { return {0, rowHeight}; }

    // Reads the whole entry from the model in one go and formats it through LinuxFileTexts. The
    // painter is shared by the rows, so its state is saved first and restored at the end.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const auto file = index.data(LinuxFileListModel::fileRole).value<LinuxRemoteFile>();
        const ColorScheme scheme = colorSchemeOf(option.widget);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const QRect box = option.rect;
        const bool selected = option.state & QStyle::State_Selected;
        // Selection takes precedence over the stripe: a selected odd row gets the accent fill
        // alone.
        if (selected) {
            QColor fill = TW::accent().resolve(scheme);
            fill.setAlphaF(0.18);
            painter->setPen(Qt::NoPen);
            painter->setBrush(fill);
            painter->drawRoundedRect(QRectF(box).adjusted(2, 1, -2, -1), 6, 6);
        } else if (index.row() % 2 == 1) {
            QColor fill = TW::insetFill().resolve(scheme);
            fill.setAlphaF(fill.alphaF() * 0.5);
            painter->fillRect(box, fill);
        }
        const QColor ink = TW::ink().resolve(scheme);
        const QColor secondary = TW::systemSecondary().resolve(scheme);
        const QColor tertiary = TW::inkTertiary().resolve(scheme);
        const auto widths = LinuxFilesView::columnWidths(box.width());
        int x = box.left() + 8;
        // Each call moves x on by one column, so the cells must be asked for once each and in
        // order from 0 to 5. With a name column of 220 at x = 8, the first cell is 212 wide and
        // the second starts at 228.
        auto cell = [&](int column) {
            const QRect rect(x, box.top(), widths[column] - 8, box.height());
            x += widths[column];
            return rect;
        };
        const bool isDirectory = file.kind == LinuxRemoteFileKind::directory;
        // Name with the kind's symbol.
        QRect name = cell(0);
        SymbolImage::paint(*painter, QRectF(name.left(), name.center().y() - 8, 16, 16),
                           LinuxFileTexts::kindSymbol(file.kind),
                           isDirectory ? TW::accent().resolve(scheme) : secondary);
        painter->setFont(TWFont::style(TextStyle::body, QFont::Medium));
        painter->setPen(ink);
        // The 16-point symbol and a gap of 8 make the 24 points the name is moved by. The elision
        // below uses this reduced width.
        const QRect nameText = name.adjusted(24, 0, 0, 0);
        painter->drawText(nameText, Qt::AlignVCenter | Qt::AlignLeft,
                          painter->fontMetrics().elidedText(file.name, Qt::ElideRight, nameText.width()));
        painter->setFont(TWFont::style(TextStyle::body));
        painter->drawText(cell(1), Qt::AlignVCenter | Qt::AlignLeft, LinuxFileTexts::kindTitle(file.kind));
        const QFont digits = TWFont::style(TextStyle::body);
        painter->setFont(digits);
        painter->drawText(cell(2), Qt::AlignVCenter | Qt::AlignLeft, LinuxFileTexts::sizeText(file));
        painter->setFont(TWFont::style(TextStyle::callout, QFont::Normal, FontDesign::monospaced));
        painter->drawText(cell(3), Qt::AlignVCenter | Qt::AlignLeft, LinuxFileTexts::permissionText(file.permissions));
        painter->setFont(digits);
        painter->drawText(cell(4), Qt::AlignVCenter | Qt::AlignLeft, LinuxFileTexts::ownerText(file));
        painter->setFont(TWFont::style(TextStyle::body));
        // The dash that stands for an unknown time is drawn fainter than a real time.
        painter->setPen(file.modifiedAt ? ink : tertiary);
        painter->drawText(cell(5), Qt::AlignVCenter | Qt::AlignLeft, LinuxFileTexts::tableTimeText(file.modifiedAt));
        painter->restore();
    }
};

} // namespace

// An invalid or outdated index gives an empty value. The delegate and the selection handlers use
// fileRole for the complete entry; display and accessibility get the name alone.
QVariant LinuxFileListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const LinuxRemoteFile& file = rowAt(index.row());
    if (role == fileRole)
        return QVariant::fromValue(file);
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
        return file.name;
    return {};
}

// Each column has its title, minimum and ideal width. The minimums add up to 670 points and the
// ideals to 914. The order must match the cell numbers in FileRowDelegate::paint.
const std::array<LinuxFilesView::Column, 6>& LinuxFilesView::columns()
{
    static const std::array<Column, 6> table{{{TW_TEXT("名称"), 220, 360},
                                              {TW_TEXT("类型"), 76, 94},
                                              {TW_TEXT("大小"), 80, 104},
                                              {TW_TEXT("权限"), 72, 88},
                                              {TW_TEXT("所有者"), 80, 100},
                                              {TW_TEXT("修改时间"), 142, 168}}};
    return table;
}

// Called by both the titles and each painted row, so the spans are built once and kept. Equal
// widths give equal results, which keeps titles and cells aligned.
std::array<int, 6> LinuxFilesView::columnWidths(int width)
{
    static const std::array<TWColumnWidth, 6> spans = [] {
        std::array<TWColumnWidth, 6> out;
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = {double(columns()[i].minimum), double(columns()[i].ideal)};
        return out;
    }();
    // The name takes what is left over; the others are whole points.
    std::array<double, 6> exact{};
    distributeColumnWidths(spans, width, exact);
    std::array<int, 6> widths{};
    // Rounding down takes less than one point from a column, so under six from the whole row, and
    // never makes the columns wider than they were distributed.
    for (std::size_t i = 0; i < widths.size(); ++i)
        widths[i] = int(std::floor(exact[i]));
    return widths;
}

LinuxFilesView::LinuxFilesView(const LinuxModuleViewContext& context, QWidget* parent)
    : LinuxFilesView(context.server, context.directory, context.workspace, parent)
{
}

// Builds the widgets first, then connects the stores, draws once and finally opens the session.
// The first redraw needs all the widgets, and opening comes last so that changes it makes in the
// store already reach the page.
LinuxFilesView::LinuxFilesView(ManagedServer server, ServerDirectoryStore& directory,
                               LinuxServerWorkspaceStore& workspace, QWidget* parent)
    : QWidget(parent), server_(std::move(server)), directory_(directory), workspace_(workspace),
      redraws_(this, [this] { redraw(); })
{
    setWindowTitle(localized("文件"));
    setAcceptDrops(true);
    // Seeded from the store so that the first redraw does not take the existing directory and
    // listing for a change.
    lastDirectory_ = workspace_.fileStore().currentFilePath(server_.id);
    lastListing_ = listing();

    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(22, 22, 22, 22);
    page->setSpacing(14);
    buildHeader(page);
    buildPathBar(page);
    // One line whose place is kept while it is hidden: the list below does
    // not move under the pointer when the notice comes (a long path is cut
    // at its end; the whole notice is its tool tip).
    downloadNotice_ = new LinuxTextLabel(QString(), TWFont::style(TextStyle::callout), TW::positive(),
                                         {.symbol = QStringLiteral("checkmark.circle.fill")}, this);
    downloadNotice_->setObjectName(QStringLiteral("downloadNotice"));
    QSizePolicy noticePlace = downloadNotice_->sizePolicy();
    noticePlace.setRetainSizeWhenHidden(true);
    downloadNotice_->setSizePolicy(noticePlace);
    downloadNotice_->hide();
    page->addWidget(downloadNotice_);
    // Only downloads that end from now on are noted here.
    shownDownload_ = workspace_.fileStore().completedDownloads().value(server_.id).serial;
    receiptPanel_ = new DesktopCard(14, 22, this);
    // The page paints the cards' shadows: an effect would repaint the whole
    // list for every change of a row.
    static_cast<DesktopCard*>(receiptPanel_)->setShadowsPaintedBelow(true);
    auto* receipts = new QWidget();
    receiptRows_ = new QVBoxLayout(receipts);
    receiptRows_->setContentsMargins(0, 0, 0, 0);
    receiptRows_->setSpacing(12);
    static_cast<DesktopCard*>(receiptPanel_)->setContent(receipts);
    page->addWidget(receiptPanel_);
    buildContent(page);

    // Created after the page's other parts and therefore stacked above them. It is in no layout;
    // resizeEvent gives it its size.
    dropHighlight_ = new DropHighlight(this);
    dropHighlight_->hide();

    connect(&workspace_.fileStore(), &LinuxFileBrowserStore::fieldChanged, this, &LinuxFilesView::onFilesChanged);
    connect(&workspace_.inspectorStore(), &LinuxInspectorSelectionStore::fieldChanged, this,
            &LinuxFilesView::onInspectorChanged);
    connect(&directory_, &ServerDirectoryStore::serversChanged, this, &LinuxFilesView::onServersChanged);

    paintSymbols();
    redraw();
    startSession();
}

// Repaints what has a colour baked in: button icons, the drive symbol and the style sheets of the
// two fields. It is called on palette and style changes and on each paint, so an unchanged scheme
// returns at once.
void LinuxFilesView::paintSymbols()
{
    const ColorScheme scheme = colorSchemeOf(this);
    if (symbolScheme_ == scheme)
        return;
    // Noted before the work begins, so a call that comes in while icons and style sheets are being
    // set finds nothing to do.
    symbolScheme_ = scheme;
    for (QToolButton* button : findChildren<QToolButton*>()) {
        const QString symbol = button->property("symbol").toString();
        if (!symbol.isEmpty())
            button->setIcon(symbolIcon(symbol, this));
    }
    const QColor secondary = TW::systemSecondary().resolve(scheme);
    drive_->setPixmap(SymbolImage::pixmap(QStringLiteral("externaldrive.connected.to.line.below"), 16, secondary,
                                          devicePixelRatioF()));
    // A colour in a style sheet overrides the palette, so the ink has to be written in again for
    // each scheme.
    const QString text = QStringLiteral("QLineEdit { background: transparent; color: %1; }")
                             .arg(TW::ink().resolve(scheme).name());
    pathField_->setStyleSheet(text);
    searchField_->setStyleSheet(text);
}

void LinuxFilesView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange)
        paintSymbols();
}

// Session and calls are stopped first, because their completions work on this page's fields. The
// closing coroutine starts when it is called and runs on after its task object is dropped, so the
// destructor does not wait for the server.
LinuxFilesView::~LinuxFilesView()
{
    session_.cancel();
    calls_.clear();
    if (approval_) {
        closingApproval_ = true;
        delete approval_.data();
    }
    // The page leaves the screen: the session goes; nothing waits for it.
    QCoro::Task<> closing = workspace_.fileStore().closeFiles(server_);
    (void)closing;
}

void LinuxFilesView::buildHeader(QVBoxLayout* page)
{
    pill_ = new FileConnectionPill(workspace_.fileStore().fileConnectionStatus(server_.id));
    titleBlock_ = new TWModuleTitleBlock(localized("文件管理"), pill_,
                                         {.titleFont = TWFont::style(TextStyle::title, QFont::Bold)});
    // The title gives way to the rest of the row rather than widening the page.
    titleBlock_->setMinimumWidth(1);

    auto* metrics = new QWidget(this);
    auto* metricRow = new QHBoxLayout(metrics);
    metricRow->setContentsMargins(0, 0, 0, 0);
    metricRow->setSpacing(16);
    items_ = new FileHeaderMetric(localized("项目"), QStringLiteral("0"), TW::ink(), metrics);
    folders_ = new FileHeaderMetric(localized("文件夹"), QStringLiteral("0"), TW::accent(), metrics);
    others_ = new FileHeaderMetric(localized("文件"), QStringLiteral("0"), TW::systemSecondary(), metrics);
    for (FileHeaderMetric* metric : {items_, folders_, others_})
        metricRow->addWidget(metric);
    updatedAt_ = new StyledLabel(QString(), TWFont::style(TextStyle::caption), TW::systemSecondary(), this);

    actions_ = new QWidget(this);
    auto* group = new QHBoxLayout(actions_);
    group->setContentsMargins(0, 0, 0, 0);
    group->setSpacing(2);
    newFolder_ = symbolButton(QStringLiteral("folder.badge.plus"), localized("新建文件夹"), actions_);
    upload_ = symbolButton(QStringLiteral("arrow.up.doc"), localized("上传"), actions_);
    download_ = symbolButton(QStringLiteral("arrow.down.doc"), localized("下载"), actions_);
    inspector_ = symbolButton(QStringLiteral("sidebar.trailing"), localized("检查器"), actions_);
    // Replaces the tool tip set by symbolButton to add the shortcut; the accessible name stays the
    // short title.
    inspector_->setToolTip(localized("显示或隐藏检查器 (Ctrl+Alt+I)"));
    for (QToolButton* button : {newFolder_, upload_, download_, inspector_})
        group->addWidget(button);
    connect(newFolder_, &QToolButton::clicked, this, &LinuxFilesView::showNewFolderDialog);
    connect(upload_, &QToolButton::clicked, this, &LinuxFilesView::chooseAndUpload);
    // The entry is looked up at the moment of the click, since the listing may have changed after
    // the button was enabled. The dereference depends on canDownload staying false for an empty
    // optional.
    connect(download_, &QToolButton::clicked, this, [this] {
        if (const auto entry = selectedEntry(); LinuxFilesPageRules::canDownload(entry))
            downloadEntry(*entry);
    });
    connect(inspector_, &QToolButton::clicked, this,
            [this] { workspace_.inspectorStore().toggleInspector(LinuxServerModule::files, server_.id); });
    // Wide: one row of title, counts, time and actions; compact: the counts
    // go to a second row.
    header_ = new TWModuleHeader(titleBlock_, metrics, {updatedAt_, actions_},
                                 {.margins = QMargins(4, 0, 4, 0), .narrowSpacing = 12}, this);
    header_->setAccessibleName(localized("文件管理"));
    header_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    page->addWidget(header_);
}

void LinuxFilesView::buildPathBar(QVBoxLayout* page)
{
    auto* bar = new RoundedFill(10, 0.55, this);
    bar->setFixedHeight(42);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(12, 0, 12, 0);
    row->setSpacing(8);
    back_ = symbolButton(QStringLiteral("chevron.left"), localized("后退"), bar);
    forward_ = symbolButton(QStringLiteral("chevron.right"), localized("前进"), bar);
    up_ = symbolButton(QStringLiteral("arrow.up"), localized("上一层"), bar);
    auto* drive = new QLabel(bar);
    drive_ = drive;
    pathField_ = new QLineEdit(bar);
    pathField_->setFrame(false);
    pathField_->setPlaceholderText(localized("远程路径"));
    pathField_->setFont(TWFont::style(TextStyle::callout, QFont::Normal, FontDesign::monospaced));
    pathField_->setText(workspace_.fileStore().currentFilePath(server_.id));
    pathField_->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; }"));
    recent_ = symbolButton(QStringLiteral("clock.arrow.circlepath"), localized("最近路径"), bar);
    // The button has no action of its own: a press opens the menu, which is refilled each time
    // just before it shows.
    recent_->setPopupMode(QToolButton::InstantPopup);
    recent_->setMenu(new QMenu(recent_));
    connect(recent_->menu(), &QMenu::aboutToShow, this, [this] { recentPathsMenu(); });
    refresh_ = symbolButton(QStringLiteral("arrow.clockwise"), localized("刷新"), bar);

    // The tighter field of the path bar: a 16-point clear mark in a button
    // as large as the bar's tool buttons.
    auto* search = new TWSearchField(localized("搜索当前目录"), QSize(190, 28),
                                     {.cornerRadius = 7,
                                      .horizontalPadding = 8,
                                      .spacing = 6,
                                      .glassSide = 14,
                                      .glassBox = 14,
                                      .clearSide = 22,
                                      .clearMarkSide = 16},
                                     bar);
    searchField_ = search->lineEdit();

    row->addWidget(back_);
    row->addWidget(forward_);
    row->addWidget(up_);
    row->addWidget(drive);
    row->addWidget(pathField_, 1);
    row->addWidget(recent_);
    row->addWidget(refresh_);
    row->addWidget(search);
    page->addWidget(bar);

    // Turns a store method into a click handler. The server is copied when the button is clicked,
    // not when it is connected, so an edited server takes effect. The inner function holds that
    // copy and the store pointer and does not refer to the page.
    auto call = [this](auto method) {
        return [this, method] {
            ManagedServer server = server_;
            LinuxFileBrowserStore* store = &workspace_.fileStore();
            run([store, server, method]() { return (store->*method)(server, {}); });
        };
    };
    connect(back_, &QToolButton::clicked, this, call(&LinuxFileBrowserStore::goBack));
    connect(forward_, &QToolButton::clicked, this, call(&LinuxFileBrowserStore::goForward));
    connect(refresh_, &QToolButton::clicked, this, call(&LinuxFileBrowserStore::refreshFiles));
    // The parent is worked out from the directory the store has at the click, not from text typed
    // into the path field.
    connect(up_, &QToolButton::clicked, this, [this] {
        const QString parent = parentRemotePath(workspace_.fileStore().currentFilePath(server_.id));
        LinuxServerWorkspaceStore* store = &workspace_;
        run([store, parent, server = server_]() { return store->fileStore().navigateFiles(parent, server); });
    });
    connect(pathField_, &QLineEdit::returnPressed, this, [this] {
        LinuxServerWorkspaceStore* store = &workspace_;
        // The text is taken as it stands when Return is pressed; later typing does not alter a
        // navigation that is under way.
        run([store, path = pathField_->text(), server = server_]() {
            return store->fileStore().navigateFiles(path, server);
        });
    });
    // Searching filters the listing already held and asks the server for nothing, so the content
    // is redrawn directly on each change.
    connect(search, &TWSearchField::textChanged, this, [this](const QString& text) {
        searchText_ = text;
        redrawContent();
    });
}

// Nests two stacks. The outer one swaps the whole table block for a connection placeholder; the
// inner one swaps just the list for an overlay, so path, count and column titles stay visible
// while a folder loads or is empty.
void LinuxFilesView::buildContent(QVBoxLayout* page)
{
    contentCard_ = new DesktopCard(16, 22, this);
    contentCard_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    contentCard_->setShadowsPaintedBelow(true);
    contentStack_ = new QStackedWidget();
    contentCard_->setContent(contentStack_);

    tableBlock_ = new QWidget();
    auto* block = new QVBoxLayout(tableBlock_);
    block->setContentsMargins(14, 14, 14, 14);
    block->setSpacing(10);
    auto* headerRow = new QHBoxLayout();
    headerRow->setSpacing(8);
    tablePath_ = new StyledLabel(QString(), TWFont::style(TextStyle::headline, QFont::DemiBold, FontDesign::monospaced),
                                 TW::ink());
    visibleCount_ = new StyledLabel(QString(), TWFont::style(TextStyle::caption, QFont::Normal, FontDesign::monospaced),
                                    TW::systemSecondary());
    visibleCount_->setContentsMargins(7, 3, 7, 3);
    visibleCount_->setStyleSheet(QStringLiteral("border-radius: 9px; background: rgba(128,128,128,0.18);"));
    tableError_ = new StyledLabel(QString(), TextStyle::caption, TW::warning());
    headerRow->addWidget(tablePath_);
    headerRow->addWidget(visibleCount_);
    headerRow->addStretch(1);
    headerRow->addWidget(tableError_);
    block->addLayout(headerRow);
    block->addWidget(new ColumnTitles(tableBlock_));

    tableStack_ = new QStackedWidget();
    model_ = new LinuxFileListModel(this);
    table_ = new QListView();
    // Set before the connections below: a view gets a new selection model with its model, and a
    // handler connected to the earlier one would no longer be called.
    table_->setModel(model_);
    table_->setItemDelegate(new FileRowDelegate(table_));
    table_->setUniformItemSizes(true);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setFrameShape(QFrame::NoFrame);
    table_->setContextMenuPolicy(Qt::CustomContextMenu);
    table_->setAccessibleName(localized("文件"));
    table_->viewport()->setAutoFillBackground(false);
    // Lets eventFilter see the viewport's resize before the list handles it.
    table_->viewport()->installEventFilter(this);
    tableStack_->addWidget(table_);
    block->addWidget(tableStack_, 1);
    contentStack_->addWidget(tableBlock_);
    page->addWidget(contentCard_, 1);

    connect(table_->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) {
                // The current index also becomes invalid when rows go away. That is not a choice
                // by the user, so the remembered path stays.
                if (!current.isValid())
                    return;
                const auto file = current.data(LinuxFileListModel::fileRole).value<LinuxRemoteFile>();
                // Setting the selection redraws the content, which can set the current row again.
                // The comparison stops that circle.
                if (tableSelection_ != file.path)
                    setTableSelection(file.path);
            });
    connect(table_, &QListView::doubleClicked, this, [this](const QModelIndex& index) {
        // Looked up again by path, so a row whose entry has left the listing opens nothing.
        if (const auto entry = entryAt(index.data(LinuxFileListModel::fileRole).value<LinuxRemoteFile>().path))
            openEntry(*entry);
    });
    connect(table_, &QListView::activated, this, [this](const QModelIndex& index) {
        if (const auto entry = entryAt(index.data(LinuxFileListModel::fileRole).value<LinuxRemoteFile>().path))
            openEntry(*entry);
    });
    connect(table_, &QListView::customContextMenuRequested, this, [this](const QPoint& point) {
        const QModelIndex index = table_->indexAt(point);
        if (!index.isValid())
            return;
        QMenu* menu = contextMenuFor(index.data(LinuxFileListModel::fileRole).value<LinuxRemoteFile>().path);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        // A menu that never opens is never closed either, so the delete-on-close attribute would
        // not remove it. An empty one, for an entry no longer listed, is deleted explicitly.
        if (!menu->actions().isEmpty())
            menu->popup(table_->viewport()->mapToGlobal(point));
        else
            menu->deleteLater();
    });
}

// A server without a listing yet gives an empty list, so callers cannot tell "not read" from
// "empty" here; contentState and overlayState add the connection and loading state for that.
QList<LinuxRemoteFile> LinuxFilesView::listing() const
{
    return workspace_.fileStore().files().value(server_.id);
}

QList<LinuxRemoteFile> LinuxFilesView::visibleRows() const
{
    return LinuxFileTexts::visibleFiles(listing(), searchText_);
}

// Searches the full listing, not the filtered rows. An entry hidden by the search text is
// therefore still found and can stay selected.
std::optional<LinuxRemoteFile> LinuxFilesView::entryAt(const QString& path) const
{
    for (const LinuxRemoteFile& file : workspace_.fileStore().files().value(server_.id)) {
        if (file.path == path)
            return file;
    }
    return std::nullopt;
}

// Only the path is remembered; the entry is fetched each time, so its data is that of the latest
// listing. The result is empty once the path is no longer listed.
std::optional<LinuxRemoteFile> LinuxFilesView::selectedEntry() const
{
    return tableSelection_ ? entryAt(*tableSelection_) : std::nullopt;
}

LinuxFilesContent LinuxFilesView::contentState() const
{
    return LinuxFilesPageRules::content(listing().isEmpty(),
                                        workspace_.fileStore().fileConnectionStatus(server_.id).value());
}

// Takes both the unfiltered emptiness and the filtered count, which is what separates an empty
// folder from a search without hits.
LinuxFilesTableOverlay LinuxFilesView::overlayState() const
{
    return LinuxFilesPageRules::overlay(listing().isEmpty(), workspace_.fileStore().loadingFiles().contains(server_.id),
                                        int(visibleRows().size()));
}

QString LinuxFilesView::pathInput() const
{
    return pathField_->text();
}

bool LinuxFilesView::isWideHeader() const
{
    return header_->isWide();
}

// The old search text is selected as well, so typing replaces it.
void LinuxFilesView::focusSearch()
{
    searchField_->setFocus(Qt::ShortcutFocusReason);
    searchField_->selectAll();
}

// Joins id, host, port and user name, for example id|host|22|admin. The display name is left out
// on purpose of the comparison in onServersChanged: a change to it must not open a new session.
QString LinuxFilesView::connectionKey() const
{
    const ServerEndpoint endpoint = server_.endpoint();
    const QString host = endpoint.host;
    const qint64 port = endpoint.port;
    return server_.id.toString(QUuid::WithoutBraces) + QLatin1Char('|') + host + QLatin1Char('|')
        + QString::number(port) + QLatin1Char('|') + server_.username;
}

void LinuxFilesView::startSession()
{
    // Noted before opening, so onServersChanged compares against the session now being started and
    // does not start it twice.
    sessionKey_ = connectionKey();
    pathField_->setText(workspace_.fileStore().currentFilePath(server_.id));
    LinuxServerWorkspaceStore* store = &workspace_;
    // The work holds the store and a copy of the server, while the completion uses the page. The
    // path is set again there because opening may have changed the directory, and the listing
    // handler is called directly because redraw calls it only when the listing differs.
    session_.start(
        [store, server = server_](std::stop_token stop) { return store->fileStore().openFiles(server, stop); },
        [this] {
            pathField_->setText(workspace_.fileStore().currentFilePath(server_.id));
            onListingChanged();
        });
}

// Used by the action of both the disconnected and the failed placeholder. It leaves sessionKey_
// alone, as the endpoint and user are the same.
void LinuxFilesView::reconnect()
{
    // The user's own attempt: a connection failure held until the user acts
    // goes, so the session is built from the keyring and the pin as they are.
    directory_.runtime().noteUserAction(server_.id);
    LinuxServerWorkspaceStore* store = &workspace_;
    run([store, server = server_]() { return store->fileStore().openFiles(server); });
}

void LinuxFilesView::onServersChanged()
{
    const auto current = directory_.server(server_.id);
    // A server that has left the directory keeps its last known data on the page.
    if (!current)
        return;
    // Replaced before anything below runs, since the subtitle, the approval sheet and
    // connectionKey are to use the new data.
    server_ = *current;
    titleBlock_->setSubtitle(server_.name + localized(" · SFTP · 选择文件查看元数据"));
    if (approval_)
        redrawApproval();
    // A new endpoint or user starts the session again; a new name does not.
    if (connectionKey() != sessionKey_)
        startSession();
}

void LinuxFilesView::onFilesChanged()
{
    // Every field of the file browser's store is on the page.
    redraws_.request();
}

void LinuxFilesView::onInspectorChanged(LinuxInspectorSelectionStore::Field field)
{
    using Field = LinuxInspectorSelectionStore::Field;
    // Only the selection and the set of open inspectors cause a redraw; other fields of that store
    // are ignored.
    if (field == Field::inspectorSelections || field == Field::presentedInspectorServerIDs)
        redraws_.request();
}

void LinuxFilesView::redraw()
{
    // The current directory changed: the path field follows it.
    const QString directory = workspace_.fileStore().currentFilePath(server_.id);
    // Compared with the last directory, not with the field's text. A path the user is still typing
    // therefore survives redraws until the directory really changes.
    if (directory != lastDirectory_) {
        lastDirectory_ = directory;
        pathField_->setText(directory);
    }
    redrawHeader();
    redrawDownloadNotice();
    redrawReceipts();
    redrawContent();
    const QList<LinuxRemoteFile> current = listing();
    // Runs after redrawContent, so the table already holds the new rows when a selection is made.
    // The listing is noted before the call, which may itself redraw the content.
    if (current != lastListing_) {
        lastListing_ = current;
        onListingChanged();
    }
    redrawApproval();
}

void LinuxFilesView::redrawDownloadNotice()
{
    // One notice for every download of this server, from the toolbar, a
    // row's menu or the inspector alike (a failure has its alert).
    const LinuxFileDownload done = workspace_.fileStore().completedDownloads().value(server_.id);
    // The serial tells downloads apart, so fetching the same file twice gives two notices. With 3
    // already shown, a serial of 3 does nothing and 4 is announced.
    if (done.serial <= shownDownload_)
        return;
    shownDownload_ = done.serial;
    downloadNotice_->setText(localized("已下载 %@ 到 %@", {done.name, QDir::toNativeSeparators(done.localPath)}));
    downloadNotice_->setToolTip(downloadNotice_->text());
    downloadNotice_->show();
}

void LinuxFilesView::redrawHeader()
{
    const QList<LinuxRemoteFile> files = listing();
    const auto folders = std::count_if(files.cbegin(), files.cend(), [](const LinuxRemoteFile& file) {
        return file.kind == LinuxRemoteFileKind::directory;
    });
    pill_->setStatus(workspace_.fileStore().fileConnectionStatus(server_.id));
    titleBlock_->setSubtitle(server_.name + localized(" · SFTP · 选择文件查看元数据"));
    items_->setValue(QString::number(files.size()));
    folders_->setValue(QString::number(folders));
    // Everything that is not a directory counts here, links and other kinds included: 12 entries
    // with 5 directories show 7.
    others_->setValue(QString::number(files.size() - folders));
    const auto updated = workspace_.fileStore().fileUpdatedAt().constFind(server_.id);
    // Visibility matters beyond the label itself: layoutHeader counts the time's width only while
    // it is not hidden.
    updatedAt_->setVisible(updated != workspace_.fileStore().fileUpdatedAt().cend());
    if (updated != workspace_.fileStore().fileUpdatedAt().cend())
        updatedAt_->setText(LinuxFileTexts::listingTimeText(*updated));
    download_->setEnabled(LinuxFilesPageRules::canDownload(selectedEntry()));
    inspector_->setEnabled(workspace_.inspectorStore().canToggleInspector(LinuxServerModule::files, server_.id));

    const auto index = workspace_.fileStore().fileNavigationIndex().constFind(server_.id);
    // Index 0 is the oldest entry of the navigation history, so going back needs at least 1. A
    // server without an index has no history.
    back_->setEnabled(index != workspace_.fileStore().fileNavigationIndex().cend() && *index >= 1);
    forward_->setEnabled(workspace_.fileStore().canGoForward(server_.id));
    up_->setEnabled(workspace_.fileStore().currentFilePath(server_.id) != QStringLiteral("/"));
    // Comes last because the new texts and the time's visibility can change whether the wide row
    // still fits.
    layoutHeader();
}

void LinuxFilesView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layoutHeader();
    dropHighlight_->setGeometry(rect());
}

void LinuxFilesView::paintEvent(QPaintEvent*)
{
    // Checked on painting too, so the baked colours are brought up to date even if no palette or
    // style event announced the change.
    paintSymbols();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Both cards leave their shadows to the page, which draws them beneath the cards at their
    // current geometry. A hidden receipt panel must not leave a shadow behind.
    for (auto* card : {static_cast<DesktopCard*>(receiptPanel_), contentCard_}) {
        if (!card->isHidden())
            card->paintShadows(painter, QRectF(card->geometry()));
    }
}

void LinuxFilesView::layoutHeader()
{
    // The wide row when title, counts, time and actions fit at their natural
    // widths with the row's gaps inside the page's insets.
    const int time = !updatedAt_->isHidden() ? updatedAt_->sizeHint().width() : 0;
    // The time's width is taken out of the parts and put back only when it shows. Three gaps of 22
    // lie between the four parts. The next line subtracts the page margins (44) and the header's
    // own (8): parts of 700 with the time visible need 766, so the page must be at least 818 wide.
    const int wideWidth = header_->partsWidth() - updatedAt_->sizeHint().width() + time + 3 * 22;
    const bool wide = wideWidth <= std::max(0, width() - 44 - 8);
    // Nothing is laid out while the arrangement stays the same, which keeps resizing cheap and
    // ends the chain of layout and resize events.
    if (header_->isWide() == wide)
        return;
    header_->setWide(wide);
    // Applies the new header height now instead of at the next pass of the event loop.
    if (layout())
        layout()->activate();
}

void LinuxFilesView::redrawReceipts()
{
    const QList<LinuxFileWriteReceipt> all = workspace_.fileStore().fileWriteReceipts().value(server_.id);
    receiptPanel_->setVisible(!all.isEmpty());
    // The rows are rebuilt in full on each redraw. Taking an item does not delete its widget, so
    // both are deleted; the loop ends when the layout returns null.
    while (QLayoutItem* item = receiptRows_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const LinuxFileWriteReceipt& receipt : LinuxFilesPageRules::shownReceipts(all)) {
        auto* block = new QWidget();
        block->setObjectName(QStringLiteral("receipt"));
        block->setProperty("receiptID", receipt.id);
        auto* column = new QVBoxLayout(block);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(5);
        auto* titleRow = new QHBoxLayout();
        const bool unknown = receipt.state == LinuxFileWriteReceipt::State::unknown;
        const DynamicColor tone = unknown ? TW::warning() : TW::ink();
        auto* icon = new QLabel();
        icon->setPixmap(SymbolImage::pixmap(LinuxFileTexts::receiptSymbol(receipt.state), 16,
                                            tone.resolve(colorSchemeOf(this)), devicePixelRatioF()));
        auto* title = new StyledLabel(LinuxFileTexts::receiptTitle(receipt.state), TextStyle::headline, tone);
        title->setObjectName(QStringLiteral("receiptTitle"));
        titleRow->addWidget(icon);
        titleRow->addWidget(title);
        titleRow->addStretch(1);
        // Asked for each receipt on each redraw, so the button comes and goes with the store's
        // answer for the current server.
        if (workspace_.fileStore().canRestoreBackup(receipt, server_)) {
            auto* restore = new QPushButton(localized("恢复此备份…"));
            restore->setObjectName(QStringLiteral("restoreButton"));
            // The receipt is captured by value: the list it came from is a temporary, and the
            // button outlives this loop.
            connect(restore, &QPushButton::clicked, this, [this, receipt] { requestRestore(receipt); });
            titleRow->addWidget(restore);
        }
        column->addLayout(titleRow);
        auto* detail = new StyledLabel(receipt.detail, TextStyle::caption, TW::ink());
        detail->setWordWrap(true);
        detail->makeSelectable();
        column->addWidget(detail);
        if (receipt.backupPath) {
            auto* backupRow = new QHBoxLayout();
            auto* backup = new StyledLabel(LinuxFileTexts::receiptBackupPrefix(receipt.state) + *receipt.backupPath,
                                           TWFont::style(TextStyle::caption, QFont::Normal, FontDesign::monospaced),
                                           TW::ink());
            backup->setObjectName(QStringLiteral("backupLine"));
            backup->makeSelectable();
            auto* copy = new QPushButton(localized("复制路径"));
            // The button copies the bare path, whereas a selection in the line beside it can
            // include the prefix.
            const QString path = *receipt.backupPath;
            connect(copy, &QPushButton::clicked, this, [path] { QGuiApplication::clipboard()->setText(path); });
            backupRow->addWidget(backup, 1);
            backupRow->addWidget(copy);
            column->addLayout(backupRow);
        }
        receiptRows_->addWidget(block);
    }
}

// Chooses between placeholder, table and overlay, and brings the rows up to date. It runs on each
// redraw, search change and selection change, so placeholders and overlays are built anew only
// when their key differs.
void LinuxFilesView::redrawContent()
{
    const LinuxFilesContent content = contentState();
    const LinuxFileConnectionStatus status = workspace_.fileStore().fileConnectionStatus(server_.id);
    if (content != LinuxFilesContent::table) {
        QString detail = status.message();
        // The error's own detail takes precedence over the general status message, provided it is
        // not empty.
        if (const auto error = workspace_.fileStore().fileError(server_.id);
            error && error->detail() && !error->detail()->isEmpty())
            detail = *error->detail();
        // The key is the state's number and the detail: a failure gives 2, a line feed and the
        // message. A second failure with another message thus replaces the text, while repeated
        // redraws keep the same widget and its button.
        const QString key = QString::number(int(content)) + QLatin1Char('\n') + detail;
        if (shownContent_ != content || shownPlaceholderKey_ != key) {
            // Deleting the old placeholder also takes it out of the stack, so placeholders do not
            // pile up.
            delete placeholder_;
            DesktopStateBlockOptions options;
            switch (content) {
            case LinuxFilesContent::disconnectedPlaceholder:
                options.actionTitle = localized("连接");
                options.action = [this] { reconnect(); };
                placeholder_ = new LinuxWorkspaceStateView(LinuxWorkspaceStateStyle::disconnected,
                                                           localized("SFTP 尚未连接"),
                                                           localized("连接服务器后即可浏览和传输文件。"), options);
                break;
            case LinuxFilesContent::connectingPlaceholder:
                placeholder_ = new LinuxWorkspaceStateView(LinuxWorkspaceStateStyle::loading,
                                                           localized("正在建立 SFTP 连接"),
                                                           localized("验证 SSH 凭据并读取远程目录。"));
                break;
            default:
                options.actionTitle = localized("重新连接");
                options.action = [this] { reconnect(); };
                placeholder_ = new LinuxWorkspaceStateView(LinuxWorkspaceStateStyle::disconnected,
                                                           localized("无法打开文件工作区"), detail, options);
                break;
            }
            contentStack_->addWidget(placeholder_);
            shownPlaceholderKey_ = key;
        }
        contentStack_->setCurrentWidget(placeholder_);
        shownContent_ = content;
        return;
    }
    // Recorded for the table as well, so a later return to a placeholder counts as a change and
    // builds a fresh one.
    shownContent_ = content;
    contentStack_->setCurrentWidget(tableBlock_);

    const QString directory = workspace_.fileStore().currentFilePath(server_.id);
    const QList<LinuxRemoteFile> rows = visibleRows();
    tablePath_->setText(directory);
    visibleCount_->setText(QString::number(rows.size()));
    // With a listing on show, an error does not replace the table; it appears as a line above it,
    // next to the rows that are still there.
    if (const auto error = workspace_.fileStore().fileError(server_.id)) {
        tableError_->setText(error->userMessage());
        tableError_->show();
    } else {
        tableError_->hide();
    }
    model_->setRows(rows);
    // Applied at once because the code below turns positions in rows into model indexes, which
    // must refer to the new rows.
    model_->flushPendingChanges();
    // Keep the selected row selected while the rows change.
    if (tableSelection_) {
        const auto found = std::find_if(rows.cbegin(), rows.cend(),
                                        [&](const LinuxRemoteFile& file) { return file.path == *tableSelection_; });
        if (found != rows.cend()) {
            const QModelIndex index = model_->index(int(found - rows.cbegin()));
            // The row moved or the rows were read again: it stays current
            // and in view.
            if (table_->currentIndex() != index)
                showCurrentRow(index);
        } else {
            // The selected path is filtered out or gone, so nothing is highlighted. This branch
            // leaves tableSelection_ as it is, and selectedEntry can still find an entry that is
            // merely hidden by the search.
            table_->clearSelection();
        }
    }
    // Must follow the model update, since it looks for the uploaded file's row in the model.
    revealUploaded();

    const LinuxFilesTableOverlay overlay = overlayState();
    // Directory and search text are part of the key because the overlays show them. Typing another
    // letter in a search without hits changes the key and so renews the message.
    const QString overlayKey = QString::number(int(overlay)) + QLatin1Char('\n') + directory + QLatin1Char('\n') + searchText_;
    if (overlay == LinuxFilesTableOverlay::none) {
        tableStack_->setCurrentWidget(table_);
        // The old overlay widget stays in the stack unseen; recording none makes the next overlay
        // count as a change.
        shownOverlay_ = overlay;
        return;
    }
    if (shownOverlay_ != overlay || shownOverlayKey_ != overlayKey || !overlay_) {
        delete overlay_;
        switch (overlay) {
        case LinuxFilesTableOverlay::loading:
            overlay_ = new LinuxWorkspaceStateView(LinuxWorkspaceStateStyle::loading, localized("正在读取目录"), directory);
            break;
        case LinuxFilesTableOverlay::emptyFolder:
            overlay_ = new LinuxWorkspaceStateView(LinuxWorkspaceStateStyle::empty, localized("文件夹为空"), directory);
            break;
        default:
            // The cases above and the early return leave only a search without results. The text
            // names the search as typed.
            overlay_ = new ContentUnavailableView(localized("无“%@”的结果", {searchText_}),
                                                  QStringLiteral("magnifyingglass"),
                                                  localized("请检查拼写或尝试新的搜索。"));
            break;
        }
        tableStack_->addWidget(overlay_);
        shownOverlay_ = overlay;
        shownOverlayKey_ = overlayKey;
    }
    tableStack_->setCurrentWidget(overlay_);
}

void LinuxFilesView::showCurrentRow(const QModelIndex& index)
{
    // In this single-selection list, making a row current also selects it. The currentChanged
    // handler may follow, and it stops there if the path is already the selected one.
    table_->setCurrentIndex(index);
    // Rows that joined in this very render are laid out (and the scroll
    // range sized for them) only later: lay them out now, or the scroll
    // stops short of a row added at the end.
    table_->doItemsLayout();
    table_->scrollTo(index);
}

bool LinuxFilesView::eventFilter(QObject* watched, QEvent* event)
{
    // A banner or row that joins the page after a row was brought into view
    // shrinks the table: the current row that was in view stays in view.
    if (watched == table_->viewport() && event->type() == QEvent::Resize) {
        const QModelIndex current = table_->currentIndex();
        if (current.isValid()) {
            // The row's place is still that of the old layout, so it can be compared with both the
            // old and the new viewport.
            const QRect row = table_->visualRect(current);
            const QRect before(QPoint(0, 0), static_cast<QResizeEvent*>(event)->oldSize());
            // Only a row that was completely visible is brought back; one the user had scrolled
            // away stays away. A 30-point row at 240 fits a height of 300 but not 250, so that
            // shrink scrolls it into view.
            if (before.contains(row) && !table_->viewport()->rect().contains(row))
                // Filters run before the view sizes its scroll range for
                // the new size: lay out first, then scroll.
                showCurrentRow(current);
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Carries out a pending wish to show an uploaded file. It is tried on each content redraw and ends
// when the file is listed or the user has moved to another directory.
void LinuxFilesView::revealUploaded()
{
    if (!revealPath_)
        return;
    // The user went elsewhere meanwhile: nothing to show there.
    if (parentRemotePath(*revealPath_) != workspace_.fileStore().currentFilePath(server_.id)) {
        revealPath_.reset();
        return;
    }
    // Not listed yet: the wish is kept, and a later redraw tries again.
    if (!entryAt(*revealPath_))
        return;
    // Cleared before the selection is set, because setTableSelection calls redrawContent, which
    // comes back to this method. With the path still in place the two would keep calling each
    // other.
    const QString path = *std::exchange(revealPath_, std::nullopt);
    setTableSelection(path);
    const QList<LinuxRemoteFile> rows = visibleRows();
    // These are the filtered rows. If the search hides the file, it becomes the selection without
    // any scrolling.
    for (int row = 0; row < rows.size(); ++row) {
        if (rows.at(row).path == path) {
            showCurrentRow(model_->index(row));
            break;
        }
    }
}

void LinuxFilesView::onListingChanged()
{
    // The inspector's file selection is listed: its row becomes selected.
    const auto selection = workspace_.inspectorStore().inspectorSelection(server_.id);
    // A selection of another kind, or one made for another server, says nothing about this table
    // and is ignored.
    if (!selection || selection->kind() != LinuxInspectorSelection::Kind::file || selection->serverID() != server_.id)
        return;
    // An unlisted path leaves the table's selection as it was.
    if (entryAt(selection->text()))
        setTableSelection(selection->text());
}

// The single place where the selected path changes. The early return for an equal path ends the
// circles between table, inspector and redraw. The download button is set here because
// redrawContent does not touch the header.
void LinuxFilesView::setTableSelection(std::optional<QString> path)
{
    if (path == tableSelection_)
        return;
    tableSelection_ = std::move(path);
    onTableSelectionChanged();
    redrawContent();
    download_->setEnabled(LinuxFilesPageRules::canDownload(selectedEntry()));
}

// Passes on only a path that is in the listing. Clearing the selection therefore leaves the
// inspector with the file it was showing.
void LinuxFilesView::onTableSelectionChanged()
{
    if (!tableSelection_ || !entryAt(*tableSelection_))
        return;
    workspace_.inspectorStore().setInspectorSelection(LinuxInspectorSelection::file(server_.id, *tableSelection_),
                                                      server_.id);
}

QMenu* LinuxFilesView::recentPathsMenu()
{
    QMenu* menu = recent_->menu();
    // The button keeps one menu for its lifetime; clearing it removes the actions of the last
    // opening along with their connections.
    menu->clear();
    const QList<LinuxRecentPath> paths = workspace_.fileStore().recentPaths(server_.id);
    if (paths.isEmpty()) {
        // A disabled line explains the empty list instead of a menu with nothing in it.
        menu->addAction(localized("暂无最近路径"))->setEnabled(false);
        return menu;
    }
    for (const LinuxRecentPath& recent : paths) {
        QAction* item = menu->addAction(recent.path);
        // The path is fixed when the menu is filled, but the server is read when the entry is
        // chosen.
        connect(item, &QAction::triggered, this, [this, path = recent.path] {
            LinuxServerWorkspaceStore* store = &workspace_;
            run([store, path, server = server_]() { return store->fileStore().navigateFiles(path, server); });
        });
    }
    return menu;
}

// The caller has to show or delete the returned menu; until then it belongs to the page. An
// unlisted path gives a menu without actions, which the caller recognises by that.
QMenu* LinuxFilesView::contextMenuFor(const QString& path)
{
    auto* menu = new QMenu(this);
    const auto entry = entryAt(path);
    if (!entry)
        return menu;
    // The actions hold their own copy of the entry, so a listing that changes while the menu is
    // open does not alter what they act on.
    const LinuxRemoteFile file = *entry;
    const bool isDirectory = file.kind == LinuxRemoteFileKind::directory;
    menu->addAction(symbolIcon(QStringLiteral("sidebar.trailing"), this), localized("查看详情"), this, [this, file] {
        // The inspector is set explicitly as well: if this row is already selected,
        // setTableSelection returns early and would not bring the inspector back from something
        // else.
        setTableSelection(file.path);
        workspace_.inspectorStore().setInspectorSelection(LinuxInspectorSelection::file(server_.id, file.path),
                                                          server_.id);
    });
    menu->addSeparator();
    // Directories can be opened and everything else downloaded, symbolic links included, in line
    // with canDownload.
    if (isDirectory)
        menu->addAction(symbolIcon(QStringLiteral("folder"), this), localized("打开"), this, [this, file] { openEntry(file); });
    else
        menu->addAction(symbolIcon(QStringLiteral("arrow.down.doc"), this), localized("下载…"), this,
                        [this, file] { downloadEntry(file); });
    menu->addAction(symbolIcon(QStringLiteral("doc.on.doc"), this), localized("复制路径"), this,
                    [path = file.path] { QGuiApplication::clipboard()->setText(path); });
    menu->addSeparator();
    menu->addAction(symbolIcon(QStringLiteral("pencil"), this), localized("重命名…"), this,
                    [this, file] { showRenameDialog(file); });
    menu->addAction(symbolIcon(QStringLiteral("trash"), this, TW::critical()), localized("删除…"), this,
                    [this, file] { requestDeletion(file); });
    return menu;
}

} // namespace tw
