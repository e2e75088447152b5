/*
 * Lays out a magnifier, a line edit and a clear button in one row and paints the rounded field
 * behind them. The line edit holds the text and the widget keeps no copy, so text() and setText()
 * go straight to it. Changes to the text, whether typed, set or cleared, come back through the
 * edit's textChanged, which toggles the clear button and then emits the widget's own signal.
 */
#include "design/views/TWSearchField.h"

#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/views/TWTintedSymbol.h"
#include "foundation/AppLanguage.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>

namespace tw {

namespace {

// The clear mark, drawn in the tertiary ink of the appearance it shows in.
class ClearSearchButton : public QAbstractButton {
public:
    ClearSearchButton(int side, double markSide, QWidget* parent) : QAbstractButton(parent), markSide_(markSide)
    {
        setCursor(Qt::ArrowCursor);
        // Pressing the button must not take the keyboard focus from the edit, so typing can go on
        // after a clear.
        setFocusPolicy(Qt::NoFocus);
        setFixedSize(side, side);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor color = TW::inkTertiary().resolve(colorSchemeOf(this));
        if (isDown())
            color.setAlphaF(color.alphaF() * 0.6);
        // Centres the mark in the square: a side of 16 with a mark of 13 leaves 1.5 on each edge.
        const double inset = (width() - markSide_) / 2;
        SymbolImage::paint(painter, QRectF(inset, inset, markSide_, markSide_), QStringLiteral("xmark.circle.fill"),
                           color);
    }

private:
    double markSide_;
};

} // namespace

TWSearchField::TWSearchField(const QString& placeholder, QSize size, TWSearchFieldOptions options, QWidget* parent)
    : TWWidget(parent), options_(options)
{
    setFixedSize(size);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(options_.horizontalPadding, 0, options_.horizontalPadding, 0);
    row->setSpacing(options_.spacing);
    auto* glass = new TWTintedSymbol(QStringLiteral("magnifyingglass"), TW::systemSecondary(),
                                     {.symbolSide = options_.glassSide}, this);
    glass->setObjectName(QStringLiteral("searchGlass"));
    glass->setFixedSize(options_.glassBox, options_.glassBox);
    row->addWidget(glass);
    edit_ = new QLineEdit(this);
    edit_->setFrame(false);
    edit_->setPlaceholderText(placeholder);
    edit_->setAccessibleName(placeholder);
    edit_->setAttribute(Qt::WA_MacShowFocusRect, false);
    // The edit must paint no background of its own, or it would cover the rounded fill drawn in
    // paintEvent().
    edit_->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; }"));
    row->addWidget(edit_, 1);
    clear_ = new ClearSearchButton(options_.clearSide, options_.clearMarkSide, this);
    clear_->setObjectName(QStringLiteral("clearSearch"));
    clear_->setAccessibleName(localized("清除"));
    // The edit starts empty and has sent no textChanged yet, so the first hidden state is set by
    // hand.
    clear_->setVisible(false);
    row->addWidget(clear_);
    setFocusProxy(edit_);
    // The button is updated before the signal goes out, so listeners already find it in its new
    // state.
    connect(edit_, &QLineEdit::textChanged, this, [this](const QString& text) {
        clear_->setVisible(!text.isEmpty());
        Q_EMIT textChanged(text);
    });
    // Clearing fires textChanged as well, so the lambda above hides the button and reports the
    // empty text.
    connect(clear_, &QAbstractButton::clicked, edit_, &QLineEdit::clear);
}

QString TWSearchField::text() const
{
    return edit_->text();
}

void TWSearchField::setText(const QString& text)
{
    // QLineEdit::setText() moves the cursor to the end and drops the selection and undo history
    // even for equal text, so equal text is skipped.
    if (edit_->text() != text)
        edit_->setText(text);
}

void TWSearchField::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = options_.fill ? resolve(*options_.fill) : resolve(TW::insetFill());
    // A fill given in the options is used as it is; just the default one is thinned, an alpha of 1
    // becoming 0.7.
    if (!options_.fill)
        fill.setAlphaF(fill.alphaF() * 0.7);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(rect()), options_.cornerRadius, options_.cornerRadius);
}

} // namespace tw
