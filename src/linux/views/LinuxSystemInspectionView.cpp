/*
 * Shows one read of a Linux server as a page of summary cards, tabs and filterable tables. A load
 * runs as a coroutine and ends in one of two callbacks, which store the inspection or an error
 * text, clear the loading flag and redraw. Drawing goes one way: rebuildHeader() and
 * rebuildContent() derive the subtitle, cards and tables from the stored inspection, error,
 * loading flag, tab, search text and loopback choice. The setters bring their control into line,
 * store the new value and rebuild the content. A table's rows are built once as plain cells, held
 * by a read-only model and drawn by a delegate that reads extra roles for capsules, pills and
 * meters.
 */
#include "linux/views/LinuxSystemInspectionView.h"

#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/DesktopChrome.h"
#include "design/views/ServerStateViews.h"
#include "design/views/Painting.h"
#include "design/views/TWModuleHeader.h"
#include "design/views/TWRing.h"
#include "design/views/TWSurfaces.h"
#include "design/views/TWTintedSymbol.h"
#include "design/views/TWTextControls.h"
#include "foundation/AppLanguage.h"
#include "foundation/Error.h"
#include "inventory/ServerDirectoryStore.h"
#include "linux/LinuxManagementError.h"
#include "linux/LinuxMonitoringCoordinator.h"

#include <QAbstractTableModel>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPainter>
#include <QScrollArea>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>

namespace tw {

namespace {

// One table cell. The rows below fill it partly by position (text, color, tooltip, symbol, bold,
// mono) and partly by name, so changing the order of the fields changes what the positional rows
// mean: in `{name, colour, {}, {}, true}` the last value is bold.
struct Cell {
    QString text;
    // Empty means the view's own text colour; a symbol in such a cell is then drawn in the accent
    // colour.
    std::optional<DynamicColor> color;
    QString tooltip;
    QString symbol;
    bool bold = false;
    bool mono = false;
    // How the cell is drawn beyond its text (see InspectionCellDelegate).
    LinuxInspectionCellKind kind = LinuxInspectionCellKind::text;
    // The pill's trailing risk label, or the meter's fraction (none: the
    // meter without a value).
    QString trailing;
    std::optional<double> fraction;
};

// The rows of one card: plain texts with their colours, resolved for the
// table's appearance when drawn.
class InspectionRowsModel final : public QAbstractTableModel {
public:
    // The view is both the first QObject parent and the widget that colours and pixel ratio are
    // resolved for. listCard() later moves the model under its table, but view_ goes on pointing
    // at the page, so the page has to live as long as the model does.
    InspectionRowsModel(QStringList headers, QList<QList<Cell>> rows, QWidget* view)
        : QAbstractTableModel(view), headers_(std::move(headers)), rows_(std::move(rows)), view_(view)
    {
    }
    // A table has no nested rows, so a valid parent has to report zero, as Qt's model contract
    // asks; columnCount() does the same.
    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(rows_.size()); }
    int columnCount(const QModelIndex& parent = {}) const override
    {
        return parent.isValid() ? 0 : int(headers_.size());
    }
    // Only the column titles are answered. The vertical header gets an empty value, and listCard()
    // hides it.
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section < headers_.size())
            return headers_.at(section);
        return {};
    }
    // Each row has to hold at least as many cells as there are headers, because the column is
    // looked up without a check: the ports table has five headers and five cells a row. Unset
    // values come back as an empty QVariant, which lets the view use its default instead of an
    // empty tooltip or an invalid colour.
    QVariant data(const QModelIndex& index, int role) const override
    {
        if (!index.isValid())
            return {};
        const Cell& cell = rows_.at(index.row()).at(index.column());
        switch (role) {
        case Qt::DisplayRole: return cell.text;
        case Qt::ToolTipRole: return cell.tooltip.isEmpty() ? QVariant() : QVariant(cell.tooltip);
        case Qt::ForegroundRole:
            return cell.color ? QVariant(cell.color->resolve(view_)) : QVariant();
        case Qt::DecorationRole:
            if (cell.symbol.isEmpty())
                return {};
            // Rendered for the view's pixel ratio so that it stays sharp on scaled screens, and in
            // the same colour as the cell's text.
            return QIcon(SymbolImage::pixmap(cell.symbol, 14, (cell.color ? *cell.color : TW::accent()).resolve(view_),
                                             view_->devicePixelRatioF()));
        case Qt::FontRole: {
            QFont font = cell.mono ? TW::monoCaptionFont() : TWFont::style(TextStyle::callout);
            if (cell.bold)
                font.setWeight(QFont::DemiBold);
            return font;
        }
        // Passed as an int, which a QVariant holds without registering the enum; the delegate
        // casts it back.
        case LinuxSystemInspectionView::cellKindRole: return int(cell.kind);
        case LinuxSystemInspectionView::trailingTextRole:
            return cell.trailing.isEmpty() ? QVariant() : QVariant(cell.trailing);
        case LinuxSystemInspectionView::fractionRole:
            return cell.fraction ? QVariant(*cell.fraction) : QVariant();
        default: return {};
        }
    }

