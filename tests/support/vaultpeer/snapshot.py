"""The replica's sealed local snapshots written a second time: the
per-object key, the additional data with its framed causal base, AES-256-GCM
and the snapshot's JSON with the checks of opening.

Run as a child process by the replica tests: one JSON object on standard
input, {"requests": [...]}, and one on standard output, {"results": [...]},
one result per request in order. A request that fails answers
{"error": <case>} with the case name the program would use.

    seal  scope, root, kind, id, header, nonce, plaintext  -> snapshot (JSON text)
    open  scope, root, kind, id, snapshot (JSON text)      -> plaintext (hex)

scope: {"issuer", "subject", "accountID", "vaultID"}; root: {"keyEpoch",
"material" (hex)}; header: {"formatVersion", "editID", "keyEpoch",
"localVersion", "action", and "causalBase" when there is one}. Integers
travel as decimal texts so that none is rounded.
"""

import hashlib
import json
import os
import re
import sys

try:
    from cryptography.exceptions import InvalidTag
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF
except ImportError:
    # Exit code 3 tells the tests that the peer is missing, not broken.
    sys.stderr.write("python3-cryptography is not installed\n")
    sys.exit(3)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import framing  # noqa: E402

LABELS = {
    "base": b"tarnwick-replica-snapshot-base-v1",
    "additionalData": b"tarnwick-replica-snapshot-aad-v1",
    "objectKey": b"tarnwick-replica-snapshot-object-key-v1",
}
MAX_COUNTER = 2**63 - 1
LARGEST_CIPHERTEXT = {
    "conversation": 16 * 1024 * 1024 + 16,
    "credential": 64 * 1024 + 16,
}
OTHER_CIPHERTEXT = 256 * 1024 + 16
LOWER_UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
REQUIRED = ("formatVersion", "editID", "keyEpoch", "localVersion", "action", "nonce", "ciphertext")


class Refused(Exception):
    def __init__(self, case):
        super().__init__(case)
        self.case = case


def scope_parts(scope):
    return [scope["issuer"], scope["subject"], scope["accountID"], scope["vaultID"]]


def scope_digest(scope):
    return hashlib.sha256(framing.labelled_parts(framing.LABELS["scopeDigest"], scope_parts(scope))).digest()


def object_key(scope, root, kind, object_id):
    epoch = int(root["keyEpoch"])
    info = framing.labelled_parts(LABELS["objectKey"], [kind, object_id, framing.be64(epoch)])
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=scope_digest(scope), info=info).derive(
        bytes.fromhex(root["material"]))


def additional_data(scope, kind, object_id, header):
    """The header's checks in their order (each refusal "corrupt"), then the bytes."""
    if header["formatVersion"] != 1:
        raise Refused("corrupt")
    if not isinstance(header["editID"], str) or not LOWER_UUID.match(header["editID"]):
        raise Refused("corrupt")
    if not LOWER_UUID.match(object_id):
        raise Refused("corrupt")
    if header["localVersion"] <= 0:
        raise Refused("corrupt")
    if not 0 < header["keyEpoch"] <= MAX_COUNTER:
        raise Refused("corrupt")
    if header["action"] not in ("PUT", "DELETE"):
        raise Refused("corrupt")
    base = header.get("causalBase")
    if base is not None and base > MAX_COUNTER:
        raise Refused("corrupt")
    framed_base = framing.labelled_parts(
        LABELS["base"], [bytes([0 if base is None else 1]), framing.be64(0 if base is None else base)])
    return framing.labelled_parts(
        LABELS["additionalData"],
        scope_parts(scope)
        + [kind, object_id, header["editID"], framing.be64(header["keyEpoch"]),
           framing.be64(header["localVersion"]), header["action"], framed_base],
    )


def integer_header(header):
    out = {
        "formatVersion": int(header["formatVersion"]),
        "editID": header["editID"],
        "keyEpoch": int(header["keyEpoch"]),
        "localVersion": int(header["localVersion"]),
        "action": header["action"],
    }
    if "causalBase" in header:
        out["causalBase"] = int(header["causalBase"])
    return out


def seal(request):
    scope, root, kind, object_id = request["scope"], request["root"], request["kind"], request["id"]
    header = integer_header(request["header"])
    aad = additional_data(scope, kind, object_id, header)
    nonce = bytes.fromhex(request["nonce"])
    sealed = AESGCM(object_key(scope, root, kind, object_id)).encrypt(
        nonce, bytes.fromhex(request["plaintext"]), aad)
    # Members in an order of their own: a reader accepts any.
    snapshot = dict(reversed(list(header.items())))
    snapshot["ciphertext"] = framing.b64encode(sealed)
    snapshot["nonce"] = framing.b64encode(nonce)
    return {"snapshot": json.dumps(snapshot, separators=(",", ":"))}


def read_snapshot(text):
    snapshot = json.loads(text)
    if not isinstance(snapshot, dict):
        raise Refused("DecodingError")
    for name in REQUIRED:
        if name not in snapshot:
            raise Refused("DecodingError")
    for name in ("formatVersion", "keyEpoch", "localVersion"):
        if not isinstance(snapshot[name], int) or isinstance(snapshot[name], bool):
            raise Refused("DecodingError")
    if "causalBase" in snapshot and (not isinstance(snapshot["causalBase"], int)
                                     or isinstance(snapshot["causalBase"], bool) or snapshot["causalBase"] < 0):
        raise Refused("DecodingError")
    try:
        nonce = framing.b64decode_strict(snapshot["nonce"])
        ciphertext = framing.b64decode_strict(snapshot["ciphertext"])
    except ValueError as error:
        raise Refused("DecodingError") from error
    return snapshot, nonce, ciphertext


def open_snapshot(request):
    scope, root, kind, object_id = request["scope"], request["root"], request["kind"], request["id"]
    snapshot, nonce, ciphertext = read_snapshot(request["snapshot"])
    if int(root["keyEpoch"]) != snapshot["keyEpoch"]:
        raise Refused("missingRoot")
    aad = additional_data(scope, kind, object_id, snapshot)
    if len(nonce) != 12:
        raise Refused("corrupt")
    if len(ciphertext) < 16 or len(ciphertext) > LARGEST_CIPHERTEXT.get(kind, OTHER_CIPHERTEXT):
        raise Refused("corrupt")
    try:
        plaintext = AESGCM(object_key(scope, root, kind, object_id)).decrypt(nonce, ciphertext, aad)
    except InvalidTag as error:
        raise Refused("corrupt") from error
    if snapshot["action"] == "DELETE" and plaintext:
        raise Refused("corrupt")
    return {"plaintext": plaintext.hex()}


def main():
    requests = json.load(sys.stdin)["requests"]
    results = []
    for request in requests:
        try:
            operation = {"seal": seal, "open": open_snapshot}[request["op"]]
            results.append(operation(request))
        except Refused as refusal:
            results.append({"error": refusal.case})
    json.dump({"results": results}, sys.stdout)


if __name__ == "__main__":
    main()
