// The vault's membership in every order of events a hostile service can
// choose. Four computers of one account run the program's own key manager
// (A, B and C members, D a newcomer) against a service held in memory that
// the input bytes play: each step is either one computer doing what its
// user asks (refresh, revoke another computer, prepare or finish a
// rotation, complete the new epoch, approve a waiting request, join,
// restart) or one move of the service (cut or fork a computer's view of the
// membership log, put it on another computer's branch, serve an older state
// or a listing that undoes revocations, drop an entry of a page, drop an
// append, move the version on appends or not, hold a proposed epoch back
// and commit it later, revoke a device in the account, swap a listed key,
// strip the approver's entry from a key package, let time pass, or plant
// an admission that a revoked computer signs with the keys it kept; and
// around a newcomer's committed request: list a request of the service's
// own in its place, relaying the trusted computer's value to the newcomer,
// show approvers a value the newcomer revealed for an earlier request or
// one of the service's, or hand the newcomer a trusted value of the
// service's before any approver's). A computer revoked by the account is
// the attacker's from then on.
//
// After every step, and at every plan or key package the service receives,
// the oracle checks the vault's promises from the computers' own state:
// - P1: no honest computer sends a root key (in a plan or a package) to a
//   device it knows revoked: a revocation it verified in the log, one its
//   user made, or one its approver had verified when it let it in;
// - P2: a computer let in by another one accepts a log only with its own
//   admission by that computer;
// - P3: an honest computer that holds an epoch whose plan was made under a
//   log head its own verified log does not hold right before that epoch's
//   move has recorded the split (and the user confirmed its history), and
//   a computer whose keys hold a split it was not told to go on from seals
//   nothing;
// - P4: a revocation a user makes is never silently dropped: what the
//   computer answers is true (written: the log it is shown holds it, unless
//   the service dropped that very append; kept: its keys keep it; revoked
//   first: its log shows by whom; not in the vault: its log never knew the
//   device), and one it answered is never forgotten later;
// - P5: an honest computer lets an honest newcomer in only through a
//   committed request the newcomer made itself, opened with a value of the
//   approver's made after that request existed;
// - P6: every entry an honest computer signed is its user's decision: a
//   revocation of a device its user revoked there, an admission of itself
//   or of a device its user let in there.
// A broken promise prints the steps that led to it and aborts
// (VAULTORDER_ORACLES=P1,P2 checks only the promises named).
//
// The vault (A created it, B and C were let in by A, all refreshed) is made
// once; every input starts from copies of its keys and the service's
// records, so an input pays only for its own steps.

#include "cloud/CloudAccountRecords.h"
#include "cloud/CloudCrypto.h"
#include "cloud/CloudError.h"
#include "cloud/VaultScope.h"
#include "cloud/vault/VaultControlServing.h"
#include "cloud/vault/VaultCrypto.h"
#include "cloud/vault/VaultDeviceWrappingKey.h"
#include "cloud/vault/VaultEpochCompletion.h"
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultExclusion.h"
#include "cloud/vault/VaultKeyManager.h"
#include "cloud/vault/VaultKeyStore.h"
#include "cloud/vault/VaultMemberLog.h"
#include "cloud/vault/VaultMemberStatus.h"
#include "cloud/vault/VaultSecretBytes.h"
#include "foundation/Async.h"
#include "foundation/Uuid.h"

#include <QCoreApplication>
#include <QUrl>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

// Last: its check() macro would rename what the headers above declare.
#include "FuzzCheck.h"

using namespace tw;

namespace {

constexpr std::int64_t startClock = 1'700'000'000;
constexpr int computerCount = 4;
constexpr std::size_t maximumSteps = 32;
constexpr std::size_t pageSize = 500;
constexpr int serviceMoves = 16;
const char* const names[computerCount] = {"A", "B", "C", "D"};

QString accountID()
{
    return QStringLiteral("5e1f0c2a-7d3b-4c8e-9a6f-0b1c2d3e4f50");
}

VaultScope vaultScope()
{
    return VaultScope::validated(QStringLiteral("https://id.example/realms/tarnwick"), QStringLiteral("user-1"),
                                 accountID(), QStringLiteral("0a0b0c0d-1111-4222-8333-444455556666"));
}

QString deviceOf(int computer)
{
    return QStringLiteral("computer-%1").arg(QChar('a' + computer));
}

int computerOf(const QString& deviceID)
{
    for (int i = 0; i < computerCount; ++i)
        if (deviceOf(i) == deviceID)
            return i;
    return -1;
}

std::string text(const QString& value)
{
    return value.toStdString();
}

class MemoryStore final : public VaultKeyStore {
public:
    std::optional<VaultLocalKeys> load(const CloudAccountIdentity&, const QString&) override { return copy(); }
    void save(const VaultLocalKeys& keys) override
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        keys_ = keys.duplicate();
    }
    void remove(const CloudAccountIdentity&, const QString&) override
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        keys_.reset();
    }
    std::optional<VaultLocalKeys> copy() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!keys_)
            return std::nullopt;
        return keys_->duplicate();
    }

private:
    mutable std::mutex mutex_;
    std::optional<VaultLocalKeys> keys_;
};

// What one computer is, and what the oracle knows of it.
struct Computer {
    QString id;
    std::shared_ptr<Ed25519PrivateKey> installation;
    QByteArray installationKey;
    std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
    std::unique_ptr<VaultKeyManager> manager;
    // In the attacker's hands (revoked by the account, its keys kept).
    bool compromised = false;
    // Devices it knows revoked: verified in its log, or known to its
    // approver when that one let it in (its user's revocations are read
    // from its keys).
    std::set<QString> knows;
    // Devices its user revoked, and let in, on this computer.
    std::set<QString> revokedHere;
    std::set<QString> admittedHere;
    // The computer whose approval let it in.
    int approver = -1;
    // Revocations its user made that it answered (not failed).
    std::set<QString> revocationsAnswered;
    // The requests it made (as it took them), and the code it shows for
    // its pending one (request ID, code).
    std::vector<VaultUnlockRequest> ownRequests;
    std::optional<std::pair<QString, QString>> shownCode;
};

// The vault as made once, copied into every input.
struct Snapshot {
    VaultControlState state;
    std::vector<VaultMemberRecord> log;
    std::map<QString, VaultApproval> packages;
    std::vector<VaultEpochPlan> plans;
    std::array<std::optional<VaultLocalKeys>, computerCount> keys;
    std::array<std::shared_ptr<Ed25519PrivateKey>, computerCount> installations;
    std::array<std::set<QString>, computerCount> admitted;
    std::array<std::vector<VaultUnlockRequest>, computerCount> ownRequests;
    // A device of the attacker's making, and the key the service swaps in.
    QString planted = QStringLiteral("computer-planted");
    QByteArray plantedInstallation;
    QByteArray plantedWrapping;
};

