"""Unlock requests, approvals and the member recovery message, written a second time.

Run as a child process by the membership tests: it reads one JSON array of
operations on standard input and writes one JSON array of results, in the
same order, on standard output. Each operation is an object with "op"; each
result is an object with the operation's values, or {"error": name} where
the operation was refused (the names are those of the vault's key errors:
"invalidMembership", "expiredRequest", "authenticationFailed", ...).

HPKE base mode (RFC 9180) with DHKEM(X25519, HKDF-SHA256), HKDF-SHA256 and
ChaCha20-Poly1305 is written here from the RFC over python3-cryptography's
X25519 and ChaCha20Poly1305, with HMAC-SHA256 from the standard library for
the HKDF steps; Ed25519 comes from python3-cryptography.
"""

import hashlib
import hmac
import json
import os
import struct
import sys
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cryptography.exceptions import InvalidSignature, InvalidTag  # noqa: E402
from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.ed25519 import (  # noqa: E402
    Ed25519PrivateKey,
    Ed25519PublicKey,
)
from cryptography.hazmat.primitives.asymmetric.x25519 import (  # noqa: E402
    X25519PrivateKey,
    X25519PublicKey,
)
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305  # noqa: E402

import recovery  # noqa: E402
from framing import LABELS, b64decode_strict, b64encode, be64, labelled_parts  # noqa: E402

MAX_EPOCH = 2**63 - 1
RAW = serialization.Encoding.Raw


class Refused(Exception):
    """An operation refused with one of the vault's key error names."""

    def __init__(self, name):
        super().__init__(name)
        self.name = name


# --- HKDF-SHA256 (RFC 5869) -------------------------------------------------


def hkdf_extract(salt, ikm):
    # An empty salt is HashLen zero bytes, which HMAC pads to the same key.
    return hmac.new(salt, ikm, hashlib.sha256).digest()


def hkdf_expand(prk, info, length):
    out = b""
    block = b""
    counter = 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([counter]), hashlib.sha256).digest()
        out += block
        counter += 1
    return out[:length]


def hkdf(ikm, salt, info, length):
    return hkdf_expand(hkdf_extract(salt, ikm), info, length)


# --- HPKE base mode (RFC 9180) ----------------------------------------------

KEM_ID = 0x0020
KDF_ID = 0x0001
AEAD_ID = 0x0003
KEM_SUITE = b"KEM" + struct.pack(">H", KEM_ID)
HPKE_SUITE = b"HPKE" + struct.pack(">HHH", KEM_ID, KDF_ID, AEAD_ID)
MODE_BASE = b"\x00"


def labeled_extract(suite, salt, label, ikm):
    return hkdf_extract(salt, b"HPKE-v1" + suite + label + ikm)


def labeled_expand(suite, prk, label, info, length):
    labeled_info = struct.pack(">H", length) + b"HPKE-v1" + suite + label + info
    return hkdf_expand(prk, labeled_info, length)


def raw_public(private_key):
    return private_key.public_key().public_bytes(RAW, serialization.PublicFormat.Raw)


def dh(private_key, public_bytes):
    if len(public_bytes) != 32:
        raise Refused("invalidKey")
    shared = private_key.exchange(X25519PublicKey.from_public_bytes(public_bytes))
    if shared == bytes(32):
        raise Refused("invalidKey")
    return shared


def extract_and_expand(dh_value, kem_context):
    eae_prk = labeled_extract(KEM_SUITE, b"", b"eae_prk", dh_value)
    return labeled_expand(KEM_SUITE, eae_prk, b"shared_secret", kem_context, 32)


def derive_key_pair(ikm):
    dkp_prk = labeled_extract(KEM_SUITE, b"", b"dkp_prk", ikm)
    sk = labeled_expand(KEM_SUITE, dkp_prk, b"sk", b"", 32)
    return X25519PrivateKey.from_private_bytes(sk)


def key_schedule(shared_secret, info):
    psk_id_hash = labeled_extract(HPKE_SUITE, b"", b"psk_id_hash", b"")
    info_hash = labeled_extract(HPKE_SUITE, b"", b"info_hash", info)
    context = MODE_BASE + psk_id_hash + info_hash
    secret = labeled_extract(HPKE_SUITE, shared_secret, b"secret", b"")
    key = labeled_expand(HPKE_SUITE, secret, b"key", context, 32)
    base_nonce = labeled_expand(HPKE_SUITE, secret, b"base_nonce", context, 12)
    return key, base_nonce


