#pragma once

// The painted controls of settings forms: an on/off switch, a slider over a
// range of decimal values with a fixed step, and a pop-up picker of titled
// choices. Each tells its caller about a change the user made (a click, a
// drag, a key); setting a value from the caller's state emits nothing, so
// a form that shows a stored value never writes it back.

#include "design/views/TWSurfaces.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QList>
#include <QString>
#include <QVariant>

#include <optional>

class QAction;
class QMenu;

namespace tw {

// A capsule switch: the track fills with the accent colour while on and the
// knob slides to the trailing end. The text is not drawn (the form row
// shows it); it is the switch's accessible name.
class TWSwitch : public QAbstractButton {
    Q_OBJECT
public:
    explicit TWSwitch(const QString& accessibleTitle = {}, QWidget* parent = nullptr);

    // Sets the state from the caller's value (no toggled/clicked signals).
    void setOn(bool on);
    bool isOn() const { return isChecked(); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

Q_SIGNALS:
    // The user turned the switch.
    void switched(bool on);

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
    void checkStateSet() override;
    void nextCheckState() override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    AnimatedValue knob_{0};
    bool keyboardFocus_ = false;
    bool turning_ = false;
};

// A slider from `minimum` to `maximum` in steps of `step`: the steps are the
// integer positions of QAbstractSlider (so the keys, the wheel and
// accessibility move it step by step), the value is minimum + position *
// step. A value given from outside is shown at the nearest step within the
// range, and value() still answers that value until the user moves it.
class TWSlider : public QAbstractSlider {
    Q_OBJECT
public:
    TWSlider(double minimum, double maximum, double step, QWidget* parent = nullptr);

    double minimumValue() const { return minimum_; }
    double maximumValue() const { return maximum_; }
    double step() const { return step_; }
    double value() const { return value_; }
    // Sets the value from the caller's state (no valueChosen signal).
    void setValue(double value);
    // The value of a step position.
    double valueAt(int position) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    // The user moved the slider to a new step.
    void valueChosen(double value);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void sliderChange(SliderChange change) override;

private:
    QRectF trackRect() const;
    int positionAt(double x) const;

    double minimum_;
    double maximum_;
    double step_;
    double value_;
    bool syncing_ = false;
    bool dragging_ = false;
};

// A picker that shows the title of the chosen row and a pair of chevrons on
// a soft rounded field, and opens a menu of its rows (the chosen one checked)
// when pressed. Rows carry a tag; a tag that matches no row shows an empty
// field and checks nothing.
class TWPicker : public QAbstractButton {
    Q_OBJECT
public:
    explicit TWPicker(const QString& accessibleTitle = {}, QWidget* parent = nullptr);

    QAction* addRow(const QString& title, const QVariant& tag);
    QList<QAction*> rows() const;
    QMenu* menu() const { return menu_; }

    // Sets the chosen tag from the caller's state (no signal).
    void setCurrentTag(const QVariant& tag);
    QVariant currentTag() const { return tag_; }
    // The chosen row, none when the tag matches no row.
    std::optional<int> currentIndex() const;
    // The shown title: the chosen row's, empty without one.
    QString currentTitle() const;
    // The title as drawn at the field's width: cut with an ellipsis only
    // when the field is narrower than its size hint.
    QString displayedTitle() const;

    // Where the menu opens, in global coordinates: below the field.
    QPoint menuPosition() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    // The user chose a row (also the row already chosen).
    void rowChosen(const QVariant& tag);

protected:
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void refreshChecks();

    QMenu* menu_;
    QVariant tag_;
    bool keyboardFocus_ = false;
};

} // namespace tw