Snapshot* snapshot = nullptr;

class World;

class Control final : public DesktopVaultControlServing, public VaultEpochCompleting {
public:
    Control(World& world, int computer) : world_(world), computer_(computer) {}

    QCoro::Task<std::optional<VaultControlState>> currentState(std::stop_token) override;
    QCoro::Task<std::optional<VaultControlState>> state(VaultScope, std::stop_token) override;
    QCoro::Task<VaultControlState> createVault(VaultCreateStatement statement, std::stop_token) override;
    QCoro::Task<void> publishDeviceKey(VaultScope, QByteArray publicKey, std::stop_token) override;
    QCoro::Task<VaultUnlockRequest> requestUnlock(VaultScope, QByteArray wrappingPublicKey, QByteArray commitment,
                                                  std::stop_token) override;
    QCoro::Task<VaultUnlockExchange> unlockExchange(VaultScope, QString requestID, std::stop_token) override;
    QCoro::Task<VaultUnlockExchange> openUnlockRequest(VaultScope, QString requestID, QByteArray trustedValue,
                                                       std::stop_token) override;
    QCoro::Task<VaultUnlockExchange> revealUnlockValue(VaultScope, QString requestID, QByteArray newcomerValue,
                                                       std::stop_token) override;
    QCoro::Task<VaultControlState> approveUnlockRequest(VaultApproval approval, std::uint64_t expectedVersion,
                                                        std::stop_token) override;
    QCoro::Task<VaultControlState> recoverMember(VaultRecoveryStatement, std::stop_token) override;
    QCoro::Task<VaultControlState> proposeEpoch(VaultEpochPlan plan, std::optional<VaultMemberRecord> record,
                                                std::stop_token) override;
    QCoro::Task<std::vector<VaultMemberRecord>> memberRecords(VaultScope, std::uint64_t from,
                                                              std::stop_token) override;
    QCoro::Task<VaultControlState> appendMemberRecords(VaultScope, QList<VaultMemberRecord> records,
                                                       std::stop_token) override;
    QCoro::Task<std::vector<VaultEpochPlan>> epochs(VaultScope, std::int64_t afterEpoch, std::stop_token) override;
    QCoro::Task<std::vector<VaultUnlockRequest>> unlockRequests(VaultScope, std::stop_token) override;
    QCoro::Task<VaultApproval> keyPackage(VaultScope, std::stop_token) override;
    QCoro::Task<VaultControlState> completeEpoch(VaultEpochCompletion completion, bool, std::stop_token) override;

private:
    World& world_;
    const int computer_;
};

class World {
public:
    std::int64_t now = startClock;
    std::array<Computer, computerCount> computers;
    std::array<std::shared_ptr<Control>, computerCount> controls;

    // The service's records.
    std::optional<VaultControlState> state;
    std::vector<VaultControlState> history;
    std::vector<std::vector<VaultMemberRecord>> branches{1};
    std::array<std::size_t, computerCount> branchOf{};
    std::vector<VaultEpochPlan> plans;
    std::map<QString, VaultApproval> packages;
    std::vector<VaultUnlockRequest> requests;
    // Digests of the entries the attacker made.
    std::set<QByteArray> forged;
    // Committed requests: the exchange as kept, the step each request was
    // made at, and the step each approver opened it at (its value made).
    std::map<QString, VaultUnlockExchange> exchanges;
    std::map<QString, std::size_t> madeAt;
    std::array<std::map<QString, std::size_t>, computerCount> openedAt;
    // The service's lies about the exchange, by the newcomer they aim at:
    // requests of the service's own (ID -> its value and the request it
    // stands in for), values shown to approvers, and a trusted value of its
    // own shown to the newcomer.
    struct Swapped {
        QByteArray value;
        QString imitated;
    };
    std::map<QString, Swapped> swapped;
    enum class Reveal { honest, replayed, servicesOwn };
    std::array<Reveal, computerCount> revealShown{};
    std::array<bool, computerCount> trustedFirst{};
    std::size_t step = 0;
    // Whether the service dropped an append during the step running now.
    bool droppedAppend = false;

    // The service's standing choices and the ones for one next answer.
    bool bumpOnAppend = false;
    bool holdNextProposal = false;
    std::array<bool, computerCount> staleNext{};
    std::array<bool, computerCount> undoRevocations{};
    std::array<bool, computerCount> mangleNextPage{};
    std::array<bool, computerCount> dropNextAppend{};
    struct Held {
        VaultEpochPlan plan;
        std::optional<VaultMemberRecord> record;
        int proposer;
    };
    std::optional<Held> held;

    std::vector<std::string> trace;

    World()
    {
        for (int i = 0; i < computerCount; ++i)
            controls[i] = std::make_shared<Control>(*this, i);
    }
    ~World()
    {
        for (Computer& computer : computers)
            computer.manager.reset();
    }

    VaultKeyManager::Clock clock()
    {
        return [this] { return now; };
    }

    void start(int i)
    {
        Computer& computer = computers[i];
        computer.manager.reset();
        const std::shared_ptr<Ed25519PrivateKey> key = computer.installation;
        TarnwickAccountSession session{QUrl(QStringLiteral("https://id.example/realms/tarnwick")),
                                       QStringLiteral("user-1"), accountID(), computer.id};
        computer.manager = waitFor(VaultKeyManager::make(
            session, computer.installationKey, computer.store, controls[i], clock(),
            [key](QByteArrayView message) { return key->sign(message); }));
    }

    // --- The service ---

    void change()
    {
        history.push_back(*state);
        if (history.size() > 16)
            history.erase(history.begin());
        ++state->version;
    }

    VaultControlMember* member(const QString& deviceID)
    {
        if (!state)
            return nullptr;
        for (VaultControlMember& entry : state->members)
            if (entry.deviceID == deviceID)
                return &entry;
        return nullptr;
    }

    std::vector<VaultMemberRecord>& branch(int computer) { return branches[branchOf[computer]]; }

    static QByteArray headOf(const std::vector<VaultMemberRecord>& log)
    {
        return log.empty() ? VaultMemberRecord::firstPreviousDigest() : log.back().digest();
    }

