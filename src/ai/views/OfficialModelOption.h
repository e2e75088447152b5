#pragma once

// The option that makes the product's own AI model the active model profile:
// one row that is a button (the sparkles tile, the model's name and the
// summary of its tier; a check mark while an official profile is active,
// "使用" otherwise) and, while the store holds an official profile, the
// "模型档位" picker of its tiers. Pressing the row activates the official
// profile; choosing a tier sets it and then activates the profile. A failed
// change shows its message inside the option and calls nothing; a
// successful one calls `onSelected` once.
//
// The option only changes the model settings and does not look at the
// account: the official model can be chosen before signing in. Its requests
// need a signed-in account; without one they fail where they are made (the
// assistant then offers the sign-in sheet).

#include "design/views/TWWidget.h"

#include <QAbstractButton>
#include <QString>

#include <functional>

namespace tw {

class AIModelSettingsStore;
class StyledLabel;
class TWPicker;

// The row of the official model: title and detail at the leading edge, the
// check mark or "使用" at the trailing edge.
class OfficialModelRow : public QAbstractButton {
    Q_OBJECT
public:
    explicit OfficialModelRow(QWidget* parent = nullptr);

    static constexpr double tileSide = 32;

    void setContent(const QString& title, const QString& detail, bool active);
    const QString& title() const { return title_; }
    const QString& detail() const { return detail_; }
    bool isActiveProfile() const { return active_; }
    // The trailing text while not active ("使用").
    static QString useText();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString title_;
    QString detail_;
    bool active_ = false;
};

class OfficialModelOption : public TWWidget {
    Q_OBJECT
public:
    OfficialModelOption(AIModelSettingsStore& settings, std::function<void()> onSelected, QWidget* parent = nullptr);

    OfficialModelRow* row() const { return row_; }
    // Shown while the store holds an official profile.
    TWPicker* tierPicker() const { return tierPicker_; }
    QWidget* tierRow() const { return tierRow_; }
    // The message of the last failed change (empty: none).
    QString errorText() const;
    StyledLabel* errorLabel() const { return error_; }

private:
    void refresh();
    void activate();
    void chooseTier(const QVariant& tag);
    void showError(const QString& text);

    AIModelSettingsStore& settings_;
    std::function<void()> onSelected_;
    OfficialModelRow* row_;
    QWidget* tierRow_;
    TWPicker* tierPicker_;
    StyledLabel* error_;
};

} // namespace tw