def hpke_seal(recipient_public, info, aad, plaintext, ephemeral=None):
    """The first message of a base-mode sender context: (enc, ciphertext)."""
    ephemeral = ephemeral or X25519PrivateKey.generate()
    enc = raw_public(ephemeral)
    shared = extract_and_expand(dh(ephemeral, recipient_public), enc + recipient_public)
    key, nonce = key_schedule(shared, info)
    return enc, ChaCha20Poly1305(key).encrypt(nonce, plaintext, aad)


def hpke_open(recipient_private, enc, info, aad, ciphertext):
    shared = extract_and_expand(dh(recipient_private, enc), enc + raw_public(recipient_private))
    key, nonce = key_schedule(shared, info)
    return ChaCha20Poly1305(key).decrypt(nonce, ciphertext, aad)


# --- The vault's keys -------------------------------------------------------


def scope_parts(scope):
    return [
        scope["issuer"].encode("utf-8"),
        scope["subject"].encode("utf-8"),
        scope["accountID"].lower().encode("utf-8"),
        scope["vaultID"].lower().encode("utf-8"),
    ]


def scope_digest(scope):
    return hashlib.sha256(labelled_parts(LABELS["scopeDigest"], scope_parts(scope))).digest()


def authorization_key(material, epoch, scope):
    seed = hkdf(material, scope_digest(scope), labelled_parts(LABELS["authorizationKey"], [be64(epoch)]), 32)
    return Ed25519PrivateKey.from_private_bytes(seed)


def ed_public(private_key):
    return private_key.public_key().public_bytes(RAW, serialization.PublicFormat.Raw)


# --- Requests ---------------------------------------------------------------


def is_uuid(text):
    if not isinstance(text, str) or len(text) != 36:
        return False
    for i, c in enumerate(text):
        if i in (8, 13, 18, 23):
            if c != "-":
                return False
        elif c not in "0123456789abcdefABCDEF":
            return False
    return True


LINE_BREAKS = {0x00, 0x0A, 0x0B, 0x0C, 0x0D, 0x85, 0x2028, 0x2029}


def is_identifier_text(text):
    if not isinstance(text, str):
        return False
    try:
        size = len(text.encode("utf-8"))
    except UnicodeEncodeError:
        return False
    return 1 <= size <= 128 and not any(ord(c) in LINE_BREAKS for c in text)


class Request:
    def __init__(self, document):
        self.document = document
        self.scope = document["scope"]
        self.key_epoch = document["keyEpoch"]
        self.recipient_device_id = document["recipientDeviceID"]
        self.installation_public_key = b64decode_strict(document["installationPublicKey"])
        self.wrapping_public_key = b64decode_strict(document["wrappingPublicKey"])
        self.request_id = document["requestID"]
        self.challenge = b64decode_strict(document["challenge"])
        self.expires_at = document["expiresAt"]
        self.verification_version = document["verificationVersion"]
        self.authorization_public_key = b64decode_strict(document["authorizationPublicKey"])

    def fields(self):
        scope = dict(self.scope)
        scope["accountID"] = scope["accountID"].lower()
        scope["vaultID"] = scope["vaultID"].lower()
        return (
            tuple(sorted(scope.items())),
            self.key_epoch,
            self.recipient_device_id,
            self.installation_public_key,
            self.wrapping_public_key,
            self.request_id.lower(),
            self.challenge,
            self.expires_at,
            self.verification_version,
            self.authorization_public_key,
        )

    def validate(self, now, ignoring_expiry):
        def integer(value):
            return isinstance(value, int) and not isinstance(value, bool)

        if (
            not integer(self.verification_version)
            or self.verification_version != 2
            or len(self.authorization_public_key) != 32
            or not integer(self.key_epoch)
            or not 1 <= self.key_epoch <= MAX_EPOCH
            or not is_identifier_text(self.recipient_device_id)
            or len(self.installation_public_key) != 32
            or len(self.wrapping_public_key) != 32
            or not is_uuid(self.request_id)
            or len(self.challenge) != 32
            or not integer(self.expires_at)
            or self.expires_at < 1
        ):
            raise Refused("invalidMembership")
        if not ignoring_expiry and not (now < self.expires_at and self.expires_at - now <= 300):
            raise Refused("expiredRequest")

    def member_context(self):
        parts = scope_parts(self.scope) + [
            be64(self.key_epoch),
            self.recipient_device_id.encode("utf-8"),
            self.installation_public_key,
            self.wrapping_public_key,
            self.request_id.lower().encode("utf-8"),
            self.challenge,
            be64(max(self.expires_at, 0)),
        ]
        return labelled_parts(LABELS["memberContext"], parts)

    def verification_code(self):
        framed = labelled_parts(LABELS["pairingVerification"], [self.member_context(), self.authorization_public_key])
        return hashlib.sha256(framed).digest()[:12].hex()

    def hpke_info(self):
        return labelled_parts(LABELS["memberHPKE"], [self.member_context()])


