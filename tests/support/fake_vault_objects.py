"""The object side of the fake cloud service's account vault: the sealed
objects of each account's vault and its change feed.

The service never opens an envelope: it checks the shape of what it is given
(members, types, identifiers, counters, the envelope's versions, nonce and
ciphertext sizes, and that the envelope names the object of the path and the
account's vault), the caps, and the object's history, and keeps the bodies as
they came.

  GET    /v1/vault/changes?cursor=C&limit=L   (both optional: 0 and 100)
         200 {"changes":[receipt...],"nextCursor","hasMore"}: the changes
         after C in cursor order, at most L (at most 100); nextCursor the
         last one's cursor (C without changes); 400 {"error":"invalid_cursor"}
         for a cursor beyond the feed's end
  GET    /v1/vault/objects/<kind>/<id>
         200 the record: the receipt's members and "envelope"; 404
         {"error":"object_not_found"}; 410 {"error":"object_deleted"}
  PUT    /v1/vault/objects/<kind>/<id>  {"expectedRevision","envelope"}
  DELETE /v1/vault/objects/<kind>/<id>  {"expectedRevision","keyEpoch","mutationID"}
         200 the receipt of the new version

A receipt is {"kind","id","revision","keyEpoch","changeCursor",
"committedAt","deletedAt"} ("deletedAt" null unless the version is a
deletion). Every write raises the object's revision by one and appends its
receipt to the feed at the next cursor (1, 2, 3, ...); a deletion stays in the
feed as a tombstone, and the object answers 410 from then on.

A mutation is checked in this order:

  400 "invalid_mutation"          a body that is no strict JSON object of the
                                  members above, or an envelope whose shape,
                                  kind, ID or revision (the expected one + 1)
                                  does not fit; 400 "vault_mismatch" for an
                                  envelope of another vault
  200 the stored receipt          a mutation ID already committed with the
                                  same method, object and body (a repeat
                                  after a lost answer)
  409 "mutation_conflict"         a mutation ID already committed otherwise
  410 "object_deleted"            the object is deleted
  409 "vault_version_conflict"    the key epoch is not the vault's current
                                  one (a stale epoch after a rotation)
  409 "revision_conflict"         the expected revision is not the object's
                                  (0 for an object the vault does not hold)
  409 "account_quota"             the write would take the account past its
                                  quota in live objects or in stored bytes
                                  (set_quota; none by default)

Every route needs the account's vault (404 {"error":"vault_not_found"}) and
a device that is one of its approved members (403 {"error":"vault_locked"}).
The caller holds the service's lock around every call.
"""

import hashlib
import json
import re
import time
from datetime import datetime, timezone

MAX_COUNTER = (1 << 63) - 1
PAGE_SIZE = 100
KINDS = ("conversation", "connection", "modelProfile", "taskReceipt", "preferences", "credential")
# The largest ciphertext (payload and the 16-byte tag) of each kind.
CIPHERTEXT_CAP = {"conversation": 16 * 1024 * 1024 + 16, "credential": 64 * 1024 + 16}
OTHER_CIPHERTEXT_CAP = 256 * 1024 + 16
ENVELOPE_MEMBERS = {"cryptoVersion", "vaultID", "keyEpoch", "kind", "id", "payloadSchemaVersion", "revision",
                    "mutationID", "nonce", "ciphertext"}
LOWER_UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
BASE64 = re.compile(r"^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$")


class Refusal(Exception):
    def __init__(self, status, error):
        super().__init__(error)
        self.status = status
        self.error = error


