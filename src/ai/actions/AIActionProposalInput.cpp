#include "ai/actions/AIActionProposalInput.h"

#include "ai/actions/AICommandTextRefusal.h"
#include "ai/reads/AIDataRedactor.h"
#include "ai/scope/AIDeviceScopeError.h"
#include "foundation/Json.h"
#include "foundation/UnicodeText.h"

namespace tw {

namespace {

[[noreturn]] void refuse()
{
    throw AIDeviceScopeError(AIDeviceScopeError::Case::invalidSelection);
}

// The object of the arguments with exactly `keys`, else a refusal. The bytes
// are read strictly: a member named twice is malformed JSON, not a second
// chance to say something else.
Json argumentObject(const QByteArray& arguments, std::initializer_list<std::string_view> keys)
{
    if (arguments.size() > AIActionProposalInput::kMaximumArgumentBytes)
        refuse();
    Json object = json::parseStrict(arguments);
    if (!object.is_object())
        refuse();
    if (object.size() != keys.size() || json::firstKeyOutside(object, keys))
        refuse();
    return object;
}

QString stringMember(const Json& object, const char* key)
{
    const Json& value = object.at(key);
    if (!value.is_string())
        refuse();
    return QString::fromStdString(value.get<std::string>());
}

// Not blank once trimmed, and at most `limit` bytes as sent.
void checkText(const QString& text, qsizetype limit)
{
    if (trimmedUnicodeWhiteSpace(text).isEmpty() || utf8Length(text) > limit)
        refuse();
}

// Arguments over their limit: a command among them that is longer than the
// card takes is measured, so the refusal says by how much; anything else
// is refused as it stands.
[[noreturn]] void refuseOversizedCommand(const QByteArray& arguments)
{
    Json object;
    try {
        object = json::parseStrict(arguments);
    } catch (const std::exception&) {
        refuse();
    }
    if (object.is_object())
        if (const auto command = object.find("command"); command != object.end() && command->is_string()) {
            // The text as sent, in UTF-8 bytes.
            const auto bytes = qsizetype(command->get_ref<const std::string&>().size());
            if (bytes > AIActionProposalInput::kMaximumCommandBytes)
                throw AICommandTextRefusal::tooLong(bytes);
        }
    refuse();
}

AIAssetID targetMember(const Json& object)
{
    return json::decode<AIAssetID>(object.at("target"), "target");
}

} // namespace

AIActionProposalInput AIActionProposalInput::fromRestartArguments(const QByteArray& arguments)
{
    const Json object = argumentObject(arguments, {"action", "target", "reason"});
    const Json& actionValue = object.at("action");
    if (!actionValue.is_string())
        refuse();
    const auto action = aiActionFromRawValue(QString::fromStdString(actionValue.get<std::string>()));
    if (action != AIAction::restartSystemdService && action != AIAction::restartDockerContainer)
        refuse();
    QString reason = stringMember(object, "reason");
    checkText(reason, kMaximumReasonBytes);
    AIAssetID target = targetMember(object);
    return AIActionProposalInput{
        .action = *action,
        .target = std::move(target),
        .reason = std::move(reason),
        .command = std::nullopt,
        .commandImpact = std::nullopt,
    };
}

AIActionProposalInput AIActionProposalInput::fromCommandArguments(const QByteArray& arguments)
{
    if (arguments.size() > kMaximumArgumentBytes)
        refuseOversizedCommand(arguments);
    const Json object = argumentObject(arguments, {"target", "command", "reason", "impact"});
    QString command = stringMember(object, "command");
    QString reason = stringMember(object, "reason");
    QString impact = stringMember(object, "impact");
    checkText(reason, kMaximumReasonBytes);
    checkText(impact, kMaximumImpactBytes);
    validateCommandText(command);
    AIAssetID target = targetMember(object);
    if (target.kind() != AIAssetKind::linuxHost)
        refuse();
    return AIActionProposalInput{
        .action = AIAction::executeSSHCommand,
        .target = std::move(target),
        .reason = std::move(reason),
        .command = std::move(command),
        .commandImpact = std::move(impact),
    };
}

void AIActionProposalInput::validateCommandText(const QString& command)
{
    if (trimmedUnicodeWhiteSpace(command).isEmpty())
        throw AICommandTextRefusal::blank();
    if (const qsizetype bytes = utf8Length(command); bytes > kMaximumCommandBytes)
        throw AICommandTextRefusal::tooLong(bytes);
    // Every character either shows on the approval card or is refused here:
    // by Unicode's tables, not by a list of the ones known today.
    if (std::optional<AICommandTextRefusal> refused = AICommandTextRefusal::firstRefusedCharacter(command))
        throw std::move(*refused);
    // Something the redaction rules would mask is refused, never masked: the
    // command shown for approval is the command that runs.
    if (AIDataRedactor().redact(command) != command)
        throw AICommandTextRefusal::secretLike();
}

} // namespace tw
