/*
 * Draws a terminal screen in a Qt widget and turns key, mouse and input-method events into bytes
 * for the session. The coordinator works on screen_ and signals when it has rendered; rendered()
 * then takes the damage, moves the view and asks for a repaint, which paintEvent() carries out row
 * by row. Input runs the other way: screen_ encodes it, send() scrolls to the bottom and the
 * coordinator passes it on. Lines have running numbers, topLine_ is the first one shown, and the
 * view follows output while topLine_ equals lastScreenTop_. Several views may share a session, but
 * the registry names one at a time as its renderer, and takeRenderer() hands that role over.
 */
#include "terminal/views/TerminalView.h"

#include "terminal/views/TerminalFindBar.h"

#include "design/views/TWWidget.h"
#include "design/views/ThinScrollBarStyle.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace tw {

namespace {

constexpr int padding = 6;
// Counted in entries, not bytes. At the limit cachedText() drops the entry used longest ago before
// it adds a new one.
constexpr int glyphCacheLimit = 4096;
// Lines scrolled for one wheel step, and also the number of arrow key presses sent for one step
// while the alternate screen is active.
constexpr int wheelLines = 3;

QColor toColor(TerminalArgb argb) { return QColor::fromRgba(argb); }

QColor toColor(const TerminalRGBAColor& color)
{
    return QColor::fromRgbF(float(color.red), float(color.green), float(color.blue), float(color.alpha));
}

int terminalModifiers(Qt::KeyboardModifiers modifiers)
{
    int result = TerminalModifier::none;
    if (modifiers & Qt::ShiftModifier)
        result |= TerminalModifier::shift;
    if (modifiers & Qt::AltModifier)
        result |= TerminalModifier::alt;
    if (modifiers & Qt::ControlModifier)
        result |= TerminalModifier::control;
    return result;
}

// An empty result means the key has no code of its own here, and encodeKeyEvent() goes on to treat
// it as a control character or typed text. Backtab maps to plain tab, so the caller has to add
// Shift itself.
std::optional<TerminalKey> terminalKey(int key, bool keypad)
{
    switch (key) {
    case Qt::Key_Return: return TerminalKey::enter;
    case Qt::Key_Enter: return keypad ? TerminalKey::keypadEnter : TerminalKey::enter;
    case Qt::Key_Tab: return TerminalKey::tab;
    case Qt::Key_Backtab: return TerminalKey::tab;
    case Qt::Key_Backspace: return TerminalKey::backspace;
    case Qt::Key_Escape: return TerminalKey::escape;
    case Qt::Key_Up: return TerminalKey::up;
    case Qt::Key_Down: return TerminalKey::down;
    case Qt::Key_Left: return TerminalKey::left;
    case Qt::Key_Right: return TerminalKey::right;
    case Qt::Key_Insert: return TerminalKey::insert;
    case Qt::Key_Delete: return TerminalKey::deleteKey;
    case Qt::Key_Home: return TerminalKey::home;
    case Qt::Key_End: return TerminalKey::end;
    case Qt::Key_PageUp: return TerminalKey::pageUp;
    case Qt::Key_PageDown: return TerminalKey::pageDown;
    default: break;
    }
    // Relies on F1 to F12 being consecutive in both enumerations: Key_F5 is four past Key_F1 and
    // so becomes f1 + 4.
    if (key >= Qt::Key_F1 && key <= Qt::Key_F12)
        return TerminalKey(int(TerminalKey::f1) + (key - Qt::Key_F1));
    return std::nullopt;
}

// The character a key stands for when Control is held: letters in lower
// case, digits and the ASCII symbols as they are.
std::optional<QChar> controlCharacter(int key)
{
    // Qt's letter key codes are the upper-case ASCII codes, so this test must come before the
    // general range below, which would return them in upper case. Key_C is two past Key_A and
    // gives 'c'.
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        return QChar(char16_t(u'a' + (key - Qt::Key_A)));
    if (key >= 0x20 && key <= 0x7e)
        return QChar(char16_t(key));
    return std::nullopt;
}

// The light and heavy lines of the box-drawing block, as the arms they
// reach out with (left, right, up, down; 1 light, 2 heavy). Drawn as lines,
// not glyphs, so that frames join across cells and rows.
struct BoxArms {
    std::uint8_t left, right, up, down;
};

// Rounded corners share the arms of the square ones. A character not listed, such as a double or
// dashed line, gives an empty result; drawRow() then tries it as a block element and after that as
// a glyph of the font.
std::optional<BoxArms> boxArms(char32_t c)
{
    switch (c) {
    case U'─': return BoxArms{1, 1, 0, 0};
    case U'━': return BoxArms{2, 2, 0, 0};
    case U'│': return BoxArms{0, 0, 1, 1};
    case U'┃': return BoxArms{0, 0, 2, 2};
    case U'┌': case U'╭': return BoxArms{0, 1, 0, 1};
    case U'┏': return BoxArms{0, 2, 0, 2};
    case U'┐': case U'╮': return BoxArms{1, 0, 0, 1};
    case U'┓': return BoxArms{2, 0, 0, 2};
    case U'└': case U'╰': return BoxArms{0, 1, 1, 0};
    case U'┗': return BoxArms{0, 2, 2, 0};
    case U'┘': case U'╯': return BoxArms{1, 0, 1, 0};
    case U'┛': return BoxArms{2, 0, 2, 0};
    case U'├': return BoxArms{0, 1, 1, 1};
    case U'┣': return BoxArms{0, 2, 2, 2};
    case U'┤': return BoxArms{1, 0, 1, 1};
    case U'┫': return BoxArms{2, 0, 2, 2};
    case U'┬': return BoxArms{1, 1, 0, 1};
    case U'┳': return BoxArms{2, 2, 0, 2};
    case U'┴': return BoxArms{1, 1, 1, 0};
    case U'┻': return BoxArms{2, 2, 2, 0};
    case U'┼': return BoxArms{1, 1, 1, 1};
    case U'╋': return BoxArms{2, 2, 2, 2};
    case U'╴': return BoxArms{1, 0, 0, 0};
    case U'╶': return BoxArms{0, 1, 0, 0};
    case U'╵': return BoxArms{0, 0, 1, 0};
    case U'╷': return BoxArms{0, 0, 0, 1};
    default: return std::nullopt;
    }
}

// Block elements that fill a fraction of the cell: full, upper and lower halves, shades.
bool drawBlockElement(QPainter& painter, char32_t c, const QRect& box, const QColor& color)
{
    // The halves are cut at the same rounded-down middle, so an upper and a lower half meet
    // without a gap or overlap. In a box 17 pixels high the upper half takes 8 pixels, and the
    // lower one starts at offset 8 and takes 9.
    QColor fill = color;
    QRect part = box;
    switch (c) {
    case U'█': break;
    case U'▀': part.setHeight(box.height() / 2); break;
    case U'▄': part.setTop(box.top() + box.height() / 2); break;
    case U'▌': part.setWidth(box.width() / 2); break;
    case U'▐': part.setLeft(box.left() + box.width() / 2); break;
    // Shades are the full box at a part of the colour's own opacity, so the background drawRow()
    // has already painted shows through.
    case U'░': fill.setAlphaF(0.25f * color.alphaF()); break;
    case U'▒': fill.setAlphaF(0.5f * color.alphaF()); break;
    case U'▓': fill.setAlphaF(0.75f * color.alphaF()); break;
    // False means nothing was painted, which tells drawRow() to draw the character as text.
    default: return false;
    }
    painter.fillRect(part, fill);
    return true;
}

// Fills a rectangle for each arm, from the cell's edge to its centre lines, without antialiased
// strokes. In a cell 8 wide and 16 high a light line is 1 pixel thick, a heavy one 3, and the
// centre lies at offset 4, 8. As arms end exactly on the cell's edge, they touch those of the next
// cell.
void drawBox(QPainter& painter, BoxArms arms, const QRect& box, const QColor& color)
{
    const int light = std::max(1, box.height() / 16);
    const int cx = box.left() + box.width() / 2;
    const int cy = box.top() + box.height() / 2;
    auto thickness = [&](std::uint8_t weight) { return weight == 2 ? light * 2 + 1 : light; };
    auto horizontal = [&](int x1, int x2, std::uint8_t weight) {
        const int t = thickness(weight);
        painter.fillRect(QRect(x1, cy - t / 2, x2 - x1, t), color);
    };
    auto vertical = [&](int y1, int y2, std::uint8_t weight) {
        const int t = thickness(weight);
        painter.fillRect(QRect(cx - t / 2, y1, t, y2 - y1), color);
    };
    const int reachH = std::max(thickness(arms.up), thickness(arms.down)) / 2 + 1;
    const int reachV = std::max(thickness(arms.left), thickness(arms.right)) / 2 + 1;
    if (arms.left)
        horizontal(box.left(), cx + (arms.right ? 0 : reachH), arms.left);
    if (arms.right)
        horizontal(cx - (arms.left ? 0 : reachH - 1), box.left() + box.width(), arms.right);
    if (arms.up)
        vertical(box.top(), cy + (arms.down ? 0 : reachV), arms.up);
    if (arms.down)
        vertical(cy - (arms.up ? 0 : reachV - 1), box.top() + box.height(), arms.down);
}

// The views of each session, and the one that renders it.
struct RendererRegistry {
    // Views are appended as they are constructed, and the destructor passes the renderer to the
    // last one left. The list entry goes when its last view does, so no empty lists stay behind.
    QHash<const TerminalSessionController*, QList<TerminalView*>> views;
    // At most one view for each session. A view without a controller appears in neither table.
    QHash<const TerminalSessionController*, TerminalView*> owners;
};

// A function-local static is created at first use, so it exists by the time the first view
// registers. The tables have no lock and are shared by the views of the process, which, being
// widgets, belong to the GUI thread.
RendererRegistry& registry()
{
    static RendererRegistry instance;
    return instance;
}

// A selection dragged upwards or to the left has its end before its anchor; the swap gives callers
// a range whose start comes first.
TerminalRange ordered(TerminalPoint a, TerminalPoint b)
{
    if (b < a)
        std::swap(a, b);
    return {a, b};
}

} // namespace

