#pragma once

// The device row above the composer's card: one pill per device of the
// conversation (its symbol and title change the devices, its cross removes
// that device), an add button and a status button that sums up the devices'
// connection and tool state and opens a popover with one entry per device.
// Without devices: a "选择设备" button and the hint that without a device
// the assistant only answers knowledge questions. The bar owns no data: the
// devices and the texts come from its owner.

#include "ai/scope/AIAssetID.h"
#include "design/DynamicColor.h"
#include "design/views/TWWidget.h"

#include <QPointer>

#include <functional>
#include <vector>

class QAbstractButton;
class QHBoxLayout;
class QPainter;
class QLabel;
class QScrollArea;

namespace tw {

class AIContextStatusButton;

// The floating capsule look of the bar's pills: a capsule in the surface
// (light) or raised surface (dark) colour, a 0.75-point hairline inside its
// edge and a soft shadow (blur 6, 2 points down).
void paintFloatingPillBackground(QPainter& painter, const QRectF& rect, ColorScheme scheme);

class AIAssistantContextBar : public TWWidget {
    Q_OBJECT
public:
    using TitleFunction = std::function<QString(const AIAssetReference&)>;
    using RemoveFunction = std::function<void(const AIAssetReference&)>;

    explicit AIAssistantContextBar(QWidget* parent = nullptr);

    void setResources(std::vector<AIAssetReference> resources);
    const std::vector<AIAssetReference>& resources() const { return resources_; }
    // Called while drawing only (each refresh of the bar).
    void setTitle(TitleFunction title);
    void setStatus(TitleFunction status);
    void setOnSelect(std::function<void()> action) { onSelect_ = std::move(action); }
    void setOnRemove(RemoveFunction action) { onRemove_ = std::move(action); }
    // Reads the functions again; the row is built anew only when a title or
    // status changed (the owner may call this on every redraw).
    void refresh();

    // With one device its status, otherwise "<n> 台设备".
    static QString statusSummary(const std::vector<AIAssetReference>& resources, const TitleFunction& status);
    // What the status button shows: the summary before its first " · ".
    static QString statusLabel(const QString& summary);
    // danger for the unreachable word or "已移除", success for "可达" or two
    // devices or more, neutral otherwise.
    static const DynamicColor& statusTone(const QString& summary, std::size_t deviceCount);
    // One line per device, "<title>：<status>" (": " outside Chinese and
    // Japanese), joined by "\n".
    static QString statusHelp(const std::vector<AIAssetReference>& resources, const TitleFunction& title,
                              const TitleFunction& status);
    // "terminal" for a Linux host, "desktopcomputer" for every other kind.
    static QString deviceSymbol(AIAssetKind kind);

    // Parts, for the composer's owner and for tests.
    QAbstractButton* selectButton() const;
    QAbstractButton* addButton() const;
    QAbstractButton* statusButton() const;
    QWidget* hintLabel() const;
    QScrollArea* pillArea() const;
    // The pill's title button and cross of each device, in order.
    QList<QAbstractButton*> pillButtons() const;
    QList<QAbstractButton*> removeButtons() const;
    // The status popover while it is open.
    QWidget* statusPopover() const;
    bool showsStatus() const;

protected:
    void changeEvent(QEvent* event) override;

private:
    // The titles and states now, to tell whether the row must change.
    QStringList shownTexts() const;
    void rebuild();
    void toggleStatus();

    QStringList texts_;

    std::vector<AIAssetReference> resources_;
    TitleFunction title_;
    TitleFunction status_;
    std::function<void()> onSelect_;
    RemoveFunction onRemove_;

    QHBoxLayout* row_;
    QPointer<QAbstractButton> select_;
    QPointer<QLabel> hint_;
    QPointer<QScrollArea> scroll_;
    QPointer<QAbstractButton> add_;
    QPointer<AIContextStatusButton> statusButton_;
    QList<QPointer<QAbstractButton>> pills_;
    QList<QPointer<QAbstractButton>> removes_;
    QPointer<QWidget> popover_;
};

} // namespace tw
