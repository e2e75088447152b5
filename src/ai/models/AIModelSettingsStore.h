#pragma once

// The one store of the user's model profiles: the list, the active profile,
// the switch that lets the assistant read devices without asking, and the
// way to each profile's key. Loaded from the settings when made (migrating
// the single configuration of an earlier version), written back as a whole
// after every change; keys go to the keyring through AIModelCredentialStore;
// the product's own model is kept present as one profile among the others.
//
// An observable store on the main thread: each change of a field is
// signalled. Saving the profile set checks that the settings file took it;
// a refused write is reported (AIModelSettingsSaveError). selectProfile and
// ensureOfficialProfile then return to the state they found; the other
// operations keep their in-memory change, which the next successful write
// stores. Saving the set from an asynchronous operation also removes the
// keyring items of profiles that no longer exist.
//
// The connection test and the tool-calling probe that saveVerified runs are
// injected; so is the provider of the signed-in account's token for the
// product's own model, installed by the desktop shell once an account layer
// exists. Until then official profiles have no token (AccessError).

#include "ai/models/AIModelConfiguration.h"
#include "ai/models/AIModelCredentialStore.h"
#include "ai/models/TarnwickOfficialModel.h"
#include "foundation/Error.h"
#include "foundation/SettingsStore.h"
#include "foundation/WeakFactory.h"

#include <QObject>
#include <QHash>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tw {

// The connection test: fails when the profile cannot be used with the key.
using AIModelConnectionTest = std::function<QCoro::Task<>(AIModelConfiguration configuration, QString apiKey)>;
// The tool-calling probe: the verification of the profile with the key.
using AIModelToolProbe =
    std::function<QCoro::Task<AIModelToolVerification>(AIModelConfiguration configuration, QString apiKey)>;
// Asks the signed-in account for an access token to the given official URL;
// none when no account is signed in.
using AIModelOfficialTokenProvider = std::function<QCoro::Task<std::optional<QString>>(QUrl url)>;

// The profile set could not be written to the settings.
class AIModelSettingsSaveError : public Error {
public:
    QString userMessage() const override;
};

// The key the user types on the settings screen, with the preset and
// endpoint it was typed for.
struct AIModelKeyDraft {
    QString text;
    std::optional<QString> provider;
    std::optional<AIModelEndpoint> endpoint;

    // The trimmed key; none when it is blank. Throws
    // AIModelConnectionError::missingKey when it was typed for another
    // provider or endpoint than the configuration's.
    std::optional<QString> key(const AIModelConfiguration& configuration) const;

    friend bool operator==(const AIModelKeyDraft&, const AIModelKeyDraft&) = default;
};

class AIModelSettingsStore : public QObject {
    Q_OBJECT

public:
    static inline const QString profilesKey = QStringLiteral("com.tarnwick.macos.ai.model-profiles.v2");
    // The single configuration of an earlier version: read once for the
    // migration, never written or removed.
    static inline const QString legacyConfigurationKey =
        QStringLiteral("com.tarnwick.macos.ai.model-configuration.v1");
    static inline const QString automaticDeviceReadsKey = QStringLiteral("com.tarnwick.ai.automatic-device-reads");

    // Loads at once and never fails: a failed load sets loadError. An empty
    // validateConnection makes saveVerified fail with unavailable; an empty
    // verifyTools saves without a tool verification.
    AIModelSettingsStore(std::shared_ptr<SettingsStore> defaults, std::shared_ptr<AIModelCredentialStore> credentials,
                         AIModelToolProbe verifyTools, AIModelConnectionTest validateConnection,
                         QObject* parent = nullptr);
    ~AIModelSettingsStore() override;

    bool automaticDeviceReads() const { return automaticDeviceReads_; }
    // Writes the setting on every call, also with an unchanged value.
    void setAutomaticDeviceReads(bool enabled);

    const std::vector<AIModelConfiguration>& profiles() const { return profiles_; }
    // The profiles the user may choose from: all of them, but the official
    // one only while it can be used.
    std::vector<AIModelConfiguration> choosableProfiles() const;
    // The active profile as the program uses it: the stored choice, except
    // that an official one that cannot be used gives way to the first other
    // profile, or to none. Decided at run time: the stored choice stays.
    std::optional<QUuid> activeID() const;
    // The choice as stored in the settings.
    const std::optional<QUuid>& storedActiveID() const { return activeID_; }
    const std::optional<QString>& loadError() const { return loadError_; }
    // Direct assignments (views binding to the fields): signalled, not stored.
    void setProfiles(std::vector<AIModelConfiguration> profiles);
    void setActiveID(std::optional<QUuid> id);
    void setLoadError(std::optional<QString> message);

