"""The vault's control statements and epoch plans, written a second time.

Reads one JSON request on standard input and writes one JSON answer on
standard output, then ends. The command is the first argument:

  plan-message   {"plan": {...}}
                 -> {"message": hex, "packagesPart": hex}
  verify-plan    {"plan": {...}, "now": int or absent}
                 -> {"ok": true} or {"ok": false, "error": "<case>"}
  verify-plans   {"plans": [{...}, ...], "now": int or absent}
                 -> {"verdicts": [verify-plan's answer for each plan]}
  make-plan      {"scope", "expectedVersion", "previousRoot": hex,
                  "previousEpoch", "nextRoot": hex, "recoverySecret": hex,
                  "recoveryNonce": hex, "expiresAt",
                  "members": [{"deviceID", "installationPublicKey": hex,
                               "wrappingPublicKey": hex, "requestID",
                               "challenge": hex, "encapsulatedKey": hex,
                               "ciphertext": hex}],
                  "tamper": name or absent}
                 -> {"plan": {...}, "message": hex}
  recovery-message  {"statement": {...}, "package": {...}}
                 -> {"message": hex}
  verify-recovery-statement {"statement": {...}, "package": {...}}
                 -> {"ok": bool}
  make-recovery-statement {"scope", "root": hex, "epoch",
                  "recoverySecret": hex, "recoveryNonce": hex,
                  "packageVersion", "expectedVersion", "request": {...},
                  "encapsulatedKey": hex, "approvalCiphertext": hex}
                 -> {"statement": {...}, "package": {...}, "message": hex}

Everything is derived here from the vault's own rules: the labelled framing
and labels of framing.py, the scope digest, the authorization keys of an
epoch, the member context and member-signature message of an approval, the
recovery package's additional data and signed message, the recovery
authorization key, the epoch-signature message and the recover-member
message. Built on Debian's python3-cryptography only.

An approval's sealed root key is not opened by any check made here (a plan's
check verifies the approval's signature, not its HPKE box), so the packages
this peer makes carry the encapsulated key and the 48-byte ciphertext the
caller gives: bytes of the right length that the package signature covers,
the same on both sides so that both sides sign the same message.
"""

import hashlib
import json
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cryptography.exceptions import InvalidSignature  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.ed25519 import (  # noqa: E402
    Ed25519PrivateKey,
    Ed25519PublicKey,
)
from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # noqa: E402
from cryptography.hazmat.primitives.kdf.hkdf import HKDF  # noqa: E402

from framing import LABELS, b64decode_strict, b64encode, be64, labelled_parts  # noqa: E402

IN_RANGE_MAX = 2**63 - 2
EPOCH_MAX = 2**63 - 1
UINT64_MAX = 2**64 - 1


class Refused(Exception):
    """A check failed; the argument is the error case the program must give."""


# ---------------------------------------------------------------- reading


def uint64(value):
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= UINT64_MAX:
        raise ValueError("not an unsigned 64-bit integer")
    return value


def int64(value):
    if isinstance(value, bool) or not isinstance(value, int) or not -(2**63) <= value < 2**63:
        raise ValueError("not a signed 64-bit integer")
    return value


def member(obj, key):
    if not isinstance(obj, dict) or key not in obj or obj[key] is None:
        raise ValueError("missing " + key)
    return obj[key]


def data(obj, key):
    return b64decode_strict(member(obj, key))


def text(obj, key):
    value = member(obj, key)
    if not isinstance(value, str):
        raise ValueError(key + " is no text")
    return value


# ---------------------------------------------------------------- scope


def scope_parts(scope):
    """The canonical parts: issuer text, subject, account ID, vault ID."""
    return [
        text(scope, "issuer").encode("utf-8"),
        text(scope, "subject").encode("utf-8"),
        text(scope, "accountID").encode("utf-8"),
        text(scope, "vaultID").encode("utf-8"),
    ]


def scope_digest(scope):
    return hashlib.sha256(labelled_parts(LABELS["scopeDigest"], scope_parts(scope))).digest()


def same_scope(a, b):
    return scope_parts(a) == scope_parts(b)


