/*
 * Shows one account vault as a window and turns the user's clicks into operations of the
 * coordinator. The view holds no vault state of its own: the coordinator's changed signal leads to
 * refreshState(), which compares the new snapshot with the one on screen and rebuilds the phase's
 * sections when they differ. Clicks start detached tasks on the coordinator, and their outcome
 * comes back through that same signal. Dialogs, sheets, the file panel and the recovery export are
 * temporary: they end as soon as the window stops being active or hides. showEvent() lifts the
 * coordinator's suspension and hideEvent() and the destructor put it back.
 */
#include "account/views/DesktopVaultUnlockView.h"

#include "account/DesktopVaultCoordinator.h"
#include "account/views/DesktopAccountViewParts.h"
#include "account/views/DesktopVaultDeviceApprovalView.h"
#include "account/views/DesktopVaultFormSection.h"
#include "cloud/DesktopAccountCoordinator.h"
#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/SheetControls.h"
#include "design/views/TWFormControls.h"
#include "design/views/TWProgressSpinner.h"
#include "design/views/TWSurfaces.h"
#include "design/views/TWSymbolLabel.h"
#include "foundation/AppLanguage.h"

#include <QDateTime>
#include <QFileDialog>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QStandardPaths>
#include <QTimer>
#include <QVBoxLayout>

