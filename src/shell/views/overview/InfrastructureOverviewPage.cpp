/*
 * Shows a scrolling page of five stacked sections: hero, strip, feeds, PVE cards and Linux cards.
 * setInput() stores the input, derives the presentation and the layout shape from it, and runs
 * rebuild(). Each section sits in a slot that is made anew when its structure changes and
 * otherwise takes new values in place. A resize remakes the top three sections, but only when the
 * shape differs. The first showing can reveal the sections one by one, driven by paint events and
 * a timer. Clicks leave the page as signals.
 */
#include "shell/views/overview/InfrastructureOverviewPage.h"

#include "design/SymbolImage.h"
#include "design/TWFont.h"
#include "design/views/DesktopChrome.h"
#include "design/views/PopoverPlacement.h"
#include "design/views/SheetControls.h"
#include "design/views/TWArcGauge.h"
#include "design/views/TWRing.h"
#include "design/views/TWTextControls.h"
#include "foundation/AppLanguage.h"
#include "shell/overview/OverviewLabels.h"
#include "shell/views/overview/OverviewComponents.h"
#include "shell/views/overview/OverviewSummaryCards.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTimeZone>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>
#include <cmath>

namespace tw {

namespace {

using Feeds = InfrastructureOverviewFeeds;

// Puts widgets in a row, where a null entry stands for a stretch: {a, nullptr, b} pushes a and b
// to opposite ends. The layout makes the new host their parent, so deleting the host deletes them.
QWidget* hbox(std::initializer_list<QWidget*> widgets, int spacing, Qt::Alignment alignment = Qt::AlignVCenter)
{
    auto* host = new QWidget;
    auto* row = new QHBoxLayout(host);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(spacing);
    for (QWidget* widget : widgets) {
        if (widget)
            row->addWidget(widget, 0, alignment);
        else
            row->addStretch(1);
    }
    return host;
}

// The time of day of the latest successful read, in the locale's long time
// form without a zone.
QString timeOfDay(Date at)
{
    const QLocale locale;
    QString format = locale.timeFormat(QLocale::LongFormat);
    // Long formats may name the zone with a run of t, which is removed with the space before it:
    // "HH:mm:ss tttt" becomes "HH:mm:ss". A bare QTime has no zone to show there.
    format.remove(QRegularExpression(QStringLiteral("\\s*t+")));
    // Trimming covers formats where the zone comes first and would leave a leading space.
    return locale.toString(at.toDateTime().toLocalTime().time(), format.trimmed());
}

// The information button of the hero: a symbol in a 24-point square.
class ScopeButton : public OverviewButton {
public:
    ScopeButton()
    {
        setFixedSize(24, 24);
        // The button takes no keyboard focus, so clicking it does not move the focus away from
        // where it was.
        setFocusPolicy(Qt::NoFocus);
        setToolTip(localized("统计范围与数据说明"));
        setAccessibleName(localized("统计范围与数据说明"));
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        SymbolImage::paint(painter, QRectF(4, 4, 16, 16), QStringLiteral("info.circle"), color(TW::inkTertiaryOnDark()));
    }
};

} // namespace

// One hero meter: title and value, tick meter, caption.
QWidget* InfrastructureOverviewPage::heroMeter(const QString& title, TW::Metric metric, HeroMeter& parts)
{
    auto* host = new QWidget;
    auto* column = new QVBoxLayout(host);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    // The record keeps plain pointers into the widget tree. They are good until the hero is
    // replaced, and makeHero() clears the record before it fills it again. The title is kept as
    // text because set() repeats it in the accessible name.
    parts.host = host;
    parts.title = title;
    parts.value = new StyledLabel(QString(), TWFont::style(TextStyle::title3, QFont::DemiBold, FontDesign::monospaced),
                                  TW::inkOnDark());
    parts.value->setObjectName(QStringLiteral("meterValue"));
    column->addWidget(
        hbox({new StyledLabel(title, TWFont::style(TextStyle::caption, QFont::Medium), TW::inkSecondaryOnDark()),
              nullptr, parts.value},
             0, Qt::AlignBottom));
    // The meter starts without a value, and the labels beside it start empty; updateHero() fills
    // them in straight after the hero is made.
    parts.meter = new TWTickMeter(std::nullopt, metric, 14, 2, 2.5, {true});
    parts.meter->setFixedHeight(14);
    column->addWidget(parts.meter);
    parts.caption = new StyledLabel(QString(), TWFont::style(TextStyle::caption2, QFont::Medium, FontDesign::monospaced),
                                    TW::inkTertiaryOnDark());
    parts.caption->setObjectName(QStringLiteral("meterCaption"));
    column->addWidget(parts.caption);
    return host;
}

namespace {

QWidget* section(DesktopSectionHeader* header, QWidget* content)
{
    auto* host = new QWidget;
    auto* column = new QVBoxLayout(host);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addWidget(header);
    column->addWidget(content);
    return host;
}

} // namespace

InfrastructureOverviewPage::InfrastructureOverviewPage(QWidget* parent) : TWCanvas(parent)
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    // The content follows the viewport's width, so the page reflows instead of scrolling sideways.
    // The horizontal bar is off for the same reason.
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    makeTransparent(scroll_);
    scroll_->viewport()->setAutoFillBackground(false);
    content_ = new OverviewShadowHost;
    content_->setAutoFillBackground(false);
    column_ = new QVBoxLayout(content_);
    column_->setContentsMargins(22, 20, 22, 20);
    column_->setSpacing(16);
    // This stretch stays the last item and takes up the spare height. rebuildCards() relies on it
    // when it inserts sections at count() - 1.
    column_->addStretch(1);
    scroll_->setWidget(content_);
    outer->addWidget(scroll_);
    setAccessibleName(localized("概览"));
    revealTimer_.setSingleShot(true);
    connect(&revealTimer_, &QTimer::timeout, this, &InfrastructureOverviewPage::revealNext);
    // Builds all sections from an empty input. After this the hero, the strip and the section
    // headers exist, and later code uses them without checking for null.
    setInput({});
}

