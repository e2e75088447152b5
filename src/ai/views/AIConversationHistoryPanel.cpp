#include "ai/views/AIConversationHistoryPanel.h"

#include "ai/views/AIApprovalViewParts.h"
#include "ai/views/AISymbolButton.h"
#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/ContentUnavailableView.h"
#include "design/views/Painting.h"
#include "design/views/SheetControls.h"
#include "design/views/TWSearchField.h"
#include "design/views/TWSurfaces.h"
#include "foundation/AppLanguage.h"
#include "foundation/KeyedListModel.h"
#include "foundation/UnicodeText.h"

#include <QAbstractButton>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QToolTip>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <utility>

namespace tw {

namespace {

constexpr int rowPadding = 10;
constexpr int rowGap = 6;
constexpr int iconSide = 16;
constexpr int iconGap = 10;
constexpr int menuSide = 24;
constexpr int partGap = 8;
constexpr int lineGap = 5;

// One line of the list: a day group's label or a conversation.
struct HistoryLine {
    bool isGroup = false;
    AIHistoryDayGroup group = AIHistoryDayGroup::today;
    QString label; // the group label
    AIHistoryItem item;
    QString dateText;
    bool selected = false;
    bool hovered = false;
    friend bool operator==(const HistoryLine&, const HistoryLine&) = default;
};

QString lineKey(const HistoryLine& line)
{
    return line.isGroup ? QStringLiteral("group:%1").arg(int(line.group)) : line.item.id.toString();
}

QFont titleFont()
{
    return TWFont::style(TextStyle::callout, QFont::Medium);
}
QFont subtitleFont()
{
    return TWFont::style(TextStyle::caption);
}
QFont dateFont()
{
    return TWFont::style(TextStyle::caption2);
}
QFont groupFont()
{
    return TWFont::style(TextStyle::caption, QFont::Medium);
}

double lineHeight(const QFont& font)
{
    return std::ceil(QFontMetricsF(font).height());
}

// The geometry of one conversation row at a width, in row coordinates (the
// row's rectangle excludes the gap below it).
struct RowGeometry {
    QStringList titleLines;
    QRect menu; // empty for a read-only item
    QRect icon;
    int textLeft = 0;
    int textWidth = 0;
    int height = 0;
};

RowGeometry rowGeometry(const HistoryLine& line, int width)
{
    RowGeometry g;
    const bool hasMenu = !line.item.isReadOnly;
    const int right = width - rowPadding - (hasMenu ? menuSide + partGap : 0);
    g.icon = QRect(rowPadding, rowPadding + 2, iconSide, iconSide);
    g.textLeft = rowPadding + iconSide + iconGap;
    g.textWidth = std::max(40, right - g.textLeft);
    g.titleLines = wrappedLines(titleFont(), line.item.title, g.textWidth, 2);
    if (g.titleLines.isEmpty())
        g.titleLines << QString();
    double height = lineHeight(titleFont()) * g.titleLines.size();
    if (line.item.subtitle)
        height += lineGap + lineHeight(subtitleFont());
    height += lineGap + lineHeight(dateFont());
    g.height = int(std::ceil(height)) + 2 * rowPadding;
    if (hasMenu)
        g.menu = QRect(width - rowPadding - menuSide, rowPadding - 2, menuSide, menuSide);
    return g;
}

int groupHeight()
{
    return 10 + int(lineHeight(groupFont())) + 4;
}

// The new-conversation button: "新建对话" with its symbol, a plus at the
// trailing end, in the accent colour on a faint accent fill.
class NewConversationButton : public QAbstractButton {
public:
    explicit NewConversationButton(QWidget* parent) : QAbstractButton(parent)
    {
        setText(localized("新建对话"));
        setToolTip(localized("开始新的 AI 对话"));
        setAccessibleName(text());
        setCursor(Qt::PointingHandCursor);
        setObjectName(QStringLiteral("ai-history-new"));
        setFixedHeight(int(lineHeight(font())) + 22);
    }

