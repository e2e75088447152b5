"""The keys a vault root key yields, written a second time.

For one scope and one root key of an epoch:
- the scope digest: SHA-256 over the framing of the scope-digest label and
  the scope's four parts (issuer text, subject, account ID, vault ID, each
  as UTF-8 bytes exactly as given);
- the authorization key: HKDF-SHA256 of the root material, salt the scope
  digest, info the framing of the authorization-key label and the root's
  epoch (8 bytes big-endian), 32 bytes, taken as a raw Ed25519 private key;
  its raw public key is what the vault publishes;
- the object key of one object: HKDF-SHA256 of the root material, salt the
  scope digest, info the framing of the object-key label, the vault ID, the
  kind's raw text, the object id in lower case and the object's key epoch
  (8 bytes big-endian), 32 bytes.

Run as a program it answers one JSON request per line on standard input
with one JSON line on standard output (byte strings in hex):
  {"op": "derive", "issuer", "subject", "accountID", "vaultID",
   "epoch", "material", "kind", "id", "objectEpoch"}
  (epochs as decimal texts, since a JSON number need not carry 64 bits)
  -> {"scopeDigest", "authorizationPublicKey", "objectKey"}
"""

import hashlib
import json
import os
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from framing import LABELS, be64, labelled_parts  # noqa: E402

KINDS = {"conversation", "connection", "modelProfile", "taskReceipt", "preferences", "credential"}


def scope_parts(scope):
    return [scope["issuer"], scope["subject"], scope["accountID"], scope["vaultID"]]


def scope_digest(scope):
    return hashlib.sha256(labelled_parts(LABELS["scopeDigest"], scope_parts(scope))).digest()


def hkdf_sha256(material, salt, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(material)


def check_root(epoch, material):
    if len(material) != 32 or not 1 <= epoch <= 2**63 - 1:
        raise ValueError("not a root key")


def authorization_key(epoch, material, scope):
    check_root(epoch, material)
    seed = hkdf_sha256(material, scope_digest(scope), labelled_parts(LABELS["authorizationKey"], [be64(epoch)]))
    return Ed25519PrivateKey.from_private_bytes(seed)


def authorization_public_key(epoch, material, scope):
    return authorization_key(epoch, material, scope).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def object_key(epoch, material, scope, kind, object_id, object_epoch):
    check_root(epoch, material)
    if kind not in KINDS:
        raise ValueError("not an object kind")
    info = labelled_parts(LABELS["objectKey"],
                          [scope["vaultID"], kind, object_id.lower(), be64(object_epoch)])
    return hkdf_sha256(material, scope_digest(scope), info)


def answer(request):
    if request.get("op") != "derive":
        return {"error": "unknown op"}
    material = bytes.fromhex(request["material"])
    # Epochs travel as decimal texts: a JSON number would not carry 64 bits.
    epoch = int(request["epoch"])
    return {
        "scopeDigest": scope_digest(request).hex(),
        "authorizationPublicKey": authorization_public_key(epoch, material, request).hex(),
        "objectKey": object_key(epoch, material, request, request["kind"], request["id"],
                                int(request["objectEpoch"])).hex(),
    }


def main():
    for line in sys.stdin:
        if not line.strip():
            continue
        try:
            reply = answer(json.loads(line))
        except (KeyError, ValueError, TypeError) as error:
            reply = {"error": str(error)}
        sys.stdout.write(json.dumps(reply) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
