#include "account/views/DesktopAccountWorkspaceGate.h"

#include "account/DesktopPersonalAccountStore.h"
#include "account/views/DesktopBrandMark.h"
#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/SheetControls.h"
#include "design/views/TWProgressSpinner.h"
#include "design/views/TWSurfaces.h"
#include "foundation/AppLanguage.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPaintEvent>
#include <QShowEvent>
#include <QPainterPath>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace tw {

namespace {

// The shield of a pending cleanup: the symbol in white on a 64 × 64 tile
// shaded from the application's blue.
class CleanupEmblem : public TWWidget {
public:
    explicit CleanupEmblem(QWidget* parent) : TWWidget(parent)
    {
        setObjectName(QStringLiteral("cleanupEmblem"));
        setFixedSize(64, 64);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor blue = scheme() == ColorScheme::dark ? QColor(74, 181, 240) : QColor(31, 121, 183);
        QLinearGradient shade(0, 0, 0, height());
        shade.setColorAt(0, blue.lighter(112));
        shade.setColorAt(1, blue.darker(108));
        QPainterPath tile;
        tile.addRoundedRect(QRectF(rect()), 18, 18);
        painter.fillPath(tile, shade);
        const double glyph = 30;
        SymbolImage::paint(painter, QRectF((width() - glyph) / 2, (height() - glyph) / 2, glyph, glyph),
                           QStringLiteral("exclamationmark.shield"), QColor(Qt::white));
    }
};

// The account column's backdrop: the sidebar's bar material, a quiet fill.
class AccountColumn : public TWWidget {
public:
    explicit AccountColumn(QWidget* parent) : TWWidget(parent)
    {
        setObjectName(QStringLiteral("gateAccountColumn"));
        setFixedWidth(250);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), resolve(TW::surface()));
        // The divider on its trailing edge.
        painter.fillRect(QRect(width() - 1, 0, 1, height()), resolve(TW::hairline()));
    }
};

// Behind the panel: the window's solid backdrop colour, one fill (the
// panel comes and goes with every account change; a gradient backdrop of the
// whole window painted afresh each time would cost a frame).
class BlockedBackdrop : public TWWidget {
public:
    explicit BlockedBackdrop(QWidget* parent) : TWWidget(parent) { setAttribute(Qt::WA_OpaquePaintEvent); }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        QPainter painter(this);
        painter.fillRect(event->rect(), resolve(TW::canvasSolid()));
    }
};

// A text of the status panel, wrapped within at most 380 points and laid
// out once for each text it is given: the layouts around it take that size
// as it is. (A wrapped QLabel lays its text out again for every size query
// and answers height-for-width questions up through the window's layouts;
// with the Chinese texts each of those is a full shaping pass.)
class PanelText : public StyledLabel {
public:
    static constexpr int wrapWidth = 380;

    PanelText(const QFont& font, DynamicColor color, bool fullWidth, QWidget* parent)
        : StyledLabel({}, font, std::move(color), parent), fullWidth_(fullWidth)
    {
        setTextFormat(Qt::PlainText);
        setAlignment(Qt::AlignHCenter);
        measure();
    }

    void setPanelText(const QString& text)
    {
        if (text == this->text())
            return;
        setText(text);
        measure();
    }

    QSize sizeHint() const override { return measured_; }
    QSize minimumSizeHint() const override { return measured_; }
    bool hasHeightForWidth() const override { return false; }
    int heightForWidth(int) const override { return measured_.height(); }

protected:
    void changeEvent(QEvent* event) override
    {
        StyledLabel::changeEvent(event);
        if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
            measure();
    }

private:
    void measure()
    {
        // The lines QLabel itself would break the plain text into at this
        // width (its own measure for plain text), drawn in the same box.
        const QRect lines = fontMetrics().boundingRect(QRect(0, 0, wrapWidth, 1 << 20),
                                                       int(alignment()) | Qt::TextWordWrap, text());
        const QMargins margins = contentsMargins();
        const QSize next(fullWidth_ ? wrapWidth : lines.width() + margins.left() + margins.right(),
                         lines.height() + margins.top() + margins.bottom());
        // Fixed, never height-for-width (QLabel asks for it again with every
        // text); the layouts around read the size above.
        setSizePolicy(QSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed));
        if (next == measured_)
            return;
        measured_ = next;
        setFixedSize(measured_);
    }

    bool fullWidth_;
    QSize measured_;
};

} // namespace

