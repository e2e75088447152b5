#pragma once

// The second item of the composer's toolbar: a capsule with the
// conversation's permission tier ("手动", "只读", "自动") that opens a popover
// in which the user picks the tier or forgets the sudo authentication
// remembered for the conversation. Disabled while a turn runs.
//
// The tier lives with the conversation in memory only: every start of the
// program is back at "ask", and "full" is chosen per conversation. While
// "full" is on, the capsule is amber and both the capsule's help and the
// popover say in words that known restarts and package-index updates then
// run without a click.

#include "ai/actions/AIOperationPermission.h"
#include "design/DynamicColor.h"
#include "design/views/TWWidget.h"

#include <QPointer>

#include <functional>

class QAbstractButton;

namespace tw {

class AIComposerPermissionPopover;

class AIComposerPermissionControl : public TWWidget {
    Q_OBJECT
public:
    static constexpr int capsuleHeight = 30;
    static constexpr int popoverWidth = 340;

    explicit AIComposerPermissionControl(QWidget* parent = nullptr);

    void setPermission(AIOperationPermission permission);
    AIOperationPermission permission() const { return permission_; }
    void setWorking(bool working);
    // The binding's write (the conversation store applies it), called with
    // the chosen tier even when it is the current one.
    void setOnPermissionChosen(std::function<void(AIOperationPermission)> action)
    {
        onChosen_ = std::move(action);
    }
    void setOnForgetAuthentication(std::function<void()> action) { onForget_ = std::move(action); }

    static QString symbolName(AIOperationPermission permission);
    static QString shortTitle(AIOperationPermission permission);
    static const DynamicColor& capsuleColor(AIOperationPermission permission);
    // The capsule's fill in an appearance (amber at 12 % for full).
    static QColor capsuleFill(AIOperationPermission permission, ColorScheme scheme);
    // "仅当前会话所选设备；权限固定于发送时。" and the tier's summary, with the
    // warning of the full tier after it.
    static QString helpText(AIOperationPermission permission);
    // "操作权限：" and the tier's title.
    static QString accessibleTitle(AIOperationPermission permission);
    // A tier row's accessible label: title, "。" (". " outside Chinese and
    // Japanese), summary.
    static QString rowAccessibleText(AIOperationPermission permission);
    // Shown while the full tier is on.
    static QString fullTierWarning();

    // The popover's state (the composer's showPermissions).
    bool showsPermissions() const;
    void setShowsPermissions(bool show);
    AIComposerPermissionPopover* popover() const { return popover_; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void choose(AIOperationPermission permission);
    void forget();

    AIOperationPermission permission_ = AIOperationPermission::ask;
    bool working_ = false;
    bool pressed_ = false;
    std::function<void(AIOperationPermission)> onChosen_;
    std::function<void()> onForget_;
    QPointer<AIComposerPermissionPopover> popover_;
};

// The popover's content: the question, one row per tier (the current one
// checked and tinted), the note on the remembered sudo authentication, the
// warning while the full tier is on and "忘记本会话 sudo 认证".
class AIComposerPermissionPopover : public TWWidget {
    Q_OBJECT
public:
    AIComposerPermissionPopover(AIOperationPermission current, std::function<void(AIOperationPermission)> choose,
                                std::function<void()> forget, QWidget* parent = nullptr);

    QList<QAbstractButton*> tierRows() const;
    QAbstractButton* forgetButton() const { return forget_; }
    // The full tier's warning while it is the current tier, else null.
    QWidget* warning() const { return warning_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QList<QPointer<QAbstractButton>> rows_;
    QPointer<QAbstractButton> forget_;
    QPointer<QWidget> warning_;
};

} // namespace tw