private:
    QStringList headers_;
    QList<QList<Cell>> rows_;
    QWidget* view_;
};

// Draws the cells that are more than a text: the protocol on its tinted
// capsule, the exposure pill with its risk label, and a mount's meter with
// its percentage.
class InspectionCellDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Plain text cells go to the base class. For the others the style first draws the empty item,
    // so the background comes from the platform, and the custom shape goes on top. It needs
    // option.widget, which a table view fills in, for the style and for resolving colours.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const auto kind = LinuxInspectionCellKind(index.data(LinuxSystemInspectionView::cellKindRole).toInt());
        if (kind == LinuxInspectionCellKind::text) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        QStyleOptionViewItem base = option;
        initStyleOption(&base, index);
        // initStyleOption() has just copied the display text into the option; left there, the
        // style would draw it underneath the capsule, pill or percentage.
        base.text.clear();
        const QWidget* widget = option.widget;
        widget->style()->drawControl(QStyle::CE_ItemViewItem, &base, painter, widget);
        const QRectF rect = QRectF(option.rect).adjusted(6, 0, -6, 0);
        const QString text = index.data().toString();
        // Rows that ask for a capsule, pill or meter have to give a colour, since without one this
        // is an invalid QColor. The row builders below do so for these three kinds.
        const QColor tone = index.data(Qt::ForegroundRole).value<QColor>();
        // The view uses one painter for many cells, so the font, pen, brush and antialiasing set
        // here have to be undone before the next cell.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        switch (kind) {
        case LinuxInspectionCellKind::capsule: {
            QFont font = TWFont::style(TextStyle::caption2, QFont::Bold);
            const QFontMetricsF metrics(font);
            // Sized to the text rather than the cell, and centred vertically: a text 20 wide and
            // 13 high gets a capsule 32 by 17, with 6 free on each side and 2 above and below.
            const QRectF capsule(rect.left(), rect.center().y() - (metrics.height() + 4) / 2,
                                 metrics.horizontalAdvance(text) + 12, metrics.height() + 4);
            painter->setPen(Qt::NoPen);
            QColor fill = tone;
            fill.setAlphaF(0.12);
            painter->setBrush(fill);
            painter->drawPath(capsulePath(capsule));
            painter->setFont(font);
            painter->setPen(tone);
            painter->drawText(capsule, Qt::AlignCenter, text);
            break;
        }
        case LinuxInspectionCellKind::pill: {
            // The pill takes its natural width up to the whole cell, and the risk label gets what
            // is left. In a 230 wide column the inset leaves 218; a pill of 80 puts the label 6
            // further on with 132 to elide into. A pill that fills the cell leaves the label a
            // width of zero, not a negative one.
            const double width = std::min(TWStatusPill::pillWidth(text), rect.width());
            const double height = QFontMetricsF(TWFont::style(TextStyle::caption, QFont::DemiBold)).height() + 10;
            const QRectF pill(rect.left(), rect.center().y() - height / 2, width, height);
            TWStatusPill::paintPill(*painter, pill, text, tone, false, widget);
            const QString risk = index.data(LinuxSystemInspectionView::trailingTextRole).toString();
            if (!risk.isEmpty()) {
                const QFont font = TWFont::style(TextStyle::caption, QFont::Medium);
                const QRectF label(pill.right() + 6, rect.top(), std::max(0.0, rect.right() - pill.right() - 6),
                                   rect.height());
                painter->setFont(font);
                painter->setPen(TW::critical().resolve(widget));
                painter->drawText(label, Qt::AlignLeft | Qt::AlignVCenter,
                                  QFontMetricsF(font).elidedText(risk, Qt::ElideRight, label.width()));
            }
            break;
        }
        case LinuxInspectionCellKind::meter: {
            const QVariant fraction = index.data(LinuxSystemInspectionView::fractionRole);
            // The 52 held back is the gap of 8 plus the 44 wide percentage. In a 190 wide column
            // the inset leaves 178, so 126 would fit and the cap makes it 120; with 100 left the
            // meter shrinks to 48. Below 52 it has no width, and the percentage is still drawn.
            const double meterWidth = std::min(120.0, std::max(0.0, rect.width() - 52));
            TWCapsuleMeter::paintMeter(*painter, QRectF(rect.left(), rect.center().y() - 2.5, meterWidth, 5),
                                       fraction.isValid() ? std::optional<double>(fraction.toDouble()) : std::nullopt,
                                       TW::Metric::disk, widget);
            QFont font = TWFont::style(TextStyle::callout, QFont::DemiBold);
            painter->setFont(font);
            painter->setPen(tone);
            painter->drawText(QRectF(rect.left() + meterWidth + 8, rect.top(), 44, rect.height()),
                              Qt::AlignRight | Qt::AlignVCenter, text);
            break;
        }
        case LinuxInspectionCellKind::text: break;
        }
        painter->restore();
    }
};

