#include "terminal/views/TerminalSessionView.h"

#include "foundation/AppLanguage.h"
#include "foundation/Error.h"
#include "foundation/SettingsStore.h"
#include "ssh/NativeSSHClient.h"
#include "terminal/TerminalSecurityPolicy.h"
#include "terminal/TerminalTheme.h"
#include "terminal/views/TerminalSessionTab.h"
#include "terminal/views/TerminalView.h"
#include "design/ColorScheme.h"
#include "design/DynamicColor.h"
#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/TWTintedSymbol.h"

#include "foundation/Async.h"
#include "foundation/SecureFile.h"

#include <QAction>
#include <QClipboard>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFrame>
#include <QGuiApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPaintEvent>
#include <QPixmap>
#include <QPointer>
#include <QToolButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

namespace tw {

namespace {

// The status dot of the header, in the status colour resolved when painted.
class HeaderStatusDot : public QWidget {
public:
    HeaderStatusDot(std::function<QColor()> color, QWidget* parent) : QWidget(parent), color_(std::move(color)) {}

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color_());
        painter.drawEllipse(QRectF(rect()));
    }

private:
    std::function<QColor()> color_;
};

// The theme menu's label: "主题" in the secondary ink, the theme's title in
// the primary ink and an up-down chevron, on a faint rounded field that
// takes clicks over its whole area.
class ThemeMenuButton : public QToolButton {
public:
    explicit ThemeMenuButton(QWidget* parent) : QToolButton(parent)
    {
        setObjectName(QStringLiteral("terminalThemeButton"));
        setFont(TWFont::style(TextStyle::callout));
        setPopupMode(QToolButton::InstantPopup);
        setToolButtonStyle(Qt::ToolButtonTextOnly);
        setCursor(Qt::PointingHandCursor);
    }

    QSize sizeHint() const override
    {
        const QFontMetricsF metrics(font());
        const double chevron = SymbolImage::boxSide(TWFont::size(TextStyle::caption2));
        const double width = 10 + metrics.horizontalAdvance(localized("主题")) + 7
                             + metrics.horizontalAdvance(text()) + 7 + chevron + 10;
        return QSize(int(std::ceil(std::max(156.0, width))), std::max(28, int(std::ceil(metrics.height())) + 6));
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF box(rect());
        QPainterPath field;
        field.addRoundedRect(box, 7, 7);
        painter.fillPath(field, withOpacity(TW::ink().resolve(this), 0.055));
        const double chevronSide = SymbolImage::boxSide(TWFont::size(TextStyle::caption2));
        const QString label = localized("主题");
        const QFontMetricsF metrics(font());
        double x = 10;
        painter.setFont(font());
        painter.setPen(TW::inkSecondary().resolve(this));
        painter.drawText(QRectF(x, 0, metrics.horizontalAdvance(label) + 1, box.height()), Qt::AlignVCenter | Qt::AlignLeft,
                         label);
        x += metrics.horizontalAdvance(label) + 7;
        const double titleWidth = std::max(0.0, box.width() - 10 - chevronSide - 7 - x);
        painter.setPen(TW::ink().resolve(this));
        painter.drawText(QRectF(x, 0, titleWidth, box.height()), Qt::AlignVCenter | Qt::AlignLeft,
                         metrics.elidedText(text(), Qt::ElideRight, titleWidth));
        SymbolImage::paint(painter,
                           QRectF(box.width() - 10 - chevronSide, (box.height() - chevronSide) / 2, chevronSide,
                                  chevronSide),
                           QStringLiteral("chevron.up.chevron.down"), TW::inkTertiary().resolve(this));
    }
};

// The status banner: the banner colour (warning, or danger for a failed
// session) at 0.1 opacity behind the row.
class StatusBanner : public QWidget {
public:
    StatusBanner(std::function<QColor()> color, QWidget* parent) : QWidget(parent), color_(std::move(color)) {}

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), withOpacity(color_(), 0.1));
    }

private:
    std::function<QColor()> color_;
};