// A null controller is accepted: such a view stays out of the registry and attaches its
// coordinator at once. The order of the last steps matters: the theme sets the colours and cell
// size, then the top line is read from the screen, and the view is registered before it takes the
// renderer.
TerminalView::TerminalView(TerminalSessionController* controller, QWidget* parent, DelayScheduler& scheduler)
    : QWidget(parent)
    , scrollBar_(new QScrollBar(Qt::Vertical, this))
    , findBar_(new TerminalFindBar(this))
{
    DesktopTerminalCoordinator::PlatformActions actions;
    actions.copyToClipboard = [](const QString& text) { QGuiApplication::clipboard()->setText(text); };
    actions.openURL = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    actions.beep = [] { QApplication::beep(); };
    coordinator_ = std::make_unique<DesktopTerminalCoordinator>(controller, &screen_, std::move(actions), scheduler);

    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled);
    // Tells Qt not to clear the background before painting, so paintEvent() has to fill the whole
    // exposed area itself or old pixels would remain.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Qt otherwise sends move events only while a button is down, and a program in
    // TerminalMouseMode::move wants them without one.
    setMouseTracking(true);
    setCursor(Qt::IBeamCursor);
    setMinimumSize(120, 80);

    scrollBar_->setCursor(Qt::ArrowCursor);
    scrollBar_->setFocusPolicy(Qt::NoFocus);
    connect(scrollBar_, &QScrollBar::valueChanged, this, [this](int value) {
        // Changes made by updateScrollBar() also emit valueChanged. Without this test they would
        // come back as scroll requests while the range and value are only half updated.
        if (updatingScrollBar_)
            return;
        scrollToLine(screen_.firstLine() + value);
    });

    findBar_->hide();
    findBar_->setCursor(Qt::ArrowCursor);
    connect(findBar_, &TerminalFindBar::findRequested, this,
            [this](const QString& text, bool backwards) { findNext(text, backwards); });
    connect(findBar_, &TerminalFindBar::textEdited, this, [this](const QString& text) {
        // Forgetting the current match makes each edit search afresh from the end of the buffer,
        // so the newest occurrence is found first, wherever the search for the former text had got
        // to.
        matches_.clear();
        currentMatch_.reset();
        if (!text.isEmpty())
            findNext(text, true);
        else
            findBar_->setMatchCount(0);
        update();
    });
    connect(findBar_, &TerminalFindBar::closed, this, [this] {
        findBar_->hide();
        clearFindHighlights();
        setFocus(Qt::OtherFocusReason);
    });

    outputFrameTimer_.setSingleShot(true);
    outputFrameTimer_.setTimerType(Qt::PreciseTimer);
    connect(&outputFrameTimer_, &QTimer::timeout, this, [this] { flushOutputRepaint(); });

    blinkTimer_.setInterval(530);
    connect(&blinkTimer_, &QTimer::timeout, this, [this] {
        // The phase keeps changing even for a steady cursor, but only a blinking one costs a
        // repaint, and then of its own line alone. The focus handlers start and stop this timer.
        cursorBlinkOn_ = !cursorBlinkOn_;
        const auto cursor = screen_.cursor();
        if (cursor.blinking)
            repaintLines(cursor.line, cursor.line);
    });

    textBlinkTimer_.setInterval(600);
    connect(&textBlinkTimer_, &QTimer::timeout, this, [this] {
        // Which rows hold blinking text is not recorded, so the whole view is repainted.
        // paintEvent() starts this timer when it meets such text and stops it once a full repaint
        // finds none.
        textBlinkOn_ = !textBlinkOn_;
        update();
    });

    if (controller)
        connect(controller, &TerminalSessionController::stateChanged, this, [this] { updateVisibility(); });
    connect(coordinator_.get(), &DesktopTerminalCoordinator::rendered, this, [this] { rendered(); });

    setTheme(terminalTheme(TerminalThemeID::tarnwickMidnight));
    topLine_ = screen_.screenTopLine();
    lastScreenTop_ = topLine_;
    if (controller)
        registry().views[controller].append(this);
    takeRenderer();

    // Keyboard focus goes to a new terminal once it is in a window.
    QTimer::singleShot(0, this, [this] {
        // A widget without a parent is its own window(), so a view that has not been placed inside
        // another window does not take the focus.
        if (window() && window() != this && isVisible())
            setFocus(Qt::OtherFocusReason);
    });
}

// The view leaves the list first, so that views.back() below cannot be this view. The successor
// takes over here in the destructor's body because takeRenderer() still reads this view's screen
// and detaches its coordinator, which are gone once the members are destroyed.
TerminalView::~TerminalView()
{
    auto* controller = coordinator_->controller();
    if (!controller) {
        coordinator_->detach();
        return;
    }
    auto& views = registry().views[controller];
    views.removeAll(this);
    if (registry().owners.value(controller) == this) {
        // Another view of the session renders it from now on, with the text
        // shown here.
        if (!views.isEmpty()) {
            views.back()->takeRenderer();
        } else {
            coordinator_->detach();
            registry().owners.remove(controller);
        }
    }
    if (views.isEmpty())
        registry().views.remove(controller);
}

// A view without a controller has no one to share with and counts as owner.
bool TerminalView::ownsRenderer() const
{
    auto* controller = coordinator_->controller();
    return !controller || registry().owners.value(controller) == this;
}

