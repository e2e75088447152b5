/*
 * Builds the settings window from hand-painted sidebar widgets and a stacked detail area, and adds
 * the menu entry that leads to it. A row click writes the router's selection; the router's signal,
 * the search text and the account store then lead back into the refresh methods, which work out
 * the visible section afresh instead of keeping a copy. The detail area has two layers: a models
 * layer that lives as long as the workspace is open, and a page layer that is rebuilt when its key
 * changes. Pages reach the two sheets through callbacks in the shared context, so those callbacks
 * must be filled in before the first refresh builds a page.
 */
#include "shell/views/settings/TarnwickSettingsView.h"

#include "design/SymbolImage.h"
#include "design/DesktopAppearance.h"
#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/ContentUnavailableView.h"
#include "design/views/DesktopChrome.h"
#include "design/views/TWSearchField.h"
#include "design/views/TWSurfaces.h"
#include "foundation/AppLanguage.h"
#include "foundation/Logging.h"
#include "account/DesktopPersonalAccountStore.h"
#include "shell/views/SidebarRows.h"
#include "shell/views/settings/SettingsFormPage.h"

#include <QDialog>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

#include <cmath>

namespace tw {

namespace {

using D = DesktopSettingsDestination;

// Row geometry at a width of 200: the icon box starts at 6 + 12 = 18 and ends at 36, the title
// starts at 46, and 200 - 46 - 12 - 6 = 136 remains for it. sizeHint() and paintEvent() both
// derive from these values, so a change here moves them together.
constexpr int rowHorizontalPadding = 12;
constexpr int rowVerticalPadding = 6;
constexpr double rowFontSize = 13;
constexpr double rowIconBox = 18;
constexpr int rowIconToTitle = 10;
// The selection plate reaches this far beyond the row's padded content.
constexpr int plateOverhang = 6;

// The integer form under which builders_ and rows_ store a destination; lookups have to go through
// it as well.
int key(D destination)
{
    return static_cast<int>(destination);
}

} // namespace

// The window owns both the action and the menu, so the returned pointer is valid as long as the
// window is. Nothing is connected here: the caller has to handle triggered.
QAction* installSettingsMenuAction(QMainWindow& window)
{
    auto* action = new QAction(localized("设置…"), &window);
    action->setObjectName(QStringLiteral("settings"));
    action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    action->setShortcutContext(Qt::WindowShortcut);
    // On macOS this role moves the entry into the application menu; elsewhere it stays in the menu
    // built below.
    action->setMenuRole(QAction::PreferencesRole);
    auto* menu = new QMenu(QStringLiteral("Tarnwick"), &window);
    menu->setObjectName(QStringLiteral("programMenu"));
    menu->addAction(action);
    QMenuBar* bar = window.menuBar();
    const QList<QAction*> menus = bar->actions();
    // A null "before" action makes insertMenu append, which covers a menu bar that is still empty.
    bar->insertMenu(menus.isEmpty() ? nullptr : menus.first(), menu);
    // Adding the action to the window itself ties the shortcut to the window as well as to the
    // menu, so it does not depend on the menu bar being shown.
    window.addAction(action);
    return action;
}

// --- Avatar ------------------------------------------------------------------------------------------

SettingsAccountAvatar::SettingsAccountAvatar(double size, QWidget* parent) : QWidget(parent), size_(size)
{
    // A fractional diameter is rounded up for the widget while painting uses size_ itself, so the
    // circle is not cut off at its edge.
    setFixedSize(int(std::ceil(size)), int(std::ceil(size)));
    // Clicks pass through to the parent, so pressing the picture on the account card presses the
    // card.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void SettingsAccountAvatar::setName(std::optional<QString> name)
{
    if (name == name_)
        return;
    name_ = std::move(name);
    update();
}

// Surrounding spaces are ignored: "  ada" gives "A". A name made up of spaces gives an empty
// result, just as a missing name does, and paintEvent() takes that as the sign to draw the symbol.
QString SettingsAccountAvatar::initial() const
{
    if (!name_)
        return {};
    const QString trimmed = name_->trimmed();
    if (trimmed.isEmpty())
        return {};
    // One character, a surrogate pair included.
    const int length = trimmed.at(0).isHighSurrogate() && trimmed.size() > 1 ? 2 : 1;
    return trimmed.left(length).toUpper();
}

void SettingsAccountAvatar::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const ColorScheme scheme = colorSchemeOf(this);
    const QRectF circle(0, 0, size_, size_);
    QLinearGradient gradient(circle.topLeft(), circle.bottomRight());
    gradient.setColorAt(0, TW::accent().resolve(scheme));
    gradient.setColorAt(1, TW::violet().resolve(scheme));
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradient);
    painter.drawEllipse(circle);
    const QString letter = initial();
    if (letter.isEmpty()) {
        // The symbol takes half the diameter and is centred: for a size of 38 it is 19 wide and
        // starts at 9.5.
        const double side = size_ * 0.5;
        SymbolImage::paint(painter, QRectF((size_ - side) / 2, (size_ - side) / 2, side, side),
                           QStringLiteral("person.fill"), Qt::white);
        return;
    }
    painter.setFont(TWFont::system(size_ * 0.42, QFont::DemiBold));
    painter.setPen(Qt::white);
    painter.drawText(circle, Qt::AlignCenter, letter);
}