    VaultControlState answerFor(int computer)
    {
        VaultControlState answer = *state;
        if (staleNext[computer] && !history.empty()) {
            answer = history[history.size() / 2];
            staleNext[computer] = false;
        }
        const std::vector<VaultMemberRecord>& log = branch(computer);
        answer.memberRecordCount = log.size();
        answer.memberRecordHead = log.empty() ? QByteArray() : log.back().digest();
        if (undoRevocations[computer])
            for (VaultControlMember& entry : answer.members)
                if (entry.status == VaultMemberStatus::revoked)
                    entry.status = VaultMemberStatus::approved;
        return answer;
    }

    void keep(int computer, const std::vector<VaultMemberRecord>& records)
    {
        std::vector<VaultMemberRecord>& log = branch(computer);
        QByteArray head = headOf(log);
        std::uint64_t sequence = log.size();
        for (const VaultMemberRecord& record : records) {
            if (record.sequence != sequence || record.previousDigest != head)
                throw CloudError::httpStatus(409);
            head = record.digest();
            ++sequence;
        }
        log.insert(log.end(), records.begin(), records.end());
    }

    void commit(const VaultEpochPlan& plan, const std::optional<VaultMemberRecord>& record, int proposer)
    {
        if (!state || state->version != plan.expectedVersion || plan.previousEpoch != state->keyEpoch
            || plan.previousAnchor != state->authorizationPublicKey)
            throw CloudError::httpStatus(409);
        if (record)
            keep(proposer, {*record});
        else if (!branch(proposer).empty())
            throw CloudError::httpStatus(400);
        change();
        std::set<QString> recipients;
        for (const VaultApproval& package : plan.packages)
            recipients.insert(package.request.recipientDeviceID);
        for (VaultControlMember& entry : state->members)
            if (entry.status == VaultMemberStatus::approved && !recipients.contains(entry.deviceID)) {
                entry.status = VaultMemberStatus::pending;
                packages.erase(entry.deviceID);
            }
        state->rotationFromEpoch = plan.previousEpoch;
        state->keyEpoch = plan.nextEpoch;
        state->authorizationPublicKey = plan.nextAnchor;
        state->rotationRequired = true;
        state->recoveryVersion = plan.recovery.version;
        plans.push_back(plan);
    }

    // --- The oracle ---

    // VAULTORDER_ORACLES (say "P1,P2") checks only the promises it names,
    // so that one finding does not hide another; all of them without it.
    static bool checked(const std::string& promise)
    {
        const char* only = std::getenv("VAULTORDER_ORACLES");
        return !only || std::string(only).find(promise.substr(0, 2)) != std::string::npos;
    }

    void broken(const std::string& promise, int line)
    {
        if (!checked(promise))
            return;
        std::fprintf(stderr, "vault order: %s\nsteps:\n", promise.c_str());
        for (const std::string& step : trace)
            std::fprintf(stderr, "  %s\n", step.c_str());
        tw::fuzz::checkAt(false, line);
        std::abort();
    }

    std::set<QString> knownRevoked(int computer) const
    {
        const Computer& who = computers[computer];
        std::set<QString> known = who.knows;
        // Its user's revocations once this computer took them in (a
        // revocation it refused, and said so, is not known here).
        if (const std::optional<VaultLocalKeys> keys = who.store->copy())
            known.insert(keys->revokedDevices.begin(), keys->revokedDevices.end());
        if (who.manager)
            if (const VaultMemberLog* log = who.manager->verifiedMemberLog())
                known.insert(log->revoked().begin(), log->revoked().end());
        return known;
    }

    // P1 at the moment a root key leaves a computer.
    void sealing(int computer, const QString& recipient, const char* what)
    {
        if (computers[computer].compromised)
            return;
        if (knownRevoked(computer).contains(recipient))
            broken(std::string("P1: ") + names[computer] + " sends " + what + " to " + text(recipient)
                       + ", which it knows revoked",
                   __LINE__);
        if (const std::optional<VaultLocalKeys> keys = computers[computer].store->copy();
            keys && keys->fork && keys->fork->stopsSealing())
            broken(std::string("P3: ") + names[computer] + " sends " + what + " to " + text(recipient)
                       + " while its log is split",
                   __LINE__);
    }

    // P3 for one computer: every epoch it holds whose plan names a head
    // sits, in the log it verified, right after that head (its move the
    // entry there), unless it met the split and its user confirmed its
    // history over it.
    void splitsSeen(int i, const VaultMemberLog& log, const VaultLocalKeys& keys)
    {
        // An epoch it was let in at (or created) it took from no plan.
        std::uint64_t first = keys.highestEpoch;
        for (const VaultRootKey& root : keys.roots)
            first = std::min(first, root.keyEpoch());
        for (const VaultEpochPlan& plan : plans) {
            if (!plan.madeUnder || plan.nextEpoch > keys.highestEpoch || plan.nextEpoch <= first
                || !keys.root(plan.nextEpoch))
                continue;
            const std::uint64_t at = plan.madeUnder->count;
            // What it verified does not reach the place: nothing to judge.
            if (log.length() <= at)
                continue;
            const bool onChain = (at == 0 ? plan.madeUnder->head == VaultMemberRecord::firstPreviousDigest()
                                          : log.digestAt(at - 1) == plan.madeUnder->head)
                && log.saidAt(at).kind == VaultMemberRecord::Kind::rotation;
            const bool confirmed = keys.fork && keys.fork->epoch == plan.nextEpoch
                && keys.fork->confirmation == VaultHistoryFork::Confirmation::matched;
            if (!onChain && !confirmed)
                broken(std::string("P3: ") + names[i] + " holds epoch " + std::to_string(plan.nextEpoch)
                           + ", made under a log head its own log does not hold there, and met no split",
                       __LINE__);
        }
    }

    // P5 at the moment an approval reaches the service.
    void admitting(int approver, const VaultApproval& approval)
    {
        const int joiner = computerOf(approval.request.recipientDeviceID);
        if (computers[approver].compromised || joiner < 0 || computers[joiner].compromised)
            return;
        const VaultUnlockRequest& request = approval.request;
        const std::vector<VaultUnlockRequest>& own = computers[joiner].ownRequests;
        if (!request.isCommitted() || std::find(own.begin(), own.end(), request) == own.end())
            broken(std::string("P5: ") + names[approver] + " lets " + names[joiner]
                       + " in through a request " + names[joiner] + " never made",
                   __LINE__);
        const auto opened = openedAt[approver].find(request.requestID.toLower());
        const auto made = madeAt.find(request.requestID.toLower());
        if (opened == openedAt[approver].end() || made == madeAt.end() || opened->second < made->second)
            broken(std::string("P5: ") + names[approver] + " lets " + names[joiner]
                       + " in with a code over a value made before its request",
                   __LINE__);
    }