// One summary card of the row; every card but the first draws a hairline
// on its leading edge, kept clear of the row's top and bottom.
class SummaryCell final : public QWidget {
public:
    SummaryCell(bool leadingHairline, QWidget* parent) : QWidget(parent), hairline_(leadingHairline) {}

protected:
    void paintEvent(QPaintEvent*) override
    {
        if (!hairline_)
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // A 0.75 wide pen centred at x = 0.375 covers 0 to 0.75, so the stroke lies inside the
        // widget and is not cut off at its edge. The 14 at each end equals the card's vertical
        // content margin.
        painter.setPen(QPen(TW::hairline().resolve(this), 0.75));
        painter.drawLine(QPointF(0.375, 14), QPointF(0.375, height() - 14));
    }

private:
    bool hairline_;
};

// The colour is a snapshot for the parent's present appearance, not a live link; tint() puts a new
// one in its place, as rebuildHeader() does for the card details.
QLabel* captionLabel(const QString& text, const DynamicColor& color, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setFont(TWFont::style(TextStyle::caption));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color.resolve(parent));
    label->setPalette(palette);
    return label;
}

// Changes only the text role of the label's own palette. The resulting palette event goes to the
// label and not up to the page, so calling this from a rebuild that changeEvent() started does not
// start another one.
void tint(QLabel* label, const DynamicColor& color)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color.resolve(label));
    label->setPalette(palette);
}

} // namespace

// Builds the parts that stay for the page's whole life, connects them, draws once and starts the
// first load. The order matters: rebuildHeader() uses the title block, button, cards and loopback
// switch, and rebuildContent() needs contentLayout_, so both come after all of these exist.
LinuxSystemInspectionView::LinuxSystemInspectionView(const LinuxModuleViewContext& context,
                                                     std::shared_ptr<LinuxSystemInspectionService> service,
                                                     QWidget* parent)
    : QWidget(parent), context_(context), service_(std::move(service))
{
    setWindowTitle(context_.server.name + localized(" · 系统"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto* page = new QWidget(scroll);
    page->setMaximumWidth(1180 + 44);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(22, 22, 22, 22);
    column->setSpacing(16);

    // Header: the symbol tile, title and subtitle, and the refresh button.
    // The symbol on its tinted tile; it follows the appearance by itself.
    auto* icon = new TWTintedSymbol(QStringLiteral("stethoscope"), TW::accent(), {.symbolSide = 18, .boxRadius = 12});
    icon->setFixedSize(42, 42);
    titleBlock_ = new TWModuleTitleBlock(localized("系统巡检"), nullptr,
                                         {.subtitleColor = TW::inkSecondary(), .lineSpacing = 3, .leading = icon});
    refreshButton_ = new TWPillButton(localized("重新读取"),
                                      {.role = TWPillRole::secondary, .compact = true,
                                       .symbol = QStringLiteral("arrow.clockwise")});
    // As wide while it reads as when it does not: the header keeps its place.
    {
        refreshButton_->setText(localized("读取中"));
        const int reading = refreshButton_->sizeHint().width();
        refreshButton_->setText(localized("重新读取"));
        refreshButton_->setMinimumWidth(std::max(reading, refreshButton_->sizeHint().width()));
    }
    column->addWidget(
        new TWModuleHeader(titleBlock_, nullptr, {refreshButton_}, {.spacing = 14, .titleFills = true}, page));

    // Summary cards.
    auto* summary = new TWSurface(22, TW::surface(), {}, page);
    summary->setShadowsPaintedBelow(true);
    auto* summaryBody = new QWidget(summary);
    auto* cards = new QHBoxLayout(summaryBody);
    cards->setContentsMargins(0, 0, 0, 0);
    cards->setSpacing(0);
    // The three lists filled here run in parallel: index i is the same card in cardDots_,
    // cardValues_ and cardDetails_, and the same entry of the four element array from
    // linuxInspectionSummary(). Another card needs a change to this count, to that array and to
    // the loop in rebuildHeader().
    for (int i = 0; i < 4; ++i) {
        auto* card = new SummaryCell(i > 0, summaryBody);
        auto* lines = new QVBoxLayout(card);
        lines->setContentsMargins(16, 14, 16, 14);
        lines->setSpacing(5);
        auto* titleRow = new QHBoxLayout();
        titleRow->setSpacing(6);
        auto* dot = new QLabel(card);
        dot->setFixedSize(6, 6);
        dot->setAutoFillBackground(true);
        cardDots_.append(dot);
        auto* cardTitle = captionLabel(QString(), TW::inkSecondary(), card);
        // rebuildHeader() finds the title by this name under the value's parent widget and uses
        // the result unchecked, so the name has to match there and title and value have to share
        // the card as their parent.
        cardTitle->setObjectName(QStringLiteral("cardTitle"));
        titleRow->addWidget(dot);
        titleRow->addWidget(cardTitle, 1);
        // The figure counts to each new value.
        auto* value = new TWValueText(QString(), 24, QFont::DemiBold, {}, card);
        auto* detail = captionLabel(QString(), TW::inkTertiary(), card);
        // One line whether or not a detail is known (the first read has none),
        // so the cards and the tabs below them keep their places.
        detail->setFixedHeight(detail->fontMetrics().lineSpacing());
        lines->addLayout(titleRow);
        lines->addWidget(value, 0, Qt::AlignLeft);
        lines->addWidget(detail);
        cardValues_.append(value);
        cardDetails_.append(detail);
        cards->addWidget(card, 1);
    }
    summary->setContent(summaryBody);
    column->addWidget(summary);

    // Controls.
    auto* controls = new QHBoxLayout();
    controls->setSpacing(12);
    QVariantList tabs;
    for (LinuxInspectionTab tab : allLinuxInspectionTabs())
        tabs.append(int(tab));
    tabs_ = new TWSegmented(
        tabs, [](const QVariant& option) { return linuxInspectionTabTitle(LinuxInspectionTab(option.toInt())); }, {},
        page);
    tabs_->setSelection(int(tab_));
    tabs_->setMaximumWidth(520);
    loopbackSwitch_ = new QCheckBox(localized("显示仅本机端口"), page);
    // Set before the toggled signal is connected below, so it does not reach setShowsLoopback();
    // the initial showsLoopback_ has to agree with it by itself.
    loopbackSwitch_->setChecked(true);
    loopbackSwitch_->setFont(TWFont::style(TextStyle::caption));
    // Shown on the ports tab only, its place kept on the others: the tabs
    // beside it never change width under the pointer.
    QSizePolicy switchPolicy = loopbackSwitch_->sizePolicy();
    switchPolicy.setRetainSizeWhenHidden(true);
    loopbackSwitch_->setSizePolicy(switchPolicy);
    search_ = new QLineEdit(page);
    search_->setPlaceholderText(localized("筛选"));
    search_->setFixedWidth(180);
    search_->setClearButtonEnabled(true);
    controls->addWidget(tabs_, 1);
    controls->addSpacing(8);
    controls->addWidget(loopbackSwitch_);
    controls->addWidget(search_);
    column->addLayout(controls);

    // Holds the place between the controls and the footnote. rebuildContent() swaps the single
    // widget inside it, so the rest of the column is left alone.
    contentLayout_ = new QVBoxLayout();
    column->addLayout(contentLayout_);
    column->addWidget(captionLabel(
        localized("只读巡检：不使用 sudo，不修改服务器。端口对应的进程只有在当前账号有权限查看时才会显示。"),
        TW::inkTertiary(), page));
    column->addStretch();
    scroll->setWidget(page);

    // Connected only now, so that the initial values set above do not trigger rebuilds. User input
    // goes through the same setters that code calls, which keeps one path for both.
    connect(refreshButton_, &TWPillButton::clicked, this, [this] { load(); });
    connect(tabs_, &TWSegmented::selectionChosen, this,
            [this](const QVariant& option) { setTab(LinuxInspectionTab(option.toInt())); });
    connect(loopbackSwitch_, &QCheckBox::toggled, this, [this](bool on) { setShowsLoopback(on); });
    connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) { setSearchText(text); });

    // Draws the state before any read, so the page has content at once; load() then redraws the
    // header alone in its reading state.
    rebuildHeader();
    rebuildContent();
    load();
}