InfrastructureOverviewPage::~InfrastructureOverviewPage()
{
    // The note is created without a parent, so the page deletes it itself. Deleting a null pointer
    // does nothing, which covers a note that was never opened.
    delete scopeNote_;
}

InfrastructureOverviewLayoutMetrics InfrastructureOverviewPage::layoutMetrics() const
{
    return InfrastructureOverviewLayoutMetrics::make(width());
}

InfrastructureOverviewPage::Shape InfrastructureOverviewPage::shapeFor(double width) const
{
    // The shape is the part of the layout that changes in jumps: hero in one row or two, wide or
    // not, and the number of PVE columns. It reads the card count from input_, so the input has to
    // be in place first.
    const auto metrics = InfrastructureOverviewLayoutMetrics::make(width);
    return {metrics.contentWidth >= heroOneRowWidth, metrics.isWide(),
            metrics.pveColumnCount(int(input_.snapshot.pveCards.size()))};
}

void InfrastructureOverviewPage::setInput(InfrastructureOverviewPageInput input)
{
    // The order matters: the presentation and the shape are both derived from input_, and
    // rebuild() reads all three.
    input_ = std::move(input);
    presentation_ = InfrastructureOverviewPresentationModel::make(input_.snapshot, input_.activities);
    shape_ = shapeFor(width());
    rebuild();
}

void InfrastructureOverviewPage::resizeEvent(QResizeEvent* event)
{
    TWCanvas::resizeEvent(event);
    const Shape shape = shapeFor(width());
    // The activity panel's width changes with every width, not just with the shape, so it is set
    // before the early return below.
    if (activityPanel_ && feedsSideBySide_)
        activityPanel_->setFixedWidth(int(std::round(layoutMetrics().recentActivityWidth())));
    if (shape == shape_)
        return;
    // Stored before rebuilding, because the functions that make the sections read shape_ and not
    // the width.
    shape_ = shape;
    // Forced, as the hero, strip and feeds are each arranged for one shape. The card grids stay:
    // the PVE grid just gets its new column count, and the Linux grid has no fixed one.
    rebuildTop(true);
    if (pveGrid_)
        pveGrid_->setFixedColumns(shape_.pveColumns);
    // The rebuild has put fresh, visible widgets into the slots. If the page is still being
    // revealed, those whose turn has not come must be hidden again.
    holdUnrevealed();
}

void InfrastructureOverviewPage::setRevealsInSteps(bool steps)
{
    stepsOnShow_ = steps;
    // Turning the steps off in the middle of a reveal shows the remaining sections at once.
    if (!steps)
        revealAll();
}

QList<QWidget*> InfrastructureOverviewPage::sections() const
{
    // This is the order on the page and also the order of revealing, and revealed_ is an index
    // into it. A section that has not been made is null here, and callers skip it.
    return {heroSlot_, stripSlot_, feedsSlot_, pveSection_, linuxSection_};
}

void InfrastructureOverviewPage::showEvent(QShowEvent* event)
{
    TWCanvas::showEvent(event);
    if (!stepsOnShow_)
        return;
    // Once: later showings find the sections made and painted before.
    stepsOnShow_ = false;
    // Starts over with all the sections hidden. The paint of the bare page then starts the timer
    // that brings in the first one.
    revealed_ = 0;
    holdUnrevealed();
}

void InfrastructureOverviewPage::hideEvent(QHideEvent* event)
{
    // A page hidden halfway through a reveal finishes it now, so that its next showing is complete
    // and no timer goes on working for it.
    revealAll();
    TWCanvas::hideEvent(event);
}

void InfrastructureOverviewPage::paintEvent(QPaintEvent* event)
{
    TWCanvas::paintEvent(event);
    // The backdrop or the last section revealed is painted: the next one
    // on the next turn.
    if (isRevealing())
        revealTimer_.start(0);
}

void InfrastructureOverviewPage::holdUnrevealed()
{
    // With revealed_ at 2, the hero and strip stay and the feeds and both card sections are
    // hidden. Once it has reached the end the loop has nothing to do, so this can be called after
    // any rebuild.
    const QList<QWidget*> all = sections();
    for (int i = revealed_; i < all.size(); ++i) {
        QWidget* section = all[i];
        if (!section)
            continue;
        // Hidden in the place it will show in: the page's height and its
        // scroll bar are those of the whole page from the first frame.
        QSizePolicy policy = section->sizePolicy();
        // Without this the layout would close the gap of a hidden section, and the sections would
        // jump as they appear.
        policy.setRetainSizeWhenHidden(true);
        section->setSizePolicy(policy);
        section->hide();
    }
}

void InfrastructureOverviewPage::revealNext()
{
    if (!isRevealing())
        return;
    // value() gives null for an index out of range as well as for an unmade section. Either way
    // the step is counted and the reveal moves on.
    QWidget* section = sections().value(revealed_);
    ++revealed_;
    if (section)
        section->show();
    // Should no paint follow (a section out of view), the next comes anyway.
    if (isRevealing())
        revealTimer_.start(30);
}

void InfrastructureOverviewPage::revealAll()
{
    // Stopped first, so that no pending step runs after everything is shown.
    revealTimer_.stop();
    if (!isRevealing())
        return;
    const QList<QWidget*> all = sections();
    for (int i = revealed_; i < all.size(); ++i) {
        if (all[i])
            all[i]->show();
    }
    // Marks the reveal as finished; from here on holdUnrevealed() hides nothing.
    revealed_ = sectionCount;
}

QString InfrastructureOverviewPage::headlineTitle() const
{
    return headlineTitle_;
}

QString InfrastructureOverviewPage::reachableText() const
{
    return reachableText_;
}

void InfrastructureOverviewPage::rebuild()
{
    // The top comes first because its slots go in at fixed places from 0 to 2 and the card
    // sections follow them. Hiding comes last, as it has to reach the widgets just made.
    rebuildTop(false);
    rebuildCards();
    holdUnrevealed();
}