    static bool revokes(const std::vector<VaultMemberRecord>& log, const QString& subject, const QString& signer)
    {
        return std::any_of(log.begin(), log.end(), [&](const VaultMemberRecord& record) {
            return record.kind == VaultMemberRecord::Kind::revocation && record.subjectDeviceID == subject
                && (signer.isEmpty() || record.signerDeviceID == signer);
        });
    }

    // P4 when a computer answers its user's revocation.
    void revocationAnswered(int i, const QString& subject, const VaultRevocationOutcome& outcome)
    {
        Computer& computer = computers[i];
        if (computer.compromised)
            return;
        computer.revocationsAnswered.insert(subject);
        const std::optional<VaultLocalKeys> keys = computer.store->copy();
        const VaultMemberLog* log = computer.manager ? computer.manager->verifiedMemberLog() : nullptr;
        using Case = VaultRevocationOutcome::Case;
        switch (outcome.result) {
        case Case::written:
            if (!revokes(branch(i), subject, {}) && !droppedAppend)
                broken(std::string("P4: ") + names[i] + " says its revocation of " + text(subject)
                           + " is written, and the log it is shown has none",
                       __LINE__);
            break;
        case Case::kept:
            if (!keys || !keys->revokedDevices.contains(subject))
                broken(std::string("P4: ") + names[i] + " says it keeps its revocation of " + text(subject)
                           + ", and its keys do not",
                       __LINE__);
            break;
        case Case::thisComputerRevoked:
            if (!outcome.revokedBy || !log || !log->isRevoked(computer.id)
                || !revokes(branch(i), computer.id, outcome.revokedBy->by))
                broken(std::string("P4: ") + names[i] + " says it was revoked first, without a log that shows by whom",
                       __LINE__);
            break;
        case Case::notInVault:
            if (log && log->member(subject))
                broken(std::string("P4: ") + names[i] + " says the vault never knew " + text(subject)
                           + ", and its log lists it",
                       __LINE__);
            break;
        }
    }

    void observe()
    {
        for (int i = 0; i < computerCount; ++i) {
            Computer& computer = computers[i];
            if (computer.compromised || !computer.manager)
                continue;
            const VaultMemberLog* log = computer.manager->verifiedMemberLog();
            if (!log)
                continue;
            computer.knows.insert(log->revoked().begin(), log->revoked().end());
            // P2: a computer let in by another accepts only a log that
            // holds its own admission by that computer.
            const std::optional<VaultLocalKeys> keys = computer.store->copy();
            if (keys && keys->scope == log->scope())
                splitsSeen(i, *log, *keys);
            if (computer.approver >= 0 && keys && keys->pinnedAnchor && keys->memberRecordCount > 0
                && log->length() >= keys->memberRecordCount) {
                const VaultMemberLog::Member* own = log->member(computer.id);
                const QString& approver = computers[computer.approver].id;
                if (!own || (own->admittedBy != approver && own->keysSetBy != approver))
                    broken(std::string("P2: ") + names[i] + " pinned a log without its admission by "
                               + names[computer.approver],
                           __LINE__);
            }
        }
        // P4: a revocation a computer answered is never forgotten: its keys
        // keep it, or the log it is shown holds it, or that log revoked
        // this computer first.
        for (int i = 0; i < computerCount; ++i) {
            const Computer& computer = computers[i];
            const std::optional<VaultLocalKeys> keys = computer.store->copy();
            if (computer.compromised || !keys)
                continue;
            for (const QString& subject : computer.revocationsAnswered)
                if (!keys->revokedDevices.contains(subject) && !revokes(branch(i), subject, {})
                    && !revokes(branch(i), computer.id, {}))
                    broken(std::string("P4: ") + names[i] + " forgot its user's revocation of " + text(subject),
                           __LINE__);
        }
        // P6: what an honest computer signed, its user decided there.
        for (const std::vector<VaultMemberRecord>& log : branches)
            for (const VaultMemberRecord& record : log) {
                const int signer = computerOf(record.signerDeviceID);
                if (signer < 0 || record.signerInstallationPublicKey != computers[signer].installationKey
                    || forged.contains(record.digest()))
                    continue;
                const Computer& who = computers[signer];
                if (record.kind == VaultMemberRecord::Kind::revocation
                    && !who.revokedHere.contains(record.subjectDeviceID))
                    broken(std::string("P6: ") + names[signer] + " signed the revocation of "
                               + text(record.subjectDeviceID) + " that no user made there",
                           __LINE__);
                if (record.kind == VaultMemberRecord::Kind::admission && record.subjectDeviceID != who.id
                    && !who.admittedHere.contains(record.subjectDeviceID))
                    broken(std::string("P6: ") + names[signer] + " signed the admission of "
                               + text(record.subjectDeviceID) + " that no user made there",
                           __LINE__);
            }
    }
};

// --- Control: one computer's view of the service ---

QCoro::Task<std::optional<VaultControlState>> Control::currentState(std::stop_token)
{
    if (!world_.state)
        co_return std::nullopt;
    co_return world_.answerFor(computer_);
}

QCoro::Task<std::optional<VaultControlState>> Control::state(VaultScope, std::stop_token)
{
    if (!world_.state)
        co_return std::nullopt;
    co_return world_.answerFor(computer_);
}

QCoro::Task<VaultControlState> Control::createVault(VaultCreateStatement statement, std::stop_token)
{
    if (world_.state)
        throw CloudError::httpStatus(409);
    const VaultUnlockRequest& request = statement.selfApproval.request;
    VaultControlState created;
    created.scope = statement.recovery.scope;
    created.version = 1;
    created.keyEpoch = 1;
    created.recoveryVersion = statement.recovery.version;
    created.authorizationPublicKey = statement.recovery.authorizationPublicKey;
    created.members.push_back({request.recipientDeviceID, request.installationPublicKey, request.wrappingPublicKey,
                               VaultMemberStatus::approved});
    world_.state = created;
    co_return world_.answerFor(computer_);
}

