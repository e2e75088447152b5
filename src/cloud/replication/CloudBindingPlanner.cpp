/*
 * Turns a snapshot of vault objects into a plan of the connections and model profiles that can be
 * used with their credentials, plus an issue for each one turned away. makePlan hands the snapshot
 * to a one-shot Planner, which checks scopes, collects the objects under normalized keys, drops
 * duplicates, evaluates what remains and finally reports credentials nobody bound. The passes
 * share the Planner's maps and must run in that order. A problem with a single binding becomes an
 * issue in the plan, while a foreign scope, a version below 1 or an exception other than the one
 * caught around a connection's fingerprint ends the planning with no plan at all.
 */
#include "cloud/replication/CloudBindingPlanner.h"

#include "cloud/CloudError.h"
#include "cloud/CloudReplicaError.h"
#include "cloud/vault/VaultErrors.h"

#include <algorithm>
#include <array>
#include <map>
#include <ostream>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace tw {

namespace {

// Identifiers compare lower-cased (Unicode's mapping, not the locale's) and
// canonically composed, so texts that are one text to a reader are one key.
QString lowered(const QString& text)
{
    return text.toLower().normalized(QString::NormalizationForm_C);
}

QString lowered(std::string_view utf8)
{
    return lowered(QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())));
}

// Keys are compared as UTF-8 bytes: the order of their Unicode scalars.
using Key = std::string;

Key keyText(const QString& text)
{
    return text.toUtf8().toStdString();
}

// The kind is part of the key, so a connection and a credential with the same ID stay two objects,
// while two credentials whose IDs differ only in letter case collide.
Key objectKey(VaultObjectKind kind, const QString& loweredID)
{
    return std::string(rawValue(kind)) + "/" + keyText(loweredID);
}

bool takesPart(VaultObjectKind kind)
{
    return kind == VaultObjectKind::modelProfile || kind == VaultObjectKind::connection
        || kind == VaultObjectKind::credential;
}

// Rebuilds the payload from its wire form, so the plan gets a credential of its own and the
// snapshot's stays where it is. The input must hold a credential payload, since the pointer from
// get() is used unchecked.
CloudBindingCredential credentialOf(const CloudBindingInput& input)
{
    return CloudBindingCredential{VaultCredentialPayload::fromWire(input.payload.get<VaultCredentialPayload>()->wire()),
                                  input.version};
}

// Good for one run: the passes add to the members without clearing them, and run() moves the plan
// out.
class Planner {
public:
    Planner(const CloudBindingSnapshot& snapshot, const std::set<VaultModelProtocol>& supported)
        : snapshot_(snapshot), supported_(supported)
    {
        for (const QString& id : snapshot.blockedCredentials)
            blocked_.insert(keyText(id.normalized(QString::NormalizationForm_C)));
    }

    CloudBindingPlan run()
    {
        // Scopes come first so that nothing of a mixed snapshot is planned. Duplicates go before
        // index(), which makes a duplicated credential or connection count as absent in the
        // lookups, and reportUnbound() needs the bound_ set that evaluate() fills.
        checkScopes();
        collect();
        dropDuplicates();
        index();
        evaluate();
        reportUnbound();
        return std::move(plan_);
    }

private:
    struct Object {
        const CloudBindingInput* input;
        QString id; // lower-cased
    };

    void checkScopes() const
    {
        // Looks at all inputs, also those of kinds that collect() skips: one foreign object fails
        // the whole snapshot.
        for (const CloudBindingInput& input : snapshot_.inputs)
            if (!(input.scope == snapshot_.scope))
                throw CloudReplicaError(CloudReplicaError::Case::scopeMismatch);
    }

    void collect()
    {
        for (const CloudBindingInput& input : snapshot_.inputs) {
            const VaultObjectKind kind = input.payload.kind();
            if (!takesPart(kind))
                continue;
            if (input.version.signedNumber() < 1)
                throw CloudError::invalidResponse();
            // Validates the payload; the bytes are not needed.
            (void)input.payload.canonicalJSON();
            const QString id = lowered(input.payload.id());
            const Key key = objectKey(kind, id);
            // When the key is taken, emplace leaves the first object in place and only the key is
            // noted. Three copies of one object thus give one entry in objects_ and one key in
            // duplicates_.
            if (!objects_.emplace(key, Object{&input, id}).second)
                duplicates_.insert(key);
        }
    }