namespace {

QString optionalText(const std::optional<std::int64_t>& value)
{
    // A dash keeps a missing value apart from 0, so that going from unknown to 0 changes the key.
    return value ? QString::number(*value) : QStringLiteral("-");
}

} // namespace

// What each part of the top shows, as text: a part is made anew only when
// its key changed (or the layout did), so that a change of one server does
// not rebuild feeds and strip that look the same.
QString InfrastructureOverviewPage::heroKey() const
{
    // Everything updateHero() reads from the input has to appear in this key. A value shown there
    // but left out here would go stale, because an equal key skips the update.
    const auto& counts = input_.snapshot.counts;
    const auto& observation = presentation_.observation;
    const auto latest = latestSuccessAt(input_.snapshot);
    // The fields are joined with a separator character so that neighbours can't run together: "1"
    // and "23" would otherwise equal "12" and "3". The time of the last success is rounded to
    // whole seconds.
    return QStringList{observation.title,
                       observation.message,
                       QString::number(observation.needsAttention),
                       counts.reachableSourceCount ? QString::number(*counts.reachableSourceCount) : QString(),
                       QString::number(counts.configuredPVEClusters + counts.configuredLinuxServers),
                       QString::number(input_.isRefreshing),
                       latest ? QString::number(latest->referenceSeconds(), 'f', 0) : QString(),
                       counts.aggregateCPUUsage ? QString::number(*counts.aggregateCPUUsage, 'g', 12) : QString(),
                       optionalText(counts.aggregateMemoryUsed),
                       optionalText(counts.aggregateMemoryTotal),
                       optionalText(counts.runningPVEInstanceCount),
                       optionalText(counts.pveInstanceCount)}
        .join(QChar(0x1f));
}

void InfrastructureOverviewPage::replaceSlot(QWidget*& slot, QWidget* fresh, int index)
{
    // The index counts only the first time; later the new widget takes the old one's place in the
    // column. The old widget is deleted with all its children, so pointers into it must not be
    // used afterwards. The slot is passed by reference and ends up at the new widget.
    if (slot) {
        column_->replaceWidget(slot, fresh);
        delete slot;
    } else {
        column_->insertWidget(index, fresh);
    }
    slot = fresh;
}

void InfrastructureOverviewPage::rebuildTop(bool force)
{
    // The hero is made once per layout and then updated in place, so that
    // its gauge and figures move rather than appear anew.
    const QString hero = heroKey();
    if (force || !heroSlot_ || heroOneRow_ != shape_.heroOneRow) {
        // The note is placed against the hero's button, which is about to be deleted with the old
        // hero, so it is closed first.
        if (scopeNote_)
            scopeNote_->close();
        replaceSlot(heroSlot_, makeHero(), 0);
        // The new hero's labels are still empty, so it must be filled even if the figures are the
        // same. A real key contains separators and never equals the cleared one.
        heroKey_.clear();
    }
    // Setting equal values still repaints the hero's gauge and meters.
    if (hero != heroKey_) {
        heroKey_ = hero;
        updateHero();
    }
    // The strip's cells carry their whole content.
    const QList<FleetStripCell::Model> models = stripModels();
    QStringList stripTexts;
    for (const FleetStripCell::Model& model : models)
        stripTexts << model.title << model.value << model.detail << QString::number(model.valueTint.has_value());
    const QString stripKey = stripTexts.join(QChar(0x1f));
    // New cells are needed for another column count or another number of models. Otherwise the
    // cells stay and take new models below.
    if (force || !stripSlot_ || stripWide_ != shape_.wide || stripCells_.size() != models.size()) {
        stripKey_ = stripKey;
        stripWide_ = shape_.wide;
        replaceSlot(stripSlot_, makeStrip(models), 1);
    } else if (stripKey != stripKey_) {
        // New figures in the same cells: no new widgets, no new layout.
        stripKey_ = stripKey;
        for (int i = 0; i < models.size(); ++i)
            stripCells_[i]->setModel(models[i]);
    }
    // The feeds are made once per layout and take their rows in place.
    const QString feeds = QString::number(presentation_.offersAddServer()) + QString::number(shape_.wide);
    if (force || feeds != feedsKey_ || !feedsSlot_) {
        feedsKey_ = feeds;
        // These point into the slot that is about to be deleted. Clearing them first leaves just
        // the ones set by the function that makes the new content.
        attentionPanel_ = nullptr;
        activityPanel_ = nullptr;
        inlineState_ = nullptr;
        replaceSlot(feedsSlot_, presentation_.offersAddServer() ? makeInlineAdd() : makeFeeds(), 2);
    }
    // A null panel means that the invitation to add a server is in the slot and there are no feeds
    // to fill.
    if (attentionPanel_)
        updateFeeds();
}

