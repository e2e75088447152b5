/*
 * Shows the first open action by building a small widget tree from scratch each time the records,
 * the conversation or the clock's time change. setRecords and the clock's nowChanged signal both
 * end in rebuild, which derives a fresh presentation and replaces everything under body_. What has
 * to outlive a rebuild sits outside that tree: state_ remembers which proposal is expanded, keyed
 * by its id. The full card comes from the approvalCard_ callback and is made only when its
 * disclosure is open.
 */
#include "ai/views/AIInlineApprovalReminder.h"

#include "ai/approvals/AIActionApprovalCardModel.h"
#include "ai/actions/AIApprovalClock.h"
#include "ai/views/AIActionApprovalCard.h"
#include "ai/views/AIApprovalViewParts.h"
#include "design/TW.h"
#include "design/views/TWSymbolLabel.h"
#include "design/views/TWTextControls.h"
#include "foundation/AppLanguage.h"
#include "foundation/VisibleText.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace tw {

namespace {

// A borderless caption-size text button.
class LinkButton : public QPushButton {
public:
    LinkButton(const QString& title, QWidget* parent) : QPushButton(title, parent)
    {
        setFlat(true);
        setCursor(Qt::PointingHandCursor);
        setFont(TWFont::style(TextStyle::caption));
        setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; }"));
    }
};

} // namespace

