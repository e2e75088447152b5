/*
 * Lists the vault's members and lets the user settle each doubtful one, either to make new keys
 * (rotating_) or just to confirm members. Control meets in refresh, which runs on the
 * coordinator's changed signal, after a finished task and after each exclusion, and decides
 * whether to close, freeze or rebuild the list. rebuild stores the snapshot it drew in shown_, and
 * allResolved judges that copy. The user's input lives in typed_ and excluded_, outside the rows,
 * because a rebuild throws the rows away.
 */
#include "account/views/DesktopVaultRotationSheet.h"

#include "account/views/DesktopVaultFormSection.h"
#include "cloud/vault/VaultMemberStatement.h"
#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/TWFormControls.h"
#include "design/views/TWSurfaces.h"
#include "foundation/AppLanguage.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include <functional>

namespace tw {

namespace {

using Standing = VaultRotationCandidate::Standing;

// Lies over the member list while the window is not active. It is a child outside the layout, so
// setScenePhase raises it and resizeEvent keeps it at full size.
class RotationCover : public TWWidget {
public:
    explicit RotationCover(QWidget* parent) : TWWidget(parent) { setObjectName(QStringLiteral("vault.rotationCover")); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), palette().color(QPalette::Window));
    }
};

StyledLabel* wrapped(const QString& text, TextStyle style, const DynamicColor& color, QWidget* parent = nullptr)
{
    auto* label = new StyledLabel(text, style, color, parent);
    // Device names pass through here, so any markup in a name is shown as plain characters.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

StyledLabel* mono(const QString& text, QWidget* parent = nullptr)
{
    auto* label = new StyledLabel(text, TWFont::style(TextStyle::caption, QFont::Normal, FontDesign::monospaced),
                                  TW::inkSecondary(), parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// One device line: its name (this computer marked), the fingerprint of the
// wrapping key the service lists for it, and `note` on the right.
QWidget* deviceLine(const QString& name, const VaultRotationCandidate& member, const QString& note)
{
    auto* row = new QWidget;
    // The device ID in the object name tells the lines of different members apart.
    row->setObjectName(QStringLiteral("vault.rotationMember.") + member.deviceID);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    const QString shown = member.thisDevice ? name + localized("（此电脑）") : name;
    layout->addWidget(wrapped(shown, TextStyle::body, TW::ink(), row), 1);
    layout->addWidget(mono(VaultMemberCodes::fingerprint(member.wrappingPublicKey), row));
    if (!note.isEmpty())
        layout->addWidget(wrapped(note, TextStyle::footnote, TW::inkSecondary(), row));
    return row;
}

QString excludedNote(Standing standing)
{
    // Revoked and pending members carry their own reason. Any other standing, such as a recipient
    // the user switched out, gets the general word.
    switch (standing) {
    case Standing::revoked:
        return localized("已撤销");
    case Standing::pending:
        return localized("尚未批准");
    default:
        return localized("已排除");
    }
}

// The switch that leaves one member out of the next epoch (or takes it
// back).
QWidget* excludeRow(const QString& deviceID, bool out, QWidget* parent, const std::function<void(bool)>& switched)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(wrapped(localized("排除：不向此设备发送新密钥"), TextStyle::callout, TW::ink(), row), 1);
    auto* toggle = new TWSwitch(localized("排除：不向此设备发送新密钥"), row);
    toggle->setObjectName(QStringLiteral("vault.memberExclude.") + deviceID);
    // Set before the connection is made, so that giving the switch its first state cannot call
    // switched and set off another rebuild.
    toggle->setOn(out);
    // The row is the connection's context, so the callback ends with the row.
    QObject::connect(toggle, &TWSwitch::switched, row, switched);
    layout->addWidget(toggle);
    return row;
}

} // namespace

DesktopVaultRotationSheet::DesktopVaultRotationSheet(DesktopVaultCoordinator& model, bool rotating, QWidget* parent)
    : SheetDialog(parent), model_(&model), rotating_(rotating)
{
    setObjectName(QStringLiteral("vault.rotationSheet"));
    const QString title = rotating ? localized("轮换保险库密钥") : localized("核对保险库成员");
    setWindowTitle(title);
    setFixedSize(560, 560);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 16, 20, 16);
    layout->setSpacing(10);

    auto* bar = new QHBoxLayout;
    cancel_ = new TWPillButton(localized("取消"), {.role = TWPillRole::secondary, .compact = true}, this);
    cancel_->setObjectName(QStringLiteral("vault.rotationCancel"));
    bar->addWidget(cancel_);
    bar->addStretch(1);
    auto* heading = new StyledLabel(title, TWFont::style(TextStyle::headline), TW::ink(), this);
    heading->setTextFormat(Qt::PlainText);
    bar->addWidget(heading);
    bar->addStretch(1);
    // Balances the cancel button's width so that the heading stays centred.
    bar->addSpacing(cancel_->sizeHint().width());
    layout->addLayout(bar);

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // body_ holds all that can be edited, so refresh freezes it with one call while the cancel
    // button, outside it, still works.
    body_ = new QWidget;
    bodyLayout_ = new QVBoxLayout(body_);
    bodyLayout_->setContentsMargins(0, 0, 0, 0);
    bodyLayout_->setSpacing(10);
    scroll->setWidget(body_);
    layout->addWidget(scroll, 1);

    notice_ = wrapped(QString(), TextStyle::footnote, TW::inkSecondary(), this);
    notice_->setObjectName(QStringLiteral("vault.rotationNotice"));
    layout->addWidget(notice_);
    prepare_ = new TWPillButton(localized("准备新一轮密钥及恢复包"), {.role = TWPillRole::primary, .compact = true},
                                this);
    prepare_->setObjectName(QStringLiteral("vault.rotationPrepare"));
    // Without a rotation the sheet only confirms members, so there is nothing to prepare.
    prepare_->setVisible(rotating);
    layout->addWidget(prepare_, 0, Qt::AlignLeft);

    cover_ = new RotationCover(this);
    cover_->hide();

    connect(cancel_, &QAbstractButton::clicked, this, &QDialog::reject);
    connect(prepare_, &QAbstractButton::clicked, this, &DesktopVaultRotationSheet::prepare);
    connect(&model, &DesktopVaultCoordinator::changed, this, &DesktopVaultRotationSheet::refresh);
    refresh();
}

