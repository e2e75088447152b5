#include "ai/actions/AIActionProposalInput.h"

#include "ai/actions/AICommandTextRefusal.h"
#include "ai/scope/AIDeviceScopeError.h"
#include "foundation/AppLanguage.h"
#include "foundation/Json.h"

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
    } catch (const AICommandTextRefusal& refusal) {
        // Still the input's invalidSelection, with its own reason.
        EXPECT_EQ(refusal.errorCase(), AIDeviceScopeError::Case::invalidSelection);
        return Outcome::invalidSelection;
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

// Every character of a proposed command shows on the approval card or the
// command is refused, and the refusal names the character and where it is.
TEST(AIActionProposalInput, ACommandIsRefusedForTheCharacterThatCannotBeShown)
{
    setAppLanguage(QStringLiteral("zh-Hans"));
    using Kind = UnicodeCharacterKind;
    const QString hostile = QStringLiteral("docker ps");
    struct Case {
        const char* what;
        QString command;
        // Unset: accepted.
        std::optional<Kind> kind;
        QString character;
        qsizetype line = 0;
        qsizetype column = 0;
    };
    const QString lone(QChar(0xD800));
    const std::vector<Case> cases{
        {"emoji presentation selector", hostile + QChar(0xFE0F) + QStringLiteral(" ; id"), Kind::defaultIgnorable,
         QStringLiteral("U+FE0F VARIATION SELECTOR-16"), 1, 10},
        {"supplementary variation selector", hostile + QString::fromUcs4(U"󠄀") + QStringLiteral(" ; id"),
         Kind::defaultIgnorable, QStringLiteral("U+E0100 VARIATION SELECTOR-17"), 1, 10},
        {"Khmer inherent vowel", hostile + QChar(0x17B4), Kind::defaultIgnorable,
         QStringLiteral("U+17B4 KHMER VOWEL INHERENT AQ"), 1, 10},
        {"Khmer inherent vowel AA", hostile + QChar(0x17B5), Kind::defaultIgnorable,
         QStringLiteral("U+17B5 KHMER VOWEL INHERENT AA"), 1, 10},
        {"Mongolian selector", hostile + QChar(0x180B) + QChar(0x180C) + QChar(0x180D), Kind::defaultIgnorable,
         QStringLiteral("U+180B MONGOLIAN FREE VARIATION SELECTOR ONE"), 1, 10},
        {"combining grapheme joiner", QStringLiteral("l") + QChar(0x034F) + QStringLiteral("s"),
         Kind::defaultIgnorable, QStringLiteral("U+034F COMBINING GRAPHEME JOINER"), 1, 2},
        {"Hangul filler", QStringLiteral("rm ") + QChar(0x3164), Kind::defaultIgnorable,
         QStringLiteral("U+3164 HANGUL FILLER"), 1, 4},
        {"Hangul choseong filler", QStringLiteral("rm ") + QChar(0x115F), Kind::defaultIgnorable,
         QStringLiteral("U+115F HANGUL CHOSEONG FILLER"), 1, 4},
        {"zero-width space on the second line", QStringLiteral("ls\nrm") + QChar(0x200B) + QStringLiteral(" x"),
         Kind::format, QStringLiteral("U+200B ZERO WIDTH SPACE"), 2, 3},
        {"soft hyphen", QStringLiteral("r") + QChar(0x00AD) + QStringLiteral("m"), Kind::format,
         QStringLiteral("U+00AD SOFT HYPHEN"), 1, 2},
        {"right-to-left override", QStringLiteral("echo ") + QChar(0x202E) + QStringLiteral("di ; "),
         Kind::bidiControl, QStringLiteral("U+202E RIGHT-TO-LEFT OVERRIDE"), 1, 6},
        {"first strong isolate", QStringLiteral("a") + QChar(0x2068), Kind::bidiControl,
         QStringLiteral("U+2068 FIRST STRONG ISOLATE"), 1, 2},
        {"carriage return", QStringLiteral("ls\r\n"), Kind::control, QStringLiteral("U+000D <control-000D>"), 1, 3},
        {"escape", QStringLiteral("echo \x1b[2J"), Kind::control, QStringLiteral("U+001B <control-001B>"), 1, 6},
        {"C1 control", QStringLiteral("echo ") + QChar(0x009B), Kind::control,
         QStringLiteral("U+009B <control-009B>"), 1, 6},
        {"private use", QStringLiteral("echo ") + QChar(0xE000), Kind::privateUse,
         QStringLiteral("U+E000 <private use area-E000>"), 1, 6},
        {"lone surrogate", QStringLiteral("echo ") + lone, Kind::surrogate,
         QStringLiteral("U+D800 <lead surrogate-D800>"), 1, 6},
        {"unassigned", QStringLiteral("echo ") + QChar(0x0378), Kind::unassigned,
         QStringLiteral("U+0378 <unassigned-0378>"), 1, 6},
        {"noncharacter", QStringLiteral("echo ") + QChar(0xFFFF), Kind::unassigned,
         QStringLiteral("U+FFFF <noncharacter-FFFF>"), 1, 6},
        // Shown as markers or warned about on the card: accepted here.
        {"no-break space", QStringLiteral("rm") + QChar(0x00A0) + QStringLiteral("-rf x"), std::nullopt, {}},
        {"ideographic space", QStringLiteral("ls") + QChar(0x3000) + QStringLiteral("/tmp"), std::nullopt, {}},
        {"braille blank", QStringLiteral("echo ") + QChar(0x2800), std::nullopt, {}},
        {"Cyrillic look-alike", QStringLiteral("git clone https://g") + QChar(0x0456) + QStringLiteral("thub.com/x"),
         std::nullopt, {}},
        {"Hebrew", QStringLiteral("echo ") + QChar(0x05E9) + QChar(0x05DC), std::nullopt, {}},
        {"emoji without selector", QStringLiteral("echo ") + QString::fromUcs4(U"😀"), std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            AIActionProposalInput::validateCommandText(c.command);
            EXPECT_FALSE(c.kind) << "accepted";
        } catch (const AICommandTextRefusal& refusal) {
            ASSERT_TRUE(c.kind) << refusal.userMessage().toStdString();
            EXPECT_EQ(refusal.reason(), AICommandTextRefusal::Reason::character);
            EXPECT_EQ(refusal.characterKind(), *c.kind);
            EXPECT_EQ(unicodeCharacterTitle(refusal.codePoint()), c.character);
            EXPECT_EQ(refusal.line(), c.line);
            EXPECT_EQ(refusal.column(), c.column);
            // The user is told which character and where; the device scope's
            // text would send them looking at the wrong thing.
            const QString message = refusal.userMessage();
            EXPECT_TRUE(message.contains(c.character)) << message.toStdString();
            EXPECT_TRUE(message.contains(QStringLiteral("第 %1 行第 %2 个字符").arg(c.line).arg(c.column)))
                << message.toStdString();
            EXPECT_NE(message, QStringLiteral("设备范围已失效或设备不可用，请重新选择并确认。"));
            // The model gets the same, and the saved result says it again.
            AIJSONValue::Object members = refusal.modelMembers();
            EXPECT_EQ(members.at(QStringLiteral("character")).asString(), c.character);
            members.emplace(QStringLiteral("error"), AIJSONValue::string(QString::fromLatin1(AICommandTextRefusal::errorCode)));
            const std::optional<AICommandTextRefusal> again =
                AICommandTextRefusal::fromPayload(AIJSONValue::object(members));
            ASSERT_TRUE(again);
            EXPECT_EQ(again->userMessage(), message);
        }
    }
    // Arguments with such a command fail the same way.
    try {
        AIActionProposalInput::fromCommandArguments(
            text(command(QString(hostile + QString(7, QChar(0xFE0F)) + QStringLiteral(" ; id")).toStdString())));
        ADD_FAILURE() << "accepted";
    } catch (const AICommandTextRefusal& refusal) {
        EXPECT_EQ(refusal.codePoint(), char32_t(0xFE0F));
    }
}

// A combining mark that stands on nothing of its own script draws as
// another character (U+0338 after a blank reads as "/"), and marks piled on
// one letter draw over the lines around it: both are refused where they
// stand. Marks on a letter of their own script pass, to be named on the
// card.
TEST(AIActionProposalInput, AMarkOutOfPlaceOrStackedTooHighIsRefusedWhereItStands)
{
    setAppLanguage(QStringLiteral("zh-Hans"));
    using Reason = AICommandTextRefusal::Reason;
    const auto stack = [](int marks) -> QString { return QStringLiteral("echo a") + QString(marks, QChar(0x0301)); };
    const struct {
        const char* what;
        QString command;
        std::optional<Reason> reason;
        char32_t character = 0;
        qsizetype line = 0;
        qsizetype column = 0;
    } cases[] = {
        {"long solidus after a blank", QStringLiteral("cat \u0338etc/ssh/sshd_config"), Reason::misplacedMark, 0x0338, 1,
         5},
        {"after a slash", QStringLiteral("cat /etc/\u0338x"), Reason::misplacedMark, 0x0338, 1, 10},
        {"vertical line after a blank", QStringLiteral("cat secrets.env \u20D2 wc"), Reason::misplacedMark, 0x20D2, 1,
         17},
        {"at a line's start", QStringLiteral("ls\n\u0332rm x"), Reason::misplacedMark, 0x0332, 2, 1},
        {"after a digit", QStringLiteral("sleep 1\u20E3"), Reason::misplacedMark, 0x20E3, 1, 8},
        {"Devanagari sign after a Latin letter", QStringLiteral("echo a\u093E"), Reason::misplacedMark, 0x093E, 1, 7},
        {"Thai tone mark after a blank", QStringLiteral("echo \u0E48x"), Reason::misplacedMark, 0x0E48, 1, 6},
        {"five marks on one letter", stack(5), Reason::stackedMarks, 0x0301, 1, 11},
        {"marks after marks after a blank", QStringLiteral("x \u0301\u0301"), Reason::misplacedMark, 0x0301, 1, 3},
        // Named on the card, not refused here.
        {"acute on a Latin letter", QStringLiteral("echo cafe\u0301"), std::nullopt},
        {"dot below on n", QStringLiteral("cat con\u0323fig"), std::nullopt},
        {"four marks on one letter", stack(4), std::nullopt},
        {"Devanagari vowel sign", QStringLiteral("echo \u0915\u093E"), std::nullopt},
        {"Thai vowel and tone marks", QStringLiteral("echo \u0E17\u0E35\u0E48"), std::nullopt},
        {"kana voiced mark", QStringLiteral("echo \u30AB\u3099"), std::nullopt},
        {"marks after a line feed count from the new line", QStringLiteral("a\u0301\nb\u0301"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            AIActionProposalInput::validateCommandText(c.command);
            EXPECT_FALSE(c.reason) << "accepted";
        } catch (const AICommandTextRefusal& refusal) {
            ASSERT_TRUE(c.reason) << refusal.userMessage().toStdString();
            EXPECT_EQ(refusal.reason(), *c.reason);
            EXPECT_EQ(refusal.codePoint(), c.character);
            EXPECT_EQ(refusal.line(), c.line);
            EXPECT_EQ(refusal.column(), c.column);
            const QString message = refusal.userMessage();
            EXPECT_TRUE(message.contains(unicodeCharacterTitle(c.character))) << message.toStdString();
            EXPECT_TRUE(message.contains(QStringLiteral("第 %1 行第 %2 个字符").arg(c.line).arg(c.column)))
                << message.toStdString();
            // Told to the model with the place, and read back from a saved
            // result as the same refusal.
            AIJSONValue::Object members = refusal.modelMembers();
            EXPECT_EQ(members.at(QStringLiteral("reason")).asString(),
                      QString::fromLatin1(*c.reason == Reason::misplacedMark ? "misplaced_combining_mark"
                                                                             : "stacked_combining_marks"));
            EXPECT_EQ(members.at(QStringLiteral("line")).asNumber(), double(c.line));
            members.emplace(QStringLiteral("error"),
                            AIJSONValue::string(QString::fromLatin1(AICommandTextRefusal::errorCode)));
            const std::optional<AICommandTextRefusal> again =
                AICommandTextRefusal::fromPayload(AIJSONValue::object(members));
            ASSERT_TRUE(again);
            EXPECT_EQ(again->reason(), *c.reason);
            EXPECT_EQ(again->userMessage(), message);
        }
    }
}

TEST(AIActionProposalInput, TheOtherRefusalsOfACommandSayWhy)
{
    setAppLanguage(QStringLiteral("zh-Hans"));
    const struct {
        const char* what;
        QString command;
        AICommandTextRefusal::Reason reason;
        const char* code;
        QString says;
    } cases[] = {
        {"blank", QStringLiteral(" \n"), AICommandTextRefusal::Reason::blank, "blank_command",
         QStringLiteral("命令为空")},
        {"too long", QString(2049, u'a'), AICommandTextRefusal::Reason::tooLong, "command_too_long",
         QStringLiteral("命令有 2049 字节，比审批卡能容纳的 2048 字节多 1 字节")},
        {"secret", QStringLiteral("mysql --password=hunter2"), AICommandTextRefusal::Reason::secretLike,
         "secret_in_command", QStringLiteral("像密码、令牌或私钥")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            AIActionProposalInput::validateCommandText(c.command);
            ADD_FAILURE() << "accepted";
        } catch (const AICommandTextRefusal& refusal) {
            EXPECT_EQ(refusal.reason(), c.reason);
            EXPECT_TRUE(refusal.userMessage().contains(c.says)) << refusal.userMessage().toStdString();
            EXPECT_EQ(refusal.modelMembers().at(QStringLiteral("reason")).asString(), QString::fromLatin1(c.code));
        }
    }
}

// A command far over the card arrives as arguments over their own limit:
// it is measured and refused with its length, while arguments that are
// long for another reason stay a plain refusal.
TEST(AIActionProposalInput, OversizedArgumentsOfALongCommandAreRefusedWithItsLength)
{
    setAppLanguage(QStringLiteral("zh-Hans"));
    const auto arguments = [](const QString& command, const QString& reason) {
        return QByteArray::fromStdString(Json{{"target", {{"kind", "linuxHost"}, {"stableID", "linux:web"}}},
                                              {"command", command.toStdString()},
                                              {"reason", reason.toStdString()},
                                              {"impact", "prints lines"}}
                                             .dump());
    };
    QString lines;
    for (int i = 0; i < 3000; ++i)
        lines += QStringLiteral("echo %1\n").arg(i);
    const qsizetype bytes = lines.toUtf8().size();
    const struct {
        const char* what;
        QByteArray arguments;
        std::optional<qsizetype> measured;
    } cases[] = {
        {"3,000 lines", arguments(lines, QStringLiteral("lists")), bytes},
        {"3,000 lines of two-byte letters", arguments(QString(1500, QChar(0x00E9)).repeated(3), QStringLiteral("x")),
         9000},
        {"a short command beside a long reason", arguments(QStringLiteral("uptime"), QString(5000, u'r')), std::nullopt},
        {"not JSON", QByteArray(5000, '{'), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_GT(c.arguments.size(), AIActionProposalInput::kMaximumArgumentBytes);
        try {
            (void)AIActionProposalInput::fromCommandArguments(c.arguments);
            ADD_FAILURE() << "accepted";
        } catch (const AICommandTextRefusal& refusal) {
            ASSERT_TRUE(c.measured) << "refused as a command text: " << refusal.userMessage().toStdString();
            EXPECT_EQ(refusal.reason(), AICommandTextRefusal::Reason::tooLong);
            EXPECT_EQ(refusal.bytes(), *c.measured);
            EXPECT_EQ(refusal.userMessage(),
                      QStringLiteral("命令有 %1 字节，比审批卡能容纳的 2048 字节多 %2 字节；提案已拒绝，未执行任何命令。")
                          .arg(*c.measured)
                          .arg(*c.measured - 2048));
            EXPECT_TRUE(refusal.modelMembers().at(QStringLiteral("detail")).asString()->contains(
                QStringLiteral("%1 more than the 2048 bytes").arg(*c.measured - 2048)));
        } catch (const AIDeviceScopeError& error) {
            EXPECT_FALSE(c.measured) << "not measured";
            EXPECT_EQ(error.errorCase(), AIDeviceScopeError::Case::invalidSelection);
        }
    }
}

} // namespace
} // namespace tw