    QFont font() const { return TWFont::style(TextStyle::callout, QFont::Medium); }
    QSize sizeHint() const override { return {240, int(lineHeight(font())) + 22}; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const ColorScheme scheme = colorSchemeOf(this);
        const QColor accent = TW::accent().resolve(scheme);
        QColor fill = accent;
        fill.setAlphaF(isDown() ? 0.16 : underMouse() ? 0.12 : 0.08);
        painter.fillPath(roundedRectPath(QRectF(rect()), 10), fill);
        const QFont f = font();
        const double side = SymbolImage::boxSide(TWFont::size(TextStyle::callout));
        const double top = (height() - side) / 2;
        SymbolImage::paint(painter, QRectF(11, top, side, side), QStringLiteral("square.and.pencil"), accent);
        const QFontMetricsF metrics(f);
        const double baseline = (height() - metrics.height()) / 2 + metrics.ascent();
        drawTextAt(painter, 11 + side + 6, baseline, text(), f, accent);
        SymbolImage::paint(painter, QRectF(width() - 11 - side, top, side, side), QStringLiteral("plus"), accent);
    }
};

} // namespace

class AIHistoryPanel::Model : public KeyedListModel<HistoryLine, QString> {
public:
    using KeyedListModel::KeyedListModel;

    QVariant data(const QModelIndex& index, int role) const override
    {
        if (!index.isValid() || index.row() >= rowCount())
            return {};
        const HistoryLine& line = rowAt(index.row());
        switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole: return line.isGroup ? line.label : line.item.title;
        case Qt::ToolTipRole: return line.isGroup ? QVariant() : QVariant(line.item.title);
        case Qt::AccessibleDescriptionRole:
            // The row's "…" menu, as a screen reader names it.
            return line.isGroup || line.item.isReadOnly ? QVariant()
                                                        : QVariant(QString(localized("管理对话：") + line.item.title));
        default: return {};
        }
    }

protected:
    QString keyOf(const HistoryLine& line) const override { return lineKey(line); }
};

class AIHistoryPanel::ListView : public QListView {
public:
    explicit ListView(AIHistoryPanel* panel) : QListView(panel), panel_(panel)
    {
        setUniformItemSizes(false);
        setResizeMode(QListView::Adjust);
        setSelectionMode(QAbstractItemView::NoSelection);
        setFrameShape(QFrame::NoFrame);
        setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        setMouseTracking(true);
        viewport()->setMouseTracking(true);
        viewport()->setAutoFillBackground(false);
        setContextMenuPolicy(Qt::DefaultContextMenu);
    }

    // The conversation line under the point.
    const HistoryLine* itemAt(QPoint point, QRect* rect = nullptr) const
    {
        const QModelIndex index = indexAt(point);
        if (!index.isValid())
            return nullptr;
        const HistoryLine& line = panel_->model_->rowAt(index.row());
        if (line.isGroup)
            return nullptr;
        const QRect visual = visualRect(index);
        const RowGeometry g = rowGeometry(line, visual.width());
        const QRect row(visual.topLeft(), QSize(visual.width(), g.height));
        if (!row.contains(point))
            return nullptr;
        if (rect)
            *rect = row;
        return &line;
    }

protected:
    void mousePressEvent(QMouseEvent* event) override
    {
        pressed_ = event->button() == Qt::LeftButton ? event->position().toPoint() : QPoint(-1, -1);
    }

    void mouseReleaseEvent(QMouseEvent* event) override
    {
        if (event->button() != Qt::LeftButton)
            return;
        QRect row;
        const HistoryLine* line = itemAt(event->position().toPoint(), &row);
        if (!line || !row.contains(pressed_))
            return;
        const QUuid id = line->item.id;
        const RowGeometry g = rowGeometry(*line, row.width());
        const QPoint local = event->position().toPoint() - row.topLeft();
        if (!g.menu.isEmpty() && g.menu.contains(local)) {
            panel_->openRowMenu(id, viewport()->mapToGlobal(row.topLeft() + g.menu.bottomLeft()));
            return;
        }
        panel_->activateRow(panel_->rowOf(id));
    }

    void mouseMoveEvent(QMouseEvent* event) override
    {
        const HistoryLine* line = itemAt(event->position().toPoint());
        panel_->setHovered(line ? std::optional<QUuid>(line->item.id) : std::nullopt);
        viewport()->setCursor(line && !panel_->selectionDisabled_ ? Qt::PointingHandCursor : Qt::ArrowCursor);
    }