// --- Account card ------------------------------------------------------------------------------------

SettingsAccountCard::SettingsAccountCard(QWidget* parent) : QAbstractButton(parent)
{
    setObjectName(QStringLiteral("settings.accountCard"));
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    avatar_ = new SettingsAccountAvatar(avatarSize, this);
    // With a picture of 38, a margin of 8 on both sides gives the height of 54 that sizeHint()
    // reports, which centres the picture vertically. paintEvent() repeats the same 8 when it
    // computes where the text starts.
    avatar_->move(8, 8);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// An unchanged state returns early, so frequent account notifications cost no repaint.
void SettingsAccountCard::setAccount(const QString& statusText, bool authenticatedLocked)
{
    if (statusText == statusText_ && authenticatedLocked == locked_)
        return;
    statusText_ = statusText;
    locked_ = authenticatedLocked;
    // The status text serves as a name only in the locked state. In other states it is not a name,
    // so the avatar gets none and shows the symbol.
    avatar_->setName(locked_ ? std::optional<QString>(statusText_) : std::nullopt);
    setAccessibleName(statusText_);
    // detailText() reads locked_, so this has to follow the assignment above.
    setAccessibleDescription(detailText());
    update();
}

QString SettingsAccountCard::detailText() const
{
    return locked_ ? localized("Tarnwick 账号") : localized("点击登录");
}

QSize SettingsAccountCard::sizeHint() const
{
    // The sidebar's width less its two side margins of 10, which makes 200.
    return QSize(TarnwickSettingsView::sidebarWidth - 20, int(avatarSize) + 16);
}

void SettingsAccountCard::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const ColorScheme scheme = colorSchemeOf(this);
    QColor fill = TW::card().resolve(scheme);
    // A factor of 104 darkens the card by about four percent while it is pressed.
    if (isDown())
        fill = fill.darker(104);
    TWSurface::paintCard(painter, QRectF(rect()), cornerRadius, fill, scheme);

    // Text starts at 8 + 38 + 10 = 56; at a width of 200 that leaves 200 - 56 - 8 = 136. The lower
    // bound of zero covers a card narrower than its own margins.
    const double textLeft = 8 + avatarSize + 10;
    const double textWidth = std::max(0.0, width() - textLeft - 8);
    const QFont statusFont = TWFont::system(13, QFont::DemiBold);
    const QFont detailFont = TWFont::system(11);
    const QFontMetricsF sm(statusFont);
    const QFontMetricsF dm(detailFont);
    // The two lines and the gap of 2 are centred as one block. With line heights of 16 and 14 the
    // block is 32, so in a card of 54 the first line begins at 11 and the second at 11 + 16 + 2 =
    // 29.
    const double block = sm.height() + 2 + dm.height();
    double y = (height() - block) / 2;
    painter.setFont(statusFont);
    painter.setPen(TW::ink().resolve(scheme));
    // drawText with a point places the baseline there, hence the ascent added to the top of the
    // line.
    painter.drawText(QPointF(textLeft, y + sm.ascent()), sm.elidedText(statusText_, Qt::ElideRight, textWidth));
    y += sm.height() + 2;
    painter.setFont(detailFont);
    painter.setPen(TW::inkSecondary().resolve(scheme));
    painter.drawText(QPointF(textLeft, y + dm.ascent()), dm.elidedText(detailText(), Qt::ElideRight, textWidth));
}