// The frame of the terminal: the theme's background in a rounded rectangle
// (radius 14) with a faint outline and a soft shadow below, the terminal
// inset by 10 points on the sides and 8 at the top and bottom.
class TerminalFrame : public QWidget {
public:
    TerminalFrame(std::function<QColor()> background, QWidget* parent)
        : QWidget(parent), background_(std::move(background))
    {
        setObjectName(QStringLiteral("terminalFrame"));
    }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        // The shadow, the fill and the outline are drawn once into a
        // picture of the frame's size and colours; a paint copies the part
        // asked for (mostly the margin around the terminal, which covers the
        // rest). Every paint of the whole window (a sheet or panel that
        // covered it going away) would otherwise fill the shadow's rings and
        // the shape across the whole frame again.
        const QColor background = background_();
        const QColor outline = withOpacity(TW::ink().resolve(this), 0.13);
        // At the resolution painted into (a render into a picture may ask
        // for another than the screen's).
        QPainter painter(this);
        const double ratio = painter.device()->devicePixelRatioF();
        const QSize pixels = (QSizeF(size()) * ratio).toSize();
        if (picture_.isNull() || picture_.size() != pixels || picture_.devicePixelRatio() != ratio
            || pictureBackground_ != background || pictureOutline_ != outline) {
            picture_ = QPixmap(pixels);
            picture_.setDevicePixelRatio(ratio);
            picture_.fill(Qt::transparent);
            QPainter picture(&picture_);
            drawFrame(picture, background, outline);
            pictureBackground_ = background;
            pictureOutline_ = outline;
        }
        // Piece by piece: what shows of the frame is mostly its margin.
        for (const QRect& piece : event->region())
            painter.drawPixmap(piece, picture_, QRectF(QPointF(piece.topLeft()) * ratio, QSizeF(piece.size()) * ratio));
    }

    // A frame off screen (another tab's) keeps no picture.
    void hideEvent(QHideEvent* event) override
    {
        QWidget::hideEvent(event);
        picture_ = QPixmap();
    }

private:
    void drawFrame(QPainter& painter, const QColor& background, const QColor& outline) const
    {
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        // Black at 0.08 spread over about 10 points, 3 points down.
        for (int ring = 5; ring >= 1; --ring) {
            QPainterPath shadow;
            const double grow = ring * 2.0;
            shadow.addRoundedRect(box.adjusted(-grow / 2, 3 - grow / 2, grow / 2, 3 + grow / 2), 14 + grow / 2,
                                  14 + grow / 2);
            painter.fillPath(shadow, QColor::fromRgbF(0, 0, 0, 0.08f / 5));
        }
        QPainterPath shape;
        shape.addRoundedRect(box, 14, 14);
        painter.fillPath(shape, background);
        painter.setPen(QPen(outline, 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(shape);
    }

    std::function<QColor()> background_;
    QPixmap picture_;
    QColor pictureBackground_;
    QColor pictureOutline_;
};

QIcon menuIcon(const QString& symbol, const QWidget* widget)
{
    return QIcon(SymbolImage::pixmap(symbol, 14, TW::inkSecondary().resolve(widget), widget->devicePixelRatioF()));
}

// Writes a transcript in UTF-8, replacing the file atomically; the error
// text, none on success.
std::optional<QString> writeTranscript(const QString& path, const QByteArray& bytes)
{
    try {
        SecureFile::writePlainFileAtomically(path, bytes);
    } catch (const std::exception& error) {
        return userMessageOf(error);
    }
    return std::nullopt;
}

} // namespace