// Draws the list anew from the coordinator's present snapshot. shown_ is set first, since
// everything below reads from it, and having a value there also means that model_ was alive to
// give it.
void DesktopVaultRotationSheet::rebuild()
{
    shown_ = model_ ? model_->snapshot() : std::nullopt;
    // Emptied before the rows go, so that hideEvent cannot reach a field that has been deleted.
    codeFields_.clear();
    while (QLayoutItem* item = bodyLayout_->takeAt(0)) {
        // The change may come from a click inside these rows: they leave
        // the sheet now and are deleted from the event loop.
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        // takeAt hands over the layout item, and deleting it does not delete its widget, which is
        // why the two are disposed of separately.
        delete item;
    }
    if (!shown_)
        return;
    const std::vector<VaultRotationCandidate>& members = shown_->members;

    // The three sections start without a parent. At the end each one is either added to the body,
    // which takes it over, or deleted.
    auto* recipients = new DesktopVaultFormSection(localized("新密钥接收设备"));
    recipients->setObjectName(QStringLiteral("vault.rotationRecipients"));
    auto* unconfirmed = new DesktopVaultFormSection(localized("未经本保险库确认"));
    unconfirmed->setObjectName(QStringLiteral("vault.rotationUnconfirmed"));
    auto* excluded = new DesktopVaultFormSection(localized("不接收新密钥的设备"));
    excluded->setObjectName(QStringLiteral("vault.rotationExcluded"));
    bool anyUnconfirmed = false;
    bool anyExcluded = false;
    // Who let a member in, by the vault's log, and when by that computer's
    // clock.
    const auto admittedNote = [&](const VaultRotationCandidate& member) {
        // No note when the log names nobody, or names the member itself.
        if (member.admittedBy.isEmpty() || member.admittedBy == member.deviceID)
            return QString();
        // admittedAt is in seconds and is shown in this computer's time zone: 3600 reads
        // 1970-01-01 01:00 under UTC.
        const QString when = QDateTime::fromSecsSinceEpoch(member.admittedAt).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
        // Both values go into one arg call, so a device name that contains "%2" is not taken for
        // the place of the date.
        return localized("由 %1 于 %2 加入").arg(model_->deviceName(member.admittedBy), when);
    };
    // The tests run in order and a member stops at the first that fits: a recipient still
    // included, one that needs a decision, a recipient the user left out, then all the rest.
    for (const VaultRotationCandidate& member : members) {
        const QString name = model_->deviceName(member.deviceID);
        const bool out = excluded_.contains(member.deviceID);
        // A copy for the lambdas below: member refers into shown_, which the next rebuild
        // replaces.
        const QString id = member.deviceID;
        if (member.standing == Standing::recipient && !out) {
            // This computer gets no exclude switch, and without a rotation nobody does, as there
            // is no next epoch to be left out of.
            if (member.thisDevice || !rotating_) {
                recipients->addRow(deviceLine(name, member, admittedNote(member)));
                continue;
            }
            // The user may leave out any member, vouched for or not.
            auto* box = new QWidget;
            auto* column = new QVBoxLayout(box);
            column->setContentsMargins(0, 0, 0, 0);
            column->setSpacing(6);
            column->addWidget(deviceLine(name, member, admittedNote(member)));
            column->addWidget(excludeRow(id, false, box, [this, id](bool on) { setExcluded(id, on); }));
            recipients->addRow(box);
            continue;
        }
        // These members stay in this section even when excluded, so that the switch to take them
        // back remains beside the code field.
        if (member.needsDecision()) {
            anyUnconfirmed = true;
            const QString note = member.standing == Standing::admittedByRevoked ? localized("由已撤销的设备加入")
                                                                                : localized("未经本保险库确认");
            auto* box = new QWidget;
            auto* column = new QVBoxLayout(box);
            column->setContentsMargins(0, 0, 0, 0);
            column->setSpacing(6);
            column->addWidget(deviceLine(name, member, note));
            auto* codeRow = new QWidget(box);
            auto* codeLayout = new QHBoxLayout(codeRow);
            codeLayout->setContentsMargins(0, 0, 0, 0);
            auto* field = new QLineEdit(codeRow);
            field->setObjectName(QStringLiteral("vault.memberCode.") + member.deviceID);
            field->setPlaceholderText(localized("输入该设备独立显示的24位成员验证码"));
            field->setAccessibleName(localized("输入该设备独立显示的24位成员验证码"));
            field->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
            // The field is new after each rebuild, so the text typed so far comes back from
            // typed_. setText does not fire textEdited.
            field->setText(typed_.value(member.deviceID));
            // Excluding a member turns off its field and button but keeps the text, which is
            // usable again once the switch is turned back.
            field->setEnabled(!out);
            codeFields_.insert(member.deviceID, field);
            connect(field, &QLineEdit::textEdited, this, [this, id](const QString& text) { typed_[id] = text; });
            codeLayout->addWidget(field, 1);
            auto* confirmButton =
                new TWPillButton(localized("核对并确认"), {.role = TWPillRole::secondary, .compact = true}, codeRow);
            confirmButton->setObjectName(QStringLiteral("vault.memberConfirm.") + member.deviceID);
            confirmButton->setEnabled(!out);
            connect(confirmButton, &QAbstractButton::clicked, this, [this, id] { confirm(id); });
            codeLayout->addWidget(confirmButton);
            column->addWidget(codeRow);
            if (rotating_)
                column->addWidget(excludeRow(id, out, box, [this, id](bool on) { setExcluded(id, on); }));
            unconfirmed->addRow(box);
            continue;
        }
        if (member.standing == Standing::recipient) {
            // Left out by the user: listed with the others that get no key,
            // with the switch that takes it back.
            anyExcluded = true;
            auto* box = new QWidget;
            auto* column = new QVBoxLayout(box);
            column->setContentsMargins(0, 0, 0, 0);
            column->setSpacing(6);
            column->addWidget(deviceLine(name, member, excludedNote(member.standing)));
            column->addWidget(excludeRow(id, true, box, [this, id](bool on) { setExcluded(id, on); }));
            excluded->addRow(box);
            continue;
        }
        // Members that reach this point are listed without a switch: the user has no choice to
        // make about them here.
        anyExcluded = true;
        excluded->addRow(deviceLine(name, member, excludedNote(member.standing)));
    }
    // A second pass repeats the excluded undecided members in the list of those who get no key,
    // after the ones added above. If A and C went there directly and B, between them, is undecided
    // and excluded, the list reads A, C, B.
    for (const VaultRotationCandidate& member : members)
        if (member.needsDecision() && excluded_.contains(member.deviceID)) {
            anyExcluded = true;
            excluded->addRow(deviceLine(model_->deviceName(member.deviceID), member, excludedNote(member.standing)));
        }
    // This is the code that the same sheet on another computer asks for when it has to confirm
    // this one.
    if (shown_->memberCode) {
        auto* own = new DesktopVaultFormSection(localized("此电脑的成员验证码"));
        own->addRow(mono(*shown_->memberCode));
        bodyLayout_->addWidget(own);
    }
    if (rotating_)
        bodyLayout_->addWidget(recipients);
    else
        delete recipients;
    if (anyUnconfirmed) {
        // Added after the loop, so the explanation stands below the last member.
        unconfirmed->addRow(wrapped(localized("服务端列出但本保险库未确认的设备不会收到新密钥。请在该设备的保险库窗口查看成员验证码并输入核对，或将其排除。"),
                                    TextStyle::footnote, TW::inkSecondary()));
        bodyLayout_->addWidget(unconfirmed);
    } else {
        delete unconfirmed;
    }
    if (rotating_ && anyExcluded)
        bodyLayout_->addWidget(excluded);
    else
        delete excluded;
    // Takes up the spare height, so a short list stays at the top.
    bodyLayout_->addStretch(1);
}

