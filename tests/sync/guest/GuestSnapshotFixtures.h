/*
 * Builds the fixture data that guest snapshot tests feed to the code under test: JSON for model
 * profiles, servers and RDP connections, and two kinds of conversation history. The JSON builders
 * take their identifiers from the caller, while the conversation builders derive theirs from a
 * small number through guestUuid, so the same number gives the same ids in each run. GuestFolder
 * encodes conversations to disk with the program's own encoders and hands out an input that points
 * at those files. A file exists there only after a write call, so a test chooses which histories
 * are present.
 */
#pragma once

// Small builders of the guest data the snapshot reads: settings values in
// the stores' own JSON forms and history files in a private folder.

#include "ai/conversations/AIConversationLegacyFile.h"
#include "ai/conversations/AIOpsConversationRecords.h"
#include "ai/conversations/AIOpsConversationRepository.h"
#include "foundation/Json.h"
#include "foundation/Uuid.h"
#include "inventory/ManagedRDPConnection.h"
#include "sync/guest/DesktopCloudRepositoryAdapter.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <QUuid>

#include <stdexcept>
#include <vector>

namespace tw::test {

// Pads n in decimal to twelve digits, so 12 ends in 000000000012. The digits are read as hex, but
// distinct n still give distinct ids. n must not be negative, since a minus sign would make the
// text unparsable and the id null.
inline QUuid guestUuid(int n)
{
    return QUuid(QStringLiteral("0000000a-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0')));
}

// The lower-case text the records carry.
inline std::string lowerText(const QUuid& id)
{
    return id.toString(QUuid::WithoutBraces).toLower().toStdString();
}

inline QByteArray modelJson(const QUuid& id, const QString& provider = QStringLiteral("openai"),
                            const QString& endpoint = QStringLiteral("https://api.openai.com/v1"))
{
    Json object = {{"id", uuidText(id).toStdString()},
                   {"provider", provider.toStdString()},
                   {"endpoint", endpoint.toStdString()},
                   {"model", "gpt-4o"},
                   {"name", "办公室模型"}};
    return QByteArray::fromStdString(object.dump());
}

// Each profile is parsed first, so it is nested as an object and not as a quoted string. No
// profile is marked active, and version can be changed to build a document of another version.
inline QByteArray profilesDocument(const std::vector<QByteArray>& profiles, int version = 2)
{
    Json list = Json::array();
    for (const QByteArray& profile : profiles)
        list.push_back(json::parse(profile));
    return QByteArray::fromStdString(Json{{"version", version}, {"profiles", list}, {"activeID", nullptr}}.dump());
}

// kind is written as given, so a test can pass one the reader does not know. port is 64 bits wide
// so that values outside the port range, such as 70000, reach the JSON unchanged.
inline Json serverJson(const QUuid& id, const QString& kind, const QString& name = QStringLiteral("web-1"),
                       const QString& host = QStringLiteral("10.0.0.5"), qint64 port = 22)
{
    return {{"id", uuidText(id).toStdString()}, {"name", name.toStdString()},   {"kind", kind.toStdString()},
            {"host", host.toStdString()},       {"port", port},                 {"username", "ops"},
            {"allowInsecureTLS", false}};
}

// Goes through the program's encoder, so fields not set here appear with whatever defaults the
// struct has.
inline Json rdpJson(const QUuid& id)
{
    ManagedRDPConnection connection;
    connection.id = id;
    connection.displayName = QStringLiteral("桌面");
    connection.host = QStringLiteral("10.0.0.9");
    connection.username = QStringLiteral("admin");
    return json::encode(connection);
}

inline QByteArray arrayBytes(const std::vector<Json>& elements)
{
    Json list = Json::array();
    for (const Json& element : elements)
        list.push_back(element);
    return QByteArray::fromStdString(list.dump());
}

inline LLMMessage guestMessage(const QUuid& id, LLMRole role, const QString& text)
{
    return LLMMessage{.id = uuidText(id), .role = role, .text = text, .reasoning = QStringLiteral("thinking")};
}

// An assistant conversation with one prompt and one reply, no metadata.
inline AIOpsConversationSession opsConversation(int n)
{
    AIOpsConversationSession session = AIOpsConversationSession::makeEmpty(guestUuid(n));
    session.title = QStringLiteral("检查磁盘 %1").arg(n);
    session.updatedAt = Date::fromUnixSeconds(1767000000);
    // Message ids are spaced by two per conversation: n = 1 takes 10002 and 10003, n = 2 takes
    // 10004 and 10005. They stay clear of the legacy range, which starts at 20000, while n is
    // below 5000.
    session.messages = {guestMessage(guestUuid(10000 + 2 * n), LLMRole::user, QStringLiteral("df -h?")),
                        guestMessage(guestUuid(10001 + 2 * n), LLMRole::assistant, QStringLiteral("磁盘正常"))};
    return session;
}

// Shares its conversation id with opsConversation of the same n, as both use guestUuid(n); only
// the message ids differ.
inline AIConversationSession legacyConversation(int n)
{
    AIConversationSession session;
    session.id = guestUuid(n);
    session.title = QStringLiteral("旧对话 %1").arg(n);
    session.createdAt = Date::fromUnixSeconds(1700000000);
    session.updatedAt = Date::fromUnixSeconds(1700000100);
    session.messages = {guestMessage(guestUuid(20000 + 2 * n), LLMRole::user, QStringLiteral("uptime")),
                        guestMessage(guestUuid(20001 + 2 * n), LLMRole::assistant, QStringLiteral("up 3 days"))};
    return session;
}

// A private folder holding the two history files where the program keeps
// them ("ai-operations-v2/history.json", "ai-conversations-v1.json").
class GuestFolder {
public:
    GuestFolder()
    {
        // The subfolder must exist before any write, because QFile creates the file but not its
        // parent folder.
        if (!folder_.isValid() || !QDir(folder_.path()).mkpath(QStringLiteral("ai-operations-v2")))
            throw std::runtime_error("no scratch folder");
    }
    QString operationsPath() const { return folder_.filePath(QStringLiteral("ai-operations-v2/history.json")); }
    QString legacyPath() const { return folder_.filePath(QStringLiteral("ai-conversations-v1.json")); }
    QString path(const QString& name) const { return folder_.filePath(name); }

    // Replaces earlier content. The file is closed when the function returns, so a reader can open
    // it straight away.
    static void write(const QString& path, const QByteArray& bytes)
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
            throw std::runtime_error("cannot write the fixture");
    }
    void writeOperations(const std::vector<AIOpsConversationSession>& sessions) const
    {
        write(operationsPath(), AIOpsConversationRepository::encodeHistory(sessions));
    }
    void writeLegacy(const std::vector<AIConversationSession>& sessions) const
    {
        write(legacyPath(), FileAIConversationPersistence::encode(sessions));
    }

    // An input over this folder's files, nothing in the settings.
    DesktopCloudRepositoryAdapter::Input input() const
    {
        // The paths are set even when nothing was written to them.
        DesktopCloudRepositoryAdapter::Input input;
        input.operations = operationsPath();
        input.legacy = legacyPath();
        return input;
    }

private:
    // Deletes the folder and its files on destruction, so the GuestFolder must outlive every use
    // of its paths.
    QTemporaryDir folder_;
};

} // namespace tw::test
