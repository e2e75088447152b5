#pragma once

// Two views of the Docker page. The CPU history card draws the CPU use over
// this session of the (at most) five busiest containers from the store's
// in-memory samples. The connection issue view replaces the page when
// Docker cannot be reached at all: the problem, what to do, a re-check and,
// for missing credentials, the way to the server's SSH settings.

#include "docker/DockerRecords.h"

#include <QWidget>

#include <functional>

class QAbstractButton;

namespace tw {

class ContentUnavailableView;
class TWChart;
class TWChartCard;

class DockerCPUHistoryCard : public QWidget {
    Q_OBJECT
public:
    explicit DockerCPUHistoryCard(const DockerServerSnapshot& snapshot, QWidget* parent = nullptr);
    void setSnapshot(const DockerServerSnapshot& snapshot);
    // Whether the "waiting for samples" placeholder shows instead of the chart.
    bool showsPlaceholder() const;
    TWChart* chart() const;

private:
    TWChartCard* card_;
};

class DockerConnectionIssueView : public QWidget {
    Q_OBJECT
public:
    // `configureSSH` may be empty; `retry` must not be.
    DockerConnectionIssueView(const DockerError& error, std::function<void()> configureSSH, std::function<void()> retry,
                              QWidget* parent = nullptr);
    QList<QAbstractButton*> buttons() const { return buttons_; }
    ContentUnavailableView* placeholder() const { return placeholder_; }

private:
    ContentUnavailableView* placeholder_;
    QList<QAbstractButton*> buttons_;
};

} // namespace tw
