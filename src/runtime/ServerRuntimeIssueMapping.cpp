/*
 * Turns a caught failure into the masked issue a server shows. A failure goes first through the
 * caller's families, then the URL-loading mapping, then the general issue, and the first match
 * ends the search. The issues built here all pass through makeRuntimeIssue, which masks message
 * and detail; an issue from a family is returned exactly as the family made it.
 */
#include "runtime/ServerRuntimeIssueMapping.h"

#include "foundation/AppLanguage.h"
#include "foundation/SecretRedaction.h"

#include <re2/re2.h>

#include <string>

namespace tw {

QString maskedRuntimeText(const QString& text)
{
    // The project's one set of redaction rules hides the values; what is
    // left here only writes a hidden password, token, secret or
    // authorization value the way a status shows it, "name=[REDACTED]"
    // ("Password: x" becomes "Password=[REDACTED]"). A scheme word stays
    // ("Authorization: Bearer [REDACTED]"), and so do quoted values' quotes.
    // RE2, linear in the text's length like the table itself.
    static const RE2 hiddenAssignment("(?i)(password|passwd|token|secret|authorization)\\s*[:=]\\s*\\[REDACTED\\]");
    const QString masked = redactSecretValues(text);
    // Without the marker the pattern below cannot match, so ordinary text skips the conversion to
    // UTF-8 and back.
    if (!masked.contains(QLatin1String("[REDACTED]")))
        return masked;
    std::string bytes = masked.toStdString();
    // The count of replacements tells whether anything was rewritten. The captured name keeps its
    // letter case: "token : [REDACTED]" becomes "token=[REDACTED]", while "TOKEN:[REDACTED]"
    // becomes "TOKEN=[REDACTED]".
    if (RE2::GlobalReplace(&bytes, hiddenAssignment, "\\1=[REDACTED]") == 0)
        return masked;
    return QString::fromStdString(bytes);
}

ServerRuntimeIssue makeRuntimeIssue(ServerRuntimeIssueKind kind, ServerRuntimeRecovery recovery,
                                    const QString& message, const std::optional<QString>& detail)
{
    ServerRuntimeIssue issue;
    issue.kind = kind;
    issue.recovery = recovery;
    issue.message = maskedRuntimeText(message);
    // An absent detail stays absent, and a present but empty one stays present.
    if (detail)
        issue.technicalDetail = maskedRuntimeText(*detail);
    return issue;
}

ServerRuntimeIssue generalRuntimeIssue(const QString& ownMessage)
{
    ServerRuntimeIssue issue =
        makeRuntimeIssue(ServerRuntimeIssueKind::failed, ServerRuntimeRecovery::retry, ownMessage);
    // Tested after masking and on a trimmed copy: a message of spaces alone gets the fallback,
    // while any other message keeps its surrounding spaces.
    if (issue.message.trimmed().isEmpty())
        issue.message = localized("读取服务器数据失败。");
    return issue;
}

ServerRuntimeIssue urlLoadingRuntimeIssue(const URLLoadingError& error)
{
    using E = QNetworkReply::NetworkError;
    switch (error.code()) {
    case E::ConnectionRefusedError:
    case E::RemoteHostClosedError:
    case E::HostNotFoundError:
    case E::TimeoutError:
    case E::TemporaryNetworkFailureError:
    case E::NetworkSessionFailedError:
    case E::BackgroundRequestNotAllowedError:
    case E::ProxyConnectionRefusedError:
    case E::ProxyConnectionClosedError:
    case E::ProxyNotFoundError:
    case E::ProxyTimeoutError:
        return makeRuntimeIssue(ServerRuntimeIssueKind::offline, ServerRuntimeRecovery::retry,
                                localized("网络连接不可用，请检查服务器地址和网络。"), error.userMessage());
    case E::SslHandshakeFailedError:
        return makeRuntimeIssue(ServerRuntimeIssueKind::tlsFailed, ServerRuntimeRecovery::reviewTLS,
                                localized("TLS 安全连接失败，请检查服务器证书。"), error.userMessage());
    // Errors outside the two groups above land here, for instance ContentNotFoundError, where a
    // server did answer and `offline` would mislead.
    default:
        return makeRuntimeIssue(ServerRuntimeIssueKind::failed, ServerRuntimeRecovery::retry,
                                localized("网络请求失败。"), error.userMessage());
    }
}

ServerRuntimeIssue serverRuntimeIssue(const std::exception& failure, const std::vector<RuntimeIssueFamily>& families)
{
    // A family also sees a URLLoadingError before the mapping below does, so it can give that
    // error a more specific issue.
    for (const RuntimeIssueFamily& family : families)
        if (std::optional<ServerRuntimeIssue> issue = family(failure))
            return *issue;
    if (const auto* loading = dynamic_cast<const URLLoadingError*>(&failure))
        return urlLoadingRuntimeIssue(*loading);
    return generalRuntimeIssue(userMessageOf(failure));
}

ServerRuntimeIssue serverRuntimeIssue(const std::exception_ptr& failure,
                                      const std::vector<RuntimeIssueFamily>& families)
{
    // Rethrowing is the way to reach the object behind an exception_ptr. The pointer must hold an
    // exception; a null one is outside what rethrow_exception accepts.
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return serverRuntimeIssue(error, families);
    } catch (...) {
        // There is no text to read from such an object; the empty message makes
        // generalRuntimeIssue use its fallback.
        return generalRuntimeIssue(QString());
    }
}

} // namespace tw