// True when each member that needs a decision has been excluded; a confirmed one no longer needs
// it in the next snapshot. With two undecided and one of them excluded this is still false. It
// judges shown_, the list on screen, so refresh has to rebuild before asking.
bool DesktopVaultRotationSheet::allResolved() const
{
    // Nothing to read yet (the members could not be judged): nothing to
    // prepare from.
    if (!shown_ || shown_->members.empty())
        return false;
    for (const VaultRotationCandidate& member : shown_->members)
        if (member.needsDecision() && !excluded_.contains(member.deviceID))
            return false;
    return true;
}

// The order of the tests matters. Busy comes before the phase and the snapshot, so that a state in
// the middle of a step neither closes the sheet nor replaces the rows.
void DesktopVaultRotationSheet::refresh()
{
    if (!model_) {
        reject();
        return;
    }
    if (model_->busy()) {
        // The list stays as it is while the vault is read again or a step
        // runs; what comes back decides.
        prepare_->setEnabled(false);
        body_->setEnabled(false);
        return;
    }
    const std::optional<DesktopVaultSnapshot>& snapshot = model_->snapshot();
    // A rotation may be asked for while the vault is open, or be due.
    const bool expected = snapshot
        && (snapshot->phase == DesktopVaultPhase::unlocked
            || (rotating_ && snapshot->phase == DesktopVaultPhase::rotationRequired));
    if (snapshot && !expected) {
        // The rotation was prepared, or the vault moved on: nothing to
        // review here any more.
        reject();
        return;
    }
    const std::optional<QString> notice = model_->notice();
    notice_->setText(notice.value_or(QString()));
    notice_->setVisible(notice.has_value());
    if (!snapshot) {
        // A step failed (its notice above): the list stays for reading, but
        // nothing is prepared from it until the vault was read again.
        prepare_->setEnabled(false);
        body_->setEnabled(true);
        return;
    }
    // Rows are rebuilt only when the snapshot differs, so a change of notice alone does not take
    // the cursor out of a code field. An empty shown_ differs from any snapshot and so forces a
    // rebuild.
    if (snapshot != shown_)
        rebuild();
    // Asked after the rebuild, because allResolved reads the shown_ that it sets.
    prepare_->setEnabled(rotating_ && allResolved());
    body_->setEnabled(true);
}

