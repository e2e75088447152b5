#pragma once

// Painted pieces the Docker views share: the palette colour of each tone,
// the state pill, the table meter and a card title with its symbol.

#include "docker/DockerRecords.h"
#include "docker/views/DockerPageModel.h"

#include "design/DynamicColor.h"

#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QWidget>

class QPainter;

namespace tw {

DynamicColor dockerToneColor(DockerTone tone);

// The state badge: the state's title on a capsule of its colour at 12 %.
struct DockerStatePill {
    static QSizeF size(DockerContainerState state);
    // Draws the pill with its leading edge at `origin`, vertically centred in `row`.
    static void paint(QPainter& painter, const QRectF& rect, DockerContainerState state, ColorScheme scheme);
};

// The table's meter: the text, then a track 18 to 44 points wide whose fill
// shows the value (at least a 3-point stub, at most the whole track).
struct DockerTableMeter {
    static double fillWidth(double value, double trackWidth);
    static void paint(QPainter& painter, const QRectF& rect, double value, const QString& text,
                      const DynamicColor& color, ColorScheme scheme);
};

// The pill as a widget (the inspector's header).
class DockerStatePillView : public QWidget {
    Q_OBJECT
public:
    explicit DockerStatePillView(DockerContainerState state, QWidget* parent = nullptr);
    void setState(DockerContainerState state);
    DockerContainerState state() const { return state_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    DockerContainerState state_;
};

// A symbol and a title in the headline style, both in one colour.
class DockerCardTitle : public QWidget {
    Q_OBJECT
public:
    DockerCardTitle(QString title, QString symbol, DynamicColor color, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString title_;
    QString symbol_;
    DynamicColor color_;
};

} // namespace tw