    // Every copy of a duplicated object goes, with one issue per key.
    void dropDuplicates()
    {
        for (const Key& key : duplicates_) {
            // Always found: a key enters duplicates_ only when objects_ already holds it, and each
            // key is erased once. The issue is built before the erase because it reads the entry.
            const auto found = objects_.find(key);
            plan_.issues.push_back(
                {found->second.input->payload.kind(), found->second.id, CloudBindingIssueReason::duplicateObject});
            objects_.erase(found);
        }
    }

    void index()
    {
        for (const auto& [key, object] : objects_) {
            switch (object.input->payload.kind()) {
            case VaultObjectKind::connection: connectionIDs_.insert(keyText(object.id)); break;
            case VaultObjectKind::credential: credentials_.emplace(keyText(object.id), object.input); break;
            default: break;
            }
        }
    }

    void evaluate()
    {
        // The hash map's iteration order is unspecified, so the keys are sorted to give equal
        // snapshots the same order of entries and issues.
        std::vector<Key> keys;
        keys.reserve(objects_.size());
        for (const auto& entry : objects_)
            keys.push_back(entry.first);
        std::sort(keys.begin(), keys.end());
        for (const Key& key : keys) {
            const Object& object = objects_.at(key);
            switch (object.input->payload.kind()) {
            case VaultObjectKind::connection: evaluateConnection(object); break;
            case VaultObjectKind::modelProfile: evaluateModel(object); break;
            default: break;
            }
        }
    }

    // A credential counts as unbound also when an object names it but was itself turned away. A
    // connection whose only credential has the wrong type yields two issues: credentialMismatch
    // for the connection and unboundCredential for the credential.
    void reportUnbound()
    {
        std::vector<Key> ids;
        ids.reserve(credentials_.size());
        for (const auto& entry : credentials_)
            if (!bound_.contains(entry.first))
                ids.push_back(entry.first);
        std::sort(ids.begin(), ids.end());
        for (const Key& id : ids)
            plan_.issues.push_back({VaultObjectKind::credential, QString::fromStdString(id),
                                    CloudBindingIssueReason::unboundCredential});
    }

    bool isBlocked(std::string_view credentialID) const { return blocked_.contains(keyText(lowered(credentialID))); }

    // Null when the snapshot has no such credential or when it was dropped as a duplicate. The
    // pointer refers into the snapshot's inputs.
    const CloudBindingInput* credential(std::string_view credentialID) const
    {
        const auto found = credentials_.find(keyText(lowered(credentialID)));
        return found == credentials_.end() ? nullptr : found->second;
    }

    void raise(VaultObjectKind kind, const QString& id, CloudBindingIssueReason reason)
    {
        plan_.issues.push_back({kind, id, reason});
    }

