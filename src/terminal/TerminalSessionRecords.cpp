#include "terminal/TerminalSessionRecords.h"

namespace tw {

namespace {

constexpr json::EnumTable<TerminalSessionState, 7> kStates{{
    {TerminalSessionState::connecting, "connecting"},
    {TerminalSessionState::connected, "connected"},
    {TerminalSessionState::running, "running"},
    {TerminalSessionState::waiting, "waiting"},
    {TerminalSessionState::disconnected, "disconnected"},
    {TerminalSessionState::failed, "failed"},
    {TerminalSessionState::completed, "completed"},
}};

constexpr json::EnumTable<SessionAttentionState, 4> kAttention{{
    {SessionAttentionState::normal, "normal"},
    {SessionAttentionState::needsAttention, "needsAttention"},
    {SessionAttentionState::waitingForInput, "waitingForInput"},
    {SessionAttentionState::completed, "completed"},
}};

constexpr const auto& kKinds = json::Codec<TerminalSessionKind>::cases;

} // namespace

QString rawValue(TerminalSessionKind kind) { return json::enumText(kKinds, kind); }
std::optional<TerminalSessionKind> terminalSessionKindFromRawValue(const QString& text) { return json::enumFromText(kKinds, text); }

QString rawValue(TerminalSessionState state) { return json::enumText(kStates, state); }
std::optional<TerminalSessionState> terminalSessionStateFromRawValue(const QString& text) { return json::enumFromText(kStates, text); }

bool isLive(TerminalSessionState state)
{
    return state == TerminalSessionState::connected || state == TerminalSessionState::running
           || state == TerminalSessionState::waiting;
}

QString rawValue(SessionAttentionState state) { return json::enumText(kAttention, state); }
std::optional<SessionAttentionState> sessionAttentionStateFromRawValue(const QString& text)
{
    return json::enumFromText(kAttention, text);
}

QString RecentTerminalConnection::id() const
{
    return uuidText(serverID) + QLatin1Char(':') + nodeName.value_or(QStringLiteral("ssh")) + QLatin1Char(':')
           + rawValue(kind);
}

} // namespace tw
