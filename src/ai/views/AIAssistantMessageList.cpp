/*
 * Shows one conversation by turning the stored inputs into rows for a child list view, and decides
 * when that view moves to its end. Setters skip an equal value where the type can be compared,
 * store the new one and, where it shapes the rows, rebuild the whole row list. Scroll decisions
 * belong to the follow object in State: its calls return whether a scroll is due, and a true
 * result starts one shared timer that does the moving. Position and user-scroll signals from the
 * view feed the same object, whose state also decides whether the return button is visible.
 */
#include "ai/views/AIAssistantMessageList.h"

#include "ai/chat/AIBottomFollow.h"
#include "ai/chat/AIMessageListRows.h"
#include "ai/chat/AIReplyLinks.h"
#include "ai/views/AIMessageListView.h"
#include "design/ColorScheme.h"
#include "design/DesktopAppearance.h"
#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/Painting.h"
#include "foundation/AppLanguage.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTimer>
#include <QVariantAnimation>

#include <cmath>

namespace tw {

namespace {

// How long a scroll request waits: a burst of requests ends in one scroll.
constexpr int kScrollDelayMilliseconds = 16;
constexpr int kReturnAnimationMilliseconds = 180;

// "回到底部": a capsule over the list, shown while the list is reading.
class ReturnToBottomButton final : public QAbstractButton {
public:
    explicit ReturnToBottomButton(QWidget* parent) : QAbstractButton(parent)
    {
        setObjectName(QStringLiteral("ai-return-to-bottom"));
        setAccessibleName(localized("回到底部"));
        setToolTip(localized("返回最新消息并继续跟随回复"));
        setCursor(Qt::PointingHandCursor);
        // Reachable with the Tab key, while a mouse click leaves the keyboard focus where it was.
        setFocusPolicy(Qt::TabFocus);
    }

    // Shared by sizeHint and paintEvent, so the text is drawn in the font it was measured with.
    static QFont labelFont() { return TWFont::style(TextStyle::callout, QFont::Medium); }

    // The 12-point sides, 5-point gap and 7-point top and bottom surround symbol and text. With a
    // symbol of 16 and text 52 wide and 18 high, the sum is 97 by 32 and the result 98 by 33. The
    // extra point is there because toSize rounds to the nearest integer and could otherwise cut a
    // fraction off the text.
    QSize sizeHint() const override
    {
        const QFont font = labelFont();
        const QFontMetricsF metrics(font);
        const qreal symbol = SymbolImage::boxSide(font.pointSizeF());
        const qreal width = 12 + symbol + 5 + metrics.horizontalAdvance(localized("回到底部")) + 12;
        const qreal height = 7 + std::max(metrics.height(), symbol) + 7;
        return QSizeF(width, height).toSize() + QSize(1, 1);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const ColorScheme scheme = colorSchemeOf(this);
        const bool dark = scheme == ColorScheme::dark;
        // The same feedback as the design's pressable buttons: dimmed while held.
        painter.setOpacity(isDown() ? 0.82 : 1.0);
        const QRectF box = QRectF(rect());
        QPainterPath capsule;
        capsule.addRoundedRect(box, box.height() / 2, box.height() / 2);
        // The fill is slightly translucent (235 of 255), so rows passing under the button remain
        // faintly visible.
        painter.fillPath(capsule, dark ? QColor(40, 44, 54, 235) : QColor(255, 255, 255, 235));
        QColor separator = dark ? QColor(255, 255, 255, 40) : QColor(20, 30, 42, 40);
        separator.setAlphaF(separator.alphaF() * 0.5f * 2);
        strokeInsideCapsule(painter, box, 0.5, separator);
        const QFont font = labelFont();
        const qreal symbol = SymbolImage::boxSide(font.pointSizeF());
        const QColor ink = TW::ink().resolve(scheme);
        SymbolImage::paint(painter, QRectF(12, (box.height() - symbol) / 2, symbol, symbol), QStringLiteral("arrow.down"),
                           ink);
        painter.setFont(font);
        painter.setPen(ink);
        // The left inset repeats the sum in sizeHint (side, symbol, gap). Change both together, or
        // the text no longer fits the capsule.
        painter.drawText(box.adjusted(12 + symbol + 5, 0, -12, 0), Qt::AlignLeft | Qt::AlignVCenter,
                         localized("回到底部"));
    }
};

void copyPlainText(const QString& text)
{
    // One plain string replaces whatever the clipboard held.
    auto* data = new QMimeData;
    data->setText(text);
    // The clipboard takes ownership of the data object, so it must not be deleted here.
    QGuiApplication::clipboard()->setMimeData(data);
}

} // namespace

// The inputs as last set, plus the scroll state. Slot widgets, animation and dialog are held by
// QPointer because they can be destroyed elsewhere; the last two delete themselves when finished,
// which turns their pointers null.
struct AIAssistantMessageList::State {
    QString sessionKey;
    std::vector<LLMMessage> messages;
    bool isStreaming = false;
    std::map<QString, AIReplyModelBinding> replyModels;
    std::vector<AIOpsReadEvidence> evidence;
    std::function<QString(const AIAssetID&)> targetTitle;
    std::function<void(const AIAssetID&)> onOpenSource;
    std::optional<bool> reduceMotion;
    std::function<void(const QUrl&)> openURL;
    QPointer<QWidget> leading;
    QPointer<QWidget> footer;
    bool hasLeading = false;
    bool hasFooter = false;
    // Bubble width the present rows were built for. resizeEvent compares against it to tell
    // whether a resize needs new rows; -1 stands until the first build.
    double laidBubbleWidth = -1;

