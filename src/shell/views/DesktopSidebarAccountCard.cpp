/*
 * Turns the account store's state into the sidebar card, and clicks on the card into store
 * operations or a settings page. A store signal reaches refresh(), inputsOf() takes a snapshot,
 * presentation() works out what to show, and apply() writes it to the widgets if it differs from
 * what they show. While the card is hidden a signal only sets stale_; showEvent() or a getter
 * going through current() catches up later. Clicks change no widget themselves: the card follows
 * once the store signals its new state.
 */
#include "shell/views/DesktopSidebarAccountCard.h"

#include "account/DesktopPersonalAccountStore.h"
#include "account/views/DesktopAccountAvatar.h"
#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/SheetControls.h"
#include "design/views/TWProgressSpinner.h"
#include "foundation/AppLanguage.h"
#include "shell/SettingsRouter.h"

#include <QAbstractButton>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QShowEvent>
#include <QVBoxLayout>

namespace tw {

namespace {

// The card's fill: white at 80 % in light, 22, 26, 35 at 84 % in dark.
DynamicColor cardFill()
{
    // Alpha runs from 0 to 255 here: 204 / 255 = 0.80 and 214 / 255 = 0.84.
    return TW::dynamicColor(QColor(255, 255, 255, 204), QColor(22, 26, 35, 214));
}

// The gear: the symbol in a 26 × 26 frame on a rounded plate that shows
// while the pointer is over it.
class SettingsGearButton : public QAbstractButton {
public:
    explicit SettingsGearButton(QWidget* parent) : QAbstractButton(parent)
    {
        setFixedSize(26, 26);
        setCursor(Qt::PointingHandCursor);
        setAttribute(Qt::WA_Hover);
    }
    bool isHovering() const { return hovering_; }

protected:
    void enterEvent(QEnterEvent* event) override
    {
        setHovering(true);
        QAbstractButton::enterEvent(event);
    }
    void leaveEvent(QEvent* event) override
    {
        setHovering(false);
        QAbstractButton::leaveEvent(event);
    }
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The scheme is looked up at each paint, so a repaint after a light/dark switch picks up
        // the new colours without any state kept here.
        const ColorScheme scheme = colorSchemeOf(this);
        if (hovering_) {
            QColor plate = TW::ink().resolve(scheme);
            plate.setAlphaF(0.08);
            QPainterPath path;
            path.addRoundedRect(QRectF(rect()), 7, 7);
            painter.fillPath(path, plate);
        }
        const double glyph = 14;
        // Centres the glyph: (26 - 14) / 2 leaves 6 pixels on each side.
        const QRectF square((width() - glyph) / 2, (height() - glyph) / 2, glyph, glyph);
        SymbolImage::paint(painter, square, QStringLiteral("gearshape"), TW::inkSecondary().resolve(scheme));
    }

private:
    void setHovering(bool hovering)
    {
        // Repaints only on a real change of the hover state.
        if (hovering == hovering_)
            return;
        hovering_ = hovering;
        update();
    }
    bool hovering_ = false;
};

// A button drawn as a link: accent text in the 11-point font, no frame.
class CardLinkButton : public QAbstractButton {
public:
    CardLinkButton(const QString& title, QWidget* parent) : QAbstractButton(parent)
    {
        setText(title);
        setCursor(Qt::PointingHandCursor);
        setFont(TWFont::system(11));
    }
    QSize sizeHint() const override
    {
        // Measured from the current font and text, with 4 pixels of spare width and 2 of height so
        // the centred text is not cut at the edges.
        const QFontMetrics metrics(font());
        return {metrics.horizontalAdvance(text()) + 4, metrics.height() + 2};
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setFont(font());
        painter.setPen(TW::accent().resolve(colorSchemeOf(this)));
        painter.drawText(rect(), Qt::AlignCenter, text());
    }
};

} // namespace

// Copies the values out of the store so that presentation() depends on its argument alone and can
// be run without a store.
DesktopSidebarAccountCard::Inputs DesktopSidebarAccountCard::inputsOf(const DesktopPersonalAccountStore& store)
{
    Inputs inputs;
    inputs.phase = store.authentication().phase();
    inputs.isPreparingService = store.isPreparingService();
    inputs.isRestoring = store.isRestoring();
    inputs.statusText = store.statusText();
    inputs.subtitle = store.accountCardSubtitle();
    inputs.canStartPrimaryAction = store.canStartPrimaryAction();
    inputs.restoreDeferred = store.isRestoreDeferred();
    inputs.offersAccountService = store.offersAccountService();
    return inputs;
}