QWidget* InfrastructureOverviewPage::makeHero()
{
    // Drops the pointers to the old hero, which itself lives on until replaceSlot() deletes it.
    hero_ = {};
    auto* hero = new TWHeroSurface(26, TW::color(TW::Metric::cpu));
    hero->setShadowsPaintedBelow(true);
    hero->setObjectName(QStringLiteral("overviewHero"));
    hero_.surface = hero;
    auto* body = new QWidget;

    // Headline column.
    auto* headline = new QWidget;
    // In one row the headline may not shrink below 320 beside the gauge and meters. When stacked
    // it has the whole width and needs no minimum.
    headline->setMinimumWidth(shape_.heroOneRow ? 320 : 0);
    auto* lines = new QVBoxLayout(headline);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(12);
    hero_.pill = new TWStatusPill(QString(), TW::positive(), {true, true});
    hero_.pill->setObjectName(QStringLiteral("headlinePill"));
    lines->addWidget(
        hbox({new TWEyebrow(localized("全局健康"), {std::nullopt, std::nullopt, true}), hero_.pill, nullptr}, 10));
    hero_.reachable = new TWValueText(QString(), 46, QFont::DemiBold, {std::nullopt, true, std::nullopt});
    hero_.sources = new StyledLabel(QString(), TWFont::system(17, QFont::Medium), TW::inkTertiaryOnDark());
    lines->addWidget(hbox({hero_.reachable, hero_.sources, nullptr}, 8, Qt::AlignBottom));
    hero_.message = new StyledLabel(QString(), TextStyle::callout, TW::inkSecondaryOnDark());
    hero_.message->setObjectName(QStringLiteral("headlineMessage"));
    hero_.message->setWordWrap(true);
    // Limits the wrapped message to two lines, with 2 pixels to spare: a line spacing of 19.2
    // gives 39 + 2 = 41. Longer text does not make the hero taller.
    hero_.message->setMaximumHeight(int(std::ceil(QFontMetricsF(hero_.message->font()).lineSpacing() * 2)) + 2);
    lines->addWidget(hero_.message);

    refreshButton_ = new TWPillButton(localized("刷新全部"), {TWPillRole::onDark, true, QStringLiteral("arrow.clockwise")});
    refreshButton_->setToolTip(localized("刷新全部基础设施状态"));
    connect(refreshButton_, &QAbstractButton::clicked, this, &InfrastructureOverviewPage::refreshRequested);
    hero_.updated = new StyledLabel(QString(), TWFont::style(TextStyle::caption, QFont::Normal, FontDesign::monospaced),
                                    TW::inkTertiaryOnDark());
    hero_.updated->setObjectName(QStringLiteral("updatedAt"));
    auto* scope = new ScopeButton;
    // Kept because toggleScopeNote() places the note against this button.
    scopeButton_ = scope;
    connect(scope, &QAbstractButton::clicked, this, &InfrastructureOverviewPage::toggleScopeNote);
    auto* controls = new QWidget;
    auto* controlRow = new QHBoxLayout(controls);
    controlRow->setContentsMargins(0, 0, 0, 0);
    controlRow->setSpacing(10);
    controlRow->addWidget(refreshButton_);
    controlRow->addWidget(hero_.updated);
    controlRow->addWidget(scope);
    controlRow->addStretch(1);
    lines->addWidget(controls);

    // The CPU gauge.
    hero_.gauge = new TWArcGauge(std::nullopt, TW::Metric::cpu, 10, 48, {TWArcGaugeStyle::ticks, true});
    hero_.gauge->setFixedSize(138, 138);
    hero_.readout = new TWGaugeReadout(std::nullopt, localized("总 CPU"), 30, {true, std::nullopt});
    // The readout sits in the middle of the gauge but has its own value, so updateHero() sets
    // both.
    hero_.gauge->setCenter(hero_.readout);
    hero_.gauge->setAccessibleName(localized("总 CPU 使用率"));
    hero_.gauge->setObjectName(QStringLiteral("cpuGauge"));

    // The meters.
    auto* meters = new QWidget;
    auto* meterColumn = new QVBoxLayout(meters);
    meterColumn->setContentsMargins(0, 0, 0, 0);
    meterColumn->setSpacing(14);
    meterColumn->addWidget(heroMeter(localized("总内存"), TW::Metric::memory, hero_.memory));
    meterColumn->addWidget(heroMeter(localized("运行实例"), TW::Metric::disk, hero_.guests));

    // In one row the gauge (138) and meters (250) have fixed widths and the headline takes the
    // rest. With its minimum of 320, two gaps of 28 and margins of 24, the row needs 812.
    // Otherwise the headline goes above, and the meters stretch beside the gauge.
    if (shape_.heroOneRow) {
        auto* row = new QHBoxLayout(body);
        row->setContentsMargins(24, 20, 24, 20);
        row->setSpacing(28);
        row->addWidget(headline, 1);
        row->addWidget(hero_.gauge, 0, Qt::AlignVCenter);
        meters->setFixedWidth(250);
        row->addWidget(meters, 0, Qt::AlignVCenter);
    } else {
        auto* rows = new QVBoxLayout(body);
        rows->setContentsMargins(24, 20, 24, 20);
        rows->setSpacing(18);
        rows->addWidget(headline);
        auto* second = new QHBoxLayout;
        second->setSpacing(24);
        second->addWidget(hero_.gauge, 0, Qt::AlignVCenter);
        second->addWidget(meters, 1, Qt::AlignVCenter);
        rows->addLayout(second);
    }
    hero->setContent(body);
    // Records which arrangement was built, for rebuildTop() to compare with the current shape.
    heroOneRow_ = shape_.heroOneRow;
    return hero;
}