def hkdf(ikm, salt, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(ikm)


def raw_public(private_key):
    return private_key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def authorization_key(material, epoch, scope):
    seed = hkdf(material, scope_digest(scope), labelled_parts(LABELS["authorizationKey"], [be64(epoch)]))
    return Ed25519PrivateKey.from_private_bytes(seed)


def recovery_authorization_key(secret, scope, epoch, anchor):
    info = labelled_parts(LABELS["recoveryAuthorizationKey"], [be64(epoch), anchor])
    return Ed25519PrivateKey.from_private_bytes(hkdf(secret, scope_digest(scope), info))


def recovery_key(secret, scope, epoch, anchor):
    info = labelled_parts(LABELS["recoveryKey"], [be64(epoch), anchor])
    return hkdf(secret, scope_digest(scope), info)


def verifies(public_key, message, signature):
    try:
        Ed25519PublicKey.from_public_bytes(public_key).verify(signature, message)
        return True
    except (InvalidSignature, ValueError):
        return False


# ---------------------------------------------------------------- members


def member_context(request):
    expires = int64(member(request, "expiresAt"))
    request_id = text(request, "requestID").lower()
    parts = scope_parts(member(request, "scope")) + [
        be64(uint64(member(request, "keyEpoch"))),
        text(request, "recipientDeviceID").encode("utf-8"),
        data(request, "installationPublicKey"),
        data(request, "wrappingPublicKey"),
        request_id.encode("utf-8"),
        data(request, "challenge"),
        be64(max(expires, 0)),
    ]
    if member(request, "verificationVersion") == 3:
        # A request its device committed to: its own label, the commitment last.
        return labelled_parts(LABELS["committedMemberContext"], parts + [data(request, "commitment")])
    return labelled_parts(LABELS["memberContext"], parts)


def unlock_commitment(value):
    """The commitment a new computer sends to its own value."""
    return hashlib.sha256(labelled_parts(LABELS["unlockCommitment"], [value])).digest()


def member_signature_message(approval):
    return labelled_parts(
        LABELS["memberSignature"],
        [
            member_context(member(approval, "request")),
            data(approval, "encapsulatedKey"),
            data(approval, "ciphertext"),
            data(approval, "authorizationPublicKey"),
        ],
    )


def is_uuid(value):
    if not isinstance(value, str) or len(value) != 36:
        return False
    for index, char in enumerate(value):
        if index in (8, 13, 18, 23):
            if char != "-":
                return False
        elif char not in "0123456789abcdefABCDEF":
            return False
    return True


def identifier_text_ok(value):
    raw = value.encode("utf-8")
    if not 1 <= len(raw) <= 128:
        return False
    breaks = {"\n", "\x0b", "\x0c", "\r", "\x85", "\u2028", "\u2029"}
    return not any(c == "\x00" or c in breaks for c in value)


def validate_request(request, now):
    """The request's own rules; `now` None ignores the expiry."""
    version = member(request, "verificationVersion")
    if version not in (2, 3) or isinstance(version, bool):
        raise Refused("invalidMembership")
    if len(data(request, "commitment")) != 32 if version == 3 else request.get("commitment") is not None:
        raise Refused("invalidMembership")
    if len(data(request, "authorizationPublicKey")) != 32:
        raise Refused("invalidMembership")
    if not 1 <= uint64(member(request, "keyEpoch")) <= EPOCH_MAX:
        raise Refused("invalidMembership")
    if not identifier_text_ok(text(request, "recipientDeviceID")):
        raise Refused("invalidMembership")
    if len(data(request, "installationPublicKey")) != 32 or len(data(request, "wrappingPublicKey")) != 32:
        raise Refused("invalidMembership")
    if not is_uuid(text(request, "requestID")):
        raise Refused("invalidMembership")
    if len(data(request, "challenge")) != 32:
        raise Refused("invalidMembership")
    expires = int64(member(request, "expiresAt"))
    if expires < 1:
        raise Refused("invalidMembership")
    if now is not None and not (now < expires and expires - now <= 300):
        raise Refused("expiredRequest")


def verify_approval(approval, anchor):
    request = member(approval, "request")
    validate_request(request, None)
    if (
        len(data(approval, "encapsulatedKey")) != 32
        or len(data(approval, "ciphertext")) != 48
        or len(data(approval, "signature")) != 64
        or len(data(approval, "authorizationPublicKey")) != 32
    ):
        raise Refused("invalidMembership")
    if data(approval, "authorizationPublicKey") != anchor or data(request, "authorizationPublicKey") != anchor:
        raise Refused("invalidMembership")
    if not verifies(anchor, member_signature_message(approval), data(approval, "signature")):
        raise Refused("invalidMembership")


# ---------------------------------------------------------------- recovery


def recovery_additional_data(package):
    return labelled_parts(
        LABELS["recoveryAdditionalData"],
        scope_parts(member(package, "scope"))
        + [
            be64(uint64(member(package, "keyEpoch"))),
            data(package, "authorizationPublicKey"),
            be64(uint64(member(package, "version"))),
        ],
    )


def recovery_signed_message(package):
    return labelled_parts(
        LABELS["recoverySignature"],
        [
            recovery_additional_data(package),
            data(package, "nonce"),
            data(package, "ciphertext"),
            data(package, "recoveryAuthorizationPublicKey"),
        ],
    )


def verify_recovery_package(package):
    if not 1 <= uint64(member(package, "keyEpoch")) <= EPOCH_MAX:
        raise Refused("authenticationFailed")
    if not 1 <= uint64(member(package, "version")) <= EPOCH_MAX:
        raise Refused("authenticationFailed")
    lengths = {
        "authorizationPublicKey": 32,
        "recoveryAuthorizationPublicKey": 32,
        "nonce": 12,
        "ciphertext": 48,
        "signature": 64,
    }
    for key, size in lengths.items():
        if len(data(package, key)) != size:
            raise Refused("authenticationFailed")
    if not verifies(data(package, "authorizationPublicKey"), recovery_signed_message(package), data(package, "signature")):
        raise Refused("authenticationFailed")


def make_package(scope, material, epoch, version, secret, nonce):
    anchor = raw_public(authorization_key(material, epoch, scope))
    package = {
        "scope": scope,
        "keyEpoch": epoch,
        "authorizationPublicKey": b64encode(anchor),
        "recoveryAuthorizationPublicKey": b64encode(raw_public(recovery_authorization_key(secret, scope, epoch, anchor))),
        "version": version,
        "nonce": b64encode(nonce),
    }
    sealed = AESGCM(recovery_key(secret, scope, epoch, anchor)).encrypt(
        nonce, material, recovery_additional_data(package)
    )
    package["ciphertext"] = b64encode(sealed)
    package["signature"] = b64encode(authorization_key(material, epoch, scope).sign(recovery_signed_message(package)))
    return package


def recover_member_message(approval, package):
    return labelled_parts(
        LABELS["recoverMember"],
        [
            member_signature_message(approval),
            data(approval, "signature"),
            recovery_signed_message(package),
            data(package, "signature"),
        ],
    )


# ---------------------------------------------------------------- plans


def member_statement_message(statement):
    """The signed message of a membership statement."""
    return labelled_parts(LABELS["memberStatement"], [
        *scope_parts(member(statement, "scope")),
        be64(uint64(member(statement, "keyEpoch"))),
        text(statement, "deviceID").encode("utf-8"),
        data(statement, "installationPublicKey"),
        data(statement, "wrappingPublicKey"),
        data(statement, "authorizationPublicKey"),
    ])


RECORD_KINDS = ("admission", "revocation", "rotation")


def member_record_message(record):
    """The signed message of one entry of the membership log."""
    kind = text(record, "kind")
    if kind not in RECORD_KINDS:
        raise ValueError("not a record kind")
    return labelled_parts(LABELS["memberRecord"], [
        kind.encode("utf-8"),
        *scope_parts(member(record, "scope")),
        be64(uint64(member(record, "sequence"))),
        data(record, "previousDigest"),
        be64(uint64(member(record, "keyEpoch"))),
        text(record, "signerDeviceID").encode("utf-8"),
        data(record, "signerInstallationPublicKey"),
        text(record, "subjectDeviceID").encode("utf-8"),
        data(record, "subjectInstallationPublicKey"),
        data(record, "subjectWrappingPublicKey"),
        be64(max(int64(member(record, "madeAt")), 0)),
        data(record, "authorizationPublicKey"),
    ])


def member_record_digest(record):
    return hashlib.sha256(labelled_parts(LABELS["memberRecordDigest"], [
        member_record_message(record),
        data(record, "authorizationSignature"),
        data(record, "installationSignature"),
    ])).digest()


def verify_member_record(record):
    """Both signatures of an entry hold (its sizes first); else Refused."""
    message = member_record_message(record)
    for key in ("previousDigest", "authorizationPublicKey", "signerInstallationPublicKey",
                "subjectInstallationPublicKey", "subjectWrappingPublicKey"):
        if len(data(record, key)) != 32:
            raise Refused("invalidMembership")
    if not verifies(data(record, "authorizationPublicKey"), message, data(record, "authorizationSignature")):
        raise Refused("authenticationFailed")
    if not verifies(data(record, "signerInstallationPublicKey"), message, data(record, "installationSignature")):
        raise Refused("authenticationFailed")


def make_member_record(kind, scope, sequence, previous, epoch, material, signer_id, signer_key, subject_id,
                       subject_installation, subject_wrapping, made_at):
    """An entry signed with the epoch's key (from the root `material`) and
    the Ed25519 private key `signer_key`."""
    authorization = authorization_key(material, epoch, scope)
    record = {
        "kind": kind,
        "scope": dict(scope),
        "sequence": sequence,
        "previousDigest": b64encode(previous),
        "keyEpoch": epoch,
        "signerDeviceID": signer_id,
        "signerInstallationPublicKey": b64encode(raw_public(signer_key)),
        "subjectDeviceID": subject_id,
        "subjectInstallationPublicKey": b64encode(subject_installation),
        "subjectWrappingPublicKey": b64encode(subject_wrapping),
        "madeAt": made_at,
        "authorizationPublicKey": b64encode(raw_public(authorization)),
    }
    message = member_record_message(record)
    record["authorizationSignature"] = b64encode(authorization.sign(message))
    record["installationSignature"] = b64encode(signer_key.sign(message))
    return record


def packages_part(packages):
    def recipient(package):
        return text(member(package, "request"), "recipientDeviceID").encode("utf-8")

    entries = [
        labelled_parts(LABELS["epochRecipient"], [member_signature_message(p), data(p, "signature")])
        for p in sorted(packages, key=recipient)
    ]
    return labelled_parts(LABELS["epochPackages"], entries)


def plan_message(plan):
    """The epoch-signature message; a plan that names the log head it was
    made under ("madeUnder") signs it too, under the label's second
    version."""
    recovery = member(plan, "recovery")
    parts = scope_parts(member(plan, "scope")) + [
        be64(uint64(member(plan, "expectedVersion"))),
        be64(uint64(member(plan, "previousEpoch"))),
        be64(uint64(member(plan, "nextEpoch"))),
        data(plan, "previousAnchor"),
        data(plan, "nextAnchor"),
        packages_part(member(plan, "packages")),
        recovery_signed_message(recovery),
        data(recovery, "signature"),
    ]
    origin = plan.get("madeUnder")
    if origin is None:
        return labelled_parts(LABELS["epochSignature"], parts)
    if not isinstance(origin, dict):
        raise Refused("invalidMembership")
    parts += [be64(uint64(member(origin, "count"))), data(origin, "head"), text(origin, "deviceID").encode("utf-8")]
    return labelled_parts(LABELS["epochSignatureWithHead"], parts)


def verify_plan(plan, now):
    scope = member(plan, "scope")
    expected = uint64(member(plan, "expectedVersion"))
    previous = uint64(member(plan, "previousEpoch"))
    following = uint64(member(plan, "nextEpoch"))
    if not 1 <= expected <= IN_RANGE_MAX or not 1 <= previous <= IN_RANGE_MAX:
        raise Refused("invalidMembership")
    if following != previous + 1:
        raise Refused("invalidMembership")
    previous_anchor = data(plan, "previousAnchor")
    next_anchor = data(plan, "nextAnchor")
    if len(previous_anchor) != 32 or len(next_anchor) != 32 or previous_anchor == next_anchor:
        raise Refused("invalidMembership")
    packages = member(plan, "packages")
    if not isinstance(packages, list) or not 1 <= len(packages) <= 100:
        raise Refused("invalidMembership")
    recipients = [text(member(p, "request"), "recipientDeviceID") for p in packages]
    if len(set(recipients)) != len(recipients):
        raise Refused("invalidMembership")
    recovery = member(plan, "recovery")
    if (
        not same_scope(member(recovery, "scope"), scope)
        or uint64(member(recovery, "keyEpoch")) != following
        or data(recovery, "authorizationPublicKey") != next_anchor
        or uint64(member(recovery, "version")) != expected + 1
    ):
        raise Refused("invalidMembership")
    if len(data(plan, "signature")) != 64:
        raise Refused("invalidMembership")
    verify_recovery_package(recovery)
    for package in packages:
        request = member(package, "request")
        if not same_scope(member(request, "scope"), scope) or uint64(member(request, "keyEpoch")) != following:
            raise Refused("invalidMembership")
        if now is not None:
            validate_request(request, now)
        verify_approval(package, next_anchor)
    if not verifies(previous_anchor, plan_message(plan), data(plan, "signature")):
        raise Refused("invalidMembership")


# ---------------------------------------------------------------- completion


def completion_message(completion):
    """What an epoch completion's signature covers: the scope's canonical
    parts, then the epoch, the expected version and the expected cursor as
    8 bytes big-endian (the cursor in two's complement)."""
    return labelled_parts(
        LABELS["epochCompletion"],
        scope_parts(member(completion, "scope"))
        + [
            be64(uint64(member(completion, "keyEpoch"))),
            be64(uint64(member(completion, "expectedVersion"))),
            struct.pack(">q", int64(member(completion, "expectedCursor"))),
        ],
    )


def flip(raw):
    changed = bytearray(raw)
    changed[len(changed) // 2] ^= 0x01
    return bytes(changed)


def make_plan(request):
    scope = request["scope"]
    previous_material = bytes.fromhex(request["previousRoot"])
    next_material = bytes.fromhex(request["nextRoot"])
    previous = request["previousEpoch"]
    following = previous + 1
    expected = request["expectedVersion"]
    previous_key = authorization_key(previous_material, previous, scope)
    next_key = authorization_key(next_material, following, scope)
    next_anchor = raw_public(next_key)
    packages = []
    for entry in request["members"]:
        unlock = {
            "scope": scope,
            "keyEpoch": following,
            "recipientDeviceID": entry["deviceID"],
            "installationPublicKey": b64encode(bytes.fromhex(entry["installationPublicKey"])),
            "wrappingPublicKey": b64encode(bytes.fromhex(entry["wrappingPublicKey"])),
            "requestID": entry["requestID"].lower(),
            "challenge": b64encode(bytes.fromhex(entry["challenge"])),
            "expiresAt": request["expiresAt"],
            "verificationVersion": 2,
            "authorizationPublicKey": b64encode(next_anchor),
        }
        approval = {
            "request": unlock,
            "encapsulatedKey": b64encode(bytes.fromhex(entry["encapsulatedKey"])),
            "ciphertext": b64encode(bytes.fromhex(entry["ciphertext"])),
            "authorizationPublicKey": b64encode(next_anchor),
        }
        approval["signature"] = b64encode(next_key.sign(member_signature_message(approval)))
        packages.append(approval)
    recovery = make_package(
        scope,
        next_material,
        following,
        expected + 1,
        bytes.fromhex(request["recoverySecret"]),
        bytes.fromhex(request["recoveryNonce"]),
    )
    plan = {
        "scope": scope,
        "expectedVersion": expected,
        "previousEpoch": previous,
        "nextEpoch": following,
        "previousAnchor": b64encode(raw_public(previous_key)),
        "nextAnchor": b64encode(next_anchor),
        "packages": packages,
        "recovery": recovery,
    }
    message = plan_message(plan)
    plan["signature"] = b64encode(previous_key.sign(message))

    # Changes after signing: each breaks the plan's signature or one of the
    # signatures it covers.
    tamper = request.get("tamper")
    if tamper == "packageCiphertext":
        packages[-1]["ciphertext"] = b64encode(flip(data(packages[-1], "ciphertext")))
    elif tamper == "recoveryNonce":
        recovery["nonce"] = b64encode(flip(data(recovery, "nonce")))
    elif tamper == "expectedVersion":
        plan["expectedVersion"] = expected + 1
        recovery_resigned = make_package(
            scope,
            next_material,
            following,
            expected + 2,
            bytes.fromhex(request["recoverySecret"]),
            bytes.fromhex(request["recoveryNonce"]),
        )
        plan["recovery"] = recovery_resigned
    elif tamper == "droppedPackage":
        plan["packages"] = packages[:-1]
    elif tamper == "signature":
        plan["signature"] = b64encode(flip(data(plan, "signature")))
    elif tamper == "signedByNextEpoch":
        plan["signature"] = b64encode(next_key.sign(message))
    elif tamper is not None:
        raise ValueError("unknown tamper " + tamper)
    return {"plan": plan, "message": message.hex()}


def make_recovery_statement(request):
    scope = request["scope"]
    material = bytes.fromhex(request["root"])
    epoch = request["epoch"]
    secret = bytes.fromhex(request["recoverySecret"])
    package = make_package(
        scope, material, epoch, request["packageVersion"], secret, bytes.fromhex(request["recoveryNonce"])
    )
    key = authorization_key(material, epoch, scope)
    anchor = raw_public(key)
    unlock = dict(request["request"])
    unlock["authorizationPublicKey"] = b64encode(anchor)
    approval = {
        "request": unlock,
        "encapsulatedKey": b64encode(bytes.fromhex(request["encapsulatedKey"])),
        "ciphertext": b64encode(bytes.fromhex(request["approvalCiphertext"])),
        "authorizationPublicKey": b64encode(anchor),
    }
    approval["signature"] = b64encode(key.sign(member_signature_message(approval)))
    message = recover_member_message(approval, package)
    signer = recovery_authorization_key(secret, scope, epoch, anchor)
    statement = {
        "expectedVersion": request["expectedVersion"],
        "approval": approval,
        "recoverySignature": b64encode(signer.sign(message)),
    }
    return {"statement": statement, "package": package, "message": message.hex()}


def verdict(plan, now):
    try:
        verify_plan(plan, now)
        return {"ok": True}
    except Refused as refusal:
        return {"ok": False, "error": refusal.args[0]}


def main():
    command = sys.argv[1]
    request = json.loads(sys.stdin.buffer.read().decode("utf-8"))
    if command == "plan-message":
        plan = request["plan"]
        answer = {"message": plan_message(plan).hex(), "packagesPart": packages_part(plan["packages"]).hex()}
    elif command == "verify-plan":
        answer = verdict(request["plan"], request.get("now"))
    elif command == "verify-plans":
        answer = {"verdicts": [verdict(plan, request.get("now")) for plan in request["plans"]]}
    elif command == "make-plan":
        answer = make_plan(request)
    elif command == "recovery-message":
        answer = {"message": recover_member_message(request["statement"]["approval"], request["package"]).hex()}
    elif command == "verify-recovery-statement":
        statement = request["statement"]
        package = request["package"]
        answer = {
            "ok": verifies(
                data(package, "recoveryAuthorizationPublicKey"),
                recover_member_message(statement["approval"], package),
                data(statement, "recoverySignature"),
            )
        }
    elif command == "make-recovery-statement":
        answer = make_recovery_statement(request)
    else:
        raise SystemExit("unknown command " + command)
    sys.stdout.write(json.dumps(answer, sort_keys=True))
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
