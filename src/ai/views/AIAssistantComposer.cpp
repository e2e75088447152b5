#include "ai/views/AIAssistantComposer.h"

#include "ai/views/AIAssistantContextBar.h"
#include "ai/views/AIAttachmentChip.h"
#include "ai/views/AIComposerModelMenu.h"
#include "ai/views/AIComposerPaintedButton.h"
#include "ai/views/AIComposerPermissionControl.h"
#include "ai/views/AIComposerTextEditor.h"
#include "design/AnimatedValue.h"
#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/Painting.h"
#include "foundation/AppLanguage.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QShortcut>
#include <QVBoxLayout>

#include <cmath>

namespace tw {

namespace {

QColor mix(const QColor& a, const QColor& b, double t)
{
    t = std::clamp(t, 0.0, 1.0);
    return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t), float(a.greenF() + (b.greenF() - a.greenF()) * t),
                            float(a.blueF() + (b.blueF() - a.blueF()) * t),
                            float(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
}

// The keyboard hint of the toolbar, faded in and out as a whole.
class ComposerHint : public QWidget {
public:
    explicit ComposerHint(QWidget* parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("ai-composer-hint"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }

    void setOpacity(double opacity)
    {
        opacity_ = opacity;
        setVisible(opacity_ > 0.001);
        update();
    }

    QSize sizeHint() const override
    {
        const QFont font = TWFont::style(TextStyle::caption2);
        return {int(std::ceil(textWidth(font, text()))) + 1, QFontMetrics(font).height()};
    }

    static QString text() { return localized("↩ 发送 · ⇧↩ 换行"); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setOpacity(opacity_);
        const QFont font = TWFont::style(TextStyle::caption2);
        const QFontMetricsF metrics(font);
        drawTextAt(painter, 0, (height() - metrics.height()) / 2 + metrics.ascent(), text(), font,
                   TW::inkTertiary().resolve(colorSchemeOf(this)));
    }

private:
    double opacity_ = 0;
};

} // namespace

AIAssistantComposer::AIAssistantComposer(AIModelSettingsStore* modelSettings, Actions actions, QWidget* parent)
    : TWWidget(parent), actions_(std::move(actions)), contextBar_(new AIAssistantContextBar(this)),
      card_(new QWidget(this)), editor_(new AIComposerTextEditor(card_)),
      modelMenu_(new AIComposerModelMenu(modelSettings, card_)), permission_(new AIComposerPermissionControl(card_)),
      hint_(new ComposerHint(card_)), attachMenu_(new QMenu(this)), stopShortcut_(new QShortcut(this)),
      hintOpacity_(new AnimatedValue(0, this)), chipOpacity_(new AnimatedValue(0, this)),
      workingBorder_(new AnimatedValue(0, this)), sendReady_(new AnimatedValue(0, this)),
      sendScale_(new AnimatedValue(1, this))
{
    setObjectName(QStringLiteral("ai-composer"));
    // As high as its content: the card grows with the editor and the chip.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(contextBarSpacing);
    // Given more room than it needs, the bar keeps to the bottom.
    column->addStretch(1);

    auto* barRow = new QHBoxLayout();
    barRow->setContentsMargins(4, 0, 4, 0);
    barRow->addWidget(contextBar_);
    column->addLayout(barRow);
    contextBar_->setOnSelect([this] {
        if (actions_.onSelectResources)
            actions_.onSelectResources();
    });
    contextBar_->setOnRemove([this](const AIAssetReference& r) {
        if (actions_.onRemoveResource)
            actions_.onRemoveResource(r);
    });

    card_->setObjectName(QStringLiteral("ai-composer-card"));
    auto* cardColumn = new QVBoxLayout(card_);
    cardColumn->setContentsMargins(0, 0, 0, 0);
    cardColumn->setSpacing(0);

    // Attachment chip row (filled while an attachment is pending).
    auto* chipRow = new QHBoxLayout();
    chipRow->setObjectName(QStringLiteral("ai-composer-chip-row"));
    chipRow->setContentsMargins(12, 0, 12, 0);
    cardColumn->addLayout(chipRow);

    auto* editorRow = new QHBoxLayout();
    editorRow->setContentsMargins(16, 10, 16, 0);
    editorRow->addWidget(editor_);
    cardColumn->addLayout(editorRow);
    editor_->setFixedHeight(height_);
    editor_->setPlaceholder(localized("描述你想检查或处理的问题…"));
    connect(editor_, &AIComposerTextEditor::draftEdited, this, [this](const QString& text) {
        if (actions_.onDraftChanged)
            actions_.onDraftChanged(text);
    });
    connect(editor_, &AIComposerTextEditor::fieldHeightChanged, this, [this](int height) {
        height_ = height;
        editor_->setFixedHeight(height_);
    });
    editor_->setOnSend([this] {
        if (canSend_ && !working_ && actions_.onSend)
            actions_.onSend();
    });
    editor_->setOnStop([this] {
        if (working_ && actions_.onStop)
            actions_.onStop();
    });

    auto* toolbar = new QHBoxLayout();
    toolbar->setContentsMargins(12, 6, 12, 10);
    toolbar->setSpacing(6);
    toolbar->addWidget(modelMenu_, 0, Qt::AlignVCenter);
    toolbar->addWidget(permission_, 0, Qt::AlignVCenter);
    toolbar->addSpacing(8 - toolbar->spacing());
    toolbar->addStretch(1);
    toolbar->addWidget(hint_, 0, Qt::AlignVCenter);
    modelMenu_->setOnOpenSettings([this] {
        if (actions_.onOpenModelSettings)
            actions_.onOpenModelSettings();
    });
    permission_->setOnPermissionChosen([this](AIOperationPermission p) {
        if (actions_.onPermissionChanged)
            actions_.onPermissionChanged(p);
    });
    permission_->setOnForgetAuthentication([this] {
        if (actions_.onForgetAuthentication)
            actions_.onForgetAuthentication();
    });

    // Attach menu.
    auto* attach = new AIComposerPaintedButton(
        AIComposerPaintedButton::Shape::circle, QSize(roundButtonSide, roundButtonSide),
        [](QPainter& painter, const QRectF& box, const AIComposerPaintedButton::PaintState& state) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(TW::insetFill().resolve(state.scheme));
            painter.drawEllipse(box);
            const double side = SymbolImage::boxSide(13);
            QColor ink = TW::inkSecondary().resolve(state.scheme);
            if (!state.enabled)
                ink = withOpacity(ink, 0.45);
            SymbolImage::paint(painter, QRectF(box.center().x() - side / 2, box.center().y() - side / 2, side, side),
                               QStringLiteral("plus"), ink);
        },
        card_);
    attach->setObjectName(QStringLiteral("ai-attach-menu"));
    attach->setAccessibleName(localized("添加照片或文件"));
    attach->setToolTip(localized("添加照片、文件或日志片段"));
    attach_ = attach;
    connect(attach, &QAbstractButton::clicked, this, [this] {
        setForcedColorScheme(attachMenu_, scheme());
        attachMenu_->popup(attach_->mapToGlobal(QPoint(0, attach_->height() + 4)));
    });
    const auto icon = [this](const QString& name) {
        return QIcon(SymbolImage::pixmap(name, 16, TW::ink().resolve(scheme()), 2));
    };
    QAction* photo = attachMenu_->addAction(icon(QStringLiteral("photo.on.rectangle")), localized("照片…"));
    connect(photo, &QAction::triggered, this, [this] {
        if (actions_.onAttachPhoto)
            actions_.onAttachPhoto();
    });
    QAction* file = attachMenu_->addAction(icon(QStringLiteral("doc")), localized("文件…"));
    connect(file, &QAction::triggered, this, [this] {
        if (actions_.onAttachFile)
            actions_.onAttachFile();
    });
    attachMenu_->addSeparator();
    excerptAction_ = attachMenu_->addAction(icon(QStringLiteral("doc.on.clipboard")), QString());
    connect(excerptAction_, &QAction::triggered, this, [this] {
        if (actions_.onExcerpt)
            actions_.onExcerpt();
    });
    updateExcerptItem();
    toolbar->addWidget(attach, 0, Qt::AlignVCenter);