TerminalSessionView::TerminalSessionView(std::shared_ptr<TerminalSession> session, SettingsStore& defaults,
                                         QWidget* parent)
    : QWidget(parent)
    , session_(std::move(session))
    , defaults_(defaults)
    , terminal_(nullptr)
    , statusBar_(new StatusBanner([this] {
        return session_->state() == TerminalSessionState::failed ? TW::critical().resolve(this)
                                                                 : TW::warning().resolve(this);
    }, this))
    , status_(new QLabel(statusBar_))
    , statusDetail_(new QLabel(statusBar_))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // The banner: symbol, headline and message, then "重新连接" once the
    // session has ended.
    auto* statusLayout = new QHBoxLayout(statusBar_);
    statusLayout->setContentsMargins(16, 9, 16, 9);
    statusLayout->setSpacing(9);
    statusSymbol_ = new TWTintedSymbol(
        [this] { return statusSymbol(); },
        [this] {
            return session_->state() == TerminalSessionState::failed ? TW::critical().resolve(this)
                                                                     : TW::warning().resolve(this);
        },
        {}, statusBar_);
    const int symbolSide = int(std::ceil(SymbolImage::boxSide(TWFont::size(TextStyle::callout))));
    statusSymbol_->setFixedSize(symbolSide, symbolSide);
    statusLayout->addWidget(statusSymbol_);
    auto* statusTexts = new QVBoxLayout;
    statusTexts->setSpacing(1);
    status_->setTextFormat(Qt::PlainText);
    status_->setFont(TWFont::style(TextStyle::callout, QFont::DemiBold));
    statusDetail_->setTextFormat(Qt::PlainText);
    statusDetail_->setWordWrap(true);
    statusDetail_->setFont(TWFont::style(TextStyle::caption));
    statusDetail_->setForegroundRole(QPalette::PlaceholderText);
    statusTexts->addWidget(status_);
    statusTexts->addWidget(statusDetail_);
    statusLayout->addLayout(statusTexts, 1);

    reconnect_ = new QPushButton(localized("重新连接"), statusBar_);
    reconnect_->setIcon(menuIcon(QStringLiteral("arrow.clockwise"), this));
    reconnect_->setDefault(true);
    reconnect_->setVisible(false);
    statusLayout->addWidget(reconnect_);
    connect(reconnect_, &QPushButton::clicked, this, [this] {
        if (onReconnect_)
            onReconnect_();
    });

    auto* header = new QFrame(this);
    header->setFrameShape(QFrame::NoFrame);
    buildHeader(header);
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setFixedHeight(1);
    divider->setForegroundRole(QPalette::Mid);
    layout->addWidget(header);
    layout->addWidget(divider);
    layout->addWidget(statusBar_);

    // The terminal on its theme's background, in its rounded frame.
    auto* area = new QWidget(this);
    auto* areaLayout = new QVBoxLayout(area);
    areaLayout->setContentsMargins(12, 10, 12, 12);
    frame_ = new TerminalFrame([this] {
        const TerminalRGBAColor c = terminal_ ? terminal_->theme().background
                                              : storedTerminalTheme(defaults_).background;
        return QColor::fromRgbF(float(c.red), float(c.green), float(c.blue), float(c.alpha));
    }, area);
    auto* frameLayout = new QVBoxLayout(frame_);
    frameLayout->setContentsMargins(10, 8, 10, 8);
    terminal_ = new TerminalView(session_->controller(), frame_);
    frameLayout->addWidget(terminal_);
    areaLayout->addWidget(frame_);
    layout->addWidget(area, 1);

    auto* controller = session_->controller();
    connect(session_.get(), &TerminalSession::stateChanged, this, [this] {
        const bool wasLive = terminalShown_;
        updateStatus();
        updateHeader();
        // A session that comes (back) to life takes the keyboard, so that
        // typing after "重新连接" reaches it without a click; only in the
        // active window, and only where this view is on screen.
        if (!wasLive && terminalShown_ && isVisible() && window()->isActiveWindow())
            terminal_->setFocus(Qt::OtherFocusReason);
    });
    connect(session_.get(), &TerminalSession::errorMessageChanged, this, [this] { updateStatus(); });
    connect(controller, &TerminalSessionController::pendingExternalURLChanged, this, [this] { updateLinkPrompt(); });
    // The settings window and every other terminal write the same keys:
    // follow a change at once.
    connect(&defaults_, &SettingsStore::valueChanged, this, [this](const QString& key) {
        if (key.startsWith(QLatin1String("com.tarnwick.macos.terminal-")))
            applySettings();
    });
    applySettings();
    updateStatus();
    updateLinkPrompt();
}