// Palette events can arrive while the constructor is still running. contentLayout_ is created
// after every widget that rebuildHeader() touches, so testing it shows that both rebuilds have
// what they need. The rebuild is complete because table cells, labels and dots carry colours
// already resolved for the former palette.
void LinuxSystemInspectionView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // Tints are resolved for the appearance drawn in.
    if (event->type() == QEvent::PaletteChange && titleBlock_ && contentLayout_) {
        rebuildHeader();
        rebuildContent();
    }
}

void LinuxSystemInspectionView::focusSearch()
{
    // Selecting the old term as well lets the next keystroke replace it.
    search_->setFocus(Qt::ShortcutFocusReason);
    search_->selectAll();
}

// Starts a read unless one is running, in which case the call does nothing: no second read is
// queued. Both end callbacks clear isLoading_, and the refresh button is disabled until then. Only
// the header is redrawn here, so a list already on the page stays readable during a refresh.
void LinuxSystemInspectionView::load()
{
    if (isLoading_)
        return;
    isLoading_ = true;
    rebuildHeader();
    // The coroutine gets copies of what it needs and not `this`, so its body never touches the
    // page. The coordinator is a plain pointer and has to outlive the load.
    LinuxMonitoringCoordinator* coordinator = &context_.coordinator;
    std::shared_ptr<LinuxSystemInspectionService> service = service_;
    // Takes the directory's present entry, so edits made since the page opened count; a server no
    // longer listed there falls back to the one the page was opened with.
    const ManagedServer server = context_.directory.server(context_.server.id).value_or(context_.server);
    pageLoad_.start(
        [coordinator, service, server](std::stop_token stop) -> QCoro::Task<LinuxSystemInspection> {
            QCoro::Task<LinuxCommandConnection> connecting = coordinator->connection(server, stop);
            LinuxCommandConnection connection = co_await std::move(connecting);
            // Connecting can take a while. A stop requested in the meantime ends the load here,
            // before the connection is handed to the service and the reading begins.
            if (stop.stop_requested())
                throw CancellationError();
            QCoro::Task<LinuxSystemInspection> reading = service->inspect(std::move(connection), stop);
            co_return co_await std::move(reading);
        },
        [this](LinuxSystemInspection inspection) {
            // Success replaces the old inspection and drops an earlier error, so a later refresh
            // that works removes the failure text. The flag is cleared before the header is
            // redrawn, or the button would stay disabled.
            inspection_ = std::move(inspection);
            errorMessage_.reset();
            isLoading_ = false;
            rebuildHeader();
            rebuildContent();
            Q_EMIT loadFinished();
        },
        [this](const std::exception& error) {
            // The more specific type is tested first, so its own wording wins; other exceptions
            // show their what() text. inspection_ is left as it is, so after a failed refresh both
            // an inspection and an error are set, and content() and the subtitle are worked out
            // from that pair.
            if (const auto* management = dynamic_cast<const LinuxManagementError*>(&error))
                errorMessage_ = management->displayMessage();
            else if (const auto* known = dynamic_cast<const Error*>(&error))
                errorMessage_ = known->userMessage();
            else
                errorMessage_ = QString::fromUtf8(error.what());
            isLoading_ = false;
            rebuildHeader();
            rebuildContent();
            // Emitted last, after state and widgets are up to date, so a listener that reads
            // subtitle() or tables() sees the result of this load.
            Q_EMIT loadFinished();
        });
}

