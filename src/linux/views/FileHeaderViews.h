#pragma once

// Two small views of the files page header: the pill that shows the
// state of the server's SFTP connection beside the title, and one figure
// with its caption (the header shows a row of them).

#include "design/DynamicColor.h"
#include "design/views/TWStatePill.h"
#include "design/views/TWWidget.h"
#include "linux/LinuxRemoteFile.h"

namespace tw {

// The design system's state pill showing the connection's state.
class FileConnectionPill : public TWStatePill {
    Q_OBJECT
public:
    explicit FileConnectionPill(LinuxFileConnectionStatus status, QWidget* parent = nullptr);

    void setStatus(LinuxFileConnectionStatus status);
    const LinuxFileConnectionStatus& status() const { return status_; }
    static QString textFor(const LinuxFileConnectionStatus& status);
    static DynamicColor colorFor(const LinuxFileConnectionStatus& status);

private:
    LinuxFileConnectionStatus status_;
};

class FileHeaderMetric : public TWWidget {
    Q_OBJECT
public:
    static constexpr int minimumWidth = 58;

    FileHeaderMetric(QString title, QString value, DynamicColor tint, QWidget* parent = nullptr);

    void setValue(const QString& value);
    const QString& title() const { return title_; }
    const QString& value() const { return value_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString title_;
    QString value_;
    DynamicColor tint_;
};

} // namespace tw