void TerminalSessionView::buildHeader(QWidget* header)
{
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(16, 9, 16, 9);
    row->setSpacing(12);
    kindBadge_ = new TWTintedSymbol(
        [this] { return headerKindSymbol(); }, [this] { return headerStatusColor(); },
        {.symbolSide = SymbolImage::boxSide(TWFont::size(TextStyle::callout)), .boxRadius = 9}, header);
    kindBadge_->setFixedSize(34, 34);
    row->addWidget(kindBadge_);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(7);
    title_ = new QLabel(header);
    title_->setObjectName(QStringLiteral("sessionHeaderTitle"));
    title_->setTextFormat(Qt::PlainText);
    title_->setFont(TWFont::style(TextStyle::headline));
    dot_ = new HeaderStatusDot([this] { return headerStatusColor(); }, header);
    dot_->setFixedSize(7, 7);
    titleRow->addWidget(title_);
    titleRow->addWidget(dot_);
    titleRow->addStretch();
    subtitle_ = new QLabel(header);
    subtitle_->setTextFormat(Qt::PlainText);
    subtitle_->setFont(TWFont::style(TextStyle::caption));
    subtitle_->setForegroundRole(QPalette::PlaceholderText);
    texts->addLayout(titleRow);
    texts->addWidget(subtitle_);
    row->addLayout(texts, 1);

    // Theme menu: "主题 <current theme> ⌃⌄" on a soft rounded field; picking
    // a theme stores it (the app's own appearance is left alone).
    theme_ = new ThemeMenuButton(header);
    theme_->setToolTip(localized("切换终端配色，不改变 App 外观"));
    themeMenu_ = new QMenu(theme_);
    for (TerminalThemeID id : allTerminalThemeIDs()) {
        QAction* item = themeMenu_->addAction(terminalTheme(id).title);
        item->setCheckable(true);
        item->setData(rawValue(id));
        connect(item, &QAction::triggered, this, [this, id] {
            defaults_.setString(QString::fromLatin1(kTerminalThemeKey), rawValue(id));
            applySettings();
        });
    }
    theme_->setMenu(themeMenu_);
    row->addWidget(theme_);

    actions_ = new QToolButton(header);
    actions_->setObjectName(QStringLiteral("terminalActionsButton"));
    actions_->setToolTip(localized("更多终端操作"));
    actions_->setAutoRaise(true);
    actions_->setPopupMode(QToolButton::InstantPopup);
    actions_->setIconSize(QSize(18, 18));
    actions_->setStyleSheet(QStringLiteral("QToolButton#terminalActionsButton::menu-indicator { image: none; width: 0; }"));
    auto* menu = new QMenu(actions_);
    // Ctrl+K belongs to the remote shell inside the terminal; the page's
    // clear is Ctrl+Shift+K, which the terminal passes on, and the menu
    // shows that one.
    QAction* clear = menu->addAction(localized("清屏"));
    clear->setObjectName(QStringLiteral("clearScreen"));
    clear->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_K));
    clear->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    addAction(clear);
    connect(clear, &QAction::triggered, this, [this] {
        if (auto& hook = session_->controller()->clearRenderer)
            hook();
    });
    QAction* copy = menu->addAction(localized("复制全部"));
    connect(copy, &QAction::triggered, this, [this] { copyAll(); });
    QAction* save = menu->addAction(localized("保存输出…"));
    connect(save, &QAction::triggered, this, [this] { saveOutput(); });
    eraseMenu_ = menu->addMenu(localized("退格键"));
    for (auto mode : NativeSSHClient::allEraseModes()) {
        QAction* item = eraseMenu_->addAction(NativeSSHClient::title(mode));
        item->setCheckable(true);
        item->setData(NativeSSHClient::rawValue(mode));
        connect(item, &QAction::triggered, this, [this, mode] {
            defaults_.setString(QString::fromLatin1(kTerminalBackspaceKey), NativeSSHClient::rawValue(mode));
            applySettings();
        });
    }
    menu->addSeparator();
    detachAction_ = menu->addAction(localized("在独立窗口打开"));
    detachAction_->setVisible(false);
    menuSymbols_ = {{clear, QStringLiteral("eraser")},
                    {copy, QStringLiteral("doc.on.doc")},
                    {save, QStringLiteral("square.and.arrow.down")},
                    {detachAction_, QStringLiteral("macwindow.on.rectangle")}};
    connect(detachAction_, &QAction::triggered, this, [this] {
        if (onDetach_)
            onDetach_();
    });
    actions_->setMenu(menu);
    row->addWidget(actions_);
    updateHeader();
}