def member_signature_message(request, enc, ciphertext, authorization_public_key):
    return labelled_parts(LABELS["memberSignature"], [request.member_context(), enc, ciphertext, authorization_public_key])


class Approval:
    def __init__(self, document):
        self.request = Request(document["request"])
        self.encapsulated_key = b64decode_strict(document["encapsulatedKey"])
        self.ciphertext = b64decode_strict(document["ciphertext"])
        self.authorization_public_key = b64decode_strict(document["authorizationPublicKey"])
        self.signature = b64decode_strict(document["signature"])

    def signed_message(self):
        return member_signature_message(self.request, self.encapsulated_key, self.ciphertext, self.authorization_public_key)


def verify_approval(approval, anchor):
    approval.request.validate(0, True)
    if (
        len(approval.encapsulated_key) != 32
        or len(approval.ciphertext) != 48
        or len(approval.signature) != 64
        or len(approval.authorization_public_key) != 32
    ):
        raise Refused("invalidMembership")
    if approval.authorization_public_key != anchor or approval.request.authorization_public_key != anchor:
        raise Refused("invalidMembership")
    try:
        Ed25519PublicKey.from_public_bytes(anchor).verify(approval.signature, approval.signed_message())
    except (InvalidSignature, ValueError):
        raise Refused("invalidMembership")


# --- Operations -------------------------------------------------------------


def op_describe(args):
    request = Request(args["request"])
    return {
        "memberContext": request.member_context().hex(),
        "verificationCode": request.verification_code(),
        "hpkeInfo": request.hpke_info().hex(),
    }


def op_wrapping_key(args):
    """A wrapping key pair: the given private bytes, or new ones."""
    if "privateKey" in args:
        private = X25519PrivateKey.from_private_bytes(bytes.fromhex(args["privateKey"]))
    else:
        private = X25519PrivateKey.generate()
    raw = private.private_bytes(RAW, serialization.PrivateFormat.Raw, serialization.NoEncryption())
    return {"privateKey": raw.hex(), "publicKey": raw_public(private).hex()}


def op_authorization_public_key(args):
    key = authorization_key(bytes.fromhex(args["rootKey"]), args["keyEpoch"], args["scope"])
    return {"publicKey": ed_public(key).hex()}


def op_make_request(args):
    """A request of this side's own making, as a requesting device makes one."""
    document = {
        "scope": args["scope"],
        "keyEpoch": args["keyEpoch"],
        "recipientDeviceID": args["recipientDeviceID"],
        "installationPublicKey": b64encode(bytes.fromhex(args["installationPublicKey"])),
        "wrappingPublicKey": b64encode(bytes.fromhex(args["wrappingPublicKey"])),
        "requestID": str(uuid.uuid4()),
        "challenge": b64encode(os.urandom(32)),
        "expiresAt": args["now"] + 300,
        "verificationVersion": 2,
        "authorizationPublicKey": b64encode(bytes.fromhex(args["authorizationPublicKey"])),
    }
    return {"request": document, "verificationCode": Request(document).verification_code()}


