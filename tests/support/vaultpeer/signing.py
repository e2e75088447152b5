"""Vault request signing, written a second time.

The known vault request shapes and the text that is signed of each
(canonical_request), the canonical target of a cloud-data request
(canonical_target), and the cloud-data proof message (proof_message). The
fake cloud service checks the program's signed vault requests with these;
the program's tests ask this module, run as a child process, for the same
answers their C++ gives.

    /usr/bin/python3 signing.py

reads one JSON object a line on standard input and answers one line each:

  {"do":"message","accountID":A,"deviceID":D,"method":M,"path":P,
   "nonce":HEX,"sentAt":N,"body":HEX}     -> {"hex":HEX}
  {"do":"classify","method":M,"url":U}    -> {"canonical":T} or {"refused":true}
  {"do":"target","url":U,"allowingQuery":B}
                                          -> {"canonical":T} or {"refused":true}
  {"do":"verify","publicKey":HEX,"message":HEX,"signature":B64URL}
                                          -> {"valid":B}

URLs are read as text, as written: nothing is resolved or decoded.
"""

import hashlib
import json
import os
import re
import struct
import sys
import uuid

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from framing import LABELS  # noqa: E402

LABEL = LABELS["cloudDataProof"]

KINDS = ("conversation", "connection", "modelProfile", "taskReceipt", "preferences", "credential")

# path -> (methods, query names, the one method a query is allowed with)
FIXED = {
    "/v1/vault/changes": (("GET",), ("cursor", "limit"), "GET"),
    "/v1/vault/epochs": (("GET", "POST"), ("afterEpoch",), "GET"),
    "/v1/vault/epochs/complete": (("POST",), (), None),
    "/v1/vault/state": (("GET", "POST"), (), None),
    "/v1/vault/devices/self/key": (("PUT",), (), None),
    "/v1/vault/devices/self/key-package": (("GET",), (), None),
    "/v1/vault/unlock-requests": (("GET", "POST"), (), None),
    "/v1/vault/recovery-package": (("GET", "PUT"), (), None),
    "/v1/vault/members/self/recover": (("POST",), (), None),
    "/v1/vault/members/statements": (("POST",), (), None),
    "/v1/vault/members/records": (("GET", "POST"), ("from",), "GET"),
}

OBJECT_PREFIX = "/v1/vault/objects/"
OBJECT_BODY_CAP = 25165824
CONTROL_BODY_CAP = 131072

# RFC 3986, appendix B.
URL_PARTS = re.compile(r"^(([^:/?#]+):)?(//([^/?#]*))?([^?#]*)(\?([^#]*))?(#(.*))?$", re.S)
# Characters a URL may hold at all, escapes written as "%" and two hex digits.
URL_TEXT = re.compile(r"^([A-Za-z0-9\-._~:/?#\[\]@!$&'()*+,;=]|%[0-9A-Fa-f]{2})*$")
# A path that is its own decoded form: pchar and "/", no escape.
PLAIN_PATH = re.compile(r"^[A-Za-z0-9\-._~!$&'()*+,;=:@/]*$")
CANONICAL_COUNT = re.compile(r"^(0|[1-9][0-9]*)$")
UUID_TEXT = re.compile(r"^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$")
MAX_COUNT = (1 << 63) - 1


class Refused(Exception):
    """A request that is not an allowed vault request."""


def split_url(text):
    """(path, query or None, has fragment) of a URL text, or Refused."""
    if not isinstance(text, str) or not text or not URL_TEXT.fullmatch(text):
        raise Refused("not a URL")
    parts = URL_PARTS.fullmatch(text)
    return parts.group(5), parts.group(7) if parts.group(6) else None, parts.group(8) is not None


def count_of(text):
    if not CANONICAL_COUNT.fullmatch(text):
        return None
    value = int(text)
    return value if value <= MAX_COUNT else None


def is_uuid(text):
    if not UUID_TEXT.fullmatch(text):
        return False
    uuid.UUID(text)
    return True


def patterned(method, path):
    pieces = path.split("/")
    if len(pieces) == 5 and pieces[0] == "" and pieces[1:4] == ["v1", "vault", "unlock-requests"]:
        return is_uuid(pieces[4]) and method == "GET"
    if len(pieces) != 6 or pieces[0] != "" or pieces[1:3] != ["v1", "vault"]:
        return False
    if pieces[3] == "objects":
        return (pieces[4] in KINDS and is_uuid(pieces[5]) and pieces[5] == pieces[5].lower()
                and method in ("GET", "PUT", "DELETE"))
    if pieces[3] == "unlock-requests":
        return is_uuid(pieces[4]) and pieces[5] in ("approve", "open", "reveal") and method == "POST"
    return False