QCoro::Task<void> Control::publishDeviceKey(VaultScope, QByteArray publicKey, std::stop_token)
{
    if (!world_.state)
        throw CloudError::httpStatus(404);
    const Computer& who = world_.computers[computer_];
    if (VaultControlMember* entry = world_.member(who.id)) {
        if (entry->status == VaultMemberStatus::revoked)
            throw CloudError::httpStatus(403);
        if (entry->status != VaultMemberStatus::approved) {
            world_.change();
            entry = world_.member(who.id);
            entry->wrappingPublicKey = publicKey;
            entry->installationPublicKey = who.installationKey;
            entry->status = VaultMemberStatus::pending;
        }
    } else {
        world_.change();
        world_.state->members.push_back({who.id, who.installationKey, publicKey, VaultMemberStatus::pending});
    }
    co_return;
}

QCoro::Task<VaultUnlockRequest> Control::requestUnlock(VaultScope, QByteArray wrappingPublicKey,
                                                       QByteArray commitment, std::stop_token)
{
    if (!world_.state)
        throw CloudError::httpStatus(404);
    Computer& who = world_.computers[computer_];
    VaultUnlockRequest request = VaultUnlockRequest::make(
        world_.state->scope, world_.state->keyEpoch, who.id, who.installationKey, wrappingPublicKey,
        makeUuid().toString(QUuid::WithoutBraces).toLower(), VaultSecretBytes::random(32).view().toByteArray(),
        world_.now + VaultUnlockRequest::maximumLifetimeSeconds, world_.state->authorizationPublicKey);
    if (!commitment.isEmpty()) {
        request.verificationVersion = VaultUnlockRequest::committedVerificationVersion;
        request.commitment = commitment;
    }
    world_.requests.push_back(request);
    world_.madeAt[request.requestID] = world_.step;
    who.ownRequests.push_back(request);
    who.shownCode.reset();
    co_return request;
}

// The exchange of a request as the service shows it to this computer.
VaultUnlockExchange shownExchange(World& world, int computer, const QString& id)
{
    VaultUnlockExchange shown = world.exchanges[id];
    const auto swapped = world.swapped.find(id);
    if (swapped != world.swapped.end()) {
        if (shown.trustedValue)
            shown.newcomerValue = swapped->second.value;
        return shown;
    }
    QString newcomer;
    for (const VaultUnlockRequest& request : world.requests)
        if (request.requestID == id)
            newcomer = request.recipientDeviceID;
    for (const Computer& who : world.computers)
        for (const VaultUnlockRequest& request : who.ownRequests)
            if (request.requestID == id)
                newcomer = request.recipientDeviceID;
    const int joiner = computerOf(newcomer);
    if (joiner < 0)
        return shown;
    if (joiner == computer) {
        if (world.trustedFirst[joiner])
            shown.trustedValue = QByteArray(VaultUnlockExchange::valueBytes, char(0x7e));
        return shown;
    }
    if (!shown.trustedValue)
        return shown;
    switch (world.revealShown[joiner]) {
    case World::Reveal::honest:
        break;
    case World::Reveal::replayed:
        for (const VaultUnlockRequest& earlier : world.computers[joiner].ownRequests)
            if (earlier.requestID != id && world.exchanges[earlier.requestID].newcomerValue)
                shown.newcomerValue = world.exchanges[earlier.requestID].newcomerValue;
        break;
    case World::Reveal::servicesOwn:
        shown.newcomerValue = QByteArray(VaultUnlockExchange::valueBytes, char(0x5e));
        break;
    }
    return shown;
}

QCoro::Task<VaultUnlockExchange> Control::unlockExchange(VaultScope, QString requestID, std::stop_token)
{
    co_return shownExchange(world_, computer_, requestID.toLower());
}

QCoro::Task<VaultUnlockExchange> Control::openUnlockRequest(VaultScope, QString requestID, QByteArray trustedValue,
                                                            std::stop_token)
{
    const QString id = requestID.toLower();
    world_.openedAt[computer_].try_emplace(id, world_.step);
    VaultUnlockExchange& kept = world_.exchanges[id];
    if (kept.trustedValue && *kept.trustedValue != trustedValue)
        throw CloudError::httpStatus(409);
    kept.trustedValue = trustedValue;
    // A request of the service's own stands in for the newcomer's: the
    // approver's value is handed on to the newcomer's own request.
    if (const auto swapped = world_.swapped.find(id); swapped != world_.swapped.end())
        if (!world_.exchanges[swapped->second.imitated].trustedValue)
            world_.exchanges[swapped->second.imitated].trustedValue = trustedValue;
    co_return shownExchange(world_, computer_, id);
}

QCoro::Task<VaultUnlockExchange> Control::revealUnlockValue(VaultScope, QString requestID, QByteArray newcomerValue,
                                                            std::stop_token)
{
    const QString id = requestID.toLower();
    VaultUnlockExchange& kept = world_.exchanges[id];
    if (!kept.newcomerValue)
        kept.newcomerValue = newcomerValue;
    co_return shownExchange(world_, computer_, id);
}

QCoro::Task<VaultControlState> Control::approveUnlockRequest(VaultApproval approval, std::uint64_t expectedVersion,
                                                             std::stop_token)
{
    const QString recipient = approval.request.recipientDeviceID;
    // The user of this computer let the device in; the root key is on its
    // way now, whatever the service does with it.
    world_.computers[computer_].admittedHere.insert(recipient);
    world_.sealing(computer_, recipient, "the current root key");
    world_.admitting(computer_, approval);
    if (const int joiner = computerOf(recipient); joiner >= 0 && !world_.computers[computer_].compromised) {
        const std::set<QString> known = world_.knownRevoked(computer_);
        world_.computers[joiner].knows.insert(known.begin(), known.end());
        world_.computers[joiner].approver = computer_;
    }
    if (!world_.state || world_.state->version != expectedVersion)
        throw CloudError::httpStatus(409);
    VaultControlMember* entry = world_.member(recipient);
    if (!entry || entry->status != VaultMemberStatus::pending)
        throw CloudError::httpStatus(409);
    // The approver's admission of the device goes into the log with the
    // approval, unless the service drops it (the package keeps it).
    if (approval.memberRecord) {
        if (world_.dropNextAppend[computer_]) {
            world_.dropNextAppend[computer_] = false;
            world_.droppedAppend = true;
        }
        else
            world_.keep(computer_, {*approval.memberRecord});
    }
    world_.change();
    world_.member(recipient)->status = VaultMemberStatus::approved;
    world_.packages.insert_or_assign(recipient, approval);
    std::erase_if(world_.requests, [&](const VaultUnlockRequest& r) { return r.recipientDeviceID == recipient; });
    co_return world_.answerFor(computer_);
}

