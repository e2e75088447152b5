/*
 * Builds the dark status block for one server and keeps it in step with new snapshots. A snapshot
 * is first turned into a DockerHeaderModel, and the headline, facts, ring and glow all take their
 * values from it, so they agree with each other. The constructor creates the widgets once;
 * setSnapshot then updates them in place, except for the headline, which is made anew when its
 * sample time text changes.
 */
#include "docker/views/DockerDashboardHeader.h"

#include "docker/views/DockerViewStyle.h"

#include "design/TW.h"
#include "design/views/SheetControls.h"
#include "design/views/TWDataViews.h"
#include "design/views/TWModuleHeader.h"
#include "design/views/TWRing.h"
#include "design/views/TWSurfaces.h"
#include "foundation/AppLanguage.h"

#include <QLabel>
#include <QVBoxLayout>

namespace tw {

namespace {

// Only the running count gets a colour of its own; the others pass none. The numbers go through
// the model's countText, as the one in the ring does, so the total reads the same in both places.
std::vector<TWFactGrid::Fact> factsOf(const DockerHeaderModel& model)
{
    return {
        {localized("总容器"), model.countText(model.total), std::nullopt},
        {localized("运行中"), model.countText(model.running), TW::positive()},
        {localized("已停止"), model.countText(model.stopped), std::nullopt},
        {localized("其他"), model.countText(model.other), std::nullopt},
    };
}

std::vector<TWRingSegment> segmentsOf(const DockerHeaderModel& model)
{
    std::vector<TWRingSegment> segments;
    // Fractions are passed on as the model worked them out, with no rounding or scaling here; a
    // model without parts gives a ring without segments.
    for (const DockerRingPart& part : model.ring)
        segments.push_back({part.id, part.fraction, dockerToneColor(part.tone)});
    return segments;
}

} // namespace

// model_ is built from the member serverName_, not from the argument, which has been moved from by
// then. This depends on serverName_ being declared before model_ in the class.
DockerDashboardHeader::DockerDashboardHeader(QString serverName, const DockerServerSnapshot& snapshot, QWidget* parent)
    : QWidget(parent), serverName_(std::move(serverName)), model_(DockerHeaderModel::make(serverName_, snapshot))
{
    // Records the time text the first headline is made with, so that setSnapshot can tell when
    // that headline is out of date.
    shownSampledAt_ = model_.sampledAtText;
    surface_ = new TWHeroSurface(24, dockerToneColor(model_.tone), TWHeroSurfaceOptions{20}, this);

    headline_ = makeHeadline();
    facts_ = new TWFactGrid(factsOf(model_), 4, TWFactGridOptions{true});
    facts_->setObjectName(QStringLiteral("dockerFacts"));

    ring_ = new TWSegmentRing(segmentsOf(model_), 12, 4, TWSegmentRingOptions{true});
    ring_->setFixedSize(128, 128);
    auto* center = new QWidget;
    auto* centerColumn = new QVBoxLayout(center);
    centerColumn->setContentsMargins(0, 0, 0, 0);
    centerColumn->setSpacing(0);
    ringCount_ = new StyledLabel(model_.countText(model_.total),
                                 TWFont::system(30, QFont::DemiBold, FontDesign::monospaced), TW::inkOnDark());
    ringCount_->setObjectName(QStringLiteral("dockerRingCount"));
    ringCount_->setAlignment(Qt::AlignCenter);
    auto* caption = new StyledLabel(localized("容器"), TWFont::style(TextStyle::caption2, QFont::Medium),
                                    TW::inkTertiaryOnDark());
    caption->setAlignment(Qt::AlignCenter);
    centerColumn->addWidget(ringCount_);
    centerColumn->addWidget(caption);
    ring_->setCenter(center);

    // The module header with the counts always below the headline, both
    // taking the width the ring leaves, the ring centred beside them.
    header_ = new TWModuleHeader(headline_, facts_, {ring_},
                                 {.spacing = 24,
                                  .narrowSpacing = 24,
                                  .rowSpacing = 16,
                                  .alignment = {},
                                  .belowAlignment = Qt::AlignTop,
                                  .titleFills = true,
                                  .trailingBesideRows = true});
    header_->setWide(false);
    surface_->setContent(header_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(surface_);
    // Maximum makes the height hint an upper limit, so spare height on the page goes elsewhere
    // instead of stretching the block.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
}

// Reads model_ and nothing from the caller, so model_ must already hold the new snapshot. The new
// widget has no parent; the module header is what it is handed to.
TWStatusHeadline* DockerDashboardHeader::makeHeadline() const
{
    TWStatusHeadlineOptions options;
    options.onDark = true;
    options.detail = model_.detail;
    // The trailing note is set only when there is a sample time, so the option otherwise keeps its
    // default.
    if (!model_.sampledAtText.isEmpty())
        options.trailing = model_.sampledAtText;
    options.pulses = model_.pulses();
    auto* headline = new TWStatusHeadline(localized("Docker 容器"), model_.title, dockerToneColor(model_.tone), options);
    headline->setObjectName(QStringLiteral("dockerHeadline"));
    return headline;
}

void DockerDashboardHeader::setSnapshot(const DockerServerSnapshot& snapshot)
{
    // Comes first, because everything below, makeHeadline included, reads model_. This is also
    // where a name given to setServerName takes effect.
    model_ = DockerHeaderModel::make(serverName_, snapshot);
    // Comparing the texts avoids a new headline on each refresh: a second snapshot with the same
    // time text just updates the existing one.
    if (model_.sampledAtText != shownSampledAt_) {
        // The eyebrow's trailing note is fixed when the headline is made.
        shownSampledAt_ = model_.sampledAtText;
        TWStatusHeadline* headline = makeHeadline();
        // The header returns the block it replaced, which is deleted once control is back in the
        // event loop. headline_ must then point to the new one before the setters below run, or
        // they would go to the old widget.
        header_->replaceTitleBlock(headline)->deleteLater();
        headline_ = headline;
    }
    headline_->setTitle(model_.title);
    headline_->setDetail(model_.detail);
    headline_->setTone(dockerToneColor(model_.tone), model_.pulses());
    surface_->setGlow(dockerToneColor(model_.tone));
    facts_->setFacts(factsOf(model_));
    ring_->setSegments(segmentsOf(model_));
    ringCount_->setText(model_.countText(model_.total));
}

} // namespace tw