// Makes this view the one that renders the session; calling it again as owner does nothing. The
// former owner is detached before its text is copied and before this view attaches, so the two are
// not attached side by side.
void TerminalView::takeRenderer()
{
    auto* controller = coordinator_->controller();
    if (!controller) {
        coordinator_->attach();
        return;
    }
    TerminalView* previous = registry().owners.value(controller);
    if (previous == this)
        return;
    if (previous) {
        previous->coordinator_->detach();
        previous->missedOutput_ = true;
        // What the other view shows carries on here, in its colours (the
        // session keeps no raw output once it was rendered); a full-screen
        // program redraws on the resize that follows.
        if (missedOutput_ || screen_.bufferText().isEmpty()) {
            // The screen is emptied first because the other view's buffer is fed in whole; text
            // left here would otherwise appear twice. A view that has text and missed nothing
            // keeps its own.
            screen_.clearScreenAndHistory();
            screen_.feed(previous->screen_.styledBufferBytes());
        }
    }
    missedOutput_ = false;
    // The owner is recorded before attach(), so whatever attaching sets off already finds this
    // view as the renderer.
    registry().owners.insert(controller, this);
    coordinator_->attach();
    if (previous) {
        // The remote side takes this view's grid (the other view may have had another).
        const TerminalGridSize size{screen_.columns(), screen_.rows()};
        // A grid below 2 by 2, as a barely laid-out view may have, is not passed on, and neither
        // is a size the session already has.
        if (controller->latestSize() != size && size.columns >= 2 && size.rows >= 2)
            controller->resize(size);
        // Text fed from the other view went straight into the screen, so the top line, scroll bar
        // and damage are brought up to date by hand here.
        rendered();
    }
}

// The layout comes first: the widget now counts as visible, so relayout() sets the real grid, and
// takeRenderer() can then compare that grid with the session's. Showing a view therefore also
// takes the renderer away from another view of the same session.
void TerminalView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    relayout();
    takeRenderer();
}

// --- configuration ----------------------------------------------------------

void TerminalView::setTheme(const TerminalTheme& theme)
{
    theme_ = theme;
    screen_.setDefaultColors(theme.foreground.toArgb(), theme.background.toArgb());
    std::array<TerminalArgb, 16> palette{};
    // Normal colours fill entries 0 to 7 and bright ones 8 to 15, so colour 1 is stored at 1 and
    // its bright form at 9.
    for (int i = 0; i < 8; ++i) {
        palette[std::size_t(i)] = theme.ansiColors[std::size_t(i)].toArgb();
        palette[std::size_t(i + 8)] = theme.brightColors[std::size_t(i)].toArgb();
    }
    screen_.setPalette(palette);
    // A thin scroll bar in the terminal's own colours: its track is the
    // terminal's background, its handle does not change under the pointer.
    ThinScrollBarLook look;
    look.track = toColor(theme.background);
    look.handle = toColor(theme.foreground);
    look.handle.setAlphaF(0.35f);
    look.handleHover = look.handle;
    look.minimumHandleLength = 24;
    ThinScrollBarStyle::apply(scrollBar_, look);
    // Zero means no size has been stored yet. setFontSize() stores the one it used, so a later
    // change of theme keeps the current size. It has to be called even when the size stays the
    // same, as it also applies the theme's font name and clears the cached text.
    const double size = fontSize_ == 0 ? theme.fontSize : fontSize_;
    setFontSize(size);
}

void TerminalView::setFontSize(double points)
{
    const double size = std::clamp(points, minimumFontSize, maximumFontSize);
    QFont font(theme_.fontName);
    font.setStyleHint(QFont::Monospace);
    font.setFixedPitch(true);
    // Qt silently substitutes another font when the named one is missing. QFontInfo describes the
    // font really in use, so a different family or a proportional font shows up here and the
    // system's fixed font is taken instead.
    if (!QFontInfo(font).fixedPitch() || QFontInfo(font).family().compare(theme_.fontName, Qt::CaseInsensitive) != 0)
        font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Layout points are logical pixels; Qt's point sizes assume 96 dpi.
    font.setPointSizeF(size * 0.75);
    font.setKerning(false);
    font.setHintingPreference(QFont::PreferFullHinting);

    const QFontMetricsF metrics(font);
    const double advance = metrics.horizontalAdvance(QLatin1Char('M'));
    // The small allowance keeps a rounding error from widening each cell: an advance of 8.004
    // gives 8 pixels rather than 9, while 8.4 gives 9 and leaves 0.6 for the letter spacing below.
    // The lower bound of 1 protects the divisions by the cell size in layout and mouse handling.
    cellWidth_ = std::max(1, int(std::ceil(advance - 0.01)));
    cellHeight_ = std::max(1, int(std::ceil(metrics.height())));
    ascent_ = int(std::round(metrics.ascent()));
    // Every glyph advances by exactly one cell, so runs stay on the grid.
    font.setLetterSpacing(QFont::AbsoluteSpacing, cellWidth_ - advance);

    font_ = font;
    boldFont_ = font;
    boldFont_.setBold(true);
    italicFont_ = font;
    italicFont_.setItalic(true);
    boldItalicFont_ = boldFont_;
    boldItalicFont_.setItalic(true);
    fontSize_ = size;
    // Cache keys hold the text and style but not the font or size, so old entries would be drawn
    // in the former font. The map's entries hold iterators into the order list, so the two must be
    // emptied together.
    glyphCache_.clear();
    glyphOrder_.clear();
    relayout();
    update();
}

void TerminalView::setShownWhileIdle(bool value)
{
    shownWhileIdle_ = value;
    updateVisibility();
}

void TerminalView::updateVisibility()
{
    auto* controller = coordinator_->controller();
    const bool hidden = !shownWhileIdle_ && controller && controller->state().isIdle();
    // isHidden() tells whether this widget itself was hidden. isVisible() would also be false
    // while a parent is hidden, and the comparison would then go wrong for a view that merely sits
    // in a hidden page.
    if (hidden != isHidden())
        setVisible(!hidden);
}

QSize TerminalView::sizeHint() const
{
    // Room for 80 columns and 24 rows, with the padding and the scroll bar added so that
    // terminalArea() comes out at exactly that grid.
    return {80 * cellWidth_ + 2 * padding + scrollBar_->sizeHint().width(), 24 * cellHeight_ + 2 * padding};
}

// --- layout -----------------------------------------------------------------

QRect TerminalView::terminalArea() const
{
    // The part that holds cells. Painting, the grid size and mouse positions are all measured from
    // it, so they agree on where row 0 and column 0 lie.
    return rect().adjusted(padding, padding, -padding - scrollBar_->width(), -padding);
}

void TerminalView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    relayout();
}

void TerminalView::relayout()
{
    const int barWidth = scrollBar_->sizeHint().width();
    scrollBar_->setGeometry(width() - barWidth, 0, barWidth, height());
    // The find bar keeps 8 pixels free on both sides until it reaches its full width of 380. In a
    // view 300 wide with a scroll bar of 10 it is 274 wide and starts at 8.
    const QSize findSize(std::min(width() - barWidth - 16, 380), findBar_->sizeHint().height());
    findBar_->setGeometry(width() - barWidth - 8 - findSize.width(), 8, findSize.width(), findSize.height());

    // A widget not shown yet has no size of its own; the screen keeps its
    // grid until it is shown.
    if (!isVisible())
        return;
    const QRect area = terminalArea();
    const int columns = std::max(1, area.width() / cellWidth_);
    const int rows = std::max(1, area.height() / cellHeight_);
    // Only whole cells count, so a resize by a few pixels often leaves the grid as it is and the
    // remote side is not told: 803 pixels at 8 a cell are still 100 columns.
    if (columns != screen_.columns() || rows != screen_.rows()) {
        // Following means showing the bottom as the last output left it, as
        // rendered() judges it; the resize moves lines into the scroll-back
        // or back out of it, so the bottom is taken again after it.
        const bool following = topLine_ == lastScreenTop_;
        screen_.resize(rows, columns);
        if (following)
            topLine_ = screen_.screenTopLine();
        topLine_ = std::clamp(topLine_, screen_.firstLine(), screen_.screenTopLine());
        // Stored after the resize so that the next rendered() does not mistake the moved bottom
        // for the user having scrolled away.
        lastScreenTop_ = screen_.screenTopLine();
        coordinator_->scheduleResize(columns, rows);
        update();
    }
    updateScrollBar();
}

