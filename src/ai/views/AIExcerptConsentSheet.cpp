#include "ai/views/AIExcerptConsentSheet.h"

#include "ai/views/AIApprovalViewParts.h"
#include "design/TW.h"
#include "design/views/TWSurfaces.h"
#include "foundation/AppLanguage.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace tw {

AIExcerptConsentSheet::AIExcerptConsentSheet(const QString& excerpt, Actions actions, QWidget* parent)
    : SheetDialog(parent), actions_(std::move(actions))
{
    setObjectName(QStringLiteral("ai-excerpt-consent"));
    setWindowTitle(localized("确认发送日志片段"));
    setFixedSize(sheetSize);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(22, 22, 22, 22);
    layout->setSpacing(16);
    layout->addWidget(aiTextLabel(localized("确认发送日志片段"), TextStyle::headline, {}, this));
    layout->addWidget(aiTextLabel(localized("将发送至当前所选模型。取消后保留问题与日志草稿。"), TextStyle::callout,
                                  {.color = TW::inkSecondary()}, this));

    // Exactly the text that would go, selectable, filling the width.
    auto* text = aiTextLabel(excerpt, TextStyle::callout, {.monospaced = true, .selectable = true}, nullptr);
    text->setObjectName(QStringLiteral("ai-excerpt-consent-text"));
    text->setTextFormat(Qt::PlainText);
    text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    text->setContentsMargins(8, 8, 8, 8);
    excerpt_ = text;
    auto* view = new AITextBox(text, this);
    view->setWidgetResizable(true);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    view_ = view;
    layout->addWidget(view, 1);

    auto* buttons = new QHBoxLayout();
    auto* cancel = new TWPillButton(localized("取消"), {.role = TWPillRole::secondary, .compact = true}, this);
    cancel->setObjectName(QStringLiteral("ai-excerpt-consent-cancel"));
    cancel_ = cancel;
    connect(cancel, &QAbstractButton::clicked, this, [this] { reject(); });
    buttons->addWidget(cancel);
    buttons->addStretch(1);
    auto* questionOnly =
        new TWPillButton(localized("仅发送问题"), {.role = TWPillRole::secondary, .compact = true}, this);
    questionOnly->setObjectName(QStringLiteral("ai-excerpt-consent-question-only"));
    questionOnly_ = questionOnly;
    connect(questionOnly, &QAbstractButton::clicked, this, [this] { confirm(false); });
    buttons->addWidget(questionOnly);
    auto* attach = new TWPillButton(localized("附加并发送"), {.role = TWPillRole::primary, .compact = true}, this);
    attach->setObjectName(QStringLiteral("ai-excerpt-consent-attach"));
    attach_ = attach;
    connect(attach, &QAbstractButton::clicked, this, [this] { confirm(true); });
    buttons->addWidget(attach);
    layout->addLayout(buttons);
    setPrimaryButton(nullptr);
}

void AIExcerptConsentSheet::confirm(bool attach)
{
    confirmed_ = attach;
    accept();
}

void AIExcerptConsentSheet::done(int result)
{
    SheetDialog::done(result);
    // One answer per sheet, given once it is closed.
    if (finished_)
        return;
    finished_ = true;
    if (confirmed_) {
        if (actions_.onConfirm)
            actions_.onConfirm(*confirmed_);
    } else if (actions_.onCancel) {
        actions_.onCancel();
    }
}

} // namespace tw
