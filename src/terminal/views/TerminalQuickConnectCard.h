#pragma once

// A quick-connect card of the terminal home: the tinted icon box, title and
// endpoint, a pill badge ("连接中…" while connecting), a divider, and a footer
// with the detail line (its symbol says whether the target is available)
// and the connect button. While the pointer is over an available card it is
// lit: a faint tint over the card surface and a tinted border. A double
// click anywhere on the card connects, like the button. Lighting up and
// going out moves on a spring: the tint and border fade and the card grows
// to 1.008 of its size about its centre.

#include "design/AnimatedValue.h"
#include "design/DynamicColor.h"

#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;
class QToolButton;

namespace tw {

class TerminalQuickConnectCard : public QWidget {
    Q_OBJECT
public:
    struct Fields {
        QString icon;
        DynamicColor tint;
        QString title;
        QString endpoint;
        QString detail;
        QString badge;
        DynamicColor badgeColor;
        bool isAvailable = true;
        bool isConnecting = false;
        std::function<void()> action;
        // "打开 SFTP" in the card's overflow menu; none hides the menu.
        std::function<void()> secondaryAction;
    };

    explicit TerminalQuickConnectCard(Fields fields, QWidget* parent = nullptr);

    const Fields& fields() const { return fields_; }
    bool isHovering() const { return hovering_; }
    // Hovered and available: the card shows its tint.
    bool isLit() const { return hovering_ && fields_.isAvailable; }
    bool canConnect() const { return fields_.isAvailable && !fields_.isConnecting; }
    // Where the hover motion stands: 0 at rest, 1 lit (a spring may pass 1
    // briefly on its way).
    double lift() const { return lift_.value(); }
    // The card's drawn scale about its centre.
    double scale() const;
    QString badgeText() const;
    QColor badgeColor() const;
    QString footerSymbol() const;
    QPushButton* connectButton() const { return connect_; }
    // The overflow menu button, null without a secondary action.
    QToolButton* overflowButton() const { return overflow_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    void setHovering(bool hovering);

    Fields fields_;
    bool hovering_ = false;
    AnimatedValue lift_{0};
    QPushButton* connect_ = nullptr;
    QToolButton* overflow_ = nullptr;
};

} // namespace tw
