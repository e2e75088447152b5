/*
 * Fixes a binding plan into sorted credentials, per-credential digests and one digest over
 * everything. The work happens in make, which grows a single string list in a set order: scope
 * key, models, connections, then six strings for each credential. Slices of that list give the
 * credential digests and the finished list gives the overall digest, so the order of the appends
 * is part of the result. bindingCredentialDigest rebuilds the same six parts from loose values,
 * and the two layouts have to stay equal.
 */
#include "cloud/bindings/DesktopCloudPreparedBindings.h"

#include "cloud/CloudCrypto.h"
#include "cloud/DesktopVaultKeyRecord.h"
#include "cloud/KeychainItemAccess.h"
#include "cloud/bindings/CloudBindingDigests.h"
#include "cloud/bindings/DesktopCloudBindingErrors.h"
#include "cloud/vault/VaultPayload.h"

#include <QStringList>

#include <algorithm>
#include <stdexcept>

namespace tw {

namespace {

QString base64Text(QByteArrayView bytes)
{
    return QString::fromLatin1(bytes.toByteArray().toBase64());
}

QString lowered(const std::string& text)
{
    return QString::fromStdString(text).toLower();
}

// Returns pointers into `items`, so the vector must outlive the result. IDs are compared as
// spelled, without lower-casing, and equal IDs keep their plan order.
template <typename Eligible>
std::vector<const Eligible*> byConfigID(const std::vector<Eligible>& items)
{
    std::vector<const Eligible*> ordered;
    ordered.reserve(items.size());
    for (const Eligible& item : items)
        ordered.push_back(&item);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Eligible* a, const Eligible* b) { return a->config.id < b->config.id; });
    return ordered;
}

// The configuration of every eligible item, in plan order.
template <typename Eligible>
auto configsOf(const std::vector<Eligible>& items)
{
    std::vector<decltype(Eligible::config)> configs;
    configs.reserve(items.size());
    for (const Eligible& item : items)
        configs.push_back(item.config);
    return configs;
}

} // namespace

QString bindingCredentialTypeName(VaultCredentialType type)
{
    // The size is passed along because a string_view need not end in a null character.
    const std::string_view raw = rawValue(type);
    return QString::fromLatin1(raw.data(), static_cast<qsizetype>(raw.size()));
}

QString bindingCredentialDigest(const QString& id, const QString& bindingID, VaultCredentialType type,
                                const QByteArray& fingerprint, const QString& versionToken, QByteArrayView secret)
{
    // The order and encoding match the six strings that make appends per credential. The secret
    // enters only as its SHA-256.
    return keychainAccountDigest({id, bindingID, bindingCredentialTypeName(type),
                                  base64Text(fingerprint), versionToken, base64Text(sha256(secret))});
}

DesktopCloudBindingEligibility::DesktopCloudBindingEligibility(const CloudBindingPlan& plan)
    : scope_(plan.scope), models_(configsOf(plan.models)), connections_(configsOf(plan.connections)), issues_(plan.issues)
{
}

DesktopCloudPreparedBindings DesktopCloudPreparedBindings::make(CloudBindingPlan plan, QString deviceID)
{
    if (!isValidScopeComponent(deviceID))
        throw DesktopCloudPublicationError::storageUnavailable();

    DesktopCloudPreparedBindings prepared;
    prepared.scopeKey_ = cloudBindingScopeKey(plan.scope, deviceID);
    QStringList parts{prepared.scopeKey_};

    std::vector<const CloudBindingCredential*> gathered;
    for (const CloudEligibleModel* model : byConfigID(plan.models)) {
        const QByteArray json = VaultPayload(VaultModelProfilePayload(model->config)).canonicalJSON();
        // The leading word keeps a model's strings distinct from a connection's in the digest
        // input.
        parts << QStringLiteral("model") << QString::fromLatin1(json.toBase64()) << model->configVersion.token();
        if (model->credential)
            gathered.push_back(&*model->credential);
    }
    for (const CloudEligibleConnection* connection : byConfigID(plan.connections)) {
        const QByteArray json = VaultPayload(VaultConnectionPayload(connection->config)).canonicalJSON();
        parts << QStringLiteral("connection") << QString::fromLatin1(json.toBase64())
              << connection->configVersion.token();
        for (const CloudBindingCredential& credential : connection->credentials)
            gathered.push_back(&credential);
    }
    // Exactly 4096 credentials pass; 4097 throw.
    if (gathered.size() > maximumCredentials)
        throw DesktopCloudPublicationError::limitExceeded();

    // Keeping the lower-cased ID beside the pointer lets the sort, the duplicate check and the
    // digest use one and the same key.
    std::vector<std::pair<QString, const CloudBindingCredential*>> ordered;
    ordered.reserve(gathered.size());
    for (const CloudBindingCredential* credential : gathered)
        ordered.emplace_back(lowered(credential->payload.id()), credential);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    prepared.credentials_.reserve(ordered.size());
    prepared.credentialDigests_.reserve(ordered.size());
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        // Sorting made equal IDs neighbours, so looking one position back finds every duplicate:
        // "AB" and "ab" both become "ab" and throw.
        if (i > 0 && ordered[i].first == ordered[i - 1].first)
            throw DesktopCloudPublicationError::bindingChanged();
        const CloudBindingCredential& credential = *ordered[i].second;
        const VaultCredentialPayload& payload = credential.payload;
        payload.withSecret([&](QByteArrayView secret) {
            parts << ordered[i].first << lowered(payload.bindingID()) << bindingCredentialTypeName(payload.credentialType())
                  << base64Text(payload.bindingFingerprint()) << credential.version.token()
                  << base64Text(sha256(secret));
        });
        // Takes exactly the six strings just appended. With one model and one credential the list
        // holds 1 + 3 + 6 = 10 strings, and mid(4) yields positions 4 to 9. A part added above
        // needs this number and bindingCredentialDigest changed with it.
        prepared.credentialDigests_.push_back(keychainAccountDigest(parts.mid(parts.size() - 6)));
        // Both vectors grow in the same step, which keeps index i pointing at the same credential
        // in each.
        prepared.credentials_.push_back(credential.duplicate());
    }

    prepared.digest_ = keychainAccountDigest(parts);
    // The plan is moved only now because `gathered` and `ordered` point into it during the loops
    // above.
    prepared.plan_ = std::move(plan);
    prepared.deviceID_ = std::move(deviceID);
    return prepared;
}

QString DesktopCloudPreparedBindings::stagedCredentialAccount(std::size_t index, const QUuid& batch) const
{
    if (index >= credentialDigests_.size())
        throw std::out_of_range("staged credential position");
    // The same text is built by DesktopCloudRuntimeIndex::Credential::stagedAccount; a change to
    // the separators or the UUID's case has to be made in both.
    return scopeKey_ + QStringLiteral(":stage:") + batch.toString(QUuid::WithoutBraces).toLower() + u':'
        + credentialDigests_[index];
}

DesktopCloudPublishedBindings::DesktopCloudPublishedBindings(QUuid id, const DesktopCloudPreparedBindings& prepared)
    : id_(id), scope_(prepared.plan().scope), models_(configsOf(prepared.plan().models)),
      connections_(configsOf(prepared.plan().connections))
{
}

} // namespace tw