void TerminalView::updateScrollBar()
{
    updatingScrollBar_ = true;
    scrollBar_->setRange(0, int(screen_.screenTopLine() - screen_.firstLine()));
    scrollBar_->setPageStep(screen_.rows());
    scrollBar_->setSingleStep(1);
    scrollBar_->setValue(int(topLine_ - screen_.firstLine()));
    updatingScrollBar_ = false;
}

void TerminalView::scrollToLine(qint64 top)
{
    // Callers may pass a line beyond either end, as paging, the wheel and the search do; the clamp
    // turns that into the first or last possible position.
    top = std::clamp(top, screen_.firstLine(), screen_.screenTopLine());
    if (top == topLine_)
        return;
    topLine_ = top;
    updateScrollBar();
    update();
}

// --- output -----------------------------------------------------------------

void TerminalView::rendered()
{
    // Both values have to be read before anything below changes topLine_: one tells whether the
    // view stood at the bottom, the other whether the picture has shifted.
    const qint64 previousTop = topLine_;
    const bool wasFollowing = lastScreenTop_ == topLine_;
    const TerminalDamage damage = screen_.takeDamage();
    if (screen_.alternateScreenActive() != showedAlternateScreen_) {
        // The other buffer is shown: a selection or match there means nothing.
        showedAlternateScreen_ = screen_.alternateScreenActive();
        if (selectionAnchor_) {
            selectionAnchor_.reset();
            selectionEnd_.reset();
            selecting_ = false;
            Q_EMIT selectionChanged();
        }
        matches_.clear();
        currentMatch_.reset();
    }
    // A view that was scrolled up keeps its line numbers and so stays on the same text while
    // output goes on. The clamp below moves it only when those lines have left the buffer.
    if (wasFollowing)
        topLine_ = screen_.screenTopLine();
    topLine_ = std::clamp(topLine_, screen_.firstLine(), screen_.screenTopLine());
    lastScreenTop_ = screen_.screenTopLine();
    updateScrollBar();

    if (damage.everything || topLine_ != previousTop || damage.linesScrolledIntoHistory > 0) {
        repaintForOutput(rect());
    } else {
        // Damaged rows are counted from the top of the live screen, not from the top of the view,
        // so they become line numbers first. linesRect() then cuts off what is scrolled out of
        // sight.
        const qint64 screenTop = screen_.screenTopLine();
        for (std::size_t row = 0; row < damage.rows.size(); ++row) {
            if (!damage.rows[row])
                continue;
            // Neighbouring damaged rows are joined into one area: with rows 3, 4 and 5 damaged it
            // covers all three and the loop carries on at row 6.
            std::size_t last = row;
            while (last + 1 < damage.rows.size() && damage.rows[last + 1])
                ++last;
            repaintForOutput(linesRect(screenTop + qint64(row), screenTop + qint64(last)));
            row = last;
        }
    }
    const auto cursor = screen_.cursor();
    // Both lines are repainted when the cursor moves, the old one to remove it and the new one to
    // show it. The blink phase starts over so that the cursor does not vanish while it is moving.
    // An empty lastCursorLine_ differs from any line, so the first call takes this branch too.
    if (damage.cursorMoved || lastCursorLine_ != cursor.line) {
        if (lastCursorLine_)
            repaintForOutput(linesRect(*lastCursorLine_, *lastCursorLine_));
        repaintForOutput(linesRect(cursor.line, cursor.line));
        lastCursorLine_ = cursor.line;
        cursorBlinkOn_ = true;
    }
}

void TerminalView::repaintForOutput(const QRect& area)
{
    // Output that comes while a frame was asked for less than an interval
    // ago waits for the next frame: during a flood the screen is painted at
    // most once per interval and the time between goes to reading output,
    // while output after a quiet spell (an echoed key) is painted at once.
    if (area.isEmpty())
        return;
    // Pending areas grow into one enclosing rectangle, so damage at the top and bottom of the view
    // also repaints the rows between.
    pendingOutputRepaint_ |= area;
    if (outputFrameTimer_.isActive())
        return;
    // Before the first frame the clock is not running, and a full interval is assumed so that the
    // first output does not wait. Otherwise only the rest of the interval is waited for.
    const qint64 since = lastOutputFrame_.isValid() ? lastOutputFrame_.elapsed() : outputFrameInterval;
    if (since >= outputFrameInterval)
        flushOutputRepaint();
    else
        outputFrameTimer_.start(int(outputFrameInterval - since));
}

void TerminalView::flushOutputRepaint()
{
    outputFrameTimer_.stop();
    if (!pendingOutputRepaint_.isEmpty())
        update(pendingOutputRepaint_);
    pendingOutputRepaint_ = {};
    lastOutputFrame_.start();
}

QRect TerminalView::linesRect(qint64 first, qint64 last) const
{
    const QRect area = terminalArea();
    const qint64 top = std::max(first, topLine_);
    const qint64 bottom = std::min(last, topLine_ + screen_.rows() - 1);
    if (top > bottom)
        return {};
    return QRect(0, area.top() + int(top - topLine_) * cellHeight_, area.right() + padding + 1,
                 int(bottom - top + 1) * cellHeight_);
}

void TerminalView::repaintLines(qint64 first, qint64 last)
{
    const QRect area = linesRect(first, last);
    if (!area.isEmpty())
        update(area);
}

// --- painting ---------------------------------------------------------------

// A reversed screen (DECSCNM) swaps the default colours only, as xterm
// does: text in a colour of its own keeps it, and a reversed cell in the
// default colours is drawn the right way round again, as on a VT100.
QColor TerminalView::cellForeground(const TerminalCell& cell) const
{
    // The flag tells resolveColor() which default to use for a cell without a colour of its own. A
    // plain cell on a plain screen gives true, reversing either the cell or the screen gives
    // false, and reversing both gives true again. cellBackground() works out the opposite answer
    // in each case.
    const bool reverse = (cell.attributes & TerminalAttribute::reverse) != 0;
    const bool defaultIsForeground = !reverse != screen_.reverseVideo();
    return toColor(screen_.resolveColor(reverse ? cell.background : cell.foreground, defaultIsForeground));
}

QColor TerminalView::cellBackground(const TerminalCell& cell) const
{
    const bool reverse = (cell.attributes & TerminalAttribute::reverse) != 0;
    const bool defaultIsForeground = reverse != screen_.reverseVideo();
    return toColor(screen_.resolveColor(reverse ? cell.foreground : cell.background, defaultIsForeground));
}

QColor TerminalView::canvasColor() const
{
    return toColor(screen_.reverseVideo() ? screen_.defaultForeground() : screen_.defaultBackground());
}

const QStaticText& TerminalView::cachedText(const QString& text, const QFont& font, int variant)
{
    // The style goes in front of the text as one digit, so "ls" is kept as "0ls" in the regular
    // font and "1ls" in bold. Both can be cached without one being drawn for the other.
    const QString key = QString(QChar(char16_t(u'0' + variant))) + text;
    auto found = glyphCache_.find(key);
    if (found != glyphCache_.end()) {
        // Moves the entry to the front as the one used last. splice() relinks the list node
        // without copying it, so the iterator stored in the map stays valid.
        glyphOrder_.splice(glyphOrder_.begin(), glyphOrder_, found->order);
        return found->text;
    }
    if (glyphCache_.size() >= glyphCacheLimit) {
        glyphCache_.remove(glyphOrder_.back());
        glyphOrder_.pop_back();
    }
    QStaticText staticText(text);
    staticText.setTextFormat(Qt::PlainText);
    staticText.setPerformanceHint(QStaticText::AggressiveCaching);
    // The text is laid out for this font, so the painter must have the same one set when it draws
    // the result; otherwise Qt would lay it out again.
    staticText.prepare(QTransform(), font);
    glyphOrder_.push_front(key);
    auto inserted = glyphCache_.insert(key, CacheEntry{staticText, glyphOrder_.begin()});
    // The reference points into the map and holds only until the cache next changes, so it is for
    // immediate use, as in drawRow().
    return inserted->text;
}

