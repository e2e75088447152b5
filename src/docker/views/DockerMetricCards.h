#pragma once

// The four summary cards of the Docker page's resources section:
// containers (a capacity gauge and a legend), resources (CPU and memory
// bars with the engine's limits), network (totals and rates) and storage
// (images, volumes, driver, root folder). Columns of at least 230 points,
// as many as fit.

#include "docker/DockerRecords.h"
#include "docker/views/DockerPageModel.h"

#include "design/AnimatedValue.h"
#include "design/DynamicColor.h"
#include "design/views/RollingText.h"

#include <QWidget>

#include <vector>

class QGridLayout;
class QLabel;

namespace tw {

class TWSurface;

// A labelled fraction: the label and the figure on one line, a bar below.
// A new value moves the bar and rolls the figure over 0.45 s on the curve
// (0.23, 1) (0.32, 1); with reduce motion both change at once.
class DockerProgressMetric : public QWidget {
    Q_OBJECT
public:
    DockerProgressMetric(QString label, DynamicColor color, QWidget* parent = nullptr);

    void set(double value, const QString& text);
    double value() const { return target_; }
    // The fraction the bar shows now (between the old and new value while
    // moving).
    double shownValue() const { return bar_.value(); }
    const QString& text() const { return figure_.text(); }
    bool isAnimating() const { return bar_.isRunning() || figure_.isRolling(); }
    static Motion motion(bool reduceMotion);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString label_;
    DynamicColor color_;
    double target_ = 0;
    AnimatedValue bar_{0};
    RollingText figure_;
};

class DockerMetricCards : public QWidget {
    Q_OBJECT
public:
    explicit DockerMetricCards(const DockerServerSnapshot& snapshot, QWidget* parent = nullptr);

    void setSnapshot(const DockerServerSnapshot& snapshot);
    const DockerMetricCardsModel& model() const { return model_; }
    DockerProgressMetric* cpuMetric() const { return cpuMetric_; }
    DockerProgressMetric* memoryMetric() const { return memoryMetric_; }
    // The number of columns at a width.
    static int columnCount(int width);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    class Gauge;
    void apply();
    void arrange(int columns);
    QLabel* value(const QString& name);

    DockerMetricCardsModel model_;
    std::vector<TWSurface*> cards_;
    QGridLayout* grid_;
    int columns_ = 0;
    Gauge* gauge_;
    DockerProgressMetric* cpuMetric_;
    DockerProgressMetric* memoryMetric_;
};

} // namespace tw