    // The first profile whose id is activeID().
    std::optional<AIModelConfiguration> activeConfiguration() const;
    // The first profile on an official address.
    std::optional<AIModelConfiguration> officialProfile() const;

    // Makes the profile active and stores the set; an unknown id, and the
    // official profile while it cannot be used, change nothing. Throws AIModelSettingsSaveError when the set could not be
    // stored, the active profile staying the one it was.
    void selectProfile(const QUuid& id);

    // Validates, tests the connection, runs the tool probe (its failure is
    // recorded as unsupported or unverified, not reported), files the trimmed
    // key, then stores the profile (replacing the one with its id, or at the
    // end), makes it active and clears loadError.
    QCoro::Task<> saveVerified(AIModelConfiguration configuration, QString apiKey);
    // Stores a profile received from elsewhere without testing it: official
    // profiles are ignored; the tool verification is dropped; the active
    // profile stays. A non-empty key is filed after the set was stored.
    QCoro::Task<> save(AIModelConfiguration configuration, std::optional<QString> apiKey);
    // Removes a profile and its key (official profiles and unknown ids:
    // nothing happens). The key goes first; when it cannot, the profile stays.
    QCoro::Task<> deleteProfile(QUuid id);

    // Records a tool verification of an unchanged profile. Throws
    // AIModelConnectionError::invalidConfiguration for an unknown id or a
    // verification of another fingerprint, AIModelSettingsSaveError when the
    // set could not be stored.
    void recordToolVerification(const AIModelToolVerification& verification, const QUuid& id);

    // Keeps the official profile present (at the front when added) and in
    // step with the descriptor, and active when nothing else is; nothing
    // while loadError is set. Throws AIModelSettingsSaveError when the change
    // could not be stored, the store then holding the state it had before.
    void ensureOfficialProfile();
    // Whether the official model can be used at all (false in a build
    // without an account service). While it cannot, it is never chosen for
    // the user: it is not choosable, an active official profile gives way to
    // the first other profile, or to none (activeID()), and
    // ensureOfficialProfile() does not make it active. Nothing is stored:
    // the user's stored choice stays for a build that can use it.
    void setOfficialModelUsable(bool usable);
    bool officialModelUsable() const { return officialUsable_; }
    // ensureOfficialProfile, then makes the official profile active and
    // clears loadError. Throws invalidConfiguration when there is none,
    // unavailable while the official model cannot be used.
    void activateOfficialProfile();
    // Rebuilds the official profile for the tier (invalidConfiguration when
    // there is none); the active profile stays.
    void setOfficialReasoningTier(TarnwickOfficialModel::Tier tier);

    // The key of the profile: for an official profile the account's token
    // (AccessError::signedOut without a provider or token); for any other
    // the stored key read without prompting, none when none is stored.
    QCoro::Task<std::optional<QString>> apiKey(AIModelConfiguration configuration);
    // apiKey of the active profile; none when no profile is active.
    QCoro::Task<std::optional<QString>> activeCredentials();

    void setOfficialTokenProvider(AIModelOfficialTokenProvider provider);
    bool hasOfficialTokenProvider() const { return static_cast<bool>(officialTokenProvider_); }

    const std::shared_ptr<AIModelCredentialStore>& credentials() const { return credentials_; }

Q_SIGNALS:
    void automaticDeviceReadsChanged();
    void profilesChanged();
    void activeIDChanged();
    void loadErrorChanged();

private:
    void load();
    // Writes the set; throws AIModelSettingsSaveError when it could not.
    void persist();
    // Removes the keys of profiles that no longer exist; failures are
    // logged and left for the next save.
    QCoro::Task<> purgeOrphanedKeys();
    // The index of the first profile with the id.
    std::optional<size_t> indexOf(const QUuid& id) const;
    std::optional<size_t> officialIndex() const;

    std::shared_ptr<SettingsStore> defaults_;
    std::shared_ptr<AIModelCredentialStore> credentials_;
    AIModelToolProbe verifyTools_;
    AIModelConnectionTest validateConnection_;
    AIModelOfficialTokenProvider officialTokenProvider_;

    bool automaticDeviceReads_ = true;
    bool officialUsable_ = true;
    std::vector<AIModelConfiguration> profiles_;
    std::optional<QUuid> activeID_;
    std::optional<QString> loadError_;
    // Profiles whose key is being filed before they join the list: a purge
    // meanwhile keeps their items.
    QHash<QUuid, int> keysBeingFiled_;

    WeakFactory<AIModelSettingsStore> weak_{this};
};

} // namespace tw
