/*
 * Lets a sync pass run without a cloud: tests set the public fields of ScriptedRemote and
 * ScriptedSource before the pass and read them after it. Records travel from put() into
 * ScriptedAccount::store() and come back through snapshot(), so two remotes built on one account
 * see each other's puts. Each remote operation first goes through wait(), which can hold or cancel
 * it, and only then counts, throws or touches the account. The source keeps one list per record
 * type and matches incoming records by ID. runToEnd() turns the event loop until a task has
 * finished.
 */
#pragma once

// Scripted stand-ins for a sync pass: an account whose replica is a few maps
// (ScriptedAccount, shared by the computers of a test), its remote with
// counted calls and scripted failures (ScriptedRemote), and a computer's
// stores (ScriptedSource). Main thread only.

#include "ai/reads/AIDataRedactor.h"
#include "cloud/CloudReplicaError.h"
#include "cloud/vault/VaultPayload.h"
#include "foundation/Uuid.h"
#include "foundation/Error.h"
#include "support/TestSupport.h"
#include "sync/engine/CloudSyncLocalSource.h"
#include "sync/engine/CloudSyncRemote.h"
#include "sync/records/CloudSyncErrors.h"

#include <QCoroTask>
#include <QCoroTimer>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tw::test {

// Every map key in ScriptedAccount goes through here, for storing and for lookup, so "AB-1" and
// "ab-1" meet in one entry. Only the key is lowered; the payload keeps its own spelling.
inline std::string lowered(const std::string& id)
{
    return QString::fromStdString(id).toLower().toStdString();
}

// What the account holds, as the remote's snapshot reads it.
struct ScriptedAccount {
    std::map<std::string, VaultConnectionPayload> connections;
    std::map<std::string, VaultModelProfilePayload> modelProfiles;
    std::map<std::string, VaultConversationPayload> conversations;
    // By lower-case credential ID.
    std::map<std::string, VaultCredentialPayload> credentials;

    // A record stored under a known ID replaces the earlier one, so the account holds the last
    // version only. A record that is none of these four types matches no branch and leaves the
    // account unchanged.
    void store(VaultPayload payload)
    {
        VaultPayload::Record record = std::move(payload).takeRecord();
        // std::move is only a cast here: lowered() has built its own string before
        // insert_or_assign moves out of the record, so the ID is still whole when it is read.
        if (auto* connection = std::get_if<VaultConnectionPayload>(&record))
            connections.insert_or_assign(lowered(connection->id), std::move(*connection));
        else if (auto* profile = std::get_if<VaultModelProfilePayload>(&record))
            modelProfiles.insert_or_assign(lowered(profile->id), std::move(*profile));
        else if (auto* conversation = std::get_if<VaultConversationPayload>(&record))
            conversations.insert_or_assign(lowered(conversation->id), std::move(*conversation));
        else if (auto* credential = std::get_if<VaultCredentialPayload>(&record))
            credentials.insert_or_assign(lowered(credential->id()), std::move(*credential));
    }

    std::optional<VaultCredentialPayload> credential(const std::string& id) const
    {
        const auto found = credentials.find(lowered(id));
        if (found == credentials.end())
            return std::nullopt;
        // Rebuilds the payload from its wire form, so the caller gets an object of its own and the
        // stored one stays in the map.
        return VaultCredentialPayload::fromWire(found->second.wire());
    }

    // The credential's secret as text; none without one.
    std::optional<QString> secretOf(const std::string& credentialID) const
    {
        const auto found = credentials.find(lowered(credentialID));
        if (found == credentials.end())
            return std::nullopt;
        // fromUtf8 copies the bytes into the QString, so the result does not depend on the view
        // after the callback has returned.
        return found->second.withSecret([](QByteArrayView bytes) { return QString::fromUtf8(bytes); });
    }

    // The two credential maps are keyed by the connection or profile that uses the credential, not
    // by the credential's ID. One credential named by two profiles therefore appears twice.
    CloudSyncRemoteSnapshot snapshot() const
    {
        CloudSyncRemoteSnapshot snapshot;
        snapshot.connections = connections;
        snapshot.modelProfiles = modelProfiles;
        snapshot.conversations = conversations;
        for (const auto& [key, connection] : connections) {
            // The first usable credential in the connection's own order wins. With the IDs [not
            // stored, other type, password, pveToken] the first two are skipped, the password is
            // taken and the break leaves the token out.
            for (const std::string& id : connection.credentialIDs) {
                std::optional<VaultCredentialPayload> found = credential(id);
                if (!found || (found->credentialType() != VaultCredentialType::password
                               && found->credentialType() != VaultCredentialType::pveToken))
                    continue;
                snapshot.connectionCredentials.insert_or_assign(key, std::move(*found));
                break;
            }
        }
        // Unlike connections, a profile names at most one credential, and its type is not checked.
        // A named credential that the account lacks leaves the profile in the snapshot without a
        // key.
        for (const auto& [key, profile] : modelProfiles) {
            if (!profile.credentialID)
                continue;
            if (std::optional<VaultCredentialPayload> found = credential(*profile.credentialID))
                snapshot.modelCredentials.insert_or_assign(key, std::move(*found));
        }
        return snapshot;
    }
};