    // Send or stop.
    auto* send = new AIComposerPaintedButton(
        AIComposerPaintedButton::Shape::circle, QSize(roundButtonSide, roundButtonSide),
        [this](QPainter& painter, const QRectF& box, const AIComposerPaintedButton::PaintState& state) {
            const double ready = working_ ? 1.0 : sendReady_->value();
            painter.setPen(Qt::NoPen);
            painter.setBrush(mix(TW::insetFill().resolve(state.scheme), TW::ink().resolve(state.scheme), ready));
            painter.drawEllipse(box);
            const QColor ink = mix(TW::inkTertiary().resolve(state.scheme), TW::surface().resolve(state.scheme), ready);
            const double side = SymbolImage::boxSide(working_ ? 11 : 14);
            SymbolImage::paint(painter, QRectF(box.center().x() - side / 2, box.center().y() - side / 2, side, side),
                               sendSymbol(), ink);
        },
        card_);
    send->setObjectName(QStringLiteral("ai-send"));
    send_ = send;
    connect(send, &QAbstractButton::clicked, this, &AIAssistantComposer::onSendButton);
    connect(send, &AIComposerPaintedButton::hoverChanged, this, [this](bool hovered) {
        hoveringSend_ = hovered;
        updateSendScale();
    });
    toolbar->addWidget(send, 0, Qt::AlignVCenter);
    cardColumn->addLayout(toolbar);
    column->addWidget(card_);

