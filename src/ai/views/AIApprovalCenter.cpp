#include "ai/views/AIApprovalCenter.h"

#include "ai/views/AIActionApprovalCard.h"
#include "ai/views/AIApprovalViewParts.h"
#include "design/ColorScheme.h"
#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/views/ContentUnavailableView.h"
#include "design/views/TWSurfaces.h"
#include "design/views/TWSymbolLabel.h"
#include "design/views/TWTextControls.h"
#include "foundation/AppLanguage.h"
#include "foundation/Uuid.h"

#include <QHBoxLayout>
#include <QShowEvent>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

namespace tw {

namespace {

// The round close button: "xmark" on the control fill.
class CloseButton : public QAbstractButton {
public:
    explicit CloseButton(QWidget* parent) : QAbstractButton(parent)
    {
        setFixedSize(28, 28);
        setFocusPolicy(Qt::NoFocus);
        setCursor(Qt::PointingHandCursor);
        setToolTip(localized("关闭审批面板"));
        setAccessibleName(localized("关闭审批面板"));
        setObjectName(QStringLiteral("ai-approval-center-close"));
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const ColorScheme scheme = colorSchemeOf(this);
        painter.setOpacity(isDown() ? 0.7 : 1.0);
        painter.setPen(Qt::NoPen);
        painter.setBrush(TW::track().resolve(scheme));
        painter.drawEllipse(QRectF(rect()));
        SymbolImage::paint(painter, QRectF(8, 8, 12, 12), QStringLiteral("xmark"), TW::ink().resolve(scheme));
    }
};

// A running or history row's rounded fill.
class RowSurface : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 10, 10);
        painter.fillPath(shape, TW::track().resolve(colorSchemeOf(this)));
    }
};

QString createdText(const Date& date)
{
    // Abbreviated month, day, hour (with the day period where the locale
    // has one) and minute.
    const QLocale locale;
    const bool twelveHour = locale.timeFormat(QLocale::ShortFormat).contains(QLatin1Char('a'), Qt::CaseInsensitive);
    const QString format = QStringLiteral("MMM d ") + (twelveHour ? QStringLiteral("h:mm ap") : QStringLiteral("HH:mm"));
    return locale.toString(date.toDateTime().toLocalTime(), format);
}

} // namespace

AIApprovalCenter::AIApprovalCenter(QList<AIActionRecord> records, SessionTitle sessionTitle,
                                   ApprovalCard approvalCard, std::function<void()> onClose,
                                   AIApprovalCenterState::HistoryProvider historyProvider, int historyCount,
                                   const AIApprovalTimeSources& sources, QWidget* parent)
    : QWidget(parent), state_(records, std::move(historyProvider), historyCount),
      sessionTitle_(std::move(sessionTitle)), approvalCard_(std::move(approvalCard)), onClose_(std::move(onClose)),
      clock_(std::make_unique<AIApprovalClock>(std::vector<AIActionRecord>(records.begin(), records.end()),
                                              makeApprovalTimeSource(sources)))
{
    setObjectName(QStringLiteral("ai-approval-center"));
    setFixedSize(520, 530);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 18, 18, 18);
    layout->setSpacing(14);

    auto* header = new QHBoxLayout();
    header->addWidget(new TWSymbolLabel(QStringLiteral("checkmark.shield"), localized("操作审批"),
                                        TWFont::style(TextStyle::headline), TW::ink(), this));
    header->addStretch(1);
    close_ = new CloseButton(this);
    connect(close_, &QAbstractButton::clicked, this, [this] {
        if (onClose_)
            onClose_();
    });
    header->addWidget(close_);
    layout->addLayout(header);
    layout->addWidget(aiTextLabel(localized("核对设备、完整命令和影响后直接批准或拒绝；历史详情可展开查看。"),
                                  TextStyle::caption, {.color = TW::inkSecondary()}, this));

    QVariantList options;
    for (const AIApprovalSection section : allApprovalSections())
        options.append(int(section));
    picker_ = new TWSegmented(options, [this](const QVariant& option) {
        return state_.segmentTitle(AIApprovalSection(option.toInt()), clock_->now());
    });
    picker_->setAccessibleName(localized("审批状态"));
    picker_->setSelection(int(state_.section()));
    connect(picker_, &TWSegmented::selectionChosen, this,
            [this](const QVariant& option) { selectSection(AIApprovalSection(option.toInt())); });
    layout->addWidget(picker_);

    listArea_ = new QVBoxLayout();
    listArea_->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(listArea_, 1);

    auto* load = new TWPillButton(localized("载入更早的审计记录"), {.role = TWPillRole::secondary, .compact = true},
                                  this);
    load->setObjectName(QStringLiteral("ai-approval-load-history"));
    load_ = load;
    connect(load, &QAbstractButton::clicked, this, [this] { loadOlderHistory(); });
    layout->addWidget(load, 0, Qt::AlignLeft);
    error_ = aiTextLabel(QString(), TextStyle::caption, {.color = TW::warning()}, this);
    layout->addWidget(error_);

    connect(clock_.get(), &AIApprovalClock::nowChanged, this, &AIApprovalCenter::rebuild);
    rebuild();
}

