#include "design/views/SheetControls.h"

#include "design/ColorScheme.h"

#include "design/TW.h"
#include "design/views/DesktopChrome.h"
#include "design/views/ShapedText.h"

#include <QAbstractButton>
#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QEvent>
#include <QHash>
#include <QKeyEvent>
#include <QLayout>
#include <QPainter>
#include <QScreen>
#include <QStyle>
#include <QStyleOption>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTextOption>

#include <algorithm>
#include <cmath>
#include <deque>

namespace tw {

StyledLabel::StyledLabel(const QString& text, TextStyle style, std::optional<DynamicColor> color, QWidget* parent)
    : StyledLabel(text, TWFont::style(style), std::move(color), parent)
{
}

StyledLabel::StyledLabel(const QString& text, const QFont& font, std::optional<DynamicColor> color, QWidget* parent)
    : QLabel(text, parent), color_(std::move(color))
{
    setFont(font);
    setWordWrap(true);
    setTextFormat(Qt::PlainText);
    applyColor();
}

void StyledLabel::setColor(std::optional<DynamicColor> color)
{
    color_ = std::move(color);
    applyColor();
}

void StyledLabel::makeSelectable()
{
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setCursor(Qt::IBeamCursor);
    // The document QLabel draws selectable text from: its paint draws the
    // glyphs its layout shaped.
    keepShapedGlyphs(findChild<QTextDocument*>());
}

StyledLabel::~StyledLabel() = default;

void StyledLabel::noteWrapInputs() const
{
    WrapInputs inputs{text(), font(), alignment(), wordWrap(), margin(), indent(), contentsMargins(), frameWidth(),
                      textFormat(), textInteractionFlags(), layoutDirection(), logicalDpiY()};
    if (inputs == wrapInputs_)
        return;
    wrapInputs_ = std::move(inputs);
    wrappedHeights_.clear();
    measuring_.reset();
    hints_.reset();
}

bool StyledLabel::measuresOwnDocument() const
{
    // What QLabel draws from a document of its own: plain text the user can
    // select (rich text and pixmaps keep QLabel's own measure).
    constexpr Qt::TextInteractionFlags usesDocument =
        Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard | Qt::TextEditable;
    // An empty label is no text label to QLabel.
    return pixmap().isNull() && !text().isEmpty() && textFormat() == Qt::PlainText
        && (textInteractionFlags() & usesDocument);
}

namespace {

// The document a selectable label measures with, and each text width it was
// laid out at while it lasts (it is made anew whenever the text or a
// setting it depends on changes).
class MeasuringDocument : public QTextDocument {
public:
    // Measures `label` (made before any of its settings are) and draws its
    // text while it may (paintOver).
    explicit MeasuringDocument(const QLabel& label);
    ~MeasuringDocument() override;
    // The document of `label`, if it measures with one.
    static MeasuringDocument* of(const QObject* label);

    // Draws the label's text as QLabel draws it, when QLabel would draw this
    // document as it is laid out now: selectable wrapped text left to right
    // without a selection, focus (a cursor), frame or style sheet, and the
    // document laid out last at the width the text now has. False when it
    // did not draw (QLabel does).
    bool paintOver(QLabel& label);

    struct Layout {
        qreal textWidth = 0;
        QSizeF size;
        qreal idealWidth = 0;
        // Every paragraph kept to one line: any wider page lays the text
        // out the same, one line each.
        bool unwrapped = false;
    };

    const Layout& laidOut(qreal textWidth)
    {
        for (const Layout& layout : layouts_)
            if (layout.textWidth == textWidth)
                return layout;
        setTextWidth(textWidth);
        // The label draws from it while nothing is selected: its paint draws
        // the glyphs the layout shaped. Asked here, with the width set, the
        // document's layout is made at that width (once) rather than at
        // none first.
        keepShapedGlyphs(this);
        Layout layout{.textWidth = textWidth, .size = size(), .idealWidth = idealWidth()};
        layout.unwrapped = textWidth >= 0;
        for (QTextBlock block = begin(); layout.unwrapped && block.isValid(); block = block.next())
            layout.unwrapped = block.layout() && block.layout()->lineCount() <= 1;
        layouts_.push_back(layout);
        return layouts_.back();
    }

    // The height at a text width, from a kept layout when one gives it.
    qreal heightAt(qreal textWidth)
    {
        for (const Layout& layout : layouts_)
            if (layout.textWidth == textWidth || (layout.unwrapped && textWidth >= layout.textWidth))
                return layout.size.height();
        return laidOut(textWidth).size.height();
    }