void TerminalView::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    painter.fillRect(event->rect(), canvasColor());
    // Set again by drawRow() when it meets blinking text, and read after the last row to decide
    // about the timer.
    paintedBlinkingText_ = false;

    const QRect area = terminalArea();
    const int firstRow = std::max(0, (event->rect().top() - area.top()) / cellHeight_);
    const int lastRow = std::min(screen_.rows() - 1, (event->rect().bottom() - area.top()) / cellHeight_);
    for (int row = firstRow; row <= lastRow; ++row) {
        const qint64 line = topLine_ + row;
        // No text exists from here on, and the canvas colour filled in above is all these rows
        // need.
        if (line >= screen_.endLine())
            break;
        drawRow(painter, row, line);
    }
    // A repaint of only some rows may miss blinking text elsewhere; the
    // timer then stops on the next full pass without any.
    const bool blinks = paintedBlinkingText_ && !TWWidget::reduceMotion();
    if (blinks && !textBlinkTimer_.isActive())
        textBlinkTimer_.start();
    else if (!blinks && textBlinkTimer_.isActive() && event->rect().contains(rect())) {
        textBlinkTimer_.stop();
        // Leaves the phase at visible, so that blinking text arriving later is not hidden when it
        // is first drawn.
        textBlinkOn_ = true;
    }
}

bool TerminalView::isSelected(TerminalPoint point) const
{
    const auto range = selection();
    // The end is exclusive, matching selection(), which already adds one column for a range of
    // single characters.
    return range && !(point < range->start) && point < range->end;
}

void TerminalView::drawRow(QPainter& painter, int row, qint64 line)
{
    // The row goes into a member buffer that each call overwrites, so references to its cells hold
    // only while this row is being drawn.
    screen_.readLine(line, rowScratch_);
    const QRect area = terminalArea();
    const int y = area.top() + row * cellHeight_;
    const int columns = int(rowScratch_.size());

    // Search matches on this line: 1 a match, 2 the current one.
    std::vector<std::uint8_t> matchKinds;
    if (!matches_.empty()) {
        auto it = std::lower_bound(matches_.begin(), matches_.end(), TerminalPoint{line, 0},
                                   [](const TerminalRange& r, const TerminalPoint& p) { return r.end < p; });
        for (; it != matches_.end() && it->start.line <= line; ++it) {
            if (matchKinds.empty())
                matchKinds.assign(std::size_t(columns), 0);
            const int from = it->start.line < line ? 0 : it->start.column;
            const int to = it->end.line > line ? columns : std::min(columns, it->end.column);
            const std::uint8_t kind = currentMatch_ && *currentMatch_ == *it ? 2 : 1;
            for (int c = std::max(0, from); c < to; ++c)
                matchKinds[std::size_t(c)] = kind;
        }
    }
    const QColor selectionColor = toColor(theme_.selection);
    const QColor matchColor(255, 214, 10, 110);
    const QColor currentMatchColor(255, 159, 10, 200);
    const QColor defaultBackground = canvasColor();

    // Backgrounds, in runs of one colour.
    auto backgroundAt = [&](int column) {
        const TerminalCell& cell = rowScratch_[std::size_t(column)];
        QColor color = cellBackground(cell);
        // A match colour replaces the cell's own background, and a selection replaces both. The
        // match colours are translucent and blend with the canvas beneath.
        if (!matchKinds.empty() && matchKinds[std::size_t(column)])
            color = matchKinds[std::size_t(column)] == 2 ? currentMatchColor : matchColor;
        if (isSelected({line, column})) {
            QColor blended = selectionColor;
            color = blended;
        }
        return color;
    };
    for (int column = 0; column < columns;) {
        const QColor color = backgroundAt(column);
        int end = column + 1;
        while (end < columns && backgroundAt(end) == color)
            ++end;
        // Cells in the canvas colour are left out, because paintEvent() has already filled the
        // exposed area with it.
        if (color != defaultBackground)
            painter.fillRect(QRect(area.left() + column * cellWidth_, y, (end - column) * cellWidth_, cellHeight_),
                             color);
        column = end;
    }

    // Text, in runs of one style; wide and non-ASCII characters are placed
    // one by one so that a fallback font cannot move the grid.
    auto fontOf = [this](std::uint16_t attributes, int* variant) -> const QFont& {
        const bool bold = attributes & TerminalAttribute::bold;
        const bool italic = attributes & TerminalAttribute::italic;
        *variant = (bold ? 1 : 0) | (italic ? 2 : 0);
        if (bold && italic)
            return boldItalicFont_;
        if (bold)
            return boldFont_;
        if (italic)
            return italicFont_;
        return font_;
    };
    // Empty cells and single printable ASCII characters one cell wide. These alone are joined into
    // runs and go through the text cache; an empty cell stands in a run as a space so that the
    // following characters keep their columns.
    auto simple = [](const TerminalCell& cell) {
        return cell.width == 1 && cell.characterCount <= 1
            && (cell.characterCount == 0 || (cell.characters[0] >= 0x20 && cell.characters[0] < 0x7f));
    };
    QString run;
    for (int column = 0; column < columns;) {
        const TerminalCell& first = rowScratch_[std::size_t(column)];
        // A cell of width 0 has nothing of its own to draw; it lies under the wide character
        // before it.
        if (first.width == 0) {
            ++column;
            continue;
        }
        const QColor color = cellForeground(first);
        int variant = 0;
        const QFont& font = fontOf(first.attributes, &variant);
        int end = column + 1;
        run.clear();
        if (simple(first)) {
            run.append(first.characterCount ? QChar(char16_t(first.characters[0])) : QChar(u' '));
            while (end < columns) {
                const TerminalCell& next = rowScratch_[std::size_t(end)];
                // Underline, strike-through and link colour are taken from the first cell for the
                // whole run, so a change of attributes or link has to end it even if the text
                // colour stays the same.
                if (!simple(next) || next.attributes != first.attributes || next.link != first.link
                    || cellForeground(next) != color)
                    break;
                run.append(next.characterCount ? QChar(char16_t(next.characters[0])) : QChar(u' '));
                ++end;
            }
        } else {
            for (int i = 0; i < first.characterCount; ++i)
                run.append(QString::fromUcs4(&first.characters[std::size_t(i)], 1));
            // Counts at least one column, so the loop moves on whatever width the cell reports.
            end = column + std::max<int>(1, first.width);
        }
        const int x = area.left() + column * cellWidth_;
        // Concealed text (SGR 8) takes its place and colour but shows
        // nothing; blinking text is hidden in every other phase.
        const bool blinking = (first.attributes & TerminalAttribute::blink) != 0;
        if (blinking)
            paintedBlinkingText_ = true;
        if ((first.attributes & TerminalAttribute::conceal)
            || (blinking && !textBlinkOn_ && !TWWidget::reduceMotion())) {
            column = end;
            continue;
        }
        // A run of spaces needs no text drawn, but it goes on to the lines below, since underlined
        // spaces still show their underline.
        const bool blank = run.trimmed().isEmpty();
        const char32_t single = first.characterCount == 1 ? first.characters[0] : 0;
        const QRect cellBox(x, y, (end - column) * cellWidth_, cellHeight_);
        // Box lines and blocks are drawn as shapes; their underline and
        // strike-through below are drawn as for any other character.
        bool drawn = false;
        if (single >= 0x2500 && single < 0x25a0) {
            if (auto arms = boxArms(single)) {
                drawBox(painter, *arms, cellBox, color);
                drawn = true;
            } else {
                drawn = drawBlockElement(painter, single, cellBox, color);
            }
        }
        if (!blank && !drawn) {
            painter.setPen(color);
            painter.setFont(font);
            // The two calls place text differently: drawStaticText() takes the top left corner,
            // drawText() the baseline, hence the ascent in the second.
            if (simple(first))
                painter.drawStaticText(QPointF(x, y), cachedText(run, font, variant));
            else
                painter.drawText(QPointF(x, y + ascent_), run);
        }
        const int underline = first.underline();
        if (underline || first.link || (first.attributes & TerminalAttribute::strike)) {
            // A link without an underline of its own gets one in the theme's link colour; if the
            // program set an underline, the line keeps the text's colour.
            painter.setPen(QPen(first.link && !underline ? toColor(theme_.link) : color, 1));
            const int x2 = area.left() + end * cellWidth_;
            if (underline || first.link)
                painter.drawLine(x, y + ascent_ + 2, x2 - 1, y + ascent_ + 2);
            if (underline == 2)
                painter.drawLine(x, y + ascent_ + 4, x2 - 1, y + ascent_ + 4);
            if (first.attributes & TerminalAttribute::strike)
                painter.drawLine(x, y + cellHeight_ / 2, x2 - 1, y + cellHeight_ / 2);
        }
        column = end;
    }

    // The cursor.
    const TerminalCursor cursor = screen_.cursor();
    if (cursor.visible && cursor.line == line && cursor.column >= 0 && cursor.column < columns) {
        const bool focused = hasFocus();
        // The blink phase counts only with the focus. Without it the cursor is a steady outline,
        // as the blink timer is stopped then.
        if (focused && cursor.blinking && !cursorBlinkOn_)
            return;
        const TerminalCell& cell = rowScratch_[std::size_t(cursor.column)];
        const int wide = cell.width == 2 ? 2 : 1;
        const QRect box(area.left() + cursor.column * cellWidth_, y, wide * cellWidth_, cellHeight_);
        const QColor cursorColor = toColor(theme_.cursor);
        if (!focused) {
            painter.setPen(QPen(cursorColor, 1));
            painter.setBrush(Qt::NoBrush);
            // A rectangle drawn with a 1-pixel pen reaches one pixel further right and down than
            // its size, so it is shrunk to stay inside the cell.
            painter.drawRect(box.adjusted(0, 0, -1, -1));
        } else if (cursor.shape == TerminalCursor::Shape::block) {
            painter.fillRect(box, cursorColor);
            // The block has just covered the character, so it is drawn again on top in the
            // background colour. Concealed text stays hidden here too.
            if (!cell.isBlank() && !(cell.attributes & TerminalAttribute::conceal)) {
                QString text;
                for (int i = 0; i < cell.characterCount; ++i)
                    text.append(QString::fromUcs4(&cell.characters[std::size_t(i)], 1));
                int variant = 0;
                painter.setFont(fontOf(cell.attributes, &variant));
                painter.setPen(toColor(screen_.defaultBackground()));
                painter.drawText(QPointF(box.left(), y + ascent_), text);
            }
        } else if (cursor.shape == TerminalCursor::Shape::underline) {
            painter.fillRect(QRect(box.left(), box.bottom() - 1, box.width(), 2), cursorColor);
        } else {
            painter.fillRect(QRect(box.left(), box.top(), 2, box.height()), cursorColor);
        }
    }
}

