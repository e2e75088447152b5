#pragma once

// The round avatar of the personal account: a circle of `size` × `size`
// with a gradient from violet (top-leading) to the accent (bottom-trailing),
// showing the first character of the name, upper-cased, in white; without a
// name, or for a name of blanks only, the "person.fill" symbol. Hidden from
// accessibility (the name beside it says it).

#include "design/views/TWWidget.h"

#include <QString>

#include <optional>

namespace tw {

class DesktopAccountAvatar : public TWWidget {
    Q_OBJECT
public:
    explicit DesktopAccountAvatar(double size, QWidget* parent = nullptr);

    double avatarSize() const { return size_; }
    const std::optional<QString>& name() const { return name_; }
    // Repaints only when the name changes.
    void setName(std::optional<QString> name);

    // What the circle shows for a name: its first character upper-cased
    // after trimming blanks (spaces, tabs and the other space separators,
    // not line breaks); none when nothing is left, which draws the symbol.
    static std::optional<QString> initial(const std::optional<QString>& name);
    std::optional<QString> shownInitial() const { return initial_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double size_;
    std::optional<QString> name_;
    std::optional<QString> initial_;
};

} // namespace tw