// Installed on the application while the panel shows: every event of the
// main thread passes it, and it refuses the input meant for the content.
class DesktopAccountWorkspaceGate::InputBarrier : public QObject {
public:
    explicit InputBarrier(DesktopAccountWorkspaceGate& gate) : QObject(&gate), gate_(gate) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        return gate_.refusesInput(watched, event) || QObject::eventFilter(watched, event);
    }

private:
    DesktopAccountWorkspaceGate& gate_;
};

DesktopAccountWorkspaceGate::Stage DesktopAccountWorkspaceGate::stage(DesktopAccountPhase phase, bool isRestoring)
{
    switch (phase) {
    case DesktopAccountPhase::authenticating:
        return isRestoring ? Stage::restoring : Stage::signingIn;
    case DesktopAccountPhase::cleaning:
        return Stage::signingOut;
    case DesktopAccountPhase::cleanupBlocked:
        return Stage::cleanupPending;
    case DesktopAccountPhase::guest:
    case DesktopAccountPhase::unavailable:
    case DesktopAccountPhase::authenticatedLocked:
        break;
    }
    return Stage::paused;
}

QString DesktopAccountWorkspaceGate::title(Stage stage)
{
    switch (stage) {
    case Stage::restoring:
        return localized("正在恢复登录");
    case Stage::signingIn:
        return localized("正在登录 Tarnwick");
    case Stage::signingOut:
        return localized("正在退出账号");
    case Stage::cleanupPending:
        return localized("账号清理待完成");
    case Stage::paused:
        break;
    }
    return localized("工作区已暂停");
}

QString DesktopAccountWorkspaceGate::message(Stage stage)
{
    switch (stage) {
    case Stage::restoring:
        return localized("正在连接你的 Tarnwick 账号，马上就好。");
    case Stage::signingIn:
        return localized("请在浏览器中完成登录。完成后会自动回到这里，本机服务器、模型和对话都会保留。");
    case Stage::signingOut:
        return localized("正在清理本机账号状态，请稍候。");
    case Stage::cleanupPending:
        return localized("账号会话已失效或清理尚未完成。本机资料仍保留，请在账号设置中重试退出清理。");
    case Stage::paused:
        break;
    }
    return localized("正在处理账号操作，本机资料仍保留。可在账号设置中查看进度。");
}

DesktopAccountWorkspaceGate::Action DesktopAccountWorkspaceGate::action(Stage stage)
{
    switch (stage) {
    case Stage::restoring:
    case Stage::signingOut:
        return Action::progress;
    case Stage::signingIn:
        return Action::progressAndCancel;
    case Stage::cleanupPending:
    case Stage::paused:
        break;
    }
    return Action::openAccountSettings;
}

bool DesktopAccountWorkspaceGate::allowsContent(const DesktopPersonalAccountStore& store)
{
    return store.guestWorkspaceAvailable() && store.workspace().access() == DesktopAccountStorageAccess::ready;
}

