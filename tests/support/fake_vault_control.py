"""The control side of the fake cloud service's account vault.

One control record per account (the vault's version, key epoch and its
authorization public key, the stored recovery package, the rotation state
and the member devices), changed only by statements that are checked the
way the service checks them, with the second implementation of the vault's
formats in vaultpeer/control.py:

  GET  /v1/vault/state                   any device of the account; 404
                                         {"error":"vault_not_found"} without
                                         a vault
  POST /v1/vault/state                   create statement (recent sign-in):
                                         expected version 0, the recovery
                                         package of epoch 1 and version 1
                                         signed by its authorization key, the
                                         scope of this account (issuer,
                                         subject, account ID, a lower-case
                                         vault UUID), the self-approval of
                                         the signing device (its enrolled
                                         key, current, signed by the same
                                         key); the state at version 1 with
                                         the device approved
  PUT  /v1/vault/devices/self/key        {"publicKey"} (32 bytes): the
                                         device's wrapping key; a device new
                                         to the vault, or a member with a
                                         new key, becomes "pending"
  POST /v1/vault/unlock-requests         {"commitment"} (32 bytes): a new
                                         request for the device's published
                                         key, the current epoch and anchor,
                                         expiring 300 s later, verification
                                         version 3 with that commitment;
                                         "{}" (a recovering device's own):
                                         the same at version 2 without one
  GET  /v1/vault/unlock-requests/{id}    the request's device or members: the
                                         exchange of a committed request
                                         ({"trustedValue","newcomerValue"},
                                         each left out until given)
  POST /v1/vault/unlock-requests/{id}/open   members: {"trustedValue"} (32
                                         bytes), the member's fresh value;
                                         the first one stays (another is
                                         409 "unlock_request_opened")
  POST /v1/vault/unlock-requests/{id}/reveal the request's device:
                                         {"newcomerValue"}, once the request
                                         is open (409
                                         "unlock_request_not_opened"), the
                                         value the commitment was made to
                                         (400 "commitment_mismatch"), once
  GET  /v1/vault/unlock-requests         members: the 10 newest requests not
                                         used, not expired
  POST /v1/vault/unlock-requests/{id}/approve   members (recent sign-in):
                                         {"approval","expectedVersion"}: the
                                         request issued, unused and current,
                                         answered exactly, the approval
                                         signed by the current anchor; the
                                         device approved, the approval kept
                                         as its key package, the request used.
                                         Once the vault keeps a membership
                                         log, the approval carries the
                                         approver's admission of the device
                                         as "memberRecord" (the next entry,
                                         of this epoch and anchor, signed by
                                         it and by the approver, naming the
                                         request's keys), taken into the log
                                         with it
  GET  /v1/vault/devices/self/key-package the approval addressed to the device
                                         (404 {"error":"key_package_not_found"})
  GET  /v1/vault/recovery-package        the stored package
  POST /v1/vault/members/self/recover    recovery statement (recent sign-in):
                                         the device's own request issued
                                         here, unused and current, approved
                                         by the current anchor, and the
                                         recovery signature by the stored
                                         package's recovery authorization key
  POST /v1/vault/epochs                  members (recent sign-in): a plan from
                                         the current epoch and anchor, asked
                                         for or not (refused 409
                                         "rotation_running" only while the
                                         previous epoch's re-sealing runs),
                                         valid at the fake's time, packages
                                         for the proposer and other approved
                                         members with their listed keys, none
                                         for anyone else; approved members
                                         left out are pending again. Once the
                                         vault keeps a membership log, the
                                         plan carries the log's entry of the
                                         move as "memberRecord" (the next
                                         entry, kind "rotation", of the next
                                         epoch and anchor, signed by it and
                                         by the proposer), taken with it; the
                                         re-sealing of the new epoch is then
                                         due (rotation required)
  POST /v1/vault/members/statements      members: {"statements":[...]}, 1 to
                                         100 membership statements of this
                                         vault's current epoch, each signed by
                                         its anchor and naming a member; kept
                                         one per device and epoch (this epoch
                                         and the one before) and listed in the
                                         state as "memberStatements"; the
                                         version does not move
  GET  /v1/vault/members/records?from=N  members: the membership log's
                                         entries from sequence N on, in
                                         order: at most 500, and no more
                                         than fit one control answer
                                         (131,072 bytes as sent)
  POST /v1/vault/members/records         members: {"records":[...]}, 1 to 100
                                         entries that continue the log
                                         (sequence and previous digest; else
                                         409 "member_record_conflict"), of
                                         this vault's current epoch and
                                         anchor, admissions or revocations
                                         signed by that anchor and by the
                                         sending device's enrolled key; the
                                         state then says where the log stands
                                         ("memberRecords": {"count","head"});
                                         the version does not move
  GET  /v1/vault/epochs?afterEpoch=N     members: the plans leaving epoch N
                                         or later, at most 8, in order
  POST /v1/vault/epochs/complete         members (recent sign-in): the
                                         completion of the current epoch while
                                         its re-sealing runs, signed by that
                                         epoch's anchor; a repeat of the last
                                         completion is answered with the
                                         current state

Every change raises the version by one; a statement built on another
version is refused 409 {"error":"vault_version_conflict"}. Member-only
routes refuse a device that is not an approved member with 403
{"error":"vault_locked"}. Other refusals are 400 (a malformed or unsound
statement), 404 (no vault, no request) and 409 (a state that does not allow
the change). A revoked device's member status becomes "revoked", its open
requests go, and a rotation becomes due.

The clock of requests and statements is the control side's own: real time
moved by an offset, or a fixed time (set_clock).

A hostile service, for the tests that show what a computer must not
believe (hostile()): "add-member" lists a device of the service's own
making as approved, with keys whose private halves the service holds;
"swap-key" replaces a member's wrapping key with the service's; "keep-
approved" lists a revoked member as approved again; "swap-request-key"
puts the service's wrapping key into D's open unlock requests and its
listing; "drop-statement"
forgets a member's statements; "strip-admission" hands out D's key package
without the approver's admission of D until "restore-admission";
"swap-request" lists, in
place of D's open committed requests, one of the service's making (its own
wrapping key, a commitment to a value it holds, which it reveals as soon as
a member opens that request) and hands D the member's value as if D's own
request had been opened; "replay-reveal" shows members, as D's revealed
value, the one D revealed for an earlier request; "wrong-reveal" shows them
a value of the service's own; "early-open" opens D's requests with a value
of the service's own before any member does, shown to D only (members see
their own);
"drop-records" forgets the membership log's
last "count" entries (all without a count), a rollback; "forge-record"
appends an admission of D (keys of the service's own) signed by keys of the
service's own, as if a member had made it; "hide-records" shows D the log
as it stands now and no entry added after it (what D writes is checked
against the vault's log), "fork-records" gives D a branch of its own from
now on (what D writes goes there, and a plan D proposes is committed for
everyone without its entry reaching the vault's log), "show-records" shows
D the vault's log again. Each changes the state as the
service's own record would (the version moves, except for a dropped
statement and the log's changes).
"""

