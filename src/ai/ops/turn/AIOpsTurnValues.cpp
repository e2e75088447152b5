#include "ai/ops/turn/AIOpsTurnValues.h"

#include "foundation/AppLanguage.h"
#include "foundation/Json.h"

namespace tw {


using json::typeName;

namespace {

qint64 requiredCount(const Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end())
        throw DecodingError(key, "missing");
    if (!it->is_number_integer())
        throw DecodingError(key, "expected an integer, found " + typeName(*it));
    return it->get<qint64>();
}

std::optional<qint64> optionalCount(const Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end())
        return std::nullopt;
    if (!it->is_number_integer())
        throw DecodingError(key, "expected an integer, found " + typeName(*it));
    return it->get<qint64>();
}

} // namespace

QString rawValue(AIOpsTurnOutcome::Status status)
{
    switch (status) {
    case AIOpsTurnOutcome::Status::completed:
        return QStringLiteral("completed");
    case AIOpsTurnOutcome::Status::partial:
        return QStringLiteral("partial");
    case AIOpsTurnOutcome::Status::cancelled:
        return QStringLiteral("cancelled");
    case AIOpsTurnOutcome::Status::failed:
        return QStringLiteral("failed");
    }
    return {};
}

std::optional<AIOpsTurnOutcome::Status> turnStatusFromRawValue(QStringView raw)
{
    for (auto status : {AIOpsTurnOutcome::Status::completed, AIOpsTurnOutcome::Status::partial,
                        AIOpsTurnOutcome::Status::cancelled, AIOpsTurnOutcome::Status::failed})
        if (rawValue(status) == raw)
            return status;
    return std::nullopt;
}

AIJSONValue AIOpsTurnOutcome::jsonObject() const
{
    AIJSONValue::Object object{
        {QStringLiteral("status"), AIJSONValue::string(rawValue(status))},
        {QStringLiteral("checkedCount"), AIJSONValue::number(double(checkedCount))},
        {QStringLiteral("failedCount"), AIJSONValue::number(double(failedCount))},
        {QStringLiteral("unreadCount"), AIJSONValue::number(double(unreadCount))},
    };
    if (reason)
        object[QStringLiteral("reason")] = AIJSONValue::string(*reason);
    if (checkedDeviceCount)
        object[QStringLiteral("checkedDeviceCount")] = AIJSONValue::number(double(*checkedDeviceCount));
    if (failedDeviceCount)
        object[QStringLiteral("failedDeviceCount")] = AIJSONValue::number(double(*failedDeviceCount));
    if (unreadDeviceCount)
        object[QStringLiteral("unreadDeviceCount")] = AIJSONValue::number(double(*unreadDeviceCount));
    return AIJSONValue::object(std::move(object));
}

QByteArray AIOpsTurnOutcome::encodedJSON() const
{
    return json::canonicalSerialize(jsonObject().toJson());
}

AIOpsTurnOutcome AIOpsTurnOutcome::decode(const QByteArray& bytes)
{
    const Json object = json::parseStrict(bytes);
    if (!object.is_object())
        throw DecodingError("", "expected an object, found " + typeName(object));
    const auto statusIt = object.find("status");
    if (statusIt == object.end())
        throw DecodingError("status", "missing");
    if (!statusIt->is_string())
        throw DecodingError("status", "expected a string, found " + typeName(*statusIt));
    const auto status = turnStatusFromRawValue(QString::fromStdString(statusIt->get<std::string>()));
    if (!status)
        throw DecodingError("status", "unknown turn status");
    AIOpsTurnOutcome outcome;
    outcome.status = *status;
    outcome.checkedCount = requiredCount(object, "checkedCount");
    outcome.failedCount = requiredCount(object, "failedCount");
    outcome.unreadCount = requiredCount(object, "unreadCount");
    if (const auto it = object.find("reason"); it != object.end()) {
        if (!it->is_string())
            throw DecodingError("reason", "expected a string, found " + typeName(*it));
        outcome.reason = QString::fromStdString(it->get<std::string>());
    }
    outcome.checkedDeviceCount = optionalCount(object, "checkedDeviceCount");
    outcome.failedDeviceCount = optionalCount(object, "failedDeviceCount");
    outcome.unreadDeviceCount = optionalCount(object, "unreadDeviceCount");
    return outcome;
}

QString AIOpsCoordinatorError::userMessage() const
{
    switch (case_) {
    case Case::deadline:
        return localized("本轮检查已超过时限，已停止。");
    case Case::backpressure:
        return localized("回复过长或界面处理不及，本轮已停止。");
    }
    return {};
}

} // namespace tw