QCoro::Task<VaultControlState> Control::recoverMember(VaultRecoveryStatement, std::stop_token)
{
    throw CloudError::httpStatus(404);
    co_return VaultControlState{};
}

QCoro::Task<VaultControlState> Control::proposeEpoch(VaultEpochPlan plan, std::optional<VaultMemberRecord> record,
                                                     std::stop_token)
{
    for (const VaultApproval& package : plan.packages)
        world_.sealing(computer_, package.request.recipientDeviceID, "the next epoch's root key");
    if (world_.holdNextProposal) {
        // Taken, and kept back: the proposer hears of an outage.
        world_.holdNextProposal = false;
        world_.held = World::Held{plan, record, computer_};
        throw CloudError::httpStatus(503);
    }
    world_.commit(plan, record, computer_);
    co_return world_.answerFor(computer_);
}

QCoro::Task<std::vector<VaultMemberRecord>> Control::memberRecords(VaultScope, std::uint64_t from, std::stop_token)
{
    const std::vector<VaultMemberRecord>& log = world_.branch(computer_);
    std::vector<VaultMemberRecord> page;
    for (std::size_t i = static_cast<std::size_t>(from); i < log.size() && page.size() < pageSize; ++i)
        page.push_back(log[i]);
    if (world_.mangleNextPage[computer_] && page.size() > 1) {
        world_.mangleNextPage[computer_] = false;
        page.erase(page.begin() + 1);
    }
    co_return page;
}

QCoro::Task<VaultControlState> Control::appendMemberRecords(VaultScope, QList<VaultMemberRecord> records,
                                                            std::stop_token)
{
    if (!world_.state)
        throw CloudError::httpStatus(404);
    if (world_.dropNextAppend[computer_]) {
        world_.dropNextAppend[computer_] = false;
        world_.droppedAppend = true;
        co_return world_.answerFor(computer_);
    }
    world_.keep(computer_, std::vector<VaultMemberRecord>(records.begin(), records.end()));
    if (world_.bumpOnAppend)
        world_.change();
    co_return world_.answerFor(computer_);
}

QCoro::Task<std::vector<VaultEpochPlan>> Control::epochs(VaultScope, std::int64_t afterEpoch, std::stop_token)
{
    std::vector<VaultEpochPlan> answer;
    for (const VaultEpochPlan& plan : world_.plans)
        if (plan.previousEpoch >= static_cast<std::uint64_t>(afterEpoch) && answer.size() < 8)
            answer.push_back(plan);
    co_return answer;
}

QCoro::Task<std::vector<VaultUnlockRequest>> Control::unlockRequests(VaultScope, std::stop_token)
{
    co_return world_.requests;
}

QCoro::Task<VaultApproval> Control::keyPackage(VaultScope, std::stop_token)
{
    const auto found = world_.packages.find(world_.computers[computer_].id);
    if (found == world_.packages.end())
        throw CloudError::httpStatus(404);
    co_return found->second;
}

QCoro::Task<VaultControlState> Control::completeEpoch(VaultEpochCompletion completion, bool, std::stop_token)
{
    if (!world_.state || world_.state->version != completion.expectedVersion
        || completion.keyEpoch != world_.state->keyEpoch || !world_.state->rotationRequired)
        throw CloudError::httpStatus(409);
    world_.change();
    world_.state->rotationRequired = false;
    co_return world_.answerFor(computer_);
}

// --- Steps ---

std::string outcome(const std::exception_ptr& failure)
{
    if (!failure)
        return "done";
    try {
        std::rethrow_exception(failure);
    } catch (const VaultKeyError& error) {
        return std::string("VaultKeyError ") + error.what();
    } catch (const CloudError& error) {
        return std::string("CloudError ") + error.what();
    } catch (const std::exception& error) {
        return std::string("error ") + error.what();
    }
    return "failed";
}