def canonical_request(method, url):
    """The signed text of an allowed vault request: its path, or its path,
    "?" and its (already canonical) query."""
    path, query, fragment = split_url(url)
    if fragment or not PLAIN_PATH.fullmatch(path):
        raise Refused("fragment or escape")
    row = FIXED.get(path)
    if row is not None:
        if method not in row[0]:
            raise Refused("method")
    elif not patterned(method, path):
        raise Refused("unknown shape")
    if query is None:
        return path
    if row is None or row[2] != method:
        raise Refused("no query here")
    if query == "" or any(c in query for c in "%+;"):
        raise Refused("query characters")
    kept, seen = [], set()
    for item in query.split("&"):
        name, equals, value = item.partition("=")
        if name not in row[1] or name in seen or not equals:
            raise Refused("query item")
        seen.add(name)
        number = count_of(value)
        if number is None or (name == "limit" and not 1 <= number <= 100):
            raise Refused("query value")
        kept.append(name + "=" + value)
    joined = "&".join(sorted(kept, key=lambda item: item.encode("utf-8")))
    if joined != query:
        raise Refused("query not canonical")
    return path + "?" + joined


def canonical_target(url, allowing_query):
    """The canonical target of a cloud-data request: the path as written and
    the "cursor" and "limit" items sorted by name."""
    path, query, fragment = split_url(url)
    if fragment or not path.startswith("/") or not PLAIN_PATH.fullmatch(path):
        raise Refused("path")
    if query is None:
        return path
    if not allowing_query or query == "" or any(c in query for c in "%+;"):
        raise Refused("query")
    items = {}
    for item in query.split("&"):
        name, equals, value = item.partition("=")
        if name not in ("cursor", "limit") or name in items or not equals:
            raise Refused("query item")
        number = count_of(value)
        if number is None or (name == "limit" and not 1 <= number <= 100):
            raise Refused("query value")
        items[name] = value
    return path + "?" + "&".join(name + "=" + items[name] for name in sorted(items))


def request_body_cap(method, path):
    return OBJECT_BODY_CAP if method == "PUT" and path.startswith(OBJECT_PREFIX) else CONTROL_BODY_CAP


def proof_message(account_id, device_id, method, path, nonce, sent_at, body):
    """LABEL 0x00, then account ID, device ID, method, path and nonce each
    after its u32 big-endian length, sent-at as i64 big-endian, and the
    SHA-256 of the body."""
    message = bytearray(LABEL + b"\x00")
    for part in (account_id.encode("utf-8"), device_id.encode("utf-8"), method.encode("utf-8"),
                 path.encode("utf-8"), nonce):
        message += struct.pack(">I", len(part)) + part
    message += struct.pack(">q", sent_at)
    message += hashlib.sha256(body).digest()
    return bytes(message)


def answer(spec):
    do = spec.get("do")
    if do == "message":
        return {"hex": proof_message(spec["accountID"], spec["deviceID"], spec["method"], spec["path"],
                                     bytes.fromhex(spec["nonce"]), int(spec["sentAt"]),
                                     bytes.fromhex(spec["body"])).hex()}
    if do == "classify":
        try:
            return {"canonical": canonical_request(spec["method"], spec["url"])}
        except Refused:
            return {"refused": True}
    if do == "target":
        try:
            return {"canonical": canonical_target(spec["url"], bool(spec["allowingQuery"]))}
        except Refused:
            return {"refused": True}
    if do == "verify":
        from cryptography.exceptions import InvalidSignature
        from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
        import base64
        text = spec["signature"]
        signature = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
        try:
            Ed25519PublicKey.from_public_bytes(bytes.fromhex(spec["publicKey"])).verify(
                signature, bytes.fromhex(spec["message"]))
            return {"valid": True}
        except InvalidSignature:
            return {"valid": False}
    raise ValueError("unknown command %r" % do)


def main():
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            reply = answer(json.loads(line))
        except (ValueError, KeyError, TypeError) as error:
            reply = {"error": str(error)}
        sys.stdout.write(json.dumps(reply) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
