#include "ai/llm/LLMError.h"

#include "ai/llm/LLMLanguageBundle.h"
#include "foundation/AppLanguage.h"
#include "foundation/SecretRedaction.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextBoundaryFinder>

#include <algorithm>

namespace tw {

std::optional<int> LLMError::statusCode() const
{
    if (kind_ == Kind::http)
        return status_;
    return std::nullopt;
}

QString LLMError::errorDescription() const
{
    if (kind_ == Kind::http && !providerMessage_.isEmpty())
        return llmLocalized(TW_TEXT("%@ 服务说明：%@"), {statusDescription(), providerMessage_});
    return statusDescription();
}

QString LLMError::statusDescription() const
{
    switch (kind_) {
    case Kind::http:
        switch (status_) {
        case 401:
        case 403:
            return llmLocalized(TW_TEXT("模型服务拒绝了认证。请检查 API Key；使用 Tarnwick 官方模型时请重新登录账号。"));
        case 402:
            return llmLocalized(TW_TEXT("模型服务的额度或余额不足，请充值后重试，或改用自己的 API Key。"));
        case 429:
            return llmLocalized(TW_TEXT("请求过于频繁，请稍等片刻再试。"));
        case 503:
            return llmLocalized(TW_TEXT("AI 服务暂时不可用（使用 Tarnwick 官方 AI 时可能是官方服务暂停维护），请稍后重试，或先改用自己的 API Key。"));
        default:
            return llmLocalized(TW_TEXT("模型服务返回 HTTP %lld。请检查 API Key、模型和服务状态。"),
                                {static_cast<long long>(status_)});
        }
    case Kind::invalidConnection:
        return llmLocalized(TW_TEXT("连接设置无效，请检查 HTTPS 地址、模型和参数。"));
    case Kind::invalidKey:
        return llmLocalized(TW_TEXT("API Key 不能为空或包含控制字符。"));
    case Kind::invalidResponse:
        return llmLocalized(TW_TEXT("服务返回了无法解析的响应。"));
    case Kind::oversizedResponse:
        return llmLocalized(TW_TEXT("服务响应超过了安全大小限制。"));
    case Kind::unexpectedEOF:
        return llmLocalized(TW_TEXT("连接提前结束，回复未完成。"));
    case Kind::providerError:
        return llmLocalized(TW_TEXT("模型服务报告错误，请检查连接设置或稍后重试。"));
    case Kind::unsupportedTools:
        return llmLocalized(TW_TEXT("当前 API 直连不执行工具调用。"));
    case Kind::incomplete:
        return llmLocalized(TW_TEXT("模型回复未完整结束，已保留收到的内容。"));
    case Kind::redirectRejected:
        return llmLocalized(TW_TEXT("已阻止 API 请求重定向，请直接填写最终 HTTPS 地址。"));
    case Kind::network:
        return llmLocalized(TW_TEXT("无法连接模型服务，请检查网络和连接设置。"));
    }
    return {};
}

namespace {

QString messageIn(const QJsonValue& value, int depth = 0)
{
    if (depth > 3)
        return {};
    if (value.isArray()) {
        const QJsonArray array = value.toArray();
        return array.isEmpty() ? QString() : messageIn(array.first(), depth + 1);
    }
    if (!value.isObject())
        return {};
    const QJsonObject object = value.toObject();
    const QJsonValue error = object.value(QLatin1String("error"));
    if (error.isString())
        return error.toString();
    if (error.isObject()) {
        const QJsonObject inner = error.toObject();
        if (inner.value(QLatin1String("message")).isString())
            return inner.value(QLatin1String("message")).toString();
        // Some services nest once more.
        if (const QString nested = messageIn(inner.value(QLatin1String("error")), depth + 1); !nested.isEmpty())
            return nested;
    }
    for (const char* name : {"message", "detail", "error_msg", "msg"})
        if (object.value(QLatin1String(name)).isString())
            return object.value(QLatin1String(name)).toString();
    return {};
}

// Characters that would hide or reorder what is shown: controls, format
// characters (direction marks and embeddings, zero-width characters) and
// the line and paragraph separators.
bool hidesText(char32_t c)
{
    switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
    case QChar::Other_Surrogate:
    case QChar::Other_NotAssigned:
        return true;
    default:
        return false;
    }
}

} // namespace

QString providerErrorMessage(const QByteArray& body, const QString& apiKey)
{
    QJsonParseError parsed;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parsed);
    if (parsed.error != QJsonParseError::NoError)
        return {};
    const QString raw = messageIn(document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object()));
    // Every character that would hide or move text becomes a space, white
    // space folds into one.
    QString shown;
    shown.reserve(raw.size());
    bool space = false;
    for (char32_t c : raw.toUcs4()) {
        if (hidesText(c) || QChar::isSpace(c)) {
            space = !shown.isEmpty();
            continue;
        }
        if (space)
            shown += u' ';
        space = false;
        shown += QString::fromUcs4(&c, 1);
    }
    if (apiKey.size() >= 4)
        shown.replace(apiKey, redactionMarker());
    shown = redactSecretValues(shown).trimmed();
    if (shown.size() > providerMessageLimit) {
        // Cut at a character boundary and say that more followed.
        QTextBoundaryFinder boundaries(QTextBoundaryFinder::Grapheme, shown);
        boundaries.setPosition(providerMessageLimit - 1);
        if (!boundaries.isAtBoundary())
            boundaries.toPreviousBoundary();
        shown = shown.left(std::max<qsizetype>(0, boundaries.position())) + QStringLiteral("…");
    }
    return shown;
}

std::exception_ptr normalizeLLMError(std::exception_ptr failure)
{
    if (!failure)
        return failure;
    try {
        std::rethrow_exception(failure);
    } catch (const CancellationError&) {
        return failure;
    } catch (const LLMError&) {
        return failure;
    } catch (...) {
        return std::make_exception_ptr(LLMError::network());
    }
}

} // namespace tw
