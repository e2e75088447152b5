/*
 * Shows one server's background monitoring state as a card and lets the user switch it on or off.
 * The constructor subscribes to the store and starts one load; from then on each backgroundChanged
 * for this server leads through refresh() and showState() to rebuild(), which creates the content
 * anew for the current form. A click only opens a confirmation box, and its confirm button hands
 * the request to the store. The card does not change its own state then: it waits for the store's
 * next signal.
 */
#include "linux/views/LinuxBackgroundMonitorCard.h"

#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/TWSurfaces.h"
#include "foundation/AppLanguage.h"
#include "linux/LinuxMonitoringStore.h"
#include "linux/LinuxOverviewPresentation.h"
#include "linux/views/LinuxTextLabel.h"

#include <QHBoxLayout>
#include <QLinearGradient>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace tw {

namespace {

// The badge of the offer (42, a blue-to-violet tile) and of the running
// form (32, a soft green disc).
class CollectorBadge : public TWWidget {
public:
    // The size is fixed here and the symbol is centred from it in paintEvent(), so a new size
    // needs no other offset.
    CollectorBadge(bool running, QWidget* parent) : TWWidget(parent), running_(running)
    {
        const int side = running ? 32 : 42;
        setFixedSize(side, side);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        const QRectF box = rect();
        QColor symbolColor = Qt::white;
        if (running_) {
            QColor green = resolve(TW::positive());
            // Copied before the alpha is lowered, so the symbol stays opaque on a disc of the same
            // green at 12 percent.
            symbolColor = green;
            green.setAlphaF(0.12);
            painter.setBrush(green);
            painter.drawEllipse(box);
        } else {
            QLinearGradient gradient(box.topLeft(), box.bottomRight());
            gradient.setColorAt(0, resolve(TW::accent()));
            gradient.setColorAt(1, resolve(TW::violet()));
            painter.setBrush(gradient);
            painter.drawRoundedRect(box, 12, 12);
        }
        const double side = running_ ? 15 : 19;
        const QPixmap symbol =
            SymbolImage::pixmap(QStringLiteral("waveform.path.ecg"), side, symbolColor, devicePixelRatioF());
        // The target is in logical units and the source in the pixmap's own pixels, so a
        // high-density pixmap is scaled to fit. In the running form the offset is (32 - 15) / 2 =
        // 8.5 on both axes.
        painter.drawPixmap(QRectF((width() - side) / 2, (height() - side) / 2, side, side), symbol,
                           QRectF(QPointF(), symbol.size()));
    }

private:
    bool running_;
};

QWidget* spinner(QWidget* parent)
{
    auto* bar = new QProgressBar(parent);
    // An empty range makes the progress bar show a busy animation instead of a percentage.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(18, 6);
    bar->setObjectName(QStringLiteral("busySpinner"));
    return bar;
}

} // namespace

LinuxBackgroundMonitorCard::LinuxBackgroundMonitorCard(ManagedServer server, LinuxMonitoringStore& monitoring,
                                                       std::function<Date()> now, QWidget* parent)
    : DesktopCard(16, 22, parent), server_(std::move(server)), monitoring_(&monitoring), now_(std::move(now))
{
    setObjectName(QStringLiteral("backgroundMonitorCard"));
    // A caller may pass its own clock to fix the recording age that is shown; an empty function
    // falls back to the current time.
    if (!now_)
        now_ = [] { return Date::now(); };
    // The signal serves all servers of the store, so other ids are filtered out. With the card as
    // context object, the connection ends when the card is destroyed.
    connect(&monitoring, &LinuxMonitoringStore::backgroundChanged, this, [this](const QUuid& serverID) {
        if (serverID == server_.id)
            refresh();
    });
    // Placed for a server: ask the store once (it skips a recent load).
    QPointer<LinuxMonitoringStore> store = monitoring_;
    // The load works on copies and a guarded store pointer and captures nothing of the card, so it
    // can go on after the card is gone.
    const ManagedServer record = server_;
    // The store's load has no stop of the card's: it ends with the store,
    // under the store's own time limit, and keeps the answer for every card
    // of the server.
    load_.start(
        uncancellable([store, record]() -> QCoro::Task<void> {
            if (store)
                co_await store->loadBackgroundMonitor(record, false);
        }),
        [] {});
    shown_ = LinuxBackgroundMonitorState::notInstalled(); // differs from the first state read
    refresh();
}

bool LinuxBackgroundMonitorCard::isBusy() const
{
    return shownBusy_;
}

void LinuxBackgroundMonitorCard::refresh()
{
    // Without a store the card keeps the form it last showed.
    if (!monitoring_)
        return;
    showState(monitoring_->backgroundState(server_.id), monitoring_->backgroundBusy().contains(server_.id),
              monitoring_->backgroundErrors().value(server_.id));
}