// Runs from a switch inside the very row that the rebuild removes, which is why rebuild defers
// deletion to the event loop.
void DesktopVaultRotationSheet::setExcluded(const QString& deviceID, bool excluded)
{
    if (excluded)
        excluded_.insert(deviceID);
    else
        excluded_.erase(deviceID);
    // The snapshot itself has not changed, so shown_ is dropped to make refresh draw the list
    // again. If refresh returns early because the coordinator is busy, shown_ stays empty and the
    // rebuild happens at the next full refresh.
    shown_.reset();
    refresh();
}

void DesktopVaultRotationSheet::confirm(const QString& deviceID)
{
    if (!model_)
        return;
    // Taken before the task starts, so later typing does not change what is checked. A member with
    // nothing typed yields an empty string, which is passed on as it is.
    const QString typed = typed_.value(deviceID);
    work_.start(
        [model = model_, deviceID, typed](std::stop_token) -> QCoro::Task<void> {
            if (model)
                co_await model->confirmMember(deviceID, typed);
        },
        [this, deviceID] {
            // Forgotten once the task has ended normally, so a rebuilt row starts with an empty
            // field. The verdict itself comes through the coordinator's notice and snapshot, which
            // refresh reads.
            typed_.remove(deviceID);
            refresh();
        },
        [](const std::exception&) {});
}