    // The shape QTextDocument::adjustSize gives, step by step over the kept
    // layouts: the text at eighty "x" wide, then at a width nearer the
    // golden shape, narrower again when that is still too tall, then at its
    // widest line.
    QSizeF preferredShape()
    {
        const int most = QFontMetrics(defaultFont()).horizontalAdvance(QLatin1Char('x')) * 80;
        const Layout* layout = &laidOut(most);
        if (layout->size.width() != 0) {
            int width = int(std::sqrt(double(uint(5 * layout->size.height() * layout->size.width() / 3))));
            layout = &laidOut(std::min(width, most));
            if (width * 3 < 5 * layout->size.height()) {
                width = int(std::sqrt(double(uint(2 * layout->size.height() * layout->size.width()))));
                layout = &laidOut(std::min(width, most));
            }
        }
        const qreal ideal = layout->idealWidth;
        return laidOut(ideal).size;
    }

private:
    // A deque: what laidOut hands back stays where it is as more are kept.
    std::deque<Layout> layouts_;
    const QLabel* label_;
};

// The measuring document of each label that has one.
QHash<const QObject*, MeasuringDocument*>& measuringDocuments()
{
    static QHash<const QObject*, MeasuringDocument*> documents;
    return documents;
}

// Draws a label's text from its measuring document in place of QLabel's
// own paint, where it may.
class MeasuredTextPainter : public QObject {
public:
    using QObject::QObject;

