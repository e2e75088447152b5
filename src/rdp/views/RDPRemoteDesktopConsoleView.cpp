/*
 * Shows one remote desktop as a toolbar and a canvas with at most one panel over it, and relays
 * between the user and the console model. The first show loads the credential; after that, signals
 * from the model, session and display refresh the toolbar, the panels and the certificate dialog.
 * User actions go the other way: buttons and menu entries call the model or its display
 * controller, and the canvas sends input to the session. On destruction the dialog and the canvas
 * go before the session ends and the model is freed.
 */
#include "rdp/views/RDPRemoteDesktopConsoleView.h"

#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/ContentUnavailableView.h"
#include "design/views/SheetControls.h"
#include "foundation/AppLanguage.h"
#include "inventory/ServerDirectoryStore.h"
#include "rdp/NativeFreeRDPBackend.h"
#include "rdp/RDPBackendTeardownQueue.h"
#include "rdp/RDPCredentialStore.h"
#include "rdp/views/RDPImageTextureSurface.h"
#include "rdp/views/RDPCanvasView.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace tw {

namespace {

// A rounded panel over the canvas on the raised surface of the appearance.
class OverlayPanel : public QWidget {
public:
    using QWidget::QWidget;

protected:
    // The colour is resolved at each paint, so a repaint after a change of appearance picks up the
    // new one.
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(TW::surfaceRaised().resolve(this));
        painter.drawRoundedRect(QRectF(rect()), 16, 16);
    }
};

QWidget* panel(QWidget* parent)
{
    return new OverlayPanel(parent);
}

} // namespace

// Each call of the returned function builds a console; the surface factory and the teardown queue
// are shared by them all. The directory is captured by reference and must outlive the function and
// its consoles. A console gets a plain reference to the credential store, so the function or
// another owner has to keep the store while the console exists.
std::function<QWidget*(const ManagedRDPConnection&, QWidget*)>
makeRDPConsoleMaker(ServerDirectoryStore& directory, std::shared_ptr<RDPCredentialStore> credentials,
                    std::shared_ptr<RDPBackendTeardownQueue> teardownQueue)
{
    Q_ASSERT(credentials && teardownQueue);
    auto surfaces = std::make_shared<RDPImageTextureFactory>();
    return [&directory, credentials, teardownQueue, surfaces](const ManagedRDPConnection& connection,
                                                             QWidget* parent) -> QWidget* {
        RDPConsoleServices services;
        services.backendFactory = [] { return std::make_shared<NativeFreeRDPBackend>(); };
        services.teardownQueue = teardownQueue;
        services.surfaceFactory = surfaces;
        return new RDPRemoteDesktopConsoleView(connection, directory, *credentials, std::move(services), parent);
    };
}

