#pragma once

// The quick-connect cards of the terminal home: a grid view over a keyed list
// model with a painted delegate, no widget per card. Columns are at least 300
// points wide and at most 420, 14 apart; rows are 16 apart. The view is as
// tall as its rows (the home's scroll area scrolls it).
//
// A card: the tinted icon box, title and endpoint (elided in the middle, so
// that user and port stay readable; the tooltip holds all of it), a pill badge
// ("连接中…" while connecting), a divider, and a footer with the detail line
// (its symbol says whether the target is available), the "连接" button and,
// with a secondary action, the overflow button whose menu holds "打开 SFTP".
// While the pointer is over an available card it is lit: a faint tint over
// the card and a tinted border, and the card grows to 1.008 of its size about
// its centre, on a spring. A double click on the card connects like the
// button; Return, Enter or Space connect the current card, and the context
// menu (right click, the menu key) opens the overflow menu.
// A change of the items repaints only the cards that changed. A card at rest
// is painted once and its picture copied afterwards (about 16 MiB of cards
// kept); the parts that many cards share (the surface, the icon box, the
// badge, the button) are painted once for all of them. A new width lays the
// cards out at once, so that the page around them is drawn once.

#include "design/AnimatedValue.h"
#include "design/ColorScheme.h"

#include <QCache>
#include <QHash>
#include <QPixmap>
#include <QListView>
#include <QUuid>

#include <memory>

class QMenu;

namespace tw {

class TerminalQuickConnectModel;

class TerminalQuickConnectGrid : public QListView {
    Q_OBJECT
public:
    struct Item {
        enum class Kind {
            // A saved Linux server: connects over SSH.
            ssh,
            // A Proxmox server whose cluster has not been read yet: asks for
            // a refresh and cannot connect.
            pvePlaceholder,
        };
        QUuid serverID;
        Kind kind = Kind::ssh;
        QString title;
        QString endpoint;
        QString detail;
        QString badge;
        bool isAvailable = true;
        bool isConnecting = false;
        // The overflow menu with "打开 SFTP".
        bool hasSecondaryAction = false;

        bool canConnect() const { return kind == Kind::ssh && isAvailable && !isConnecting; }
        friend bool operator==(const Item&, const Item&) = default;
    };

    // The painted parts of a card that the pointer can reach.
    enum class Part { card, connectButton, overflowButton };

    static constexpr int minimumColumn = 300;
    static constexpr int maximumColumn = 420;
    static constexpr int columnSpacing = 14;
    static constexpr int rowSpacing = 16;
    static constexpr int cardHeight = 142;
    static int columnsFor(int width);

    explicit TerminalQuickConnectGrid(QWidget* parent = nullptr);
    ~TerminalQuickConnectGrid() override;

    // The cards as they are now; applied once per event-loop turn, only
    // changed cards repainted.
    void setItems(QList<Item> items);
    // Applies a pending setItems now.
    void flushItems();
    int count() const;
    const Item& itemAt(int row) const;
    // The card of a server, or -1.
    int rowOf(const QUuid& serverID) const;

    // Where a part of a card is, in viewport coordinates (empty when the card
    // has no such part).
    QRect partRect(int row, Part part) const;
    // What a card shows.
    QString badgeText(int row) const;
    QColor badgeColor(int row) const;
    QString footerSymbol(int row) const;
    QString connectText(int row) const;
    // The endpoint as drawn at the card's width.
    QString shownEndpoint(int row) const;
    // Hover and its motion: lit while hovered and available; lift 0 at rest,
    // 1 lit (a spring may pass 1 briefly on its way); the drawn scale.
    int hoveredRow() const;
    bool isLit(int row) const;
    double lift(int row) const;
    double scale(int row) const;
    // Neither hovered, pressed, ringed by the focus nor lifted: drawn from
    // the card's kept picture.
    bool isAtRest(int row) const;
    // Ringed by the keyboard focus.
    bool showsFocusRing(int row) const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    void connectRequested(const QUuid& serverID);
    void secondaryActionRequested(const QUuid& serverID);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    class Delegate;
    friend class Delegate;

    void updateCellSize();
    void setHovered(int row, const QPoint& pointer);
    void repaintCard(int row);
    void animateLift(const QUuid& serverID, double target);
    void openOverflowMenu(int row, const QPoint& globalPosition);
    Part partAt(int row, const QPoint& position) const;

    TerminalQuickConnectModel* model_ = nullptr;
    Delegate* delegate_ = nullptr;
    QSize cell_;
    int hoveredRow_ = -1;
    QPoint pointer_;
    // The button the left button went down on, until it is released.
    int pressedRow_ = -1;
    Part pressedPart_ = Part::card;
    // The current card is ringed once the keyboard moved the focus here.
    bool showsFocus_ = false;
    // Cards whose lift is moving or lit; a card at rest has none.
    QHash<QUuid, AnimatedValue*> lifts_;
    // The pictures of cards at rest, with what they were painted for; the
    // cost is in KiB of pixels.
    struct CardPicture {
        Item item;
        QSize size;
        qreal ratio = 1;
        ColorScheme scheme = ColorScheme::light;
        QPixmap pixmap;
    };
    QCache<QUuid, CardPicture> cardPictures_{16 * 1024};
};

} // namespace tw