// A pure function of its inputs. It settles on one of three outcomes in this order: signed in (no
// extra row), idle (the sign-in row), busy (the progress row). Fields an outcome does not set keep
// their defaults, and apply() relies on that to hide or disable what does not belong.
DesktopSidebarAccountCard::Presentation DesktopSidebarAccountCard::presentation(const Inputs& inputs)
{
    Presentation shown;
    shown.title = inputs.statusText;
    shown.subtitle = inputs.subtitle;
    const bool signedIn = inputs.phase == DesktopAccountPhase::authenticatedLocked;
    // Signed in, the avatar shows the title's first letter; in every other
    // phase the symbol.
    if (signedIn)
        shown.avatarName = inputs.statusText;
    shown.profileToolTip = signedIn ? localized("账号与设备") : localized("账号");
    // Signed in, the row stays StateRow::none, so both the sign-in row and the progress row are
    // hidden.
    if (signedIn)
        return shown;
    // isPreparingService counts as busy whatever the phase: a guest whose service is being
    // prepared sees the progress row, not the buttons.
    const bool busy = inputs.phase == DesktopAccountPhase::authenticating
        || inputs.phase == DesktopAccountPhase::cleaning || inputs.isPreparingService;
    if (!busy) {
        shown.row = StateRow::signIn;
        shown.signInEnabled = inputs.canStartPrimaryAction;
        // Example: phase guest with restoreDeferred true gives "重试" and no "注册"; the same phase
        // with restoreDeferred false gives "登录" and "注册".
        const bool retry = inputs.restoreDeferred
            && (inputs.phase == DesktopAccountPhase::guest || inputs.phase == DesktopAccountPhase::unavailable);
        shown.primaryTitle = retry ? localized("重试") : localized("登录");
        shown.offersRegister = !retry;
        return shown;
    }
    shown.row = StateRow::progress;
    // Restoring is tested before the phase, because a restore can coincide with `authenticating`
    // and must not tell the user to go to the browser.
    if (inputs.isRestoring)
        shown.progressText = localized("正在恢复登录…");
    else if (inputs.phase == DesktopAccountPhase::authenticating)
        shown.progressText = localized("请在浏览器中完成登录");
    else
        shown.progressText = localized("正在连接账号服务…");
    // Only a browser sign-in can be cancelled from here: authenticating with isRestoring false
    // shows "取消", with isRestoring true it does not.
    shown.offersCancel = inputs.phase == DesktopAccountPhase::authenticating && !inputs.isRestoring;
    return shown;
}