import base64
import binascii
import json
import os
import sys
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "vaultpeer"))
import control as peer  # noqa: E402

REQUEST_LIFETIME = 300
LISTED_REQUESTS = 10
LISTED_PLANS = 8
LISTED_RECORDS = 500
# The largest control answer a computer reads (its cap on every answer but
# an object's download).
ANSWER_BYTES = 131072
MAX_MEMBERS = 100


def answer_page(entries):
    """The first of `entries` whose list, as the service writes it, fits one
    control answer (at least one)."""
    size = len("[]")
    for count, entry in enumerate(entries):
        size += len(json.dumps(entry)) + (len(", ") if count else 0)
        if size > ANSWER_BYTES and count:
            return entries[:count]
    return entries


class Refusal(Exception):
    """An answer that ends a request: status and error code."""

    def __init__(self, status, error):
        super().__init__(error)
        self.status = status
        self.error = error


def b64(data):
    return base64.b64encode(data).decode("ascii")


def unb64(text):
    try:
        return peer.b64decode_strict(text)
    except ValueError:
        raise Refusal(400, "invalid_statement")


# The peer's refusals as the service names them.
REFUSALS = {
    "authenticationFailed": "invalid_signature",
    "invalidMembership": "invalid_statement",
    "expiredRequest": "expired_request",
}


def unsound(check, *args):
    """Runs one of the peer's checks; any refusal of it is 400."""
    try:
        return check(*args)
    except peer.Refused as refusal:
        raise Refusal(400, REFUSALS.get(refusal.args[0], "invalid_statement"))
    except (ValueError, TypeError, KeyError, AttributeError):
        raise Refusal(400, "invalid_statement")


class Vault:
    """One account's control record and what hangs on it."""

    def __init__(self, scope, recovery, anchor, creator):
        self.scope = scope
        self.version = 1
        self.key_epoch = 1
        self.recovery_version = 1
        self.anchor = anchor
        self.rotation_from = 0
        self.rotation_required = False
        self.members = [creator]          # {"deviceID", "installationPublicKey", "wrappingPublicKey", "status"}
        self.recovery = recovery          # the stored package, as JSON
        self.anchors = {1: anchor}
        self.plans = []                   # accepted plans, oldest first
        self.requests = {}                # request ID -> {"request", "used", "made"}
        self.order = 0
        self.packages = {}                # device ID -> approval JSON
        self.device_keys = {creator["deviceID"]: creator["wrappingPublicKey"]}
        self.completion = None            # the last completion taken
        self.history = []                 # earlier states, oldest first
        self.statements = []              # membership statements, as JSON
        self.log = []                     # the membership log, as JSON
        self.stripped = set()             # devices handed their package without its admission
        # Per device, the log it is shown instead of the vault's own: "hide-
        # records" freezes its view (what it writes goes to the vault's log),
        # "fork-records" gives it a branch of its own (what it writes goes
        # there, and a plan it proposes is committed for everyone).
        self.hidden = {}                  # device ID -> the entries it is shown
        self.branches = {}                # device ID -> its own branch of the log
        self.viewer = None                # the device whose request is served
        self.exchange_lies = {}           # device ID -> a hostile move on its requests' exchange

    @property
    def records(self):
        """The log the device being served writes to."""
        return self.branches.get(self.viewer, self.log)

    @records.setter
    def records(self, value):
        if self.viewer in self.branches:
            self.branches[self.viewer] = value
        else:
            self.log = value

    def shown_records(self):
        """The log the device being served is shown."""
        if self.viewer in self.hidden:
            return self.hidden[self.viewer]
        return self.records

    def member(self, device_id):
        for entry in self.members:
            if entry["deviceID"] == device_id:
                return entry
        return None

    def state_json(self):
        state = {
            "scope": dict(self.scope),
            "version": self.version,
            "keyEpoch": self.key_epoch,
            "recoveryVersion": self.recovery_version,
            "authorizationPublicKey": b64(self.anchor),
            "rotationFromEpoch": self.rotation_from,
            "rotationRequired": self.rotation_required,
            "members": [
                {
                    "deviceID": m["deviceID"],
                    "installationPublicKey": b64(m["installationPublicKey"]),
                    "wrappingPublicKey": b64(m["wrappingPublicKey"]),
                    "status": m["status"],
                }
                for m in self.members
            ],
        }
        if self.statements:
            state["memberStatements"] = [dict(statement) for statement in self.statements]
        shown = self.shown_records()
        if shown:
            state["memberRecords"] = {"count": len(shown), "head": b64(peer.member_record_digest(shown[-1]))}
        return state

    def record_head(self):
        if not self.records:
            return bytes(32)
        return peer.member_record_digest(self.records[-1])

    def changing(self):
        """Keeps the state before a change and raises the version."""
        self.history.append(self.state_json())
        self.version += 1