void InfrastructureOverviewPage::updateHero()
{
    // Fills the widgets of makeHero() from the current input and also stores the texts returned by
    // headlineTitle() and reachableText(). A figure read here for the first time has to be added
    // to heroKey() too.
    const auto& counts = input_.snapshot.counts;
    const auto& observation = presentation_.observation;
    headlineTitle_ = observation.title;
    hero_.surface->setGlow(observation.needsAttention ? TW::warning() : TW::color(TW::Metric::cpu));
    hero_.pill->setText(observation.title);
    hero_.pill->setColor(observation.needsAttention ? TW::warning() : TW::positive());
    // A calm fleet pulses; an alerting one stands still.
    hero_.pill->setPulses(!observation.needsAttention);
    // An unknown count shows the text for a missing value, not 0, which would say that no source
    // can be reached.
    reachableText_ = counts.reachableSourceCount ? plainDecimal(*counts.reachableSourceCount) : overviewAbsentText();
    hero_.reachable->setValue(reachableText_);
    hero_.sources->setText(localized(
        "/ %lld 个来源可达", {static_cast<long long>(counts.configuredPVEClusters + counts.configuredLinuxServers)}));
    hero_.message->setText(observation.message);
    refreshButton_->setText(input_.isRefreshing ? localized("更新中") : localized("刷新全部"));
    // Disabled while a refresh runs, so that a second click can't ask for another.
    refreshButton_->setEnabled(!input_.isRefreshing);
    const auto latest = latestSuccessAt(input_.snapshot);
    hero_.updated->setVisible(latest.has_value());
    if (latest)
        hero_.updated->setText(localized("更新于 %@", {timeOfDay(*latest)}));

    // A missing total is passed on as missing; the tooltip then explains why there is no figure.
    hero_.gauge->setValue(counts.aggregateCPUUsage);
    hero_.readout->setValue(counts.aggregateCPUUsage);
    hero_.gauge->setToolTip(counts.aggregateCPUUsage ? localized("所有来源的 CPU 合计")
                                                     : localized("部分来源的采样不是最新的，暂不计算合计"));
    hero_.gauge->setAccessibleDescription(overviewPercentText(counts.aggregateCPUUsage));

    std::optional<double> memoryFraction;
    // A total below 1 gives no fraction, which avoids a division by zero. 48 used of 64 gives
    // 0.75, and use above the total is held at 1. The caption needs just the two figures, so with
    // a total of 0 it still shows them.
    if (counts.aggregateMemoryUsed && counts.aggregateMemoryTotal && *counts.aggregateMemoryTotal >= 1)
        memoryFraction =
            std::clamp(double(*counts.aggregateMemoryUsed) / double(*counts.aggregateMemoryTotal), 0.0, 1.0);
    const QString memoryCaption =
        counts.aggregateMemoryUsed && counts.aggregateMemoryTotal
            ? TW::formatBytes(*counts.aggregateMemoryUsed, TW::ByteCountStyle::memory) + QStringLiteral(" / ") +
                  TW::formatBytes(*counts.aggregateMemoryTotal, TW::ByteCountStyle::memory)
            : localized("等待完整指标");
    hero_.memory.set(overviewPercentText(memoryFraction), memoryFraction, memoryCaption);
    std::optional<double> guestFraction;
    if (counts.runningPVEInstanceCount && counts.pveInstanceCount)
        guestFraction = *counts.pveInstanceCount < 1
                            ? 0.0
                            : double(*counts.runningPVEInstanceCount) / double(*counts.pveInstanceCount);
    hero_.guests.set(overviewRatioText(counts.runningPVEInstanceCount, counts.pveInstanceCount), guestFraction,
                     localized("PVE 虚拟机与容器"));
}

void InfrastructureOverviewPage::HeroMeter::set(const QString& text, std::optional<double> fraction,
                                                const QString& captionText)
{
    value->setText(text);
    meter->setValue(fraction);
    caption->setText(captionText);
    // The host is named with title, value and caption as one text, so that a screen reader can
    // read the meter as a whole.
    host->setAccessibleName(title + QLatin1Char(' ') + text + QLatin1Char(' ') + captionText);
}

void InfrastructureOverviewPage::toggleScopeNote()
{
    // The same button opens and closes the note. A note that was closed some other way is not
    // visible, and so it is made again below.
    if (scopeNote_ && scopeNote_->isVisible()) {
        scopeNote_->close();
        return;
    }
    // A closed note is still held here. It is deleted before the new one takes its place, or it
    // would be lost.
    delete scopeNote_;
    auto* note = new TWSurface(12, TW::surfaceRaised());
    // As a popup it is a window of its own, which Qt closes on a click outside it.
    note->setWindowFlags(Qt::Popup);
    note->setAttribute(Qt::WA_TranslucentBackground);
    note->setObjectName(QStringLiteral("scopeNote"));
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(8);
    column->addWidget(new StyledLabel(localized("统计范围"), TextStyle::headline, TW::ink()));
    for (const auto& [text, color] :
         {std::pair{localized("合计包含 PVE 节点资源与独立 Linux 连接；已确认的 guest SSH 不重复计入容量。"
                              "未确认关系的连接独立统计，合计不代表唯一物理容量。"),
                    TW::ink()},
          std::pair{localized("只要有来源的采样不是最新的，就不显示合计，避免给出失真的数字。"), TW::inkSecondary()}}) {
        auto* label = new StyledLabel(text, TextStyle::callout, color);
        label->setWordWrap(true);
        column->addWidget(label);
    }
    note->setContent(body);
    // The width is fixed before adjustSize() because the height of wrapped text depends on it. The
    // note is placed after that, once its final size is known.
    note->setFixedWidth(320);
    note->adjustSize();
    scopeNote_ = note;
    placePopover(note, scopeButton_, 4);
    note->show();
}

QList<FleetStripCell::Model> InfrastructureOverviewPage::stripModels() const
{
    const auto& counts = input_.snapshot.counts;
    const bool alerts = counts.attentionItemCount > 0;
    // There are five models in either case, as the alert cell changes its look instead of
    // disappearing. That keeps the number of cells constant, and rebuildTop() can update them in
    // place.
    const QList<FleetStripCell::Model> models{
        {localized("PVE 节点"), QStringLiteral("square.stack.3d.up"), TW::color(TW::Metric::networkDown),
         overviewRatioText(counts.onlinePVENodeCount, counts.pveNodeCount),
         localized("%lld 个集群 · 在线", {static_cast<long long>(counts.configuredPVEClusters)}), std::nullopt},
        {localized("Linux 主机"), QStringLiteral("terminal"), TW::color(TW::Metric::cpu),
         plainDecimal(counts.configuredLinuxServers), localized("已配置"), std::nullopt},
        {localized("Docker 容器"), QStringLiteral("shippingbox"), TW::color(TW::Metric::networkDown),
         overviewRatioText(counts.runningDockerContainerCount, counts.totalDockerContainerCount),
         localized("运行中 · ") + counts.dockerCoverage.statusText(), std::nullopt},
        {localized("逻辑核心"), QStringLiteral("cpu"), TW::color(TW::Metric::cpu),
         counts.aggregateCPUCores ? plainDecimal(*counts.aggregateCPUCores) : overviewAbsentText(),
         counts.sourceCoverage.statusText(), std::nullopt},
        alerts ? FleetStripCell::Model{localized("告警"), QStringLiteral("bell.badge"), TW::warning(),
                                       plainDecimal(counts.attentionItemCount), localized("需要处理"), TW::warning()}
               : FleetStripCell::Model{localized("告警"), QStringLiteral("bell"), TW::neutral(), QStringLiteral("0"),
                                       presentation_.observation.title, std::nullopt},
    };
    return models;
}