// The model is made before the body runs, since the canvas and the signal connections need its
// session, presenter and display. The three refreshes at the end set the starting state, because
// the signals report later changes only.
RDPRemoteDesktopConsoleView::RDPRemoteDesktopConsoleView(ManagedRDPConnection connection,
                                                         ServerDirectoryStore& directory,
                                                         RDPCredentialStore& credentials, RDPConsoleServices services,
                                                         QWidget* parent)
    : QWidget(parent), directory_(directory), credentials_(credentials),
      model_(std::make_unique<RDPDesktopConsoleModel>(std::move(connection), std::move(services)))
{
    setMinimumSize(minimumContentSize);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* bar = new QWidget(this);
    buildToolbar(bar);
    column->addWidget(bar);
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    column->addWidget(divider);

    canvasArea_ = new QWidget(this);
    canvasArea_->setAutoFillBackground(true);
    QPalette black = canvasArea_->palette();
    black.setColor(QPalette::Window, Qt::black);
    canvasArea_->setPalette(black);
    // The area has no layout, so the canvas and the panels do not follow its size by themselves;
    // the filter sees each resize and places them.
    canvasArea_->installEventFilter(this);
    column->addWidget(canvasArea_, 1);

    auto& session = model_->session();
    if (auto* presenter = model_->presenter()) {
        // The handler holds a guarded pointer, so input sent after the session object is gone is
        // dropped.
        QPointer<RDPSessionController> target = &session;
        canvas_ = new RDPCanvasView(presenter, [target](const QList<RDPInputEvent>& events) {
            if (target)
                target->send(events);
        }, canvasArea_);
    } else {
        auto* placeholder = new ContentUnavailableView(localized("此电脑无法呈现 RDP 画面"),
                                                       QStringLiteral("display.trianglebadge.exclamationmark"),
                                                       QString(), canvasArea_);
        placeholder_ = placeholder;
    }

    // Credential panel.
    credentialPanel_ = panel(canvasArea_);
    {
        auto* layout = new QVBoxLayout(credentialPanel_);
        layout->setContentsMargins(24, 24, 24, 24);
        layout->setSpacing(12);
        credentialSymbol_ = new QLabel(credentialPanel_);
        credentialSymbol_->setAlignment(Qt::AlignCenter);
        layout->addWidget(credentialSymbol_);
        credentialMessage_ = new QLabel(credentialPanel_);
        credentialMessage_->setAlignment(Qt::AlignCenter);
        credentialMessage_->setWordWrap(true);
        layout->addWidget(credentialMessage_);
        authorizeButton_ = new QPushButton(localized("授权读取 RDP 凭据"), credentialPanel_);
        authorizeButton_->setDefault(true);
        connect(authorizeButton_, &QPushButton::clicked, this, [this] { model_->authorizeCredential(credentials_); });
        layout->addWidget(authorizeButton_, 0, Qt::AlignHCenter);
        accessReconnect_ = new QPushButton(localized("重新连接"), credentialPanel_);
        accessReconnect_->setObjectName(QStringLiteral("accessReconnect"));
        connect(accessReconnect_, &QPushButton::clicked, this, [this] { reconnect(); });
        layout->addWidget(accessReconnect_, 0, Qt::AlignHCenter);
    }

    // Status panel.
    statusPanel_ = panel(canvasArea_);
    {
        auto* layout = new QVBoxLayout(statusPanel_);
        layout->setContentsMargins(24, 24, 24, 24);
        layout->setSpacing(8);
        statusSymbol_ = new QLabel(statusPanel_);
        statusSymbol_->setAlignment(Qt::AlignCenter);
        layout->addWidget(statusSymbol_);
        statusHeadline_ = new QLabel(statusPanel_);
        statusHeadline_->setFont(TWFont::style(TextStyle::headline));
        statusHeadline_->setAlignment(Qt::AlignCenter);
        statusHeadline_->setWordWrap(true);
        layout->addWidget(statusHeadline_);
        auto* note = new StyledLabel(localized("连接过程在后台进行，画面到达后会直接替换此状态。"), TextStyle::caption,
                                     TW::systemSecondary(), statusPanel_);
        note->setAlignment(Qt::AlignCenter);
        note->setWordWrap(true);
        layout->addWidget(note);
        panelReconnect_ = new QPushButton(localized("重新连接"), statusPanel_);
        connect(panelReconnect_, &QPushButton::clicked, this, [this] { reconnect(); });
        layout->addWidget(panelReconnect_, 0, Qt::AlignHCenter);
    }

    // What the screen follows.
    connect(model_.get(), &RDPDesktopConsoleModel::accessMessageChanged, this, [this] { refreshOverlay(); });
    connect(model_.get(), &RDPDesktopConsoleModel::canAuthorizeCredentialChanged, this, [this] { refreshOverlay(); });
    connect(model_.get(), &RDPDesktopConsoleModel::statusTextChanged, this, [this] { refreshOverlay(); });
    connect(model_.get(), &RDPDesktopConsoleModel::certificateChallengeChanged, this, [this] { showCertificateDialog(); });
    connect(model_.get(), &RDPDesktopConsoleModel::connectionChanged, this, [this] { refreshToolbar(); });
    // Once the status panel is hidden, a frame needs no new placement. isHidden() is asked rather
    // than isVisible(), so the panel counts as shown even while the window itself is not on
    // screen.
    connect(model_.get(), &RDPDesktopConsoleModel::framePresented, this, [this] {
        if (!statusPanel_->isHidden())
            refreshOverlay();
    });
    connect(&session, &RDPSessionController::metricsChanged, this, [this] { refreshToolbar(); });
    // The pointer image goes from the session to the presenter, which is where the canvas reads
    // it.
    connect(&session, &RDPSessionController::cursorRevisionChanged, this, [this] {
        if (auto* presenter = model_->presenter())
            presenter->updateCursor(model_->session().cursor());
    });
    connect(&session, &RDPSessionController::capabilitiesChanged, this,
            [this] { model_->display().updateCapabilities(model_->session().capabilities()); });
    connect(&model_->display(), &RDPDisplayController::statusChanged, this, [this] { refreshToolbar(); });

    // Ticks the display controller ten times a second; the show and hide handlers start and stop
    // it, so a hidden console does not tick.
    displayTimer_.setInterval(100);
    displayTimer_.setTimerType(Qt::PreciseTimer);
    connect(&displayTimer_, &QTimer::timeout, this, [this] { model_->display().tick(); });

    // Uses the toolbar button and both panel symbols, so it cannot move above their creation.
    refreshSymbols();
    refreshToolbar();
    refreshOverlay();
}

