/*
 * Asks the user to let the current session read an exact set of devices, and reports the answer
 * once. The constructor turns the request's grant entries into rows of a list model, which a
 * delegate paints in two lines each. Both buttons only close the sheet; the answer itself is given
 * in done, where authorized_ tells a click on the authorize button from every other way of
 * closing. The request handed back is the one that was shown.
 */
#include "ai/views/AIReadScopeConsentSheet.h"

#include "ai/views/AIApprovalViewParts.h"
#include "design/ColorScheme.h"
#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/TWSurfaces.h"
#include "foundation/AppLanguage.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

namespace tw {

namespace {

constexpr int kVerticalPadding = 6;
constexpr int kLineSpacing = 4;

QFont titleFont()
{
    return TWFont::style(TextStyle::body);
}

QFont identifierFont()
{
    return TWFont::style(TextStyle::caption, QFont::Normal, FontDesign::monospaced);
}

// Two lines a device: its title, and under it its stable identifier in the
// monospaced caption font, secondary; both elided to the row's width.
class ReadScopeDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The sum must match the offsets used in paint. With a title font 17 px high and an identifier
    // font 14 px high it gives 6 + 17 + 4 + 14 + 6 = 47.
    static int rowHeight()
    {
        return kVerticalPadding + QFontMetrics(titleFont()).height() + kLineSpacing
            + QFontMetrics(identifierFont()).height() + kVerticalPadding;
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override
    {
        return QSize(option.rect.width(), rowHeight());
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const ColorScheme scheme = colorSchemeOf(option.widget);
        const QRect area = option.rect.adjusted(0, kVerticalPadding, 0, -kVerticalPadding);
        // The view hands the same painter to one row after another, so font and pen are put back
        // at the end.
        painter->save();
        const QFont title = titleFont();
        const QFontMetrics titleMetrics(title);
        painter->setFont(title);
        painter->setPen(TW::ink().resolve(scheme));
        const QRect titleRect(area.left(), area.top(), area.width(), titleMetrics.height());
        painter->drawText(titleRect, Qt::AlignLeft | Qt::AlignVCenter,
                          titleMetrics.elidedText(index.data(AIReadScopeListModel::titleRole).toString(),
                                                  Qt::ElideRight, area.width()));
        const QFont identifier = identifierFont();
        const QFontMetrics identifierMetrics(identifier);
        painter->setFont(identifier);
        painter->setPen(TW::inkSecondary().resolve(scheme));
        // QRect::bottom() is the last row of pixels inside the rectangle, hence the + 1. In a row
        // starting at 0 with a 17 px title, the title covers 6 to 22 and the identifier starts at
        // 22 + 1 + 4 = 27.
        const QRect identifierRect(area.left(), titleRect.bottom() + 1 + kLineSpacing, area.width(),
                                   identifierMetrics.height());
        // Cut in the middle, so that both ends of a long identifier stay readable; the title loses
        // its end instead.
        painter->drawText(identifierRect, Qt::AlignLeft | Qt::AlignVCenter,
                          identifierMetrics.elidedText(index.data(AIReadScopeListModel::stableIDRole).toString(),
                                                       Qt::ElideMiddle, area.width()));
        painter->restore();
    }
};

} // namespace

QVariant AIReadScopeListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const AIReadScopeRow& row = rowAt(index.row());
    switch (role) {
    case titleRole:
        return row.title;
    case stableIDRole:
        return row.stableID;
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        // The delegate reads the two roles above; this joined text serves screen readers and
        // whatever else asks for the display text.
        return QString(row.title + QLatin1Char('\n') + row.stableID);
    default:
        return {};
    }
}