namespace tw {

namespace {

using Phase = DesktopVaultPhase;
using Kind = DesktopVaultSectionKind;

// Plain text is forced because device names and notices end up in these labels, and Qt would
// otherwise guess whether a string is rich text. The parent may stay null when the label is handed
// to column() or to a section row afterwards.
StyledLabel* textLabel(const QString& text, TextStyle style, const DynamicColor& color, QWidget* parent = nullptr)
{
    auto* label = new StyledLabel(text, style, color, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

// A pill made without a parent has to be given one by the caller, either through column() or with
// setParent() before it joins a button row.
TWPillButton* pill(const QString& title, TWPillRole role, const QString& name, QWidget* parent = nullptr)
{
    auto* button = new TWPillButton(title, {.role = role, .compact = true}, parent);
    button->setObjectName(name);
    return button;
}

// A column of rows inside one section row.
QWidget* column(std::initializer_list<QWidget*> parts, int spacing = 8)
{
    // The box starts without a parent; the callers pass it straight to addRow().
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    for (QWidget* part : parts) {
        // The parts are created without a parent, so from here on the box owns them and they go
        // away with the section that holds it.
        part->setParent(box);
        // Texts take the whole width (they wrap to it); buttons their own.
        if (qobject_cast<QAbstractButton*>(part))
            layout->addWidget(part, 0, Qt::AlignLeft);
        else
            layout->addWidget(part);
    }
    return box;
}

// Starts a coordinator operation that outlives the view: the coordinator
// decides whether it runs.
template <typename Operation>
void startOn(QPointer<DesktopVaultCoordinator> model, Operation operation)
{
    // The lambda captures nothing and takes both values as parameters on purpose: a coroutine
    // copies its parameters into its own frame, while captures would live in the lambda object,
    // which is gone once startOn() returns. The QPointer is checked when the body runs, so a
    // coordinator already deleted means nothing is started.
    auto run = [](QPointer<DesktopVaultCoordinator> target, Operation op) -> QCoro::Task<void> {
        if (target)
            co_await op(*target);
    };
    // The returned task is dropped. A QCoro task starts at once and keeps running without its
    // handle, so closing the window does not stop the operation.
    run(std::move(model), std::move(operation));
}

// The 24 characters of this computer's request on one line, never wrapped
// or grouped: the font shrinks to fit the width, down to 70 % of its size.
class RequestCodeLabel : public TWWidget {
public:
    RequestCodeLabel(QString code, QWidget* parent) : TWWidget(parent), code_(std::move(code))
    {
        setObjectName(QStringLiteral("vault.requestCode"));
        // The code is painted by hand, so without this a screen reader would find no text here.
        setAccessibleName(code_);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    const QString& code() const { return code_; }
    QSize sizeHint() const override
    {
        const QFontMetricsF metrics(font(1.0));
        // Rounded up, because paintEvent() compares the exact text width with the widget's width:
        // a text of 201.3 in a widget of 201 would already be shrunk, in one of 202 it is not.
        return QSize(int(std::ceil(metrics.horizontalAdvance(code_))), int(std::ceil(metrics.height())));
    }
    QSize minimumSizeHint() const override
    {
        const QFontMetricsF metrics(font(minimumScale));
        // The narrowest width is that of the text at 70 % size, but the height stays that of the
        // full size, so the row keeps its height while the font shrinks.
        return QSize(int(std::ceil(metrics.horizontalAdvance(code_))), sizeHint().height());
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::TextAntialiasing);
        const double natural = QFontMetricsF(font(1.0)).horizontalAdvance(code_);
        // Full size when the text fits, otherwise the ratio of the two widths, never below the
        // minimum. A text 300 wide in 240 is drawn at 0.8; in 150 the ratio would be 0.5, so 0.7
        // is used and the end of the code no longer fits.
        const double scale = natural <= width() ? 1.0 : std::max(minimumScale, width() / natural);
        painter.setFont(font(scale));
        painter.setPen(resolve(TW::ink()));
        painter.drawText(QRectF(rect()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, code_);
    }

private:
    static constexpr double minimumScale = 0.7;
    QFont font(double scale) const
    {
        QFont f = TWFont::style(TextStyle::body, QFont::Normal, FontDesign::monospaced);
        // Scales the point size, so the style has to be one set in points: pointSizeF() returns -1
        // for a font set in pixels.
        f.setPointSizeF(f.pointSizeF() * scale);
        return f;
    }
    QString code_;
};

// One waiting request of another device: opens its approval sheet.
class ApprovalRow : public QAbstractButton {
public:
    ApprovalRow(QString deviceID, QWidget* parent) : QAbstractButton(parent), deviceID_(std::move(deviceID))
    {
        setObjectName(QStringLiteral("vault.approvalRow"));
        // The text serves twice: paintEvent() draws it as the upper line, and as the button's text
        // it is also what accessibility tools read.
        setText(localized("核对此设备申请"));
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override
    {
        const QFontMetricsF title(TWFont::style(TextStyle::body));
        const QFontMetricsF caption(TWFont::style(TextStyle::caption));
        // Wide enough for the longer of the two lines. The gap of 2 between title and caption is
        // repeated in paintEvent(); both have to change together or the caption is cut off at the
        // bottom.
        return QSize(int(std::max(title.horizontalAdvance(text()), caption.horizontalAdvance(deviceID_))) + 4,
                     int(std::ceil(title.height() + 2 + caption.height())));
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::TextAntialiasing);
        const ColorScheme scheme = colorSchemeOf(this);
        const QFont titleFont = TWFont::style(TextStyle::body);
        const QFont captionFont = TWFont::style(TextStyle::caption);
        const double titleHeight = QFontMetricsF(titleFont).height();
        painter.setFont(titleFont);
        painter.setPen(TW::accent().resolve(scheme));
        painter.drawText(QRectF(0, 0, width(), titleHeight), Qt::AlignLeft | Qt::AlignVCenter, text());
        painter.setFont(captionFont);
        painter.setPen(TW::inkSecondary().resolve(scheme));
        // Only the drawn ID is shortened. The approval that a click starts uses the whole request
        // held by the click handler, not this text.
        const QString line = QFontMetricsF(captionFont).elidedText(deviceID_, Qt::ElideRight, width());
        painter.drawText(QRectF(0, titleHeight + 2, width(), height() - titleHeight - 2), Qt::AlignLeft | Qt::AlignTop,
                         line);
    }

private:
    QString deviceID_;
};

// The opaque cover while the window is not active.
class HiddenCover : public TWWidget {
public:
    explicit HiddenCover(QWidget* parent) : TWWidget(parent)
    {
        setObjectName(QStringLiteral("vault.cover"));
        // The equal stretches above and below keep the label in the middle at any window height.
        auto* layout = new QVBoxLayout(this);
        layout->addStretch(1);
        auto* label = new TWSymbolLabel(QStringLiteral("lock.shield"), localized("保险库内容已隐藏"),
                                        TWFont::style(TextStyle::headline), TW::inkSecondary(), this);
        label->setObjectName(QStringLiteral("vault.coverLabel"));
        layout->addWidget(label, 0, Qt::AlignCenter);
        layout->addStretch(1);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        // The whole area is filled, since the vault's widgets stay visible in Qt's sense beneath
        // the cover and would show through any gap.
        painter.fillRect(rect(), resolve(TW::canvasSolid()));
    }
};

} // namespace

// --- texts ---------------------------------------------------------------------------------------

QString DesktopVaultUnlockView::statusTitle(const DesktopVaultCoordinator& model)
{
    // Without a snapshot there is no phase to name, so the title says either that the vault is not
    // available or that the check is still going on.
    const std::optional<DesktopVaultSnapshot>& snapshot = model.snapshot();
    if (!snapshot)
        return model.unavailable() ? localized("保险库尚未开放") : localized("正在核对／尚未解锁");
    switch (snapshot->phase) {
    case Phase::notCreated:
        return localized("尚未创建保险库");
    case Phase::locked:
    case Phase::pendingUnlock:
        return localized("已登录 · 待批准解锁");
    case Phase::creationBackup:
    case Phase::rotationBackup:
        return localized("请先保存恢复包");
    case Phase::pendingRecovery:
        return localized("恢复结果待确认");
    case Phase::unlocked:
        return localized("已解锁 · 加密同步已开启");
    case Phase::rotationRequired:
        return localized("需要轮换 · 写入已暂停");
    case Phase::migrationRequired:
        return localized("密钥已更新 · 等待数据重加密");
    case Phase::excluded:
        // Every exclusion other than a revocation, a missing one included, gets the second text.
        return snapshot->exclusion == VaultExclusion::revoked ? localized("此电脑已被撤销 · 不再使用保险库密钥")
                                                              : localized("此电脑的密钥未获担保 · 已停止使用");
    case Phase::historySplit:
        return localized("成员记录不一致 · 已停止加密写入");
    }
    // The switch has no default, so a compiler that warns about unhandled enumerators points at a
    // phase added without a title. Such a phase would read as still being checked.
    return localized("正在核对／尚未解锁");
}

std::vector<DesktopVaultSectionLayout> DesktopVaultUnlockView::sectionsFor(DesktopVaultPhase phase)
{
    // Shared by the three phases in which the recovery file is another way in: locked, waiting for
    // approval, and recovery not yet confirmed. The order in each returned list is the order on
    // screen, so recovery comes below the phase's own section.
    const DesktopVaultSectionLayout recovery{localized("使用自己保存的恢复包"), Kind::recovery};
    switch (phase) {
    case Phase::notCreated:
        return {{localized("首次设置"), Kind::creation}};
    case Phase::locked:
        return {{localized("从已有可信设备解锁"), Kind::approvalRequest}, recovery};
    case Phase::pendingUnlock:
        return {{localized("等待独立核对"), Kind::pendingRequest}, recovery};
    case Phase::creationBackup:
    case Phase::rotationBackup:
        return {{localized("安全保存恢复包"), Kind::backup}};
    case Phase::pendingRecovery:
        return {{localized("恢复结果待确认"), Kind::recoveryContinuation}, recovery};
    case Phase::unlocked:
        return {{localized("可信设备批准"), Kind::deviceApprovals}};
    case Phase::rotationRequired:
        return {{localized("写入已暂停"), Kind::rotation}};
    case Phase::migrationRequired:
        return {{localized("密钥已更新 · 等待数据重加密"), Kind::keyUpdateNotice}};
    case Phase::excluded:
        // Only these two ways: a revoked computer never gets its keys back.
        return {{localized("此电脑的保险库密钥"), Kind::exclusion}};
    case Phase::historySplit:
        return {{localized("成员记录不一致"), Kind::historySplit}};
    }
    // An empty list makes rebuildSections() hide the whole host.
    return {};
}

// The moment of expiry already counts as expired: with expiresAt 1000, the first text is given at
// 999 and the second at 1000. Both values must be seconds or both milliseconds of the same clock,
// which is why the caller asks the coordinator for the time.
QString DesktopVaultUnlockView::expiryHint(std::int64_t expiresAt, std::int64_t now)
{
    if (expiresAt > now)
        return localized("申请有效期最多5分钟；已批准回执可在过期后继续核对。");
    return localized("申请已过期；已批准可确认回执，未批准请更新申请。");
}

QString DesktopVaultUnlockView::confirmationTitle(VaultConfirmation confirmation)
{
    switch (confirmation) {
    case VaultConfirmation::exportRecoveryFile:
        return localized("保存敏感恢复文件？");
    case VaultConfirmation::remove:
        return localized("移除本机解锁材料？");
    case VaultConfirmation::abandon:
        return localized("放弃尚未提交的创建？");
    case VaultConfirmation::removeVaultMaterial:
        return localized("移除此电脑的保险库资料？");
    }
    return {};
}

// --- building ------------------------------------------------------------------------------------

DesktopVaultUnlockView::DesktopVaultUnlockView(DesktopVaultCoordinator& model, QWidget* parent)
    : TWWidget(parent), model_(&model), lastBackupExported_(model.backupExported())
{
    setObjectName(QStringLiteral("vault.window"));
    // Has to come before the connections and before refreshState(): that method and
    // applyScenePhase() use the status label, the rows and the cover without testing them for
    // null.
    build();
    watcher_ = new DesktopScenePhaseWatcher(this);
    connect(watcher_, &DesktopScenePhaseWatcher::phaseChanged, this, &DesktopVaultUnlockView::applyScenePhase);
    connect(&model, &DesktopVaultCoordinator::changed, this, &DesktopVaultUnlockView::refreshState);
    pollTimer_ = new QTimer(this);
    // The pause is multiplied by 1000 because QTimer counts in milliseconds. The timer is only
    // prepared here; showEvent() starts it, hideEvent() stops it, and refreshState() may shorten
    // the interval.
    pollTimer_->setInterval(int(DesktopAccountCoordinator::heartbeatPause * 1000));
    connect(pollTimer_, &QTimer::timeout, this, &DesktopVaultUnlockView::pollVault);
    // Fills the window from what the coordinator already knows. The export flag was read in the
    // initializer list, so this first pass does not mistake it for a new export.
    refreshState();
}

// A tick is skipped, not postponed, while the window is not active, the coordinator is busy, a
// confirmation, approval or import is open, or the previous poll still runs. That keeps the
// snapshot from being replaced by a poll under a decision the user is making. An open rotation
// sheet does not hold the poll back.
void DesktopVaultUnlockView::pollVault()
{
    if (!model_ || phase_ != DesktopScenePhase::active || model_->busy() || confirmation_ || approving_
        || importing_ || polling_.isRunning())
        return;
    // The work belongs to polling_, so hiding the view cancels it, unlike the operations begun
    // with startOn(). A failure is swallowed, since the next tick tries again.
    polling_.start(
        [model = model_](std::stop_token stop) -> QCoro::Task<void> {
            if (!model || stop.stop_requested())
                co_return;
            co_await model->poll();
        },
        [] {}, [](const std::exception&) {});
}

DesktopVaultUnlockView::~DesktopVaultUnlockView()
{
    // Going away is a disappearance too.
    if (model_) {
        // Disconnected before suspend(), so that a change signalled by the suspension does not run
        // refreshState() on a view that is being taken down.
        disconnect(model_, nullptr, this, nullptr);
        model_->suspend();
    }
    appearance_.cancel();
    // Cancelled before the exporter is dropped, because the completion of a preparation creates a
    // new exporter.
    exportPreparation_.cancel();
    polling_.cancel();
    dropExporter();
    // The sheets and the panel are ended here, in the destructor's body, while the members their
    // finished handlers touch still exist. Left to the base class they would be deleted after
    // those members.
    closeConfirmation();
    closeApproval();
    closeImporter();
}

// Makes the parts that stay for the view's whole life: title, status, an empty host for the
// phase's sections, and the actions. Afterwards only the host's content is replaced, by
// rebuildSections(); the rest is shown, hidden or enabled.
void DesktopVaultUnlockView::build()
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    // The texts wrap to the window's width, so there is nothing to scroll sideways.
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Neither the viewport nor the form paints a background, which lets the canvas from
    // paintEvent() show through.
    scroll_->viewport()->setAutoFillBackground(false);
    outer->addWidget(scroll_);

    auto* form = new QWidget;
    form->setAutoFillBackground(false);
    auto* layout = new QVBoxLayout(form);
    layout->setContentsMargins(22, 20, 22, 22);
    layout->setSpacing(18);
    auto* title = new StyledLabel(localized("加密保险库"), TWFont::style(TextStyle::title2, QFont::Bold), TW::ink(), form);
    title->setObjectName(QStringLiteral("vault.title"));
    title->setTextFormat(Qt::PlainText);
    layout->addWidget(title);

    // 1. The status.
    auto* statusSection = new DesktopVaultFormSection(QString(), form);
    statusSection->setObjectName(QStringLiteral("vault.statusSection"));
    status_ = new TWSymbolLabel(QStringLiteral("lock.shield"), QString(), TWFont::style(TextStyle::headline), TW::ink());
    status_->setObjectName(QStringLiteral("vault.status"));
    auto* explanation = textLabel(
        localized("解锁后本机持有保险库密钥：服务器、凭据、模型配置和对话先在本机加密，再每 60 秒与账号同步一次。同步不会执行任何服务器操作。"),
        TextStyle::footnote, TW::inkSecondary());
    auto* progress = new QWidget;
    auto* progressLayout = new QHBoxLayout(progress);
    progressLayout->setContentsMargins(0, 0, 0, 0);
    progressLayout->setSpacing(8);
    progressLayout->addWidget(new TWProgressSpinner(16, progress));
    progressLayout->addWidget(textLabel(localized("正在核对保险库状态…"), TextStyle::footnote, TW::inkSecondary(), progress), 1);
    notice_ = textLabel(QString(), TextStyle::footnote, TW::inkSecondary());
    notice_->setObjectName(QStringLiteral("vault.notice"));
    statusSection->addRow(column({status_, explanation}));
    // The row that addRow() returns is kept, rather than the widget put into it, so that hiding it
    // takes the whole row away. The notice and the removal button are handled the same way.
    progressRow_ = statusSection->addRow(progress);
    progressRow_->setObjectName(QStringLiteral("vault.progress"));
    noticeRow_ = statusSection->addRow(notice_);
    layout->addWidget(statusSection);

    // 2. The phase's sections.
    stateHost_ = new QWidget(form);
    stateHost_->setObjectName(QStringLiteral("vault.sections"));
    stateLayout_ = new QVBoxLayout(stateHost_);
    stateLayout_->setContentsMargins(0, 0, 0, 0);
    stateLayout_->setSpacing(18);
    layout->addWidget(stateHost_);

    // 3. The actions.
    actionsSection_ = new DesktopVaultFormSection(QString(), form);
    actionsSection_->setObjectName(QStringLiteral("vault.actions"));
    refresh_ = pill(localized("刷新并核对状态"), TWPillRole::secondary, QStringLiteral("vault.refresh"));
    actionsSection_->addRow(column({refresh_}));
    auto* remove = pill(localized("移除此设备的解锁材料"), TWPillRole::destructive, QStringLiteral("vault.remove"));
    removeRow_ = actionsSection_->addRow(column({remove}));
    layout->addWidget(actionsSection_);
    // Takes up the spare height, so the sections stay at the top in a tall window.
    layout->addStretch(1);
    scroll_->setWidget(form);

    // The suspension is lifted first, in the same call that starts the refresh, as showEvent() and
    // applyScenePhase() do it too. The lambda is an ordinary function that returns the task;
    // startOn() awaits it.
    connect(refresh_, &QAbstractButton::clicked, this, [this] {
        startOn(model_, [](DesktopVaultCoordinator& model) {
            model.setSuspended(false);
            return model.refresh();
        });
    });
    // Nothing is removed by the click itself: perform() runs the removal after the dialog was
    // accepted.
    connect(remove, &QAbstractButton::clicked, this, [this] { openConfirmation(VaultConfirmation::remove); });

    // Created last and kept out of the layout. It lies over everything else, so resizeEvent()
    // gives it its size and each phase change raises it again.
    cover_ = new HiddenCover(this);
    cover_->hide();
}

// Builds one section from the snapshot alone and connects its buttons. A handler starts a
// coordinator operation or opens a dialog and never changes the section: the new state arrives as
// another snapshot, for which rebuildSections() makes new sections. Only the backup case also
// stores widgets in members, because their state changes between two rebuilds.
DesktopVaultFormSection* DesktopVaultUnlockView::makeSection(const DesktopVaultSectionLayout& layout,
                                                             const DesktopVaultSnapshot& snapshot)
{
    auto* section = new DesktopVaultFormSection(layout.header, stateHost_);
    // The handlers below copy this QPointer, so a click after the coordinator was deleted finds
    // null and startOn() does nothing.
    const QPointer<DesktopVaultCoordinator> model = model_;
    switch (layout.kind) {
    case Kind::creation: {
        auto* create = pill(localized("创建加密保险库"), TWPillRole::primary, QStringLiteral("vault.create"));
        section->addRow(column({textLabel(localized("创建后须保存独立恢复包；账号密码不能代替恢复包解锁数据。"),
                                          TextStyle::callout, TW::ink()),
                                create}));
        connect(create, &QAbstractButton::clicked, this,
                [model] { startOn(model, [](DesktopVaultCoordinator& m) { return m.createVault(); }); });
        break;
    }
    case Kind::approvalRequest: {
        auto* request = pill(localized("请求可信设备批准"), TWPillRole::primary, QStringLiteral("vault.request"));
        section->addRow(
            column({textLabel(localized("在此设备发起申请，然后到已解锁的设备核对并批准。设备名称不是身份凭据。"),
                              TextStyle::callout, TW::ink()),
                    request}));
        connect(request, &QAbstractButton::clicked, this,
                [model] { startOn(model, [](DesktopVaultCoordinator& m) { return m.requestApproval(); }); });
        break;
    }
    case Kind::pendingRequest: {
        // The code goes one way only: the user types it on the trusted
        // computer, which compares it; nothing is typed here. It exists
        // only once a trusted computer opened the request (it covers that
        // computer's value too); until then the window says what it waits
        // for.
        if (snapshot.request) {
            const std::int64_t now = model_ ? model_->now() : 0;
            auto* hint = textLabel(expiryHint(snapshot.request->expiresAt, now), TextStyle::footnote,
                                   TW::inkSecondary());
            hint->setObjectName(QStringLiteral("vault.expiryHint"));
            QWidget* box = nullptr;
            // The hint about the expiry ends both forms of the box; what differs is whether there
            // is a code to show yet.
            if (snapshot.requestCode) {
                auto* code = new RequestCodeLabel(*snapshot.requestCode, nullptr);
                box = column({textLabel(localized("在已信任的电脑上输入此验证码"), TextStyle::callout, TW::ink()), code,
                              textLabel(localized("在已信任的电脑上打开保险库窗口，选择此电脑的申请，输入上面的24位验证码。那台电脑批准后，再在这里完成解锁。"),
                                        TextStyle::footnote, TW::inkSecondary()),
                              hint});
            } else {
                auto* waiting = textLabel(localized("等待已信任的电脑打开此电脑的申请"), TextStyle::callout, TW::ink());
                waiting->setObjectName(QStringLiteral("vault.requestWaiting"));
                box = column({waiting,
                              textLabel(localized("验证码由此电脑和已信任的电脑各自的随机值共同算出，所以要先在那台电脑上打开保险库窗口并选择此电脑的申请；之后这里会显示24位验证码。"),
                                        TextStyle::footnote, TW::inkSecondary()),
                              hint});
            }
            section->addRow(box);
        }
        auto* unlock = pill(localized("已批准，完成解锁"), TWPillRole::primary, QStringLiteral("vault.unlock"));
        // With a request, there is nothing to finish before its code shows.
        unlock->setEnabled(!snapshot.request || snapshot.requestCode.has_value());
        // Renewing and checking are one operation, the same requestApproval() that made the first
        // request in the locked phase.
        auto* renew = pill(localized("更新申请／核对批准状态"), TWPillRole::secondary, QStringLiteral("vault.renew"));
        auto* buttons = new QWidget;
        auto* row = new QHBoxLayout(buttons);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(10);
        // This row is laid out by hand because column() would put the buttons below each other.
        unlock->setParent(buttons);
        renew->setParent(buttons);
        row->addWidget(unlock);
        row->addWidget(renew);
        row->addStretch(1);
        section->addRow(buttons);
        connect(unlock, &QAbstractButton::clicked, this,
                [model] { startOn(model, [](DesktopVaultCoordinator& m) { return m.completeUnlock(); }); });
        connect(renew, &QAbstractButton::clicked, this,
                [model] { startOn(model, [](DesktopVaultCoordinator& m) { return m.requestApproval(); }); });
        break;
    }
    case Kind::exclusion: {
        // Decides the whole section: the reason, the advice and whether asking again is offered.
        // Everything that is not a revocation takes the milder branch.
        const bool revoked = snapshot.exclusion == VaultExclusion::revoked;
        QString reason =
            revoked ? localized("此电脑已在保险库中被撤销。它持有的保险库密钥不再使用，也不会再取回；新的密钥不会发给它。")
                    : localized("保险库不再为此电脑持有的密钥担保：账号服务列出的此电脑密钥与本机的不同，或此电脑未收到当前一轮密钥。为安全起见，此电脑不使用这些密钥。");
        // Who revoked it, by the vault's own log (that computer's clock).
        if (revoked && snapshot.revokedBy)
            reason += localized("撤销此电脑的是 %1，时间 %2。")
                      .arg(model ? model->deviceName(snapshot.revokedBy->by) : snapshot.revokedBy->by,
                           QDateTime::fromSecsSinceEpoch(snapshot.revokedBy->at).toString(QStringLiteral("yyyy-MM-dd HH:mm")));
        auto* why = textLabel(reason, TextStyle::callout, TW::ink());
        why->setObjectName(QStringLiteral("vault.exclusionReason"));
        // A revoked computer is never let in again under its ID: a new
        // request would only delete its keys and wait for an approval no
        // trusted computer may give. It is told so instead of offered one.
        auto* ways = textLabel(
            revoked ? localized("撤销是最终的：此电脑不能以同一设备身份重新申请加入，已信任的电脑也不能再批准它。若这次撤销不是你做的，请在仍受信任的电脑上查看保险库成员并轮换密钥；要在此电脑上重新使用保险库，须先在账号中移除此设备，再以新设备身份登录。可以移除此电脑的保险库资料。")
                    : localized("可以重新申请加入：移除这里的旧密钥并生成新的密钥，由已信任的电脑核对此电脑显示的验证码后作为新成员批准。也可以只移除此电脑的保险库资料。"),
            TextStyle::footnote, TW::inkSecondary());
        ways->setObjectName(QStringLiteral("vault.exclusionWays"));
        auto* remove = pill(localized("移除此电脑的保险库资料"), TWPillRole::destructive,
                            QStringLiteral("vault.removeExcluded"));
        section->addRow(column({why, ways}));
        auto* buttons = new QWidget;
        auto* row = new QHBoxLayout(buttons);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(10);
        // Asking again exists only for a key that is no longer vouched for. A revoked computer
        // gets the removal button alone.
        if (!revoked) {
            auto* again = pill(localized("重新申请加入"), TWPillRole::primary, QStringLiteral("vault.askAgain"));
            again->setParent(buttons);
            row->addWidget(again);
            connect(again, &QAbstractButton::clicked, this,
                    [model] { startOn(model, [](DesktopVaultCoordinator& m) { return m.askAgain(); }); });
        }
        remove->setParent(buttons);
        row->addWidget(remove);
        row->addStretch(1);
        section->addRow(buttons);
        // A different confirmation from the one of the actions section: this one deletes the
        // synced copy and the published bindings besides the keys, and its dialog says so.
        connect(remove, &QAbstractButton::clicked, this,
                [this] { openConfirmation(VaultConfirmation::removeVaultMaterial); });
        break;
    }
    case Kind::historySplit:
        addSplitRows(section, snapshot);
        break;
    case Kind::recovery: {
        auto* choose = pill(localized("选择恢复包…"), TWPillRole::secondary, QStringLiteral("vault.recover"));
        section->addRow(column(
            {textLabel(localized("只导入自己持有的完整恢复文件。其包和恢复秘密将由本机验证，不以服务器发现的公钥代替信任。"),
                       TextStyle::footnote, TW::inkSecondary()),
             choose}));
        // Needs no confirmation dialog, since choosing a file in the panel is already the user's
        // decision and cancelling it imports nothing.
        connect(choose, &QAbstractButton::clicked, this, &DesktopVaultUnlockView::openImporter);
        break;
    }
    case Kind::backup: {
        auto* save = pill(localized("保存恢复包…"), TWPillRole::primary, QStringLiteral("vault.backup"));
        section->addRow(column({textLabel(localized("本次恢复包尚未确认保存。轮换产生的新包必须重新保存；不要发送给任何人或 AI。"),
                                          TextStyle::callout, TW::ink()),
                                save}));
        auto* toggleRow = new QWidget;
        auto* toggleLayout = new QHBoxLayout(toggleRow);
        toggleLayout->setContentsMargins(0, 0, 0, 0);
        toggleLayout->addWidget(textLabel(localized("我已安全保存本次恢复包"), TextStyle::body, TW::ink(), toggleRow), 1);
        // The switch and the confirm button are kept in members because refreshState() and
        // setAcknowledged() go on adjusting them. They are null whenever no backup section is on
        // screen.
        acknowledge_ = new TWSwitch(localized("我已安全保存本次恢复包"), toggleRow);
        acknowledge_->setObjectName(QStringLiteral("vault.acknowledge"));
        toggleLayout->addWidget(acknowledge_);
        section->addRow(toggleRow);
        confirmBackup_ = pill(localized("确认备份并继续"), TWPillRole::primary, QStringLiteral("vault.confirmBackup"));
        QList<QWidget*> last{confirmBackup_};
        // Only a creation can be abandoned here. During a rotation the list holds just the confirm
        // button, so the only way on is to save the new file.
        if (snapshot.phase == Phase::creationBackup) {
            auto* abandon = new DesktopAccountLinkButton(localized("创建发生冲突？核对并放弃…"), 13);
            abandon->setObjectName(QStringLiteral("vault.abandon"));
            connect(abandon, &QAbstractButton::clicked, this,
                    [this] { openConfirmation(VaultConfirmation::abandon); });
            last.append(abandon);
        }
        auto* lastBox = new QWidget;
        auto* lastLayout = new QVBoxLayout(lastBox);
        lastLayout->setContentsMargins(0, 0, 0, 0);
        lastLayout->setSpacing(10);
        for (QWidget* part : last) {
            part->setParent(lastBox);
            lastLayout->addWidget(part, 0, Qt::AlignLeft);
        }
        section->addRow(lastBox);
        // The click leads to a warning first. The way on is openConfirmation(), perform(),
        // startRecoveryExport(), and finally the exporter.
        connect(save, &QAbstractButton::clicked, this,
                [this] { openConfirmation(VaultConfirmation::exportRecoveryFile); });
        connect(acknowledge_, &TWSwitch::switched, this, &DesktopVaultUnlockView::setAcknowledged);
        connect(confirmBackup_, &QAbstractButton::clicked, this, [this] {
            // The value at the moment of the click is passed on, so the operation does not depend
            // on this view still existing or on a later change of the switch.
            const bool acknowledged = acknowledged_;
            startOn(model_, [acknowledged](DesktopVaultCoordinator& m) { return m.confirmBackup(acknowledged); });
        });
        break;
    }
    case Kind::recoveryContinuation: {
        auto* resume = pill(localized("核对并继续恢复"), TWPillRole::primary, QStringLiteral("vault.continueRecovery"));
        section->addRow(
            column({textLabel(localized("恢复可能已经提交。先核对回执；申请过期且未提交时，须重新导入用户持有的恢复包。"),
                              TextStyle::callout, TW::ink()),
                    resume}));
        connect(resume, &QAbstractButton::clicked, this,
                [model] { startOn(model, [](DesktopVaultCoordinator& m) { return m.continueRecovery(); }); });
        break;
    }
    case Kind::deviceApprovals: {
        section->addRow(textLabel(localized("本机保险库已解锁。服务器、凭据、模型配置和对话每 60 秒加密同步一次。"), TextStyle::callout, TW::ink()));
        if (snapshot.requests.empty()) {
            auto* empty = textLabel(localized("暂无等待批准的设备"), TextStyle::callout, TW::inkSecondary());
            empty->setObjectName(QStringLiteral("vault.noRequests"));
            section->addRow(empty);
        }
        for (const VaultUnlockRequest& request : snapshot.requests) {
            auto* row = new ApprovalRow(request.recipientDeviceID, nullptr);
            // The request is copied into the handler. The loop variable refers into shown_, which
            // the next rebuild overwrites while this row may still be waiting for its deletion.
            connect(row, &QAbstractButton::clicked, this, [this, request] { beginApproval(request); });
            section->addRow(row);
        }
        // False also adds the button for a rotation at any time and, if there is someone to check,
        // the one for confirming members.
        addMemberRows(section, snapshot, false);
        break;
    }
    case Kind::rotation: {
        // The button opens the list of recipients first; only the sheet
        // prepares the rotation.
        auto* rotate = pill(localized("准备新一轮密钥及恢复包"), TWPillRole::primary, QStringLiteral("vault.rotate"));
        section->addRow(column({textLabel(localized("设备成员或密钥版本已改变。轮换后仍需完成数据重新加密验证，不能提前恢复同步写入。"),
                                          TextStyle::callout, TW::ink()),
                                rotate}));
        connect(rotate, &QAbstractButton::clicked, this, [this] { openRotationSheet(true); });
        // True stops after the codes: the section already has its rotation button, and its sheet
        // lists the unconfirmed members as well.
        addMemberRows(section, snapshot, true);
        break;
    }
    case Kind::keyUpdateNotice:
        section->addRow(textLabel(localized("本轮新密钥和恢复包已经提交。数据重加密尚未完成，写入继续暂停；无需再次生成密钥。资料同步开放后再继续迁移。"),
                                  TextStyle::callout, TW::ink()));
        // No button here: the key has been submitted and there is nothing left for the user to
        // start. The code is still shown, so that another computer can compare its record with
        // this one.
        addHistoryCodeRow(section, snapshot);
        break;
    }
    return section;
}

// --- state to screen -----------------------------------------------------------------------------

void DesktopVaultUnlockView::refreshState()
{
    // The single path from the coordinator to the screen. Texts, visibility and enabled states are
    // set on every call; the sections are only rebuilt for a different snapshot, so a mere change
    // of the busy flag or the notice does not replace widgets the user is working with.
    if (!model_)
        return;
    const DesktopVaultCoordinator& model = *model_;
    status_->setText(statusTitle(model));
    progressRow_->setVisible(model.busy());
    notice_->setText(model.notice().value_or(QString()));
    noticeRow_->setVisible(model.notice().has_value());
    if (model.snapshot() != shown_)
        rebuildSections();
    // A request whose code waits for a trusted computer is looked at every
    // two seconds, so the code shows soon after that computer opened it.
    const bool awaitingCode = model.snapshot() && model.snapshot()->phase == DesktopVaultPhase::pendingUnlock
        && model.snapshot()->request && !model.snapshot()->requestCode;
    // Back to the normal pause as soon as the code is there, the request is gone or the phase has
    // moved on.
    const int interval = awaitingCode ? 2000 : int(DesktopAccountCoordinator::heartbeatPause * 1000);
    // Compared first because setInterval() on a running timer starts its countdown anew. Set on
    // every change, the interval could keep pushing the next poll away.
    if (pollTimer_->interval() != interval)
        pollTimer_->setInterval(interval);
    // While one operation runs, no second one can be started from the sections or the actions. The
    // scroll area stays enabled, so the text can still be read.
    stateHost_->setEnabled(!model.busy());
    actionsSection_->setEnabled(!model.busy());
    // Before the first snapshot there is nothing known to remove.
    removeRow_->setVisible(model.snapshot().has_value());

    // A new export always asks for a new acknowledgement.
    if (model.backupExported() != lastBackupExported_) {
        // Any flip counts, from true to false as well: the acknowledgement belongs to the one file
        // that was exported last. The new value is stored first, so the next pass sees no change.
        lastBackupExported_ = model.backupExported();
        setAcknowledged(false);
    }
    // A rebuild makes a fresh switch, and acknowledged_ carries the user's answer over to it. This
    // has to follow the rebuild and the reset above, or the old value would be shown.
    if (acknowledge_) {
        acknowledge_->setEnabled(model.backupExported());
        acknowledge_->setOn(acknowledged_);
    }
    if (confirmBackup_)
        confirmBackup_->setEnabled(acknowledged_ && model.backupExported());
    update();
}

void DesktopVaultUnlockView::rebuildSections()
{
    // A copy, not a reference: refreshState() needs the snapshot that is on screen to compare the
    // coordinator's next one with. Without a coordinator it becomes empty and every section goes.
    shown_ = model_ ? model_->snapshot() : std::nullopt;
    // The change may come from a click inside one of these sections: they
    // leave the form now and are deleted from the event loop.
    for (DesktopVaultFormSection* section : std::as_const(sections_)) {
        // Hidden before the parent is taken away, since deletion comes only later and a widget
        // without a parent counts as a window of its own.
        section->hide();
        section->setParent(nullptr);
        section->deleteLater();
    }
    sections_.clear();
    // These pointed into the sections just removed. They are cleared before the new ones are made,
    // and only makeSection() for a backup phase sets them again.
    acknowledge_ = nullptr;
    confirmBackup_ = nullptr;
    if (shown_) {
        for (const DesktopVaultSectionLayout& layout : sectionsFor(shown_->phase)) {
            // Built from the stored copy, so that what is on screen and what refreshState()
            // compares with are the same snapshot.
            DesktopVaultFormSection* section = makeSection(layout, *shown_);
            stateLayout_->addWidget(section);
            sections_.append(section);
        }
    }
    // An empty host would still leave its spacing in the form.
    stateHost_->setVisible(!sections_.isEmpty());
}

// Keeps the flag, the switch and the confirm button in step, whoever calls: the switch itself, a
// new export, or a reset when the window loses its place in front. Confirming needs two things at
// once, the user's word and a finished export; a set switch alone leaves the button disabled.
void DesktopVaultUnlockView::setAcknowledged(bool acknowledged)
{
    acknowledged_ = acknowledged;
    if (acknowledge_)
        acknowledge_->setOn(acknowledged);
    if (confirmBackup_)
        confirmBackup_->setEnabled(acknowledged_ && model_ && model_->backupExported());
}

// The ID of the export in progress. Empty before the exporter is created and again after it
// finished or was dropped.
std::optional<QUuid> DesktopVaultUnlockView::recoveryExportID() const
{
    if (!exporter_)
        return std::nullopt;
    return exporter_->id();
}

// --- dialogs, sheets and panels ------------------------------------------------------------------

void DesktopVaultUnlockView::openConfirmation(VaultConfirmation confirmation)
{
    // One confirmation at a time: an earlier one is rejected, so its action does not run. This
    // comes before confirmation_ is set, because closing also clears it.
    closeConfirmation();
    confirmation_ = confirmation;
    QString message;
    QString action;
    switch (confirmation) {
    case VaultConfirmation::exportRecoveryFile:
        message = localized("恢复文件包含解锁秘密，获得文件的人可能解锁资料。请保存到你信任的安全位置，不要发送给 AI、聊天或公开网盘。不会自动复制到剪贴板或相册。");
        action = localized("选择位置保存恢复包");
        break;
    case VaultConfirmation::remove:
        message = localized("仅清除本设备当前账号的保险库密钥与待处理进度。不会删除云端资料或游客原件；以后须由可信设备批准或使用恢复包重新解锁。");
        action = localized("仅移除本机解锁材料");
        break;
    case VaultConfirmation::abandon:
        message = localized("会先核对服务端回执。已提交且属于本机的创建不能被放弃；若其他设备赢得创建，请改用可信配对或其恢复包。");
        action = localized("核对回执并放弃未提交创建");
        break;
    case VaultConfirmation::removeVaultMaterial:
        // With 3 unsent edits, the sentence naming them is put in front of this text. With zero,
        // or when the snapshot gives no count, this text stands alone.
        message = localized("会从此电脑删除这个保险库的密钥、已发布的凭据绑定和本机同步副本。账号仍保持登录；此电脑上的服务器、模型配置和对话保留，云端资料和其他设备不受影响。之后可以重新申请加入。");
        // Edits still waiting to go up are named first: with the replica
        // they never reach the other computers.
        if (const std::optional<DesktopVaultSnapshot> shown = model_ ? model_->snapshot() : std::nullopt;
            shown && shown->unsentEdits && *shown->unsentEdits > 0)
            message = localized("此电脑还有 %1 项修改尚未上传到保险库，移除后它们不会再同步到其他电脑（此电脑上保留的服务器、模型配置和对话不受影响）。")
                          .arg(*shown->unsentEdits)
                + message;
        action = localized("移除保险库资料");
        break;
    }
    auto* sheet = new DesktopAccountConfirmSheet(confirmationTitle(confirmation), message, action,
                                                 {.plain = confirmation == VaultConfirmation::exportRecoveryFile}, this);
    sheet->setObjectName(QStringLiteral("vault.confirmation"));
    // The dialog deletes itself when closed, so nothing here deletes it. The pointer to it is
    // given up by the finished handler or by closeConfirmation().
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    confirmationSheet_ = sheet;
    // The dialog ends (finished, which closes it here) before it says how.
    connect(sheet, &QDialog::accepted, this, [this, confirmation] { perform(confirmation); });
    // The comparison keeps a replaced dialog from clearing the state of its successor. The
    // accepted handler carries its own copy of the confirmation, so clearing confirmation_ here
    // does not lose the choice.
    connect(sheet, &QDialog::finished, this, [this, sheet] {
        if (confirmationSheet_ == sheet) {
            confirmationSheet_ = nullptr;
            confirmation_.reset();
        }
    });
    // open() returns at once. The answer arrives through the two connections above, which
    // therefore have to be made first.
    sheet->open();
}

// Answers the open confirmation from code instead of the dialog's button. The choice is taken out
// before closing, which clears it. Closing rejects the dialog, so accepted is not emitted and the
// action runs once.
void DesktopVaultUnlockView::confirm()
{
    if (!confirmation_)
        return;
    const VaultConfirmation chosen = *confirmation_;
    closeConfirmation();
    perform(chosen);
}

// Reached only with a confirmed choice. The export is handled by this view, as it needs the window
// and a save dialog; the other three run on in the coordinator even if the view closes.
void DesktopVaultUnlockView::perform(VaultConfirmation confirmed)
{
    switch (confirmed) {
    case VaultConfirmation::exportRecoveryFile:
        startRecoveryExport();
        break;
    case VaultConfirmation::remove:
        startOn(model_, [](DesktopVaultCoordinator& m) { return m.removeLocalUnlockMaterial(); });
        break;
    case VaultConfirmation::abandon:
        startOn(model_, [](DesktopVaultCoordinator& m) { return m.abandonCreation(); });
        break;
    case VaultConfirmation::removeVaultMaterial:
        startOn(model_, [](DesktopVaultCoordinator& m) { return m.removeVaultMaterial(); });
        break;
    }
}

void DesktopVaultUnlockView::dismissConfirmation()
{
    closeConfirmation();
}

// The member is emptied before reject(), so the finished handler that runs inside it finds another
// value and does nothing. Calling this with no dialog open only clears the choice.
void DesktopVaultUnlockView::closeConfirmation()
{
    confirmation_.reset();
    if (QPointer<DesktopAccountConfirmSheet> sheet = std::exchange(confirmationSheet_, nullptr))
        sheet->reject();
}

void DesktopVaultUnlockView::beginApproval(const VaultUnlockRequest& request)
{
    if (!model_)
        return;
    // Also closes a rotation sheet, so that at most one of the two lies over the window. It has to
    // come before approving_ is set, which it resets.
    closeApproval();
    approving_ = request;
    // A fresh sheet per request: its code field starts empty.
    auto* sheet = new DesktopVaultDeviceApprovalView(request, *model_, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    // The sheet starts with the view's phase; later changes reach it through applyScenePhase().
    sheet->setScenePhase(phase_);
    approvalSheet_ = sheet;
    // As with the confirmation, only the sheet still on record may clear the state. Clearing
    // approving_ also lets pollVault() work again.
    connect(sheet, &QDialog::finished, this, [this, sheet] {
        if (approvalSheet_ == sheet) {
            approvalSheet_ = nullptr;
            approving_.reset();
        }
    });
    sheet->open();
}

// Ends whichever of the two sheets is open. Each pointer is taken out of its member before
// reject(), so the finished handlers have nothing left to clear. The view's own state is reset
// first, even if no sheet exists.
void DesktopVaultUnlockView::closeApproval()
{
    approving_.reset();
    if (QPointer<DesktopVaultDeviceApprovalView> sheet = std::exchange(approvalSheet_, nullptr))
        sheet->reject();
    if (QPointer<DesktopVaultRotationSheet> sheet = std::exchange(rotationSheet_, nullptr))
        sheet->reject();
}

// Both uses share one sheet: true lets the user prepare a new key, false only lets unconfirmed
// members be checked. The caller's value is fixed for the life of the sheet.
void DesktopVaultUnlockView::openRotationSheet(bool rotating)
{
    if (!model_)
        return;
    closeApproval();
    auto* sheet = new DesktopVaultRotationSheet(*model_, rotating, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setScenePhase(phase_);
    rotationSheet_ = sheet;
    // Unlike an approval there is no second state to reset: the pointer alone says whether the
    // sheet is open.
    connect(sheet, &QDialog::finished, this, [this, sheet] {
        if (rotationSheet_ == sheet)
            rotationSheet_ = nullptr;
    });
    sheet->open();
    // The list is read again as the sheet opens: the service may have
    // changed its members since the window's last refresh.
    startOn(model_, [](DesktopVaultCoordinator& m) { return m.refresh(); });
}

QString DesktopVaultUnlockView::splitEntryText(const VaultHistoryFork::Entry& entry, const DesktopVaultCoordinator* model)
{
    // Static and able to do without a coordinator, in which case the raw IDs take the place of
    // names.
    const auto name = [model](const QString& id) { return model ? model->deviceName(id) : id; };
    // The entry's time is in seconds since the epoch and shown in this computer's time zone.
    const QString at = QDateTime::fromSecsSinceEpoch(entry.madeAt).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    QString what;
    switch (entry.kind) {
    case VaultMemberRecord::Kind::admission:
        // An admission signed by the very device it is about is no newcomer but a device that
        // replaced its own key, so it gets a text with one name.
        what = entry.signerDeviceID == entry.subjectDeviceID
            ? localized("%1 更新了自己的密钥").arg(name(entry.signerDeviceID))
            : localized("%1 让 %2 加入").arg(name(entry.signerDeviceID), name(entry.subjectDeviceID));
        break;
    case VaultMemberRecord::Kind::revocation:
        what = localized("%1 撤销了 %2").arg(name(entry.signerDeviceID), name(entry.subjectDeviceID));
        break;
    case VaultMemberRecord::Kind::rotation:
        what = localized("%1 轮换了密钥").arg(name(entry.signerDeviceID));
        break;
    }
    // The sequence counts from 0 and the text from 1: sequence 0 is shown as entry 1. The number
    // is filled in first, then the description and the time together in one pass, so a "%3" inside
    // a device name is left alone.
    return localized("第 %1 条：%2（%3）").arg(entry.sequence + 1).arg(what, at);
}

// Builds the section from top to bottom in the order the user needs it: why the records differ,
// which entries the other side lacks, what has been stopped, the code to compare, and the two
// answers. The parts that depend on the details of the split are left out when the snapshot has
// none.
void DesktopVaultUnlockView::addSplitRows(DesktopVaultFormSection* section, const DesktopVaultSnapshot& snapshot)
{
    DesktopVaultCoordinator* model = model_;
    const auto name = [model](const QString& id) { return model ? model->deviceName(id) : id; };
    QString reason = localized("此电脑与其他电脑不再共享同一份保险库成员记录。");
    if (const std::optional<VaultHistoryFork>& split = snapshot.split) {
        // Tells two findings apart. With a round and a known device, the split showed in a key
        // that device made: round 3, other count 5 and own count 8 read as that device relying on
        // 5 entries while this computer has checked 8. With no round or no device, it is the
        // service's own log that differs.
        if (split->epoch > 0 && !split->otherDeviceID.isEmpty())
            reason += localized("%1 制作第 %2 轮密钥时，所依据的成员记录只到第 %3 条；此电脑核对过的记录有 %4 条。")
                          .arg(name(split->otherDeviceID))
                          .arg(split->epoch)
                          .arg(split->otherCount)
                          .arg(split->ownCount);
        else
            reason += localized("账号服务给出的成员记录（%1 条）与此电脑已核对的记录在第 %2 条或更早处不同。")
                          .arg(split->otherCount)
                          .arg(split->ownCount);
    }
    auto* why = textLabel(reason, TextStyle::callout, TW::ink());
    why->setObjectName(QStringLiteral("vault.splitReason"));
    section->addRow(why);
    // This computer's entries the other history lacks: where they part.
    if (snapshot.split && !snapshot.split->ownEntries.empty()) {
        QStringList lines;
        // One line per entry, in the order the split lists them.
        for (const VaultHistoryFork::Entry& entry : snapshot.split->ownEntries)
            lines << splitEntryText(entry, model);
        auto* entries = textLabel(localized("对方的记录中没有此电脑的以下记录：\n%1").arg(lines.join(u'\n')),
                                  TextStyle::footnote, TW::ink());
        entries->setObjectName(QStringLiteral("vault.splitEntries"));
        section->addRow(entries);
    }
    section->addRow(textLabel(localized("为安全起见，此电脑已停止发送新密钥、批准新设备和上传加密资料。"),
                              TextStyle::footnote, TW::inkSecondary()));
    // Placed above the instructions, since they refer to the code above them.
    addHistoryCodeRow(section, snapshot);
    // The answer already given changes the advice, its colour and its object name, but not the
    // buttons: after the members were put right the user can compare again and answer differently.
    const bool mismatched =
        snapshot.split && snapshot.split->confirmation == VaultHistoryFork::Confirmation::mismatched;
    auto* how = textLabel(
        mismatched
            ? localized("你已确认两台电脑的核对码不一致：它们持有不同的成员记录，此电脑继续停止加密写入。请在你信任的电脑上查看保险库成员，撤销不认识的设备并轮换密钥；之后可与那台电脑再次比对。")
            : localized("请打开另一台电脑的保险库窗口，比对它显示的成员记录核对码与上面的是否完全相同。相同时，此电脑与那台电脑的记录一致，可以继续使用；不同时，此电脑保持停止。"),
        TextStyle::footnote, mismatched ? TW::ink() : TW::inkSecondary());
    how->setObjectName(mismatched ? QStringLiteral("vault.splitMismatch") : QStringLiteral("vault.splitHow"));
    section->addRow(how);
    auto* buttons = new QWidget;
    auto* row = new QHBoxLayout(buttons);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    auto* same = pill(localized("核对码一致"), TWPillRole::primary, QStringLiteral("vault.historyMatches"));
    auto* differs = pill(localized("核对码不一致"), TWPillRole::secondary, QStringLiteral("vault.historyDiffers"));
    same->setParent(buttons);
    differs->setParent(buttons);
    row->addWidget(same);
    row->addWidget(differs);
    row->addStretch(1);
    section->addRow(buttons);
    // Only passes on what the user read from the two screens; what follows from it shows in the
    // next snapshot.
    connect(same, &QAbstractButton::clicked, this,
            [model] { startOn(model, [](DesktopVaultCoordinator& m) { return m.confirmHistory(true); }); });
    connect(differs, &QAbstractButton::clicked, this,
            [model] { startOn(model, [](DesktopVaultCoordinator& m) { return m.confirmHistory(false); }); });
}

// Used by the split section, the member rows and the key update notice, so a computer that
// compares finds the code in each of those phases. Adds no row when the snapshot has no code.
void DesktopVaultUnlockView::addHistoryCodeRow(DesktopVaultFormSection* section, const DesktopVaultSnapshot& snapshot)
{
    if (!snapshot.historyCode)
        return;
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(textLabel(localized("此电脑的成员记录核对码"), TextStyle::callout, TW::ink()), 1);
    // A fixed-width font makes it easier to compare the code with the one on the other screen.
    auto* code = new StyledLabel(*snapshot.historyCode,
                                 TWFont::style(TextStyle::caption, QFont::Normal, FontDesign::monospaced), TW::ink(),
                                 row);
    code->setObjectName(QStringLiteral("vault.historyCode"));
    code->setTextFormat(Qt::PlainText);
    // One line, so the two screens read alike group by group.
    code->setWordWrap(false);
    // The code can be selected with the mouse, but the label offers no editing.
    code->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(code);
    section->addRow(row);
}

// Shows what concerns the vault's members below the phase's own rows. The codes come first and in
// both phases; everything after the check of rotating belongs to the unlocked phase alone.
void DesktopVaultUnlockView::addMemberRows(DesktopVaultFormSection* section, const DesktopVaultSnapshot& snapshot,
                                           bool rotating)
{
    // This computer's code, for the member that vouches for it.
    if (snapshot.memberCode) {
        auto* row = new QWidget;
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(textLabel(localized("此电脑的成员验证码"), TextStyle::callout, TW::ink()), 1);
        auto* code = new StyledLabel(*snapshot.memberCode,
                                     TWFont::style(TextStyle::caption, QFont::Normal, FontDesign::monospaced),
                                     TW::ink(), row);
        code->setObjectName(QStringLiteral("vault.memberCode"));
        code->setTextFormat(Qt::PlainText);
        layout->addWidget(code);
        section->addRow(row);
    }
    // The code another computer's window shows while its log has split.
    addHistoryCodeRow(section, snapshot);
    // The rotation phase has its own button above these rows, and a second one would open the same
    // sheet.
    if (rotating)
        return;
    // A new key at any time, whether or not the service asks for one.
    auto* now = pill(localized("立即轮换密钥"), TWPillRole::secondary, QStringLiteral("vault.rotateNow"));
    section->addRow(column({textLabel(localized("随时可以换用新的保险库密钥：你选择哪些设备收到它，被撤销或未经确认的设备不会收到。"),
                                      TextStyle::callout, TW::ink()),
                            now}));
    connect(now, &QAbstractButton::clicked, this, [this] { openRotationSheet(true); });
    // Counts the members that still need the user's decision. Only zero or not matters: with none,
    // the row that leads to checking them is left out.
    const auto unconfirmed = std::count_if(snapshot.members.begin(), snapshot.members.end(),
                                           [](const VaultRotationCandidate& member) { return member.needsDecision(); });
    if (unconfirmed == 0)
        return;
    auto* review = pill(localized("核对成员…"), TWPillRole::secondary, QStringLiteral("vault.reviewMembers"));
    section->addRow(column({textLabel(localized("有设备尚未经本保险库确认：在核对成员验证码之前，它们不会收到新的密钥。"),
                                      TextStyle::callout, TW::ink()),
                            review}));
    // False: the sheet opened here confirms members and prepares no new key.
    connect(review, &QAbstractButton::clicked, this, [this] { openRotationSheet(false); });
}

void DesktopVaultUnlockView::openImporter()
{
    // Closes an earlier panel and clears importing_, which is why the flag is set only after it.
    closeImporter();
    // Holds the poll back while the panel is open; it is cleared when the panel finishes or
    // closeImporter() runs.
    importing_ = true;
    auto* panel = new QFileDialog(this, localized("选择恢复包…"));
    panel->setObjectName(QStringLiteral("vault.importPanel"));
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setAcceptMode(QFileDialog::AcceptOpen);
    // One file, and one that exists; a typed name without a file is not accepted.
    panel->setFileMode(QFileDialog::ExistingFile);
    panel->setNameFilter(localized("JSON 文件 (*.json)"));
    // The program's own dialog, which the window can close when it stops
    // being active.
    panel->setOption(QFileDialog::DontUseNativeDialog);
    panel->setDirectory(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
    // Blocks this window only, so the program's other windows stay usable.
    panel->setWindowModality(Qt::WindowModal);
    importPanel_ = panel;
    connect(panel, &QFileDialog::fileSelected, this, &DesktopVaultUnlockView::importChosen);
    // A panel that was replaced in the meantime must not clear the flag of the new one.
    connect(panel, &QDialog::finished, this, [this, panel] {
        if (importPanel_ == panel) {
            importPanel_ = nullptr;
            importing_ = false;
        }
    });
    panel->open();
}

void DesktopVaultUnlockView::importChosen(const QString& path)
{
    // A result that arrives while the window is not active is dropped.
    if (phase_ != DesktopScenePhase::active)
        return;
    // The path is copied into the operation, which may run on after the panel and this view are
    // gone. An empty path is passed as no file at all.
    startOn(model_, [path](DesktopVaultCoordinator& m) {
        return m.importRecoveryFile(path.isEmpty() ? std::nullopt : std::optional<QString>(path));
    });
}

// Disconnected before reject(), so neither a chosen file nor the finished signal reaches the view
// from a panel it has given up. The finished handler therefore does not run, and importing_ has to
// be cleared here.
void DesktopVaultUnlockView::closeImporter()
{
    importing_ = false;
    if (QPointer<QFileDialog> panel = std::exchange(importPanel_, nullptr)) {
        disconnect(panel, nullptr, this, nullptr);
        panel->reject();
    }
}

void DesktopVaultUnlockView::startRecoveryExport()
{
    // An acknowledgement given for an earlier file must not count for the one about to be written.
    setAcknowledged(false);
    // Two steps: the coordinator prepares the document, then the completion reads it and its ID
    // and creates the exporter. The work belongs to exportPreparation_, which a reset cancels, so
    // no save dialog appears for a window that has meanwhile gone to the back. If the preparation
    // throws, no exporter is made.
    exportPreparation_.start(
        [model = model_](std::stop_token) -> QCoro::Task<void> {
            if (model)
                co_await model->prepareRecoveryExport();
        },
        [this] {
            // The world may have changed during the preparation: the window may have left the
            // front, which also discards the document. Both the document and the ID have to be
            // there, since both are dereferenced below.
            if (phase_ != DesktopScenePhase::active || !model_ || !model_->recoveryDocument() || !model_->exportID())
                return;
            // An exporter left from an earlier attempt goes first, and its dialog with it.
            dropExporter();
            // Every attempt gets its own exporter, and with it its own dialog.
            exporter_ = new DesktopVaultRecoveryExporter({*model_->exportID(), *model_->recoveryDocument()}, *model_,
                                                         [this](QUuid id) { finishExport(id); }, this);
        },
        [](const std::exception&) {});
}

// The ID tells attempts apart: a late report from an exporter already replaced is ignored instead
// of ending the current one.
void DesktopVaultUnlockView::finishExport(QUuid id)
{
    if (exporter_ && exporter_->id() == id) {
        // The exporter itself makes this call, so it is deleted from the event loop and not while
        // its own code is still running.
        exporter_->deleteLater();
        exporter_ = nullptr;
    }
}

// Deletes at once, unlike finishExport(), because here the view ends the export and not the
// exporter. The member is emptied first, so a finishExport() called during the deletion finds
// nothing.
void DesktopVaultUnlockView::dropExporter()
{
    if (QPointer<DesktopVaultRecoveryExporter> exporter = std::exchange(exporter_, nullptr))
        delete exporter.data();
}

// --- presentation --------------------------------------------------------------------------------

void DesktopVaultUnlockView::resetTransientState()
{
    // Takes back everything that needs the user in front of the window. Operations begun with
    // startOn() are not touched. The preparation is cancelled before the exporter is dropped, so
    // it does not create another one afterwards.
    setAcknowledged(false);
    closeConfirmation();
    closeApproval();
    exportPreparation_.cancel();
    dropExporter();
    closeImporter();
}

void DesktopVaultUnlockView::leavePresentationIfInactive(DesktopScenePhase phase)
{
    if (!model_)
        return;
    // The coordinator is told in both directions, on becoming active as well as on leaving. The
    // recovery document is given up only on leaving, so an export made in an active window keeps
    // it.
    model_->setPresentationActive(phase == DesktopScenePhase::active);
    if (phase != DesktopScenePhase::active) {
        model_->advancePresentationGeneration();
        model_->discardRecoveryDocument();
    }
}

void DesktopVaultUnlockView::applyScenePhase(DesktopScenePhase phase)
{
    // Reacts to changes only. A repeated report would otherwise close sheets and start a refresh
    // again.
    if (phase == phase_)
        return;
    phase_ = phase;
    // The cover comes before all other reactions, so the content is already hidden when dialogs
    // close and the coordinator is told.
    cover_->setVisible(phase != DesktopScenePhase::active);
    cover_->raise();
    if (approvalSheet_)
        approvalSheet_->setScenePhase(phase);
    if (rotationSheet_)
        rotationSheet_->setScenePhase(phase);
    // Discards the recovery document before the reset drops the exporter that was made from it.
    leavePresentationIfInactive(phase);
    if (phase != DesktopScenePhase::active)
        resetTransientState();
    // The two states behind the front differ here: an inactive window is covered and loses its
    // dialogs, while one in the background also suspends the coordinator.
    if (phase == DesktopScenePhase::background) {
        if (model_)
            model_->suspend();
        return;
    }
    // Back in front, a refresh is needed only if there is nothing to show. With a snapshot at hand
    // the running poll timer brings it up to date.
    if (phase == DesktopScenePhase::active && model_ && !model_->snapshot() && !model_->busy())
        startOn(model_, [](DesktopVaultCoordinator& m) {
            m.setSuspended(false);
            return m.refresh();
        });
}

void DesktopVaultUnlockView::showEvent(QShowEvent* event)
{
    TWWidget::showEvent(event);
    // The phase at appearance is taken as it is, without the reactions to
    // a change.
    phase_ = scenePhaseOf(window());
    // Stored as inactive, a later report of background still counts as a change in
    // applyScenePhase() and suspends the coordinator; stored as background it would be ignored.
    if (phase_ == DesktopScenePhase::background)
        phase_ = DesktopScenePhase::inactive; // shown, not yet in front
    cover_->setVisible(phase_ != DesktopScenePhase::active);
    cover_->raise();
    // Has to be called here, because setting phase_ directly passes over applyScenePhase(), and
    // the coordinator would not learn whether the window is active.
    leavePresentationIfInactive(phase_);
    pollTimer_->start();
    // Each appearance lifts the suspension set by hideEvent() and reads the state anew. Kept in
    // appearance_ and not begun with startOn(), so that hiding the window again cancels it. A
    // failure is not reported from here.
    appearance_.start(
        [model = model_](std::stop_token stop) -> QCoro::Task<void> {
            if (!model || stop.stop_requested())
                co_return;
            model->setSuspended(false);
            co_await model->refresh();
        },
        [] {}, [](const std::exception&) {});
}

void DesktopVaultUnlockView::hideEvent(QHideEvent* event)
{
    TWWidget::hideEvent(event);
    // The view's own work is stopped before the coordinator is suspended, so neither the first
    // refresh nor a poll carries on for a hidden window.
    appearance_.cancel();
    pollTimer_->stop();
    polling_.cancel();
    resetTransientState();
    // Set by hand: importChosen() and the completion of an export preparation test this value and
    // drop what arrives after hiding. It also makes a following background report a repetition, so
    // the suspension is not done twice.
    phase_ = DesktopScenePhase::background;
    if (model_)
        model_->suspend();
}

void DesktopVaultUnlockView::resizeEvent(QResizeEvent* event)
{
    TWWidget::resizeEvent(event);
    // The cover is in no layout, so without this it would keep its old size and leave part of a
    // growing window uncovered.
    cover_->setGeometry(rect());
}

void DesktopVaultUnlockView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // Painted here and visible between the sections because the scroll area and its form do not
    // fill their background.
    TWCanvas::paintCanvas(painter, QRectF(rect()), scheme(), reduceTransparency());
}

} // namespace tw