def committed_at():
    now = time.time()
    return datetime.fromtimestamp(now, timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"


def strict_object(body):
    def pairs(items):
        seen = {}
        for key, value in items:
            if key in seen:
                raise ValueError("repeated member")
            seen[key] = value
        return seen

    try:
        document = json.loads(body.decode("utf-8"), object_pairs_hook=pairs)
    except (ValueError, UnicodeDecodeError):
        raise Refusal(400, "invalid_mutation")
    if not isinstance(document, dict):
        raise Refusal(400, "invalid_mutation")
    return document


def integer(value, low, high):
    return not isinstance(value, bool) and isinstance(value, int) and low <= value <= high


def base64_length(text):
    """The decoded length of padded standard Base64, or None."""
    if not isinstance(text, str) or len(text) % 4 or not BASE64.match(text):
        return None
    return len(text) // 4 * 3 - text[-2:].count("=")


class Objects:
    """One account's objects, feed and committed mutations."""

    def __init__(self):
        self.objects = {}        # "kind/id" -> {"receipt", "envelope" (None once deleted), "bytes"}
        self.feed = []           # receipts; the one at index i has cursor i + 1
        self.mutations = {}      # mutation ID -> {"fingerprint", "receipt"}
        # The live objects' count and stored body bytes, kept as they change.
        self.live_count = 0
        self.live_bytes = 0

    def store(self, key, entry):
        earlier = self.objects.get(key)
        if earlier is not None and earlier["envelope"] is not None:
            self.live_count -= 1
            self.live_bytes -= earlier["bytes"]
        if entry["envelope"] is not None:
            self.live_count += 1
            self.live_bytes += entry["bytes"]
        self.objects[key] = entry


class VaultObjects:
    def __init__(self, control):
        self.control = control
        self.accounts = {}       # account ID -> Objects
        self.quota_objects = None
        self.quota_bytes = None

    # -- commands -------------------------------------------------------------

    def set_quota(self, objects=None, size=None):
        self.quota_objects = None if objects is None else int(objects)
        self.quota_bytes = None if size is None else int(size)

    def forget(self, account_id):
        self.accounts.pop(account_id, None)

    def describe(self, account_id):
        held = self.accounts.get(account_id) or Objects()
        objects = []
        for key in sorted(held.objects):
            entry = held.objects[key]
            receipt = entry["receipt"]
            objects.append({"kind": receipt["kind"], "id": receipt["id"], "revision": receipt["revision"],
                            "keyEpoch": receipt["keyEpoch"], "changeCursor": receipt["changeCursor"],
                            "deleted": receipt["deletedAt"] is not None, "bytes": entry["bytes"]})
        live = sum(1 for entry in held.objects.values() if entry["envelope"] is not None)
        return {"cursor": len(held.feed), "live": live, "objects": objects,
                "mutations": len(held.mutations)}

    # -- requests -------------------------------------------------------------

    def serve(self, method, target, body, account, device):
        vault = self.control.vaults.get(account["id"])
        if vault is None:
            raise Refusal(404, "vault_not_found")
        entry = vault.member(device["id"])
        if entry is None or entry["status"] != "approved":
            raise Refusal(403, "vault_locked")
        held = self.accounts.setdefault(account["id"], Objects())
        path, _, query = target.partition("?")
        if path == "/v1/vault/changes":
            return self.changes(held, query)
        kind, object_id = path[len("/v1/vault/objects/"):].split("/")
        key = kind + "/" + object_id
        if method == "GET":
            stored = held.objects.get(key)
            if stored is None:
                raise Refusal(404, "object_not_found")
            if stored["envelope"] is None:
                raise Refusal(410, "object_deleted")
            return 200, dict(stored["receipt"], envelope=stored["envelope"])
        if method == "PUT":
            return self.put(vault, held, kind, object_id, body)
        return self.delete(vault, held, kind, object_id, body)

    @staticmethod
    def changes(held, query):
        values = dict(item.split("=", 1) for item in query.split("&")) if query else {}
        cursor = int(values.get("cursor", "0"))
        limit = min(int(values.get("limit", str(PAGE_SIZE))), PAGE_SIZE)
        if cursor > len(held.feed):
            raise Refusal(400, "invalid_cursor")
        changes = [dict(receipt) for receipt in held.feed[cursor:cursor + limit]]
        end = cursor + len(changes)
        return 200, {"changes": changes, "nextCursor": end, "hasMore": end < len(held.feed)}

    def put(self, vault, held, kind, object_id, body):
        document = strict_object(body)
        if set(document) != {"expectedRevision", "envelope"}:
            raise Refusal(400, "invalid_mutation")
        expected = document["expectedRevision"]
        envelope = document["envelope"]
        if not integer(expected, 0, MAX_COUNTER - 1) or not isinstance(envelope, dict):
            raise Refusal(400, "invalid_mutation")
        if set(envelope) != ENVELOPE_MEMBERS:
            raise Refusal(400, "invalid_mutation")
        nonce = base64_length(envelope["nonce"])
        ciphertext = base64_length(envelope["ciphertext"])
        if (not integer(envelope["cryptoVersion"], 1, 1) or not integer(envelope["payloadSchemaVersion"], 2, 2)
                or envelope["kind"] != kind or envelope["id"] != object_id
                or not integer(envelope["keyEpoch"], 1, MAX_COUNTER)
                or not integer(envelope["revision"], 1, MAX_COUNTER) or envelope["revision"] != expected + 1
                or not isinstance(envelope["mutationID"], str) or not LOWER_UUID.match(envelope["mutationID"])
                or nonce != 12 or ciphertext is None
                or not 16 <= ciphertext <= CIPHERTEXT_CAP.get(kind, OTHER_CIPHERTEXT_CAP)):
            raise Refusal(400, "invalid_mutation")
        if envelope["vaultID"] != vault.scope["vaultID"]:
            raise Refusal(400, "vault_mismatch")
        return self.write(vault, held, "PUT", kind, object_id, body, envelope["mutationID"], expected,
                          envelope["keyEpoch"], envelope)

    def delete(self, vault, held, kind, object_id, body):
        document = strict_object(body)
        if set(document) != {"expectedRevision", "keyEpoch", "mutationID"}:
            raise Refusal(400, "invalid_mutation")
        if (not integer(document["expectedRevision"], 1, MAX_COUNTER - 1)
                or not integer(document["keyEpoch"], 1, MAX_COUNTER)
                or not isinstance(document["mutationID"], str) or not LOWER_UUID.match(document["mutationID"])):
            raise Refusal(400, "invalid_mutation")
        return self.write(vault, held, "DELETE", kind, object_id, body, document["mutationID"],
                          document["expectedRevision"], document["keyEpoch"], None)

    def write(self, vault, held, method, kind, object_id, body, mutation_id, expected, epoch, envelope):
        key = kind + "/" + object_id
        fingerprint = (method, key, hashlib.sha256(body).hexdigest())
        earlier = held.mutations.get(mutation_id)
        if earlier is not None:
            if earlier["fingerprint"] == fingerprint:
                return 200, dict(earlier["receipt"])
            raise Refusal(409, "mutation_conflict")
        stored = held.objects.get(key)
        if stored is not None and stored["envelope"] is None:
            raise Refusal(410, "object_deleted")
        if epoch != vault.key_epoch:
            raise Refusal(409, "vault_version_conflict")
        current = stored["receipt"]["revision"] if stored is not None else 0
        if expected != current:
            raise Refusal(409, "revision_conflict")
        if envelope is not None:
            if self.quota_objects is not None and stored is None and held.live_count + 1 > self.quota_objects:
                raise Refusal(409, "account_quota")
            total = held.live_bytes - (stored["bytes"] if stored else 0) + len(body)
            if self.quota_bytes is not None and total > self.quota_bytes:
                raise Refusal(409, "account_quota")
        receipt = {"kind": kind, "id": object_id, "revision": current + 1, "keyEpoch": epoch,
                   "changeCursor": len(held.feed) + 1, "committedAt": committed_at(),
                   "deletedAt": None if envelope is not None else committed_at()}
        held.feed.append(receipt)
        held.store(key, {"receipt": receipt, "envelope": envelope, "bytes": len(body) if envelope else 0})
        held.mutations[mutation_id] = {"fingerprint": fingerprint, "receipt": receipt}
        return 200, dict(receipt)


# -- answer knobs -------------------------------------------------------------

def spoiled(action, document):
    """A feed page, receipt or record spoiled the way the knob names:
    "cursor-gap" moves every change of a page one cursor on (and its
    nextCursor), so the page no longer starts right after the request's
    cursor; "repeat-change" lists a page's last change twice;
    "skip-revision" raises the revision of a receipt, of a record (its
    envelope's too) or of a page's last change by one."""
    if not isinstance(document, dict):
        return document
    changes = document.get("changes")
    if action == "cursor-gap" and isinstance(changes, list) and changes:
        for change in changes:
            change["changeCursor"] += 1
        document["nextCursor"] += 1
    elif action == "repeat-change" and isinstance(changes, list) and changes:
        changes.append(dict(changes[-1]))
    elif action == "skip-revision":
        if isinstance(changes, list):
            if changes:
                changes[-1]["revision"] += 1
        elif isinstance(document.get("revision"), int):
            document["revision"] += 1
            if isinstance(document.get("envelope"), dict):
                document["envelope"]["revision"] += 1
    return document
