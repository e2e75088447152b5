#include "ai/actions/AIActionProposalInput.h"

#include "ai/scope/AIDeviceScopeError.h"

#include <gtest/gtest.h>

#include <functional>

namespace tw {
namespace {

enum class Outcome { accepted, invalidSelection, decodingError };

Outcome outcomeOf(const std::function<void()>& fn)
{
    try {
        fn();
        return Outcome::accepted;
    } catch (const AIDeviceScopeError& error) {
        EXPECT_EQ(error.errorCase(), AIDeviceScopeError::Case::invalidSelection);
        EXPECT_EQ(error.userMessage(), QStringLiteral("设备范围已失效或设备不可用，请重新选择并确认。"));
        return Outcome::invalidSelection;
    } catch (const DecodingError&) {
        return Outcome::decodingError;
    }
}

const Json kHost = Json{{"kind", "linuxHost"}, {"stableID", "linux:host-1"}};
const Json kUnit = Json{{"kind", "systemdUnit"}, {"stableID", "linux:host-1:nginx.service"}};

QByteArray text(const Json& value)
{
    return QByteArray::fromStdString(value.dump());
}

Json restart(Json target = kUnit, std::string reason = "nginx is failing")
{
    return Json{{"action", "restart_systemd_service"}, {"target", std::move(target)}, {"reason", std::move(reason)}};
}

Json command(std::string commandText = "df -h", std::string reason = "disk", std::string impact = "reads only",
             Json target = kHost)
{
    return Json{{"target", std::move(target)},
                {"command", std::move(commandText)},
                {"reason", std::move(reason)},
                {"impact", std::move(impact)}};
}

// A valid restart object followed by blanks up to exactly `size` bytes.
QByteArray restartOfSize(qsizetype size)
{
    const QByteArray bytes = text(restart(kUnit, "x"));
    return bytes + QByteArray(size - bytes.size(), ' ');
}

TEST(AIActionProposalInput, RestartArguments)
{
    const auto input = AIActionProposalInput::fromRestartArguments(text(restart(kUnit, "  keeps its blanks\n")));
    EXPECT_EQ(input.action, AIAction::restartSystemdService);
    EXPECT_EQ(input.target.kind(), AIAssetKind::systemdUnit);
    EXPECT_EQ(input.target.stableID(), QStringLiteral("linux:host-1:nginx.service"));
    EXPECT_EQ(input.reason, QStringLiteral("  keeps its blanks\n"));
    EXPECT_FALSE(input.command || input.commandImpact);

    Json docker = restart(Json{{"kind", "dockerContainer"}, {"stableID", "linux:host-1:abc"}});
    docker["action"] = "restart_docker_container";
    EXPECT_EQ(AIActionProposalInput::fromRestartArguments(text(docker)).action, AIAction::restartDockerContainer);

    // The 4096-byte bound holds on the bytes as sent.
    ASSERT_EQ(restartOfSize(4097).size(), 4097);
    struct Case {
        const char* what;
        QByteArray arguments;
        Outcome expected;
    };
    Json withCommand = restart();
    withCommand["command"] = "uname -a";
    Json executeAction = restart();
    executeAction["action"] = "execute_ssh_command";
    Json numberAction = restart();
    numberAction["action"] = 1;
    Json missingReason = restart();
    missingReason.erase("reason");
    Json blankAndBadTarget = restart(Json{{"kind", "systemdUnit"}}, " \n\t ");
    const std::vector<Case> cases{
        {"4096 bytes", restartOfSize(4096), Outcome::accepted},
        {"4097 bytes", restartOfSize(4097), Outcome::invalidSelection},
        {"4097 bytes of malformed JSON refused before parsing", QByteArray(4097, '{'), Outcome::invalidSelection},
        {"malformed JSON", QByteArray("{\"action\":"), Outcome::decodingError},
        {"duplicate key", QByteArray(R"({"action":"restart_systemd_service","action":"restart_docker_container",)"
                                     R"("target":{"kind":"systemdUnit","stableID":"u"},"reason":"r"})"),
         Outcome::decodingError},
        {"array", QByteArray("[]"), Outcome::invalidSelection},
        {"extra command key", text(withCommand), Outcome::invalidSelection},
        {"missing reason", text(missingReason), Outcome::invalidSelection},
        {"execute_ssh_command action", text(executeAction), Outcome::invalidSelection},
        {"action not a string", text(numberAction), Outcome::invalidSelection},
        {"reason 1024 bytes", text(restart(kUnit, std::string(1024, 'r'))), Outcome::accepted},
        {"reason 1025 bytes", text(restart(kUnit, std::string(1025, 'r'))), Outcome::invalidSelection},
        {"blank reason before a bad target", text(blankAndBadTarget), Outcome::invalidSelection},
        {"target with an extra key", text(restart(Json{{"kind", "systemdUnit"}, {"stableID", "u"}, {"x", 1}})),
         Outcome::decodingError},
        {"target with a blank identifier", text(restart(Json{{"kind", "systemdUnit"}, {"stableID", "  "}})),
         Outcome::decodingError},
        {"target as a string", text(restart(Json("linux:host-1:nginx.service"))), Outcome::decodingError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(outcomeOf([&] { AIActionProposalInput::fromRestartArguments(c.arguments); }), c.expected);
    }
}

TEST(AIActionProposalInput, ReasonLimitCountsUtf8Bytes)
{
    std::string chinese;
    for (int i = 0; i < 341; ++i)
        chinese += "\xe5\xbf\x85"; // 必, three bytes
    EXPECT_EQ(outcomeOf([&] { AIActionProposalInput::fromRestartArguments(text(restart(kUnit, chinese))); }),
              Outcome::accepted);
    chinese += "\xe5\xbf\x85";
    EXPECT_EQ(outcomeOf([&] { AIActionProposalInput::fromRestartArguments(text(restart(kUnit, chinese))); }),
              Outcome::invalidSelection);
    // Escapes in the JSON do not count; the text does.
    EXPECT_EQ(outcomeOf([&] { AIActionProposalInput::fromCommandArguments(text(command("df -h", chinese))); }),
              Outcome::invalidSelection);
}

TEST(AIActionProposalInput, CommandArguments)
{
    const auto input =
        AIActionProposalInput::fromCommandArguments(text(command(" systemctl status nginx\n", "why", "what")));
    EXPECT_EQ(input.action, AIAction::executeSSHCommand);
    EXPECT_EQ(input.target.kind(), AIAssetKind::linuxHost);
    EXPECT_EQ(input.command, QStringLiteral(" systemctl status nginx\n"));
    EXPECT_EQ(input.commandImpact, QStringLiteral("what"));
    EXPECT_EQ(input.reason, QStringLiteral("why"));

    Json withoutImpact = command();
    withoutImpact.erase("impact");
    Json withAction = command();
    withAction["action"] = "execute_ssh_command";
    Json numericCommand = command();
    numericCommand["command"] = 5;
    struct Case {
        const char* what;
        Json arguments;
        Outcome expected;
    };
    const std::vector<Case> cases{
        {"without impact", withoutImpact, Outcome::invalidSelection},
        {"with an action key", withAction, Outcome::invalidSelection},
        {"command not a string", numericCommand, Outcome::invalidSelection},
        {"blank impact", command("df -h", "why", "\n "), Outcome::invalidSelection},
        {"impact 1025 bytes", command("df -h", "why", std::string(1025, 'i')), Outcome::invalidSelection},
        {"unit target, after the command check", command("df -h", "why", "what", kUnit), Outcome::invalidSelection},
        {"docker target", command("df -h", "why", "what", Json{{"kind", "dockerContainer"}, {"stableID", "c"}}),
         Outcome::invalidSelection},
        {"bad target", command("df -h", "why", "what", Json{{"kind", "router"}, {"stableID", "r"}}),
         Outcome::decodingError},
        {"bad command before a bad target", command("", "why", "what", Json{{"kind", "router"}}),
         Outcome::invalidSelection},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(outcomeOf([&] { AIActionProposalInput::fromCommandArguments(text(c.arguments)); }), c.expected);
    }
}

TEST(AIActionProposalInput, CommandText)
{
    struct Case {
        const char* what;
        QString command;
        bool accepted;
    };
    const std::vector<Case> cases{
        {"2048 bytes", QString(2048, u'a'), true},
        {"2049 bytes", QString(2049, u'a'), false},
        {"2048 bytes with a three-byte character", QString(2045, u'a') + QChar(0x5FC5), true},
        {"2049 bytes with a three-byte character", QString(2046, u'a') + QChar(0x5FC5), false},
        {"blank", QStringLiteral(" \n\t"), false},
        {"empty", QString(), false},
        {"line feeds and tabs", QStringLiteral("cd /tmp &&\n\tls -la"), true},
        {"carriage return", QStringLiteral("ls\r\n"), false},
        {"escape", QStringLiteral("echo \x1b[2J"), false},
        {"zero-width joiner", QStringLiteral("ls a\u200db"), false},
        {"password assignment", QStringLiteral("mysql --password=hunter2"), false},
        {"token after a colon", QStringLiteral("curl -H 'token: abcdef123456'"), false},
        {"bearer token", QStringLiteral("curl -H 'Authorization: Bearer abcdefghijklmnop'"), false},
        {"private key block",
         QStringLiteral("echo '-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaA==\n-----END OPENSSH PRIVATE KEY-----'"),
         false},
        {"provider key", QStringLiteral("export OPENAI=sk-abcdefghijklmnopqrstuvwx"), false},
        {"ordinary command", QStringLiteral("journalctl -u nginx --since '1 hour ago' | tail -n 50"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(outcomeOf([&] { AIActionProposalInput::validateCommandText(c.command); }),
                  c.accepted ? Outcome::accepted : Outcome::invalidSelection);
    }
}

} // namespace
} // namespace tw