DesktopSidebarAccountCard::DesktopSidebarAccountCard(DesktopPersonalAccountStore& store, DesktopSettingsRouter& router,
                                                     std::function<void()> openPersonalAccount, QWidget* parent)
    : TWSurface(14, cardFill(), {}, parent), store_(store), router_(router),
      openPersonalAccount_(std::move(openPersonalAccount))
{
    setObjectName(QStringLiteral("sidebarAccountCard"));
    auto* body = new QWidget;
    auto* stack = new QVBoxLayout(body);
    stack->setContentsMargins(10, 10, 10, 10);
    stack->setSpacing(10);

    // The header: the profile button (avatar, title, subtitle) and the gear.
    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(10);
    auto* label = new QWidget;
    auto* labelRow = new QHBoxLayout(label);
    labelRow->setContentsMargins(0, 0, 0, 0);
    labelRow->setSpacing(10);
    avatar_ = new DesktopAccountAvatar(32, label);
    labelRow->addWidget(avatar_, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(2);
    title_ = new StyledLabel({}, TWFont::system(13, QFont::DemiBold), TW::ink(), label);
    title_->setObjectName(QStringLiteral("accountCardTitle"));
    subtitle_ = new StyledLabel({}, TWFont::system(11), TW::inkSecondary(), label);
    subtitle_->setObjectName(QStringLiteral("accountCardSubtitle"));
    // The Ignored width policy keeps a long name or subtitle from widening the card. Plain text
    // shows markup characters in a name as they are, and mouse transparency lets clicks on the
    // text reach the profile button around it.
    for (QLabel* line : {title_, subtitle_}) {
        line->setWordWrap(false);
        line->setTextFormat(Qt::PlainText);
        line->setMinimumWidth(0);
        line->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        line->setAttribute(Qt::WA_TransparentForMouseEvents);
        texts->addWidget(line);
    }
    labelRow->addLayout(texts, 1);
    auto* profile = new TWContentButton(label);
    profile->setObjectName(QStringLiteral("account.sidebar-profile"));
    profile->setCursor(Qt::PointingHandCursor);
    profile_ = profile;
    connect(profile_, &QAbstractButton::clicked, this, [this] { open(true); });
    header->addWidget(profile_, 1);
    settings_ = new SettingsGearButton(body);
    settings_->setObjectName(QStringLiteral("account.sidebar-settings"));
    settings_->setToolTip(localized("设置 (Ctrl+,)"));
    settings_->setAccessibleName(localized("打开设置"));
    connect(settings_, &QAbstractButton::clicked, this, [this] { open(false); });
    header->addWidget(settings_, 0, Qt::AlignVCenter);
    // Adding the header to the body's layout also gives the profile button, created without a
    // parent of its own, its place in the widget tree.
    stack->addLayout(header);

    // The sign-in row: two buttons sharing the row.
    signInRow_ = new QWidget(body);
    auto* signInLayout = new QHBoxLayout(signInRow_);
    signInLayout->setContentsMargins(0, 0, 0, 0);
    signInLayout->setSpacing(8);
    signIn_ = new TWPillButton(localized("登录"), {TWPillRole::primary, true, {}}, signInRow_);
    signIn_->setObjectName(QStringLiteral("account.sidebar-login"));
    register_ = new TWPillButton(localized("注册"), {TWPillRole::secondary, true, {}}, signInRow_);
    register_->setObjectName(QStringLiteral("account.sidebar-register"));
    // Equal stretch shares the row evenly: 188 pixels less the 8 of spacing gives 90 each. When
    // "注册" is hidden the layout gives its space to the other button.
    for (TWPillButton* button : {signIn_, register_}) {
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        signInLayout->addWidget(button, 1);
    }
    connect(signIn_, &QAbstractButton::clicked, this, [this] { startPrimary(false); });
    connect(register_, &QAbstractButton::clicked, this, [this] { startPrimary(true); });
    stack->addWidget(signInRow_);

    // The progress row: spinner, text, and "取消" during a browser sign-in.
    progressRow_ = new QWidget(body);
    auto* progressLayout = new QHBoxLayout(progressRow_);
    progressLayout->setContentsMargins(0, 0, 0, 0);
    progressLayout->setSpacing(8);
    spinner_ = new TWProgressSpinner(14, progressRow_);
    progressLayout->addWidget(spinner_, 0, Qt::AlignVCenter);
    progressText_ = new StyledLabel({}, TWFont::system(11), TW::inkSecondary(), progressRow_);
    progressText_->setObjectName(QStringLiteral("accountCardProgress"));
    progressText_->setTextFormat(Qt::PlainText);
    progressText_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    progressLayout->addWidget(progressText_, 1);
    cancel_ = new CardLinkButton(localized("取消"), progressRow_);
    cancel_->setObjectName(QStringLiteral("account.sidebar-cancel"));
    connect(cancel_, &QAbstractButton::clicked, this, [this] { startCancel(); });
    progressLayout->addWidget(cancel_, 0, Qt::AlignVCenter);
    stack->addWidget(progressRow_);

    setContent(body);

    // Both signals lead to the same slot. If one change raises both, the second pass finds an
    // equal presentation and stops there.
    connect(&store_, &DesktopPersonalAccountStore::changed, this, &DesktopSidebarAccountCard::refresh);
    connect(&store_, &DesktopPersonalAccountStore::authenticationChanged, this, &DesktopSidebarAccountCard::refresh);
    // The first state is applied directly, not through refreshNow(): that would skip apply() if
    // the state equalled a default Presentation, and would otherwise count it in
    // presentationChanges_.
    shown_ = presentation(inputsOf(store_));
    apply();
}

DesktopSidebarAccountCard::~DesktopSidebarAccountCard()
{
    // Cancelled before the members go. The coroutines capture the store's pointer and not the
    // card, so an operation already begun does not touch the destroyed card.
    primaryWork_.cancel();
    cancelWork_.cancel();
}

// Defined here because turning a TWPillButton* into a QAbstractButton* needs the full class, which
// the header only declares.
QAbstractButton* DesktopSidebarAccountCard::signInButton() const
{
    return current().signIn_;
}

QAbstractButton* DesktopSidebarAccountCard::registerButton() const
{
    return current().register_;
}

QAbstractButton* DesktopSidebarAccountCard::cancelButton() const
{
    return current().cancel_;
}

const DesktopSidebarAccountCard& DesktopSidebarAccountCard::current() const
{
    // Catching up changes no state a caller set, so the getters stay const and the cast is
    // confined to this one place. Without it a getter on a hidden card would return what it showed
    // before the last store signals.
    if (stale_)
        const_cast<DesktopSidebarAccountCard*>(this)->refreshNow();
    return *this;
}

void DesktopSidebarAccountCard::showEvent(QShowEvent* event)
{
    // Before the first paint: what the store says now.
    if (stale_)
        refreshNow();
    TWSurface::showEvent(event);
}

void DesktopSidebarAccountCard::refresh()
{
    // Not on screen (its window not shown yet): nothing to lay out or draw
    // until it is shown. An account change at launch passes through many
    // states while the main window is still hidden.
    if (!isVisible()) {
        // Any number of signals while hidden collapse into one later update. If the store goes
        // from one state to another and back before the card is shown, nothing is redrawn and
        // presentationChanges_ stays the same.
        stale_ = true;
        return;
    }
    refreshNow();
}

void DesktopSidebarAccountCard::refreshNow()
{
    // Cleared before the update, so a getter called during it does not start another one through
    // current().
    stale_ = false;
    Presentation next = presentation(inputsOf(store_));
    // Compares what is shown and not the inputs: a store change that leaves the presentation equal
    // costs no widget work and is not counted.
    if (next == shown_)
        return;
    shown_ = std::move(next);
    ++presentationChanges_;
    apply();
}

void DesktopSidebarAccountCard::apply()
{
    title_->setText(shown_.title);
    subtitle_->setText(shown_.subtitle);
    avatar_->setName(shown_.avatarName);
    profile_->setToolTip(shown_.profileToolTip);
    profile_->setAccessibleName(shown_.title);
    signInRow_->setVisible(shown_.row == StateRow::signIn);
    signIn_->setEnabled(shown_.signInEnabled);
    // The title is empty while signed in or busy. The button then keeps its last text, which is
    // not seen because its row is hidden.
    if (!shown_.primaryTitle.isEmpty())
        signIn_->setText(shown_.primaryTitle);
    register_->setEnabled(shown_.signInEnabled);
    // Visibility inside the row is set on its own; the button appears only when the row is visible
    // too.
    register_->setVisible(shown_.offersRegister);
    progressRow_->setVisible(shown_.row == StateRow::progress);
    progressText_->setText(shown_.progressText);
    cancel_->setVisible(shown_.offersCancel);
}

void DesktopSidebarAccountCard::startPrimary(bool registering)
{
    DesktopPersonalAccountStore* store = &store_;
    // Reads the phase when it runs: from `unavailable` the service is
    // prepared first.
    primaryWork_.start(uncancellable([store, registering]() -> QCoro::Task<void> {
        // The remembered session waits for the service: "重试" restores it.
        if (store->isRestoreDeferred()) {
            // A deferred restore takes the place of the sign-in, so `registering` has no effect on
            // this path.
            co_await store->retryRestore();
            co_return;
        }
        if (store->authentication().phase() == DesktopAccountPhase::unavailable)
            co_await store->prepareService();
        // Reached from `unavailable` only after prepareService() has finished. The phase is not
        // read again here, so signIn() is called whatever the preparation led to.
        co_await store->signIn(registering);
    }),
                       [] {});
}

void DesktopSidebarAccountCard::startCancel()
{
    DesktopPersonalAccountStore* store = &store_;
    // Held apart from primaryWork_, since the sign-in being cancelled is normally still running
    // there.
    cancelWork_.start(uncancellable([store]() -> QCoro::Task<void> { co_await store->cancelSignIn(); }), [] {});
}

void DesktopSidebarAccountCard::open(bool accountPage)
{
    // The page is chosen before the window is opened or raised, so the window comes up on it. The
    // callback may be empty, and calling an empty std::function would throw; the page is still
    // selected then.
    router_.select(accountPage ? DesktopSettingsDestination::account : DesktopSettingsDestination::general);
    if (openPersonalAccount_)
        openPersonalAccount_();
}

} // namespace tw