class ScriptedRemote final : public CloudSyncRemote {
public:
    explicit ScriptedRemote(std::shared_ptr<ScriptedAccount> account) : account_(std::move(account)) {}

    int syncs = 0;
    int syncsAfterUploads = 0;
    int snapshots = 0;
    // The kind and ID of every put, in order.
    std::vector<std::string> puts;

    // Scripted: a pause with this code on the first or the last sync.
    std::optional<QString> pauseFirstSync;
    // Thrown by syncAfterUploads() only, so what the pass has already put stays in the account.
    std::optional<QString> pauseLastSync;
    // Rethrown by sync() ahead of pauseFirstSync when both are set. Throwing clears neither, so a
    // later sync() ends the same way until the test resets the field.
    std::exception_ptr failFirstSync;
    // Fails the put of this "<kind>/<id>" (lower case) before it lands.
    std::optional<std::string> failPutOf;
    // Waits on every operation until released (a pass held in the middle).
    bool hold = false;
    // A replica that holds the records but not yet the credentials they
    // name (a first sync downloads in bounded batches, credentials last).
    bool withholdCredentials = false;

    QCoro::Task<void> sync(std::stop_token stop) override
    {
        co_await wait(stop);
        // Counted before the scripted failures, so syncs includes the calls that threw; a call
        // cancelled in wait() is not counted.
        ++syncs;
        if (failFirstSync)
            std::rethrow_exception(failFirstSync);
        if (pauseFirstSync)
            throw CloudSyncPaused(*pauseFirstSync);
    }
    QCoro::Task<void> syncAfterUploads(std::stop_token stop) override
    {
        co_await wait(stop);
        ++syncsAfterUploads;
        if (pauseLastSync)
            throw CloudSyncPaused(*pauseLastSync);
    }
    QCoro::Task<CloudSyncRemoteSnapshot> snapshot(std::stop_token stop) override
    {
        co_await wait(stop);
        ++snapshots;
        // A copy of the account at this moment; puts made later do not show in it.
        CloudSyncRemoteSnapshot snapshot = account_->snapshot();
        if (withholdCredentials) {
            snapshot.connectionCredentials.clear();
            snapshot.modelCredentials.clear();
        }
        co_return snapshot;
    }
    // What keepReplaced kept, in the order kept; settleReplaced takes one
    // out (restored: stored in the account as this computer's edit).
    std::vector<CloudReplacedVersion> kept;

    QCoro::Task<void> keepReplaced(VaultPayload record, std::optional<VaultPayload> credential,
                                   std::stop_token stop) override
    {
        co_await wait(stop);
        // Built before the record is moved into the list, because it reads the record's kind and
        // ID. The copy ID is a new UUID and is what settleReplaced() looks for; the number from
        // kept.size() can come up again once a copy has been settled.
        CloudConflictCopy copy{record.kind(),
                               record.id().toLower(),
                               uuidText(makeUuid()).toLower(),
                               static_cast<std::int64_t>(kept.size() + 1),
                               CloudConflictReason::concurrentChange,
                               CloudConflictIntent::replacedValue};
        kept.push_back(CloudReplacedVersion{std::move(copy), std::move(record), std::move(credential)});
    }
    QCoro::Task<std::vector<CloudReplacedVersion>> replaced(std::stop_token stop) override
    {
        co_await wait(stop);
        std::vector<CloudReplacedVersion> listed;
        // Hands out clones, so the kept versions stay whole for a later settleReplaced().
        for (const CloudReplacedVersion& each : kept)
            listed.push_back(CloudReplacedVersion{each.copy, cloned(each.record),
                                                  each.credential ? std::optional(cloned(*each.credential))
                                                                  : std::nullopt});
        co_return listed;
    }
    QCoro::Task<void> settleReplaced(QString copyID, bool restore, std::stop_token stop) override
    {
        co_await wait(stop);
        const auto found = std::find_if(kept.begin(), kept.end(),
                                        [&](const CloudReplacedVersion& each) { return each.copy.copyID == copyID; });
        // An unknown ID, or one settled before, is reported as a conflict and changes nothing.
        if (found == kept.end())
            throw CloudReplicaError(CloudReplicaError::Case::conflict);
        // Restoring writes straight to the account, past put(): it adds nothing to puts and
        // failPutOf does not stop it. The entry is erased last, as its parts are moved out of it
        // here.
        if (restore) {
            if (found->credential)
                account_->store(std::move(*found->credential));
            account_->store(std::move(found->record));
        }
        kept.erase(found);
    }
    static VaultPayload cloned(const VaultPayload& payload)
    {
        return VaultPayload::validating(payload.canonicalJSON(), payload.kind());
    }