    // Ends in either one eligible entry or one issue, the first that applies: conflict, relation,
    // missing credential, mismatch. The blocked check needs no lookup, so a blocked ID is a
    // conflict even when its credential is absent.
    void evaluateConnection(const Object& object)
    {
        const VaultConnectionPayload& connection = *object.input->payload.get<VaultConnectionPayload>();
        const auto raiseIssue = [&](CloudBindingIssueReason reason) {
            raise(VaultObjectKind::connection, object.id, reason);
        };

        for (const std::string& credentialID : connection.credentialIDs)
            if (isBlocked(credentialID))
                return raiseIssue(CloudBindingIssueReason::credentialConflict);

        // A relation may name the connection itself; the parent may not.
        std::vector<Key> targets;
        for (const CloudResource& relation : connection.relations)
            targets.push_back(keyText(lowered(relation.connectionID)));
        if (connection.parentConnectionID)
            targets.push_back(keyText(lowered(*connection.parentConnectionID)));
        // Only presence counts here, not eligibility: a relation to a connection that gets an
        // issue of its own is still satisfied, so the order of evaluation does not matter.
        for (const Key& target : targets)
            if (!connectionIDs_.contains(target))
                return raiseIssue(CloudBindingIssueReason::missingRelation);
        // Needed on its own, because a connection's own ID is in connectionIDs_ and a self-parent
        // passes the loop above.
        if (connection.parentConnectionID && lowered(*connection.parentConnectionID) == object.id)
            return raiseIssue(CloudBindingIssueReason::missingRelation);

        // Every entry is examined, after a flag too; an ID listed twice is
        // matched twice (and then no longer fits).
        std::vector<const CloudBindingInput*> matched;
        // Kept apart so that missing wins whatever the order of the list: one absent and one
        // mismatched credential give missingCredential.
        bool missing = false;
        bool mismatch = false;
        for (const std::string& credentialID : connection.credentialIDs) {
            const CloudBindingInput* input = credential(credentialID);
            if (!input) {
                missing = true;
                continue;
            }
            const VaultCredentialPayload& payload = *input->payload.get<VaultCredentialPayload>();
            // The link must hold both ways: the connection lists the credential, and the
            // credential names this connection as its binding.
            if (lowered(payload.bindingID()) != object.id) {
                mismatch = true;
                continue;
            }
            QByteArray fingerprint;
            try {
                fingerprint = connection.bindingFingerprint(payload.credentialType());
            } catch (const VaultError&) {
                // The credential's type does not suit this connection.
                mismatch = true;
                continue;
            }
            if (fingerprint != payload.bindingFingerprint()) {
                mismatch = true;
                continue;
            }
            matched.push_back(input);
        }

        if (missing)
            return raiseIssue(CloudBindingIssueReason::missingCredential);
        // Without a flag, matched has one entry for each listed ID. Credentials are marked bound
        // only once the whole set fits, so a rejected connection binds none of them.
        if (!mismatch && typesFit(connection, matched)) {
            CloudEligibleConnection eligible{connection, object.input->version, {}};
            eligible.credentials.reserve(matched.size());
            for (const CloudBindingInput* input : matched) {
                bound_.insert(keyText(lowered(input->payload.id())));
                eligible.credentials.push_back(credentialOf(*input));
            }
            plan_.connections.push_back(std::move(eligible));
            return;
        }
        // An empty list arrives here only when the auth method requires a credential, since
        // typesFit() accepts it for none.
        raiseIssue(connection.credentialIDs.empty() ? CloudBindingIssueReason::missingCredential
                                                    : CloudBindingIssueReason::credentialMismatch);
    }

    static bool typesFit(const VaultConnectionPayload& connection, const std::vector<const CloudBindingInput*>& matched)
    {
        std::map<VaultCredentialType, std::size_t> counts;
        for (const CloudBindingInput* input : matched)
            ++counts[input->payload.get<VaultCredentialPayload>()->credentialType()];
        // Exactly one credential, of that type. A password ID listed twice gives a size of 2 and
        // fails.
        const auto only = [&](VaultCredentialType type) {
            return matched.size() == 1 && counts[type] == 1;
        };
        switch (connection.authMethod) {
        case VaultConnectionAuthMethod::password: return only(VaultCredentialType::password);
        case VaultConnectionAuthMethod::pveToken: return only(VaultCredentialType::pveToken);
        case VaultConnectionAuthMethod::sshPrivateKey: {
            const std::size_t keys = counts[VaultCredentialType::sshPrivateKey];
            const std::size_t passphrases = counts[VaultCredentialType::sshKeyPassphrase];
            // The sum rules out other types. A key with a passphrase gives 1 + 1 == 2 and fits; a
            // key with a password gives 1 + 0 against 2 and does not.
            return keys == 1 && passphrases <= 1 && keys + passphrases == matched.size();
        }
        case VaultConnectionAuthMethod::none: return matched.empty() && connection.credentialIDs.empty();
        }
        return false;
    }

