#pragma once

// The window-level pieces the application's pages share: the page backdrop,
// the desktop card and inset surfaces, a section header, the press feedback
// of plain buttons, a compact health pill, a percentage ring of one metric,
// the surface fill of desktop cards, and three window bridges: the minimum
// content size of a window, the toolbar search field and the common look of
// every scroll view of a window.

#include "design/TW.h"
#include "design/views/TWEffect.h"
#include "design/views/TWRing.h"
#include "design/views/TWSurfaces.h"

#include <QLineEdit>
#include <QPointer>
#include <QRect>
#include <QSet>
#include <QSize>

#include <optional>

class QAbstractScrollArea;

namespace tw {

// The page backdrop.
class DesktopCanvas : public TWCanvas {
    Q_OBJECT
public:
    using TWCanvas::TWCanvas;
};

// The card surface of the desktop pages (fill TW.card).
class DesktopCard : public TWSurface {
    Q_OBJECT
public:
    DesktopCard(double padding, double radius, QWidget* parent = nullptr);
};

struct DesktopInsetSurfaceOptions {
    double padding = 0;
};

// The inset surface behind content (not on a hero card).
class DesktopInsetSurface : public TWInsetSurface {
    Q_OBJECT
public:
    explicit DesktopInsetSurface(double radius, DesktopInsetSurfaceOptions options = {}, QWidget* parent = nullptr);
};

struct DesktopSectionHeaderOptions {
    std::optional<QString> subtitle;
    // Drawn at the trailing end (the header takes it over).
    QWidget* trailing = nullptr;
};

// A page section's header: title, optional subtitle and trailing content.
class DesktopSectionHeader : public TWWidget {
    Q_OBJECT
public:
    explicit DesktopSectionHeader(QString title, DesktopSectionHeaderOptions options = {}, QWidget* parent = nullptr);
    const std::optional<QString>& subtitle() const { return subtitle_; }
    void setSubtitle(std::optional<QString> subtitle);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QString title_;
    std::optional<QString> subtitle_;
    QPointer<QWidget> trailing_;
};

// The press feedback of plain buttons: opacity 0.82 and scale 0.985 while
// pressed (no scaling with reduce motion), a critically damped spring of
// 0.28 s, or 0.12 s linear with reduce motion.
PressFeedback desktopPressFeedback();

// The desktop's named system colours, as a tint is given to a metric ring.
struct DesktopSystemColor {
    static const DynamicColor& blue();
    static const DynamicColor& orange();
    static const DynamicColor& indigo();
    static const DynamicColor& purple();
    static const DynamicColor& cyan();
    static const DynamicColor& mint();
    static const DynamicColor& teal();
    static const DynamicColor& green();
    static const DynamicColor& red();
};

struct DesktopMetricRingOptions {
    // The metric whose colours the ring draws; by the tint when absent.
    std::optional<TW::Metric> metric;
};

// A percentage ring of one resource.
class DesktopMetricRing : public TWRing {
    Q_OBJECT
public:
    // `size` is the ring's side in points; the tint is not drawn.
    DesktopMetricRing(std::optional<double> value, DynamicColor tint, double size,
                      DesktopMetricRingOptions options = {}, QWidget* parent = nullptr);

    void setValue(std::optional<double> value);

    // The metric: the given one, else by the tint (orange → memory; indigo or
    // purple → disk; cyan, mint or teal → networkDown; else cpu).
    static TW::Metric resolvedMetric(const DynamicColor& tint, std::optional<TW::Metric> metric);
    static double lineWidthFor(double size) { return std::max(4.0, 0.085 * size); }
    // "—" without a value, else the percentage in the current locale.
    static QString percentText(std::optional<double> value);
    // The text read to accessibility ("未采集" without a value).
    static QString accessibilityValue(std::optional<double> value);
    static TextStyle centerStyle(double size) { return size <= 70 ? TextStyle::caption : TextStyle::title3; }
    QString centerText() const;

private:
    double size_;
    class CenterLabel* center_ = nullptr;
};

// The fill of a desktop card surface: solid palette colours stand in for the
// translucent material.
QColor desktopSurfaceFill(ColorScheme scheme, bool reduceTransparency);

// Keeps a window's content at least a minimum size (or the screen's available area, frame included,
// where that is smaller: a small screen, a large scale): sets the window's minimum, and grows a
// smaller window down and to the right with its top-left corner in place, kept inside the screen. A
// full-screen window is left alone. Enforcement runs once per turn of the event loop, after the window
// is shown, when it moves to another screen and whenever the minimum changes.
class DesktopWindowMinimumSize : public QObject {
    Q_OBJECT
public:
    DesktopWindowMinimumSize(QWidget* window, QSize minimum);

