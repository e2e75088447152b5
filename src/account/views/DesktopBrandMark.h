#pragma once

// The program's icon as a small square view: the application icon the
// program set, scaled smoothly to fill `size` × `size`; hidden from
// accessibility (it says nothing the text beside it does not).

#include "design/views/TWWidget.h"

namespace tw {

class DesktopBrandMark : public TWWidget {
    Q_OBJECT
public:
    explicit DesktopBrandMark(double size, QWidget* parent = nullptr);
    double markSize() const { return size_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double size_;
};

} // namespace tw