    AIBottomFollow follow;
    // The three input rules apply only to changes after the first showing.
    bool shown = false;
    // Single shot, and each start begins the wait again: requests at 0, 10 and 20 ms give one
    // scroll at about 36 ms.
    QTimer scrollTimer;
    QPointer<QVariantAnimation> returnAnimation;
    QPointer<QMessageBox> linkDialog;

    // An explicit setting wins over the desktop's, in both directions: a stored false keeps motion
    // on even when the desktop asks for less.
    bool reduceMotionNow() const
    {
        return reduceMotion.value_or(DesktopAppearance::reduceMotionEnabled());
    }
};

double AIAssistantMessageList::maximumBubbleWidth(double viewportWidth) { return messageListBubbleWidth(viewportWidth); }

AIAssistantMessageList::AIAssistantMessageList(QWidget* parent) : QWidget(parent), state_(std::make_unique<State>())
{
    view_ = new AIMessageListView(this);
    returnButton_ = new ReturnToBottomButton(this);
    returnButton_->hide();

    state_->scrollTimer.setSingleShot(true);
    state_->scrollTimer.setInterval(kScrollDelayMilliseconds);
    state_->scrollTimer.setTimerType(Qt::PreciseTimer);
    // Following is checked again when the timer fires, not only when it was started, because the
    // user may have begun to scroll during the wait.
    connect(&state_->scrollTimer, &QTimer::timeout, this, [this] {
        // The return button's eased move ends at the end by itself.
        if (!state_->follow.scrollsNow() || state_->returnAnimation)
            return;
        view_->scrollToEnd();
        Q_EMIT scrolledToBottom();
    });

    AIMessageListView::Hooks hooks;
    hooks.copyText = copyPlainText;
    hooks.openLink = [this](const QString& target) {
        const QUrl url = AIReplyLinks::parse(target);
        // At most one link dialog is open at a time; a second click on a link replaces the first
        // dialog.
        if (state_->linkDialog)
            state_->linkDialog->close();
        QMessageBox* box = nullptr;
        if (!AIReplyLinks::isOpenable(url)) {
            // Not a web address: never handed to the desktop.
            box = new QMessageBox(QMessageBox::Warning, localized("此链接未打开"),
                                  localized("回复中的链接只能打开 http 或 https 网页地址。"), QMessageBox::Ok, this);
            box->setInformativeText(target);
        } else {
            box = new QMessageBox(QMessageBox::Question, localized("打开链接？"),
                                  localized("将在浏览器中打开以下地址："), QMessageBox::Cancel, this);
            box->setInformativeText(AIReplyLinks::confirmationText(url));
            QPushButton* open = box->addButton(localized("打开"), QMessageBox::AcceptRole);
            // Cancel is the default, so pressing Enter by reflex does not open the address.
            box->setDefaultButton(qobject_cast<QPushButton*>(box->button(QMessageBox::Cancel)));
            // The address is captured by value because the dialog outlives this call. The opener
            // is looked up at the click, so one set while the dialog is open is used.
            connect(open, &QPushButton::clicked, this, [this, url] {
                if (state_->openURL)
                    state_->openURL(url);
                else
                    QDesktopServices::openUrl(url);
            });
        }
        box->setObjectName(QStringLiteral("ai-reply-link"));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setTextInteractionFlags(Qt::TextSelectableByMouse);
        // The address is the model's text: shown as written, never read as
        // markup (a label left to guess would draw tags and take links).
        box->setTextFormat(Qt::PlainText);
        // The informative text sits in a label of its own that exists only after
        // setInformativeText, so this loop has to stay below those calls.
        for (QLabel* label : box->findChildren<QLabel*>()) {
            label->setTextFormat(Qt::PlainText);
            label->setOpenExternalLinks(false);
        }
        state_->linkDialog = box;
        // open() returns at once and leaves the event loop running, so a streaming reply keeps
        // updating behind the dialog.
        box->open();
    };
    hooks.evidenceInputs = [this](const AIMessageListRow& row) {
        return AIMessageListEvidenceInputs{
            .evidence = row.evidence,
            .isUnassociatedHistory = row.isUnassociatedHistory,
            .targetTitle = state_->targetTitle,
            .onOpenSource = state_->onOpenSource,
            .onInspect = [self = QPointer<AIAssistantMessageList>(this)] {
                if (self)
                    self->stopFollowing();
            },
        };
    };
    hooks.stopFollowing = [this] { stopFollowing(); };
    hooks.anchorsAtEnd = [this] { return state_->follow.scrollsNow(); };
    view_->setHooks(std::move(hooks));

    // Fed by every move the view reports, whether it came from the user, the timer or the
    // animation.
    connect(view_, &AIMessageListView::positionChanged, this, [this](AIReadPosition position) {
        if (state_->follow.handlePosition(position))
            state_->scrollTimer.start();
        updateReturnButton();
    });
    connect(view_, &AIMessageListView::userScrollingChanged, this, [this](bool scrolling) {
        // A user who takes hold of the view ends the eased move; otherwise its next step would
        // pull the view away from them.
        if (scrolling && state_->returnAnimation)
            state_->returnAnimation->stop();
        if (state_->follow.setUserScrolling(scrolling))
            state_->scrollTimer.start();
        updateReturnButton();
    });
    connect(returnButton_, &QAbstractButton::clicked, this, [this] { returnToBottom(); });
    view_->setReduceMotion(state_->reduceMotionNow());
    // Without an appearance object there is nothing to listen to. The handler goes through
    // reduceMotionNow, so a desktop change does not override an explicit setting.
    if (DesktopAppearance* appearance = DesktopAppearance::current())
        connect(appearance, &DesktopAppearance::changed, this,
                [this] { view_->setReduceMotion(state_->reduceMotionNow()); });
    rebuildRows();
}

AIAssistantMessageList::~AIAssistantMessageList() = default;

void AIAssistantMessageList::returnToBottom()
{
    // Following is switched on before anything moves, so the button hides at once rather than at
    // the end of the animation.
    const bool requested = state_->follow.returnToBottom();
    updateReturnButton();
    if (state_->returnAnimation)
        state_->returnAnimation->stop();
    QScrollBar* bar = view_->verticalScrollBar();
    if (state_->reduceMotionNow()) {
        view_->scrollToEnd();
    } else {
        // Eased over 0.18 s towards the end as it stands at each step (the
        // content may grow meanwhile).
        auto* animation = new QVariantAnimation(this);
        animation->setStartValue(0.0);
        animation->setEndValue(1.0);
        animation->setDuration(kReturnAnimationMilliseconds);
        animation->setEasingCurve(QEasingCurve::InOutQuad);
        const int start = bar->value();
        // The end is read at each step, the start only once. From 200 towards 1000 the halfway
        // value is 600; if the maximum has grown to 1200 by then, it is 700. The last step, with t
        // at 1, lands on the maximum of that moment.
        connect(animation, &QVariantAnimation::valueChanged, this, [bar, start](const QVariant& value) {
            const double t = value.toDouble();
            bar->setValue(int(std::lround(start + (bar->maximum() - start) * t)));
        });
        // While this pointer is set, the scroll timer does nothing. It turns null when the stopped
        // animation is deleted, and timed scrolls work again.
        state_->returnAnimation = animation;
        animation->start(QAbstractAnimation::DeleteWhenStopped);
    }
    // With reduced motion this brings a second move to the end and the scrolledToBottom signal. In
    // the eased case the 16 ms timer normally fires within the 180 ms animation and is ignored.
    if (requested)
        state_->scrollTimer.start();
}

void AIAssistantMessageList::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Set at the first showing and not cleared on hiding, so later changes count as new output
    // even while the list is hidden.
    state_->shown = true;
}