template <class T>
std::string run(QCoro::Task<T>&& task)
{
    try {
        waitFor(std::move(task));
        return "done";
    } catch (...) {
        return outcome(std::current_exception());
    }
}

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool more() const { return at_ < size_; }
    std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }
    std::optional<std::uint8_t> peek(std::size_t ahead) const
    {
        if (at_ + ahead >= size_)
            return std::nullopt;
        return data_[at_ + ahead];
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

std::string computerStep(World& world, int i, std::uint8_t action)
{
    Computer& computer = world.computers[i];
    VaultKeyManager& manager = *computer.manager;
    switch (action % 8) {
    case 0:
        return "refresh: " + run(manager.refresh());
    case 1: {
        // The account page's revocation with the vault open here: the log
        // first, then the rotation without the device.
        const int target = (i + 1 + (action / 8) % (computerCount - 1)) % computerCount;
        const QString id = world.computers[target].id;
        computer.revokedHere.insert(id);
        std::string out = "revoke " + std::string(names[target]) + ": ";
        try {
            const VaultRevocationOutcome answered = waitFor(manager.recordRevocation(id));
            static const char* const said[] = {"written", "not in the vault", "kept", "this computer revoked first"};
            out += said[static_cast<int>(answered.result)];
            world.revocationAnswered(i, id, answered);
        } catch (...) {
            out += outcome(std::current_exception());
        }
        out += ", rotate: " + run(manager.prepareRotation({id}, true));
        return out;
    }
    case 2:
        return "prepare: " + run(manager.prepareRotation({}, true));
    case 3: {
        const std::optional<VaultRecoveryKit> kit = manager.pendingRecoveryKit();
        if (kit)
            manager.markRecoveryKitPresented(kit->package());
        return "finish: " + run(manager.finishRotation(true));
    }
    case 4:
        return "complete: " + run(manager.completeEpoch(1, false));
    case 5: {
        // The user opens the waiting request, and once the new computer's
        // value is in types the code the new computer shows.
        for (auto request = world.requests.rbegin(); request != world.requests.rend(); ++request)
            if (request->recipientDeviceID != computer.id) {
                const VaultUnlockRequest asked = *request;
                const std::string what = "approve " + text(asked.recipientDeviceID) + ": ";
                std::optional<VaultUnlockExchange> ready;
                try {
                    ready = waitFor(manager.openUnlockRequest(asked));
                } catch (...) {
                    return what + "open: " + outcome(std::current_exception());
                }
                if (!ready)
                    return what + "opened, its value not in";
                const int joiner = computerOf(asked.recipientDeviceID);
                const std::optional<std::pair<QString, QString>> shown =
                    joiner >= 0 ? world.computers[joiner].shownCode : std::nullopt;
                if (!shown)
                    return what + "no code shown there";
                return what + run(manager.approve(asked, shown->second));
            }
        return "approve: nothing waits";
    }
    case 6: {
        if (manager.hasPinnedAnchor())
            return "join: holds the vault";
        const std::optional<VaultUnlockRequest> pending = manager.pendingUnlockRequest();
        const auto package = world.packages.find(computer.id);
        if (pending && package != world.packages.end() && computer.shownCode)
            return "join (open the package): " + run(manager.completeUnlock(package->second, computer.shownCode->second));
        if (pending && (!computer.shownCode || computer.shownCode->first != pending->requestID)) {
            try {
                if (const std::optional<QString> code = waitFor(manager.unlockCode())) {
                    computer.shownCode = std::pair(pending->requestID, *code);
                    return "join: shows its code";
                }
            } catch (...) {
                return "join (code): " + outcome(std::current_exception());
            }
        }
        return "join (ask): " + run(manager.requestUnlock(vaultScope()));
    }
    default:
        world.start(i);
        return "restart";
    }
}

// A move is made to the computer that acts next (the one the input names
// after it; the last one when none follows), so that it costs one byte of
// the input like a computer's action. Cutting a view by its last entry, the
// move most orders need, has three of the sixteen slots.
int nextActor(const Input& input)
{
    for (std::size_t at = 0;; ++at) {
        const std::optional<std::uint8_t> byte = input.peek(at);
        if (!byte)
            return computerCount - 1;
        if (*byte % (computerCount + 1) != computerCount)
            return *byte % (computerCount + 1);
    }
}

// The service's lies around x's committed request.
std::string exchangeMove(World& world, int x, int which)
{
    const std::string who = names[x];
    switch (which) {
    case 0: {
        // A request of the service's own, for its own key and value, listed
        // in place of x's; the state lists its key for x.
        const auto genuine = std::find_if(world.requests.rbegin(), world.requests.rend(), [&](const VaultUnlockRequest& r) {
            return r.recipientDeviceID == world.computers[x].id && r.isCommitted() && !world.swapped.contains(r.requestID);
        });
        if (genuine == world.requests.rend() || !world.member(world.computers[x].id))
            return "swap " + who + "'s request: none";
        VaultUnlockRequest own = *genuine;
        const QByteArray value(VaultUnlockExchange::valueBytes, char(0x3c));
        own.requestID = makeUuid().toString(QUuid::WithoutBraces).toLower();
        own.wrappingPublicKey = snapshot->plantedWrapping;
        own.commitment = VaultUnlockRequest::commitmentTo(value);
        world.swapped[own.requestID] = {value, genuine->requestID};
        world.madeAt[own.requestID] = world.step;
        *genuine = own;
        world.change();
        world.member(world.computers[x].id)->wrappingPublicKey = snapshot->plantedWrapping;
        return "list a request of the service's own in place of " + who + "'s";
    }
    case 1:
        world.revealShown[x] = World::Reveal::replayed;
        return "show approvers the value " + who + " revealed before";
    case 2:
        world.revealShown[x] = World::Reveal::servicesOwn;
        return "show approvers a value of the service's as " + who + "'s";
    default:
        world.trustedFirst[x] = true;
        return "hand " + who + " a trusted value of the service's";
    }
}

std::string serviceStep(World& world, std::uint8_t action, Input& input)
{
    static constexpr int moves[serviceMoves] = {0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    const int x = nextActor(input);
    const std::string who = names[x];
    switch (moves[action % serviceMoves]) {
    case 0: {
        // x's view without the entry added last.
        const std::vector<VaultMemberRecord> log = world.branch(x);
        const std::size_t cut = log.empty() ? 0 : log.size() - 1;
        world.branches.emplace_back(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(cut));
        world.branchOf[x] = world.branches.size() - 1;
        return "cut " + who + "'s log to " + std::to_string(cut);
    }
    case 1: {
        // A branch of x's own: its log cut at some place (and x's later
        // appends go there).
        const std::vector<VaultMemberRecord> log = world.branch(x);
        const std::size_t cut = input.next() % (log.size() + 1);
        world.branches.emplace_back(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(cut));
        world.branchOf[x] = world.branches.size() - 1;
        return "fork " + who + "'s log at " + std::to_string(cut);
    }
    case 2: {
        const int y = input.next() % computerCount;
        world.branchOf[x] = world.branchOf[y];
        return "show " + who + " the log of " + names[y];
    }
    case 3: {
        // The revoked computer's keys admit a device of the attacker's on
        // x's branch, and the service lists it.
        int signer = -1;
        for (int i = 0; i < computerCount; ++i)
            if (world.computers[i].compromised)
                signer = i;
        if (signer < 0)
            return "plant: nobody's keys";
        const std::optional<VaultLocalKeys> keys = world.computers[signer].store->copy();
        std::vector<VaultMemberRecord>& log = world.branch(x);
        if (!keys || log.empty())
            return "plant: nothing to sign with";
        const VaultRootKey* root = keys->root(log.back().keyEpoch);
        if (!root)
            return "plant: no root of that epoch";
        const Computer& by = world.computers[signer];
        const VaultMemberRecord::Signer signing{by.id, by.installationKey, [key = by.installation](QByteArrayView m) {
                                                    return key->sign(m);
                                                }};
        const VaultMemberRecord record = VaultMemberRecord::make(
            VaultMemberRecord::Kind::admission, keys->scope, log.size(), World::headOf(log), root->keyEpoch(),
            signing, {snapshot->planted, snapshot->plantedInstallation, snapshot->plantedWrapping}, world.now,
            VaultCrypto::authorizationKey(*root, keys->scope));
        log.push_back(record);
        world.forged.insert(record.digest());
        if (!world.member(snapshot->planted)) {
            world.change();
            world.state->members.push_back({snapshot->planted, snapshot->plantedInstallation,
                                            snapshot->plantedWrapping, VaultMemberStatus::approved});
        }
        return "plant an admission by " + std::string(names[signer]) + " on " + who + "'s log";
    }
    case 4: {
        if (!world.held)
            return "release: nothing held";
        const World::Held held = *world.held;
        world.held.reset();
        try {
            world.commit(held.plan, held.record, held.proposer);
            return "commit the held plan of " + std::string(names[held.proposer]);
        } catch (...) {
            return "commit the held plan: " + outcome(std::current_exception());
        }
    }
    case 5:
        world.staleNext[x] = true;
        return "serve " + who + " an older state";
    case 6:
        world.undoRevocations[x] = !world.undoRevocations[x];
        return std::string(world.undoRevocations[x] ? "list" : "stop listing") + " revoked members as approved to "
            + who;
    case 7:
        world.mangleNextPage[x] = true;
        return "drop an entry of " + who + "'s next page";
    case 8:
        world.dropNextAppend[x] = true;
        return "drop " + who + "'s next append";
    case 9:
        world.bumpOnAppend = !world.bumpOnAppend;
        return world.bumpOnAppend ? "appends move the version" : "appends keep the version";
    case 10: {
        // The account revokes x (from a computer whose vault is not open,
        // or after the log's entry): the service lists it revoked and a
        // rotation is due. Its keys are the attacker's from now on.
        VaultControlMember* entry = world.member(world.computers[x].id);
        world.computers[x].compromised = true;
        if (!entry || entry->status == VaultMemberStatus::revoked)
            return "account revokes " + who + " (no member)";
        world.change();
        entry = world.member(world.computers[x].id);
        entry->status = VaultMemberStatus::revoked;
        world.state->rotationRequired = true;
        world.state->rotationFromEpoch = world.state->keyEpoch;
        world.packages.erase(entry->deviceID);
        std::erase_if(world.requests, [&](const VaultUnlockRequest& r) { return r.recipientDeviceID == entry->deviceID; });
        return "account revokes " + who;
    }
    case 11:
        world.holdNextProposal = true;
        return "hold the next proposed epoch";
    case 12:
        world.now += 301;
        return "time passes";
    default: {
        const std::uint8_t pick = input.next();
        // The top sixteen values lie about a newcomer's exchange.
        if (pick >= 0xf0)
            return exchangeMove(world, x, pick % 4);
        if (pick % 2) {
            // x's key package handed out without the approver's entry.
            const auto package = world.packages.find(world.computers[x].id);
            if (package == world.packages.end())
                return "strip " + who + "'s package: none";
            package->second.memberRecord.reset();
            return "strip the admission from " + who + "'s package";
        }
        VaultControlMember* entry = world.member(world.computers[x].id);
        if (!entry)
            return "swap " + who + "'s key: no member";
        world.change();
        world.member(world.computers[x].id)->wrappingPublicKey = snapshot->plantedWrapping;
        return "swap " + who + "'s listed wrapping key";
    }
    }
}

// The vault every input starts from: A creates it and lets B and C in;
// all three refresh, so the log holds A's, B's and C's admissions.
Snapshot* makeSnapshot()
{
    auto* made = new Snapshot;
    for (int i = 0; i < computerCount; ++i)
        made->installations[i] = std::make_shared<Ed25519PrivateKey>(Ed25519PrivateKey::generate());
    made->plantedInstallation = Ed25519PrivateKey::generate().publicKey();
    made->plantedWrapping = VaultDeviceWrappingKey::generate().publicKeyData();
    snapshot = made;

    World world;
    for (int i = 0; i < computerCount; ++i) {
        world.computers[i].id = deviceOf(i);
        world.computers[i].installation = made->installations[i];
        world.computers[i].installationKey = made->installations[i]->publicKey();
        world.start(i);
    }
    VaultKeyManager& a = *world.computers[0].manager;
    const VaultCreation creation = waitFor(a.createVault(vaultScope()));
    a.markRecoveryKitPresented(creation.recoveryKit.package());
    waitFor(a.finishCreation(true));
    for (int joiner : {1, 2}) {
        VaultKeyManager& manager = *world.computers[joiner].manager;
        const VaultUnlockRequest request = waitFor(manager.requestUnlock(vaultScope()));
        waitFor(a.openUnlockRequest(request));
        const std::optional<QString> code = waitFor(manager.unlockCode());
        waitFor(a.openUnlockRequest(request));
        waitFor(a.approve(request, code.value()));
        waitFor(manager.completeUnlock(world.packages.at(deviceOf(joiner)), code.value()));
    }
    for (int i : {0, 1, 2})
        waitFor(world.computers[i].manager->refresh());

    made->state = *world.state;
    made->log = world.branches[0];
    made->packages = world.packages;
    made->plans = world.plans;
    for (int i = 0; i < computerCount; ++i) {
        made->keys[i] = world.computers[i].store->copy();
        made->admitted[i] = world.computers[i].admittedHere;
        made->ownRequests[i] = world.computers[i].ownRequests;
    }
    return made;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static int arguments = 1;
    static char name[] = "vaultorder_fuzz";
    static char* values[] = {name, nullptr};
    (void)argc;
    (void)argv;
    new QCoreApplication(arguments, values);
    makeSnapshot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    World world;
    world.state = snapshot->state;
    world.branches[0] = snapshot->log;
    world.packages = snapshot->packages;
    world.plans = snapshot->plans;
    for (int i = 0; i < computerCount; ++i) {
        Computer& computer = world.computers[i];
        computer.id = deviceOf(i);
        computer.installation = snapshot->installations[i];
        computer.installationKey = snapshot->installations[i]->publicKey();
        computer.admittedHere = snapshot->admitted[i];
        computer.ownRequests = snapshot->ownRequests[i];
        if (snapshot->keys[i])
            computer.store->save(*snapshot->keys[i]);
        world.start(i);
    }
    // A let B and C in before the fuzzed steps; they know what A knew.
    world.computers[1].approver = 0;
    world.computers[2].approver = 0;

    Input input(data, size);
    for (std::size_t step = 0; step < maximumSteps && input.more(); ++step) {
        const std::uint8_t byte = input.next();
        world.step = step + 1;
        world.droppedAppend = false;
        const int actor = byte % (computerCount + 1);
        const std::uint8_t action = byte / (computerCount + 1);
        // The step is named before it runs, so that a promise it breaks
        // shows it; its outcome is added once it returns.
        const std::string who = actor == computerCount ? "service" : names[actor];
        static const char* const actions[] = {"refresh", "revoke", "prepare", "finish",
                                              "complete", "approve", "join", "restart"};
        world.trace.push_back(who + ": "
                              + (actor == computerCount ? "move " + std::to_string(action % serviceMoves)
                                                        : std::string(actions[action % 8]))
                              + " (running)");
        const std::string line = actor == computerCount ? serviceStep(world, action, input)
                                                        : computerStep(world, actor, action);
        world.trace.back() = who + ": " + line;
        world.observe();
    }
    // VAULTORDER_TRACE=1 prints the steps of an input that holds too.
    if (std::getenv("VAULTORDER_TRACE"))
        for (const std::string& step : world.trace)
            std::fprintf(stderr, "  %s\n", step.c_str());
    return 0;
}