QWidget* InfrastructureOverviewPage::makeStrip(const QList<FleetStripCell::Model>& models)
{
    // The old cells are about to be deleted with their surface, so their pointers must not stay in
    // the list.
    stripCells_.clear();
    const int columns = shape_.wide ? 5 : 3;
    strip_ = new OverviewFlowGrid({columns, 0, std::nullopt, std::nullopt, 0, 0});
    for (int i = 0; i < models.size(); ++i) {
        // The flag is false for the first cell of each row. In three columns the five cells form
        // rows of three and two, and cells 0 and 3 get false.
        auto* cell = new FleetStripCell(models[i], i % columns != 0);
        strip_->addWidget(cell);
        stripCells_.append(cell);
    }
    auto* surface = new TWSurface(22, TW::card());
    surface->setShadowsPaintedBelow(true);
    surface->setContent(strip_);
    return surface;
}

QWidget* InfrastructureOverviewPage::makeInlineAdd()
{
    // Stands in the feeds' slot when the presentation offers to add a server. Its button leaves
    // the page as addServerRequested.
    auto* state = new InfrastructureInlineState(
        {QStringLiteral("server.rack"), localized("添加基础设施来源"),
         localized("添加 Proxmox VE 集群或 Linux 服务器以开始汇总监控。")},
        localized("添加服务器"), [this] { Q_EMIT addServerRequested(); });
    state->setObjectName(QStringLiteral("addServerState"));
    inlineState_ = state;
    return state;
}

void InfrastructureOverviewPage::openRecoveryTarget(const InfrastructureRecoveryTarget& target)
{
    // A target holds a route or an action, and each leaves through its own signal. If it has
    // neither, the click does nothing.
    if (const NavigationRoute* route = target.routeValue())
        Q_EMIT navigateRequested(*route);
    else if (const SidebarAction* action = target.actionValue())
        Q_EMIT actionRequested(*action);
}

QWidget* InfrastructureOverviewPage::makeFeeds()
{
    // The new panel has no rows yet. Forgetting the items shown before makes updateFeeds() fill it
    // even if they have not changed.
    shownAttention_.reset();
    attentionPanel_ = new OverviewFeedPanel(localized("需要关注"), std::nullopt, TW::warning(), std::nullopt);
    attentionPanel_->setObjectName(QStringLiteral("attentionPanel"));
    connect(attentionPanel_, &OverviewFeedPanel::rowActivated, this, &InfrastructureOverviewPage::openRecoveryTarget);
    activityPanel_ = new OverviewFeedPanel(localized("近期活动"), std::nullopt, TW::inkSecondary(), std::nullopt);
    activityPanel_->setObjectName(QStringLiteral("activityPanel"));
    connect(activityPanel_, &OverviewFeedPanel::rowActivated, this, &InfrastructureOverviewPage::openRecoveryTarget);

    auto* host = new OverviewShadowHost;
    // Remembered for resizeEvent() and updateFeeds(), which have to treat the panels as they were
    // laid out here.
    feedsSideBySide_ = shape_.wide;
    if (feedsSideBySide_) {
        auto* row = new QHBoxLayout(host);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(16);
        const auto metrics = InfrastructureOverviewLayoutMetrics::make(width());
        activityPanel_->setFixedWidth(int(std::round(metrics.recentActivityWidth())));
        row->addWidget(attentionPanel_, 1, Qt::AlignTop);
        row->addWidget(activityPanel_, 0, Qt::AlignTop);
    } else {
        auto* stack = new QVBoxLayout(host);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(16);
        stack->addWidget(attentionPanel_);
        stack->addWidget(activityPanel_);
    }
    return host;
}

// The feeds' headers, rows and heights from the current input; the panels'
// models repaint only the rows that changed.
void InfrastructureOverviewPage::updateFeeds()
{
    // Called after each pass through the top, so the steps here have to be cheap when nothing
    // changed. A count of 0 attention items leaves the header without a number, and without a
    // critical item it keeps the warning colour.
    const auto& items = input_.snapshot.attentionItems;
    const int attentionCount = int(items.size());
    const int activityRows = std::min<int>(int(input_.activities.size()), Feeds::groupLimit);
    const bool anyCritical = std::any_of(items.begin(), items.end(), [](const InfrastructureAttentionItem& item) {
        return item.severity == InfrastructureAttentionSeverity::critical;
    });
    attentionPanel_->setHeader(attentionCount > 0 ? std::optional(plainDecimal(attentionCount)) : std::nullopt,
                               anyCritical ? TW::critical() : TW::warning(), Feeds::attentionSubtitle(items));
    if (const auto* empty = std::get_if<InfrastructureOverviewEmptyPresentation>(&presentation_.attention)) {
        attentionPanel_->setEmptyState(*empty);
        // The empty state has replaced the rows. Without this reset, the same items coming back
        // would be taken as already shown.
        shownAttention_.reset();
    } else if (!shownAttention_ || *shownAttention_ != items) {
        // A fleet of thousands has as many items: their rows are made again
        // only when the items changed.
        shownAttention_ = items;
        QList<OverviewFeedRow> rows;
        rows.reserve(items.size());
        for (const InfrastructureAttentionItem& item : items)
            rows.append(OverviewFeedRow::attention(item));
        attentionPanel_->setRows(std::move(rows));
    }

    const auto groups = Feeds::recentGroups(input_.activities);
    activityPanel_->setHeader(
        input_.activities.isEmpty() ? std::nullopt : std::optional(plainDecimal(groups.size())), TW::inkSecondary(),
        input_.activities.isEmpty() ? std::nullopt : std::optional(localized("已完成的操作")));
    if (const auto* empty = std::get_if<InfrastructureOverviewEmptyPresentation>(&presentation_.recentActivity)) {
        activityPanel_->setEmptyState(*empty);
    } else {
        // Finds the source name and the route for each activity from the snapshot and the known
        // instances.
        const InfrastructureOverviewActivityTargets targets(input_.snapshot, input_.pveInstancesByServerID);
        QList<OverviewFeedRow> rows;
        rows.reserve(groups.size());
        for (const auto& group : groups)
            rows.append(OverviewFeedRow::activity(group, targets.sourceName(group.activity),
                                                  targets.navigationRoute(group.activity), input_.now));
        activityPanel_->setRows(std::move(rows));
    }

    if (feedsSideBySide_) {
        // Side by side, both panels take the height of the longer feed: 3 attention items and 5
        // activities give both the height for 5. When stacked, each has its own.
        const int height = int(std::ceil(Feeds::feedHeight(std::max(attentionCount, activityRows))));
        attentionPanel_->setFixedHeight(height);
        activityPanel_->setFixedHeight(height);
    } else {
        attentionPanel_->setFixedHeight(int(std::ceil(Feeds::feedHeight(attentionCount))));
        activityPanel_->setFixedHeight(int(std::ceil(Feeds::feedHeight(activityRows))));
    }
}

