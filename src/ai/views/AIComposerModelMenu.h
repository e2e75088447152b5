#pragma once

// The first item of the composer's toolbar: a capsule that shows the active
// model profile ("配置模型" without one, "官方" for the official gateway, else
// the profile's name or model) and opens a menu with one entry per stored
// profile (the active one checked; disabled while a turn runs), a divider and
// "模型设置…". Choosing a profile goes through the settings store.

#include "design/views/TWWidget.h"

#include <QPointer>

#include <functional>
#include <optional>

class QAction;
class QMenu;

namespace tw {

class AIModelSettingsStore;
struct AIModelConfiguration;

class AIComposerModelMenu : public TWWidget {
    Q_OBJECT
public:
    static constexpr int maximumTitleWidth = 170;
    static constexpr int capsuleHeight = 30;

    // The store may be null (no profiles); it is observed while it lives.
    explicit AIComposerModelMenu(AIModelSettingsStore* settings, QWidget* parent = nullptr);

    void setWorking(bool working);
    void setOnOpenSettings(std::function<void()> action) { onOpenSettings_ = std::move(action); }

    // Name when present and not empty, else the model identifier.
    static QString displayName(const AIModelConfiguration& profile);
    static QString menuTitle(const std::optional<AIModelConfiguration>& active);
    static QString helpText(const std::optional<AIModelConfiguration>& active);

    QString title() const;
    // The title as drawn (cut in its middle at 170 points).
    QString shownTitle() const;
    // The menu, filled from the store as it is now.
    QMenu* menu();
    // Opens the menu below the capsule.
    void openMenu();

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void refresh();
    void fillMenu();

    QPointer<AIModelSettingsStore> settings_;
    bool working_ = false;
    bool hovered_ = false;
    std::function<void()> onOpenSettings_;
    QMenu* menu_;
};

} // namespace tw