// --- keyboard ---------------------------------------------------------------

bool TerminalView::event(QEvent* event)
{
    // Qt sends this event before it looks for a matching shortcut. Accepting it makes the key
    // arrive as an ordinary key press, so that Ctrl+C, for example, reaches the remote program
    // even if a menu uses it.
    if (event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        const auto modifiers = key->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier);
        // Ctrl+Shift belongs to the application, except the terminal's own
        // shortcuts; every other key goes to the remote program.
        const bool applicationShortcut = modifiers == (Qt::ControlModifier | Qt::ShiftModifier);
        if (!applicationShortcut) {
            event->accept();
            return true;
        }
        // These have to match the Ctrl+Shift keys in handleTerminalShortcut(); a key handled there
        // but absent here could be taken by an application shortcut first.
        switch (key->key()) {
        case Qt::Key_C: case Qt::Key_V: case Qt::Key_F: case Qt::Key_A:
        case Qt::Key_PageUp: case Qt::Key_PageDown: case Qt::Key_Home: case Qt::Key_End:
            event->accept();
            return true;
        default:
            break;
        }
    }
    return QWidget::event(event);
}

// Keeps Qt from using Tab and Shift+Tab to move the focus, so both arrive as key presses and can
// be sent.
bool TerminalView::focusNextPrevChild(bool) { return false; }

bool TerminalView::handleTerminalShortcut(QKeyEvent* event)
{
    const auto modifiers = event->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier);
    if (modifiers == Qt::ShiftModifier) {
        // Shift+PageUp/PageDown page through the scroll-back outside full-screen programs.
        if (!screen_.alternateScreenActive()) {
            if (event->key() == Qt::Key_PageUp) {
                // A page is one line less than the screen, so one line of the old page stays in
                // view: 23 lines for 24 rows.
                scrollToLine(topLine_ - std::max(1, screen_.rows() - 1));
                return true;
            }
            if (event->key() == Qt::Key_PageDown) {
                scrollToLine(topLine_ + std::max(1, screen_.rows() - 1));
                return true;
            }
        }
        return false;
    }
    if (modifiers != (Qt::ControlModifier | Qt::ShiftModifier))
        return false;
    switch (event->key()) {
    case Qt::Key_C: copySelection(); return true;
    case Qt::Key_V: paste(); return true;
    case Qt::Key_F: showFindBar(); return true;
    case Qt::Key_A: selectAll(); return true;
    case Qt::Key_PageUp: scrollToLine(topLine_ - std::max(1, screen_.rows() - 1)); return true;
    case Qt::Key_PageDown: scrollToLine(topLine_ + std::max(1, screen_.rows() - 1)); return true;
    case Qt::Key_Home: scrollToLine(screen_.firstLine()); return true;
    case Qt::Key_End: scrollToLine(screen_.screenTopLine()); return true;
    default: return false;
    }
}

// Tries three readings in turn: a key with its own code, a character held with Control, and typed
// text. An empty result means there is nothing to send, as when a modifier is pressed alone.
QByteArray TerminalView::encodeKeyEvent(QKeyEvent* event) const
{
    const int modifiers = terminalModifiers(event->modifiers());
    const bool keypad = event->modifiers().testFlag(Qt::KeypadModifier);
    if (auto key = terminalKey(event->key(), keypad)) {
        int keyModifiers = modifiers;
        // Qt reports Shift+Tab as a key of its own, and terminalKey() turned it into a plain tab,
        // so Shift is put back here.
        if (event->key() == Qt::Key_Backtab)
            keyModifiers |= TerminalModifier::shift;
        return screen_.encodeKey(*key, keyModifiers, backspaceSendsDelete_);
    }
    if (modifiers & TerminalModifier::control) {
        // The character comes from the key code because the event's text may already be a control
        // code. Shift is dropped and Alt kept, so Ctrl+Shift+X is encoded like Ctrl+X.
        if (auto character = controlCharacter(event->key()))
            return screen_.encodeText(QString(*character), modifiers & ~TerminalModifier::shift);
    }
    QString text = event->text();
    if (text.isEmpty())
        return {};
    // Control characters in the text are what the platform made of Control;
    // anything else is typed text.
    if (text.size() == 1 && text.at(0).unicode() < 0x20)
        return QByteArray(1, char(text.at(0).unicode()));
    // Shift has already shaped the typed text, so Alt is the one modifier still to be passed on.
    return screen_.encodeText(text, modifiers & TerminalModifier::alt);
}

