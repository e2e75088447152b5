/*
 * Turns each device read of a task into a stored fact and decides from the facts whether the
 * task's goal is proved. evaluateAcceptance appends the fact, withdraws the criterion that the
 * read speaks to, and then takes one of two paths by policy. One path judges the incoming payload,
 * with stored facts as support; the other goes through technicalAcceptanceEvidence, which reads
 * stored facts alone. Both end in pass(), and the task object holds all the state. The order of
 * task.facts is taken as oldest to newest, so whatever appends to it decides which fact counts as
 * the latest.
 */
#include "ai/conversations/turn/AIOpsTaskAcceptance.h"

#include "ai/conversations/AIOpsConversationRecords.h"
#include "ai/reads/AIDataRedactor.h"
#include "foundation/AIJSONValue.h"
#include "foundation/Json.h"
#include "foundation/JsonReading.h"

#include <QStringList>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <utility>

namespace tw {

namespace {

// An exclusive bound on a fraction, not a percentage: 0.89 passes and 0.9 does not.
constexpr double diskUsageLimit = 0.9;

const QString serviceTool = QStringLiteral("get_service_status");
const QString dockerTool = QStringLiteral("get_docker_status");
const QString diskTool = QStringLiteral("get_device_system_info");

// Ties a task kind to the criterion it has to meet, the tool whose facts can prove it and the
// asset kind its targets must have. Only the technical path reads it; the other path names the
// same tools and criteria in the switch of evaluateAcceptance, so a changed mapping has to be
// changed in both places.
struct KindRule {
    AIOpsCriterionKind criterion;
    QString tool;
    AIAssetKind assetKind;
};

// None for an investigation, which is proved by covering its assets and not by one particular
// tool. The return after the switch serves a value outside the enumerators.
std::optional<KindRule> ruleOf(AIOpsTaskKind kind)
{
    switch (kind) {
    case AIOpsTaskKind::investigation: return std::nullopt;
    case AIOpsTaskKind::systemdFailure:
        return KindRule{AIOpsCriterionKind::serviceRunning, serviceTool, AIAssetKind::systemdUnit};
    case AIOpsTaskKind::dockerRestartLoop:
        return KindRule{AIOpsCriterionKind::dockerStable, dockerTool, AIAssetKind::dockerContainer};
    case AIOpsTaskKind::diskPressure:
        return KindRule{AIOpsCriterionKind::diskUsageBelowLimit, diskTool, AIAssetKind::linuxHost};
    }
    return std::nullopt;
}

// The payload as the checks read it: a string as it is, anything else as
// compact JSON (nothing when it cannot be written).
QString payloadText(const AIJSONValue& payload)
{
    // Taken unserialized, because JSON would put the string in quotes and escape its line breaks;
    // hasActiveLine would then find no separate line, and the Docker parser would see a JSON
    // string instead of an object.
    if (const auto text = payload.asString())
        return *text;
    try {
        return QString::fromUtf8(payload.serialized());
    } catch (const std::exception&) {
        return {};
    }
}

bool hasActiveLine(const QString& text)
{
    // The whole line has to match, case included: "ActiveState=activating" does not count, nor
    // does a line with spaces around it.
    const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return lines.contains(QStringLiteral("ActiveState=active"));
}

// A non-empty object with a finite "diskUsage" in [0, 0.9) and a
// "rootFilesystemTotalBytes" above 0.
bool diskBelowLimit(const AIJSONValue& value)
{
    const AIJSONValue::Object* object = value.asObject();
    if (!object || object->empty())
        return false;
    const AIJSONValue* usage = value.member(QStringLiteral("diskUsage"));
    const AIJSONValue* total = value.member(QStringLiteral("rootFilesystemTotalBytes"));
    if (!usage || !total)
        return false;
    const std::optional<double> fraction = usage->asNumber();
    const std::optional<double> bytes = total->asNumber();
    // The total guards against a root that was not measured: usage 0 with total 0 is rejected,
    // while usage 0.42 with total 1000 is accepted.
    return fraction && bytes && std::isfinite(*fraction) && *fraction >= 0 && *fraction < diskUsageLimit
           && *bytes > 0;
}

// Facts keep source and collection as raw text, hence the string comparisons. The sample time is
// not looked at here; callers that need one test it themselves.
bool observedSSHOrPVE(const AIOpsTaskFact& fact)
{
    return fact.collection == QLatin1String("observed") && !fact.truncated
           && (fact.source == QLatin1String("ssh") || fact.source == QLatin1String("pve"));
}

bool observedSSH(const AIOpsTaskFact& fact)
{
    return fact.collection == QLatin1String("observed") && !fact.truncated && fact.source == QLatin1String("ssh");
}

// Only validation errors are swallowed; any other exception reaches the caller of
// evaluateAcceptance.
void pass(AIOpsTask& task, AIOpsCriterionKind kind, const std::vector<QUuid>& ids, const Date& now)
{
    try {
        task.passCriterion(kind, ids, now);
    } catch (const AIOpsTaskValidationError&) {
        // The criterion stays as the resets left it; nothing is reported.
    }
}

// Every asset in scope has a qualifying latest fact for some tool.
void checkInvestigation(AIOpsTask& task, const Date& now)
{
    using Key = std::pair<AIAssetID, QString>;
    // The pointers lead into task.facts, so the facts must not be changed while this map is in
    // use. Later facts replace earlier ones of the same asset and tool, while `order` keeps first
    // appearance: facts A/x, B/x, A/x give the order A, B, with A pointing at the third fact.
    std::map<Key, const AIOpsTaskFact*> latest;
    std::vector<Key> order;
    for (const AIOpsTaskFact& fact : task.facts) {
        Key key(fact.assetID, fact.tool);
        if (!latest.contains(key))
            order.push_back(key);
        latest.insert_or_assign(std::move(key), &fact);
    }
    std::vector<QUuid> ids;
    std::set<AIAssetID> covered;
    for (const auto& key : order) {
        const AIOpsTaskFact* fact = latest.at(key);
        // A latest fact that does not qualify is skipped without ending the check, so its asset
        // can still be covered by another tool. An older good fact of the same tool does not stand
        // in for it.
        if (!observedSSHOrPVE(*fact))
            continue;
        ids.push_back(fact->id);
        covered.insert(key.first);
    }
    // One uncovered asset is enough to leave the criterion unproved.
    for (const AIOpsTaskScope& entry : task.scope)
        if (!covered.contains(entry.assetID))
            return;
    if (!ids.empty())
        pass(task, AIOpsCriterionKind::evidenceCollected, ids, now);
}

// The run of earlier samples that continue `current`, walked from the newest
// backwards; returns the earliest of the run.
template <class Continues>
const AIOpsTaskFact* runBaseline(const std::vector<const AIOpsTaskFact*>& previous, Continues continues)
{
    // With restart counts 2, 3, 3 from oldest to newest and a current count of 3, the walk accepts
    // the two 3s, stops at the 2 and returns the middle sample. It stays null when there are no
    // samples or the newest one already breaks the run.
    const AIOpsTaskFact* baseline = nullptr;
    for (auto it = previous.rbegin(); it != previous.rend(); ++it) {
        if (!continues(**it))
            break;
        baseline = *it;
    }
    return baseline;
}

void checkDocker(AIOpsTask& task, const AIOpsReadEvidence& evidence, const QString& text, const Date& now)
{
    const std::optional<AIDockerInspectState> state = parseDockerInspectState(text);
    if (!state || !state->running || !state->healthy)
        return;
    // evaluateAcceptance has already returned for a result without an asset, so the optional holds
    // a value here.
    const AIAssetID& asset = *evidence.result.assetID;
    std::vector<const AIOpsTaskFact*> previous;
    // The read being judged is already among the facts, so it is left out by id; otherwise it
    // could serve as its own baseline.
    for (const AIOpsTaskFact& fact : task.facts)
        if (fact.assetID == asset && fact.id != evidence.id && fact.tool == dockerTool)
            previous.push_back(&fact);
    const AIOpsTaskFact* baseline = runBaseline(previous, [&](const AIOpsTaskFact& fact) {
        const auto sample = parseDockerInspectState(fact.summary);
        return sample && fact.collection == QLatin1String("observed") && !fact.truncated && fact.sampledAt
               && sample->running && sample->healthy && now.secondsSince(*fact.sampledAt) <= AIOpsTask::evidenceMaximumAge
               && sample->restartCount == state->restartCount;
    });
    // A first healthy sample proves nothing by itself; it becomes the baseline for a later read.
    if (!baseline)
        return;
    pass(task, AIOpsCriterionKind::dockerStable, {baseline->id, evidence.id}, now);
}

std::optional<Date> lastExecutedCommandTime(const AIOpsTask& task)
{
    std::optional<Date> last;
    // Only results in a write state move this time, and the maximum is taken by comparison, so the
    // order of commandResults does not matter.
    for (const AIOpsTaskCommandResult& result : task.commandResults)
        if (isWriteState(result.state) && (!last || result.recordedAt > *last))
            last = result.recordedAt;
    return last;
}

} // namespace

std::optional<AIDockerInspectState> parseDockerInspectState(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    const std::optional<Json> document = json::parseIfValid(std::string_view(bytes.constData(), size_t(bytes.size())));
    if (!document)
        return std::nullopt;
    const Json& parsed = *document;
    const Json* object = nullptr;
    if (parsed.is_array() && !parsed.empty() && parsed.front().is_object())
        object = &parsed.front();
    else if (parsed.is_object())
        object = &parsed;
    if (!object || object->empty())
        return std::nullopt;
    const auto state = object->find("State");
    const auto restarts = object->find("RestartCount");
    // Integer means the JSON number type: 3 is accepted, while 3.0 and "3" give none.
    if (state == object->end() || !state->is_object() || restarts == object->end() || !restarts->is_number_integer())
        return std::nullopt;
    const auto running = state->find("Running");
    if (running == state->end() || !running->is_boolean())
        return std::nullopt;
    // A container without a health check counts as healthy, as does a Health object without a text
    // Status. A status of "starting" makes it unhealthy.
    bool healthy = true;
    const auto health = state->find("Health");
    if (health != state->end() && health->is_object()) {
        const auto status = health->find("Status");
        if (status != health->end() && status->is_string() && status->get<std::string>() != "healthy")
            healthy = false;
    }
    qint64 count = 0;
    // The parser stores non-negative integers as unsigned, so a count above the qint64 maximum is
    // refused before the cast could turn it negative.
    if (restarts->is_number_unsigned()) {
        const auto value = restarts->get<std::uint64_t>();
        if (value > std::uint64_t(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        count = qint64(value);
    } else {
        count = restarts->get<std::int64_t>();
    }
    return AIDockerInspectState{running->get<bool>(), healthy, count};
}

std::optional<std::vector<QUuid>> technicalAcceptanceEvidence(const AIOpsTask& task, const Date& now)
{
    const std::optional<KindRule> rule = ruleOf(task.kind);
    if (!rule)
        return std::nullopt;
    // The scope the task was made with wins over the current one, so a later change of scope does
    // not change which assets have to be proved.
    const std::vector<AIOpsTaskScope>& assets = task.originalScope ? *task.originalScope : task.scope;
    if (assets.empty())
        return std::nullopt;
    for (const AIOpsTaskScope& entry : assets)
        if (entry.assetID.kind() != rule->assetKind)
            return std::nullopt;

    const std::optional<Date> lastCommand = lastExecutedCommandTime(task);
    std::vector<QUuid> ids;
    for (const AIOpsTaskScope& entry : assets) {
        std::vector<const AIOpsTaskFact*> matching;
        for (const AIOpsTaskFact& fact : task.facts)
            if (fact.assetID == entry.assetID && fact.tool == rule->tool)
                matching.push_back(&fact);
        if (matching.empty())
            return std::nullopt;
        // Only the newest matching fact can prove the asset; if it was truncated or came from
        // elsewhere, an older good one does not help.
        const AIOpsTaskFact& latest = *matching.back();
        if (!observedSSH(latest))
            return std::nullopt;
        switch (task.kind) {
        case AIOpsTaskKind::systemdFailure:
            if (!hasActiveLine(latest.summary))
                return std::nullopt;
            ids.push_back(latest.id);
            break;
        case AIOpsTaskKind::diskPressure: {
            AIJSONValue decoded;
            try {
                // The stored summary is parsed here, not the payload, so text that no longer
                // parses as JSON leaves the disk unproved.
                decoded = AIJSONValue::parse(latest.summary.toUtf8());
            } catch (const std::exception&) {
                return std::nullopt;
            }
            if (!diskBelowLimit(decoded))
                return std::nullopt;
            ids.push_back(latest.id);
            break;
        }
        case AIOpsTaskKind::dockerRestartLoop: {
            const auto state = parseDockerInspectState(latest.summary);
            if (!state || !state->running || !state->healthy || !latest.sampledAt)
                return std::nullopt;
            // Taking the latest fact out leaves only earlier samples as candidates for the
            // baseline.
            matching.pop_back();
            const AIOpsTaskFact* baseline = runBaseline(matching, [&](const AIOpsTaskFact& fact) {
                const auto sample = parseDockerInspectState(fact.summary);
                if (!sample || !observedSSH(fact) || !fact.sampledAt)
                    return false;
                const double age = now.secondsSince(*fact.sampledAt);
                // A sample from before the last write command ends the run. With a command at
                // second 10 and samples at 5, 15 and 40, the baseline is 15, and its distance of
                // 25 s from the latest is what the window test below measures.
                return age >= 0 && age <= AIOpsTask::evidenceMaximumAge
                       && (!lastCommand || *fact.sampledAt >= *lastCommand) && sample->running && sample->healthy
                       && sample->restartCount == state->restartCount;
            });
            if (!baseline || !baseline->sampledAt
                || latest.sampledAt->secondsSince(*baseline->sampledAt) < AIOpsTask::dockerObservationWindow)
                return std::nullopt;
            // Docker gives two ids for each asset, the baseline before the latest.
            ids.push_back(baseline->id);
            ids.push_back(latest.id);
            break;
        }
        case AIOpsTaskKind::investigation: return std::nullopt;
        }
    }
    return ids;
}

void evaluateAcceptance(AIOpsTask& task, const AIOpsReadEvidence& evidence, const Date& now)
{
    if (!task.includesTurn(evidence.turnID))
        return;
    const AIDeviceReadResult& result = evidence.result;
    if (!result.assetID)
        return;
    bool inScope = false;
    for (const AIOpsTaskScope& entry : task.scope)
        inScope = inScope || entry.assetID == *result.assetID;
    if (!inScope)
        return;

    const QString text = payloadText(result.payload);
    // Appended before any judging, because the checks below read task.facts and must find this
    // read there. The fact gets the redacted text, whereas the direct checks further down use the
    // payload as it was read.
    task.appendFact(AIOpsTaskFact::make(evidence.id, *result.assetID, evidence.tool, rawValue(result.source),
                                        rawValue(result.collection), result.sampledAt, result.truncated,
                                        AIDataRedactor().redact(text)),
                    now);

    // The resets come before the quality test below, so even a cached or truncated read withdraws
    // an earlier pass. For an investigation a read by any tool does so.
    if (task.kind == AIOpsTaskKind::investigation)
        task.resetCriterion(AIOpsCriterionKind::evidenceCollected);
    if (evidence.tool == serviceTool)
        task.resetCriterion(AIOpsCriterionKind::serviceRunning);
    if (evidence.tool == dockerTool)
        task.resetCriterion(AIOpsCriterionKind::dockerStable);
    if (evidence.tool == diskTool)
        task.resetCriterion(AIOpsCriterionKind::diskUsageBelowLimit);

    if (result.collection != AIReadCollection::observed || result.truncated
        || (result.source != AIReadSource::ssh && result.source != AIReadSource::pve))
        return;

    if (task.effectivePolicy() == AIOpsTaskAcceptancePolicy::technicalStateOnly) {
        if (task.kind == AIOpsTaskKind::investigation) {
            checkInvestigation(task, now);
            return;
        }
        // ruleOf is dereferenced without a test because technicalAcceptanceEvidence gives no ids
        // for a kind without a rule.
        if (const auto ids = technicalAcceptanceEvidence(task, now))
            pass(task, ruleOf(task.kind)->criterion, *ids, now);
        return;
    }

    // A read by a tool other than the kind's own proves nothing here, though it has been recorded
    // as a fact.
    switch (task.kind) {
    case AIOpsTaskKind::investigation: checkInvestigation(task, now); break;
    case AIOpsTaskKind::systemdFailure:
        if (evidence.tool == serviceTool && hasActiveLine(text))
            pass(task, AIOpsCriterionKind::serviceRunning, {evidence.id}, now);
        break;
    case AIOpsTaskKind::dockerRestartLoop:
        if (evidence.tool == dockerTool)
            checkDocker(task, evidence, text, now);
        break;
    case AIOpsTaskKind::diskPressure:
        if (evidence.tool == diskTool && diskBelowLimit(result.payload))
            pass(task, AIOpsCriterionKind::diskUsageBelowLimit, {evidence.id}, now);
        break;
    }
}

} // namespace tw