// The request is moved into request_ before the body runs, so the body must read request_ and not
// the emptied parameter. resourceTitle is called only in here and is not kept; the actions are
// kept until done.
AIReadScopeConsentSheet::AIReadScopeConsentSheet(AIOpsAccessRequest request, const ResourceTitle& resourceTitle,
                                                 Actions actions, QWidget* parent)
    : SheetDialog(parent), request_(std::move(request)), actions_(std::move(actions))
{
    setObjectName(QStringLiteral("ai-read-scope-consent"));
    setWindowTitle(localized("确认设备读取范围"));
    setFixedSize(sheetSize);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(22, 22, 22, 22);
    layout->setSpacing(16);
    layout->addWidget(
        aiTextLabel(localized("确认设备读取范围"), TextStyle::title2, {.weight = QFont::DemiBold}, this));
    layout->addWidget(aiTextLabel(
        localized("授权当前会话读取以下精确设备的状态、指标、进程、服务、Docker 和限定日志。实际能力取决于连接与权限；命令按输入栏所选操作权限处理，sudo 提权须本地确认。凭据保留在本机。"),
        TextStyle::callout, {.color = TW::inkSecondary()}, this));
    prompt_ = aiTextLabel(request_.prompt, TextStyle::body, {.selectable = true}, this);
    prompt_->setObjectName(QStringLiteral("ai-read-scope-prompt"));
    layout->addWidget(prompt_);

    QList<AIReadScopeRow> rows;
    // One row per grant entry, in the grant's order and with none merged or dropped, so the list
    // shows what onAuthorize will hand on. With no resourceTitle function the reference's own
    // display name is used.
    for (const AIDeviceCatalogEntry& entry : request_.grant.entries)
        rows.append(AIReadScopeRow{resourceTitle ? resourceTitle(entry.reference) : entry.reference.displayName(),
                                   entry.reference.stableID()});
    model_ = new AIReadScopeListModel(this);
    model_->setRows(std::move(rows));
    model_->flushPendingChanges();
    devices_ = new QListView(this);
    devices_->setObjectName(QStringLiteral("ai-read-scope-devices"));
    devices_->setModel(model_);
    // A view does not take ownership of its delegate, so the view is made its parent.
    devices_->setItemDelegate(new ReadScopeDelegate(devices_));
    // Lets the view measure one item and reuse the size; valid because rowHeight depends on the
    // fonts alone, not on the row's text.
    devices_->setUniformItemSizes(true);
    devices_->setSelectionMode(QAbstractItemView::NoSelection);
    devices_->setFocusPolicy(Qt::NoFocus);
    devices_->setFrameShape(QFrame::NoFrame);
    devices_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    devices_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    devices_->viewport()->setAutoFillBackground(false);
    devices_->setAccessibleName(localized("确认设备读取范围"));
    layout->addWidget(devices_, 1);

    auto* buttons = new QHBoxLayout();
    auto* cancel = new TWPillButton(localized("取消"), {.role = TWPillRole::secondary, .compact = true}, this);
    cancel->setObjectName(QStringLiteral("ai-read-scope-cancel"));
    cancel_ = cancel;
    connect(cancel, &QAbstractButton::clicked, this, [this] { reject(); });
    buttons->addWidget(cancel);
    buttons->addStretch(1);
    auto* authorize =
        new TWPillButton(localized("授权并继续"), {.role = TWPillRole::primary, .compact = true}, this);
    authorize->setObjectName(QStringLiteral("ai-read-scope-authorize"));
    authorize_ = authorize;
    connect(authorize, &QAbstractButton::clicked, this, [this] {
        if (!authorize_->isEnabled())
            return;
        // Must be set before accept(), which leads into done, where the flag is read.
        authorized_ = true;
        accept();
    });
    buttons->addWidget(authorize);
    layout->addLayout(buttons);
    // A grant is given by a click, never by Return.
    setPrimaryButton(nullptr);
}

// Only authorizing is blocked while work is under way; the cancel button stays usable.
void AIReadScopeConsentSheet::setWorking(bool working)
{
    authorize_->setEnabled(!working);
}

// The base class closes the sheet first, so the callbacks run after that. finished_ is set before
// either callback, so one that closes the sheet again cannot cause a second report. The result
// code is not consulted: Escape, or even an accepted result without a click on the authorize
// button, counts as a cancel.
void AIReadScopeConsentSheet::done(int result)
{
    SheetDialog::done(result);
    if (finished_)
        return;
    finished_ = true;
    if (authorized_) {
        if (actions_.onAuthorize)
            actions_.onAuthorize(request_);
    } else if (actions_.onCancel) {
        actions_.onCancel();
    }
}

} // namespace tw