def op_approve(args):
    """Approves a request with a root key, after the checks a member makes.

    "sealedKey" seals other bytes than the root key (still signed by the
    root key's authorization key), for the opener's last check."""
    request = Request(args["request"])
    request.validate(args["now"], False)
    if args["verificationCode"] != request.verification_code():
        raise Refused("fingerprintMismatch")
    epoch = args["keyEpoch"]
    if epoch != request.key_epoch:
        raise Refused("invalidKey")
    material = bytes.fromhex(args["rootKey"])
    key = authorization_key(material, epoch, request.scope)
    public = ed_public(key)
    if public != request.authorization_public_key:
        raise Refused("authenticationFailed")
    context = request.member_context()
    sealed = bytes.fromhex(args.get("sealedKey", args["rootKey"]))
    enc, ciphertext = hpke_seal(request.wrapping_public_key, request.hpke_info(), context, sealed)
    signature = key.sign(member_signature_message(request, enc, ciphertext, public))
    return {
        "approval": {
            "request": args["request"],
            "encapsulatedKey": b64encode(enc),
            "ciphertext": b64encode(ciphertext),
            "authorizationPublicKey": b64encode(public),
            "signature": b64encode(signature),
        }
    }


def op_verify(args):
    verify_approval(Approval(args["approval"]), bytes.fromhex(args["anchor"]))
    return {}


def op_open(args):
    approval = Approval(args["approval"])
    request = Request(args["request"])
    anchor = bytes.fromhex(args["anchor"])
    wrapping = X25519PrivateKey.from_private_bytes(bytes.fromhex(args["wrappingKey"]))
    approval.request.validate(args["now"], False)
    verify_approval(approval, anchor)
    if approval.request.fields() != request.fields() or raw_public(wrapping) != request.wrapping_public_key:
        raise Refused("invalidMembership")
    context = request.member_context()
    try:
        material = hpke_open(wrapping, approval.encapsulated_key, request.hpke_info(), context, approval.ciphertext)
    except (InvalidTag, ValueError, Refused):
        raise Refused("authenticationFailed")
    if len(material) != 32 or request.key_epoch < 1:
        raise Refused("invalidKey")
    if ed_public(authorization_key(material, request.key_epoch, request.scope)) != anchor:
        raise Refused("invalidMembership")
    return {"rootKey": material.hex(), "keyEpoch": request.key_epoch}


def op_recovery_message(args):
    """The recover-member message of an approval and a recovery package (its
    JSON form, read and framed by recovery.py), and, given a signature and a
    public key, whether the signature is that key's over the message."""
    approval = Approval(args["approval"])
    package = recovery.package_from_json(args["package"])
    message = labelled_parts(
        LABELS["recoverMember"],
        [approval.signed_message(), approval.signature, recovery.signed_message(package), package["signature"]],
    )
    result = {"message": message.hex()}
    if "signature" in args:
        try:
            Ed25519PublicKey.from_public_bytes(bytes.fromhex(args["publicKey"])).verify(
                bytes.fromhex(args["signature"]), message
            )
            result["valid"] = True
        except (InvalidSignature, ValueError):
            result["valid"] = False
    return result


def op_hpke_vector(args):
    """HPKE base mode with a given ephemeral key (the RFC's vectors)."""
    ephemeral = derive_key_pair(bytes.fromhex(args["ikmE"]))
    recipient = derive_key_pair(bytes.fromhex(args["ikmR"]))
    enc, ciphertext = hpke_seal(
        raw_public(recipient),
        bytes.fromhex(args["info"]),
        bytes.fromhex(args["aad"]),
        bytes.fromhex(args["plaintext"]),
        ephemeral=ephemeral,
    )
    return {"enc": enc.hex(), "ciphertext": ciphertext.hex()}


OPERATIONS = {
    "describe": op_describe,
    "wrappingKey": op_wrapping_key,
    "authorizationPublicKey": op_authorization_public_key,
    "makeRequest": op_make_request,
    "approve": op_approve,
    "verify": op_verify,
    "open": op_open,
    "recoveryMessage": op_recovery_message,
    "hpkeVector": op_hpke_vector,
}


def run(operation):
    try:
        return OPERATIONS[operation["op"]](operation)
    except Refused as refused:
        return {"error": refused.name}
    except recovery.Refused as refused:
        return {"error": refused.case}
    except (KeyError, TypeError, ValueError) as error:
        return {"error": "malformed", "detail": repr(error)}


def main():
    operations = json.load(sys.stdin)
    json.dump([run(operation) for operation in operations], sys.stdout)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