    void evaluateModel(const Object& object)
    {
        const VaultModelProfilePayload& profile = *object.input->payload.get<VaultModelProfilePayload>();
        const auto raiseIssue = [&](CloudBindingIssueReason reason) {
            raise(VaultObjectKind::modelProfile, object.id, reason);
        };

        const auto protocol = vaultModelProtocol(profile.protocolName);
        if (!protocol || !supported_.contains(*protocol))
            return raiseIssue(CloudBindingIssueReason::unsupportedProtocol);
        // A profile without a credential is eligible as it is, once its protocol is supported.
        if (!profile.credentialID) {
            plan_.models.push_back({profile, object.input->version, std::nullopt});
            return;
        }
        if (isBlocked(*profile.credentialID))
            return raiseIssue(CloudBindingIssueReason::credentialConflict);
        const CloudBindingInput* input = credential(*profile.credentialID);
        if (!input)
            return raiseIssue(CloudBindingIssueReason::missingCredential);
        const VaultCredentialPayload& payload = *input->payload.get<VaultCredentialPayload>();
        // Binding and type are settled before any fingerprint is computed, so the throwing call
        // below is reached only for an API key bound to this profile.
        if (lowered(payload.bindingID()) != object.id || payload.credentialType() != VaultCredentialType::apiKey)
            return raiseIssue(CloudBindingIssueReason::credentialMismatch);
        // A profile whose fingerprint cannot be made fails the planning.
        if (profile.bindingFingerprint() != payload.bindingFingerprint())
            return raiseIssue(CloudBindingIssueReason::credentialMismatch);
        bound_.insert(keyText(lowered(*profile.credentialID)));
        plan_.models.push_back({profile, object.input->version, credentialOf(*input)});
    }

    // Both references and the input pointers in the maps borrow from the caller's objects, which
    // must outlive the run and stay unchanged during it.
    const CloudBindingSnapshot& snapshot_;
    const std::set<VaultModelProtocol>& supported_;
    std::unordered_set<Key> blocked_;
    std::unordered_map<Key, Object> objects_;
    // An ordered set, unlike its neighbours, because dropDuplicates() iterates it directly and its
    // order becomes the order of the issues.
    std::set<Key> duplicates_;
    std::unordered_set<Key> connectionIDs_;
    std::unordered_map<Key, const CloudBindingInput*> credentials_;
    std::unordered_set<Key> bound_;
    CloudBindingPlan plan_;
};

// The list that parsing searches: a reason left out here still has a raw value but can't be read
// back from it.
constexpr std::array<CloudBindingIssueReason, 7> allIssueReasons{
    CloudBindingIssueReason::missingCredential, CloudBindingIssueReason::credentialMismatch,
    CloudBindingIssueReason::unsupportedProtocol, CloudBindingIssueReason::missingRelation,
    CloudBindingIssueReason::duplicateObject,   CloudBindingIssueReason::unboundCredential,
    CloudBindingIssueReason::credentialConflict};

} // namespace

CloudBindingCredential CloudBindingCredential::duplicate() const
{
    return CloudBindingCredential{VaultCredentialPayload::fromWire(payload.wire()), version};
}

// The texts are also what cloudBindingIssueReason() matches against, so they must stay distinct. A
// value outside the enumerators gives an empty view.
std::string_view rawValue(CloudBindingIssueReason reason)
{
    switch (reason) {
    case CloudBindingIssueReason::missingCredential: return "missingCredential";
    case CloudBindingIssueReason::credentialMismatch: return "credentialMismatch";
    case CloudBindingIssueReason::unsupportedProtocol: return "unsupportedProtocol";
    case CloudBindingIssueReason::missingRelation: return "missingRelation";
    case CloudBindingIssueReason::duplicateObject: return "duplicateObject";
    case CloudBindingIssueReason::unboundCredential: return "unboundCredential";
    case CloudBindingIssueReason::credentialConflict: return "credentialConflict";
    }
    return {};
}

// Compares exactly, letter case included; an unknown text gives nullopt.
std::optional<CloudBindingIssueReason> cloudBindingIssueReason(std::string_view raw)
{
    for (CloudBindingIssueReason reason : allIssueReasons)
        if (rawValue(reason) == raw)
            return reason;
    return std::nullopt;
}

std::ostream& operator<<(std::ostream& stream, CloudBindingIssueReason reason)
{
    return stream << rawValue(reason);
}

std::ostream& operator<<(std::ostream& stream, const CloudBindingIssue& issue)
{
    return stream << rawValue(issue.kind) << "/" << issue.id.toStdString() << " " << rawValue(issue.reason);
}

CloudBindingPlan CloudBindingSnapshot::makePlan(const std::set<VaultModelProtocol>& supportedProtocols) const
{
    CloudBindingPlan plan = Planner(*this, supportedProtocols).run();
    // The Planner leaves the scope unset. By now its run has confirmed that all inputs carry this
    // one.
    plan.scope = scope;
    return plan;
}

} // namespace tw
