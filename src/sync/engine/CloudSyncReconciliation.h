#pragma once

// The steps of one sync pass after its remote, digest key and ledger are in
// hand: the first sync, the snapshot, the reconciliation of connections,
// model profiles and conversations, the ledger's write and the last sync.
// The coordinator owns the frame (phases, counts, the error exit); these
// steps touch only what the pass holds, so the coordinator may go while
// they wait.
//
// Mapping and digesting run on a worker, over copies; applying and
// uploading run on the UI thread, one record at a time.

#include "sync/engine/CloudSyncLedger.h"
#include "sync/engine/CloudSyncRemote.h"

#include <QCoroTask>
#include <QString>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include <memory>
#include <stop_token>

namespace tw {

class CloudSyncLocalSource;
class SettingsStore;
struct AIModelConfiguration;

struct CloudSyncPass {
    std::shared_ptr<CloudSyncLocalSource> source;
    std::shared_ptr<SettingsStore> settings;
    std::shared_ptr<CloudSyncRemote> remote;
    std::shared_ptr<const CloudSyncDigest> digest;
    CloudSyncLedger ledger;
    CloudSyncRemoteSnapshot snapshot;
    std::int64_t uploaded = 0;
    std::int64_t downloaded = 0;
    // Records changed on both sides since they last agreed: the side that
    // lost is kept as a conflict copy on this computer (once: a version
    // kept already, by a pass that failed after keeping it, is not kept
    // again).
    std::int64_t replaced = 0;
    // This computer's records the locked keyring held back: their secret
    // could not be read, or a received one not stored (the record is then
    // neither applied nor recorded; the next pass with the keyring open
    // settles it).
    std::int64_t heldByKeyring = 0;
    // What the remote keeps: read before the reconciliation (their digests
    // by kind and id, for that check), and again at the pass's end.
    std::vector<CloudReplacedVersion> kept;
    std::map<std::pair<VaultObjectKind, std::string>, std::set<QString>> keptDigests;
    std::stop_token stop;
};

// sync(), snapshot(), the three reconciliations, the ledger's write, then
// syncAfterUploads() when something went up. The local model profiles are
// read while the snapshot is taken. Throws what a step throws (a failed
// snapshot its own error); the ledger is written only once all three
// reconciliations are done.
QCoro::Task<void> runCloudSyncPass(CloudSyncPass& pass);

// Whether a model profile's key may be stored with it here: its endpoint is
// https, or plain http to this computer itself (localhost, 127.0.0.0/8,
// ::1). A synced profile that sends its key anywhere else in clear is
// applied without it.
bool cloudSyncKeyMayTravel(const AIModelConfiguration& model);

} // namespace tw