    static QObject* instance()
    {
        static QPointer<MeasuredTextPainter> painter;
        if (!painter)
            painter = new MeasuredTextPainter(qApp);
        return painter;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            if (auto* label = qobject_cast<StyledLabel*>(watched); label && label->wordWrap()) {
                // Its height at the width it has: the measure is forgotten
                // first if anything it depends on changed since, and the
                // text is laid out at that width when no layout kept gives
                // it (as QLabel's paint would lay out its own).
                label->heightForWidth(label->width());
                if (MeasuringDocument* document = MeasuringDocument::of(label))
                    return document->paintOver(*label);
            }
        return QObject::eventFilter(watched, event);
    }
};

MeasuringDocument::MeasuringDocument(const QLabel& label) : label_(&label)
{
    measuringDocuments().insert(label_, this);
    const_cast<QLabel&>(label).installEventFilter(MeasuredTextPainter::instance());
}

MeasuringDocument::~MeasuringDocument()
{
    auto& documents = measuringDocuments();
    if (const auto found = documents.constFind(label_); found != documents.cend() && *found == this)
        documents.erase(found);
}

MeasuringDocument* MeasuringDocument::of(const QObject* label)
{
    return measuringDocuments().value(label);
}

bool MeasuringDocument::paintOver(QLabel& label)
{
    // What QLabel draws for selectable wrapped text while nothing is
    // selected and the label has no focus: its document laid out at the
    // width the text has, in the label's palette, below its vertical
    // alignment's offset. This document is that one when it was laid out
    // last at that width (the layout asked for the height the label now
    // has), so the text is not laid out once more for the paint.
    const int margin = label.margin();
    const QRect text = label.contentsRect().adjusted(margin, margin, -margin, -margin);
    if (!label.wordWrap() || label.frameShape() != QFrame::NoFrame || label.indent() > 0 ||
        label.layoutDirection() != Qt::LeftToRight || label.hasFocus() || label.hasSelectedText() ||
        label.style()->inherits("QStyleSheetStyle") || textWidth() != qreal(text.width()))
        return false;
    QPainter painter(&label);
    QStyleOption option;
    option.initFrom(&label);
    QAbstractTextDocumentLayout::PaintContext context;
    context.palette = option.palette;
    if (label.foregroundRole() != QPalette::Text && label.isEnabled())
        context.palette.setColor(QPalette::Text, context.palette.color(label.foregroundRole()));
    const qreal height = size().height();
    qreal offset = 0;
    if (label.alignment() & Qt::AlignVCenter)
        offset = std::max((text.height() - height) / 2, qreal(0));
    else if (label.alignment() & Qt::AlignBottom)
        offset = std::max(text.height() - height, qreal(0));
    // On whole pixels, as QLabel places it.
    const QRect laid = QRectF(text.x(), text.y() + offset, text.width(), text.height()).toAlignedRect();
    painter.translate(laid.topLeft());
    painter.setClipRect(laid.translated(-laid.topLeft()));
    documentLayout()->draw(&painter, context);
    return true;
}

// QLabel's size at `width` (-1: its preferred shape) over the measuring
// document, made first when there is none; `heightOnly` when the width it
// gives is not read.
QSize measureLabel(const QLabel& label, std::unique_ptr<QTextDocument>& measuring, int width, bool heightOnly)
{
    if (!measuring) {
        // Set up as QLabel sets up the document it draws: its font, its
        // alignment and wrapping, no margin around the text; all before the
        // text, so that no setting lays it out.
        measuring = std::make_unique<MeasuringDocument>(label);
        measuring->setUndoRedoEnabled(false);
        measuring->setDefaultFont(label.font());
        QTextOption option = measuring->defaultTextOption();
        option.setAlignment(label.alignment() | Qt::Alignment(Qt::TextExpandTabs) |
                            (label.wordWrap() ? Qt::Alignment(Qt::TextWordWrap) : Qt::Alignment()));
        option.setWrapMode(label.wordWrap() ? QTextOption::WordWrap : QTextOption::ManualWrap);
        measuring->setDefaultTextOption(option);
        measuring->setDocumentMargin(0);
        measuring->setPlainText(label.text());
    }
    auto& document = static_cast<MeasuringDocument&>(*measuring);
    if (label.minimumWidth() > 0)
        width = std::max(width, label.minimumWidth());
    const QMargins contents = label.contentsMargins();
    int horizontal = 2 * label.margin();
    int vertical = horizontal;
    // The indent QLabel adds (half an "x" beside a frame when none is set).
    int indentation = label.indent();
    if (indentation < 0 && label.frameWidth())
        indentation = label.fontMetrics().horizontalAdvance(QLatin1Char('x')) - 2 * label.margin();
    if (indentation > 0) {
        const Qt::Alignment aligned =
            QStyle::visualAlignment(document.defaultTextOption().textDirection(), label.alignment());
        if (aligned & (Qt::AlignLeft | Qt::AlignRight))
            horizontal += indentation;
        if (aligned & (Qt::AlignTop | Qt::AlignBottom))
            vertical += indentation;
    }
    QSizeF size;
    if (!label.wordWrap() || width >= 0) {
        const qreal textWidth = label.wordWrap()
                                    ? qreal(std::max(width - horizontal - contents.left() - contents.right(), 0))
                                    : qreal(-1);
        size = heightOnly ? QSizeF(0, document.heightAt(textWidth)) : document.laidOut(textWidth).size;
    } else {
        size = document.preferredShape();
    }
    const QSize shape(int(std::ceil(size.width())), int(std::ceil(size.height())));
    return (shape + QSize(horizontal + contents.left() + contents.right(), vertical + contents.top() + contents.bottom()))
        .expandedTo(label.minimumSize());
}

} // namespace

QSize StyledLabel::measuredSize(int width) const
{
    return measureLabel(*this, measuring_, width, false);
}

int StyledLabel::heightForWidth(int width) const
{
    if (!pixmap().isNull())
        return QLabel::heightForWidth(width);
    noteWrapInputs();
    if (const std::optional<int> known = wrappedHeights_.find(width))
        return *known;
    const int height =
        measuresOwnDocument() ? measureLabel(*this, measuring_, width, true).height() : QLabel::heightForWidth(width);
    wrappedHeights_.keep(width, height);
    return height;
}

QSize StyledLabel::minimumSizeHint() const
{
    if (!measuresOwnDocument())
        return QLabel::minimumSizeHint();
    // The style may still change the font.
    ensurePolished();
    noteWrapInputs();
    // Kept, as QLabel keeps its own, until the text or its settings change
    // or another size policy is set.
    if (!hints_ || hints_->policy != sizePolicy()) {
        Hints hints{.preferred = measuredSize(-1), .minimum = {}, .policy = sizePolicy()};
        // As wide as its widest word, as high as one line or its preferred
        // shape, whichever is lower.
        hints.minimum =
            QSize(measuredSize(0).width(),
                  std::min(measureLabel(*this, measuring_, QWIDGETSIZE_MAX, true).height(), hints.preferred.height()));
        hints_ = hints;
    }
    return hints_->minimum;
}

QSize StyledLabel::sizeHint() const
{
    if (!measuresOwnDocument())
        return QLabel::sizeHint();
    minimumSizeHint();
    return hints_->preferred;
}

void StyledLabel::changeEvent(QEvent* event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange
        || event->type() == QEvent::ApplicationPaletteChange)
        applyColor();
}