void LinuxBackgroundMonitorCard::showState(const LinuxBackgroundMonitorState& state, bool busy, const QString& error)
{
    // Signals that bring no visible change must not rebuild, as that would replace the buttons
    // under the user's pointer. The content() test lets the first call through even when all three
    // values equal the initial ones.
    if (state == shown_ && busy == shownBusy_ && error == shownError_ && content())
        return;
    shown_ = state;
    shownBusy_ = busy;
    shownError_ = error;
    // The form is only the kind of state; rebuild() takes the message or start time from the full
    // state in shown_.
    form_ = state.value();
    rebuild();
}

// Reads only the shown state, so showState() has to store its values before calling it. A new
// child or form belongs here, not in an update of existing widgets.
void LinuxBackgroundMonitorCard::rebuild()
{
    using Case = LinuxBackgroundMonitorState::Case;
    // These point into the previous content. Clearing them first means that a form without such a
    // label or button leaves null, which the text getters below turn into an empty string.
    title_ = detail_ = error_ = nullptr;
    install_ = nullptr;
    remove_ = nullptr;
    auto* content = new QWidget;
    // The unknown form hides the whole card, yet an empty content widget is still set, so the
    // content() test in showState() holds afterwards.
    setVisible(form_ != Case::unknown);
    // Each form except the unknown one places this label in its own column. It is created even
    // without an error and then hidden, so it takes no room in the layout.
    const auto errorLabel = [this](QWidget* parent) {
        error_ = new LinuxTextLabel(shownError_, TWFont::style(TextStyle::caption), TW::critical(), {.wraps = true},
                                    parent);
        error_->setObjectName(QStringLiteral("collectorError"));
        error_->setVisible(!shownError_.isEmpty());
        return error_;
    };
    switch (form_) {
    case Case::unknown:
        break;
    case Case::unsupported: {
        auto* column = new QVBoxLayout(content);
        column->setContentsMargins(0, 0, 0, 0);
        detail_ = new LinuxTextLabel(shown_.message(), TWFont::style(TextStyle::callout), TW::inkSecondary(),
                                     {.symbol = QStringLiteral("exclamationmark.triangle"), .wraps = true}, content);
        column->addWidget(detail_);
        column->addWidget(errorLabel(content));
        break;
    }
    case Case::notInstalled: {
        auto* row = new QHBoxLayout(content);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(16);
        row->addWidget(new CollectorBadge(false, content), 0, Qt::AlignVCenter);
        auto* column = new QVBoxLayout;
        column->setSpacing(4);
        title_ = new LinuxTextLabel(localized("开启后台监控"), TWFont::style(TextStyle::headline), TW::ink(), {}, content);
        column->addWidget(title_);
        detail_ = new LinuxTextLabel(localized("App 关闭时服务器也会继续记录，下次打开直接看到过去 7 天的趋势。"),
                                     TWFont::style(TextStyle::callout), TW::inkSecondary(), {.wraps = true}, content);
        column->addWidget(detail_);
        auto* points = new QHBoxLayout;
        points->setSpacing(14);
        points->setContentsMargins(0, 2, 0, 0);
        const struct {
            const char* text;
            const char* symbol;
        } items[] = {{TW_TEXT("每分钟记录 CPU、内存、存储和网络"), "clock"},
                     {TW_TEXT("数据只保存在这台服务器上"), "lock.shield"},
                     {TW_TEXT("无需 root，随时可以关闭并清除"), "arrow.uturn.backward"}};
        for (const auto& item : items)
            points->addWidget(new LinuxTextLabel(localized(item.text), TWFont::style(TextStyle::caption),
                                                 TW::inkTertiary(), {.symbol = QString::fromLatin1(item.symbol)},
                                                 content));
        points->addStretch(1);
        column->addLayout(points);
        column->addWidget(errorLabel(content));
        row->addLayout(column, 1);
        row->addSpacing(12);
        // While a request runs, the button stays in place with another text but is disabled, so
        // the same request cannot be sent twice; the spinner is added to its left.
        install_ = new TWPillButton(shownBusy_ ? localized("正在开启…") : localized("开启后台监控"),
                                    {.role = TWPillRole::primary, .compact = false}, content);
        install_->setObjectName(QStringLiteral("installCollector"));
        install_->setEnabled(!shownBusy_);
        connect(install_, &QAbstractButton::clicked, this, &LinuxBackgroundMonitorCard::confirmInstall);
        if (shownBusy_)
            row->addWidget(spinner(content), 0, Qt::AlignVCenter);
        row->addWidget(install_, 0, Qt::AlignVCenter);
        break;
    }
    case Case::installed: {
        auto* row = new QHBoxLayout(content);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(12);
        row->addWidget(new CollectorBadge(true, content), 0, Qt::AlignVCenter);
        auto* column = new QVBoxLayout;
        column->setSpacing(2);
        title_ = new LinuxTextLabel(localized("后台监控已开启"), TWFont::style(TextStyle::callout, QFont::DemiBold),
                                    TW::ink(), {}, content);
        column->addWidget(title_);
        detail_ = new LinuxTextLabel(recordingAgeText(shown_.since(), now_()), TWFont::style(TextStyle::caption),
                                     TW::inkTertiary(), {}, content);
        column->addWidget(detail_);
        column->addWidget(errorLabel(content));
        row->addLayout(column, 1);
        // Here the spinner takes the place of the button, so remove_ stays null while the card is
        // busy.
        if (shownBusy_) {
            row->addWidget(spinner(content), 0, Qt::AlignVCenter);
        } else {
            auto* remove = new QPushButton(localized("关闭后台监控"), content);
            remove->setObjectName(QStringLiteral("removeCollector"));
            remove->setFlat(true);
            remove->setFont(TWFont::style(TextStyle::callout));
            remove->setStyleSheet(QStringLiteral("QPushButton { border: none; color: %1; }")
                                      .arg(TW::critical().resolve(this).name()));
            connect(remove, &QPushButton::clicked, this, &LinuxBackgroundMonitorCard::confirmRemoval);
            remove_ = remove;
            row->addWidget(remove, 0, Qt::AlignVCenter);
        }
        break;
    }
    }
    setContent(content);
}