DesktopAccountWorkspaceGate::DesktopAccountWorkspaceGate(DesktopPersonalAccountStore& store, QWidget* content,
                                                         Options options, QWidget* parent)
    : TWWidget(parent), store_(store), options_(std::move(options)), content_(content)
{
    setObjectName(QStringLiteral("accountWorkspaceGate"));
    stack_ = new QStackedLayout(this);
    stack_->setContentsMargins(0, 0, 0, 0);
    stack_->setStackingMode(QStackedLayout::StackAll);
    if (content_) {
        stack_->addWidget(content_);
        setWindowTitle(content_->windowTitle());
        content_->installEventFilter(this);
    }

    barrier_ = new InputBarrier(*this);
    QAccessible::installActivationObserver(this);

    connect(&store_, &DesktopPersonalAccountStore::changed, this, &DesktopAccountWorkspaceGate::refresh);
    connect(&store_, &DesktopPersonalAccountStore::authenticationChanged, this, &DesktopAccountWorkspaceGate::refresh);
    DesktopAccountWorkspaceCoordinator& workspace = store_.workspace();
    connect(&workspace, &DesktopAccountWorkspaceCoordinator::accessChanged, this,
            &DesktopAccountWorkspaceGate::refresh);
    connect(&workspace, &DesktopAccountWorkspaceCoordinator::scopeChanged, this,
            &DesktopAccountWorkspaceGate::refresh);
    refresh();
}

DesktopAccountWorkspaceGate::~DesktopAccountWorkspaceGate()
{
    QAccessible::removeActivationObserver(this);
    if (inputHeld_) {
        qApp->removeEventFilter(barrier_);
        disconnect(focusFollow_);
    }
    cancelWork_.cancel();
}

bool DesktopAccountWorkspaceGate::isInContent(const QObject* object) const
{
    const QObject* const content = content_.data();
    if (!content)
        return false;
    // Through windows too: a menu or sheet the content opened is the
    // content's.
    for (; object; object = object->parent()) {
        if (object == content)
            return true;
    }
    return false;
}

bool DesktopAccountWorkspaceGate::refusesInput(QObject* receiver, QEvent* event) const
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::NonClientAreaMouseButtonPress:
    case QEvent::NonClientAreaMouseButtonRelease:
    case QEvent::NonClientAreaMouseButtonDblClick:
    case QEvent::NonClientAreaMouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::InputMethod:
    case QEvent::ContextMenu:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::NativeGesture:
    case QEvent::Gesture:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
        return isInContent(receiver);
    case QEvent::Shortcut: {
        // A widget's own (a button's mnemonic) or a shortcut object's.
        if (isInContent(receiver))
            return true;
        // An action's, when each widget it is shown in lies in the content
        // (one shown elsewhere as well answers from there).
        const auto* action = qobject_cast<const QAction*>(receiver);
        if (!action)
            return false;
        const QList<QObject*> shownIn = action->associatedObjects();
        if (shownIn.isEmpty())
            return false;
        for (const QObject* each : shownIn) {
            if (!isInContent(each))
                return false;
        }
        return true;
    }
    default:
        return false;
    }
}

void DesktopAccountWorkspaceGate::holdInput()
{
    if (inputHeld_)
        return;
    inputHeld_ = true;
    qApp->installEventFilter(barrier_);
    // The focus cannot move into the content (a click, a Tab, a widget
    // asking for it): it goes back to the panel.
    focusFollow_ = connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        if (inputHeld_ && blocked_ && now && isInContent(now))
            blocked_->setFocus(Qt::OtherFocusReason);
    });
    if (readerActive_ || QAccessible::isActive())
        disableContentForReader();
}

void DesktopAccountWorkspaceGate::releaseInput()
{
    if (!inputHeld_)
        return;
    inputHeld_ = false;
    qApp->removeEventFilter(barrier_);
    disconnect(focusFollow_);
    if (contentDisabled_) {
        contentDisabled_ = false;
        if (content_)
            content_->setEnabled(true);
    }
}

void DesktopAccountWorkspaceGate::disableContentForReader()
{
    if (contentDisabled_ || !content_)
        return;
    contentDisabled_ = true;
    content_->setEnabled(false);
}

void DesktopAccountWorkspaceGate::accessibilityActiveChanged(bool active)
{
    readerActive_ = active;
    // A reader that starts while the panel shows finds the content
    // unavailable too.
    if (active && inputHeld_)
        disableContentForReader();
}

