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
#include "design/TWFont.h"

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
#include <QPointer>
#include <QToolButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace tw {

namespace {

// The kind badge (symbol on a tinted rounded square) and the status dot of
// the header; both resolve the status colour when painted, so they follow
// the appearance as well as the session.
class HeaderStatusMark : public QWidget {
public:
    HeaderStatusMark(std::function<QColor()> color, std::function<QString()> symbol, QWidget* parent)
        : QWidget(parent)
        , color_(std::move(color))
        , symbol_(std::move(symbol))
    {
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor color = color_();
        const QRectF box(rect());
        if (!symbol_) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(color);
            painter.drawEllipse(box);
            return;
        }
        QPainterPath shape;
        shape.addRoundedRect(box, 9, 9);
        painter.fillPath(shape, withOpacity(color, 0.13));
        const double side = SymbolImage::boxSide(TWFont::size(TextStyle::callout));
        SymbolImage::paint(painter, QRectF(box.center().x() - side / 2, box.center().y() - side / 2, side, side),
                           symbol_(), color);
    }

private:
    std::function<QColor()> color_;
    std::function<QString()> symbol_;
};

} // namespace

TerminalSessionView::TerminalSessionView(std::shared_ptr<TerminalSession> session, QWidget* parent)
    : QWidget(parent)
    , session_(std::move(session))
    , terminal_(new TerminalView(session_->controller(), this))
    , statusBar_(new QWidget(this))
    , status_(new QLabel(statusBar_))
    , linkBar_(new QWidget(this))
    , linkText_(new QLabel(linkBar_))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* linkLayout = new QHBoxLayout(linkBar_);
    linkLayout->setContentsMargins(12, 6, 12, 6);
    linkText_->setTextFormat(Qt::PlainText);
    linkText_->setWordWrap(true);
    auto* open = new QPushButton(localized("打开"), linkBar_);
    auto* cancel = new QPushButton(localized("取消"), linkBar_);
    linkLayout->addWidget(linkText_, 1);
    linkLayout->addWidget(cancel);
    linkLayout->addWidget(open);
    connect(open, &QPushButton::clicked, this, [this] { confirmLink(true); });
    connect(cancel, &QPushButton::clicked, this, [this] { confirmLink(false); });

    auto* statusLayout = new QHBoxLayout(statusBar_);
    statusLayout->setContentsMargins(12, 6, 12, 6);
    status_->setTextFormat(Qt::PlainText);
    status_->setWordWrap(true);
    statusLayout->addWidget(status_, 1);

    reconnect_ = new QPushButton(localized("重新连接"), statusBar_);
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
    divider->setFrameShadow(QFrame::Sunken);
    layout->addWidget(header);
    layout->addWidget(divider);
    layout->addWidget(linkBar_);
    layout->addWidget(terminal_, 1);
    layout->addWidget(statusBar_);

    auto* controller = session_->controller();
    connect(session_.get(), &TerminalSession::stateChanged, this, [this] {
        updateStatus();
        updateHeader();
    });
    connect(session_.get(), &TerminalSession::errorMessageChanged, this, [this] { updateStatus(); });
    connect(controller, &TerminalSessionController::pendingExternalURLChanged, this, [this] { updateLinkPrompt(); });
    // The settings window and every other terminal write the same keys:
    // follow a change at once.
    connect(&SettingsStore::standard(), &SettingsStore::valueChanged, this, [this](const QString& key) {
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
    kindBadge_ = new HeaderStatusMark([this] { return headerStatusColor(); }, [this] { return headerKindSymbol(); },
                                      header);
    kindBadge_->setFixedSize(34, 34);
    row->addWidget(kindBadge_);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(7);
    title_ = new QLabel(header);
    title_->setObjectName(QStringLiteral("sessionHeaderTitle"));
    title_->setTextFormat(Qt::PlainText);
    QFont titleFont = title_->font();
    titleFont.setWeight(QFont::DemiBold);
    title_->setFont(titleFont);
    dot_ = new HeaderStatusMark([this] { return headerStatusColor(); }, {}, header);
    dot_->setFixedSize(7, 7);
    titleRow->addWidget(title_);
    titleRow->addWidget(dot_);
    titleRow->addStretch();
    subtitle_ = new QLabel(header);
    subtitle_->setTextFormat(Qt::PlainText);
    subtitle_->setForegroundRole(QPalette::PlaceholderText);
    texts->addLayout(titleRow);
    texts->addWidget(subtitle_);
    row->addLayout(texts, 1);

    // Theme menu: "主题 <current theme> ⌃⌄" on a soft rounded field; picking
    // a theme stores it (the app's own appearance is left alone).
    theme_ = new QToolButton(header);
    theme_->setObjectName(QStringLiteral("terminalThemeButton"));
    theme_->setPopupMode(QToolButton::InstantPopup);
    theme_->setToolButtonStyle(Qt::ToolButtonTextOnly);
    theme_->setToolTip(localized("切换终端配色，不改变 App 外观"));
    theme_->setMinimumSize(156, 28);
    theme_->setCursor(Qt::PointingHandCursor);
    themeMenu_ = new QMenu(theme_);
    for (TerminalThemeID id : allTerminalThemeIDs()) {
        QAction* item = themeMenu_->addAction(terminalTheme(id).title);
        item->setCheckable(true);
        item->setData(rawValue(id));
        connect(item, &QAction::triggered, this, [this, id] {
            SettingsStore::standard().setString(QString::fromLatin1(kTerminalThemeKey), rawValue(id));
            applySettings();
        });
    }
    theme_->setMenu(themeMenu_);
    row->addWidget(theme_);

    actions_ = new QToolButton(header);
    actions_->setText(QStringLiteral("⋯"));
    actions_->setToolTip(localized("更多终端操作"));
    actions_->setAutoRaise(true);
    actions_->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(actions_);
    QAction* clear = menu->addAction(localized("清屏"));
    clear->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_K));
    clear->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    addAction(clear);
    connect(clear, &QAction::triggered, this, [this] {
        if (auto& hook = session_->controller()->clearRenderer)
            hook();
    });
    connect(menu->addAction(localized("复制全部")), &QAction::triggered, this, [this] { copyAll(); });
    connect(menu->addAction(localized("保存输出…")), &QAction::triggered, this, [this] { saveOutput(); });
    eraseMenu_ = menu->addMenu(localized("退格键"));
    for (auto mode : NativeSSHClient::allEraseModes()) {
        QAction* item = eraseMenu_->addAction(NativeSSHClient::title(mode));
        item->setCheckable(true);
        item->setData(NativeSSHClient::rawValue(mode));
        connect(item, &QAction::triggered, this, [this, mode] {
            SettingsStore::standard().setString(QString::fromLatin1(kTerminalBackspaceKey),
                                                NativeSSHClient::rawValue(mode));
            applySettings();
        });
    }
    menu->addSeparator();
    detachAction_ = menu->addAction(localized("在独立窗口打开"));
    detachAction_->setVisible(false);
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
    try {
        SecureFile::writePlainFileAtomically(path, session_->controller()->snapshotText().toUtf8());
    } catch (const std::exception& error) {
        return userMessageOf(error);
    }
    return std::nullopt;
}

