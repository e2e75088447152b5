#pragma once

// The terminal surface: draws a TerminalScreen (cells, colours, cursor,
// selection, search matches), turns keys, pastes and mouse events into bytes
// for the remote side, and binds the screen to one session controller through
// a DesktopTerminalCoordinator. Only damaged rows are repainted; text runs of
// one style are drawn at once and their layouts are cached.
//
// Shortcuts the remote shell needs (Ctrl-K, Ctrl-T, Ctrl-1, ...) go to the
// remote program; the terminal's own take Ctrl+Shift: C copy, V paste,
// F find, A select all, PageUp/PageDown/Home/End scroll the scroll-back.

#include "terminal/DesktopTerminalCoordinator.h"
#include "terminal/TerminalScreen.h"
#include "terminal/TerminalSecurityPolicy.h"
#include "terminal/TerminalTheme.h"

#include <QFont>
#include <QHash>
#include <QStaticText>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

#include <list>
#include <memory>
#include <optional>

class QScrollBar;

namespace tw {

class TerminalFindBar;

class TerminalView : public QWidget {
    Q_OBJECT
public:
    static constexpr double minimumFontSize = 11;
    static constexpr double maximumFontSize = 22;

    explicit TerminalView(TerminalSessionController* controller, QWidget* parent = nullptr,
                          DelayScheduler& scheduler = DelayScheduler::timers());
    ~TerminalView() override;

    TerminalScreen& screen() { return screen_; }
    DesktopTerminalCoordinator& coordinator() { return *coordinator_; }
    TerminalSessionController* controller() const { return coordinator_->controller(); }

    // --- configuration ------------------------------------------------------
    void setTheme(const TerminalTheme& theme);
    const TerminalTheme& theme() const { return theme_; }
    // Clamped to 11-22 points.
    void setFontSize(double points);
    double fontSize() const { return fontSize_; }
    const QFont& terminalFont() const { return font_; }
    // DEL (0x7F) for Backspace when true, Control-H (0x08) otherwise.
    void setBackspaceSendsDelete(bool value) { backspaceSendsDelete_ = value; }
    bool backspaceSendsDelete() const { return backspaceSendsDelete_; }
    void setSecurityPolicy(const TerminalSecurityPolicy& policy) { coordinator_->setSecurityPolicy(policy); }
    // Whether the session is shown while it is idle.
    void setShownWhileIdle(bool value);

    QSize cellSize() const { return {cellWidth_, cellHeight_}; }

    // --- selection and search -----------------------------------------------
    std::optional<TerminalRange> selection() const;
    void setSelection(std::optional<TerminalRange> range);
    QString selectedText() const;
    void copySelection();
    void paste();
    void selectAll();
    void showFindBar();
    TerminalFindBar* findBar() const { return findBar_; }
    // Selects the next (or previous) match of the text and scrolls to it.
    bool findNext(const QString& needle, bool backwards);
    void clearFindHighlights();
    int findMatchCount() const { return int(matches_.size()); }

    // The absolute line shown in the top row, and whether the view follows
    // new output.
    qint64 topLine() const { return topLine_; }
    bool followsOutput() const { return topLine_ == screen_.screenTopLine(); }
    void scrollToLine(qint64 top);

    QSize sizeHint() const override;

    // Whether this view is the one the session renders into. A session shown
    // in two places (its tab and its own window) renders into the view shown
    // last; the other takes over again when it is shown or the first one goes.
    bool ownsRenderer() const;

Q_SIGNALS:
    void selectionChanged();

protected:
    void showEvent(QShowEvent* event) override;
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    void takeRenderer();
    void rendered();
    void updateScrollBar();
    void updateVisibility();
    void relayout();
    void send(const QByteArray& bytes);
    bool handleTerminalShortcut(QKeyEvent* event);
    QByteArray encodeKeyEvent(QKeyEvent* event) const;
    QRect terminalArea() const;
    TerminalPoint pointAt(QPointF position, bool clampToScreen = true) const;
    int screenRowOf(QPointF position) const;
    int columnOf(QPointF position) const;
    bool reportsMouse(Qt::KeyboardModifiers modifiers) const;
    void repaintLines(qint64 first, qint64 last);
    QRect linesRect(qint64 first, qint64 last) const;
    // Output repaints at most one frame per interval (ms).
    void repaintForOutput(const QRect& area);
    void flushOutputRepaint();
    static constexpr int outputFrameInterval = 30;
    void drawRow(QPainter& painter, int row, qint64 line);
    const QStaticText& cachedText(const QString& text, const QFont& font, int variant);
    QColor cellForeground(const TerminalCell& cell) const;
    QColor cellBackground(const TerminalCell& cell) const;
    // The screen's own colour: its default background, or its default
    // foreground while the whole screen is reversed.
    QColor canvasColor() const;
    bool isSelected(TerminalPoint point) const;

    TerminalScreen screen_;
    std::unique_ptr<DesktopTerminalCoordinator> coordinator_;
    TerminalTheme theme_;
    QFont font_;
    QFont boldFont_;
    QFont italicFont_;
    QFont boldItalicFont_;
    int cellWidth_ = 8;
    int cellHeight_ = 16;
    int ascent_ = 12;
    double fontSize_ = 0;
    bool backspaceSendsDelete_ = true;
    bool shownWhileIdle_ = true;

    QScrollBar* scrollBar_ = nullptr;
    TerminalFindBar* findBar_ = nullptr;
    qint64 topLine_ = 0;
    qint64 lastScreenTop_ = 0;
    bool showedAlternateScreen_ = false;
    bool updatingScrollBar_ = false;

    // selection: anchor and moving end, both included
    std::optional<TerminalPoint> selectionAnchor_;
    std::optional<TerminalPoint> selectionEnd_;
    enum class SelectionUnit { character, word, line } selectionUnit_ = SelectionUnit::character;
    bool selecting_ = false;
    TerminalMouseButton reportedButton_ = TerminalMouseButton::none;

    std::vector<TerminalRange> matches_;
    std::optional<TerminalRange> currentMatch_;

    QTimer blinkTimer_;
    // Blinking text (SGR 5): shown and hidden in turn while some is painted,
    // still when the desktop asks for reduced motion.
    QTimer textBlinkTimer_;
    bool textBlinkOn_ = true;
    bool paintedBlinkingText_ = false;
    QTimer outputFrameTimer_;
    QElapsedTimer lastOutputFrame_;
    QRect pendingOutputRepaint_;
    bool cursorBlinkOn_ = true;
    std::optional<qint64> lastCursorLine_;

    // Cached layouts of style runs (least recently used out).
    struct CacheEntry {
        QStaticText text;
        std::list<QString>::iterator order;
    };
    QHash<QString, CacheEntry> glyphCache_;
    std::list<QString> glyphOrder_;
    std::vector<TerminalCell> rowScratch_;
    // Output went to another view while this one did not render.
    bool missedOutput_ = false;
};

} // namespace tw