void TerminalSessionView::updateHeader()
{
    // Symbols are pictures tinted for the appearance: drawn again on a change.
    actions_->setIcon(QIcon(SymbolImage::pixmap(QStringLiteral("ellipsis.circle"), 18,
                                                TW::inkSecondary().resolve(this), devicePixelRatioF())));
    for (const auto& [action, symbol] : menuSymbols_)
        action->setIcon(menuIcon(symbol, this));
    reconnect_->setIcon(menuIcon(QStringLiteral("arrow.clockwise"), this));
    kindBadge_->update();
    title_->setText(session_->title());
    subtitle_->setText(session_->subtitle());
    dot_->update();
}

QString TerminalSessionView::headerKindSymbol() const { return terminalKindSymbol(session_->kind()); }

QColor TerminalSessionView::headerStatusColor() const { return terminalStatusColor(session_->state(), this); }

QString TerminalSessionView::headerTitle() const { return title_->text(); }

void TerminalSessionView::setReconnectHandler(Action handler)
{
    onReconnect_ = std::move(handler);
    updateStatus();
}

void TerminalSessionView::setDetachHandler(Action handler)
{
    onDetach_ = std::move(handler);
    detachAction_->setVisible(bool(onDetach_));
}

void TerminalSessionView::copyAll()
{
    QGuiApplication::clipboard()->setText(session_->controller()->snapshotText());
}

QString TerminalSessionView::proposedOutputFileName() const
{
    return session_->title() + QStringLiteral("-terminal.txt");
}

std::optional<QString> TerminalSessionView::writeOutput(const QString& path) const
{
    return writeTranscript(path, session_->controller()->snapshotText().toUtf8());
}

void TerminalSessionView::saveOutput()
{
    auto* dialog = new QFileDialog(window(), localized("保存输出…"));
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->selectFile(proposedOutputFileName());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& path) {
        if (path.isEmpty())
            return;
        // The transcript is taken now; the file is written on a worker, so a
        // slow disk never holds up the window.
        const QByteArray transcript = session_->controller()->snapshotText().toUtf8();
        // Once begun, the file is written to its end (never left half
        // written); leaving the view drops only the outcome.
        saveWork_.start(
            uncancellable([path, transcript] {
                auto write = [path, transcript] { return writeTranscript(path, transcript); };
                return runOnWorker(std::move(write));
            }),
            [this](std::optional<QString> failure) {
                if (failure) {
                    QMessageBox::warning(window(), localized("保存输出…"),
                                         localized("无法保存终端输出：%@", {*failure}));
                }
            });
    });
    dialog->open();
}

void TerminalSessionView::applySettings()
{
    const SettingsStore& settings = defaults_;
    terminal_->setTheme(storedTerminalTheme(settings));
    terminal_->setFontSize(storedTerminalFontSize(settings));
    terminal_->setBackspaceSendsDelete(loadTerminalEraseMode(settings) == NativeSSHClient::TerminalEraseMode::delete_);
    terminal_->setSecurityPolicy(TerminalSecurityPolicy::fromSettings(settings));
    updateSettingMenus();
    // The frame around the terminal is drawn in the theme's background: a
    // new theme repaints it now, not at the next resize.
    frame_->update();
    update();
}

void TerminalSessionView::updateSettingMenus()
{
    const SettingsStore& settings = defaults_;
    // The checkmarks compare the stored text with each raw value, so a
    // stored value that names nothing checks no item.
    const QString storedTheme = settings.string(QString::fromLatin1(kTerminalThemeKey))
                                    .value_or(rawValue(TerminalThemeID::tarnwickMidnight));
    for (QAction* item : themeMenu_->actions())
        item->setChecked(item->data().toString() == storedTheme);
    const QString storedErase = settings.string(QString::fromLatin1(kTerminalBackspaceKey))
                                    .value_or(NativeSSHClient::rawValue(NativeSSHClient::TerminalEraseMode::controlH));
    for (QAction* item : eraseMenu_->actions())
        item->setChecked(item->data().toString() == storedErase);

    const QString themeTitle = storedTerminalTheme(settings).title;
    theme_->setText(themeTitle);
    theme_->setAccessibleName(localized("终端主题：%@", {themeTitle}));
    theme_->updateGeometry();
    theme_->update();
}