AIApprovalCenter::~AIApprovalCenter() = default;

void AIApprovalCenter::setRecords(QList<AIActionRecord> records, int historyCount)
{
    clock_->setRecords(std::vector<AIActionRecord>(records.begin(), records.end()));
    state_.setRecords(std::move(records), historyCount);
    rebuild();
}

void AIApprovalCenter::selectSection(AIApprovalSection section)
{
    state_.setSection(section);
    rebuild();
}

void AIApprovalCenter::loadOlderHistory()
{
    state_.loadOlderHistory();
    rebuild();
}

void AIApprovalCenter::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (event->spontaneous())
        return;
    // The clock reads the time as the panel comes on screen; the section
    // follows the records at that time.
    clock_->appeared();
    state_.selectInitialSection([this] { return clock_->now(); });
    rebuild();
}

void AIApprovalCenter::rebuild()
{
    const Date now = clock_->now();
    picker_->setOptions(picker_->options()); // the counts follow `now`
    picker_->setSelection(int(state_.section()));
    picker_->update();
    load_->setVisible(state_.showsLoadButton());
    error_->setText(state_.historyError().value_or(QString()));
    error_->setVisible(state_.historyError().has_value());

    const QList<AIActionRecord> shown = state_.shownRecords(now);
    if (shown.isEmpty()) {
        delete scroll_;
        column_ = nullptr;
        shownRows_.clear();
        delete empty_;
        empty_ = new ContentUnavailableView(state_.emptyTitle(), QStringLiteral("checkmark.shield"),
                                            localized("新的审批会显示在输入框上方，执行记录保留在这里。"), this);
        listArea_->addWidget(empty_);
        return;
    }
    delete empty_;
    if (!scroll_) {
        scroll_ = new QScrollArea(this);
        scroll_->setFrameShape(QFrame::NoFrame);
        scroll_->setWidgetResizable(true);
        scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll_->viewport()->setAutoFillBackground(false);
        list_ = new QWidget;
        list_->setAutoFillBackground(false);
        column_ = new QVBoxLayout(list_);
        column_->setContentsMargins(0, 0, 0, 0);
        column_->setSpacing(10);
        column_->addStretch(1);
        scroll_->setWidget(list_);
        listArea_->addWidget(scroll_);
    }

    // Rows whose record, section, status and conversation title are unchanged
    // stay as they are; the others are made anew; rows no longer shown go.
    std::map<QUuid, ShownRow> kept;
    QList<QWidget*> ordered;
    for (const AIActionRecord& record : shown) {
        const QUuid id = record.proposal.id;
        ShownRow wanted{record, state_.section(),
                        state_.section() == AIApprovalSection::pending ? QString()
                                                                       : AIApprovalCenterState::rowStatus(record, now),
                        sessionTitle_ ? sessionTitle_(record.proposal.sessionID) : QString(), nullptr};
        const auto old = shownRows_.find(id);
        if (old != shownRows_.end() && old->second.widget && old->second.record == wanted.record
            && old->second.section == wanted.section && old->second.status == wanted.status
            && old->second.sessionTitle == wanted.sessionTitle) {
            wanted.widget = old->second.widget;
            shownRows_.erase(old);
        } else {
            wanted.widget = makeRow(record, now);
        }
        if (!wanted.widget)
            continue;
        ordered.append(wanted.widget);
        kept.insert_or_assign(id, std::move(wanted));
    }
    for (auto& [id, row] : shownRows_)
        delete row.widget;
    shownRows_ = std::move(kept);
    for (int i = 0; i < ordered.size(); ++i)
        if (column_->indexOf(ordered[i]) != i) {
            column_->removeWidget(ordered[i]);
            column_->insertWidget(i, ordered[i]);
        }
}