// The control is set before the early return, so it shows the right tab even when code rather than
// a click asked for it. Only the content is rebuilt; that also shows or hides the loopback switch.
void LinuxSystemInspectionView::setTab(LinuxInspectionTab tab)
{
    tabs_->setSelection(int(tab));
    if (tab_ == tab)
        return;
    tab_ = tab;
    rebuildContent();
}

// Typing arrives here with the field already equal, so the text is just stored and filtered.
// Called from code with a new text, setText() emits textChanged, which enters this method again,
// stores the text and rebuilds; the outer call then finds searchText_ equal and returns, so the
// content is rebuilt once.
void LinuxSystemInspectionView::setSearchText(const QString& text)
{
    if (search_->text() != text)
        search_->setText(text);
    if (searchText_ == text)
        return;
    searchText_ = text;
    rebuildContent();
}

// Works like setSearchText(): a call from code first flips the switch, whose signal does the
// storing and rebuilding, and the outer call then stops at the comparison.
void LinuxSystemInspectionView::setShowsLoopback(bool shows)
{
    loopbackSwitch_->setChecked(shows);
    if (showsLoopback_ == shows)
        return;
    showsLoopback_ = shows;
    rebuildContent();
}

QString LinuxSystemInspectionView::subtitle() const
{
    return titleBlock_->subtitle();
}

// Two texts a card in display order, value then detail, so the detail of card i is at 2i + 1:
// eight texts for the four cards.
QStringList LinuxSystemInspectionView::summaryTexts() const
{
    QStringList texts;
    for (int i = 0; i < cardValues_.size(); ++i)
        texts << cardValues_[i]->value() << cardDetails_[i]->text();
    return texts;
}

// Worked out from the stored results on each call, so there is no separate state that could fall
// out of step with them.
LinuxInspectionContent LinuxSystemInspectionView::content() const
{
    return linuxInspectionContent(inspection_.has_value(), errorMessage_.has_value());
}

// The pointers last only until the next rebuildContent(), which deletes the tables. The schedules
// tab can give two, and a card that shows a message gives none.
QList<QTableView*> LinuxSystemInspectionView::tables() const
{
    return contentWidget_ ? contentWidget_->findChildren<QTableView*>() : QList<QTableView*>();
}

QStringList LinuxSystemInspectionView::cardMessages() const
{
    QStringList texts;
    if (!contentWidget_)
        return texts;
    for (const QLabel* label : contentWidget_->findChildren<QLabel*>(QStringLiteral("cardMessage")))
        texts.append(label->text());
    return texts;
}