bool DesktopAccountWorkspaceGate::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == content_) {
        if (event->type() == QEvent::WindowTitleChange)
            setWindowTitle(content_->windowTitle());
        // A gate that is the content's window closes with it: the content
        // closing itself means its window.
        if (event->type() == QEvent::Close && isWindow() && isVisible())
            close();
    }
    return TWWidget::eventFilter(watched, event);
}

void DesktopAccountWorkspaceGate::refresh()
{
    const bool allows = allowsContent(store_);
    if (!allows) {
        stage_ = stage(store_.authentication().phase(), store_.isRestoring());
        // A gate not on screen (the main window during the restore at
        // launch, before its first show) leaves its panel unbuilt: the panel
        // is built, laid out and given its stage when the gate is shown, if
        // it is still due then. An account change that comes and goes
        // meanwhile costs no panel at all.
        if (!blocked_ && !isVisible()) {
            // Nothing to lay out or draw.
        } else if (!blocked_) {
            buildBlockedView();
            applyStage();
        } else if (showsContent_ || !stageApplied_) {
            // The panel comes up saying what is happening now.
            applyStage();
        } else if (stage_ != appliedStage_ && !stagePending_) {
            // While the panel stays up its stage follows once per turn: one
            // account change passes through several states in a turn (a
            // restored session is reported before the workspace reopens),
            // and only the last of them is laid out and drawn.
            stagePending_ = true;
            QMetaObject::invokeMethod(this, &DesktopAccountWorkspaceGate::applyPendingStage, Qt::QueuedConnection);
        }
    }
    if (allows == showsContent_)
        return;
    showsContent_ = allows;
    if (allows) {
        if (blocked_)
            blocked_->hide();
        releaseInput();
        if (contentFocus_ && content_ && content_->isAncestorOf(contentFocus_))
            contentFocus_->setFocus(Qt::OtherFocusReason);
        contentFocus_.clear();
    } else {
        QWidget* focus = QApplication::focusWidget();
        if (content_ && focus && content_->isAncestorOf(focus))
            contentFocus_ = focus;
        holdInput();
        if (blocked_)
            presentBlockedView();
    }
    Q_EMIT contentShownChanged(allows);
}

void DesktopAccountWorkspaceGate::presentBlockedView()
{
    blocked_->show();
    blocked_->raise();
    // The keyboard goes to the panel, never to the covered content.
    blocked_->setFocus(Qt::OtherFocusReason);
}

void DesktopAccountWorkspaceGate::showEvent(QShowEvent* event)
{
    TWWidget::showEvent(event);
    // The panel that came due while the gate was not on screen: built and
    // shown now, before the gate's first paint, saying what is happening
    // now.
    if (showsContent_ || blocked_)
        return;
    buildBlockedView();
    applyStage();
    presentBlockedView();
    // Covers the whole gate at once, as the stack's layout would place it.
    blocked_->setGeometry(rect());
}

