#pragma once

// One of the four resource cards of a Linux server's overview: processor,
// memory, root storage or network. Each sums up its resource from the
// newest snapshot and the last five minutes of samples (holes kept as
// holes), and is a button that opens the resource's page.

#include "inventory/LinuxServerModule.h"
#include "linux/LinuxMetricSample.h"
#include "linux/LinuxMetrics.h"
#include "linux/LinuxOverviewPresentation.h"

#include <QAbstractButton>
#include <QList>

#include <optional>

namespace tw {

class LinuxTextLabel;
class TWCapsuleMeter;
class TWLegendRow;
class TWMirrorHistogram;
class TWRing;
class TWTickMeter;
class TWTrendStrip;

class LinuxResourceCard : public QAbstractButton {
    Q_OBJECT
public:
    // `module` is cpu, memory, storage or network.
    explicit LinuxResourceCard(LinuxServerModule module, QWidget* parent = nullptr);

    LinuxServerModule module() const { return module_; }
    // Shows a snapshot and the card window (oldest first).
    void setData(const LinuxMetrics& metrics, const QList<LinuxMetricSample>& window);

    // What the card shows, for tests.
    std::optional<double> ringValue() const;
    QString ringText() const;
    QString factValue(int row) const;
    const LinuxCardSeries& series() const { return series_; }
    TWTrendStrip* trendStrip() const { return strip_; }
    TWMirrorHistogram* histogram() const { return histogram_; }
    QString peakText() const;
    QStringList rateTexts() const;
    // Whether a figure (the ring's value, a rate) is in its digit transition.
    bool figuresRolling() const;
    bool showsWaitingText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }

private:
    void buildRingBody(QWidget* body);
    void buildNetworkBody(QWidget* body);
    void setCpu(const LinuxMetrics& metrics, const QList<LinuxMetricSample>& window);
    void setCapacity(const LinuxMetrics& metrics, const QList<LinuxMetricSample>& window);
    void setNetwork(const LinuxMetrics& metrics, const QList<LinuxMetricSample>& window);
    void setRing(std::optional<double> value, const QString& text, const QString& subtitle);
    void setWindowLabels(const QList<LinuxMetricSample>& window, const QString& peak);

    LinuxServerModule module_;
    QWidget* content_ = nullptr;
    TWRing* ring_ = nullptr;
    class RingCentre* centre_ = nullptr;
    QList<TWLegendRow*> facts_;
    QStringList factValues_;
    TWTrendStrip* strip_ = nullptr;
    std::optional<double> stripUpper_;
    QWidget* footer_ = nullptr;
    TWCapsuleMeter* capsule_ = nullptr;
    TWTickMeter* ticks_ = nullptr;
    LinuxTextLabel* scalePeak_ = nullptr;
    QList<LinuxTextLabel*> rates_;
    TWMirrorHistogram* histogram_ = nullptr;
    LinuxTextLabel* waiting_ = nullptr;
    LinuxTextLabel* startLabel_ = nullptr;
    LinuxTextLabel* peakLabel_ = nullptr;
    LinuxTextLabel* endLabel_ = nullptr;
    LinuxCardSeries series_;
};

} // namespace tw