    QCoro::Task<void> put(VaultPayload payload, std::stop_token stop) override
    {
        co_await wait(stop);
        const std::string_view kind = rawValue(payload.kind());
        // The key is made while the payload is still whole, since store() takes it over below. A
        // refused put leaves both puts and the account as they were.
        const std::string key = std::string(kind) + "/" + lowered(payload.id().toStdString());
        if (failPutOf && *failPutOf == key)
            throw std::runtime_error("the replica refused the edit");
        puts.push_back(key);
        account_->store(std::move(payload));
    }

private:
    QCoro::Task<void> wait(std::stop_token stop)
    {
        // Polls every 5 ms and gives the event loop back in between, so the test can clear hold or
        // request a stop meanwhile. The check inside the loop lets a held pass be cancelled; the
        // one after it covers calls that were never held.
        while (hold) {
            throwIfCancelled(stop);
            co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        }
        throwIfCancelled(stop);
    }

    std::shared_ptr<ScriptedAccount> account_;
};

class ScriptedSource final : public CloudSyncLocalSource {
public:
    std::vector<CloudSyncLocalServer> serverList;
    std::vector<CloudSyncLocalModelProfile> profileList;
    std::vector<AIOpsConversationSession> sessionList;
    // Marks the session that applySyncedSession() must leave as it is. While unset it equals no
    // ID, so any known session can be replaced.
    std::optional<QUuid> activeSessionID;

    int applied = 0;
    int savedProfiles = 0;
    int appliedSessions = 0;
    // The key each profile save was given, in order.
    std::vector<std::optional<QString>> savedKeys;
    // Rethrown by applyServer() before it counts or changes anything, on each call while it is
    // set.
    std::exception_ptr failApply;

    QCoro::Task<std::vector<CloudSyncLocalServer>> servers() override { co_return std::vector<CloudSyncLocalServer>(serverList); }

    QCoro::Task<void> applyServer(CloudSyncServer server, std::optional<QString> secret) override
    {
        if (failApply)
            std::rethrow_exception(failApply);
        ++applied;
        for (CloudSyncLocalServer& local : serverList) {
            // A known server is replaced but keeps its secret unless a new one comes: with "old"
            // stored, none or "" leaves "old", and "new" replaces it.
            if (local.server.id == server.id) {
                local.server = server;
                if (secret && !secret->isEmpty())
                    local.secret = secret;
                co_return;
            }
        }
        // An empty secret is stored as none, so tests need to look for one form of absence only.
        serverList.push_back({std::move(server), secret && !secret->isEmpty() ? secret : std::nullopt});
    }

    QCoro::Task<std::vector<CloudSyncLocalModelProfile>> modelProfiles() override { co_return std::vector<CloudSyncLocalModelProfile>(profileList); }

    QCoro::Task<void> saveModelProfile(AIModelConfiguration model, std::optional<QString> apiKey) override
    {
        ++savedProfiles;
        // Records the key just as it was given, so a test can tell none from an empty string,
        // which the stored profile does not show.
        savedKeys.push_back(apiKey);
        for (CloudSyncLocalModelProfile& local : profileList) {
            if (local.model.id == model.id) {
                local.model = model;
                if (apiKey && !apiKey->isEmpty())
                    local.apiKey = apiKey;
                co_return;
            }
        }
        profileList.push_back({std::move(model), apiKey && !apiKey->isEmpty() ? apiKey : std::nullopt});
    }

    // Refers to the live list: applySyncedSession() may grow it, which can invalidate references
    // to its elements.
    const std::vector<AIOpsConversationSession>& sessions() const override { return sessionList; }

    QCoro::Task<void> applySyncedSession(AIOpsConversationSession session) override
    {
        ++appliedSessions;
        for (AIOpsConversationSession& local : sessionList) {
            if (local.id == session.id) {
                // The active session is skipped but still counted in appliedSessions, so that
                // counter tells of calls, not of changes.
                if (activeSessionID != session.id)
                    local = std::move(session);
                co_return;
            }
        }
        sessionList.push_back(std::move(session));
    }

    QString redact(const QString& text) const override { return redactor_.redact(text); }

private:
    AIDataRedactor redactor_;
};

// Runs the task on the event loop to its end (at most 20 s).
inline void runToEnd(QCoro::Task<void> task)
{
    bool done = false;
    // The closure refers to the locals, and its coroutine reads them through the closure, so drive
    // needs a name that outlives the call. A task that throws never sets done, and shows up as not
    // ended after the full wait.
    auto drive = [&]() -> QCoro::Task<void> {
        co_await std::move(task);
        done = true;
    };
    // A QCoro task starts at once and runs to its first real suspension, so a task that never
    // suspends is done before the wait begins.
    QCoro::Task<void> running = drive();
    EXPECT_TRUE(waitUntil([&] { return done; }, 20000)) << "the task did not end";
}

} // namespace tw::test
