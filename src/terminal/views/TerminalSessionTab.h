#pragma once

// The tab strip of the terminal page, painted in the design system's look:
// each session tab shows its state dot, kind symbol and title, is as wide as
// its title needs (within bounds), lifts on hover and when selected (soft
// fill, accent capsule along the top, shadowless idle tabs separated by a
// thin line), and shows its close button only while selected or hovered.
// A change of a tab's prominence eases out over 0.12 s (at once with reduce
// motion).

#include "terminal/TerminalSession.h"

#include <QFont>
#include <QHash>
#include <QPainterPath>

#include <QTabBar>

#include <functional>
#include <memory>

namespace tw {

enum class TerminalTabProminence { idle, hovered, selected };

struct TerminalTabMetrics {
    double width = 0;
    TerminalTabProminence prominence = TerminalTabProminence::idle;
    bool showsCloseButton = false;
};

// The width of a tab (88 plus 7.2 per narrow and 13.5 per wide character of
// the title, held within 148...214), its prominence and whether its close
// button shows.
TerminalTabMetrics terminalTabMetrics(const QString& title, bool isSelected, bool isHovering);
// The status colour of a session state from the design tokens, resolved for
// the widget's appearance: accent while connecting, positive when live,
// warning while waiting, critical when failed, secondary label otherwise.
QColor terminalStatusColor(TerminalSessionState state, const QWidget* widget);
// The symbol of a session kind ("terminal", "server.rack", ...).
QString terminalKindSymbol(TerminalSessionKind kind);
// The state text of a tab ("连接中", "已连接", ...).
QString terminalTabStateText(TerminalSessionState state);

class AnimatedValue;

class TerminalTabStrip : public QTabBar {
    Q_OBJECT
public:
    // `sessionAt` gives the session of a tab's id (its tab data).
    using SessionLookup = std::function<std::shared_ptr<TerminalSession>(const QUuid& id)>;
    explicit TerminalTabStrip(SessionLookup sessionAt, QWidget* parent = nullptr);

    int hoveredIndex() const { return hovered_; }
    // Whether the current tab is drawn selected; off while the page shows
    // its home instead of the current session.
    void setSelectionShown(bool shown);
    bool isSelectionShown() const { return selectionShown_; }
    // Whether the tab at the index is drawn selected.
    bool isTabSelected(int index) const { return selectionShown_ && index == currentIndex(); }
    // Shows or hides the close buttons after the selection or hover changed.
    void updateCloseButtons();
    // Names the tab at the index again for a reader after its session's
    // state changed; the close buttons and the look of the others stay (they
    // follow the selection and the hover alone).
    void updateTabState(int index);
    // The accessible text of a tab: title, list separator, state text.
    QString accessibleTabText(int index) const;
    // How far the tab's look has come: 0 idle, 1 hovered, 2 selected, with
    // the values between while a change runs.
    double prominenceLevel(int index) const;

protected:
    QSize tabSizeHint(int index) const override;
    QSize minimumTabSizeHint(int index) const override;
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void tabInserted(int index) override;
    void tabRemoved(int index) override;
    void tabLayoutChange() override;

private:
    void setHovered(int index);
    // Starts the change of every tab whose prominence moved.
    void syncProminence();
    void forgetRemovedTabs();
    double targetLevel(int index) const;
    AnimatedValue* levelOf(int index);

    // The title of the tab as drawn within `width`.
    QString elidedTitle(int index, const QFont& font, int width) const;
    // The shadow under a lifted (selected) tab of that size, at the origin.
    QPainterPath liftShadow(const QSizeF& size) const;

    struct ElidedTitle {
        QString title;
        QFont font;
        int width = -1;
        QString text;
    };

    SessionLookup sessionAt_;
    int hovered_ = -1;
    bool selectionShown_ = true;
    QHash<QUuid, AnimatedValue*> levels_;
    mutable QHash<QUuid, ElidedTitle> elidedTitles_;
    mutable QSizeF liftShadowSize_;
    mutable QPainterPath liftShadow_;
};

} // namespace tw