AIInlineApprovalReminder::AIInlineApprovalReminder(ApprovalCard approvalCard, std::function<void()> onOpenCenter,
                                                   const AIApprovalTimeSources& sources, QWidget* parent)
    : QWidget(parent), approvalCard_(std::move(approvalCard)), onOpenCenter_(std::move(onOpenCenter)),
      clock_(std::make_unique<AIApprovalClock>(std::vector<AIActionRecord>{}, makeApprovalTimeSource(sources))),
      surface_(new AICardSurface(12, 10, 6, this))
{
    setObjectName(QStringLiteral("ai-inline-approval"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(surface_);
    // Time alone can change what is shown, so a tick takes the same path as new records. The
    // direct call after it sets the first state, with a clock that still holds no records.
    connect(clock_.get(), &AIApprovalClock::nowChanged, this, &AIInlineApprovalReminder::rebuild);
    rebuild();
}

AIInlineApprovalReminder::~AIInlineApprovalReminder() = default;

void AIInlineApprovalReminder::setRecords(QList<AIActionRecord> records, std::optional<QUuid> sessionID)
{
    // Set before the clock gets its records, so that a rebuild triggered from inside that call
    // already filters by the new conversation.
    sessionID_ = sessionID;
    clock_->setRecords(std::vector<AIActionRecord>(records.begin(), records.end()));
    rebuild();
}

QString AIInlineApprovalReminder::summaryText() const
{
    return presentation_.summaryText();
}

void AIInlineApprovalReminder::rebuild()
{
    // Read once, so that the choice of records, the symbol and the status label are all judged at
    // the same instant.
    const Date now = clock_->now();
    presentation_ = AIInlineApprovalPresentation::make(
        QList<AIActionRecord>(clock_->records().begin(), clock_->records().end()), sessionID_, now);
    state_.show(presentation_);
    // Deleting null is harmless, and the QPointer clears itself, so the early return below leaves
    // no stale body_ behind.
    delete body_;
    center_ = nullptr;
    disclosure_ = nullptr;
    setVisible(!presentation_.records.isEmpty());
    if (presentation_.records.isEmpty())
        return;
    // A reference into presentation_, good only until the next rebuild replaces it.
    const AIActionRecord& first = presentation_.records.first();
    const AIActionProposal& proposal = first.proposal;

    body_ = new QWidget(surface_);
    auto* column = new QVBoxLayout(body_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    surface_->contentLayout()->addWidget(body_);

    auto* header = new QHBoxLayout();
    header->setSpacing(8);
    header->addWidget(aiTextLabel(presentation_.summaryText(), TextStyle::caption,
                                  {.weight = QFont::Medium, .wrap = false, .color = TW::inkSecondary()}, body_));
    header->addStretch(1);
    header->addSpacing(8);
    auto* center = new LinkButton(localized("查看全部"), body_);
    center->setObjectName(QStringLiteral("ai-inline-approval-center"));
    // With no callback given, a click does nothing.
    connect(center, &QAbstractButton::clicked, this, [this] {
        if (onOpenCenter_)
            onOpenCenter_();
    });
    center_ = center;
    header->addWidget(center);
    column->addLayout(header);

    auto* label = new QWidget;
    auto* lines = new QVBoxLayout(label);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(3);
    auto* titleRow = new QHBoxLayout();
    titleRow->setSpacing(8);
    titleRow->addWidget(new TWSymbolLabel(AIActionApprovalCardModel::make(first, false, false, now).symbol,
                                          title(proposal.action), TWFont::style(TextStyle::callout, QFont::Medium),
                                          TW::ink()));
    titleRow->addStretch(1);
    titleRow->addSpacing(4);
    titleRow->addWidget(aiTextLabel(approvalStatus(first, now).label, TextStyle::caption,
                                    {.wrap = false, .color = TW::inkSecondary()}));
    lines->addLayout(titleRow);
    auto* target = new TWElidedLabel(AIInlineApprovalPresentation::targetLine(proposal), Qt::ElideMiddle);
    target->setFont(TWFont::style(TextStyle::caption));
    // The line itself may lose its middle to elision, so the tooltip gives the device name and,
    // below it, the target's stable ID.
    target->setToolTip(AIActionApprovalCardModel::shownDeviceName(proposal) + QLatin1Char('\n') +
                       visibleText(proposal.target.stableID(), {.markLineFeeds = true}));
    lines->addWidget(target);
    auto* impact = new TWElidedLabel(AIInlineApprovalPresentation::impactLine(proposal), Qt::ElideRight);
    impact->setFont(TWFont::style(TextStyle::caption));
    impact->setToolTip(AIInlineApprovalPresentation::impactOf(proposal));
    lines->addWidget(impact);

    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("ai-inline-approval-details"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    // A taller card scrolls inside this height. The vertical bar is always shown, so the card's
    // width stays the same whether or not it needs to scroll.
    scroll->setMaximumHeight(220);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    auto* holder = new QWidget;
    auto* holderLayout = new QVBoxLayout(holder);
    holderLayout->setContentsMargins(0, 6, 0, 0);
    scroll->setWidget(holder);

    auto* disclosure = new AIDisclosureSection(label, scroll, body_);
    disclosure->toggle()->setObjectName(QStringLiteral("ai-inline-approval-toggle"));
    disclosure->toggle()->setToolTip(localized("展开核对精确目标、完整命令、影响和证据后处理"));
    const QUuid id = proposal.id;
    // Copies the record itself, not the reference, because a later toggle runs long after this
    // function returns. The count check keeps a second expansion from adding a second card; if the
    // callback returned null, the holder is still empty and the next expansion asks again.
    const auto fill = [this, first, holder, holderLayout] {
        if (holderLayout->count() == 0 && approvalCard_)
            if (QWidget* card = approvalCard_(first, holder))
                holderLayout->addWidget(card);
    };
    // An expansion remembered from before the rebuild is restored here, with the card in place
    // before the section opens.
    if (state_.isExpanded(id)) {
        fill();
        disclosure->setExpanded(true);
    }
    // Connected after the restore above, so restoring cannot run this handler. The state is stored
    // under the proposal's id, which the next rebuild looks up.
    connect(disclosure, &AIDisclosureSection::toggledByUser, this, [this, id, fill](bool expanded) {
        state_.setExpanded(id, expanded);
        if (expanded)
            fill();
    });
    disclosure_ = disclosure;
    column->addWidget(disclosure);
}

} // namespace tw