void StyledLabel::showEvent(QShowEvent* event)
{
    applyColor();
    QLabel::showEvent(event);
}

void StyledLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    // QLabel sets up the document it draws anew after a resize (its text,
    // when changed, its alignment and wrapping, its margin, then the new
    // width), and every one of those steps lays the whole text out. Until
    // that set-up gives the width, the document is told it has no page:
    // the steps before lay nothing out, and only the width does.
    if (measuresOwnDocument())
        if (auto* drawn = findChild<QTextDocument*>(); drawn && drawn != measuring_.get()) {
            keepShapedGlyphs(drawn);
            drawn->setPageSize(QSizeF(0, 0));
        }
}

void StyledLabel::applyColor()
{
    if (!color_)
        return;
    const QColor resolved = color_->resolve(colorSchemeOf(this));
    QPalette p = palette();
    if (p.color(QPalette::WindowText) == resolved)
        return;
    p.setColor(QPalette::WindowText, resolved);
    p.setColor(QPalette::Text, resolved);
    // setPalette sends a PaletteChange; the equality check above ends the loop.
    setPalette(p);
}

SheetDivider::SheetDivider(QWidget* parent) : QWidget(parent)
{
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void SheetDivider::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), TW::hairline().resolve(colorSchemeOf(this)));
}

SheetDialog::SheetDialog(QWidget* parent) : QDialog(parent)
{
    setWindowModality(Qt::WindowModal);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setAttribute(Qt::WA_DeleteOnClose);
}

bool SheetDialog::event(QEvent* event)
{
    const bool handled = QDialog::event(event);
    if (event->type() == QEvent::LayoutRequest)
        fitHeightToContent();
    return handled;
}

void SheetDialog::setPrimaryButton(QAbstractButton* button)
{
    primary_ = button;
}

void SheetDialog::keyPressEvent(QKeyEvent* event)
{
    if (event->modifiers() & ~Qt::KeyboardModifiers(Qt::KeypadModifier)) {
        QDialog::keyPressEvent(event);
        return;
    }
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Return is the sheet's default action wherever the focus is (a
        // focused button is pressed with Space).
        if (primary_ && primary_->isVisible() && primary_->isEnabled())
            primary_->click();
        event->accept();
        return;
    case Qt::Key_Escape:
        if (!isBusy())
            reject();
        event->accept();
        return;
    default:
        QDialog::keyPressEvent(event);
    }
}

void SheetDialog::showEvent(QShowEvent* event)
{
    // Its height first, then its place (QDialog's own centring has used the
    // provisional size and the parent alone).
    fitHeightToContent();
    QDialog::showEvent(event);
    if (!event->spontaneous())
        placeOverHostWindow();
}

void SheetDialog::placeOverHostWindow()
{
    QWidget* host = nullptr;
    if (QWidget* parent = parentWidget(); parent && parent->window()->isVisible())
        host = parent->window();
    else if (QWidget* active = QApplication::activeWindow(); active && active != this && active->isVisible())
        host = active;
    host_ = host;
    if (!host)
        return;
    QRect area = host->frameGeometry();
    if (const QScreen* screen = host->screen(); screen && screen->availableGeometry().intersects(area))
        area &= screen->availableGeometry();
    const QSize size = frameGeometry().size();
    QPoint place(area.center().x() + 1 - size.width() / 2, area.center().y() + 1 - size.height() / 2);
    // Wider or taller than the window's visible part: from its left or top.
    place.setX(std::max(place.x(), area.left()));
    place.setY(std::max(place.y(), area.top()));
    move(place);
    // Whole within the screen, however tall the sheet and wherever its host
    // (again once the window system has framed it).
    DesktopWindowScreenFit::install(this);
    // Not a position the user chose: the next show places the sheet again.
    setAttribute(Qt::WA_Moved, false);
}

void SheetDialog::fitHeightToContent()
{
    QLayout* content = layout();
    if (!content || !isVisible())
        return;
    // Wrapped labels need more height at the sheet's fixed width than their
    // plain size hints say.
    const int wanted = content->hasHeightForWidth() ? content->totalHeightForWidth(width())
                                                    : content->totalSizeHint().height();
    const int height = std::clamp(wanted, minimumHeight(), maximumHeight());
    if (height != this->height())
        resize(width(), height);
}

} // namespace tw
