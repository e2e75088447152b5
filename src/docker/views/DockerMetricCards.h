#pragma once

// The four summary cards of the Docker page's resources section:
// containers (a capacity gauge and a legend), resources (CPU and memory
// bars with the engine's limits), network (totals and rates) and storage
// (images, volumes, driver, root folder). Columns of at least 230 points,
// as many as fit.

#include "docker/DockerRecords.h"
#include "docker/views/DockerPageModel.h"

#include <QWidget>

#include <vector>

class QGridLayout;
class QLabel;

namespace tw {

class TWSurface;

class DockerMetricCards : public QWidget {
    Q_OBJECT
public:
    explicit DockerMetricCards(const DockerServerSnapshot& snapshot, QWidget* parent = nullptr);

    void setSnapshot(const DockerServerSnapshot& snapshot);
    const DockerMetricCardsModel& model() const { return model_; }
    // The number of columns at a width.
    static int columnCount(int width);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    class Bar;
    class Gauge;
    void apply();
    void arrange(int columns);
    QLabel* value(const QString& name);

    DockerMetricCardsModel model_;
    std::vector<TWSurface*> cards_;
    QGridLayout* grid_;
    int columns_ = 0;
    Gauge* gauge_;
    Bar* cpuBar_;
    Bar* memoryBar_;
};

} // namespace tw
