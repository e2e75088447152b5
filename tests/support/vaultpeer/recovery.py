"""The vault's recovery secret, code, package and recovery file, written a second time.

Reads one JSON request on standard input and writes one JSON answer on
standard output, then ends. The command is the first argument:

  code          {"secret": hex}
                -> {"code": text, "checksum": hex}
  parse-code    {"code": text}
                -> {"ok": true, "secret": hex} or {"ok": false, "error": case}
  package-bytes {"package": {...}}
                -> {"additionalData": hex, "signedMessage": hex}
  open-file     {"file": Base64 of the file's bytes}
                -> {"ok": true, "root": hex, "epoch": int, "secret": hex,
                    "package": {...}}  or {"ok": false, "error": case}
  make-kit      {"scope": {...}, "root": hex, "epoch": int, "version": int,
                 "secret": hex, "nonce": hex}
                -> {"package": {...}, "code": text, "file": Base64,
                    "additionalData": hex, "signedMessage": hex}

Everything is derived here from the vault's own rules: the labelled framing
and labels of framing.py, the scope digest and the authorization key of a
root key, the checksum and the code of a secret, the recovery key and the
recovery authorization key, the package's additional data and signed
message, and the recovery file (compact, sorted keys, "/" written "\\/").
Error cases carry the names the program uses: "invalidKey",
"authenticationFailed", and "notJSON" / "decoding" for what the program
reports as its reader's and decoder's errors. Debian's python3-cryptography
only.
"""

import base64
import binascii
import hashlib
import hmac
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cryptography.exceptions import InvalidSignature, InvalidTag  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.ed25519 import (  # noqa: E402
    Ed25519PrivateKey,
    Ed25519PublicKey,
)
from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # noqa: E402
from cryptography.hazmat.primitives.kdf.hkdf import HKDF  # noqa: E402

from framing import LABELS, b64decode_strict, b64encode, be64, labelled_parts  # noqa: E402

CODE_PREFIX = "TWRK1-"
MAX_COUNTER = 2**63 - 1
MAX_FILE = 65536
PACKAGE_KEYS = (
    "scope",
    "keyEpoch",
    "authorizationPublicKey",
    "recoveryAuthorizationPublicKey",
    "version",
    "nonce",
    "ciphertext",
    "signature",
)


class Refused(Exception):
    def __init__(self, case):
        super().__init__(case)
        self.case = case


def raw_public(private_key):
    return private_key.public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw
    )


def scope_parts(scope):
    return [scope["issuer"], scope["subject"], scope["accountID"], scope["vaultID"]]


def scope_digest(scope):
    return hashlib.sha256(labelled_parts(LABELS["scopeDigest"], scope_parts(scope))).digest()