class VaultControl:
    """The control side; the caller holds the service's lock around every
    call, so nothing here locks."""

    def __init__(self, issuer):
        self.issuer = issuer
        self.vaults = {}                  # account ID -> Vault
        self.clock_offset = 0
        self.clock_fixed = None

    # -- the clock ------------------------------------------------------------

    def now(self):
        if self.clock_fixed is not None:
            return self.clock_fixed
        return int(time.time()) + self.clock_offset

    def set_clock(self, offset=None, fixed=None):
        self.clock_offset = int(offset or 0)
        self.clock_fixed = None if fixed is None else int(fixed)

    # -- commands -------------------------------------------------------------

    def describe(self, account_id):
        vault = self.vaults.get(account_id)
        if vault is None:
            return {"state": None}
        return {
            "state": vault.state_json(),
            "plans": len(vault.plans),
            "planRecipients": [[package["request"]["recipientDeviceID"] for package in plan["packages"]]
                               for plan in vault.plans],
            "openRequests": [r["request"]["requestID"] for r in self.open_requests(vault)],
            "keyPackages": sorted(vault.packages),
            "recoveryVersion": vault.recovery["version"],
            "records": [[r["kind"], r["signerDeviceID"], r["subjectDeviceID"]] for r in vault.records],
        }

    def older_state(self, account_id, steps):
        """The state `steps` changes back (the oldest kept when fewer)."""
        vault = self.vaults.get(account_id)
        if vault is None:
            return None
        if not vault.history:
            return vault.state_json()
        return vault.history[max(0, len(vault.history) - steps)]

    def revoke(self, account_id, device_id):
        """The account revoked the device: it leaves the vault's trust and a
        new key epoch becomes due."""
        vault = self.vaults.get(account_id)
        if vault is None:
            return
        entry = vault.member(device_id)
        if entry is None or entry["status"] == "revoked":
            return
        vault.changing()
        entry["status"] = "revoked"
        vault.rotation_required = True
        vault.rotation_from = vault.key_epoch
        vault.packages.pop(device_id, None)
        for record in vault.requests.values():
            if record["request"]["recipientDeviceID"] == device_id:
                record["used"] = True

    # -- requests -------------------------------------------------------------

    def serve(self, method, target, body, account, device, claims, check_recent):
        """Status and JSON answer of one control request whose proof held;
        `device` is the proving device, `check_recent` refuses an old
        sign-in."""
        path, _, query = target.partition("?")
        vault = self.vaults.get(account["id"])
        if vault is None:
            return self.serve_for(method, path, query, body, account, device, claims, check_recent, vault)
        vault.viewer = device["id"]
        try:
            return self.serve_for(method, path, query, body, account, device, claims, check_recent, vault)
        finally:
            vault.viewer = None

    def serve_for(self, method, path, query, body, account, device, claims, check_recent, vault):
        if path == "/v1/vault/state" and method == "POST":
            check_recent(claims)
            return self.create(body, account, device, claims)
        if vault is None:
            raise Refusal(404, "vault_not_found")
        if path == "/v1/vault/state":
            return 200, vault.state_json()
        if path == "/v1/vault/devices/self/key" and method == "PUT":
            return self.publish_key(vault, body, device)
        if path == "/v1/vault/unlock-requests" and method == "POST":
            return self.request_unlock(vault, body, device)
        if path.startswith("/v1/vault/unlock-requests/") and not path.endswith("/approve"):
            return self.exchange(vault, path[len("/v1/vault/unlock-requests/"):], method, body, device)
        if path == "/v1/vault/devices/self/key-package":
            package = vault.packages.get(device["id"])
            if package is None:
                raise Refusal(404, "key_package_not_found")
            if device["id"] in vault.stripped:
                package = {key: value for key, value in package.items() if key != "memberRecord"}
            return 200, package
        if path == "/v1/vault/recovery-package" and method == "GET":
            return 200, vault.recovery
        if path == "/v1/vault/members/self/recover":
            check_recent(claims)
            return self.recover(vault, body, device)
        self.require_member(vault, device)
        if path == "/v1/vault/unlock-requests":
            listed = [record for record in self.open_requests(vault) if not record.get("hidden")]
            return 200, [record["request"] for record in listed[-LISTED_REQUESTS:]]
        if path.startswith("/v1/vault/unlock-requests/") and path.endswith("/approve"):
            check_recent(claims)
            request_id = path[len("/v1/vault/unlock-requests/"):-len("/approve")].lower()
            return self.approve(vault, request_id, body, device)
        if path == "/v1/vault/epochs" and method == "GET":
            after = int(query.partition("=")[2]) if query else 0
            plans = [plan for plan in vault.plans if plan["previousEpoch"] >= after]
            return 200, plans[:LISTED_PLANS]
        if path == "/v1/vault/epochs":
            check_recent(claims)
            return self.propose(vault, body, device)
        if path == "/v1/vault/epochs/complete":
            check_recent(claims)
            return self.complete(vault, body)
        if path == "/v1/vault/members/statements":
            return self.keep_statements(vault, body)
        if path == "/v1/vault/members/records" and method == "GET":
            start = int(query.partition("=")[2]) if query else 0
            return 200, answer_page(vault.shown_records()[start:start + LISTED_RECORDS])
        if path == "/v1/vault/members/records":
            return self.keep_records(vault, body, device)
        raise Refusal(404, "not_found")

    def check_record(self, vault, record, device, sequence, previous, kinds, epoch, anchor):
        """One entry as an honest service takes it: it continues the log,
        is of this vault and epoch, and both its signatures hold."""
        if not isinstance(record, dict) or not self.scope_is_vaults(record.get("scope"), vault):
            raise Refusal(400, "invalid_scope")
        if record.get("sequence") != sequence or record.get("previousDigest") != b64(previous):
            raise Refusal(409, "member_record_conflict")
        if record.get("kind") not in kinds or record.get("keyEpoch") != epoch:
            raise Refusal(400, "invalid_statement")
        if unb64(record.get("authorizationPublicKey")) != anchor:
            raise Refusal(409, "not_the_current_epoch")
        if (record.get("signerDeviceID") != device["id"]
                or unb64(record.get("signerInstallationPublicKey")) != device["publicKey"]):
            raise Refusal(400, "not_this_device")
        unsound(peer.verify_member_record, record)

    def keep_records(self, vault, body, device):
        document = self.statement(body, ("records",))
        records = document["records"]
        if not isinstance(records, list) or not 1 <= len(records) <= MAX_MEMBERS:
            raise Refusal(400, "invalid_statement")
        previous = vault.record_head()
        # A log whose entries stop before the vault's epoch (the move was
        # made on another branch) takes that move as its next entry.
        behind = bool(vault.records) and vault.records[-1]["keyEpoch"] + 1 == vault.key_epoch
        for offset, record in enumerate(records):
            kinds = ("rotation",) if behind and offset == 0 else ("admission", "revocation")
            self.check_record(vault, record, device, len(vault.records) + offset, previous,
                              kinds, vault.key_epoch, vault.anchor)
            if kinds == ("rotation",) and record.get("subjectDeviceID") != device["id"]:
                raise Refusal(400, "invalid_statement")
            previous = peer.member_record_digest(record)
        vault.records.extend(records)
        return 200, vault.state_json()

    def keep_statements(self, vault, body):
        document = self.statement(body, ("statements",))
        statements = document["statements"]
        if not isinstance(statements, list) or not 1 <= len(statements) <= MAX_MEMBERS:
            raise Refusal(400, "invalid_statement")
        for statement in statements:
            if not isinstance(statement, dict) or not self.scope_is_vaults(statement.get("scope"), vault):
                raise Refusal(400, "invalid_scope")
            if statement.get("keyEpoch") != vault.key_epoch or unb64(statement.get("authorizationPublicKey")) != vault.anchor:
                raise Refusal(409, "not_the_current_epoch")
            message = unsound(peer.member_statement_message, statement)
            signature = unb64(statement["signature"]) if isinstance(statement.get("signature"), str) else b""
            if len(signature) != 64 or not peer.verifies(vault.anchor, message, signature):
                raise Refusal(400, "invalid_signature")
            if vault.member(statement["deviceID"]) is None:
                raise Refusal(409, "not_a_member")
        for statement in statements:
            vault.statements = [kept for kept in vault.statements
                                if (kept["deviceID"], kept["keyEpoch"]) != (statement["deviceID"], statement["keyEpoch"])]
            vault.statements.append(statement)
        vault.statements = [kept for kept in vault.statements if kept["keyEpoch"] + 1 >= vault.key_epoch]
        return 200, vault.state_json()

    # -- a hostile service --------------------------------------------------------

    def hostile(self, account_id, action, device_id):
        """What a service that wants the vault's keys might do; see the
        module's header."""
        vault = self.vaults.get(account_id)
        if vault is None:
            raise ValueError("no vault")
        entry = vault.member(device_id)
        if action == "add-member":
            if entry is not None:
                raise ValueError("already a member")
            vault.changing()
            vault.members.append({"deviceID": device_id, "installationPublicKey": os.urandom(32),
                                  "wrappingPublicKey": peer_public_key(), "status": "approved"})
            return {}
        if entry is None:
            raise ValueError("no such member")
        if action == "swap-key":
            vault.changing()
            entry["wrappingPublicKey"] = peer_public_key()
            return {}
        if action == "keep-approved":
            vault.changing()
            entry["status"] = "approved"
            return {}
        if action == "swap-request-key":
            # D's open requests and its listing carry the service's wrapping
            # key: an approval would seal the vault's key to the service.
            vault.changing()
            key = peer_public_key()
            entry["wrappingPublicKey"] = key
            vault.device_keys[device_id] = key
            for record in vault.requests.values():
                if record["request"]["recipientDeviceID"] == device_id and not record["used"]:
                    record["request"]["wrappingPublicKey"] = b64(key)
            return {}
        if action == "swap-request":
            # D's open committed requests are hidden from members; one of
            # the service's making, for its own key and value, is listed.
            vault.changing()
            genuine = [record for record in self.open_requests(vault)
                       if record["request"]["recipientDeviceID"] == device_id
                       and record["request"]["verificationVersion"] == 3 and not record.get("hidden")]
            if not genuine:
                raise ValueError("no open committed request of that device")
            value = os.urandom(32)
            request = dict(genuine[-1]["request"])
            request.update({"requestID": str(uuid.uuid4()), "challenge": b64(os.urandom(32)),
                            "wrappingPublicKey": b64(peer_public_key()),
                            "commitment": b64(peer.unlock_commitment(value))})
            for record in genuine:
                record["hidden"] = True
            vault.order += 1
            vault.requests[request["requestID"]] = {
                "request": request, "used": False, "made": vault.order, "exchange": {},
                "service_value": value, "relay_to": [r["request"]["requestID"] for r in genuine]}
            return {}
        if action == "honest-exchange":
            vault.exchange_lies.pop(device_id, None)
            return {}
        if action in ("replay-reveal", "wrong-reveal", "early-open"):
            vault.exchange_lies[device_id] = action
            if action == "early-open":
                for record in self.open_requests(vault):
                    if record["request"]["recipientDeviceID"] == device_id:
                        record["device_trust"] = b64(os.urandom(32))
            return {}
        if action == "drop-statement":
            vault.statements = [kept for kept in vault.statements if kept["deviceID"] != device_id]
            return {}
        if action == "strip-admission":
            # D's key package, once approved, is handed out without the
            # approver's admission of D (kept aside for restore-admission).
            vault.stripped.add(device_id)
            return {}
        if action == "restore-admission":
            vault.stripped.discard(device_id)
            return {}
        raise ValueError("unknown hostile action %r" % action)

    def hostile_records(self, account_id, action, device_id, count):
        """The membership log's lies; see the module's header."""
        vault = self.vaults.get(account_id)
        if vault is None:
            raise ValueError("no vault")
        if action == "hide-records":
            vault.hidden[device_id] = list(vault.log)
            return {"count": len(vault.log)}
        if action == "fork-records":
            vault.branches[device_id] = list(vault.log)
            return {"count": len(vault.log)}
        if action == "show-records":
            vault.hidden.pop(device_id, None)
            vault.branches.pop(device_id, None)
            return {"count": len(vault.log)}
        if action == "drop-records":
            keep = 0 if count is None else max(0, len(vault.records) - int(count))
            del vault.records[keep:]
            return {"count": len(vault.records)}
        if action == "forge-record":
            from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
            signer = Ed25519PrivateKey.generate()
            previous = vault.record_head()
            record = peer.make_member_record(
                "admission", vault.scope, len(vault.records), previous, vault.key_epoch, os.urandom(32),
                vault.records[0]["signerDeviceID"] if vault.records else "device-forged", signer, device_id,
                os.urandom(32), peer_public_key(), self.now())
            vault.records.append(record)
            return {"count": len(vault.records)}
        raise ValueError("unknown hostile action %r" % action)

    def require_member(self, vault, device):
        entry = vault.member(device["id"])
        if entry is None or entry["status"] != "approved":
            raise Refusal(403, "vault_locked")

    @staticmethod
    def statement(body, required):
        document = peer_json(body)
        if not isinstance(document, dict) or not set(required) <= set(document):
            raise Refusal(400, "invalid_statement")
        return document

    @staticmethod
    def expect_version(vault_version, document):
        expected = document.get("expectedVersion")
        if isinstance(expected, bool) or not isinstance(expected, int):
            raise Refusal(400, "invalid_statement")
        if expected != vault_version:
            raise Refusal(409, "vault_version_conflict")

    def open_requests(self, vault):
        now = self.now()
        records = [r for r in vault.requests.values() if not r["used"] and now < r["request"]["expiresAt"]]
        return sorted(records, key=lambda r: r["made"])

    def scope_is_vaults(self, scope, vault):
        return isinstance(scope, dict) and unsound(peer.same_scope, scope, vault.scope)

    def current_request(self, vault, request_id):
        """The issued, unused request of that ID, still current."""
        record = vault.requests.get(request_id)
        if record is None:
            raise Refusal(404, "unlock_request_not_found")
        if record["used"]:
            raise Refusal(409, "unlock_request_used")
        if self.now() >= record["request"]["expiresAt"]:
            raise Refusal(409, "unlock_request_expired")
        return record

    # -- the statements -------------------------------------------------------

    def create(self, body, account, device, claims):
        document = self.statement(body, ("expectedVersion", "recovery", "selfApproval"))
        vault = self.vaults.get(account["id"])
        self.expect_version(vault.version if vault else 0, document)
        recovery = document["recovery"]
        approval = document["selfApproval"]
        scope = unsound(peer.member, recovery, "scope")
        if not isinstance(scope, dict) or set(scope) != {"issuer", "subject", "accountID", "vaultID"}:
            raise Refusal(400, "invalid_scope")
        if (scope["issuer"] != self.issuer or scope["subject"] != claims["sub"]
                or scope["accountID"] != account["id"] or not isinstance(scope["vaultID"], str)
                or not peer.is_uuid(scope["vaultID"]) or scope["vaultID"] != scope["vaultID"].lower()):
            raise Refusal(400, "invalid_scope")
        unsound(peer.verify_recovery_package, recovery)
        if recovery["keyEpoch"] != 1 or recovery["version"] != 1:
            raise Refusal(400, "invalid_statement")
        anchor = unb64(recovery["authorizationPublicKey"])
        request = unsound(peer.member, approval, "request")
        unsound(peer.verify_approval, approval, anchor)
        unsound(peer.validate_request, request, self.now())
        if not unsound(peer.same_scope, request["scope"], scope) or request["keyEpoch"] != 1:
            raise Refusal(400, "invalid_statement")
        self.require_device(request, device)
        creator = {"deviceID": device["id"], "installationPublicKey": device["publicKey"],
                   "wrappingPublicKey": unb64(request["wrappingPublicKey"]), "status": "approved"}
        vault = Vault(dict(scope), recovery, anchor, creator)
        vault.packages[device["id"]] = approval
        self.vaults[account["id"]] = vault
        return 200, vault.state_json()

    @staticmethod
    def require_device(request, device):
        """The request names the proving device with its enrolled key."""
        if (request["recipientDeviceID"] != device["id"]
                or unb64(request["installationPublicKey"]) != device["publicKey"]):
            raise Refusal(400, "not_this_device")

    def publish_key(self, vault, body, device):
        document = self.statement(body, ("publicKey",))
        if set(document) != {"publicKey"} or not isinstance(document["publicKey"], str):
            raise Refusal(400, "invalid_statement")
        key = unb64(document["publicKey"])
        if len(key) != 32:
            raise Refusal(400, "invalid_public_key")
        entry = vault.member(device["id"])
        if entry is not None and entry["status"] == "approved" and entry["wrappingPublicKey"] == key:
            return 200, vault.state_json()
        if entry is not None and entry["status"] == "revoked":
            raise Refusal(403, "vault_locked")
        if entry is None and len(vault.members) >= MAX_MEMBERS:
            raise Refusal(409, "too_many_members")
        if entry is not None and entry["wrappingPublicKey"] == key:
            return 200, vault.state_json()
        vault.changing()
        if entry is None:
            vault.members.append({"deviceID": device["id"], "installationPublicKey": device["publicKey"],
                                  "wrappingPublicKey": key, "status": "pending"})
        else:
            # A member that lost its keys publishes a new one: it is pending
            # again until an approval or its recovery, and its old key
            # package is gone.
            entry["wrappingPublicKey"] = key
            entry["status"] = "pending"
            vault.packages.pop(device["id"], None)
        vault.device_keys[device["id"]] = key
        return 200, vault.state_json()

    def request_unlock(self, vault, body, device):
        document = self.statement(body, ())
        if set(document) - {"commitment"}:
            raise Refusal(400, "invalid_statement")
        commitment = None
        if "commitment" in document:
            commitment = unb64(document["commitment"]) if isinstance(document["commitment"], str) else b""
            if len(commitment) != 32:
                raise Refusal(400, "invalid_statement")
        key = vault.device_keys.get(device["id"])
        entry = vault.member(device["id"])
        if key is None or entry is None:
            raise Refusal(409, "device_key_missing")
        if entry["status"] == "revoked":
            raise Refusal(403, "vault_locked")
        request = {
            "scope": dict(vault.scope),
            "keyEpoch": vault.key_epoch,
            "recipientDeviceID": device["id"],
            "installationPublicKey": b64(device["publicKey"]),
            "wrappingPublicKey": b64(key),
            "requestID": str(uuid.uuid4()),
            "challenge": b64(os.urandom(32)),
            "expiresAt": self.now() + REQUEST_LIFETIME,
            "verificationVersion": 2 if commitment is None else 3,
            "authorizationPublicKey": b64(vault.anchor),
        }
        if commitment is not None:
            request["commitment"] = b64(commitment)
        vault.order += 1
        vault.requests[request["requestID"]] = {"request": request, "used": False, "made": vault.order,
                                                "exchange": {}}
        if vault.exchange_lies.get(device["id"]) == "early-open":
            vault.requests[request["requestID"]]["device_trust"] = b64(os.urandom(32))
        return 200, request

    # -- the exchange of a committed request ----------------------------------

    def exchange_view(self, vault, record, for_device):
        """The exchange as the service shows it to the request's device
        (`for_device`) or to members, with the hostile moves applied."""
        shown = dict(record["exchange"])
        device_id = record["request"]["recipientDeviceID"]
        lie = vault.exchange_lies.get(device_id)
        if for_device:
            if "device_trust" in record:
                shown["trustedValue"] = record["device_trust"]
            return shown
        if lie == "wrong-reveal" and "trustedValue" in shown:
            shown["newcomerValue"] = b64(os.urandom(32))
        if lie == "replay-reveal" and "trustedValue" in shown:
            earlier = [r["exchange"]["newcomerValue"] for r in vault.requests.values()
                       if r is not record and r["request"]["recipientDeviceID"] == device_id
                       and "newcomerValue" in r.get("exchange", {})]
            shown["newcomerValue"] = earlier[-1] if earlier else b64(os.urandom(32))
        return shown

    def exchange(self, vault, rest, method, body, device):
        request_id, _, action = rest.partition("/")
        record = vault.requests.get(request_id.lower())
        if record is None or record["request"]["verificationVersion"] != 3:
            raise Refusal(404, "unlock_request_not_found")
        own = record["request"]["recipientDeviceID"] == device["id"]
        if action == "" and method == "GET":
            if not own:
                self.require_member(vault, device)
            return 200, self.exchange_view(vault, record, own)
        if method != "POST" or action not in ("open", "reveal"):
            raise Refusal(404, "not_found")
        exchange = record["exchange"]
        if action == "open":
            self.require_member(vault, device)
            document = self.statement(body, ("trustedValue",))
            value = document["trustedValue"]
            if set(document) != {"trustedValue"} or not isinstance(value, str) or len(unb64(value)) != 32:
                raise Refusal(400, "invalid_statement")
            if record["used"] or self.now() >= record["request"]["expiresAt"]:
                raise Refusal(409, "unlock_request_used")
            if exchange.get("trustedValue", value) != value:
                raise Refusal(409, "unlock_request_opened")
            exchange["trustedValue"] = value
            if "service_value" in record:
                # The service's own request: it reveals its value at once and
                # hands the member's value on to the device it imitates.
                exchange["newcomerValue"] = b64(record["service_value"])
                for relayed in record["relay_to"]:
                    vault.requests[relayed]["exchange"].setdefault("trustedValue", value)
            return 200, self.exchange_view(vault, record, False)
        if not own:
            raise Refusal(403, "not_this_device")
        document = self.statement(body, ("newcomerValue",))
        value = document["newcomerValue"]
        if set(document) != {"newcomerValue"} or not isinstance(value, str):
            raise Refusal(400, "invalid_statement")
        if "trustedValue" not in exchange and "device_trust" not in record:
            raise Refusal(409, "unlock_request_not_opened")
        if peer.unlock_commitment(unb64(value)) != unb64(record["request"]["commitment"]):
            raise Refusal(400, "commitment_mismatch")
        if exchange.get("newcomerValue", value) != value:
            raise Refusal(409, "unlock_request_revealed")
        exchange["newcomerValue"] = value
        return 200, self.exchange_view(vault, record, True)

    def approve(self, vault, request_id, body, approver):
        document = self.statement(body, ("approval", "expectedVersion"))
        self.expect_version(vault.version, document)
        record = self.current_request(vault, request_id)
        approval = document["approval"]
        if not isinstance(approval, dict) or approval.get("request") != record["request"]:
            raise Refusal(400, "not_the_request")
        unsound(peer.verify_approval, approval, vault.anchor)
        device_id = record["request"]["recipientDeviceID"]
        entry = vault.member(device_id)
        if entry is None or entry["status"] == "revoked":
            raise Refusal(409, "not_a_pending_member")
        # The approver's admission of the device travels with the approval
        # once the vault keeps a log, and is taken with it.
        admission = approval.get("memberRecord")
        if vault.records and admission is None:
            raise Refusal(400, "member_record_missing")
        if admission is not None:
            self.check_record(vault, admission, approver, len(vault.records), vault.record_head(), ("admission",),
                              vault.key_epoch, vault.anchor)
            request = record["request"]
            if (admission.get("subjectDeviceID") != device_id
                    or admission.get("subjectInstallationPublicKey") != request["installationPublicKey"]
                    or admission.get("subjectWrappingPublicKey") != request["wrappingPublicKey"]):
                raise Refusal(400, "not_the_request")
        vault.changing()
        if admission is not None:
            vault.records.append(admission)
        entry["status"] = "approved"
        entry["wrappingPublicKey"] = unb64(record["request"]["wrappingPublicKey"])
        record["used"] = True
        vault.packages[device_id] = approval
        return 200, vault.state_json()

    def recover(self, vault, body, device):
        document = self.statement(body, ("expectedVersion", "approval", "recoverySignature"))
        self.expect_version(vault.version, document)
        approval = document["approval"]
        request = unsound(peer.member, approval, "request")
        request_id = request.get("requestID") if isinstance(request, dict) else None
        if not isinstance(request_id, str):
            raise Refusal(400, "invalid_statement")
        record = self.current_request(vault, request_id.lower())
        if request != record["request"]:
            raise Refusal(400, "not_the_request")
        self.require_device(request, device)
        unsound(peer.verify_approval, approval, vault.anchor)
        signature = unb64(document["recoverySignature"]) if isinstance(document["recoverySignature"], str) else b""
        message = unsound(peer.recover_member_message, approval, vault.recovery)
        if len(signature) != 64 or not peer.verifies(unb64(vault.recovery["recoveryAuthorizationPublicKey"]),
                                                     message, signature):
            raise Refusal(400, "invalid_signature")
        entry = vault.member(device["id"])
        if entry is None:
            raise Refusal(409, "device_key_missing")
        vault.changing()
        entry["status"] = "approved"
        entry["wrappingPublicKey"] = unb64(request["wrappingPublicKey"])
        record["used"] = True
        vault.packages[device["id"]] = approval
        return 200, vault.state_json()

    def propose(self, vault, body, proposer):
        plan = self.statement(body, ("scope", "expectedVersion", "previousEpoch", "nextEpoch", "previousAnchor",
                                     "nextAnchor", "packages", "recovery", "signature"))
        if not self.scope_is_vaults(plan["scope"], vault):
            raise Refusal(400, "invalid_scope")
        # The move's entry of the membership log travels with the plan; the
        # plan is kept as it is signed.
        record = plan.pop("memberRecord", None)
        self.expect_version(vault.version, plan)
        # A rotation is taken whenever a member proposes one, not only when
        # the service asks: only the previous epoch's re-sealing must be done.
        if vault.rotation_required and vault.rotation_from < vault.key_epoch:
            raise Refusal(409, "rotation_running")
        if plan["previousEpoch"] != vault.key_epoch or unb64(plan["previousAnchor"]) != vault.anchor:
            raise Refusal(409, "not_the_current_epoch")
        unsound(peer.verify_plan, plan, self.now())
        if vault.records and record is None:
            raise Refusal(400, "member_record_missing")
        if record is not None:
            self.check_record(vault, record, proposer, len(vault.records), vault.record_head(), ("rotation",),
                              plan["nextEpoch"], unb64(plan["nextAnchor"]))
        approved = {m["deviceID"]: m for m in vault.members if m["status"] == "approved"}
        recipients = {}
        for package in plan["packages"]:
            request = package["request"]
            recipients[request["recipientDeviceID"]] = request
        if not set(recipients) <= set(approved) or proposer["id"] not in recipients:
            raise Refusal(400, "packages_not_for_the_members")
        for device_id, request in recipients.items():
            entry = approved[device_id]
            if (unb64(request["installationPublicKey"]) != entry["installationPublicKey"]
                    or unb64(request["wrappingPublicKey"]) != entry["wrappingPublicKey"]):
                raise Refusal(400, "packages_not_for_the_members")
        vault.changing()
        for device_id, entry in approved.items():
            if device_id not in recipients:
                # Left out of the new epoch: it holds none of its keys.
                entry["status"] = "pending"
                vault.packages.pop(device_id, None)
        if record is not None:
            vault.records.append(record)
        vault.rotation_from = vault.key_epoch
        vault.rotation_required = True
        vault.key_epoch = plan["nextEpoch"]
        vault.anchor = unb64(plan["nextAnchor"])
        vault.anchors[vault.key_epoch] = vault.anchor
        vault.recovery = plan["recovery"]
        vault.recovery_version = plan["recovery"]["version"]
        vault.plans.append(plan)
        vault.completion = None
        return 200, vault.state_json()

    def complete(self, vault, body):
        completion = self.statement(body, ("scope", "keyEpoch", "expectedVersion", "expectedCursor", "signature"))
        if not self.scope_is_vaults(completion["scope"], vault):
            raise Refusal(400, "invalid_scope")
        if completion == vault.completion and not vault.rotation_required:
            # Taken already: a repeat after a lost answer.
            if vault.version == completion["expectedVersion"] + 1:
                return 200, vault.state_json()
            raise Refusal(409, "vault_version_conflict")
        self.expect_version(vault.version, completion)
        if not vault.rotation_required or not vault.rotation_from < vault.key_epoch:
            raise Refusal(409, "rotation_not_running")
        if completion["keyEpoch"] != vault.key_epoch:
            raise Refusal(409, "not_the_current_epoch")
        cursor = completion["expectedCursor"]
        if isinstance(cursor, bool) or not isinstance(cursor, int) or cursor < 0:
            raise Refusal(400, "invalid_statement")
        message = unsound(peer.completion_message, completion)
        signature = unb64(completion["signature"]) if isinstance(completion["signature"], str) else b""
        if len(signature) != 64 or not peer.verifies(vault.anchor, message, signature):
            raise Refusal(400, "invalid_signature")
        vault.changing()
        vault.rotation_required = False
        vault.completion = completion
        return 200, vault.state_json()


def peer_public_key():
    """A fresh X25519 public key whose private half stays here."""
    from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
    from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

    return X25519PrivateKey.generate().public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def peer_json(body):
    """A request body as strict JSON (repeated member names refused)."""
    import json

    def pairs(items):
        seen = {}
        for key, value in items:
            if key in seen:
                raise ValueError("repeated member")
            seen[key] = value
        return seen

    try:
        return json.loads(body.decode("utf-8"), object_pairs_hook=pairs)
    except (ValueError, UnicodeDecodeError):
        raise Refusal(400, "invalid_json")


def flip_member(document, name):
    """The document with one byte of the first Base64 member `name` (depth
    first) flipped; the document unchanged when it has none."""

    def walk(value):
        if isinstance(value, dict):
            for key, item in value.items():
                if key == name and isinstance(item, str):
                    try:
                        raw = bytearray(base64.b64decode(item, validate=True))
                    except (binascii.Error, ValueError):
                        continue
                    if raw:
                        raw[len(raw) // 2] ^= 0x01
                        value[key] = b64(bytes(raw))
                        return True
                if walk(item):
                    return True
        elif isinstance(value, list):
            for item in value:
                if walk(item):
                    return True
        return False

    walk(document)
    return document
