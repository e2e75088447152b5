"""The vault's envelopes written a second time: scope digest, object key,
additional data, AES-256-GCM, and the envelope's JSON with its checks.

Run as a child process by the envelope tests: one JSON object on standard
input, {"requests": [...]}, and one on standard output, {"results": [...]},
one result per request in order. A request that fails answers
{"error": <case>} with the case name the program would use.

    scopeDigest  scope                                      -> digest (hex)
    objectKey    scope, root, context                       -> key (hex)
    aad          scope, context                             -> aad (hex)
    seal         scope, root, context, nonce, plaintext     -> envelope (JSON text)
    open         scope, root, envelope (JSON text)          -> plaintext (hex)

scope: {"issuer", "subject", "accountID", "vaultID"}; root: {"keyEpoch",
"material" (hex)}; context: {"kind", "id", "keyEpoch", "revision",
"mutationID"}. Integers travel as decimal texts so that none is rounded.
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

MAX_COUNTER = 2**63 - 1
LARGEST_PLAINTEXT = {
    "conversation": 16 * 1024 * 1024,
    "connection": 256 * 1024,
    "modelProfile": 256 * 1024,
    "taskReceipt": 256 * 1024,
    "preferences": 256 * 1024,
    "credential": 64 * 1024,
}
ENVELOPE_KEYS = {
    "cryptoVersion", "vaultID", "keyEpoch", "kind", "id", "payloadSchemaVersion",
    "revision", "mutationID", "nonce", "ciphertext",
}
UUID = re.compile(r"^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$")


class Refused(Exception):
    def __init__(self, case):
        super().__init__(case)
        self.case = case


def is_uuid(text):
    return isinstance(text, str) and UUID.match(text) is not None


def is_counter(value):
    return isinstance(value, int) and not isinstance(value, bool) and 1 <= value <= MAX_COUNTER


def scope_parts(scope):
    return [scope["issuer"], scope["subject"], scope["accountID"], scope["vaultID"]]


def scope_digest(scope):
    return hashlib.sha256(framing.labelled_parts(framing.LABELS["scopeDigest"], scope_parts(scope))).digest()


def object_key(scope, material, kind, object_id, key_epoch):
    info = framing.labelled_parts(
        framing.LABELS["objectKey"],
        [scope["vaultID"], kind, object_id.lower(), framing.be64(key_epoch)],
    )
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=scope_digest(scope), info=info).derive(material)


def additional_data(scope, kind, object_id, key_epoch, revision, mutation_id):
    return framing.labelled_parts(
        framing.LABELS["objectAAD"],
        scope_parts(scope)
        + [kind, object_id.lower(), framing.be64(key_epoch), framing.be32(2), framing.be64(revision),
           mutation_id.lower()],
    )


def encode_envelope(envelope):
    """Canonical JSON: compact, keys sorted by their bytes, "/" raw."""
    return json.dumps(envelope, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def context_of(request):
    context = request["context"]
    return (context["kind"], context["id"], int(context["keyEpoch"]), int(context["revision"]),
            context["mutationID"])


def seal(request):
    scope, root = request["scope"], request["root"]
    kind, object_id, key_epoch, revision, mutation_id = context_of(request)
    if int(root["keyEpoch"]) != key_epoch:
        raise Refused("invalidKey")
    nonce = bytes.fromhex(request["nonce"])
    key = object_key(scope, bytes.fromhex(root["material"]), kind, object_id, key_epoch)
    aad = additional_data(scope, kind, object_id, key_epoch, revision, mutation_id)
    sealed = AESGCM(key).encrypt(nonce, bytes.fromhex(request["plaintext"]), aad)
    return {"envelope": encode_envelope({
        "cryptoVersion": 1,
        "vaultID": scope["vaultID"],
        "keyEpoch": key_epoch,
        "kind": kind,
        "id": object_id.lower(),
        "payloadSchemaVersion": 2,
        "revision": revision,
        "mutationID": mutation_id.lower(),
        "nonce": framing.b64encode(nonce),
        "ciphertext": framing.b64encode(sealed),
    })}


def reject_duplicates(pairs):
    seen = {}
    for key, value in pairs:
        if key in seen:
            raise Refused("invalidPayload")
        seen[key] = value
    return seen


def open_envelope(request):
    scope, root = request["scope"], request["root"]
    try:
        envelope = json.loads(request["envelope"], object_pairs_hook=reject_duplicates)
    except ValueError:
        raise Refused("invalidPayload")
    if not isinstance(envelope, dict):
        raise Refused("decoding")
    if set(envelope) - ENVELOPE_KEYS:
        raise Refused("invalidEnvelope")
    if set(envelope) != ENVELOPE_KEYS:
        raise Refused("decoding")
    kind = envelope["kind"]
    if kind not in LARGEST_PLAINTEXT:
        raise Refused("decoding")
    try:
        nonce = framing.b64decode_strict(envelope["nonce"])
        sealed = framing.b64decode_strict(envelope["ciphertext"])
    except ValueError:
        raise Refused("decoding")
    if envelope["cryptoVersion"] != 1 or envelope["payloadSchemaVersion"] != 2:
        raise Refused("unsupportedVersion")
    if not (is_uuid(envelope["vaultID"]) and is_uuid(envelope["id"]) and is_uuid(envelope["mutationID"])
            and is_counter(envelope["keyEpoch"]) and is_counter(envelope["revision"])):
        raise Refused("invalidEnvelope")
    if len(nonce) != 12 or not 16 <= len(sealed) <= LARGEST_PLAINTEXT[kind] + 16:
        raise Refused("invalidEnvelope")
    # Opening: the envelope must belong to the reader's vault and epoch; the
    # additional data binds the reader's whole scope.
    if envelope["vaultID"].lower() != scope["vaultID"] or envelope["keyEpoch"] != int(root["keyEpoch"]):
        raise Refused("authenticationFailed")
    key = object_key(scope, bytes.fromhex(root["material"]), kind, envelope["id"], envelope["keyEpoch"])
    aad = additional_data(scope, kind, envelope["id"], envelope["keyEpoch"], envelope["revision"],
                          envelope["mutationID"])
    try:
        plaintext = AESGCM(key).decrypt(nonce, sealed, aad)
    except InvalidTag:
        raise Refused("authenticationFailed")
    return {"plaintext": plaintext.hex()}


def answer(request):
    op = request["op"]
    scope = request.get("scope")
    if op == "scopeDigest":
        return {"digest": scope_digest(scope).hex()}
    if op == "objectKey":
        kind, object_id, key_epoch, _, _ = context_of(request)
        material = bytes.fromhex(request["root"]["material"])
        return {"key": object_key(scope, material, kind, object_id, key_epoch).hex()}
    if op == "aad":
        return {"aad": additional_data(scope, *context_of(request)).hex()}
    if op == "seal":
        return seal(request)
    if op == "open":
        return open_envelope(request)
    raise ValueError("unknown request " + op)


def main():
    requests = json.load(sys.stdin)["requests"]
    results = []
    for request in requests:
        try:
            results.append(answer(request))
        except Refused as refused:
            results.append({"error": refused.case})
    json.dump({"results": results}, sys.stdout)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
