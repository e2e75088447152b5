// The question before a login password goes to sudo, offscreen: asked once
// per server however many actions wait for it, "取消" answers no and "重试"
// yes (either way the server is not asked again in this run), and the UI
// thread never waits for the answer.

#include "foundation/Async.h"
#include "linux/views/LinuxElevationPrompt.h"

#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QWidget>

#include <gtest/gtest.h>

namespace tw {
namespace {

LinuxCommandConnection connectionTo(const QString& host, const QString& user = QStringLiteral("ops"))
{
    return LinuxCommandConnection{ServerEndpoint{host, 22}, user, QStringLiteral("pw"), QString()};
}

struct Answer {
    std::optional<bool> value;
};

QCoro::Task<> askInto(LinuxElevationConsent& consent, LinuxCommandConnection connection, std::shared_ptr<Answer> answer)
{
    QCoro::Task<bool> asking = consent.mayElevate(std::move(connection), QStringLiteral("停止服务 nginx.service"));
    answer->value = co_await std::move(asking);
}

std::shared_ptr<Answer> ask(LinuxElevationConsent& consent, LinuxCommandConnection connection)
{
    auto answer = std::make_shared<Answer>();
    askInto(consent, std::move(connection), answer);
    return answer;
}

bool press(QMessageBox* box, const QString& title)
{
    for (QAbstractButton* button : box->buttons())
        if (button->text() == title) {
            button->click();
            return true;
        }
    return false;
}

class LinuxElevationPromptTest : public ::testing::Test {
protected:
    LinuxElevationPromptTest() : prompt([this] { return &window; })
    {
        window.resize(800, 600);
        window.show();
        consent.setPrompt(prompt.prompt());
    }

    QWidget window;
    LinuxElevationPrompt prompt;
    LinuxElevationConsent consent;
};

TEST_F(LinuxElevationPromptTest, OneQuestionPerServerAndRetryIsKeptForTheRun)
{
    const auto first = ask(consent, connectionTo(QStringLiteral("10.0.0.5")));
    const auto second = ask(consent, connectionTo(QStringLiteral("10.0.0.5")));
    // Nothing waited: both are still unanswered and one alert is up.
    EXPECT_FALSE(first->value);
    EXPECT_FALSE(second->value);
    ASSERT_EQ(prompt.openQuestions().size(), 1);
    QMessageBox* box = prompt.openQuestions().front();
    // The question names the server and the action, under a title of its own.
    EXPECT_EQ(box->text(), QStringLiteral("在 ops@10.0.0.5:22 上停止服务 nginx.service需要管理员权限。"
                                          "是否使用该服务器的 SSH 登录密码通过 sudo 重试？本次运行中这台服务器只询问一次。"));
    EXPECT_EQ(box->windowTitle(), QStringLiteral("需要管理员权限"));
    EXPECT_EQ(box->parentWidget(), &window);
    EXPECT_EQ(box->buttons().size(), 2);
    ASSERT_TRUE(press(box, QStringLiteral("重试")));
    ASSERT_TRUE(test::waitUntil([&] { return first->value && second->value; }));
    EXPECT_TRUE(*first->value);
    EXPECT_TRUE(*second->value);
    EXPECT_TRUE(consent.hasConsent(connectionTo(QStringLiteral("10.0.0.5"))));

    // Asked again for the same server: yes at once, no alert.
    const auto later = ask(consent, connectionTo(QStringLiteral("10.0.0.5")));
    EXPECT_EQ(later->value, true);
    EXPECT_TRUE(prompt.openQuestions().isEmpty());
}

TEST_F(LinuxElevationPromptTest, CancelAnswersNoAndOtherServersAskForThemselves)
{
    const auto web = ask(consent, connectionTo(QStringLiteral("10.0.0.5")));
    const auto db = ask(consent, connectionTo(QStringLiteral("10.0.0.6")));
    ASSERT_EQ(prompt.openQuestions().size(), 2);
    QMessageBox* webBox = nullptr;
    for (QMessageBox* box : prompt.openQuestions())
        if (!webBox)
            webBox = box;
    ASSERT_TRUE(press(webBox, QStringLiteral("取消")));
    ASSERT_TRUE(test::waitUntil([&] { return web->value.has_value() || db->value.has_value(); }));
    ASSERT_EQ(prompt.openQuestions().size(), 1);
    const bool webAnswered = web->value.has_value();
    EXPECT_EQ(webAnswered ? *web->value : *db->value, false);
    EXPECT_FALSE(consent.hasConsent(connectionTo(QString::fromLatin1(webAnswered ? "10.0.0.5" : "10.0.0.6"))));

    // A no is kept for the run too: the next action hears it at once, with
    // no new alert, while the other server's question stays up.
    const auto again = ask(consent, connectionTo(QString::fromLatin1(webAnswered ? "10.0.0.5" : "10.0.0.6")));
    EXPECT_EQ(again->value, false);
    EXPECT_EQ(prompt.openQuestions().size(), 1);
}

TEST_F(LinuxElevationPromptTest, AGonePromptAnswersNo)
{
    const auto waiting = ask(consent, connectionTo(QStringLiteral("10.0.0.7")));
    {
        LinuxElevationConsent other;
        const auto none = ask(other, connectionTo(QStringLiteral("10.0.0.7")));
        EXPECT_EQ(none->value, false); // no prompt installed: no
    }
    auto* local = new LinuxElevationPrompt([this] { return &window; });
    LinuxElevationConsent consentWithLocal;
    consentWithLocal.setPrompt(local->prompt());
    const auto pending = ask(consentWithLocal, connectionTo(QStringLiteral("10.0.0.8")));
    EXPECT_FALSE(pending->value);
    delete local;
    EXPECT_EQ(pending->value, false);
    const auto after = ask(consentWithLocal, connectionTo(QStringLiteral("10.0.0.8")));
    EXPECT_EQ(after->value, false);
    EXPECT_FALSE(waiting->value);
}

} // namespace
} // namespace tw
