#include "docker/views/DockerCPUHistoryCard.h"

#include "docker/views/DockerPageModel.h"

#include "design/TW.h"
#include "design/views/ContentUnavailableView.h"
#include "design/views/SheetControls.h"
#include "design/views/TWSurfaces.h"
#include "foundation/AppLanguage.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace tw {

DockerCPUHistoryCard::DockerCPUHistoryCard(const DockerServerSnapshot& snapshot, QWidget* parent) : QWidget(parent)
{
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto* heading = new QHBoxLayout;
    heading->setSpacing(8);
    heading->addWidget(new StyledLabel(localized("容器 CPU 使用率"), TextStyle::headline));
    heading->addWidget(new StyledLabel(localized("本次会话 · Top 5"), TextStyle::caption, TW::systemSecondary()));
    heading->addStretch(1);
    column->addLayout(heading);

    auto* body = new QWidget;
    stack_ = new QStackedLayout(body);
    waiting_ = new ContentUnavailableView(localized("等待实时样本"), QStringLiteral("chart.xyaxis.line"),
                                          localized("首次刷新后会开始记录本次会话的真实 Docker 指标。"));
    waiting_->setFixedHeight(180);
    // The line chart comes with the application's chart engine; until then
    // the card says so rather than drawing nothing.
    chart_ = new ContentUnavailableView(localized("%@ 尚未提供", {localized("容器 CPU 使用率")}),
                                        QStringLiteral("chart.xyaxis.line"), QString());
    chart_->setFixedHeight(210);
    stack_->addWidget(waiting_);
    stack_->addWidget(chart_);
    column->addWidget(body);

    auto* surface = new TWSurface(22, TW::card(), TWSurfaceOptions{14});
    surface->setContent(content);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(surface);
    setSnapshot(snapshot);
}

void DockerCPUHistoryCard::setSnapshot(const DockerServerSnapshot& snapshot)
{
    const bool empty = dockerPlottedSamples(snapshot).isEmpty();
    stack_->setCurrentWidget(empty ? static_cast<QWidget*>(waiting_) : chart_);
}

bool DockerCPUHistoryCard::showsPlaceholder() const
{
    return stack_->currentWidget() == waiting_;
}

DockerConnectionIssueView::DockerConnectionIssueView(const DockerError& error, std::function<void()> configureSSH,
                                                     std::function<void()> retry, QWidget* parent)
    : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->addStretch(1);
    placeholder_ = new ContentUnavailableView(error.errorDescription(), QStringLiteral("shippingbox.and.arrow.backward"),
                                              dockerErrorGuidance(error));
    layout->addWidget(placeholder_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    if (error.value() == DockerError::Case::credentialsUnavailable && configureSSH) {
        auto* ssh = new TWPillButton(localized("SSH 配置"), TWPillButtonOptions{TWPillRole::primary, true, {}});
        connect(ssh, &QAbstractButton::clicked, this, [configureSSH] { configureSSH(); });
        buttons->addWidget(ssh);
        buttons_.append(ssh);
    }
    auto* again = new TWPillButton(localized("重新检测"), TWPillButtonOptions{TWPillRole::secondary, true, {}});
    connect(again, &QAbstractButton::clicked, this, [retry] { retry(); });
    buttons->addWidget(again);
    buttons_.append(again);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    layout->addStretch(1);
}

} // namespace tw