// --- Section rows ------------------------------------------------------------------------------------

SettingsSectionRow::SettingsSectionRow(DesktopSettingsDestination destination, QWidget* parent)
    : QAbstractButton(parent), destination_(destination)
{
    setObjectName(QStringLiteral("settings.") + rawValue(destination));
    setCheckable(true);
    setFocusPolicy(Qt::TabFocus);
    // The qualifier is needed: inside the class, the member title() hides the free function of the
    // same name.
    setText(tw::title(destination));
    setAccessibleName(text());
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// Called on every list refresh. Changing the check state in code does not emit clicked, the signal
// the window listens to, so a refresh cannot select a section by accident.
void SettingsSectionRow::setSelected(bool selected)
{
    if (isChecked() != selected)
        setChecked(selected);
}

QSize SettingsSectionRow::sizeHint() const
{
    // Measured in the heavier font that the selected state uses, so selecting a row neither
    // changes its size nor makes a title that fitted run out of room.
    const QFontMetricsF metrics(TWFont::system(rowFontSize, QFont::DemiBold));
    const double content = std::max(metrics.height(), rowIconBox);
    return QSize(int(std::ceil(2 * (rowHorizontalPadding + plateOverhang) + rowIconBox + rowIconToTitle
                               + metrics.horizontalAdvance(text()))),
                 int(std::ceil(content + 2 * rowVerticalPadding)));
}

void SettingsSectionRow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const ColorScheme scheme = colorSchemeOf(this);
    const bool selected = isSelected();
    // The plate fills the row; paintSelectionBackground insets by the overhang.
    SidebarRows::paintSelectionBackground(painter, QRectF(rect()).adjusted(-plateOverhang, 0, plateOverhang, 0),
                                          selected, this);
    const QFont font = TWFont::system(rowFontSize, selected ? QFont::DemiBold : QFont::Normal);
    const QFontMetricsF metrics(font);
    const double left = plateOverhang + rowHorizontalPadding;
    const double symbolSide = SymbolImage::boxSide(rowFontSize);
    const QRectF iconBox(left, (height() - rowIconBox) / 2, rowIconBox, rowIconBox);
    SymbolImage::paint(painter, QRectF(iconBox.center().x() - symbolSide / 2, iconBox.center().y() - symbolSide / 2,
                                       symbolSide, symbolSide),
                       symbolName(destination_),
                       selected ? TW::accent().resolve(scheme) : TW::inkSecondary().resolve(scheme));
    const double titleLeft = iconBox.right() + rowIconToTitle;
    // The right side keeps the same padding and overhang as the left; a longer title is elided.
    const double titleWidth = std::max(0.0, width() - titleLeft - rowHorizontalPadding - plateOverhang);
    painter.setFont(font);
    painter.setPen(TW::ink().resolve(scheme));
    painter.drawText(QPointF(titleLeft, (height() - metrics.height()) / 2 + metrics.ascent()),
                     metrics.elidedText(text(), Qt::ElideRight, titleWidth));
}

SettingsGroupCaption::SettingsGroupCaption(QString text, QWidget* parent) : QWidget(parent), text_(std::move(text))
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAccessibleName(text_);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void SettingsGroupCaption::setTopPadding(int padding)
{
    if (padding == top_)
        return;
    top_ = padding;
    // The padding is part of sizeHint(), so the layout has to be told as well; a repaint alone
    // would leave the old height in place.
    updateGeometry();
    update();
}