void TerminalSessionView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // The header's fills are drawn from the palette: follow an appearance change.
    if (event->type() == QEvent::PaletteChange && theme_) {
        updateHeader();
        updateSettingMenus();
    }
}

void TerminalSessionView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::Window));
}

void TerminalSessionView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    updateLinkPrompt();
}

bool TerminalSessionView::isStatusBannerShown() const { return !statusBar_->isHidden(); }

QString TerminalSessionView::statusText() const { return isStatusBannerShown() ? status_->text() : QString(); }

QString TerminalSessionView::statusMessage() const
{
    return isStatusBannerShown() && !statusDetail_->isHidden() ? statusDetail_->text() : QString();
}

QString TerminalSessionView::statusSymbol() const
{
    return session_->state() == TerminalSessionState::failed ? QStringLiteral("exclamationmark.triangle.fill")
                                                             : QStringLiteral("network.slash");
}

void TerminalSessionView::updateStatus()
{
    const TerminalSessionState state = session_->state();
    const std::optional<QString> message = session_->errorMessage();
    const bool live = isLive(state);
    // A live session without a message shows no banner.
    const bool shown = !live || message.has_value();
    status_->setText(state == TerminalSessionState::connecting ? localized("正在建立安全连接")
                                                               : localized("终端会话已断开"));
    statusDetail_->setText(message.value_or(QString()));
    statusDetail_->setVisible(message.has_value());
    statusBar_->setVisible(shown);
    statusBar_->update();
    statusSymbol_->update();
    reconnect_->setVisible(bool(onReconnect_)
                           && (state == TerminalSessionState::disconnected || state == TerminalSessionState::failed
                               || state == TerminalSessionState::completed));
    // Input reaches only a live session; an idle one is not drawn at all.
    terminal_->setShownWhileIdle(live);
    terminalShown_ = live;
}

bool TerminalSessionView::isLinkConfirmationShown() const { return linkPrompt_ && linkPrompt_->isVisible(); }

QString TerminalSessionView::linkConfirmationText() const { return linkPrompt_ ? linkPrompt_->text() : QString(); }

void TerminalSessionView::updateLinkPrompt()
{
    const auto& url = session_->controller()->pendingExternalURL();
    if (!url) {
        if (linkPrompt_) {
            QMessageBox* prompt = linkPrompt_;
            linkPrompt_.clear();
            prompt->disconnect(this);
            prompt->close();
        }
        return;
    }
    // A newer link replaces the one the alert shows.
    if (linkPrompt_) {
        linkPrompt_->setText(url->toString());
        return;
    }
    if (!isVisible())
        return;
    auto* prompt = new QMessageBox(QMessageBox::Question, localized("打开外部链接？"), url->toString(),
                                   QMessageBox::NoButton, this);
    prompt->setTextFormat(Qt::PlainText);
    prompt->setAttribute(Qt::WA_DeleteOnClose);
    prompt->setWindowModality(Qt::WindowModal);
    QPushButton* open = prompt->addButton(localized("打开"), QMessageBox::AcceptRole);
    QPushButton* cancel = prompt->addButton(localized("取消"), QMessageBox::RejectRole);
    prompt->setDefaultButton(open);
    prompt->setEscapeButton(static_cast<QAbstractButton*>(cancel));
    linkPrompt_ = prompt;
    // Every way of closing the alert answers it; only "打开" opens.
    connect(prompt, &QMessageBox::finished, this, [this, prompt, open] {
        if (linkPrompt_ != prompt)
            return;
        confirmLink(prompt->clickedButton() == open);
    });
    prompt->open();
}

void TerminalSessionView::confirmLink(bool open)
{
    auto* controller = session_->controller();
    const auto url = controller->pendingExternalURL();
    controller->setPendingExternalURL(std::nullopt);
    if (open && url) {
        if (openLink_)
            openLink_(*url);
        else
            QDesktopServices::openUrl(*url);
    }
}

} // namespace tw