    void setMinimum(QSize minimum);
    QSize minimum() const { return minimum_; }
    bool isScheduled() const { return scheduled_; }

    // The window's new content geometry, or none when no resize is due
    // (deficits of half a point or less): content geometry, frame margins
    // (frame - content), the screen's available area.
    static std::optional<QRect> enforcedGeometry(QSize minimum, QRect content, QMargins frameMargins,
                                                 std::optional<QRect> available);

    void enforceNow();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void schedule();

    QPointer<QWidget> window_;
    QSize minimum_;
    bool scheduled_ = false;
};

// Keeps a top-level window (a window or a sheet that places itself) whole
// within its screen's available area when it opens: a window larger than
// the area is made smaller, never below its minimum size, then moved in.
// It fits the window when it is shown and once more when its first paint
// after that has its frame (the window system adds the title bar only then);
// a window the user moves or resizes later is left where the user put it.
class DesktopWindowScreenFit : public QObject {
    Q_OBJECT
public:
    // Fits `window` now (when shown) and at each later opening; once per window.
    static void install(QWidget* window);

    // The content geometry that keeps the whole frame inside `available`
    // (frame margins: frame - content); `content` unchanged when it fits.
    static QRect fitted(QRect content, QMargins frame, QSize minimum, QRect available);
    // Fits the window as it stands now.
    static void fitNow(QWidget& window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit DesktopWindowScreenFit(QWidget* window);
    QPointer<QWidget> window_;
    bool waitingForFrame_ = false;
};

// The toolbar's search field: edits flow into textEdited on every keystroke;
// Return commits the search (submitted). Setting the text from elsewhere
// replaces the field's text only when it differs.
class DesktopToolbarSearchField : public QLineEdit {
    Q_OBJECT
public:
    DesktopToolbarSearchField(const QString& text, const QString& prompt, QWidget* parent = nullptr);

    void setBoundText(const QString& text);
    void setPrompt(const QString& prompt);

    QSize sizeHint() const override;

Q_SIGNALS:
    void submitted(const QString& text);

protected:
    void changeEvent(QEvent* event) override;

private:
    void updateMark();
    QAction* mark_ = nullptr;
    std::optional<ColorScheme> styledScheme_;
};

// Gives every scroll view of a window the same thin scroll bars that show
// only when needed; an axis on which a view shows no bar keeps none. Each
// scroll view is styled once, as it is first polished or shown inside the
// window; an appearance change styles them all again. Passes over the
// whole window (at its showing, a new child window, a change of look) are
// coalesced to one per event-loop turn.
class DesktopScrollAppearanceBridge : public QObject {
    Q_OBJECT
public:
    explicit DesktopScrollAppearanceBridge(QWidget* window);

    void scheduleUpdate();
    bool isUpdateScheduled() const { return scheduled_; }
    int passCount() const { return passes_; }
    bool isConfigured(QAbstractScrollArea* area) const;
    // Styles one scroll view.
    static void applyAppearance(QAbstractScrollArea* area, ColorScheme scheme);
    // Styles the scroll views in `widget` (and it) not styled yet, now: a
    // page about to be shown, before its first layout.
    void styleNow(QWidget* widget);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void pass();
    bool inWindow(const QObject* object) const;
    void configure(QAbstractScrollArea* area, ColorScheme scheme);
    void forget(QObject* area);

    QPointer<QWidget> window_;
    // The scroll views styled, by address (each until it is destroyed).
    QSet<const QObject*> configured_;
    bool scheduled_ = false;
    int passes_ = 0;
};

} // namespace tw