// Can be called at any time after construction, since it sets every header text and tint from the
// stored state. The name comes from the directory again, so a renamed server appears here at the
// next redraw.
void LinuxSystemInspectionView::rebuildHeader()
{
    const QString name = context_.directory.server(context_.server.id).value_or(context_.server).name;
    titleBlock_->setSubtitle(linuxInspectionSubtitle(inspection_, isLoading_, errorMessage_, name));
    refreshButton_->setText(isLoading_ ? localized("读取中") : localized("重新读取"));
    refreshButton_->setEnabled(!isLoading_);
    const auto cards = linuxInspectionSummary(inspection_);
    // The first read shows the row as a placeholder.
    const bool redacted = !inspection_ && isLoading_;
    // A card's emphasis colour, when there is one, tints both value and detail; otherwise each
    // falls back to its own ink.
    for (int i = 0; i < 4; ++i) {
        const LinuxInspectionSummaryCard& card = cards[std::size_t(i)];
        cardValues_[i]->parentWidget()->findChild<QLabel*>(QStringLiteral("cardTitle"))->setText(card.title);
        const QString value = redacted ? QStringLiteral("··") : card.value;
        // A rebuild for a new palette or for the start of a refresh leaves an unchanged figure
        // alone instead of setting it again.
        if (cardValues_[i]->value() != value) {
            bool numeric = false;
            // Only a text that is a number as a whole is passed on with its numeric value: "12"
            // gives 12, while "··" or a text with a percent sign gives none and is set as text
            // alone.
            const double number = value.toDouble(&numeric);
            cardValues_[i]->setValue(value, numeric ? std::optional<double>(number) : std::nullopt);
        }
        cardDetails_[i]->setText(redacted ? QString() : card.detail);
        cardValues_[i]->setTint(card.emphasis.value_or(TW::ink()));
        tint(cardDetails_[i], card.emphasis.value_or(TW::inkTertiary()));
        QPalette dot = cardDots_[i]->palette();
        // The dot is an empty label that fills its own background, so its colour is the Window
        // role and not the text role.
        dot.setColor(QPalette::Window, card.dot.resolve(this));
        cardDots_[i]->setPalette(dot);
    }
    loopbackSwitch_->setVisible(tab_ == LinuxInspectionTab::ports);
}

// Builds one card that holds either a table or a single message, and takes over the model in both
// cases: callers must not use it afterwards. `unavailable` only picks the message's tone. The card
// is parented to contentWidget_, which therefore has to be the new one already.
QWidget* LinuxSystemInspectionView::listCard(QAbstractItemModel* model, const std::optional<QString>& message,
                                             bool unavailable, const QList<int>& widths)
{
    auto* card = new TWSurface(22, TW::surface(), {}, contentWidget_);
    card->setShadowsPaintedBelow(true);
    auto* body = new QWidget(card);
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(0, 0, 0, 0);
    if (message) {
        auto* label = new QLabel(*message, body);
        label->setObjectName(QStringLiteral("cardMessage"));
        label->setAlignment(Qt::AlignCenter);
        label->setMinimumHeight(72);
        label->setFont(TWFont::style(TextStyle::callout));
        tint(label, unavailable ? TW::inkSecondary() : TW::inkTertiary());
        layout->addWidget(label);
        // Callers create the model as a child of the page. Without this a model that no table
        // shows would stay until the page goes, one more with each rebuild.
        delete model;
    } else {
        auto* table = new QTableView(body);
        // Moves ownership from the page to the table, so the next rebuild frees both together.
        model->setParent(table);
        table->setModel(model);
        // A view does not take ownership of its delegate, hence the table as parent.
        table->setItemDelegate(new InspectionCellDelegate(table));
        table->verticalHeader()->hide();
        // The same 46 is used for the fixed height below; the two have to change together, or rows
        // are cut off or leave a gap.
        table->verticalHeader()->setDefaultSectionSize(46);
        table->setShowGrid(false);
        table->setSelectionMode(QAbstractItemView::NoSelection);
        table->setEditTriggers(QAbstractItemView::NoEditTriggers);
        table->setTextElideMode(Qt::ElideMiddle);
        table->horizontalHeader()->setStretchLastSection(true);
        // Has to follow setModel(), since the header has no sections to size before it. Without
        // widths the columns keep Qt's default size. The last column stretches over the remaining
        // space, so a width given for it does not hold.
        for (int column = 0; column < widths.size(); ++column)
            table->setColumnWidth(column, widths.at(column));
        table->setFrameShape(QFrame::NoFrame);
        table->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        table->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        const int rows = model->rowCount();
        // The table is as tall as all its rows, so the page scrolls and not the table: five rows
        // take 5 × 46 + 4 = 234 plus the header. That is why its vertical scroll bar is off.
        table->setFixedHeight(table->horizontalHeader()->sizeHint().height() + rows * 46 + 4);
        layout->addWidget(table);
    }
    card->setContent(body);
    return card;
}

