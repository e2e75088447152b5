#include "linux/views/LinuxElevationPrompt.h"

#include <QPushButton>
#include <QWidget>

namespace tw {

namespace {

struct AnswerAwaiter {
    std::shared_ptr<LinuxElevationPrompt::Question> question;
    bool await_ready() const noexcept { return question->answer.has_value(); }
    void await_suspend(std::coroutine_handle<> handle) { question->waiters.push_back(handle); }
    bool await_resume() const noexcept { return question->answer.value_or(false); }
};

} // namespace

void LinuxElevationPrompt::Question::settle(bool value)
{
    if (answer)
        return;
    answer = value;
    std::vector<std::coroutine_handle<>> resuming;
    resuming.swap(waiters);
    for (std::coroutine_handle<> handle : resuming)
        handle.resume();
}

LinuxElevationPrompt::LinuxElevationPrompt(std::function<QWidget*()> window, QObject* parent)
    : QObject(parent), window_(std::move(window))
{
}

LinuxElevationPrompt::~LinuxElevationPrompt()
{
    // Whoever still waits hears no.
    const auto questions = open_.values();
    open_.clear();
    for (const std::shared_ptr<Question>& question : questions) {
        if (question->box)
            delete question->box.data();
        question->settle(false);
    }
}

LinuxElevationConsent::Prompt LinuxElevationPrompt::prompt()
{
    QPointer<LinuxElevationPrompt> self(this);
    return [self](LinuxCommandConnection connection, QString action) -> QCoro::Task<bool> {
        if (!self)
            co_return false;
        QCoro::Task<bool> asking = self->ask(std::move(connection), std::move(action));
        co_return co_await std::move(asking);
    };
}

QList<QMessageBox*> LinuxElevationPrompt::openQuestions() const
{
    QList<QMessageBox*> boxes;
    for (const std::shared_ptr<Question>& question : open_)
        if (question->box)
            boxes.append(question->box.data());
    return boxes;
}

QCoro::Task<bool> LinuxElevationPrompt::ask(LinuxCommandConnection connection, QString action)
{
    const QString key = linuxElevationServerKey(connection);
    std::shared_ptr<Question> question = open_.value(key);
    if (!question) {
        question = std::make_shared<Question>();
        open_.insert(key, question);
        QWidget* window = window_ ? window_() : nullptr;
        auto* box = new QMessageBox(QMessageBox::Question, linuxElevationTitle(),
                                    linuxElevationQuestion(linuxElevationServerName(connection), action),
                                    QMessageBox::NoButton, window);
        QPushButton* retry = box->addButton(linuxElevationConfirmTitle(), QMessageBox::AcceptRole);
        box->addButton(linuxElevationCancelTitle(), QMessageBox::RejectRole);
        box->setDefaultButton(retry);
        box->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
        box->setAttribute(Qt::WA_DeleteOnClose);
        question->box = box;
        std::weak_ptr<Question> weak = question;
        auto finish = [this, key, weak](bool value) {
            const std::shared_ptr<Question> asked = weak.lock();
            if (!asked)
                return;
            if (open_.value(key) == asked)
                open_.remove(key);
            asked->settle(value);
        };
        connect(box, &QMessageBox::finished, this, [box, retry, finish] { finish(box->clickedButton() == retry); });
        connect(box, &QObject::destroyed, this, [finish] { finish(false); });
        box->open();
    }
    AnswerAwaiter awaiter{question};
    const bool answer = co_await awaiter;
    co_return answer;
}

} // namespace tw