void RDPRemoteDesktopConsoleView::refreshSymbols()
{
    // Symbols are drawn in the appearance's secondary colour; a change of
    // appearance draws them again.
    const QColor secondary = TW::systemSecondary().resolve(this);
    const double ratio = devicePixelRatioF();
    reconnectButton_->setIcon(QIcon(SymbolImage::pixmap(QStringLiteral("arrow.clockwise"), 16, secondary, ratio)));
    credentialSymbol_->setPixmap(SymbolImage::pixmap(QStringLiteral("key.horizontal"), 34, secondary, ratio));
    statusSymbol_->setPixmap(SymbolImage::pixmap(QStringLiteral("display"), 34, secondary, ratio));
}

void RDPRemoteDesktopConsoleView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // The button is tested because a palette change can arrive before the toolbar is built.
    if (event->type() == QEvent::PaletteChange && reconnectButton_)
        refreshSymbols();
}

// The canvas is deleted by hand because its destructor reads the presenter and still sends
// releases for held input. Left to the QWidget base it would go too late: members, the model among
// them, are destroyed before child widgets.
RDPRemoteDesktopConsoleView::~RDPRemoteDesktopConsoleView()
{
    displayTimer_.stop();
    // The dialog is cut off before it is deleted, so its finished handler cannot answer the
    // certificate question on the way out.
    if (certificateDialog_)
        certificateDialog_->disconnect(this);
    delete certificateDialog_.data();
    // The canvas lets go of the presenter before the model (and its
    // presenter) goes; the session's backend goes to the teardown queue.
    delete canvas_;
    canvas_ = nullptr;
    // Nothing the session or the model reports from here on reaches this view.
    QObject::disconnect(&model_->session(), nullptr, this, nullptr);
    QObject::disconnect(&model_->display(), nullptr, this, nullptr);
    QObject::disconnect(model_.get(), nullptr, this, nullptr);
    // Comes after the disconnects, so a state change it reports cannot refresh panels during
    // destruction.
    model_->session().disconnect();
}

void RDPRemoteDesktopConsoleView::buildToolbar(QWidget* bar)
{
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(16, 10, 16, 10);
    row->setSpacing(12);

    auto* badge = new StyledLabel(QStringLiteral("RDP"), TWFont::style(TextStyle::caption, QFont::DemiBold), TW::accent(),
                                  bar);
    badge->setObjectName(QStringLiteral("rdpBadge"));
    badge->setContentsMargins(8, 5, 8, 5);
    QColor tint = TW::accent().resolve(this);
    // The HexArgb name carries this transparency into the style sheet, and the object name in the
    // selector keeps the rule to the badge.
    tint.setAlphaF(0.14f);
    badge->setStyleSheet(QStringLiteral("#rdpBadge { background: %1; border-radius: 10px; }").arg(tint.name(QColor::HexArgb)));
    row->addWidget(badge);

    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    title_ = new StyledLabel(QString(), TextStyle::headline, std::nullopt, bar);
    address_ = new StyledLabel(QString(), TW::monoCaptionFont(), TW::systemSecondary(), bar);
    titles->addWidget(title_);
    titles->addWidget(address_);
    row->addLayout(titles);
    row->addStretch(1);

    roundTrip_ = new StyledLabel(QString(), TW::monoCaptionFont(), TW::systemSecondary(), bar);
    displayStatus_ = new StyledLabel(QString(), TextStyle::caption, TW::systemSecondary(), bar);
    row->addWidget(roundTrip_);
    row->addWidget(displayStatus_);

    auto* display = new QToolButton(bar);
    display->setText(localized("显示"));
    display->setAutoRaise(true);
    display->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(display);
    // Title and mode are separate arguments, so the text of a fixed size has to be kept in step
    // with its numbers by hand.
    const auto add = [this, menu](const QString& title, RemoteDesktopResolutionMode mode) {
        menu->addAction(title, this, [this, mode] { model_->display().setRequestedMode(mode); });
    };
    add(localized("适应窗口"), RemoteDesktopResolutionMode::fit());
    add(localized("动态分辨率"), RemoteDesktopResolutionMode::dynamic());
    menu->addSeparator();
    add(QStringLiteral("1280 × 720"), RemoteDesktopResolutionMode::fixed({1280, 720}));
    add(QStringLiteral("1920 × 1080"), RemoteDesktopResolutionMode::fixed({1920, 1080}));
    add(QStringLiteral("2560 × 1440"), RemoteDesktopResolutionMode::fixed({2560, 1440}));
    menu->addSeparator();
    add(localized("实际像素"), RemoteDesktopResolutionMode::actualPixels());
    display->setMenu(menu);
    row->addWidget(display);

    auto* reconnect = new QToolButton(bar);
    reconnectButton_ = reconnect;
    reconnect->setAutoRaise(true);
    reconnect->setToolTip(localized("重新连接"));
    connect(reconnect, &QToolButton::clicked, this, [this] { this->reconnect(); });
    row->addWidget(reconnect);

    auto* close = new QPushButton(localized("关闭"), bar);
    connect(close, &QPushButton::clicked, this, [this] { window()->close(); });
    row->addWidget(close);
}