void DesktopVaultRotationSheet::prepare()
{
    // Asked again here, so an undecided member stops the rotation whatever state the button is in.
    if (!model_ || !allResolved())
        return;
    work_.start(
        [model = model_, excluding = excluded_](std::stop_token) -> QCoro::Task<void> {
            if (model)
                co_await model->rotateKeys(excluding);
        },
        [this] { refresh(); }, [](const std::exception&) {});
}

// Any phase except active covers the list. Background also closes the sheet, and hiding it then
// clears the typed codes through hideEvent.
void DesktopVaultRotationSheet::setScenePhase(DesktopScenePhase phase)
{
    phase_ = phase;
    cover_->setVisible(phase != DesktopScenePhase::active);
    cover_->raise();
    if (phase == DesktopScenePhase::background)
        reject();
}

bool DesktopVaultRotationSheet::isCovered() const
{
    // False while the sheet is hidden, even if the cover was last set to show.
    return cover_->isVisible();
}

void DesktopVaultRotationSheet::hideEvent(QHideEvent* event)
{
    // Both copies are emptied, since clear() on a field does not fire textEdited and so would
    // leave typed_ filled. The exclusions are not touched.
    typed_.clear();
    for (QLineEdit* field : std::as_const(codeFields_))
        field->clear();
    SheetDialog::hideEvent(event);
}

void DesktopVaultRotationSheet::resizeEvent(QResizeEvent* event)
{
    SheetDialog::resizeEvent(event);
    // No layout manages the cover, so without this it would not span the sheet.
    cover_->setGeometry(rect());
}

} // namespace tw