QSize SettingsGroupCaption::sizeHint() const
{
    const QFontMetricsF metrics(TW::eyebrowFont());
    // The width of 100 is nominal, since the expanding policy lets the layout stretch the caption.
    // The height is the top padding, the text line and 3 below it.
    return QSize(100, top_ + int(std::ceil(metrics.height())) + 3);
}

void SettingsGroupCaption::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QFontMetricsF metrics(TW::eyebrowFont());
    SidebarRows::paintEyebrow(painter, QRectF(8 + plateOverhang, top_, width() - 16, metrics.height()), text_, this);
}

// --- The window --------------------------------------------------------------------------------------

namespace {

// The sidebar column: the bar material under its parts, a hairline at its
// trailing edge as the divider.
class SettingsSidebarColumn : public QWidget {
public:
    using QWidget::QWidget;

protected:
    // The hairline goes over the fill in the last pixel column, x = 219 at a width of 220. The
    // layout's right margin of 10 keeps the child widgets off it.
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        const ColorScheme scheme = colorSchemeOf(this);
        painter.fillRect(rect(), desktopSurfaceFill(scheme, DesktopAppearance::reduceTransparencyEnabled()));
        painter.fillRect(QRectF(width() - 1, 0, 1, height()), TW::hairline().resolve(scheme));
    }
};

} // namespace

// The order matters: buildSidebar() creates the search field and the account card that are used
// further down, and detail_ and layers_ must exist before refresh(), which makes the first page.
TarnwickSettingsView::TarnwickSettingsView(SettingsPageContext context, DesktopSettingsRouter& router, Sheets sheets,
                                           QWidget* parent)
    : QWidget(parent), context_(std::move(context)), router_(router), sheets_(std::move(sheets))
{
    Q_ASSERT(context_.account);
    setObjectName(QStringLiteral("settingsWindow"));
    setWindowTitle(localized("Tarnwick 设置"));
    setMinimumSize(780, 560);
    resize(900, 680);
    // Fallbacks for what the caller left out. Builders are handed context_ itself, so these must
    // be set before a page is built. A callback supplied by the caller is kept, and its requests
    // then bypass this window's sheets.
    if (!context_.router)
        context_.router = &router_;
    if (!context_.showLegalDocument)
        context_.showLegalDocument = [this](DesktopLegalDocument document) { presentLegalDocument(document); };
    if (!context_.showCredentialRecovery)
        context_.showCredentialRecovery = [this] { presentCredentialRecovery(); };
    for (const D destination : allSettingsDestinations())
        builders_.insert(key(destination), standardSettingsPageBuilder(destination));

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* canvas = new DesktopCanvas(this);
    outer->addWidget(canvas);
    auto* root = new QHBoxLayout(canvas);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    root->addWidget(buildSidebar());

    detail_ = new QWidget(canvas);
    detail_->setObjectName(QStringLiteral("settings.detail"));
    layers_ = new QStackedLayout(detail_);
    // StackAll keeps the layers visible together instead of showing just the current one, so
    // refreshDetail() decides by hiding and raising what is seen.
    layers_->setStackingMode(QStackedLayout::StackAll);
    root->addWidget(detail_, 1);

    scrollBridge_ = new DesktopScrollAppearanceBridge(this);

    connect(&router_, &DesktopSettingsRouter::selectionChanged, this, [this] { refresh(); });
    connect(&router_, &DesktopSettingsRouter::showSettingsPageRequested, this,
            &TarnwickSettingsView::onShowSettingsPage);
    connect(search_, &TWSearchField::textChanged, this, [this] { refresh(); });
    connect(context_.account, &DesktopPersonalAccountStore::changed, this, &TarnwickSettingsView::onAccountChanged);
    // The starting value against which onAccountChanged() detects a closing workspace.
    workspaceWasOpen_ = workspaceOpen();
    refreshAccountCard();
    refresh();
}

TarnwickSettingsView::~TarnwickSettingsView() = default;