    void contextMenuEvent(QContextMenuEvent* event) override
    {
        const HistoryLine* line = itemAt(event->pos());
        if (!line || line->item.isReadOnly)
            return;
        // The context menu carries the two entries as text only.
        const QUuid id = line->item.id;
        auto* menu = new QMenu(this);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->setObjectName(QStringLiteral("ai-history-context-menu"));
        QObject::connect(menu->addAction(localized("重命名")), &QAction::triggered, panel_,
                         [panel = panel_, id] { panel->startRename(id); });
        QObject::connect(menu->addAction(localized("删除")), &QAction::triggered, panel_,
                         [panel = panel_, id] { panel->startDelete(id); });
        menu->popup(event->globalPos());
    }

    bool viewportEvent(QEvent* event) override
    {
        if (event->type() == QEvent::Leave) {
            // Leaving the list clears the hover only if it is still this list's row.
            panel_->setHovered(std::nullopt);
        }
        if (event->type() == QEvent::ToolTip) {
            auto* help = static_cast<QHelpEvent*>(event);
            QRect row;
            const HistoryLine* line = itemAt(help->pos(), &row);
            if (!line) {
                QToolTip::hideText();
                return true;
            }
            const RowGeometry g = rowGeometry(*line, row.width());
            const bool overMenu = !g.menu.isEmpty() && g.menu.contains(help->pos() - row.topLeft());
            QToolTip::showText(help->globalPos(), overMenu ? localized("管理这段对话") : line->item.title, viewport());
            return true;
        }
        return QListView::viewportEvent(event);
    }

    void resizeEvent(QResizeEvent* event) override
    {
        QListView::resizeEvent(event);
        scheduleDelayedItemsLayout();
    }

private:
    AIHistoryPanel* panel_;
    QPoint pressed_{-1, -1};
};

class AIHistoryPanel::Delegate : public QStyledItemDelegate {
public:
    explicit Delegate(AIHistoryPanel* panel) : QStyledItemDelegate(panel), panel_(panel) {}

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const HistoryLine& line = panel_->model_->rowAt(index.row());
        if (line.isGroup)
            return {option.rect.width(), groupHeight()};
        return {option.rect.width(), rowGeometry(line, panel_->list_->viewport()->width()).height + rowGap};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const HistoryLine& line = panel_->model_->rowAt(index.row());
        const ColorScheme scheme = colorSchemeOf(panel_);
        const QRect rect = option.rect;
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        if (line.isGroup) {
            const QFontMetricsF metrics(groupFont());
            drawTextAt(*painter, rect.left() + 8, rect.top() + 10 + metrics.ascent(),
                       elided(groupFont(), line.label, rect.width() - 16), groupFont(),
                       TW::inkSecondary().resolve(scheme));
            painter->restore();
            return;
        }
        const RowGeometry g = rowGeometry(line, rect.width());
        painter->translate(rect.topLeft());
        const QRectF shape(0, 0, rect.width(), g.height);
        const QColor accent = TW::accent().resolve(scheme);
        if (line.selected) {
            QColor fill = accent;
            fill.setAlphaF(0.10);
            painter->fillPath(roundedRectPath(shape, 10), fill);
            QColor border = accent;
            border.setAlphaF(0.18);
            strokeInside(*painter, shape, 10, 0.75, border);
        } else if (line.hovered) {
            painter->fillPath(roundedRectPath(shape, 10), TW::insetFill().resolve(scheme));
        }
        const bool dimmed = panel_->selectionDisabled_;
        const QColor secondary = TW::inkSecondary().resolve(scheme);
        SymbolImage::paint(*painter, QRectF(g.icon),
                           line.item.isReadOnly ? QStringLiteral("doc.text") : QStringLiteral("bubble.left"),
                           line.selected ? accent : secondary);
        QColor ink = TW::ink().resolve(scheme);
        if (dimmed)
            ink.setAlphaF(ink.alphaF() * 0.6);
        double y = rowPadding;
        for (const QString& text : g.titleLines) {
            drawTextAt(*painter, g.textLeft, y + QFontMetricsF(titleFont()).ascent(), text, titleFont(), ink);
            y += lineHeight(titleFont());
        }
        if (line.item.subtitle) {
            y += lineGap;
            drawTextAt(*painter, g.textLeft, y + QFontMetricsF(subtitleFont()).ascent(),
                       elided(subtitleFont(), *line.item.subtitle, g.textWidth), subtitleFont(), secondary);
            y += lineHeight(subtitleFont());
        }
        y += lineGap;
        drawTextAt(*painter, g.textLeft, y + QFontMetricsF(dateFont()).ascent(),
                   elided(dateFont(), line.dateText, g.textWidth), dateFont(), secondary);
        if (!g.menu.isEmpty()) {
            const QRectF mark(g.menu.center().x() - 7, g.menu.center().y() - 7, 14, 14);
            SymbolImage::paint(*painter, mark, QStringLiteral("ellipsis"), secondary);
        }
        painter->restore();
    }