// Rows are not rebuilt, since the key is no input to them; the new conversation's content arrives
// through the other setters. An eased move still running belongs to the old conversation and is
// stopped.
void AIAssistantMessageList::setSessionKey(const QString& key)
{
    if (key == state_->sessionKey)
        return;
    state_->sessionKey = key;
    if (state_->returnAnimation)
        state_->returnAnimation->stop();
    if (state_->follow.sessionChanged())
        state_->scrollTimer.start();
    updateReturnButton();
}

void AIAssistantMessageList::setMessages(std::vector<LLMMessage> messages)
{
    if (messages == state_->messages)
        return;
    // Taken before the old messages are replaced below, as the comparison afterwards needs both
    // texts.
    const QString lastBefore = state_->messages.empty() ? QString() : state_->messages.back().text;
    const bool hadLast = !state_->messages.empty();
    state_->messages = std::move(messages);
    const QString lastNow = state_->messages.empty() ? QString() : state_->messages.back().text;
    rebuildRows();
    // Only the last message's text counts, so an edit further up rebuilds rows without a scroll
    // request. The emptiness test catches what the texts cannot show: going from no messages to
    // one with empty text compares "" with "".
    const bool lastTextChanged = hadLast != !state_->messages.empty() || lastBefore != lastNow;
    // The order of the tests matters: outputChanged is called only for a shown list whose last
    // text changed, so the follow object hears of no other change.
    if (state_->shown && lastTextChanged && state_->follow.outputChanged())
        state_->scrollTimer.start();
}

