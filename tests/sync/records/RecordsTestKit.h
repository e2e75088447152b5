/*
 * Turns a call's outcome into a plain string and builds small records with fixed values, so that a
 * test can compare a whole failure or record in one line. The builders return fresh objects by
 * value, which a test may change freely. Their ids and dates are constants, so two runs produce
 * equal records.
 */
#pragma once

// What the records' tests share: the case a call fails with, and small
// fixtures (a server, a model profile, a conversation source).

#include "ai/models/AIModelConfiguration.h"
#include "ai/models/AIModelConnectionError.h"
#include "cloud/vault/VaultErrors.h"
#include "foundation/Uuid.h"
#include "sync/records/AICloudConversationSource.h"
#include "sync/records/AICloudExportError.h"
#include "sync/records/CloudSyncErrors.h"
#include "sync/records/CloudSyncServer.h"

#include <QString>

#include <optional>
#include <string>

namespace tw::test::records {

// The name of the error a call ended with ("invalidProjection",
// "oversized", "invalidConfiguration", ...), "" when it returned.
template <typename Call> std::string failureOf(Call&& call)
{
    // Handlers are tried from top to bottom, so the std::exception one has to stay last. Placed
    // earlier, it would take over the specific errors derived from it and return "other: ..." for
    // them.
    try {
        call();
    } catch (const AICloudExportError& error) {
        return error.caseName();
    } catch (const VaultError& error) {
        return error.caseName();
    } catch (const CloudSyncMappingError& error) {
        return error.what();
    } catch (const AIModelConnectionError& error) {
        // One case is told apart here; the other cases of this error all give the bare type name,
        // so a test cannot distinguish them by this string.
        return error.value() == AIModelConnectionError::Case::invalidConfiguration ? "invalidConfiguration"
                                                                                   : "AIModelConnectionError";
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
    return {};
}

// Both server builders use this id, so two of their records in one list count as the same server.
inline const QUuid serverID{QStringLiteral("3F2504E0-4F89-41D3-9A0C-0305E82C3301")};

inline CloudSyncServer linuxServer()
{
    CloudSyncServer server;
    server.id = serverID;
    server.kind = CloudSyncServer::Kind::linux;
    server.name = QStringLiteral("web-1");
    server.host = QStringLiteral("web-1.example");
    server.port = 22;
    server.username = QStringLiteral("ops");
    return server;
}

inline CloudSyncServer pveServer(std::optional<QString> tokenID)
{
    CloudSyncServer server;
    server.id = serverID;
    server.kind = CloudSyncServer::Kind::pve;
    server.name = QStringLiteral("cluster");
    server.host = QStringLiteral("pve.example");
    server.port = 8006;
    server.username = QStringLiteral("root");
    server.pveRealm = QStringLiteral("pam");
    server.pveTokenID = std::move(tokenID);
    return server;
}

inline const QUuid profileID{QStringLiteral("E4EAAAF2-D142-41FA-9E8E-5B1D3BBD6A00")};

inline AIModelConfiguration modelConfiguration(QString provider = QStringLiteral("custom"),
                                               QString endpoint = QStringLiteral("https://models.example/v1"))
{
    AIModelConfiguration configuration;
    configuration.id = profileID;
    configuration.provider = std::move(provider);
    // The parse result is dereferenced unchecked, so the endpoint passed in must be one that
    // fromText accepts.
    configuration.endpoint = *AIModelEndpoint::fromText(endpoint);
    configuration.model = QStringLiteral("model-large");
    configuration.name = QStringLiteral("My model");
    return configuration;
}

inline QString identity(const QString& text)
{
    return text;
}

inline QString uuidNumber(int n)
{
    // Pads n with zeros to twelve decimal digits: 7 gives 00000000-0000-4000-8000-000000000007. n
    // must not be negative.
    return QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0'));
}

inline AICloudMessageSource messageSource(QString id, LLMRole role, QString text = QStringLiteral("hello"),
                                          QString status = QStringLiteral("completed"))
{
    AICloudMessageSource source;
    source.message = LLMMessage{std::move(id), role, std::move(text), QStringLiteral("thinking")};
    source.status = std::move(status);
    return source;
}

// Sets no messages; a test that needs some adds them, for example from messageSource.
inline AICloudConversationSource conversationSource()
{
    AICloudConversationSource source;
    source.id = QStringLiteral("7A1C6B2E-8F3D-4C5A-9B0E-1D2F3A4B5C6D");
    source.title = QStringLiteral("Disk check");
    source.updatedAt = Date::fromUnixSeconds(1'740'816'930); // 2025-03-01T08:15:30Z
    return source;
}

} // namespace tw::test::records