void TerminalView::keyPressEvent(QKeyEvent* event)
{
    // Shortcuts go first; encoded as a key, Ctrl+Shift+C would reach the program as Ctrl+C, since
    // the encoding drops Shift.
    if (handleTerminalShortcut(event)) {
        event->accept();
        return;
    }
    const QByteArray bytes = encodeKeyEvent(event);
    if (bytes.isEmpty()) {
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
    send(bytes);
}

void TerminalView::inputMethodEvent(QInputMethodEvent* event)
{
    // Only finished text is sent. Text still being composed is neither sent nor drawn here.
    if (!event->commitString().isEmpty())
        send(screen_.encodeText(event->commitString(), TerminalModifier::none));
    event->accept();
}

QVariant TerminalView::inputMethodQuery(Qt::InputMethodQuery query) const
{
    if (query == Qt::ImCursorRectangle) {
        const auto cursor = screen_.cursor();
        const QRect area = terminalArea();
        // In widget coordinates and moved by the scroll position, so the input method can open its
        // window next to the cursor.
        return QRect(area.left() + cursor.column * cellWidth_, area.top() + int(cursor.line - topLine_) * cellHeight_,
                     cellWidth_, cellHeight_);
    }
    if (query == Qt::ImFont)
        return font_;
    return QWidget::inputMethodQuery(query);
}

// The way for input the user makes: it brings the view back to the bottom, where the answer will
// appear. Focus reports call the coordinator directly, so merely changing windows does not scroll.
void TerminalView::send(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return;
    scrollToLine(screen_.screenTopLine());
    coordinator_->sendInput(bytes);
}

void TerminalView::focusInEvent(QFocusEvent* event)
{
    QWidget::focusInEvent(event);
    cursorBlinkOn_ = true;
    blinkTimer_.start();
    // An empty report means there is nothing to tell the program about the focus, and nothing is
    // sent.
    const QByteArray report = screen_.encodeFocus(true);
    if (!report.isEmpty())
        coordinator_->sendInput(report);
    update();
}

void TerminalView::focusOutEvent(QFocusEvent* event)
{
    QWidget::focusOutEvent(event);
    blinkTimer_.stop();
    cursorBlinkOn_ = true;
    const QByteArray report = screen_.encodeFocus(false);
    if (!report.isEmpty())
        coordinator_->sendInput(report);
    update();
}

// --- mouse ------------------------------------------------------------------

int TerminalView::screenRowOf(QPointF position) const
{
    // Rounding down rather than towards zero matters above the area: at y = 3 with the area
    // starting at 6 and cells 16 high, the result is -1 and not 0. mouseMoveEvent() needs the
    // negative row to scroll while dragging.
    return int(std::floor((position.y() - terminalArea().top()) / cellHeight_));
}

int TerminalView::columnOf(QPointF position) const
{
    return int(std::floor((position.x() - terminalArea().left()) / cellWidth_));
}

TerminalPoint TerminalView::pointAt(QPointF position, bool clampToScreen) const
{
    int row = screenRowOf(position);
    int column = columnOf(position);
    if (clampToScreen) {
        row = std::clamp(row, 0, screen_.rows() - 1);
        column = std::clamp(column, 0, screen_.columns() - 1);
    }
    // The line is held within the buffer even without clampToScreen, so a click below the last
    // line lands on that line. endLine() is one past the last, hence the 1 taken off.
    const qint64 line = std::clamp<qint64>(topLine_ + row, screen_.firstLine(), screen_.endLine() - 1);
    return {line, column};
}

bool TerminalView::reportsMouse(Qt::KeyboardModifiers modifiers) const
{
    // Holding Shift keeps the mouse for the view itself, so text can be selected while a program
    // is listening to the mouse.
    return screen_.mouseReportingActive() && !modifiers.testFlag(Qt::ShiftModifier);
}

namespace {
TerminalMouseButton mouseButton(Qt::MouseButton button)
{
    switch (button) {
    case Qt::LeftButton: return TerminalMouseButton::left;
    case Qt::MiddleButton: return TerminalMouseButton::middle;
    case Qt::RightButton: return TerminalMouseButton::right;
    default: return TerminalMouseButton::none;
    }
}
} // namespace

void TerminalView::mousePressEvent(QMouseEvent* event)
{
    setFocus(Qt::MouseFocusReason);
    const QPointF position = event->position();
    if (reportsMouse(event->modifiers())) {
        const auto button = mouseButton(event->button());
        if (button != TerminalMouseButton::none) {
            // Remembered so that the release is reported for the same button, and so that moves in
            // between count as dragging.
            reportedButton_ = button;
            const int row = std::clamp(screenRowOf(position), 0, screen_.rows() - 1);
            const int column = std::clamp(columnOf(position), 0, screen_.columns() - 1);
            send(screen_.encodeMouseButton(button, true, row, column, terminalModifiers(event->modifiers())));
        }
        return;
    }
    const TerminalPoint point = pointAt(position);
    if (event->button() == Qt::LeftButton) {
        if (event->modifiers().testFlag(Qt::ControlModifier)) {
            if (auto link = screen_.linkAt(point)) {
                coordinator_->activateLink(*link);
                return;
            }
        }
        // Shift extends the present selection: the anchor and the unit stay, so a selection by
        // words goes on growing by words.
        if (event->modifiers().testFlag(Qt::ShiftModifier) && selectionAnchor_) {
            selectionEnd_ = point;
        } else {
            selectionUnit_ = SelectionUnit::character;
            selectionAnchor_ = point;
            // Without an end selection() is empty, so a plain click clears the old selection and
            // selects nothing until the mouse moves.
            selectionEnd_.reset();
        }
        selecting_ = true;
        update();
        Q_EMIT selectionChanged();
    } else if (event->button() == Qt::MiddleButton) {
        auto* clipboard = QGuiApplication::clipboard();
        // Platforms without a separate mouse selection give an empty string here, and the middle
        // button does nothing.
        const QString text = clipboard->supportsSelection() ? clipboard->text(QClipboard::Selection) : QString();
        if (!text.isEmpty())
            send(screen_.encodePaste(text));
    }
}

void TerminalView::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (reportsMouse(event->modifiers()) || event->button() != Qt::LeftButton) {
        // Qt sends a double-click event in place of the second press. Passing it on keeps a
        // program that listens to the mouse from missing a press, and keeps the other buttons
        // working.
        mousePressEvent(event);
        return;
    }
    const TerminalPoint point = pointAt(event->position());
    const bool tripleClick = selectionUnit_ == SelectionUnit::word && selectionAnchor_
        && selectionAnchor_->line == point.line;
    selectionUnit_ = tripleClick ? SelectionUnit::line : SelectionUnit::word;
    // Both ends are set at once, unlike for a plain press, so that selection() has a range to
    // widen without the mouse having moved.
    selectionAnchor_ = point;
    selectionEnd_ = point;
    selecting_ = true;
    update();
    Q_EMIT selectionChanged();
}