void RDPRemoteDesktopConsoleView::refreshToolbar()
{
    const auto& connection = model_->connection();
    title_->setText(connection.displayName);
    address_->setText(QStringLiteral("%1:%2").arg(connection.host).arg(connection.port));
    // A round trip of zero or less hides the label instead of showing a figure; 23.6 reads as "24
    // ms".
    const double roundTrip = model_->session().metrics().roundTripMilliseconds;
    roundTrip_->setVisible(roundTrip > 0);
    if (roundTrip > 0)
        roundTrip_->setText(QLocale().toString(roundTrip, 'f', 0) + QStringLiteral(" ms"));
    displayStatus_->setText(model_->display().statusText());
}

// Decides what covers the canvas, in order of priority. A credential message wins even over a
// streaming picture. Streaming shows no panel, with or without a first frame. After that a
// presented picture counts, and what remains is the status panel, as on a first connection
// attempt.
RDPRemoteDesktopConsoleView::Overlay RDPRemoteDesktopConsoleView::overlay() const
{
    using Kind = RemoteDesktopConnectionState::Kind;
    if (model_->accessMessage())
        return Overlay::credential;
    const auto& state = model_->session().state();
    if (state.is(Kind::streaming))
        return Overlay::none;
    // A picture already shown stays uncovered only while the session may
    // still be live; a failed or closed session shows its state again.
    const bool framePresented = model_->presenter() && model_->presenter()->desktopSize();
    if (framePresented && !state.is(Kind::failed) && !state.is(Kind::closed))
        return Overlay::none;
    return Overlay::status;
}

QString RDPRemoteDesktopConsoleView::overlayText() const
{
    switch (overlay()) {
    case Overlay::credential:
        return *model_->accessMessage();
    case Overlay::status:
        return model_->statusText();
    case Overlay::none:
        break;
    }
    return {};
}

// Without a credential the button would do nothing, since reconnect() returns at once, so it is
// not offered. While a connection is being made the panel shows its text alone.
bool RDPRemoteDesktopConsoleView::showsReconnectInPanel() const
{
    using Kind = RemoteDesktopConnectionState::Kind;
    const auto& state = model_->session().state();
    return overlay() == Overlay::status && model_->hasCredential() && (state.is(Kind::failed) || state.is(Kind::closed));
}

// Brings the panels in line with overlay(). Texts and visibility are set before the placement,
// because placing skips hidden panels and takes the height from the wrapped text.
void RDPRemoteDesktopConsoleView::refreshOverlay()
{
    const auto shown = overlay();
    credentialPanel_->setVisible(shown == Overlay::credential);
    statusPanel_->setVisible(shown == Overlay::status);
    if (shown == Overlay::credential) {
        credentialMessage_->setText(*model_->accessMessage());
        authorizeButton_->setVisible(model_->canAuthorizeCredential());
        accessReconnect_->setVisible(model_->canRetryAccess());
    } else if (shown == Overlay::status) {
        statusHeadline_->setText(model_->statusText());
        panelReconnect_->setVisible(showsReconnectInPanel());
    }
    placeOverlay();
}

