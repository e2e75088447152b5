/*
 * Turns a server's error answer into a PVEError, and an error into the sentence shown to the user.
 * forResponse picks a case from the HTTP status; a status without a case of its own gets the line
 * that serverExplanation builds from the reason phrase and the JSON body, and userMessage later
 * puts that line into its sentence. The two functions at the end look inside a stored exception,
 * so callers can test its case without a handler of their own.
 */
#include "pve/PVEError.h"

#include "foundation/AppLanguage.h"
#include "foundation/Json.h"
#include "foundation/JsonReading.h"
#include "foundation/SecretRedaction.h"

#include <QRegularExpression>

namespace tw {

namespace {

// In bytes: a body of exactly 65536 is still read, a larger one is left out before any parsing.
constexpr qsizetype maximumExplainedBody = 64 * 1024;

// One line: control characters and runs of white space become one space.
QString oneLine(const QString& text)
{
    // The whole run is one match, so "a\r\n\tb" becomes "a b". Static, so the pattern is built
    // once.
    static const QRegularExpression blanks(QStringLiteral("[\\s\\p{Cc}]+"));
    QString line = text;
    line.replace(blanks, QStringLiteral(" "));
    return line.trimmed();
}

QString jsonText(const Json& value)
{
    // Taken directly, since dump() would put quotes around the string and escape its contents.
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    // An empty text instead of the word "null"; serverExplanation skips it when it stands alone.
    if (value.is_null())
        return {};
    return QString::fromStdString(value.dump());
}

// The "message" and the "errors" of a JSON error body, in that order.
QStringList bodyParts(const QByteArray& body)
{
    if (body.isEmpty() || body.size() > maximumExplainedBody)
        return {};
    const std::optional<Json> parsed = json::parseIfValid(std::string_view(body.constData(), size_t(body.size())));
    if (!parsed || !parsed->is_object())
        return {};
    const Json& document = *parsed;
    QStringList parts;
    if (const auto message = document.find("message"); message != document.end())
        parts.append(jsonText(*message));
    if (const auto errors = document.find("errors"); errors != document.end()) {
        if (errors->is_object()) {
            // {"errors": {"memory": "too low"}} gives "memory: too low"; the text alone need not
            // say which parameter it is about.
            for (const auto& [name, text] : errors->items())
                parts.append(QString::fromStdString(name) + QStringLiteral(": ") + jsonText(text));
        } else {
            parts.append(jsonText(*errors));
        }
    }
    return parts;
}

} // namespace

PVEError PVEError::forResponse(int status, const QByteArray& reasonPhrase, const QByteArray& body)
{
    // The four named cases carry no text, so reason and body go unread for them. The status is not
    // checked for being an error: 200 would become an httpStatus error, so callers must sort out
    // successes first.
    switch (status) {
    case 401:
        return unauthorized();
    case 403:
        return permissionDenied();
    case 404:
        return hostNotFound();
    case 408:
        return timeout();
    default:
        return httpStatus(status, serverExplanation(reasonPhrase, body));
    }
}

QString PVEError::serverExplanation(const QByteArray& reasonPhrase, const QByteArray& body)
{
    QStringList parts;
    for (const QString& part : QStringList{QString::fromUtf8(reasonPhrase)} + bodyParts(body)) {
        QString line = oneLine(part);
        // "VM 100 not running." and "VM 100 not running" say one thing.
        while (line.endsWith(u'.') || line.endsWith(u';'))
            line.chop(1);
        if (line.isEmpty())
            continue;
        bool repeated = false;
        // Containment counts as repetition, ignoring case. After "not running", the part "VM 100
        // not running" takes over the shorter one's place; in the other order the shorter one is
        // dropped.
        for (QString& kept : parts) {
            if (kept.contains(line, Qt::CaseInsensitive)) {
                repeated = true;
                break;
            }
            if (line.contains(kept, Qt::CaseInsensitive)) {
                kept = line;
                repeated = true;
                break;
            }
        }
        if (!repeated)
            parts.append(line);
    }
    // Masking comes before the cut, because a secret cut in half might no longer be recognised.
    QString explanation = redactSecretValues(parts.join(QStringLiteral("; ")));
    // 299 characters plus the ellipsis make at most 300.
    if (explanation.size() > maximumExplanationLength)
        explanation = explanation.left(maximumExplanationLength - 1).trimmed() + QChar(0x2026);
    return explanation;
}

QString PVEError::userMessage() const
{
    // Without a default label, a compiler that checks enum switches can point out a case that has
    // no sentence.
    switch (case_) {
    case Case::connectionFailed:
    case Case::networkError:
        return text_;
    case Case::taskFailed:
        return localized("PVE 任务失败：%@", {text_});
    case Case::versionIncompatible:
        return localized("PVE 版本不兼容：%@", {text_});
    case Case::unauthorized:
        return localized("PVE 认证失败，请检查账号、密码或 Token。");
    case Case::permissionDenied:
        return localized("PVE 账号没有执行此操作的权限。");
    case Case::hostNotFound:
        return localized("PVE 服务器上找不到请求的资源，请检查地址和网络。");
    case Case::invalidResponse:
        return localized("PVE 返回了无法识别的响应。");
    case Case::sslCertificateInvalid:
        return localized("PVE TLS 证书校验失败。");
    case Case::timeout:
        return localized("PVE 请求超时，请稍后重试。");
    case Case::consoleRequiresPasswordAuthentication:
        return localized("PVE 官方控制台需要账号密码会话。请将此 PVE 连接改为账号密码认证后重试。");
    case Case::invalidConsoleURL:
        return localized("无法构建 PVE 控制台地址。请检查服务器地址、节点和实例信息。");
    case Case::httpStatus:
        // An empty explanation would otherwise leave the sentence ending in a colon.
        if (text_.isEmpty())
            return localized("PVE 服务器返回了错误（HTTP %lld）。", {static_cast<long long>(status_)});
        return localized("PVE 服务器返回了错误（HTTP %lld）：%@", {static_cast<long long>(status_), text_});
    }
    return {};
}

QString PVEConnectionValidationError::userMessage() const
{
    switch (case_) {
    case Case::credentialRebindingRequired:
        return localized("PVE 凭据尚未绑定此地址或连接设置已变化。请在认证设置中重新输入并绑定凭据；旧凭据仍保留在钥匙串。");
    case Case::targetChanged:
        return localized("PVE 目标、认证或连接设置已变化，请重新选择目标并重试。");
    case Case::responseTooLarge:
        return localized("PVE 响应超过本次读取大小限制，结果未作为完整数据使用。");
    case Case::certificateConfirmationRequired:
        return localized("请在 PVE 认证设置中核对并确认此地址的证书 SHA-256 指纹。");
    case Case::certificateChanged:
        return localized("PVE 证书指纹已变化，连接已阻止。请在认证设置中重新核验证书。");
    case Case::parsingFailed:
        return localized("PVE 返回的数据无法解析。");
    }
    return {};
}

bool isPVEError(const std::exception_ptr& failure, PVEError::Case value)
{
    // Rethrowing a null exception_ptr is undefined, so an absent failure is answered first.
    if (!failure)
        return false;
    try {
        // Rethrowing reveals the type behind the pointer; the handlers below catch it again at
        // once.
        std::rethrow_exception(failure);
    } catch (const PVEError& error) {
        return error.value() == value;
    } catch (...) {
        return false;
    }
}

bool isPVEValidationError(const std::exception_ptr& failure, PVEConnectionValidationError::Case value)
{
    if (!failure)
        return false;
    try {
        std::rethrow_exception(failure);
    } catch (const PVEConnectionValidationError& error) {
        return error.value() == value;
    } catch (...) {
        return false;
    }
}

} // namespace tw
