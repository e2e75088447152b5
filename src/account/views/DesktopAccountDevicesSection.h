#pragma once

// The account's devices on the account page: one row per device the account
// service lists, in its order (no sorting, no grouping). A row shows the
// platform's symbol, the name (or "未命名设备"), the "此设备" badge when the
// signed-in session's device ID is exactly the row's, and a status line (a
// green dot and "在线", or a grey one and "离线", then the time since the
// device was last seen). Its menu ("重命名…", "撤销访问…") only tells the page,
// which owns the rename sheet and the revocation's confirmation; the menus
// are disabled while an account operation runs or a deletion's outcome is
// unknown. The section's header carries the reload button (always enabled).
// Below the rows, while this computer owes the vault revocations it could
// not write there yet, a line names those devices.

#include "cloud/CloudAccountRecords.h"
#include "cloud/TarnwickDeviceClient.h"
#include "design/views/TWWidget.h"

#include <QAbstractButton>
#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>
#include <stop_token>
#include <optional>

class QMenu;
class QAction;
class QVBoxLayout;

namespace tw {

class DesktopPersonalAccountStore;
class StyledLabel;

// The time since `then`, as the device rows say it ("刚刚", "5 分钟前", …).
QString deviceLastSeenText(const QDateTime& then, const QDateTime& now);

// A borderless button showing one symbol (the reload and the row menus).
class DesktopAccountSymbolButton : public QAbstractButton {
    Q_OBJECT
public:
    DesktopAccountSymbolButton(QString symbol, double fontSize, QWidget* parent = nullptr);
    const QString& symbol() const { return symbol_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QString symbol_;
    double fontSize_;
    bool hovered_ = false;
};

class DesktopAccountDeviceRow : public TWWidget {
    Q_OBJECT
public:
    DesktopAccountDeviceRow(CloudDevice device, bool isThisDevice, QDateTime now, QWidget* parent = nullptr);

    const CloudDevice& device() const { return device_; }
    // The name shown: the display name, or "未命名设备" for an empty one.
    QString shownName() const;
    bool showsThisDeviceBadge() const { return thisDevice_; }
    // "iphone" for exactly "ios", "desktopcomputer" for anything else.
    QString platformSymbol() const;
    // "在线" or "离线", then "· " and the last-seen time when known.
    QString statusText() const;
    QColor dotColor() const;

    DesktopAccountSymbolButton* menuButton() const { return menuButton_; }
    QMenu* menu() const { return menu_; }
    QAction* renameAction() const { return rename_; }
    QAction* revokeAction() const { return revoke_; }
    void setMenuEnabled(bool enabled);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    void renameRequested(const tw::CloudDevice& device);
    void revokeRequested(const QString& id);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    CloudDevice device_;
    bool thisDevice_;
    QDateTime now_;
    DesktopAccountSymbolButton* menuButton_;
    QMenu* menu_;
    QAction* rename_;
    QAction* revoke_;
};

class DesktopAccountDevicesSection : public TWWidget {
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;

    // `clock` gives "now" for the last-seen times (the system clock when
    // empty).
    DesktopAccountDevicesSection(DesktopPersonalAccountStore& store, Clock clock = {}, QWidget* parent = nullptr);

    // The header's content: "已登录设备" and the reload button (the page puts
    // it at the top of the section).
    QWidget* header() const { return header_; }
    DesktopAccountSymbolButton* reloadButton() const { return reload_; }

    // Rebuilds the rows from the store (only when what they show changed).
    void refresh();
    QList<DesktopAccountDeviceRow*> rows() const { return rows_; }
    // "暂无设备记录", shown for an empty list.
    StyledLabel* emptyLabel() const { return empty_; }
    // The line on revocations not yet written into the vault (hidden
    // without any).
    StyledLabel* owedRevocationsLabel() const { return owed_; }

Q_SIGNALS:
    void renameRequested(const tw::CloudDevice& device);
    void revokeRequested(const QString& id);

private:
    DesktopPersonalAccountStore& store_;
    Clock clock_;
    QWidget* header_;
    DesktopAccountSymbolButton* reload_;
    QVBoxLayout* list_;
    StyledLabel* empty_;
    StyledLabel* owed_;
    QList<DesktopAccountDeviceRow*> rows_;
    // What the rows show now.
    QList<CloudDevice> shownDevices_;
    std::optional<QString> shownDeviceID_;
    bool menusEnabled_ = true;
};

} // namespace tw