// Names the account whose crontab gets the line, because the change is made under that user on the
// server.
void LinuxBackgroundMonitorCard::confirmInstall()
{
    confirm(true, localized("开启后台监控？"),
            localized("将在 %@ 用户的 crontab 中添加一行每分钟运行的采样任务，脚本和数据放在 "
                      "~/.tarnwick/monitor，保留 7 天、约 1 MB。不需要 root，不常驻进程，数据不会离开这台服务器。",
                      {server_.username}),
            localized("开启"));
}

// Removal also deletes the recorded data, so the text says so and confirm() gives the box its
// warning icon and a destructive button.
void LinuxBackgroundMonitorCard::confirmRemoval()
{
    confirm(false, localized("关闭后台监控？"),
            localized("会删除服务器上的定时任务和已记录的数据，App 打开期间的实时监控不受影响。"),
            localized("关闭并删除记录"));
}

// Opens the box without blocking: the method returns at once and the answer arrives in the
// buttonClicked handler. The install flag picks the icon and button role and is also the value
// passed on to the store.
void LinuxBackgroundMonitorCard::confirm(bool install, const QString& title, const QString& message,
                                         const QString& confirmTitle)
{
    auto* box = new QMessageBox(install ? QMessageBox::Question : QMessageBox::Warning, title, title,
                                QMessageBox::NoButton, this);
    box->setInformativeText(message);
    QAbstractButton* confirmButton =
        box->addButton(confirmTitle, install ? QMessageBox::AcceptRole : QMessageBox::DestructiveRole);
    box->addButton(localized("取消"), QMessageBox::RejectRole);
    // The box frees itself when closed, so neither the card nor the handler deletes it.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    QPointer<LinuxMonitoringStore> store = monitoring_;
    // The server is copied for the handler, which therefore needs nothing from the card's members.
    const ManagedServer server = server_;
    // Only a click on the confirm button acts; cancelling or dismissing the box leaves the server
    // as it is.
    connect(box, &QMessageBox::buttonClicked, this, [store, server, confirmButton, install](QAbstractButton* button) {
        // Runs to its end even when the card goes; the store reports the outcome.
        if (button == confirmButton && store)
            store->setBackgroundMonitoring(install, server);
    });
    confirmation_ = box;
    box->open();
}

QMessageBox* LinuxBackgroundMonitorCard::confirmation() const
{
    // The cast gives null for a null pointer, so callers must expect null when no box is open.
    return qobject_cast<QMessageBox*>(confirmation_.data());
}

QString LinuxBackgroundMonitorCard::titleText() const
{
    return title_ ? title_->text() : QString();
}

QString LinuxBackgroundMonitorCard::detailText() const
{
    return detail_ ? detail_->text() : QString();
}

QString LinuxBackgroundMonitorCard::errorText() const
{
    // Tests isHidden() rather than isVisible(): a label not hidden itself still reports its text
    // while the card or its window is not on screen, whereas the label hidden for an empty error
    // gives an empty string.
    return error_ && !error_->isHidden() ? error_->text() : QString();
}

} // namespace tw