void DesktopAccountWorkspaceGate::buildBlockedView()
{
    auto* canvas = new BlockedBackdrop(this);
    canvas->setObjectName(QStringLiteral("gateBlockedView"));
    canvas->setFocusPolicy(Qt::StrongFocus);
    blocked_ = canvas;
    auto* row = new QHBoxLayout(canvas);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    if (options_.makeAccountCard) {
        column_ = new AccountColumn(canvas);
        auto* columnLayout = new QVBoxLayout(column_);
        columnLayout->setContentsMargins(10, 10, 11, 10);
        columnLayout->setSpacing(12);
        auto* name = new StyledLabel(QStringLiteral("Tarnwick"), TextStyle::headline, TW::ink(), column_);
        name->setObjectName(QStringLiteral("gateProductName"));
        // One word: nothing to wrap.
        name->setWordWrap(false);
        auto* nameBox = new QVBoxLayout;
        nameBox->setContentsMargins(6, 38, 6, 0);
        nameBox->addWidget(name);
        columnLayout->addLayout(nameBox);
        columnLayout->addStretch(1);
        if (QWidget* card = options_.makeAccountCard(column_)) {
            card->setParent(column_);
            columnLayout->addWidget(card);
        }
        row->addWidget(column_);
    }

    auto* panel = new QWidget(canvas);
    panel->setObjectName(QStringLiteral("gateStatusPanel"));
    auto* panelLayout = new QVBoxLayout(panel);
    panelLayout->setContentsMargins(32, 32, 32, 32);
    panelLayout->setSpacing(18);
    panelLayout->addStretch(1);
    brandMark_ = new DesktopBrandMark(80, panel);
    panelLayout->addWidget(brandMark_, 0, Qt::AlignHCenter);
    shield_ = new CleanupEmblem(panel);
    panelLayout->addWidget(shield_, 0, Qt::AlignHCenter);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(6);
    title_ = new PanelText(TWFont::style(TextStyle::title3, QFont::DemiBold), TW::ink(), false, panel);
    title_->setObjectName(QStringLiteral("gateTitle"));
    // The message wraps within 380 points, every line of it shown whatever
    // the layout around offers.
    message_ = new PanelText(TWFont::style(TextStyle::body), TW::inkSecondary(), true, panel);
    message_->setObjectName(QStringLiteral("gateMessage"));
    texts->addWidget(title_, 0, Qt::AlignHCenter);
    texts->addWidget(message_, 0, Qt::AlignHCenter);
    panelLayout->addLayout(texts);

    auto* actions = new QHBoxLayout;
    actions->setSpacing(10);
    actions->addStretch(1);
    auto* spinner = new TWProgressSpinner(16, panel);
    spinner_ = spinner;
    actions->addWidget(spinner_, 0, Qt::AlignVCenter);
    auto* cancel = new TWPillButton(localized("取消登录"), {TWPillRole::secondary, true, {}}, panel);
    cancel->setObjectName(QStringLiteral("gateCancelSignIn"));
    cancel_ = cancel;
    actions->addWidget(cancel_, 0, Qt::AlignVCenter);
    auto* open = new TWPillButton(localized("打开账号设置"), {TWPillRole::primary, false, {}}, panel);
    open->setObjectName(QStringLiteral("gateOpenAccountSettings"));
    openSettings_ = open;
    actions->addWidget(openSettings_, 0, Qt::AlignVCenter);
    actions->addStretch(1);
    panelLayout->addLayout(actions);
    panelLayout->addStretch(1);
    row->addWidget(panel, 1);

    connect(cancel_, &QAbstractButton::clicked, this, [this] {
        DesktopPersonalAccountStore* store = &store_;
        cancelWork_.start(uncancellable([store]() -> QCoro::Task<void> { co_await store->cancelSignIn(); }), [] {});
    });
    connect(openSettings_, &QAbstractButton::clicked, this, [this] {
        if (options_.openAccountSettings)
            options_.openAccountSettings();
    });
    stack_->addWidget(blocked_);
    blocked_->hide();
}

void DesktopAccountWorkspaceGate::applyPendingStage()
{
    stagePending_ = false;
    // The content came back meanwhile, or the panel already shows the stage
    // (it came up again this turn): nothing left to draw.
    if (showsContent_ || (stageApplied_ && appliedStage_ == stage_))
        return;
    applyStage();
}

void DesktopAccountWorkspaceGate::applyStage()
{
    stageApplied_ = true;
    appliedStage_ = stage_;
    const bool pending = stage_ == Stage::cleanupPending;
    brandMark_->setVisible(!pending);
    shield_->setVisible(pending);
    static_cast<PanelText*>(title_)->setPanelText(title(stage_));
    static_cast<PanelText*>(message_)->setPanelText(message(stage_));
    const Action shown = action(stage_);
    spinner_->setVisible(shown != Action::openAccountSettings);
    cancel_->setVisible(shown == Action::progressAndCancel);
    openSettings_->setVisible(shown == Action::openAccountSettings);
}

} // namespace tw
