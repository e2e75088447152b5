#pragma once

// A section of the vault window's grouped form: an optional caption above a
// rounded card whose rows stack top to bottom, hairlines between them.

#include "design/views/TWWidget.h"

#include <QList>
#include <QString>

class QVBoxLayout;

namespace tw {

class DesktopVaultFormSection : public TWWidget {
    Q_OBJECT
public:
    static constexpr double cornerRadius = 10;
    static constexpr int rowHorizontalPadding = 14;
    static constexpr int rowVerticalPadding = 10;

    explicit DesktopVaultFormSection(const QString& header = {}, QWidget* parent = nullptr);

    // A row of one widget across the card's width (the section takes it).
    QWidget* addRow(QWidget* content);
    const QString& header() const { return header_; }
    const QList<QWidget*>& rows() const { return rows_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString header_;
    QWidget* card_ = nullptr;
    QVBoxLayout* cardLayout_ = nullptr;
    QList<QWidget*> rows_;
};

} // namespace tw
