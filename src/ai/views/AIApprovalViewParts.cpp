#include "ai/views/AIApprovalViewParts.h"

#include "ai/actions/AIApprovalClock.h"

#include "design/ColorScheme.h"
#include "design/DesktopAppearance.h"
#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/views/TWSurfaces.h"

#include <QEasingCurve>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QScrollBar>
#include <QVBoxLayout>

namespace tw {

namespace {

// The row that opens a disclosure section: the chevron, then the header.
class DisclosureToggle : public QAbstractButton {
public:
    DisclosureToggle(QWidget* header, QWidget* parent) : QAbstractButton(parent)
    {
        setCheckable(true);
        setCursor(Qt::PointingHandCursor);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(18, 0, 0, 0);
        row->setSpacing(0);
        row->addWidget(header, 1);
        header->setAttribute(Qt::WA_TransparentForMouseEvents);
    }

    QSize sizeHint() const override { return layout()->sizeHint(); }
    QSize minimumSizeHint() const override { return layout()->minimumSize(); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const double side = 10;
        const QWidget* header = layout()->itemAt(0)->widget();
        const double centre = header ? header->geometry().top() + std::min(header->height(), 18) / 2.0
                                     : height() / 2.0;
        SymbolImage::paint(painter, QRectF(2, centre - side / 2, side, side),
                           isChecked() ? QStringLiteral("chevron.down") : QStringLiteral("chevron.right"),
                           TW::inkSecondary().resolve(colorSchemeOf(this)));
        if (hasFocus()) {
            painter.setPen(QPen(TW::accent().resolve(colorSchemeOf(this)), 1));
            painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
        }
    }
};

} // namespace

std::unique_ptr<AIApprovalTimeSource> makeApprovalTimeSource(const AIApprovalTimeSources& sources)
{
    return sources();
}

StyledLabel* aiTextLabel(const QString& text, TextStyle style, AITextOptions options, QWidget* parent)
{
    const QFont font = TWFont::style(style, options.weight == QFont::Normal ? TWFont::defaultWeight(style)
                                                                              : options.weight,
                                     options.monospaced ? FontDesign::monospaced : FontDesign::standard);
    auto* label = new StyledLabel(text, font, options.color, parent);
    label->setWordWrap(options.wrap);
    label->setTextFormat(Qt::PlainText);
    if (options.selectable)
        label->makeSelectable();
    return label;
}

AICardSurface::AICardSurface(double radius, int padding, int spacing, QWidget* parent)
    : QWidget(parent), radius_(radius), layout_(new QVBoxLayout(this))
{
    layout_->setContentsMargins(padding, padding, padding, padding);
    layout_->setSpacing(spacing);
    body_.share(QStringLiteral("ai-card/%1").arg(radius_));
}

QSize AICardSurface::sizeHint() const
{
    return layout_->sizeHint().grownBy(contentsMargins());
}

void AICardSurface::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const ColorScheme scheme = colorSchemeOf(this);
    const QColor fill = TW::card().resolve(scheme);
    // What it draws is held by value: a picture not kept yet is painted on
    // a worker thread (shapes and gradients, no text).
    body_.draw(painter, this, scheme, fill.rgba(),
               [shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius = radius_, fill, scheme](QPainter& p) {
                   p.setRenderHint(QPainter::Antialiasing);
                   TWSurface::paintCard(p, shape, radius, fill, scheme);
               });
}

QSize AICardColumn::sizeHint() const
{
    return layout() ? layout()->sizeHint().grownBy(contentsMargins()) : QWidget::sizeHint();
}

AITextBox::AITextBox(QWidget* content, QWidget* parent) : QScrollArea(parent)
{
    setFrameShape(QFrame::NoFrame);
    // Indicators whenever the text is larger than the box.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setWidgetResizable(true);
    content->setAutoFillBackground(false);
    setWidget(content);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    // The rounded fill below is the only background.
    QPalette clear = viewport()->palette();
    clear.setColor(QPalette::Base, Qt::transparent);
    clear.setColor(QPalette::Window, Qt::transparent);
    viewport()->setPalette(clear);
}

void AITextBox::paintEvent(QPaintEvent* event)
{
    {
        QPainter painter(viewport());
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor fill = TW::track().resolve(colorSchemeOf(this));
        QPainterPath shape;
        shape.addRoundedRect(QRectF(viewport()->rect()), 8, 8);
        painter.fillPath(shape, fill);
    }
    QScrollArea::paintEvent(event);
}

AIDisclosureSection::AIDisclosureSection(QWidget* header, QWidget* content, QWidget* parent)
    : QWidget(parent), toggle_(new DisclosureToggle(header, this)), content_(content)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(toggle_);
    layout->addWidget(content_);
    content_->setVisible(false);
    // The owner hears of the click first: content it fills on opening (a
    // card made on first open) is then in place when the opening animation
    // measures the height it opens to.
    connect(toggle_, &QAbstractButton::clicked, this, [this](bool checked) {
        Q_EMIT toggledByUser(checked);
        setExpanded(checked, true);
    });
}

AIDisclosureSection* AIDisclosureSection::titled(const QString& title, QWidget* content, QWidget* parent)
{
    auto* section = new AIDisclosureSection(aiTextLabel(title, TextStyle::caption), content, parent);
    section->toggle()->setAccessibleName(title);
    return section;
}

void AIDisclosureSection::setExpanded(bool expanded, bool animated)
{
    expanded_ = expanded;
    toggle_->setChecked(expanded);
    if (animation_)
        animation_->stop();
    if (!animated || DesktopAppearance::reduceMotionEnabled()) {
        content_->setMaximumHeight(QWIDGETSIZE_MAX);
        content_->setVisible(expanded);
        return;
    }
    const int full = content_->sizeHint().height();
    content_->setVisible(true);
    auto* animation = new QPropertyAnimation(content_, "maximumHeight", this);
    animation->setDuration(180);
    animation->setEasingCurve(QEasingCurve::InOutQuad);
    animation->setStartValue(expanded ? 0 : std::max(content_->height(), 0));
    animation->setEndValue(expanded ? full : 0);
    connect(animation, &QPropertyAnimation::finished, content_, [content = content_.data(), expanded] {
        content->setMaximumHeight(QWIDGETSIZE_MAX);
        content->setVisible(expanded);
    });
    animation_ = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

} // namespace tw