// Throws the old content away and builds the current tab anew. The old widget is deleted at once
// rather than later, so pointers to its tables or labels are invalid after this call. The retry
// action calls load(), which itself redraws only the header, leaving that to the end of the load.
void LinuxSystemInspectionView::rebuildContent()
{
    loopbackSwitch_->setVisible(tab_ == LinuxInspectionTab::ports);
    if (contentWidget_) {
        contentLayout_->removeWidget(contentWidget_);
        delete contentWidget_;
    }
    // Assigned before any card is made, because listCard() and the state blocks use it as their
    // parent.
    contentWidget_ = new QWidget(this);
    auto* layout = new QVBoxLayout(contentWidget_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    contentLayout_->addWidget(contentWidget_);

    // The error case reads *errorMessage_ and the code after the switch reads *inspection_, so
    // content() may answer `error` only with a message set and `list` only with an inspection
    // present.
    switch (content()) {
    case LinuxInspectionContent::error:
        layout->addWidget(new DesktopStateBlock(QStringLiteral("exclamationmark.triangle"), TW::warning(),
                                                localized("读取失败"), *errorMessage_,
                                                {.actionTitle = localized("重试"), .action = [this] { load(); }},
                                                contentWidget_));
        return;
    case LinuxInspectionContent::placeholder: {
        auto* card = new TWSurface(22, TW::surface(), {}, contentWidget_);
        card->setShadowsPaintedBelow(true);
        auto* body = new QWidget(card);
        auto* row = new QHBoxLayout(body);
        row->setSpacing(10);
        auto* busy = new QProgressBar(body);
        // An equal minimum and maximum of zero makes Qt show a moving busy bar instead of a
        // percentage.
        busy->setRange(0, 0);
        busy->setFixedWidth(60);
        busy->setTextVisible(false);
        row->addStretch();
        row->addWidget(busy);
        auto* text = new QLabel(localized("正在读取系统信息…"), body);
        // The same name as a list card's message, so cardMessages() reports this text too.
        text->setObjectName(QStringLiteral("cardMessage"));
        tint(text, TW::inkSecondary());
        row->addWidget(text);
        row->addStretch();
        body->setMinimumHeight(160);
        card->setContent(body);
        layout->addWidget(card);
        return;
    }
    case LinuxInspectionContent::list: break;
    }

    const LinuxSystemInspection& inspection = *inspection_;
    switch (tab_) {
    case LinuxInspectionTab::ports: {
        QList<QList<Cell>> rows;
        std::optional<QString> message;
        // An absent section and an empty one are different: without a value the data could not be
        // shown and the card says so, while an empty list, or a search that matches nothing, gets
        // the empty text. The other tabs follow the same pattern.
        if (!inspection.ports) {
            message = linuxInspectionUnavailableText(tab_);
        } else {
            for (const LinuxListeningPortGroup& group :
                 linuxVisiblePortGroups(*inspection.ports, searchText_, showsLoopback_)) {
                const LinuxPortExposure exposure = linuxPortExposure(group);
                const std::optional<QString> process = linuxPortProcessText(group);
                // Cells follow the order of the headers given below. The address column elides in
                // the middle, so its tooltip lists every address on a line of its own. A known
                // process keeps the default text colour; the notice that it may not be viewed is
                // dimmed.
                rows.append({
                    Cell{.text = linuxPortProtocolText(group.proto),
                         .color = TW::color(group.proto == LinuxListeningPort::Proto::tcp ? TW::Metric::cpu
                                                                                          : TW::Metric::load),
                         .bold = true,
                         .kind = LinuxInspectionCellKind::capsule},
                    Cell{QString::number(group.port), TW::ink(), {}, {}, true, true},
                    Cell{linuxPortAddressesText(group), TW::inkSecondary(), group.addresses.join(QLatin1Char('\n')),
                         {}, false, true},
                    Cell{.text = exposure.pill,
                         .color = exposure.color,
                         .kind = LinuxInspectionCellKind::pill,
                         .trailing = exposure.riskLabel.value_or(QString())},
                    Cell{process.value_or(localized("无权限查看进程")),
                         process ? std::optional<DynamicColor>() : std::optional<DynamicColor>(TW::inkTertiary())},
                });
            }
            if (rows.isEmpty())
                message = linuxInspectionEmptyText(tab_);
        }
        layout->addWidget(listCard(new InspectionRowsModel({localized("协议"), localized("端口"), localized("地址"),
                                                            localized("暴露"), localized("进程")},
                                                           rows, this),
                                   message, !inspection.ports, {56, 70, 220, 230, 140}));
        break;
    }
    case LinuxInspectionTab::mounts: {
        QList<QList<Cell>> rows;
        std::optional<QString> message;
        if (!inspection.mounts) {
            message = linuxInspectionUnavailableText(tab_);
        } else {
            for (const LinuxMountUsage& mount : linuxVisibleMounts(*inspection.mounts, searchText_)) {
                const LinuxMountUsageText usage = linuxMountUsage(mount);
                // The percentage is the meter cell's display text, which the delegate draws beside
                // the bar; the fraction travels in its own role and may be absent.
                rows.append({
                    Cell{mount.mountPoint, TW::ink(), {}, {}, true},
                    Cell{mount.filesystem + QStringLiteral(" · ") + mount.type, TW::inkSecondary(), {}, {}, false,
                         true},
                    Cell{.text = usage.percent,
                         .color = usage.color,
                         .bold = true,
                         .kind = LinuxInspectionCellKind::meter,
                         .fraction = usage.fraction},
                    Cell{linuxMountSizesText(mount), TW::inkSecondary()},
                });
            }
            if (rows.isEmpty())
                message = linuxInspectionEmptyText(tab_);
        }
        layout->addWidget(listCard(new InspectionRowsModel({localized("挂载点"), localized("文件系统"),
                                                            localized("使用率"), localized("容量")},
                                                           rows, this),
                                   message, !inspection.mounts, {220, 200, 190, 170}));
        break;
    }
    // Two sections share this tab and stand on their own: timers can be listed while the crontab
    // is unavailable, or the other way round. One search text filters both.
    case LinuxInspectionTab::schedules: {
        const QString unavailable = localized("不可用");
        // The subtitle counts every timer read, not the visible rows: with 12 timers and a search
        // that matches 3, it still shows 12. The crontab header below counts in the same way.
        layout->addWidget(new DesktopSectionHeader(
            localized("systemd 定时器"),
            {.subtitle = inspection.timers ? QString::number(inspection.timers->size()) + localized(" 个") : unavailable},
            contentWidget_));
        QList<QList<Cell>> timerRows;
        std::optional<QString> timerMessage;
        if (!inspection.timers) {
            timerMessage = linuxInspectionUnavailableText(tab_);
        } else {
            for (const LinuxTimerEntry& timer : linuxVisibleTimers(*inspection.timers, searchText_)) {
                QString unit = timer.unit;
                timerRows.append({
                    Cell{unit, TW::ink(), timer.description.value_or(QString()), {}, true},
                    Cell{timer.activates.value_or(QStringLiteral("—")), TW::inkSecondary(), {}, {}, false, true},
                    Cell{timer.next.value_or(localized("未计划")), timer.next ? TW::ink() : TW::inkTertiary()},
                    Cell{timer.last.value_or(localized("从未运行")), TW::inkTertiary()},
                });
            }
            if (timerRows.isEmpty())
                timerMessage = linuxInspectionEmptyText(tab_);
        }
        layout->addWidget(listCard(new InspectionRowsModel({localized("单元"), localized("触发"),
                                                            localized("下次运行"), localized("上次运行")},
                                                           timerRows, this),
                                   timerMessage, !inspection.timers));
        layout->addWidget(new DesktopSectionHeader(
            localized("当前用户 crontab"),
            {.subtitle = inspection.cronJobs ? QString::number(inspection.cronJobs->size()) + localized(" 条")
                                             : unavailable},
            contentWidget_));
        QList<QList<Cell>> cronRows;
        std::optional<QString> cronMessage;
        if (!inspection.cronJobs) {
            // Both sections belong to the same tab, so the flag is what selects the crontab's
            // wording; it is passed for the empty text as well.
            cronMessage = linuxInspectionUnavailableText(tab_, true);
        } else {
            for (const LinuxCronEntry& entry : linuxVisibleCronJobs(*inspection.cronJobs, searchText_)) {
                // A schedule without a description gets a general label, with the raw expression
                // still in the first column. The command is repeated as tooltip because a long one
                // is elided.
                cronRows.append({
                    Cell{entry.schedule, TW::ink(), {}, {}, true, true},
                    Cell{entry.scheduleDescription().value_or(localized("自定义计划")), TW::inkSecondary()},
                    Cell{entry.command, TW::inkSecondary(), entry.command, {}, false, true},
                });
            }
            if (cronRows.isEmpty())
                cronMessage = linuxInspectionEmptyText(tab_, true);
        }
        layout->addWidget(listCard(
            new InspectionRowsModel({localized("计划"), localized("含义"), localized("命令")}, cronRows, this),
            cronMessage, !inspection.cronJobs));
        break;
    }
    case LinuxInspectionTab::sessions: {
        QList<QList<Cell>> rows;
        std::optional<QString> message;
        if (!inspection.sessions) {
            message = linuxInspectionUnavailableText(tab_);
        } else {
            for (const LinuxLoginSession& session : linuxVisibleSessions(*inspection.sessions, searchText_)) {
                // An exact, case-sensitive match on the user name. It changes the symbol and the
                // colour, and as the model draws the symbol in the cell's colour, name and symbol
                // take the warning tone together.
                const bool root = session.user == QLatin1String("root");
                rows.append({
                    Cell{session.user, root ? TW::warning() : TW::accent(), {},
                         root ? QStringLiteral("person.badge.key.fill") : QStringLiteral("person.fill"), true},
                    Cell{session.terminal, TW::inkSecondary(), {}, {}, false, true},
                    Cell{session.since, TW::inkSecondary()},
                    Cell{session.origin.value_or(localized("本地")), session.origin ? TW::ink() : TW::inkTertiary(), {},
                         {}, false, true},
                });
            }
            if (rows.isEmpty())
                message = linuxInspectionEmptyText(tab_);
        }
        layout->addWidget(listCard(new InspectionRowsModel({localized("用户"), localized("终端"), localized("登录时间"),
                                                            localized("来源")},
                                                           rows, this),
                                   message, !inspection.sessions));
        break;
    }
    }
}

} // namespace tw