// Lays out the children of the canvas area by hand, on each resize of the area and after each
// panel refresh. The canvas or the placeholder takes the whole area, and a shown panel is centred
// on top.
void RDPRemoteDesktopConsoleView::placeOverlay()
{
    const QRect area = canvasArea_->rect();
    if (canvas_)
        canvas_->setGeometry(area);
    if (placeholder_)
        placeholder_->setGeometry(area);
    for (QWidget* panelWidget : {credentialPanel_, statusPanel_}) {
        // isVisibleTo() also holds while the window is not yet shown, so a panel is placed before
        // its first appearance.
        if (!panelWidget->isVisibleTo(canvasArea_))
            continue;
        // Wrapped texts: the height follows the width the panel gets.
        const int width = std::min(area.width(), std::max(panelWidget->sizeHint().width(), 420));
        // In an area 1000 wide a width hint of 300 gives 420; in one 400 wide it gives 400.
        auto* layout = panelWidget->layout();
        const int height = layout && layout->hasHeightForWidth() ? layout->heightForWidth(width)
                                                                 : panelWidget->sizeHint().height();
        const QSize size = QSize(width, height).boundedTo(area.size());
        // With an area of 1000 × 600 and a panel of 420 × 200 the centres are (499, 299) and (209,
        // 99), which puts the panel's corner at (290, 200) with equal margins.
        panelWidget->setGeometry(QRect(QPoint(), size).translated(area.center() - QRect(QPoint(), size).center()));
        panelWidget->raise();
    }
}

// Reports the size in view points together with the scale, which the display controller needs to
// relate it to device pixels. A ratio that is not positive counts as 1.
void RDPRemoteDesktopConsoleView::updateViewport()
{
    const double scale = devicePixelRatioF() > 0 ? devicePixelRatioF() : 1.0;
    model_->display().updateViewport(QSizeF(canvasArea_->size()), scale);
}

bool RDPRemoteDesktopConsoleView::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == canvasArea_ && event->type() == QEvent::Resize) {
        placeOverlay();
        updateViewport();
    }
    return QWidget::eventFilter(watched, event);
}

void RDPRemoteDesktopConsoleView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    displayTimer_.start();
    // The credential is read on the first show, and the flag keeps later shows from reading it
    // again. It is set before the call, so a show during the call starts no second read.
    if (!credentialRequested_) {
        credentialRequested_ = true;
        model_->loadCredential(credentials_);
    }
    if (canvas_)
        canvas_->setFocus(Qt::OtherFocusReason);
}

void RDPRemoteDesktopConsoleView::hideEvent(QHideEvent* event)
{
    // Only the ticks stop; the session is left as it is, and the next show starts the timer again.
    displayTimer_.stop();
    QWidget::hideEvent(event);
}

// Serves the toolbar button and both panel buttons. Without a credential it does nothing;
// obtaining one goes through loadCredential() or authorizeCredential().
void RDPRemoteDesktopConsoleView::reconnect()
{
    if (model_->hasCredential())
        model_->connect();
}

// Keeps at most one dialog in step with the model's challenge: it closes when the challenge goes,
// takes the new message when it is already open, and is made otherwise.
void RDPRemoteDesktopConsoleView::showCertificateDialog()
{
    const auto& challenge = model_->certificateChallenge();
    if (!challenge) {
        // Closing emits finished, whose handler sees that the challenge is gone and sends no
        // answer.
        if (certificateDialog_)
            certificateDialog_->close();
        return;
    }
    if (certificateDialog_) {
        certificateDialog_->setText(model_->certificateMessage());
        return;
    }
    auto* dialog = new QMessageBox(QMessageBox::Question, localized("RDP 证书确认"), model_->certificateMessage(),
                                   QMessageBox::NoButton, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    auto* trust = dialog->addButton(challenge->isChanged ? localized("重新确认并信任") : localized("信任并重新连接"),
                                    QMessageBox::AcceptRole);
    auto* cancel = dialog->addButton(localized("取消"), QMessageBox::RejectRole);
    dialog->setDefaultButton(trust);
    dialog->setEscapeButton(cancel);
    certificateDialog_ = dialog;
    connect(dialog, &QMessageBox::finished, this, [this, dialog, trust] {
        const bool trusted = dialog->clickedButton() == trust;
        // Cleared before the model is answered: a new challenge raised by that answer then opens
        // its own dialog instead of writing its message into the one that is closing.
        certificateDialog_ = nullptr;
        if (!model_->certificateChallenge())
            return;
        if (trusted)
            model_->trustCertificate(directory_);
        else
            model_->rejectCertificate(); // cancel, Escape or closed otherwise
    });
    // Returns at once; the answer arrives through the finished handler, so the event loop keeps
    // serving the session meanwhile.
    dialog->open();
}

} // namespace tw