    stopShortcut_->setKey(QKeySequence(Qt::CTRL | Qt::Key_Period));
    stopShortcut_->setContext(Qt::WindowShortcut);
    stopShortcut_->setEnabled(false);
    connect(stopShortcut_, &QShortcut::activated, this, [this] {
        if (working_ && actions_.onStop)
            actions_.onStop();
    });

    connect(hintOpacity_, &AnimatedValue::valueChanged, this,
            [this](double v) { static_cast<ComposerHint*>(hint_)->setOpacity(v); });
    connect(workingBorder_, &AnimatedValue::valueChanged, this, [this] { update(); });
    connect(sendReady_, &AnimatedValue::valueChanged, send_, [this] { send_->update(); });
    connect(sendScale_, &AnimatedValue::valueChanged, this,
            [this](double v) { static_cast<AIComposerPaintedButton*>(send_)->setContentScale(v); });
    connect(chipOpacity_, &AnimatedValue::valueChanged, this, [this](double v) {
        if (chip_)
            chip_->setOpacity(v);
    });
    connect(chipOpacity_, &AnimatedValue::finished, this, [this] {
        // A chip faded out goes; the editor moves up.
        if (!attachment_)
            dropChip();
    });

    static_cast<ComposerHint*>(hint_)->setOpacity(0);
    applyState(false);
}

AIAssistantComposer::~AIAssistantComposer() = default;

void AIAssistantComposer::setDraft(const QString& draft)
{
    editor_->setDraft(draft);
}

void AIAssistantComposer::setResources(std::vector<AIAssetReference> resources)
{
    resources_ = resources;
    contextBar_->setResources(std::move(resources));
}

void AIAssistantComposer::setResourceTitle(std::function<QString(const AIAssetReference&)> title)
{
    contextBar_->setTitle(std::move(title));
}

void AIAssistantComposer::setResourceStatus(std::function<QString(const AIAssetReference&)> status)
{
    contextBar_->setStatus(std::move(status));
}

void AIAssistantComposer::refreshResources()
{
    contextBar_->refresh();
}

void AIAssistantComposer::setPermission(AIOperationPermission permission)
{
    permission_->setPermission(permission);
}

AIOperationPermission AIAssistantComposer::permission() const
{
    return permission_->permission();
}

void AIAssistantComposer::setWorking(bool working)
{
    if (working_ == working)
        return;
    working_ = working;
    applyState(true);
}

void AIAssistantComposer::setCanSend(bool canSend)
{
    if (canSend_ == canSend)
        return;
    canSend_ = canSend;
    applyState(true);
}

void AIAssistantComposer::setHasExcerpt(bool hasExcerpt)
{
    hasExcerpt_ = hasExcerpt;
    updateExcerptItem();
}

void AIAssistantComposer::setPlaceholder(const QString& placeholder)
{
    editor_->setPlaceholder(placeholder);
}

void AIAssistantComposer::setAttachment(std::optional<AIAttachment> attachment)
{
    if (attachment == attachment_)
        return;
    attachment_ = std::move(attachment);
    showAttachment();
}

void AIAssistantComposer::showAttachment()
{
    const Motion fade = reduceMotion() ? Motion::none() : Motion::easingOut(0.2);
    if (!attachment_) {
        if (!chip_)
            return;
        if (fade.kind == Motion::Kind::none) {
            dropChip();
            chipOpacity_->setValue(0);
            return;
        }
        chipOpacity_->animateTo(0, fade);
        return;
    }
    if (chip_) {
        chip_->setAttachment(*attachment_);
    } else {
        auto* chip = new AIAttachmentChip(*attachment_, [this] {
            if (actions_.onRemoveAttachment)
                actions_.onRemoveAttachment();
        }, card_);
        chip->setOpacity(fade.kind == Motion::Kind::none ? 1 : 0);
        auto* cardColumn = static_cast<QVBoxLayout*>(card_->layout());
        auto* chipRow = static_cast<QHBoxLayout*>(cardColumn->itemAt(0)->layout());
        chipRow->setContentsMargins(12, 12, 12, 0);
        chipRow->addWidget(chip, 0, Qt::AlignLeft);
        chip_ = chip;
        connect(chip, &QObject::destroyed, chipRow, [chipRow] { chipRow->setContentsMargins(12, 0, 12, 0); });
    }
    if (fade.kind == Motion::Kind::none)
        chipOpacity_->setValue(1);
    else
        chipOpacity_->animateTo(1, fade);
    chip_->setOpacity(chipOpacity_->value());
}

void AIAssistantComposer::dropChip()
{
    // The chip's own remove button gets here from inside the chip's mouse
    // handler: it leaves the screen (and with it the layout's room) now and
    // is deleted once its event has returned.
    QWidget* chip = chip_;
    if (!chip)
        return;
    chip_ = nullptr;
    chip->hide();
    chip->deleteLater();
}

AIAssistantComposer::State AIAssistantComposer::state() const
{
    if (working_)
        return State::working;
    return canSend_ ? State::ready : State::idle;
}

QString AIAssistantComposer::draft() const
{
    return editor_->draft();
}

bool AIAssistantComposer::hintShown() const
{
    return hintOpacity_->target() > 0.5;
}

QString AIAssistantComposer::sendSymbol() const
{
    return working_ ? QStringLiteral("stop.fill") : QStringLiteral("arrow.up");
}

double AIAssistantComposer::sendScale() const
{
    return sendScale_->target();
}

void AIAssistantComposer::focusEditor()
{
    editor_->setFocus(Qt::OtherFocusReason);
}

void AIAssistantComposer::applyState(bool animate)
{
    const Motion spring = animate ? Motion::springUnlessReduced(TW::pressSpring, reduceMotion()) : Motion::none();
    const State current = state();
    const bool ready = current == State::ready;
    const bool working = current == State::working;

    editor_->setCanSend(ready);
    editor_->setCanStop(working);
    hintOpacity_->animateTo(ready ? 1 : 0, spring.kind == Motion::Kind::none ? Motion::none() : Motion::easingOut(0.2));
    if (spring.kind == Motion::Kind::none)
        static_cast<ComposerHint*>(hint_)->setOpacity(ready ? 1 : 0);
    attach_->setEnabled(!working);
    permission_->setWorking(working);
    modelMenu_->setWorking(working);
    send_->setEnabled(working || canSend_);
    sendReady_->animateTo(working || canSend_ ? 1 : 0, spring);
    workingBorder_->animateTo(working ? 1 : 0, spring);
    stopShortcut_->setEnabled(working);
    if (working) {
        send_->setToolTip(localized("停止模型生成与后续读取；已提交的远端操作仍按真实回执显示（Ctrl+.）"));
        send_->setAccessibleName(localized("停止回复"));
    } else {
        send_->setToolTip(localized("Enter / Ctrl+Enter 发送；Shift+Enter 换行"));
        send_->setAccessibleName(localized("发送"));
    }
    updateSendScale();
    send_->update();
    update();
}

void AIAssistantComposer::updateSendScale()
{
    const bool scaled = hoveringSend_ && send_->isEnabled() && !reduceMotion();
    sendScale_->animateTo(scaled ? 1.06 : 1.0, Motion::springUnlessReduced(TW::pressSpring, reduceMotion()));
}

void AIAssistantComposer::updateExcerptItem()
{
    excerptAction_->setText(hasExcerpt_ ? localized("编辑日志片段…") : localized("添加日志片段…"));
}

void AIAssistantComposer::onSendButton()
{
    if (working_) {
        if (actions_.onStop)
            actions_.onStop();
        return;
    }
    if (canSend_ && actions_.onSend)
        actions_.onSend();
}

void AIAssistantComposer::changeEvent(QEvent* event)
{
    TWWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        updateExcerptItem();
}

void AIAssistantComposer::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const ColorScheme s = scheme();
    const bool dark = s == ColorScheme::dark;
    const QRectF box = QRectF(card_->geometry());
    paintRoundedShadow(painter, box, cardRadius, QColor(0, 0, 0, int(std::round(255 * (dark ? 0.35 : 0.06)))), 18,
                       QPointF(0, 8));
    painter.fillPath(roundedRectPath(box, cardRadius), (dark ? TW::surfaceRaised() : TW::surface()).resolve(s));
    const double t = workingBorder_->value();
    const QColor idle = TW::border().resolve(s);
    const QColor busy = withOpacity(TW::accent().resolve(s), 0.45);
    strokeInside(painter, box, cardRadius, 0.75 + 0.25 * std::clamp(t, 0.0, 1.0), mix(idle, busy, t));
}

} // namespace tw
