#pragma once

#include "ai/conversations/AIOpsConversationRecords.h"
#include "ai/models/AIModelConfiguration.h"
#include "ai/scope/AIDeviceCatalogEntry.h"

#include <QString>
#include <QUuid>

namespace tw::test {

inline AIModelConfiguration turnProfile(const QString& model = QStringLiteral("gpt-test"),
                                        const QString& endpoint = QStringLiteral("https://api.example.test/v1"))
{
    AIModelConfiguration profile;
    profile.id = QUuid::fromString(QStringLiteral("{6f1c2d3e-0000-4000-8000-000000000001}"));
    profile.provider = QStringLiteral("openai");
    profile.endpoint = *AIModelEndpoint::fromText(endpoint);
    profile.model = model;
    return profile;
}

inline AIModelConfiguration verified(AIModelConfiguration profile,
                                     AIModelToolCapability capability = AIModelToolCapability::supported)
{
    profile.toolVerification = AIModelToolVerification{capability, profile.fingerprint(), Date::now()};
    return profile;
}

inline AIDeviceCatalogEntry catalogEntry(AIAssetKind kind, const QString& id, const QString& fingerprint,
                                         std::optional<AIAssetID> parent = std::nullopt)
{
    return AIDeviceCatalogEntry{*AIAssetReference::make(kind, id, id),
                                QUuid::fromString(QStringLiteral("{6f1c2d3e-0000-4000-8000-0000000000aa}")),
                                QStringLiteral("server"),
                                fingerprint,
                                AIDeviceTransport::notConfigured,
                                std::move(parent)};
}

inline AIOpsConversationSession sessionWithReply(const QString& replyID, const QString& replyText)
{
    AIOpsConversationSession session = AIOpsConversationSession::makeEmpty(QUuid::createUuid());
    session.messages.push_back(LLMMessage{QStringLiteral("Q1"), LLMRole::user, QStringLiteral("question"), {}});
    session.messages.push_back(LLMMessage{replyID, LLMRole::assistant, replyText, {}});
    return session;
}

} // namespace tw::test