void AIAssistantMessageList::setStreaming(bool streaming)
{
    if (streaming == state_->isStreaming)
        return;
    state_->isStreaming = streaming;
    rebuildRows();
    if (state_->shown && state_->follow.outputChanged())
        state_->scrollTimer.start();
}

void AIAssistantMessageList::setReplyModels(std::map<QString, AIReplyModelBinding> replyModels)
{
    if (replyModels == state_->replyModels)
        return;
    state_->replyModels = std::move(replyModels);
    rebuildRows();
}

// Unlike setMessages and setStreaming, this does not report new output to the follow object, so
// records alone start no scroll here.
void AIAssistantMessageList::setEvidence(std::vector<AIOpsReadEvidence> evidence)
{
    if (evidence == state_->evidence)
        return;
    state_->evidence = std::move(evidence);
    rebuildRows();
}

// Stored without a comparison, which std::function does not offer, and without a rebuild. The
// evidenceInputs hook reads it whenever the view asks for a group's inputs.
void AIAssistantMessageList::setTargetTitle(std::function<QString(const AIAssetID&)> targetTitle)
{
    state_->targetTitle = std::move(targetTitle);
}

void AIAssistantMessageList::setOnOpenSource(std::function<void(const AIAssetID&)> onOpenSource)
{
    state_->onOpenSource = std::move(onOpenSource);
}