namespace {

bool samePVECard(const PVEOverviewCardModel& a, const PVEOverviewCardModel& b)
{
    // Two missing records count as equal, and a missing one never equals a present one. The
    // dereferences come after that test.
    const auto sameMetrics = [](const std::optional<PVEResourceSnapshot>& x, const std::optional<PVEResourceSnapshot>& y) {
        if (x.has_value() != y.has_value())
            return false;
        return !x || (x->cpuUsage == y->cpuUsage && x->cpuCores == y->cpuCores && x->memoryUsed == y->memoryUsed &&
                      x->memoryTotal == y->memoryTotal && x->storageUsed == y->storageUsed &&
                      x->storageTotal == y->storageTotal);
    };
    // Compares the card's fields one by one. When a card starts to show another field, it has to
    // be added here, or a change in it alone would leave the old card standing.
    return a.serverID == b.serverID && a.sourceName == b.sourceName && a.runtime == b.runtime &&
           a.onlineNodeCount == b.onlineNodeCount && a.totalNodeCount == b.totalNodeCount &&
           a.runningInstanceCount == b.runningInstanceCount && a.totalInstanceCount == b.totalInstanceCount &&
           sameMetrics(a.metrics, b.metrics);
}

std::optional<std::vector<PVEInstanceSummary>> shownGuests(
    const QHash<QUuid, std::vector<PVEInstanceSummary>>& map, const QUuid& id)
{
    // Keeps two cases apart: nullopt when nothing is known for the server, and an empty list when
    // it is known to have no guests. The card shows a different placeholder for each.
    const auto it = map.constFind(id);
    if (it == map.constEnd())
        return std::nullopt;
    // Cut to the number a card can show, so a change further down the list does not count as a
    // change of the card.
    const std::size_t shown = std::min<std::size_t>(it->size(), PVEOverviewSummaryCard::guestLimit);
    return std::vector<PVEInstanceSummary>(it->begin(), it->begin() + std::ptrdiff_t(shown));
}

} // namespace

// The two card sections: a section is made anew only when it goes from its
// empty state to cards or back; otherwise its grid takes the new list and
// the cards in view take their new values in place.
void InfrastructureOverviewPage::rebuildCards()
{
    // The grids' callbacks read input_ when they are called and hold no copy. The indexes they get
    // have to fit the current lists, which is why setCount() is called on every pass, after input_
    // was replaced.
    const auto& snapshot = input_.snapshot;
    const auto placeSection = [this](QWidget*& slot, QWidget* fresh) {
        if (slot) {
            column_->replaceWidget(slot, fresh);
            delete slot;
        } else {
            // Inserts before the closing stretch. With three slots above, the column holds 4
            // items, so PVE goes in at 3 and Linux, with 5 items by then, at 4.
            column_->insertWidget(column_->count() - 1, fresh);
        }
        slot = fresh;
    };

    // Proxmox.
    if (!pveSection_ || snapshot.pveCards.isEmpty() != (pveGrid_ == nullptr)) {
        QWidget* content = nullptr;
        // The old grid goes with its section in placeSection(), so the pointer is cleared before
        // that and set again only if there are cards.
        pveGrid_ = nullptr;
        if (snapshot.pveCards.isEmpty()) {
            content = new InfrastructureInlineState({QStringLiteral("square.stack.3d.up.slash"), localized("未配置 PVE 集群"),
                                                     localized("添加 PVE 来源后，节点、实例和资源摘要会显示在这里。")},
                                                    std::nullopt, {});
        } else {
            // The grid gets three functions: one makes the card at an index, one tells whether an
            // existing card already shows that index, and one gives a card's height at a width.
            pveGrid_ = new OverviewCardGrid(
                {shape_.pveColumns, 0, std::nullopt, std::nullopt, 16, 16},
                {[this](int index) { return makePVECard(index); },
                 [this](QWidget* card, int index) {
                     return pveCardShows(static_cast<PVEOverviewSummaryCard*>(card), index);
                 },
                 [this](int index, int width) { return pveCardHeight(index, width); }});
            content = pveGrid_;
        }
        pveHeader_ = new DesktopSectionHeader(localized("PVE 集群"), {QString(), nullptr});
        placeSection(pveSection_, section(pveHeader_, content));
    }
    // Set outside the branch because the number of clusters can change while the section stays.
    pveHeader_->setSubtitle(localized("%lld 个已配置集群", {static_cast<long long>(snapshot.pveCards.size())}));
    if (pveGrid_) {
        pveGrid_->setFixedColumns(shape_.pveColumns);
        pveGrid_->setCount(int(snapshot.pveCards.size()));
    }

    // Linux.
    if (!linuxSection_ || snapshot.linuxCards.isEmpty() != (linuxGrid_ == nullptr)) {
        QWidget* content = nullptr;
        linuxGrid_ = nullptr;
        if (snapshot.linuxCards.isEmpty()) {
            content = new InfrastructureInlineState({QStringLiteral("terminal"), localized("未配置 Linux 服务器"),
                                                     localized("添加 Linux 来源后，系统指标与工作区入口会显示在这里。")},
                                                    std::nullopt, {});
        } else {
            // Unlike the PVE grid, this one gets no column count but limits of 280 and 460, so
            // resizeEvent() has nothing to tell it.
            linuxGrid_ = new OverviewCardGrid(
                {std::nullopt, 280, 460.0, std::nullopt, 16, 16},
                {[this](int index) { return makeLinuxCard(index); },
                 [this](QWidget* card, int index) {
                     // Any Linux card can show any server: it takes the figures in place.
                     static_cast<LinuxOverviewSummaryCard*>(card)->setCard(input_.snapshot.linuxCards[index]);
                     return true;
                 },
                 [this](int index, int width) { return linuxCardHeight(index, width); }});
            content = linuxGrid_;
        }
        linuxHeader_ = new DesktopSectionHeader(localized("Linux 服务器"), {QString(), nullptr});
        placeSection(linuxSection_, section(linuxHeader_, content));
    }
    linuxHeader_->setSubtitle(
        localized("%lld 个已配置服务器", {static_cast<long long>(snapshot.linuxCards.size())}));
    if (linuxGrid_)
        linuxGrid_->setCount(int(snapshot.linuxCards.size()));
}