private:
    AIHistoryPanel* panel_;
};

AIHistoryPanel::AIHistoryPanel(Actions actions, QWidget* parent, AIHistoryClock clock)
    : TWWidget(parent), actions_(std::move(actions)), clock_(clock ? std::move(clock) : AIHistoryClock(aiHistoryLocalNow))
{
    setObjectName(QStringLiteral("ai-history-panel"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(16);

    auto* header = new QHBoxLayout();
    header->setSpacing(6);
    auto* titles = new QVBoxLayout();
    titles->setSpacing(4);
    titles->addWidget(aiTextLabel(localized("历史对话"), TextStyle::headline, {.weight = QFont::DemiBold}, this));
    titles->addWidget(aiTextLabel(localized("保存在此电脑"), TextStyle::caption, {.color = TW::inkSecondary()}, this));
    header->addLayout(titles);
    header->addStretch(1);
    auto* pin = new AISymbolButton(QStringLiteral("pin"), 28, 14, std::nullopt, this);
    pin->setObjectName(QStringLiteral("ai-history-pin"));
    pin_ = pin;
    connect(pin, &QAbstractButton::clicked, this, [this] {
        if (actions_.onTogglePin)
            actions_.onTogglePin();
    });
    header->addWidget(pin);
    auto* close = new AISymbolButton(QStringLiteral("xmark"), 28, 11, TW::insetFill(), this);
    close->setObjectName(QStringLiteral("ai-history-close"));
    close->setToolTip(localized("关闭历史面板"));
    close->setAccessibleName(localized("关闭历史对话"));
    close_ = close;
    connect(close, &QAbstractButton::clicked, this, [this] {
        if (actions_.onClose)
            actions_.onClose();
    });
    header->addWidget(close);
    layout->addLayout(header);

    search_ = new TWSearchField(localized("搜索历史标题"), QSize(248, 36),
                                {.cornerRadius = 9, .horizontalPadding = 10, .spacing = 8}, this);
    search_->setMinimumWidth(120);
    search_->setMaximumWidth(QWIDGETSIZE_MAX);
    search_->setObjectName(QStringLiteral("ai-history-search"));
    search_->lineEdit()->setAccessibleName(localized("搜索历史对话标题"));
    search_->clearButton()->setAccessibleName(localized("清除历史搜索"));
    connect(search_, &TWSearchField::textChanged, this, [this](const QString&) {
        rebuildLines();
        refreshChrome();
    });
    layout->addWidget(search_);

    auto* fresh = new NewConversationButton(this);
    new_ = fresh;
    connect(fresh, &QAbstractButton::clicked, this, [this] {
        if (actions_.onNew)
            actions_.onNew();
    });
    layout->addWidget(fresh);

    model_ = new Model(this);
    list_ = new ListView(this);
    list_->setObjectName(QStringLiteral("ai-history-list"));
    list_->setModel(model_);
    list_->setItemDelegate(new Delegate(this));
    layout->addWidget(list_, 1);
    empty_ = new ContentUnavailableView(localized("暂无历史对话"), QStringLiteral("clock"),
                                        localized("开始对话后会保存到本机。"), this);
    layout->addWidget(empty_, 1);

    layout->addWidget(new SheetDivider(this));
    footer_ = aiTextLabel(QString(), TextStyle::caption, {.color = TW::inkSecondary()}, this);
    layout->addWidget(footer_);

    midnight_ = new QTimer(this);
    midnight_->setSingleShot(true);
    connect(midnight_, &QTimer::timeout, this, &AIHistoryPanel::refreshDay);

    rebuildLines();
    refreshChrome();
}

AIHistoryPanel::~AIHistoryPanel() = default;

void AIHistoryPanel::hideEvent(QHideEvent* event)
{
    TWWidget::hideEvent(event);
    if (renameSheet_)
        renameSheet_->reject();
    if (deleteAlert_)
        deleteAlert_->reject();
    renaming_.reset();
    deleting_.reset();
    hovered_.reset();
    // Hiding also happens while the window that holds the panel is being
    // destroyed: only the rows are rebuilt now, and no widget is made until
    // the panel is shown again.
    {
        const QSignalBlocker blocker(search_);
        search_->setText(QString());
    }
    rebuildLines();
    chromeStale_ = true;
}

void AIHistoryPanel::showEvent(QShowEvent* event)
{
    TWWidget::showEvent(event);
    if (std::exchange(chromeStale_, false))
        refreshChrome();
}

void AIHistoryPanel::setItems(std::vector<AIHistoryItem> items)
{
    if (items == items_) {
        refreshDay();
        return;
    }
    items_ = std::move(items);
    if (renaming_ && !itemWithID(renaming_->id) && renameSheet_)
        renameSheet_->reject();
    if (deleting_ && !itemWithID(deleting_->id) && deleteAlert_)
        deleteAlert_->reject();
    rebuildLines();
    refreshChrome();
}

void AIHistoryPanel::setSelection(std::optional<QUuid> selection)
{
    if (selection == selection_)
        return;
    selection_ = std::move(selection);
    rebuildLines();
}

void AIHistoryPanel::setSelectionDisabled(bool disabled)
{
    if (disabled == selectionDisabled_)
        return;
    selectionDisabled_ = disabled;
    list_->viewport()->update();
}

void AIHistoryPanel::setPinned(bool pinned)
{
    pinned_ = pinned;
    refreshChrome();
}

void AIHistoryPanel::setActions(Actions actions)
{
    actions_ = std::move(actions);
    refreshChrome();
}

void AIHistoryPanel::refreshDay()
{
    rebuildLines();
}

QString AIHistoryPanel::searchText() const
{
    return search_->text();
}

void AIHistoryPanel::setSearchText(const QString& text)
{
    search_->setText(text);
}

const AIHistoryItem* AIHistoryPanel::itemWithID(const QUuid& id) const
{
    for (const AIHistoryItem& item : items_)
        if (item.id == id)
            return &item;
    return nullptr;
}

void AIHistoryPanel::rebuildLines()
{
    const QDateTime now = clock_();
    const QTimeZone zone = now.timeZone();
    const std::vector<AIHistoryItem> visible = aiHistoryVisibleItems(items_, search_->text());
    QList<HistoryLine> lines;
    lines.reserve(qsizetype(visible.size()) + 3);
    for (const AIHistoryGroup& group : aiHistoryGroups(visible, now)) {
        HistoryLine header;
        header.isGroup = true;
        header.group = group.group;
        header.label = label(group.group);
        lines.append(header);
        for (const AIHistoryItem& item : group.items) {
            HistoryLine line;
            line.item = item;
            line.dateText = aiHistoryDateText(item.date, zone);
            line.selected = selection_ == item.id;
            line.hovered = hovered_ == item.id;
            lines.append(std::move(line));
        }
    }
    model_->setRows(std::move(lines));
    model_->flushPendingChanges();
    // The groups move on at the next midnight of the clock's zone.
    const QDateTime next(now.date().addDays(1), QTime(0, 0), zone);
    const qint64 wait = std::clamp<qint64>(now.msecsTo(next) + 1000, 1000, 26LL * 3600 * 1000);
    if (midnight_)
        midnight_->start(std::chrono::milliseconds(wait));
}

void AIHistoryPanel::refreshChrome()
{
    const bool hasRows = model_->rowCount() > 0;
    list_->setVisible(hasRows);
    empty_->setVisible(!hasRows);
    if (!hasRows) {
        const bool searching = !search_->text().isEmpty();
        // The empty state tells a failed search apart from an empty history.
        const QString title = searching ? localized("未找到对话") : localized("暂无历史对话");
        if (empty_->title() != title) {
            auto* replacement = new ContentUnavailableView(
                title, searching ? QStringLiteral("magnifyingglass") : QStringLiteral("clock"),
                searching ? localized("试试其他标题关键词。") : localized("开始对话后会保存到本机。"), this);
            auto* layout = static_cast<QVBoxLayout*>(this->layout());
            layout->replaceWidget(empty_, replacement);
            empty_->deleteLater();
            empty_ = replacement;
            empty_->setVisible(true);
        }
    }
    footer_->setText(localized("%lld 段对话", {qint64(items_.size())}));
    pin_->setVisible(bool(actions_.onTogglePin));
    static_cast<AISymbolButton*>(pin_)->setSymbol(pinned_ ? QStringLiteral("pin.fill") : QStringLiteral("pin"));
    pin_->setToolTip(pinned_ ? localized("取消固定历史面板") : localized("固定历史面板，与对话并排显示"));
    pin_->setAccessibleName(pinned_ ? localized("取消固定历史对话") : localized("固定历史对话"));
}

void AIHistoryPanel::activateRow(int row)
{
    if (row < 0 || row >= model_->rowCount() || selectionDisabled_)
        return;
    const HistoryLine& line = model_->rowAt(row);
    if (line.isGroup)
        return;
    if (actions_.onSelect)
        actions_.onSelect(line.item.id);
}

void AIHistoryPanel::setHovered(std::optional<QUuid> id)
{
    if (id == hovered_)
        return;
    hovered_ = std::move(id);
    rebuildLines();
}

QMenu* AIHistoryPanel::makeRowMenu(const QUuid& id, QWidget* parent)
{
    const AIHistoryItem* item = itemWithID(id);
    if (!item || item->isReadOnly)
        return nullptr;
    auto* menu = new QMenu(parent);
    menu->setObjectName(QStringLiteral("ai-history-row-menu"));
    const QColor ink = TW::ink().resolve(scheme());
    const QColor danger = TW::critical().resolve(scheme());
    QAction* rename = menu->addAction(QIcon(SymbolImage::pixmap(QStringLiteral("pencil"), 14, ink, devicePixelRatioF())),
                                      localized("重命名"));
    QAction* remove = menu->addAction(QIcon(SymbolImage::pixmap(QStringLiteral("trash"), 14, danger, devicePixelRatioF())),
                                      localized("删除"));
    connect(rename, &QAction::triggered, this, [this, id] { startRename(id); });
    connect(remove, &QAction::triggered, this, [this, id] { startDelete(id); });
    return menu;
}

void AIHistoryPanel::openRowMenu(const QUuid& id, QPoint globalPosition)
{
    QMenu* menu = makeRowMenu(id, this);
    if (!menu)
        return;
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(globalPosition);
}

void AIHistoryPanel::startRename(const QUuid& id)
{
    const AIHistoryItem* item = itemWithID(id);
    if (!item || item->isReadOnly)
        return;
    if (renameSheet_)
        renameSheet_->reject();
    renaming_ = *item;

    auto* sheet = new SheetDialog(this);
    sheet->setObjectName(QStringLiteral("ai-history-rename"));
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setFixedWidth(340);
    auto* layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(16);
    layout->addWidget(aiTextLabel(localized("重命名对话"), TextStyle::headline, {.weight = QFont::DemiBold}, sheet));
    auto* field = new QLineEdit(item->title, sheet);
    field->setObjectName(QStringLiteral("title"));
    field->setPlaceholderText(localized("对话标题"));
    layout->addWidget(field);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* cancel = new TWPillButton(localized("取消"), {.role = TWPillRole::secondary, .compact = true}, sheet);
    cancel->setObjectName(QStringLiteral("cancel"));
    auto* save = new TWPillButton(localized("保存"), {.role = TWPillRole::primary, .compact = true}, sheet);
    save->setObjectName(QStringLiteral("save"));
    buttons->addWidget(cancel);
    buttons->addWidget(save);
    layout->addLayout(buttons);

    const auto validate = [save, field] { save->setEnabled(!trimmedUnicodeWhiteSpace(field->text()).isEmpty()); };
    validate();
    connect(field, &QLineEdit::textChanged, save, validate);
    connect(cancel, &QAbstractButton::clicked, sheet, &QDialog::reject);
    connect(save, &QAbstractButton::clicked, sheet, [this, sheet, field] {
        const QString title = field->text();
        if (!renaming_ || trimmedUnicodeWhiteSpace(title).isEmpty())
            return;
        const QUuid renamed = renaming_->id;
        renaming_.reset();
        // The text goes on as typed; trimming and limits are the receiver's.
        if (actions_.onRename)
            actions_.onRename(renamed, title);
        sheet->accept();
    });
    connect(sheet, &QDialog::finished, this, [this] { renaming_.reset(); });
    renameSheet_ = sheet;
    sheet->open();
}

QLineEdit* AIHistoryPanel::renameField() const
{
    return renameSheet_ ? renameSheet_->findChild<QLineEdit*>(QStringLiteral("title")) : nullptr;
}

QAbstractButton* AIHistoryPanel::renameSaveButton() const
{
    return renameSheet_ ? renameSheet_->findChild<QAbstractButton*>(QStringLiteral("save")) : nullptr;
}

QAbstractButton* AIHistoryPanel::renameCancelButton() const
{
    return renameSheet_ ? renameSheet_->findChild<QAbstractButton*>(QStringLiteral("cancel")) : nullptr;
}

void AIHistoryPanel::startDelete(const QUuid& id)
{
    const AIHistoryItem* item = itemWithID(id);
    if (!item || item->isReadOnly)
        return;
    if (deleteAlert_)
        deleteAlert_->reject();
    deleting_ = *item;
    const QString title = localized("删除这段对话？");
    auto* box = new QMessageBox(QMessageBox::Warning, title, title, QMessageBox::NoButton, window());
    box->setInformativeText(localized("将删除聊天内容；独立保存的任务与操作审计仍保留。若该会话正在生成，会先停止请求。已提交的服务器操作不会撤销，删除聊天无法撤销。"));
    box->setObjectName(QStringLiteral("ai-history-delete"));
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton* cancel = box->addButton(localized("取消"), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancel"));
    QPushButton* remove = box->addButton(localized("删除"), QMessageBox::DestructiveRole);
    remove->setObjectName(QStringLiteral("delete"));
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    connect(box, &QMessageBox::buttonClicked, this, [this, remove](QAbstractButton* clicked) {
        const std::optional<AIHistoryItem> confirmed = std::exchange(deleting_, std::nullopt);
        if (clicked == remove && confirmed && actions_.onDelete)
            actions_.onDelete(confirmed->id);
    });
    connect(box, &QDialog::finished, this, [this] { deleting_.reset(); });
    deleteAlert_ = box;
    box->open();
}

void AIHistoryPanel::paintEvent(QPaintEvent*)
{
    // Its own surface, so that it can float over the conversation.
    QPainter painter(this);
    painter.fillRect(rect(), resolve(TW::surface()));
}

QListView* AIHistoryPanel::listView() const
{
    return list_;
}

QString AIHistoryPanel::footerText() const
{
    return footer_->text();
}

QStringList AIHistoryPanel::shownLines() const
{
    QStringList lines;
    for (const HistoryLine& line : model_->rows())
        lines << (line.isGroup ? line.label : line.item.title);
    return lines;
}

int AIHistoryPanel::rowOf(const QUuid& id) const
{
    return model_->rowOf(id.toString());
}

QRect AIHistoryPanel::rowRect(const QUuid& id) const
{
    const int row = rowOf(id);
    if (row < 0)
        return {};
    const QRect visual = list_->visualRect(model_->index(row));
    return QRect(visual.topLeft(),
                 QSize(visual.width(), rowGeometry(model_->rowAt(row), visual.width()).height));
}

QRect AIHistoryPanel::rowMenuButtonRect(const QUuid& id) const
{
    const int row = rowOf(id);
    if (row < 0)
        return {};
    const QRect visual = list_->visualRect(model_->index(row));
    const QRect menu = rowGeometry(model_->rowAt(row), visual.width()).menu;
    return menu.isEmpty() ? QRect() : menu.translated(visual.topLeft());
}

} // namespace tw