void AIAssistantMessageList::setLeading(QWidget* leading)
{
    if (leading == state_->leading)
        return;
    state_->leading = leading;
    state_->hasLeading = leading != nullptr;
    // The view takes both slots in one call, so the other one is passed along unchanged. It gets
    // the widgets before the rebuild, so they are in place when the row list mentions them.
    view_->setSlotWidgets(state_->leading, state_->footer);
    rebuildRows();
}

void AIAssistantMessageList::setFooter(QWidget* footer)
{
    if (footer == state_->footer)
        return;
    state_->footer = footer;
    state_->hasFooter = footer != nullptr;
    view_->setSlotWidgets(state_->leading, state_->footer);
    rebuildRows();
}

void AIAssistantMessageList::setReduceMotion(std::optional<bool> reduceMotion)
{
    state_->reduceMotion = reduceMotion;
    view_->setReduceMotion(state_->reduceMotionNow());
}

void AIAssistantMessageList::setEvidenceRowFactory(AIMessageListEvidenceRowFactory factory)
{
    view_->setEvidenceRowFactory(factory);
}

void AIAssistantMessageList::setOpenURL(std::function<void(const QUrl&)> openURL) { state_->openURL = std::move(openURL); }

const QString& AIAssistantMessageList::sessionKey() const { return state_->sessionKey; }
const std::vector<LLMMessage>& AIAssistantMessageList::messages() const { return state_->messages; }
bool AIAssistantMessageList::isStreaming() const { return state_->isStreaming; }
bool AIAssistantMessageList::followsBottom() const { return state_->follow.followsBottom(); }
QAbstractButton* AIAssistantMessageList::returnToBottomButton() const { return returnButton_; }
AIMessageListView* AIAssistantMessageList::listView() const { return view_; }

void AIAssistantMessageList::stopFollowing()
{
    state_->follow.stopFollowing();
    updateReturnButton();
}

// Builds the complete row list from copies of the inputs each time. It needs view_ for the
// viewport width, so the constructor calls it only after creating the view.
void AIAssistantMessageList::rebuildRows()
{
    AIMessageListInputs inputs;
    inputs.messages = state_->messages;
    inputs.isStreaming = state_->isStreaming;
    inputs.replyModels = state_->replyModels;
    inputs.evidence = state_->evidence;
    inputs.hasLeading = state_->hasLeading;
    inputs.hasFooter = state_->hasFooter;
    const double bubble = maximumBubbleWidth(view_->viewport()->width());
    state_->laidBubbleWidth = bubble;
    view_->model().setRows(makeMessageListRows(inputs, bubble));
}

void AIAssistantMessageList::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // No layout manages the children, so the view is sized by hand, and first: the overlay
    // position and the bubble width both depend on its geometry.
    view_->setGeometry(rect());
    layoutOverlay();
    if (maximumBubbleWidth(view_->viewport()->width()) != state_->laidBubbleWidth)
        rebuildRows();
}

void AIAssistantMessageList::layoutOverlay()
{
    const QSize hint = returnButton_->sizeHint();
    // The visible area: the list less a shown scroll bar.
    QRect area = view_->geometry();
    if (view_->verticalScrollBar()->isVisibleTo(view_))
        area.setRight(area.right() - view_->verticalScrollBar()->width());
    // QRect's bottom() is the last row inside, hence the + 1. For an area from 0 with height 400
    // and a button 30 high, the top is 399 + 1 - 6 - 30 = 364, leaving 6 points below.
    returnButton_->setGeometry(area.left() + (area.width() - hint.width()) / 2, area.bottom() + 1 - 6 - hint.height(),
                               hint.width(), hint.height());
}

void AIAssistantMessageList::updateReturnButton()
{
    const bool reading = !state_->follow.followsBottom();
    // isVisibleTo ignores whether the list itself is shown, so the comparison also holds before
    // the first showing. The button is placed again before it appears, as a scroll bar may have
    // come or gone since the last resize.
    if (returnButton_->isVisibleTo(this) != reading) {
        if (reading)
            layoutOverlay();
        returnButton_->setVisible(reading);
        if (reading)
            returnButton_->raise();
    }
}

} // namespace tw
