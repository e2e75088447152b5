#pragma once

// The question the elevation consent asks before a login password goes to
// sudo: a window-modal alert with "重试" and "取消" over the main window.
// It never blocks: the answer arrives when the user chooses. Questions for
// a server whose question is already up share that one alert.

#include "linux/LinuxElevationConsent.h"

#include <QHash>
#include <QMessageBox>
#include <QObject>
#include <QPointer>

#include <coroutine>
#include <functional>
#include <memory>
#include <vector>

class QWidget;

namespace tw {

class LinuxElevationPrompt final : public QObject {
    Q_OBJECT
public:
    // `window` gives the window the alert belongs to (may give none).
    explicit LinuxElevationPrompt(std::function<QWidget*()> window, QObject* parent = nullptr);
    ~LinuxElevationPrompt() override;

    // The prompt to install into the consent; it answers no once this
    // object is gone.
    LinuxElevationConsent::Prompt prompt();
    QCoro::Task<bool> ask(LinuxCommandConnection connection, QString action);

    // The alerts up now.
    QList<QMessageBox*> openQuestions() const;

    struct Question {
        QPointer<QMessageBox> box;
        std::optional<bool> answer;
        std::vector<std::coroutine_handle<>> waiters;
        void settle(bool value);
    };

private:
    std::function<QWidget*()> window_;
    QHash<QString, std::shared_ptr<Question>> open_;
};

} // namespace tw