QWidget* TarnwickSettingsView::buildSidebar()
{
    auto* column = new SettingsSidebarColumn(this);
    column->setObjectName(QStringLiteral("settings.sidebar"));
    column->setFixedWidth(sidebarWidth);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(10, 14, 10, 10);
    layout->setSpacing(12);

    accountCard_ = new SettingsAccountCard(column);
    connect(accountCard_, &QAbstractButton::clicked, this, &TarnwickSettingsView::openAccountPage);
    layout->addWidget(accountCard_);

    TWSearchFieldOptions options;
    options.cornerRadius = 7;
    options.horizontalPadding = 8;
    options.spacing = 6;
    options.glassSide = 11;
    options.glassBox = 13;
    options.clearSide = 14;
    options.clearMarkSide = 12;
    options.fill = TW::ink().withOpacity(0.055);
    const QFontMetricsF fieldMetrics(TWFont::system(12));
    search_ = new TWSearchField(localized("搜索"), QSize(sidebarWidth - 20, int(std::ceil(fieldMetrics.height())) + 12),
                                options, column);
    search_->setObjectName(QStringLiteral("settings.searchField"));
    search_->lineEdit()->setObjectName(QStringLiteral("settings.search"));
    search_->lineEdit()->setFont(TWFont::system(12));
    search_->clearButton()->setToolTip(localized("清除搜索"));
    search_->clearButton()->setAccessibleName(localized("清除搜索"));
    layout->addWidget(search_);

    auto* scroll = new QScrollArea(column);
    scroll->setObjectName(QStringLiteral("settings.sectionList"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    auto* list = new QWidget;
    list->setAutoFillBackground(false);
    listLayout_ = new QVBoxLayout(list);
    listLayout_->setContentsMargins(0, 0, 0, 0);
    listLayout_->setSpacing(2);
    QString previousGroup;
    // Destinations of one group must be adjacent in this order. A group that came back later would
    // get a second caption, which would replace the first in captions_ and leave that one out of
    // reach of refreshList().
    for (const D destination : allSettingsDestinations()) {
        const QString group = groupTitle(destination);
        if (group != previousGroup) {
            auto* caption = new SettingsGroupCaption(group, list);
            caption->setObjectName(QStringLiteral("settings.group.") + rawValue(destination));
            captions_.insert(group, caption);
            listLayout_->addWidget(caption);
            previousGroup = group;
        }
        auto* row = new SettingsSectionRow(destination, list);
        // The button is checkable, so a click has already toggled it when this runs. Clicking the
        // selected row would otherwise leave it unchecked.
        connect(row, &QAbstractButton::clicked, this, [this, destination, row] {
            // The row shows the router's choice, not its own toggling.
            row->setSelected(visibleSection() == destination);
            select(destination);
        });
        rows_.insert(key(destination), row);
        listLayout_->addWidget(row);
    }
    emptyList_ = new QLabel(localized("未找到相关设置"), list);
    emptyList_->setObjectName(QStringLiteral("settings.emptyList"));
    emptyList_->setFont(TWFont::style(TextStyle::callout));
    emptyList_->setContentsMargins(10, 10, 10, 10);
    emptyList_->setWordWrap(true);
    listLayout_->addWidget(emptyList_);
    listLayout_->addStretch(1);
    scroll->setWidget(list);
    // setWidget gives the list a filled background; the sidebar's shows.
    list->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    layout->addWidget(scroll, 1);
    return column;
}

// Clearing the key makes refreshDetail() rebuild the page even though its section is the same. An
// existing models layer is left alone, so a new builder for that page applies when the layer is
// next created.
void TarnwickSettingsView::setPageBuilder(DesktopSettingsDestination destination, SettingsPageBuilder builder)
{
    builders_.insert(key(destination), std::move(builder));
    pageKey_.reset();
    refreshDetail();
}

QString TarnwickSettingsView::query() const
{
    return search_->text();
}

void TarnwickSettingsView::setQuery(const QString& query)
{
    // The field's textChanged signal runs refresh(), so a caller needs no refresh of its own.
    search_->setText(query);
}

void TarnwickSettingsView::select(DesktopSettingsDestination destination)
{
    router_.setSelection(destination);
    // An unchanged selection refreshes nothing by itself; the row's check
    // state still has to follow the visible section.
    refreshList();
}

// Reached from the account card and from the button on the paused notice. The search is cleared
// because a query left in place could exclude the account section from the results.
void TarnwickSettingsView::openAccountPage()
{
    setQuery(QString());
    select(D::account);
}

std::optional<DesktopSettingsDestination> TarnwickSettingsView::visibleSection() const
{
    return visibleSelection(router_.selection(), query());
}

bool TarnwickSettingsView::workspaceOpen() const
{
    return context_.account->workspaceOpen();
}

SettingsSectionRow* TarnwickSettingsView::row(DesktopSettingsDestination destination) const
{
    return rows_.value(key(destination));
}

SettingsGroupCaption* TarnwickSettingsView::groupCaption(DesktopSettingsDestination destination) const
{
    return captions_.value(groupTitle(destination));
}

QList<DesktopSettingsDestination> TarnwickSettingsView::listedSections() const
{
    QList<D> listed;
    for (const D destination : allSettingsDestinations()) {
        // isHidden() tells whether the row itself was hidden. isVisible() would also be false for
        // listed rows while the window is not on screen.
        if (!row(destination)->isHidden())
            listed.append(destination);
    }
    return listed;
}

void TarnwickSettingsView::refresh()
{
    refreshList();
    refreshDetail();
}

void TarnwickSettingsView::refreshList()
{
    const QList<D> results = search(query());
    const std::optional<D> visible = visibleSelection(router_.selection(), query());
    QString previousGroup;
    bool first = true;
    // Captions start hidden and come back with the first listed row of their group. If a search
    // matches nothing in the first group and one row in the second, the second caption alone is
    // shown, with a padding of 2 instead of 12.
    for (SettingsGroupCaption* caption : std::as_const(captions_))
        caption->setVisible(false);
    for (const D destination : allSettingsDestinations()) {
        SettingsSectionRow* sectionRow = row(destination);
        const bool listed = results.contains(destination);
        sectionRow->setVisible(listed);
        sectionRow->setSelected(listed && visible == destination);
        if (!listed)
            continue;
        const QString group = groupTitle(destination);
        if (first || group != previousGroup) {
            SettingsGroupCaption* caption = captions_.value(group);
            caption->setTopPadding(first ? 2 : 12);
            caption->setVisible(true);
        }
        previousGroup = group;
        first = false;
    }
    emptyList_->setVisible(results.isEmpty());
}

void TarnwickSettingsView::refreshAccountCard()
{
    const DesktopPersonalAccountStore& account = *context_.account;
    accountCard_->setAccount(account.statusText(),
                             account.authentication().phase() == DesktopAccountPhase::authenticatedLocked);
}

// Acts on the change from open to closed, not on the closed state: a recovery sheet presented
// while the workspace is already closed survives further notifications.
void TarnwickSettingsView::onAccountChanged()
{
    refreshAccountCard();
    const bool open = workspaceOpen();
    if (workspaceWasOpen_ && !open && recoverySheet_) {
        // Closing the workspace ends the credential recovery; a legal
        // document stays.
        QDialog* sheet = recoverySheet_;
        // Cleared before reject(), which emits finished at once. Whatever runs during that call
        // already finds no sheet, and the finished handler still schedules the dialog's deletion.
        recoverySheet_ = nullptr;
        sheet->reject();
    }
    workspaceWasOpen_ = open;
    refreshDetail();
}

// A payload that is not a string, or names no known page, is ignored and leaves both the search
// and the selection as they were.
void TarnwickSettingsView::onShowSettingsPage(const QVariant& object)
{
    if (object.typeId() != QMetaType::QString)
        return;
    const std::optional<D> destination = settingsDestination(object.toString());
    if (!destination)
        return;
    setQuery(QString());
    select(*destination);
}

// Creates or destroys the layer when its presence differs from what is asked, and otherwise does
// nothing, so it can run on every refresh without disturbing the form.
void TarnwickSettingsView::ensureModelsLayer(bool present)
{
    if (present == bool(modelsLayer_))
        return;
    if (!present) {
        // Its unsaved entries go with it.
        layers_->removeWidget(modelsLayer_);
        // Deleting the widget also nulls the QPointer, which is how the next call knows that the
        // layer has to be built again.
        delete modelsLayer_.data();
        return;
    }
    // The model page keeps its form (and the work it started) while the
    // workspace is open; without the model settings it says so.
    QWidget* layer = nullptr;
    // value() returns a copy whose life the const reference extends, so the builder stays valid
    // during the call even if builders_ changes. A missing entry gives an empty function, which
    // the test below catches.
    const SettingsPageBuilder& build = builders_.value(key(D::models));
    if (context_.modelSettings && build) {
        auto* page = new SettingsFormPage(D::models, detail_);
        build(*page, context_);
        layer = page;
    } else {
        layer = makePlaceholderPage(D::models);
    }
    layer->setObjectName(QStringLiteral("settings.modelsLayer"));
    modelsLayer_ = layer;
    layers_->insertWidget(0, layer);
}

// Brings both layers in line with the router, the query and the workspace. It is cheap to call
// again: with an equal key the existing page and its state are kept.
void TarnwickSettingsView::refreshDetail()
{
    const bool open = workspaceOpen();
    const std::optional<D> visible = visibleSection();
    ensureModelsLayer(open);
    if (modelsLayer_) {
        // The layer is hidden rather than destroyed when another section is shown, so its entries
        // survive moving between pages. While hidden it is also disabled and takes no input.
        const bool showsModels = visible == D::models;
        modelsLayer_->setVisible(showsModels);
        modelsLayer_->setEnabled(showsModels);
    }

    // Only the states that differ in what they show: a page that needs the
    // workspace depends on it, the others do not.
    PageKey next{visible, visible && requiresLocalWorkspace(*visible) && open};
    // Going from one query without results to another keeps the same key, so the view stays and
    // just the query quoted in its text is updated.
    if (pageKey_ == next) {
        if (!visible) {
            if (auto* empty = qobject_cast<ContentUnavailableView*>(page_.data()))
                empty->setDescription(localized("没有与“%@”匹配的设置。请尝试其他关键词，或清除搜索。", {query()}));
        }
        return;
    }
    // Stored before the page is made, so a refresh set off while a builder runs finds an equal key
    // and does not start a second build.
    pageKey_ = next;
    if (page_) {
        layers_->removeWidget(page_);
        page_->hide();
        // Deletion is deferred because the page may be the source of the current call: the button
        // on the paused notice leads through openAccountPage() to this point while its clicked
        // signal is still being delivered.
        page_->deleteLater();
    }
    page_ = makePage(visible);
    if (page_) {
        layers_->addWidget(page_);
        page_->show();
        // Added layers are not brought to the front by the layout, so the page is raised above the
        // models layer explicitly.
        page_->raise();
        scrollBridge_->styleNow(page_);
    }
}

// Returns the widget for the page layer, or null when that layer should stay empty. The checks run
// from the general to the particular: no results, the models layer, the paused workspace, the
// account placeholder, then an ordinary page.
QWidget* TarnwickSettingsView::makePage(std::optional<DesktopSettingsDestination> section)
{
    if (!section) {
        auto* empty = new ContentUnavailableView(
            localized("未找到相关设置"), QStringLiteral("magnifyingglass"),
            localized("没有与“%@”匹配的设置。请尝试其他关键词，或清除搜索。", {query()}), detail_);
        empty->setObjectName(noResultsName());
        return empty;
    }
    const D destination = *section;
    const bool open = workspaceOpen();
    // This relies on requiresLocalWorkspace() being true for models. Otherwise the page key would
    // not change when the workspace opens, and the earlier page would stay on top of the layer.
    if (destination == D::models && open)
        return nullptr; // the models layer shows through
    if (requiresLocalWorkspace(destination) && !open) {
        auto* notice = new ContentUnavailableView(
            localized("本机工作区已暂停"), QStringLiteral("lock.shield"),
            localized("正在处理账号或本机资料操作，暂时暂停这些设置。原来的模型和连接配置仍保留；完成后可继续使用。"),
            detail_);
        notice->setObjectName(pausedNoticeName());
        auto* button = new TWPillButton(localized("打开个人账户"), {.role = TWPillRole::primary});
        button->setObjectName(QStringLiteral("settings.openAccount"));
        connect(button, &QAbstractButton::clicked, this, &TarnwickSettingsView::openAccountPage);
        notice->setAction(button);
        return notice;
    }
    if (destination == D::account)
        return makePlaceholderPage(D::account);
    auto* page = new SettingsFormPage(destination, detail_);
    // The builder is optional; without one the page is returned with no sections added.
    if (const SettingsPageBuilder& build = builders_.value(key(destination)))
        build(*page, context_);
    return page;
}

QWidget* TarnwickSettingsView::makePlaceholderPage(DesktopSettingsDestination destination)
{
    // The account page and the AI model page belong to features the program
    // does not have yet; their places say so.
    ContentUnavailableView* view = nullptr;
    if (destination == D::account) {
        view = new ContentUnavailableView(localized("个人账户尚未提供"), symbolName(destination),
                                          localized("登录、注册与已登录设备将在账号功能提供后显示在这里。"), detail_);
    } else {
        view = new ContentUnavailableView(localized("AI 模型设置尚未提供"), symbolName(destination),
                                          localized("官方 AI 与自带 API Key 的模型将在 AI 助手提供后在这里设置。"),
                                          detail_);
    }
    // Both placeholders follow one naming pattern, though ensureModelsLayer() renames the one it
    // takes as its layer.
    view->setObjectName(QStringLiteral("settingsPage.") + rawValue(destination));
    return view;
}

// A new request replaces the open document, unlike the credential recovery, which keeps its sheet.
void TarnwickSettingsView::presentLegalDocument(DesktopLegalDocument document)
{
    if (!sheets_.legalDocument) {
        qCWarning(lcShell) << "No legal document sheet to present";
        return;
    }
    if (legalSheet_) {
        // reject() runs the finished handler at once, and that handler resets legalDocument_. The
        // new document is therefore recorded after this call; set earlier, it would be wiped.
        legalSheet_->reject();
    }
    legalDocument_ = document;
    QDialog* sheet = sheets_.legalDocument(document, this);
    if (!sheet) {
        legalDocument_.reset();
        return;
    }
    legalSheet_ = sheet;
    connect(sheet, &QDialog::finished, this, [this, sheet] {
        // The comparison keeps a replaced sheet that finishes late from clearing the state of its
        // successor. The dialog is scheduled for deletion in either case.
        if (legalSheet_ == sheet) {
            legalSheet_ = nullptr;
            legalDocument_.reset();
        }
        sheet->deleteLater();
    });
    // open() returns immediately, so the end of the sheet is handled in the finished handler above
    // and not after this line.
    sheet->open();
}

void TarnwickSettingsView::presentCredentialRecovery()
{
    if (!sheets_.credentialRecovery) {
        qCWarning(lcShell) << "No credential recovery sheet to present";
        return;
    }
    if (recoverySheet_) {
        // A repeated request brings the existing sheet forward, so a recovery already under way
        // keeps its state.
        recoverySheet_->raise();
        return;
    }
    QDialog* sheet = sheets_.credentialRecovery(this);
    // A factory may decline by returning null; recoverySheet_ is then still empty and a later
    // request tries again.
    if (!sheet)
        return;
    recoverySheet_ = sheet;
    connect(sheet, &QDialog::finished, this, [this, sheet] {
        if (recoverySheet_ == sheet)
            recoverySheet_ = nullptr;
        sheet->deleteLater();
    });
    sheet->open();
}

} // namespace tw
