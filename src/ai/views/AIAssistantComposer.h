#pragma once

// The input bar at the bottom of the assistant's screen: the conversation's
// devices (the context bar) above a rounded card that holds the pending
// attachment, the multi-line editor and a toolbar (model menu, permission
// control, keyboard hint, attach menu, and one round button that sends or
// stops).
//
// It keeps no conversation data: its owner (the assistant workspace) hands
// it the draft, the devices with their title and status functions, the
// model settings store, the permission tier, three flags and one action per
// control, and sets them again whenever they change. The composer decides
// layout, enabling, texts, symbols, keys and animation:
//
//   state    condition                 Return   hint    attach, tier,   send button
//                                                        profile items
//   idle     not working, not canSend  nothing  hidden  enabled         disabled, arrow
//   ready    not working, canSend      sends    shown   enabled         enabled, arrow, sends
//   working  working                   nothing  hidden  disabled        enabled, stop, stops
//                                                                       (Ctrl+. and Esc too)
//
// It never changes the draft itself (the editor reports each edit through
// onDraftChanged) and writes the tier only from the permission popover.

#include "ai/actions/AIOperationPermission.h"
#include "ai/attachments/AIAttachment.h"
#include "ai/scope/AIAssetID.h"
#include "design/views/TWWidget.h"

#include <QPointer>

#include <functional>
#include <optional>
#include <vector>

class QAbstractButton;
class QMenu;
class QShortcut;

namespace tw {

class AIAssistantContextBar;
class AIAttachmentChip;

class AIComposerModelMenu;
class AIComposerPermissionControl;
class AIComposerTextEditor;
class AIModelSettingsStore;
class AnimatedValue;

class AIAssistantComposer : public TWWidget {
    Q_OBJECT
public:
    // One action per control; each may be left empty.
    struct Actions {
        std::function<void(const QString& draft)> onDraftChanged; // every edit in the editor
        std::function<void(AIOperationPermission)> onPermissionChanged; // a tier chosen in the popover
        std::function<void()> onSelectResources;
        std::function<void(const AIAssetReference&)> onRemoveResource;
        std::function<void()> onExcerpt;
        std::function<void()> onAttachPhoto;
        std::function<void()> onAttachFile;
        std::function<void()> onRemoveAttachment;
        std::function<void()> onSend;
        std::function<void()> onStop;
        std::function<void()> onForgetAuthentication;
        std::function<void()> onOpenModelSettings; // "模型设置…"
    };

    enum class State { idle, ready, working };

    static constexpr int cardRadius = 22;
    static constexpr int roundButtonSide = 32;
    static constexpr int contextBarSpacing = 8;

    // The store may be null (no model configured).
    AIAssistantComposer(AIModelSettingsStore* modelSettings, Actions actions, QWidget* parent = nullptr);
    ~AIAssistantComposer() override;

    // ---- Inputs ----
    // The selected conversation's draft: replaces the editor's text when it
    // differs (not while an input method composes).
    void setDraft(const QString& draft);
    void setResources(std::vector<AIAssetReference> resources);
    void setResourceTitle(std::function<QString(const AIAssetReference&)> title);
    void setResourceStatus(std::function<QString(const AIAssetReference&)> status);
    void setPermission(AIOperationPermission permission);
    void setWorking(bool working);
    void setCanSend(bool canSend);
    void setHasExcerpt(bool hasExcerpt);
    void setAttachment(std::optional<AIAttachment> attachment);
    // The editor's hint; "描述你想检查或处理的问题…" until set.
    void setPlaceholder(const QString& placeholder);
    // Reads the device title and status functions again.
    void refreshResources();

    // ---- What it shows ----
    State state() const;
    QString draft() const;
    AIOperationPermission permission() const;
    bool isWorking() const { return working_; }
    bool canSend() const { return canSend_; }
    const std::optional<AIAttachment>& attachment() const { return attachment_; }
    // The editor's height (starts at 56).
    int editorHeight() const { return height_; }
    bool hintShown() const;
    // The send button's symbol ("arrow.up" or "stop.fill").
    QString sendSymbol() const;
    // The send button's scale (1.06 while hovered, enabled and motion allowed).
    double sendScale() const;

    // ---- Parts, for the owner (focus) and for tests ----
    AIComposerTextEditor* editor() const { return editor_; }
    AIAssistantContextBar* contextBar() const { return contextBar_; }
    AIComposerModelMenu* modelMenu() const { return modelMenu_; }
    AIComposerPermissionControl* permissionControl() const { return permission_; }
    AIAttachmentChip* attachmentChip() const { return chip_; }
    QAbstractButton* attachButton() const { return attach_; }
    QMenu* attachMenu() const { return attachMenu_; }
    QAbstractButton* sendButton() const { return send_; }
    // Ctrl+. while a turn runs (window-wide, enabled only then).
    QShortcut* stopShortcut() const { return stopShortcut_; }

    // Sets the focus into the editor.
    void focusEditor();

protected:
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void applyState(bool animate);
    void updateSendScale();
    void showAttachment();
    void dropChip();
    void updateExcerptItem();
    void onSendButton();

    Actions actions_;
    std::vector<AIAssetReference> resources_;
    bool working_ = false;
    bool canSend_ = false;
    bool hasExcerpt_ = false;
    std::optional<AIAttachment> attachment_;
    int height_ = 56;

    AIAssistantContextBar* contextBar_;
    QWidget* card_;
    QPointer<AIAttachmentChip> chip_;
    AIComposerTextEditor* editor_;
    AIComposerModelMenu* modelMenu_;
    AIComposerPermissionControl* permission_;
    QWidget* hint_;
    QAbstractButton* attach_;
    QMenu* attachMenu_;
    QAction* excerptAction_ = nullptr;
    QAbstractButton* send_;
    QShortcut* stopShortcut_;
    AnimatedValue* hintOpacity_;
    AnimatedValue* chipOpacity_;
    AnimatedValue* workingBorder_;
    AnimatedValue* sendReady_;
    AnimatedValue* sendScale_;
    bool hoveringSend_ = false;
};

} // namespace tw