def hkdf32(ikm, salt, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(ikm)


def authorization_key(root, epoch, scope):
    seed = hkdf32(root, scope_digest(scope), labelled_parts(LABELS["authorizationKey"], [be64(epoch)]))
    return Ed25519PrivateKey.from_private_bytes(seed)


def checksum(secret):
    return hashlib.sha256(labelled_parts(LABELS["recoveryChecksum"], [secret])).digest()[:4]


def code_of(secret):
    body = base64.b64encode(secret + checksum(secret)).decode("ascii")
    return CODE_PREFIX + body.replace("+", "-").replace("/", "_")


def parse_code(code):
    if not isinstance(code, str):
        raise Refused("decoding")
    raw = code.encode("utf-8")
    if len(raw) != 54 or not code.startswith(CODE_PREFIX):
        raise Refused("invalidKey")
    body = code[len(CODE_PREFIX):]
    standard = body.replace("-", "+").replace("_", "/")
    try:
        data = base64.b64decode(standard.encode("ascii"), validate=True)
    except (binascii.Error, UnicodeEncodeError, ValueError):
        raise Refused("invalidKey")
    if len(data) != 36:
        raise Refused("invalidKey")
    again = base64.b64encode(data).decode("ascii").replace("+", "-").replace("/", "_")
    if again != body:
        raise Refused("invalidKey")
    secret, stored = data[:32], data[32:]
    if not hmac.compare_digest(checksum(secret), stored):
        raise Refused("invalidKey")
    return secret


def recovery_info(label, epoch, authorization_public):
    return labelled_parts(LABELS[label], [be64(epoch), authorization_public])


def recovery_key(secret, scope, epoch, authorization_public):
    return hkdf32(secret, scope_digest(scope), recovery_info("recoveryKey", epoch, authorization_public))


def recovery_authorization_key(secret, scope, epoch, authorization_public):
    seed = hkdf32(
        secret, scope_digest(scope), recovery_info("recoveryAuthorizationKey", epoch, authorization_public)
    )
    return Ed25519PrivateKey.from_private_bytes(seed)


def additional_data(package):
    return labelled_parts(
        LABELS["recoveryAdditionalData"],
        scope_parts(package["scope"])
        + [
            be64(package["keyEpoch"]),
            package["authorizationPublicKey"],
            be64(package["version"]),
        ],
    )


def signed_message(package):
    return labelled_parts(
        LABELS["recoverySignature"],
        [
            additional_data(package),
            package["nonce"],
            package["ciphertext"],
            package["recoveryAuthorizationPublicKey"],
        ],
    )


BYTE_FIELDS = ("authorizationPublicKey", "recoveryAuthorizationPublicKey", "nonce", "ciphertext", "signature")


def package_from_json(value):
    """The package's members, bytes decoded; unknown members ignored."""
    if not isinstance(value, dict):
        raise Refused("decoding")
    for key in PACKAGE_KEYS:
        if key not in value:
            raise Refused("decoding")
    scope = value["scope"]
    if not isinstance(scope, dict) or set(scope) != {"issuer", "subject", "accountID", "vaultID"}:
        raise Refused("decoding")
    if not all(isinstance(scope[key], str) for key in scope):
        raise Refused("decoding")
    package = {"scope": dict(scope)}
    for key in ("keyEpoch", "version"):
        number = value[key]
        if type(number) is not int or not 0 <= number < 2**64:
            raise Refused("decoding")
        package[key] = number
    for key in BYTE_FIELDS:
        try:
            package[key] = b64decode_strict(value[key])
        except ValueError:
            raise Refused("decoding")
    return package


def package_to_json(package):
    out = {"scope": package["scope"], "keyEpoch": package["keyEpoch"], "version": package["version"]}
    for key in BYTE_FIELDS:
        out[key] = b64encode(package[key])
    return out


def verify_signature(package):
    if not (1 <= package["keyEpoch"] <= MAX_COUNTER and 1 <= package["version"] <= MAX_COUNTER):
        raise Refused("authenticationFailed")
    lengths = {
        "authorizationPublicKey": 32,
        "recoveryAuthorizationPublicKey": 32,
        "nonce": 12,
        "ciphertext": 48,
        "signature": 64,
    }
    for key, length in lengths.items():
        if len(package[key]) != length:
            raise Refused("authenticationFailed")
    try:
        public = Ed25519PublicKey.from_public_bytes(package["authorizationPublicKey"])
        public.verify(package["signature"], signed_message(package))
    except (InvalidSignature, ValueError):
        raise Refused("authenticationFailed")


def open_with_secret(package, secret):
    """The root key material of a package, proven; Refused otherwise."""
    verify_signature(package)
    key = recovery_key(secret, package["scope"], package["keyEpoch"], package["authorizationPublicKey"])
    try:
        root = AESGCM(key).decrypt(package["nonce"], package["ciphertext"], additional_data(package))
    except InvalidTag:
        raise Refused("authenticationFailed")
    if len(root) != 32:
        raise Refused("authenticationFailed")
    derived = raw_public(authorization_key(root, package["keyEpoch"], package["scope"]))
    if not hmac.compare_digest(derived, package["authorizationPublicKey"]):
        raise Refused("authenticationFailed")
    return root


def no_duplicates(pairs):
    seen = {}
    for key, value in pairs:
        if key in seen:
            raise ValueError("repeated member")
        seen[key] = value
    return seen


def decode_file(data):
    """The recovery file's checks, in their order."""
    if len(data) > MAX_FILE:
        raise Refused("invalidKey")
    try:
        document = json.loads(data.decode("utf-8"), object_pairs_hook=no_duplicates)
    except (UnicodeDecodeError, ValueError):
        raise Refused("notJSON")
    if not isinstance(document, dict):
        raise Refused("invalidKey")
    # Version 2 names the membership log's head its maker held.
    names_head = "memberRecords" in document
    if set(document) != {"package", "secret", "version"} | ({"memberRecords"} if names_head else set()):
        raise Refused("invalidKey")
    version = document["version"]
    if type(version) is not int or not -(2**63) <= version < 2**63:
        raise Refused("decoding")
    package = package_from_json(document["package"])
    if not isinstance(document["secret"], str):
        raise Refused("decoding")
    head = None
    if names_head:
        named = document["memberRecords"]
        if not isinstance(named, dict) or type(named.get("count")) is not int:
            raise Refused("decoding")
        try:
            head = (named["count"], b64decode_strict(named["head"]), b64decode_strict(named["signature"]))
        except (KeyError, TypeError, ValueError):
            raise Refused("decoding")
    if version != (2 if names_head else 1):
        raise Refused("invalidKey")
    secret = parse_code(document["secret"])
    root = open_with_secret(package, secret)
    if head is not None:
        count, digest, signature = head
        message = labelled_parts(LABELS["recoveryHead"],
                                 scope_parts(package["scope"]) + [be64(count), digest, package["signature"]])
        if not 0 < count < 2**63 or len(digest) != 32 or len(signature) != 64:
            raise Refused("authenticationFailed")
        try:
            Ed25519PublicKey.from_public_bytes(package["authorizationPublicKey"]).verify(signature, message)
        except InvalidSignature:
            raise Refused("authenticationFailed")
    return package, secret, root


def encode_file(package, secret):
    document = {"version": 1, "package": package_to_json(package), "secret": code_of(secret)}
    text = json.dumps(document, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    # Outside strings JSON has no "/", so this escapes exactly the slashes in strings.
    return text.replace("/", "\\/").encode("utf-8")


def make_kit(request):
    scope = request["scope"]
    root = bytes.fromhex(request["root"])
    epoch = request["epoch"]
    secret = bytes.fromhex(request["secret"])
    authorization = authorization_key(root, epoch, scope)
    package = {
        "scope": scope,
        "keyEpoch": epoch,
        "authorizationPublicKey": raw_public(authorization),
        "recoveryAuthorizationPublicKey": raw_public(
            recovery_authorization_key(secret, scope, epoch, raw_public(authorization))
        ),
        "version": request["version"],
        "nonce": bytes.fromhex(request["nonce"]),
    }
    key = recovery_key(secret, scope, epoch, package["authorizationPublicKey"])
    package["ciphertext"] = AESGCM(key).encrypt(package["nonce"], root, additional_data(package))
    package["signature"] = authorization.sign(signed_message(package))
    return {
        "package": package_to_json(package),
        "code": code_of(secret),
        "file": b64encode(encode_file(package, secret)),
        "additionalData": additional_data(package).hex(),
        "signedMessage": signed_message(package).hex(),
    }


def main():
    command = sys.argv[1]
    request = json.loads(sys.stdin.read())
    if command == "code":
        secret = bytes.fromhex(request["secret"])
        answer = {"code": code_of(secret), "checksum": checksum(secret).hex()}
    elif command == "parse-code":
        try:
            answer = {"ok": True, "secret": parse_code(request["code"]).hex()}
        except Refused as refused:
            answer = {"ok": False, "error": refused.case}
    elif command == "package-bytes":
        package = package_from_json(request["package"])
        answer = {"additionalData": additional_data(package).hex(), "signedMessage": signed_message(package).hex()}
    elif command == "open-file":
        try:
            package, secret, root = decode_file(base64.b64decode(request["file"]))
            answer = {
                "ok": True,
                "root": root.hex(),
                "epoch": package["keyEpoch"],
                "secret": secret.hex(),
                "package": package_to_json(package),
            }
        except Refused as refused:
            answer = {"ok": False, "error": refused.case}
    elif command == "make-kit":
        answer = make_kit(request)
    else:
        raise SystemExit("unknown command " + command)
    sys.stdout.write(json.dumps(answer))


if __name__ == "__main__":
    main()
