#pragma once

// The borderless symbol button of the assistant's panels (close, pin, a
// row's "…" menu): a symbol centred in a square frame, optionally on a
// filled circle, in the secondary ink, dimmed while pressed.

#include "design/DynamicColor.h"

#include <QAbstractButton>
#include <QString>

#include <optional>

namespace tw {

class AISymbolButton : public QAbstractButton {
    Q_OBJECT
public:
    AISymbolButton(QString symbol, int side, double symbolSide, std::optional<DynamicColor> circleFill,
                   QWidget* parent = nullptr);

    const QString& symbol() const { return symbol_; }
    void setSymbol(QString symbol);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString symbol_;
    double symbolSide_;
    std::optional<DynamicColor> circleFill_;
};

} // namespace tw