void TerminalSessionView::saveOutput()
{
    auto* dialog = new QFileDialog(window(), localized("保存输出…"));
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->selectFile(proposedOutputFileName());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<TerminalSessionView> self(this);
    connect(dialog, &QFileDialog::fileSelected, this, [self](const QString& path) {
        if (!self || path.isEmpty())
            return;
        if (auto failure = self->writeOutput(path)) {
            QMessageBox::warning(self->window(), localized("保存输出…"),
                                 localized("无法保存终端输出：%@", {*failure}));
        }
    });
    dialog->open();
}

void TerminalSessionView::applySettings()
{
    const SettingsStore& settings = SettingsStore::standard();
    terminal_->setTheme(storedTerminalTheme(settings));
    terminal_->setFontSize(storedTerminalFontSize(settings));
    terminal_->setBackspaceSendsDelete(loadTerminalEraseMode() == NativeSSHClient::TerminalEraseMode::delete_);
    terminal_->setSecurityPolicy(TerminalSecurityPolicy::fromSettings(settings));
    updateSettingMenus();
}

void TerminalSessionView::updateSettingMenus()
{
    const SettingsStore& settings = SettingsStore::standard();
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
    theme_->setText(localized("主题") + QStringLiteral("  ") + themeTitle + QStringLiteral("  ⌃⌄"));
    theme_->setAccessibleName(localized("终端主题：%@", {themeTitle}));
    const QPalette& pal = palette();
    QColor field = pal.color(QPalette::WindowText);
    field.setAlphaF(0.055);
    theme_->setStyleSheet(QStringLiteral("QToolButton#terminalThemeButton { background: %1; color: %2; border: none;"
                                         " border-radius: 7px; padding: 0 10px; }"
                                         " QToolButton#terminalThemeButton::menu-indicator { image: none; width: 0; }")
                              .arg(field.name(QColor::HexArgb), pal.color(QPalette::WindowText).name()));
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

QString TerminalSessionView::statusText() const { return statusBar_->isHidden() ? QString() : status_->text(); }

void TerminalSessionView::updateStatus()
{
    QString text;
    switch (session_->state()) {
    case TerminalSessionState::failed:
        text = session_->errorMessage().value_or(localized("连接失败。"));
        break;
    case TerminalSessionState::disconnected:
        text = session_->errorMessage().value_or(localized("连接已断开。"));
        break;
    case TerminalSessionState::completed:
        text = session_->exitStatus() ? localized("会话已结束（退出码 %@）。", {QString::number(*session_->exitStatus())})
                                      : localized("会话已结束。");
        break;
    case TerminalSessionState::connecting:
        text = localized("正在连接…");
        break;
    default:
        break;
    }
    status_->setText(text);
    statusBar_->setVisible(!text.isEmpty());
    const TerminalSessionState state = session_->state();
    reconnect_->setVisible(bool(onReconnect_)
                           && (state == TerminalSessionState::disconnected || state == TerminalSessionState::failed
                               || state == TerminalSessionState::completed));
}

bool TerminalSessionView::isLinkConfirmationShown() const { return !linkBar_->isHidden(); }

void TerminalSessionView::updateLinkPrompt()
{
    const auto& url = session_->controller()->pendingExternalURL();
    if (url)
        linkText_->setText(localized("远程程序请求打开链接：%@", {url->toString()}));
    linkBar_->setVisible(url.has_value());
}

void TerminalSessionView::confirmLink(bool open)
{
    auto* controller = session_->controller();
    const auto url = controller->pendingExternalURL();
    controller->setPendingExternalURL(std::nullopt);
    if (open && url)
        QDesktopServices::openUrl(*url);
}

} // namespace tw