QWidget* AIApprovalCenter::makeRow(const AIActionRecord& record, Date now)
{
    QWidget* parent = list_;
    const QString identifier = uuidText(record.proposal.id);
    if (state_.section() == AIApprovalSection::pending) {
        QWidget* card = approvalCard_ ? approvalCard_(record, parent) : nullptr;
        if (card)
            card->setObjectName(QStringLiteral("ai-pending-approval-") + identifier);
        return card;
    }
    auto* row = new RowSurface(parent);
    row->setObjectName(QStringLiteral("ai-approval-record-") + identifier);
    auto* rowLayout = new QVBoxLayout(row);
    rowLayout->setContentsMargins(12, 12, 12, 12);
    auto* label = new QWidget;
    auto* lines = new QVBoxLayout(label);
    lines->setContentsMargins(0, 4, 0, 4);
    lines->setSpacing(5);
    auto* first = new QHBoxLayout();
    first->addWidget(aiTextLabel(title(record.proposal.action), TextStyle::callout,
                                 {.weight = QFont::DemiBold, .wrap = false}));
    first->addStretch(1);
    first->addWidget(aiTextLabel(AIApprovalCenterState::rowStatus(record, now), TextStyle::caption,
                                 {.wrap = false, .color = TW::inkSecondary()}));
    lines->addLayout(first);
    lines->addWidget(aiTextLabel(AIApprovalCenterState::deviceName(record.proposal), TextStyle::callout,
                                 {.wrap = false}));
    auto* third = new QHBoxLayout();
    third->addWidget(aiTextLabel(sessionTitle_ ? sessionTitle_(record.proposal.sessionID) : QString(),
                                 TextStyle::caption, {.wrap = false, .color = TW::inkSecondary()}),
                     1);
    third->addWidget(aiTextLabel(createdText(record.proposal.createdAt), TextStyle::caption,
                                 {.wrap = false, .color = TW::inkSecondary()}));
    lines->addLayout(third);

    auto* content = new QWidget;
    auto* contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(0, 8, 0, 0);
    auto* section = new AIDisclosureSection(label, content, row);
    section->toggle()->setObjectName(QStringLiteral("ai-approval-record-toggle-") + identifier);
    const QUuid id = record.proposal.id;
    // The card is made when the row first opens.
    const auto fill = [this, record, content, contentLayout] {
        if (contentLayout->count() == 0 && approvalCard_)
            if (QWidget* card = approvalCard_(record, content))
                contentLayout->addWidget(card);
    };
    if (state_.isExpanded(id)) {
        fill();
        section->setExpanded(true);
    }
    connect(section, &AIDisclosureSection::toggledByUser, this, [this, id, fill](bool expanded) {
        state_.setExpanded(id, expanded);
        if (expanded)
            fill();
    });
    rowLayout->addWidget(section);
    return row;
}

QList<QWidget*> AIApprovalCenter::rows() const
{
    QList<QWidget*> shown;
    if (!list_ || !scroll_)
        return shown;
    for (int i = 0; column_ && i < column_->count(); ++i)
        if (QWidget* widget = column_->itemAt(i)->widget(); widget && widget->objectName().startsWith(u"ai-"))
            shown.append(widget);
    return shown;
}

QString AIApprovalCenter::emptyTitle() const
{
    return empty_ ? empty_->title() : QString();
}

QString AIApprovalCenter::errorText() const
{
    return error_->isVisible() || !error_->text().isEmpty() ? error_->text() : QString();
}

} // namespace tw
