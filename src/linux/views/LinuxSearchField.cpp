#include "linux/views/LinuxSearchField.h"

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
    explicit ClearSearchButton(QWidget* parent) : QAbstractButton(parent)
    {
        setCursor(Qt::ArrowCursor);
        setFocusPolicy(Qt::NoFocus);
        setFixedSize(16, 16);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor color = TW::inkTertiary().resolve(colorSchemeOf(this));
        if (isDown())
            color.setAlphaF(color.alphaF() * 0.6);
        SymbolImage::paint(painter, QRectF(1.5, 1.5, 13, 13), QStringLiteral("xmark.circle.fill"), color);
    }
};

} // namespace

LinuxSearchField::LinuxSearchField(const QString& placeholder, QSize size, QWidget* parent) : TWWidget(parent)
{
    setFixedSize(size);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 0, 10, 0);
    row->setSpacing(7);
    auto* glass = new TWTintedSymbol(QStringLiteral("magnifyingglass"), TW::systemSecondary(), {.symbolSide = 13}, this);
    glass->setObjectName(QStringLiteral("searchGlass"));
    glass->setFixedSize(14, 14);
    row->addWidget(glass);
    edit_ = new QLineEdit(this);
    edit_->setFrame(false);
    edit_->setPlaceholderText(placeholder);
    edit_->setAccessibleName(placeholder);
    edit_->setAttribute(Qt::WA_MacShowFocusRect, false);
    edit_->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; }"));
    row->addWidget(edit_, 1);
    clear_ = new ClearSearchButton(this);
    clear_->setObjectName(QStringLiteral("clearSearch"));
    clear_->setAccessibleName(localized("清除"));
    clear_->setVisible(false);
    row->addWidget(clear_);
    setFocusProxy(edit_);
    connect(edit_, &QLineEdit::textChanged, this, [this](const QString& text) {
        clear_->setVisible(!text.isEmpty());
        Q_EMIT textChanged(text);
    });
    connect(clear_, &QAbstractButton::clicked, edit_, &QLineEdit::clear);
}

QString LinuxSearchField::text() const
{
    return edit_->text();
}

void LinuxSearchField::setText(const QString& text)
{
    if (edit_->text() != text)
        edit_->setText(text);
}

void LinuxSearchField::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = resolve(TW::insetFill());
    fill.setAlphaF(fill.alphaF() * 0.7);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(rect()), 8, 8);
}

} // namespace tw