QWidget* InfrastructureOverviewPage::makePVECard(int index)
{
    const auto& model = input_.snapshot.pveCards[index];
    // The card gets the guests already cut to its limit, the same list that pveCardShows()
    // compares with later.
    auto* card = new PVEOverviewSummaryCard(model, shownGuests(input_.pveInstancesByServerID, model.serverID));
    connect(card, &PVEOverviewSummaryCard::navigate, this, &InfrastructureOverviewPage::navigateRequested);
    return card;
}

// Whether the card already shows the cluster at `index` as it is now.
bool InfrastructureOverviewPage::pveCardShows(PVEOverviewSummaryCard* card, int index) const
{
    const auto& model = input_.snapshot.pveCards[index];
    // The card's own figures come first; the guest list is looked at only if they agree.
    if (!samePVECard(card->card(), model))
        return false;
    const auto guests = shownGuests(input_.pveInstancesByServerID, model.serverID);
    // With no guest data, the card is right if it shows the placeholder for data not loaded. The
    // texts are compared, so they have to match what the card itself uses.
    if (!guests)
        return card->guestPlaceholder() == localized("实例数据尚未加载");
    // The card has a placeholder although guests are known. That fits only a known, empty list; a
    // card still saying "not loaded" is out of date even with 0 guests.
    if (!card->guestPlaceholder().isEmpty())
        return guests->empty() && card->guestPlaceholder() == localized("暂无实例");
    // Compares the rows in order, so a changed order counts as a change.
    QList<PVEInstanceSummary> shown;
    for (auto* row : card->guestRows())
        shown.append(row->instance());
    return QList<PVEInstanceSummary>(guests->begin(), guests->end()) == shown;
}

// A cluster card's height depends on the width and on how many guest rows
// it shows (or its placeholder); each such shape is measured once.
int InfrastructureOverviewPage::pveCardHeight(int index, int width)
{
    const auto& model = input_.snapshot.pveCards[index];
    const auto guests = shownGuests(input_.pveInstancesByServerID, model.serverID);
    // -1 stands for guests not loaded, 0 for none, and otherwise it is the number of rows. Two
    // clusters with 3 guests each at a width of 420 share the key (3, 420) and one measurement.
    const int shape = guests ? int(guests->size()) : -1;
    const auto key = std::pair{shape, width};
    if (const auto it = cardHeights_.constFind(key); it != cardHeights_.constEnd())
        return *it;
    // A real card is built to be measured and is deleted when the function returns. It is never
    // shown.
    const std::unique_ptr<PVEOverviewSummaryCard> prototype(new PVEOverviewSummaryCard(model, guests));
    const int height = OverviewFlowGrid::childHeight(prototype.get(), width);
    cardHeights_.insert(key, height);
    return height;
}

QWidget* InfrastructureOverviewPage::makeLinuxCard(int index)
{
    auto* card = new LinuxOverviewSummaryCard(input_.snapshot.linuxCards[index]);
    connect(card, &LinuxOverviewSummaryCard::navigate, this, &InfrastructureOverviewPage::navigateRequested);
    connect(card, &LinuxOverviewSummaryCard::action, this, &InfrastructureOverviewPage::actionRequested);
    return card;
}

// Every Linux card has the same parts in one line each: one height per width.
int InfrastructureOverviewPage::linuxCardHeight(int index, int width)
{
    // Shares cardHeights_ with the PVE cards, so linuxShape has to differ from their shapes: -1, 0
    // and every possible number of guest rows.
    const auto key = std::pair{linuxShape, width};
    if (const auto it = cardHeights_.constFind(key); it != cardHeights_.constEnd())
        return *it;
    // The server at the index just fills the card to be measured; its height then serves all
    // servers at this width.
    const std::unique_ptr<LinuxOverviewSummaryCard> prototype(
        new LinuxOverviewSummaryCard(input_.snapshot.linuxCards[index]));
    const int height = OverviewFlowGrid::childHeight(prototype.get(), width);
    cardHeights_.insert(key, height);
    return height;
}

QList<PVEOverviewSummaryCard*> InfrastructureOverviewPage::pveCards() const
{
    QList<PVEOverviewSummaryCard*> cards;
    // No grid means that the empty state is shown, and the list is empty. The cast holds because
    // this grid's cards come from makePVECard().
    if (pveGrid_)
        for (QWidget* card : pveGrid_->cards())
            cards.append(static_cast<PVEOverviewSummaryCard*>(card));
    return cards;
}

QList<LinuxOverviewSummaryCard*> InfrastructureOverviewPage::linuxCards() const
{
    QList<LinuxOverviewSummaryCard*> cards;
    // The same holds here: this grid gets its cards from makeLinuxCard(), and there is no grid
    // while no server is configured.
    if (linuxGrid_)
        for (QWidget* card : linuxGrid_->cards())
            cards.append(static_cast<LinuxOverviewSummaryCard*>(card));
    return cards;
}

} // namespace tw