void TerminalView::mouseMoveEvent(QMouseEvent* event)
{
    const QPointF position = event->position();
    if (reportsMouse(event->modifiers())) {
        const auto mode = screen_.mouseMode();
        const bool dragging = reportedButton_ != TerminalMouseButton::none;
        // One mode wants all movement, the other only movement with a button held whose press was
        // reported.
        if (mode == TerminalMouseMode::move || (mode == TerminalMouseMode::drag && dragging)) {
            const int row = std::clamp(screenRowOf(position), 0, screen_.rows() - 1);
            const int column = std::clamp(columnOf(position), 0, screen_.columns() - 1);
            send(screen_.encodeMouseMove(row, column, terminalModifiers(event->modifiers())));
        }
        return;
    }
    if (!selecting_ || !(event->buttons() & Qt::LeftButton))
        return;
    // Dragging past the top or bottom scrolls the scroll-back.
    const int row = screenRowOf(position);
    if (row < 0)
        scrollToLine(topLine_ - 1);
    else if (row >= screen_.rows())
        scrollToLine(topLine_ + 1);
    // Taken after the scrolling above, so the selection reaches to the line that has just come
    // into view.
    const TerminalPoint point = pointAt(position);
    if (!selectionEnd_ || *selectionEnd_ != point) {
        selectionEnd_ = point;
        update();
        Q_EMIT selectionChanged();
    }
}

void TerminalView::mouseReleaseEvent(QMouseEvent* event)
{
    // Goes by the remembered press and not by reportsMouse(), so the program still gets its
    // release if Shift went down in the meantime. If it switched mouse reports off since the
    // press, the button is forgotten and nothing is sent.
    if (reportedButton_ != TerminalMouseButton::none) {
        const auto button = reportedButton_;
        reportedButton_ = TerminalMouseButton::none;
        if (screen_.mouseReportingActive()) {
            const QPointF position = event->position();
            const int row = std::clamp(screenRowOf(position), 0, screen_.rows() - 1);
            const int column = std::clamp(columnOf(position), 0, screen_.columns() - 1);
            send(screen_.encodeMouseButton(button, false, row, column, terminalModifiers(event->modifiers())));
        }
        return;
    }
    if (event->button() == Qt::LeftButton && selecting_) {
        selecting_ = false;
        auto* clipboard = QGuiApplication::clipboard();
        const QString text = selectedText();
        // Offers the selected text for pasting with the middle button, on platforms that have such
        // a selection. The ordinary clipboard is left alone; copySelection() fills that one.
        if (clipboard->supportsSelection() && !text.isEmpty())
            clipboard->setText(text, QClipboard::Selection);
    }
}

void TerminalView::wheelEvent(QWheelEvent* event)
{
    const int notches = event->angleDelta().y() / 120;
    // A notch is 120 units, so 240 gives two steps. Smaller movements, as touchpads send, would
    // round to zero and are counted as one step in their direction: 30 gives 1 and -90 gives -1.
    const int steps = notches != 0 ? notches : (event->angleDelta().y() > 0 ? 1 : event->angleDelta().y() < 0 ? -1 : 0);
    if (steps == 0)
        return;
    event->accept();
    if (reportsMouse(event->modifiers())) {
        const QPointF position = event->position();
        const int row = std::clamp(screenRowOf(position), 0, screen_.rows() - 1);
        const int column = std::clamp(columnOf(position), 0, screen_.columns() - 1);
        const auto button = steps > 0 ? TerminalMouseButton::wheelUp : TerminalMouseButton::wheelDown;
        for (int i = 0; i < std::abs(steps); ++i)
            send(screen_.encodeMouseButton(button, true, row, column, terminalModifiers(event->modifiers())));
        return;
    }
    if (screen_.alternateScreenActive()) {
        // Full-screen programs without mouse reports scroll with the arrow keys.
        const auto key = steps > 0 ? TerminalKey::up : TerminalKey::down;
        QByteArray bytes;
        for (int i = 0; i < std::abs(steps) * wheelLines; ++i)
            bytes += screen_.encodeKey(key, TerminalModifier::none, backspaceSendsDelete_);
        send(bytes);
        return;
    }
    // Positive steps mean the wheel turned away from the user, towards older lines, which have
    // smaller numbers.
    scrollToLine(topLine_ - steps * wheelLines);
}

// --- selection, clipboard, search -------------------------------------------

std::optional<TerminalRange> TerminalView::selection() const
{
    if (!selectionAnchor_ || !selectionEnd_)
        return std::nullopt;
    // The stored ends are cells, both included, and the result has an exclusive end. Columns 5 and
    // 8 by characters give 5 to 9; by words or lines the range grows to the outer edges of the
    // words or lines the two ends lie in.
    TerminalRange range = ordered(*selectionAnchor_, *selectionEnd_);
    switch (selectionUnit_) {
    case SelectionUnit::character:
        range.end.column += 1;
        break;
    case SelectionUnit::word:
        range = {screen_.wordAt(range.start).start, screen_.wordAt(range.end).end};
        break;
    case SelectionUnit::line:
        range = {screen_.lineAt(range.start).start, screen_.lineAt(range.end).end};
        break;
    }
    return range;
}

void TerminalView::setSelection(std::optional<TerminalRange> range)
{
    // The range comes in with an exclusive end and must not be widened, so the unit goes back to
    // single characters. An empty or reversed range clears the selection.
    selectionUnit_ = SelectionUnit::character;
    if (!range || !(range->start < range->end)) {
        selectionAnchor_.reset();
        selectionEnd_.reset();
    } else {
        selectionAnchor_ = range->start;
        TerminalPoint last = range->end;
        if (last.column > 0) {
            last.column -= 1;
        } else {
            last.line -= 1;
            last.column = screen_.columns() - 1;
        }
        selectionEnd_ = last;
    }
    update();
    Q_EMIT selectionChanged();
}

QString TerminalView::selectedText() const
{
    const auto range = selection();
    return range ? screen_.text(*range) : QString();
}

void TerminalView::copySelection()
{
    const QString text = selectedText();
    if (!text.isEmpty())
        QGuiApplication::clipboard()->setText(text);
}

void TerminalView::paste()
{
    const QString text = QGuiApplication::clipboard()->text();
    if (!text.isEmpty())
        send(screen_.encodePaste(text));
}

void TerminalView::selectAll()
{
    // With the alternate screen active only the screen itself is taken, and the scroll-back above
    // it is left out.
    const qint64 first = screen_.alternateScreenActive() ? screen_.screenTopLine() : screen_.firstLine();
    setSelection(TerminalRange{{first, 0}, {screen_.endLine() - 1, screen_.columns()}});
}

void TerminalView::showFindBar()
{
    // A selection on one line becomes the search text. One that spans lines is ignored, and the
    // field keeps what it had.
    if (!selectedText().isEmpty() && !selectedText().contains(QLatin1Char('\n')))
        findBar_->setText(selectedText());
    findBar_->show();
    findBar_->raise();
    findBar_->focusField();
}

// Selects the next match in the given direction and scrolls to it if needed. The list of all
// matches is built anew each time, since output may have changed the buffer since the last search.
bool TerminalView::findNext(const QString& needle, bool backwards)
{
    if (needle.isEmpty()) {
        clearFindHighlights();
        return false;
    }
    matches_ = screen_.findAll(needle);
    findBar_->setMatchCount(int(matches_.size()));
    TerminalPoint from;
    if (currentMatch_)
        from = backwards ? currentMatch_->start : currentMatch_->end;
    else
        from = {screen_.endLine(), 0};
    // With no current match a backward search starts at the end of the buffer, but a forward one
    // at the first line on show, so it finds what the user is looking at.
    if (!currentMatch_ && !backwards)
        from = {topLine_, 0};
    const auto found = screen_.find(needle, from, backwards);
    // When nothing more is found the current match becomes empty, so the next search starts over
    // from the end or the top line. The selection stays on the last match found.
    currentMatch_ = found;
    if (found) {
        if (found->start.line < topLine_ || found->start.line >= topLine_ + screen_.rows())
            scrollToLine(found->start.line - screen_.rows() / 2);
        setSelection(*found);
    }
    update();
    return found.has_value();
}

void TerminalView::clearFindHighlights()
{
    // Removes the highlights only; the selection findNext() made stays and can still be copied
    // after the find bar closes.
    matches_.clear();
    currentMatch_.reset();
    update();
}

} // namespace tw
