#!/usr/bin/python3
"""The fake Tarnwick cloud service of the account tests.

    /usr/bin/python3 fake_cloud_server.py --cert CERT.pem --key KEY.pem [--port N]

A TLS front on 127.0.0.1 (on port N, or one the system chooses) that forwards every
request under "/tarnwick-auth/" to the OpenID peer (tests/support/oidc-peer,
started with --public-origin set to this front's origin) and serves the
account and device API under "/v1/" itself:

  GET    /v1/account/self            bearer          200 {"version":1,"accountID"}
  GET    /v1/account/capabilities    bearer          200 {"identity","deviceManagement",
                                                     "encryptedSync","remoteDesktop",
                                                     "vaultKeys"}, all true
  DELETE /v1/account/self            bearer + proof  202 {"deletionID"}  recent sign-in
  POST   /v1/devices/challenges      bearer          201 {"challenge"}
  POST   /v1/devices                 bearer          201 {"id"}
  GET    /v1/device-directory        bearer + proof  200 {"devices":[...]}
  PATCH  /v1/devices/{id}            bearer + proof  200 device
  DELETE /v1/devices/{id}            bearer + proof  204
  POST   /v1/devices/{id}/presence   bearer + proof  200 device
  *      /v1/vault/... (control)     bearer + data proof  fake_vault_control.py
  *      /v1/vault/changes, objects  bearer + data proof  fake_vault_objects.py
  POST   /v1/ai/openai/chat/completions  bearer       200 a streamed reply

Bearer tokens are the peer's RS256 JWTs: signature by a key of the peer's key
set (fetched through the peer, fetched again for an unknown key ID), issuer,
audience "tarnwick-api", expiry. Each subject has one account ID, made at its
first request. The device-action proof is the Ed25519 signature, by the
enrolled key of the device in "X-Tarnwick-Device", of

  PROOF_LABEL 0x00 | u32 len + account ID | u32 len + device ID |
  u32 len + method | u32 len + decoded path | u32 len + nonce |
  i64 sent-at | SHA-256(body)

(lengths and sent-at big-endian), with "X-Tarnwick-Sent-At" (decimal seconds)
inside the proof window and "X-Tarnwick-Nonce" (unpadded base64url) used once
per device. The vault routes take the same layout under DATA_PROOF_LABEL.

Vault requests are checked as far as their signing goes, in this order: the
bearer token; the request shape (vaultpeer/signing.py: one of the allowed
methods and paths with an already canonical query), else 400
"invalid_vault_request"; the body within its cap (24 MiB for a PUT under
"/v1/vault/objects/", 128 KiB otherwise) and none for a GET, else 413
"body_too_large" or 400 "unexpected_body"; the data proof over the path
with its query; then, while "vault-locked" is on, 403 "vault_locked". The
control routes (state, device keys and key packages, unlock requests and
approvals, the recovery package, member recovery, epochs and their
completion) are the control side of fake_vault_control.py, which keeps one
control record per account and checks every statement (its header lists
the routes and answers); bodies of POST and PUT there must be
"application/json" (else 415). The change feed and the objects are the
object side of fake_vault_objects.py (sealed objects kept as they came, one
feed of consecutive cursors with tombstones, revisions, idempotent mutation
IDs, the current key epoch of the control side, a quota; its header lists
the answers). While "vault-echo" is on, every vault request (control, feed
and objects) is answered 200 {"accepted":true,"method":M,"target":T,
"bodySHA256":HEX} and changes nothing (with echo on, "POST /v1/vault/state"
stores any JSON object and answers 201 with it, "GET" gives it back or 404),
only that the request arrived signed and intact.

The AI gateway takes a Chat Completions request (a JSON object with
"model" "tarnwick-flash" or "tarnwick-reasoner", a "messages" list and
"stream" true; 400 otherwise) and streams the reply as server-sent events
over a chunked body, the way the fake model provider streams Chat
Completions (its code, fake_model_provider.py): chat.completion.chunk
objects, the first delta with role "assistant", the text in pieces, a last
chunk with finish_reason "stop", then "data: [DONE]". Every request under
"/v1/ai/" is recorded (method, path, Authorization header, status) before
it is checked, so a test can read where an account token went.
Enrolment challenges begin with ENROLMENT_LABEL, are single-use and bound to
the account, device ID and key they were issued for.

Prints "port <n>" once it listens, then reads one command a line on standard
input, a JSON object, and answers "ok <json>" or "error <text>":

  {"do":"peer","port":N}             the OpenID peer's plain HTTP port
  {"do":"knob","method":M,"path":P,"action":A,...,"times":N}
      what the next N requests (all, without "times") matching M and P get;
      M is a method or "*", P a route ("/v1/devices/{id}") or a prefix
      ending in "*". Actions, with their members:
        status     "status", "body" (text), "contentType": that answer, the
                   request not carried out
        redirect   "location", "status" (302): a redirect, not carried out
        stall      no answer until {"do":"release"} (then carried out) or
                   the end of the fake
        truncate   carried out; the head promises the whole body, half of it
                   is sent, the connection closed
        oversize   carried out; the body padded with spaces to "size" bytes
        media-type carried out; the answer's Content-Type is "contentType"
        duplicate  carried out; the answer's JSON object gets member
                   "member" a second time, with "value" (JSON; the first
                   value without it)
        drop       carried out; the connection closed without an answer
        rollback   carried out; the answer is the vault's state "steps" (1)
                   changes back (the oldest kept when there are fewer)
        replay     carried out; the answer is the route's previous answer
        flip       carried out; one byte of the first Base64 member
                   "member" ("signature") of the answer flipped
        cursor-gap carried out; every change of a feed page one cursor on
                   (and its nextCursor): a gap after the request's cursor
        repeat-change  carried out; a feed page's last change listed twice
        skip-revision  carried out; the revision of a receipt, of a record
                   (and its envelope) or of a page's last change one higher
      (A replayed older feed page is "replay" on "GET /v1/vault/changes";
      a member named twice "duplicate"; 429 or 5xx "status" with "times".)
      With "after":K the first K matching requests pass untouched.
  {"do":"clear"}                     every knob removed, stalls released
  {"do":"release"}                   stalled requests carried out
  {"do":"count","method":M,"path":P} requests seen so far that match
  {"do":"reset-counts"}              (the timing too)
  {"do":"timing"}                    since the start or "reset-counts":
                                     {"requests", "answeringMs" (from a
                                     request read whole to its answer sent),
                                     "answeringCpuMs" (the processor time of
                                     that), "readingCpuMs" (the processor
                                     time of reading the requests: TLS and
                                     the head), "waitingMs" (from an answer
                                     sent to the next request on that
                                     connection read whole: the client's
                                     turn, the reading in it), "waits"}
  {"do":"quota","devices":N,"limit":L}  enrolment refused (409, limit L,
                                     100 without it) once an account has N
  {"do":"recent-auth","seconds":S}   a sign-in at least S seconds old is
                                     not recent (default 300)
  {"do":"proof-window","seconds":S}  sent-at at most S seconds off (300)
  {"do":"proof-checks","on":B}       off: signed routes take the bearer token
                                     alone and ignore proof headers (for
                                     timing the client's signing, where the
                                     fake's own verification would weigh)
  {"do":"proof-clock","offset":S}    sent-at judged against the fake's clock
                                     moved S seconds (0)
  {"do":"vault-locked","on":B}       on: every signed vault request is
                                     refused 403 {"error":"vault_locked"}
  {"do":"vault-echo","on":B}         on: the vault's control routes echo as the
                                     change feed does (off)
  {"do":"vault-clock","offset":S} or {"do":"vault-clock","now":T}
                                     the control side's clock: real time
                                     moved by S, or fixed at T; {"now"}
  {"do":"vault","subject":S}         that subject's vault: {"state" (or
                                     null), "plans", "planRecipients" (each
                                     plan's package recipients), "openRequests",
                                     "keyPackages", "recoveryVersion",
                                     "records" (the membership log's entries
                                     as [kind, signer, subject])}
  {"do":"vault-reset","subject":S}   that subject's vault forgotten, its
                                     objects and feed with it
  {"do":"vault-objects","subject":S} that subject's vault objects: {"cursor"
                                     (the feed's last), "live" (count),
                                     "objects":[{"kind","id","revision",
                                     "keyEpoch","changeCursor","deleted",
                                     "bytes"}], "mutations" (count)}
  {"do":"object-quota","objects":N,"bytes":B}  a write that would leave an
                                     account more than N live objects or B
                                     stored body bytes is refused 409
                                     "account_quota" (null or absent: no
                                     limit)
  {"do":"vault-hostile","subject":S,"action":A,"device":D}
                                     that subject's vault lies about D:
                                     "add-member" (D new, approved, the
                                     service's keys), "swap-key" (D's
                                     wrapping key the service's),
                                     "keep-approved" (D approved again after
                                     its revocation), "reinstate" (a revoked
                                     D enrolled and approved again, as if
                                     never revoked), "swap-request-key" (D's
                                     open requests and listing carry the
                                     service's wrapping key), "drop-statement" (D's
                                     membership statements forgotten),
                                     "strip-admission" (D's key package
                                     handed out without the approver's
                                     admission of D, until
                                     "restore-admission"),
                                     "drop-records" (the membership log's
                                     last "count" entries forgotten, all
                                     without it), "forge-record" (an
                                     admission of D signed by keys of the
                                     service's own appended to the log),
                                     "hide-records" (D shown the log as it
                                     stands, none of the entries after),
                                     "fork-records" (D given a branch of
                                     its own, its plans committed for all),
                                     "show-records" (D shown the vault's
                                     log again),
                                     "swap-request", "replay-reveal",
                                     "wrong-reveal", "early-open",
                                     "honest-exchange" (the exchange of
                                     D's committed requests; see
                                     fake_vault_control.py)
  {"do":"revoke-device","device":D}  the device revoked, as the account's
                                     revocation does (in the vault too)
  {"do":"delete-account","subject":S} that subject's account deleted, as
                                     its deletion from another computer
                                     does
  {"do":"labels"}                    the labels in use
  {"do":"account","subject":S}       that subject's account and devices
  {"do":"gateway","text":T}          the AI gateway's reply text from now on
                                     (default GATEWAY_REPLY)
  {"do":"ai-requests"}               {"requests":[{"method","path",
                                     "authorization" (null without),
                                     "status"}]}: the requests under "/v1/ai/"
                                     since the start or "reset-counts"

A deleted account answers 403 "account_deleted" until its subject's next
bootstrap, which makes a new account.

End of input stops the fake.
"""

import argparse
import base64
import binascii
import email.parser
import hashlib
import heapq
import http.client
import json
import os
import re
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time
import unicodedata
import uuid
from datetime import datetime, timezone
from urllib.parse import unquote, urlsplit

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

# The Chat Completions stream is the fake model provider's; its folder is
# the source tree's, which keeps no byte code.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_model_provider as model_provider  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "vaultpeer"))
import signing as vault_signing  # noqa: E402

import fake_vault_control as vault_control  # noqa: E402
import fake_vault_objects as vault_objects  # noqa: E402

PROOF_LABEL = b"tarnwick-device-action-proof-v1"
ENROLMENT_LABEL = b"tarnwick-device-enrolment-challenge-v1\n"
DATA_PROOF_LABEL = b"tarnwick-cloud-data-proof-v1"

REALM = "/tarnwick-auth/realms/tarnwick"
AUDIENCE = "tarnwick-api"
PLATFORMS = {"unknown", "ios", "android", "macos", "windows", "linux"}
# Beyond the largest vault object upload, so that a larger one is read and
# refused with 413; other routes refuse far less.
MAX_REQUEST_BODY = vault_signing.OBJECT_BODY_CAP + (1 << 20)
CHALLENGE_LIFETIME = 300
ONLINE_WINDOW = 300
PROOF_HEADERS = ("x-tarnwick-device", "x-tarnwick-sent-at", "x-tarnwick-nonce", "x-tarnwick-signature")
IDENTIFIER = re.compile(r"^[A-Za-z0-9._-]{1,128}$")
SENT_AT = re.compile(r"^(0|-?[1-9][0-9]{0,18})$")
BASE64URL = re.compile(r"^[A-Za-z0-9_-]+$")
GATEWAY_ROUTE = "/v1/ai/openai/chat/completions"
GATEWAY_MODELS = {"tarnwick-flash", "tarnwick-reasoner"}
GATEWAY_REPLY = "你好，我是 Tarnwick 官方 AI。"
# What every account may do here: everything the program asks about.
CAPABILITIES = {"identity": True, "deviceManagement": True, "encryptedSync": True, "remoteDesktop": True,
                "vaultKeys": True}


class Refusal(Exception):
    """An answer of the service that ends a request: status and error code."""

    def __init__(self, status, error, headers=None):
        super().__init__(error)
        self.status = status
        self.error = error
        self.headers = headers or {}


def b64url_decode(text):
    if not BASE64URL.match(text):
        raise ValueError("not base64url")
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def b64_decode(text):
    if not isinstance(text, str):
        raise ValueError("not a string")
    return base64.b64decode(text, validate=True)


def b64_encode(data):
    return base64.b64encode(data).decode("ascii")


def is_valid_identifier(text):
    return bool(IDENTIFIER.match(text)) and text not in (".", "..")


def rfc3339(moment):
    return datetime.fromtimestamp(moment, timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"


def strict_json(data):
    """A JSON object from request bytes: duplicate members refused."""

    def pairs(items):
        seen = {}
        for key, value in items:
            if key in seen:
                raise ValueError("duplicate member " + key)
            seen[key] = value
        return seen

    value = json.loads(data.decode("utf-8"), object_pairs_hook=pairs)
    if not isinstance(value, dict):
        raise ValueError("not an object")
    return value


# What a plain header line holds: printable ASCII and tabs.
PLAIN_HEADER_BYTES = bytes(range(0x20, 0x7f)) + b"\t"


def plain_header_field(line):
    """Name and value of a plain header line (a name without blanks or
    controls, a colon, printable ASCII and tabs, its line end), as the email
    parser reads it: the value without the blanks after the colon. None for
    any other line."""
    if line.endswith(b"\r\n"):
        text = line[:-2]
    elif line.endswith(b"\n"):
        text = line[:-1]
    else:
        return None
    if text.translate(None, PLAIN_HEADER_BYTES):
        return None
    name, colon, value = text.partition(b":")
    if not colon or not name or b" " in name or b"\t" in name:
        return None
    return name.decode("ascii"), value.decode("ascii").lstrip(" \t")


def parse_head(rfile):
    """The header fields of a request, as http.client.parse_headers gives
    them (the same limits and errors, the same message). A head of plain
    lines only is taken as the email parser would take it, without it; any
    other (folded lines, controls, bytes past ASCII, no blank line at its
    end) goes to the email parser."""
    lines = http.client._read_headers(rfile)
    if lines[-1] in (b"\r\n", b"\n"):
        fields = []
        for line in lines[:-1]:
            field = plain_header_field(line)
            if field is None:
                break
            fields.append(field)
        else:
            message = http.client.HTTPMessage()
            for name, value in fields:
                message.set_raw(name, value)
            message.set_payload("")
            return message
    return email.parser.Parser(_class=http.client.HTTPMessage).parsestr(b"".join(lines).decode("iso-8859-1"))


def proof_message(label, account_id, device_id, method, path, nonce, sent_at, body):
    message = bytearray(label + b"\x00")
    for part in (account_id.encode("utf-8"), device_id.encode("utf-8"), method.encode("utf-8"),
                 path.encode("utf-8"), nonce):
        message += struct.pack(">I", len(part)) + part
    message += struct.pack(">q", sent_at)
    message += hashlib.sha256(body).digest()
    return bytes(message)


def valid_display_name(name):
    if not isinstance(name, str) or not name.strip():
        return False
    if len(name) > 64:
        return False
    return all(unicodedata.category(c) not in ("Cc", "Cf") for c in name)


class KeySet:
    """The peer's signing keys, fetched through the peer."""

    def __init__(self, fetch):
        self._fetch = fetch
        self._keys = {}
        self._lock = threading.Lock()

    def key(self, kid):
        with self._lock:
            if kid not in self._keys:
                self._keys = self._load()
            return self._keys.get(kid)

    def _load(self):
        keys = {}
        for jwk in self._fetch().get("keys", []):
            if jwk.get("kty") != "RSA" or "kid" not in jwk:
                continue
            n = int.from_bytes(b64url_decode(jwk["n"]), "big")
            e = int.from_bytes(b64url_decode(jwk["e"]), "big")
            keys[jwk["kid"]] = rsa.RSAPublicNumbers(e, n).public_key()
        return keys


# A token read whole -> its header, its claims and the peer's key that
# verified its signature.
VERIFIED_TOKENS = {}


def verify_bearer(authorization, keys, issuer, now):
    """The claims of a valid bearer JWT, else Refusal 401."""

    def refuse(why):
        return Refusal(401, "invalid_token", {"WWW-Authenticate": 'Bearer error="invalid_token"'})

    if not authorization or not authorization.startswith("Bearer "):
        raise Refusal(401, "missing_token", {"WWW-Authenticate": "Bearer"})
    token = authorization[len("Bearer "):]
    # A token comes again and again: one that was read whole and whose
    # signature this very key object verified needs neither once more.
    verified = VERIFIED_TOKENS.get(token)
    if verified is not None:
        header, claims, verifier = verified
        key = keys.key(header["kid"])
        if key is None:
            raise refuse("unknown key")
    if verified is None or key is not verifier:
        parts = token.split(".")
        if len(parts) != 3:
            raise refuse("shape")
        try:
            header = json.loads(b64url_decode(parts[0]))
            claims = json.loads(b64url_decode(parts[1]))
            signature = b64url_decode(parts[2])
        except (ValueError, binascii.Error):
            raise refuse("encoding")
        if not isinstance(header, dict) or not isinstance(claims, dict):
            raise refuse("shape")
        if header.get("alg") != "RS256" or not isinstance(header.get("kid"), str):
            raise refuse("algorithm")
        key = keys.key(header["kid"])
        if key is None:
            raise refuse("unknown key")
        try:
            key.verify(signature, (parts[0] + "." + parts[1]).encode("ascii"), padding.PKCS1v15(), hashes.SHA256())
        except InvalidSignature:
            raise refuse("signature")
        if len(VERIFIED_TOKENS) >= 256:
            VERIFIED_TOKENS.clear()
        VERIFIED_TOKENS[token] = (header, claims, key)
    # Callers read the claims; they get their own copy.
    claims = dict(claims)
    if claims.get("iss") != issuer:
        raise refuse("issuer")
    audiences = claims.get("aud")
    audiences = audiences if isinstance(audiences, list) else [audiences]
    if AUDIENCE not in audiences:
        raise refuse("audience")
    exp = claims.get("exp")
    if not isinstance(exp, (int, float)) or isinstance(exp, bool) or exp <= now:
        raise refuse("expired")
    if not isinstance(claims.get("sub"), str) or not claims["sub"]:
        raise refuse("subject")
    return claims


class NonceStore:
    """The nonces seen, each with its sent-at. Remembering one forgets every
    nonce whose sent-at lies more than `limit` seconds off now, on either
    side (the one just remembered too); two heaps of sent-at find those
    without looking at the others."""

    def __init__(self):
        self.seen = {}          # key -> sent-at
        self.earliest = []      # (sent-at, order, key), the earliest first
        self.latest = []        # (-sent-at, order, key), the latest first
        self.order = 0

    def __contains__(self, key):
        return key in self.seen

    def __len__(self):
        return len(self.seen)

    def remember(self, key, sent_at, now, limit):
        self.seen[key] = sent_at
        self.order += 1
        heapq.heappush(self.earliest, (sent_at, self.order, key))
        heapq.heappush(self.latest, (-sent_at, self.order, key))
        while self.earliest and now - self.earliest[0][0] > limit:
            seen, _, old = heapq.heappop(self.earliest)
            self.forget(old, seen)
        while self.latest and -self.latest[0][0] - now > limit:
            seen, _, old = heapq.heappop(self.latest)
            self.forget(old, -seen)
        # Each heap keeps what the other one let go until it comes to its
        # top: rebuilt from what is held when they grow past twice that.
        if len(self.earliest) > 2 * len(self.seen) + 64:
            self.earliest = [(seen, n, k) for n, (k, seen) in enumerate(self.seen.items())]
            self.latest = [(-seen, n, k) for n, (k, seen) in enumerate(self.seen.items())]
            heapq.heapify(self.earliest)
            heapq.heapify(self.latest)
            self.order = len(self.seen)

    def forget(self, key, sent_at):
        # A heap entry of a key forgotten already, or remembered again since
        # with another sent-at, is stale.
        if key in self.seen and self.seen[key] == sent_at:
            del self.seen[key]


class Knob:
    def __init__(self, spec):
        self.method = spec.get("method", "*")
        self.path = spec["path"]
        self.action = spec["action"]
        self.spec = spec
        self.times = spec.get("times")
        # The first `after` matching requests pass untouched.
        self.after = spec.get("after", 0)
        if self.action not in ("status", "redirect", "stall", "truncate", "oversize", "media-type", "duplicate",
                               "drop", "rollback", "replay", "flip", "cursor-gap", "repeat-change",
                               "skip-revision"):
            raise ValueError("unknown action " + self.action)
        if self.times is not None and (not isinstance(self.times, int) or self.times < 1):
            raise ValueError("times takes a positive count")
        if not isinstance(self.after, int) or self.after < 0:
            raise ValueError("after takes a count")


def matches(method, path, want_method, want_path):
    if want_method != "*" and want_method != method:
        return False
    if want_path.endswith("*"):
        return path.startswith(want_path[:-1])
    return path == want_path


class Service:
    """The service's state; every request and command holds its lock."""

    def __init__(self):
        self.lock = threading.Lock()
        self.origin = None
        self.peer_port = None
        self.labels = {"proof": PROOF_LABEL, "enrolment": ENROLMENT_LABEL, "data": DATA_PROOF_LABEL}
        self.accounts = {}          # subject -> account
        self.devices = {}           # device ID -> device (of any account, revoked ones kept)
        self.challenges = {}        # challenge bytes -> issue record
        self.nonces = NonceStore()  # (device ID, nonce) -> sent-at
        self.verifiers = {}         # enrolled public key bytes -> its loaded key
        self.knobs = []
        self.counts = {}            # "METHOD route" -> count
        self.timing = self.no_timing()
        # Raised by every "reset-counts": a wait that began before does not count.
        self.timing_round = 0
        self.quota_devices = 100
        self.quota_limit = 100
        self.recent_auth = 300
        self.proof_window = 300
        self.proof_checks = True
        self.vault_locked = False
        # On: the vault's control routes answer as before the control side
        # existed (accepted and echoed, nothing checked or kept).
        self.vault_echo = False
        self.control = vault_control.VaultControl(None)
        self.objects = vault_objects.VaultObjects(self.control)
        self.answers = {}           # "METHOD route" -> the last answer given
        self.proof_clock_offset = 0
        self.gateway_reply = GATEWAY_REPLY
        self.ai_requests = []       # what reached "/v1/ai/", in order
        self.release = threading.Event()
        self.stopping = threading.Event()
        self.keys = KeySet(self._fetch_keys)

    @property
    def issuer(self):
        return self.origin + REALM

    # -- the peer ----------------------------------------------------------

    def peer_request(self, method, path, headers, body):
        if self.peer_port is None:
            raise ConnectionError("no peer")
        connection = http.client.HTTPConnection("127.0.0.1", self.peer_port, timeout=60)
        try:
            connection.request(method, path, body=body, headers=headers)
            answer = connection.getresponse()
            return answer.status, answer.getheaders(), answer.read()
        finally:
            connection.close()

    def _fetch_keys(self):
        status, _, body = self.peer_request("GET", REALM + "/.well-known/openid-configuration", {}, None)
        if status != 200:
            raise ConnectionError("discovery answered %d" % status)
        jwks_path = urlsplit(json.loads(body)["jwks_uri"]).path
        status, _, body = self.peer_request("GET", jwks_path, {}, None)
        if status != 200:
            raise ConnectionError("key set answered %d" % status)
        return json.loads(body)

    # -- knobs and counts --------------------------------------------------

    def take_knob(self, method, route):
        with self.lock:
            for knob in self.knobs:
                if matches(method, route, knob.method, knob.path):
                    if knob.after > 0:
                        knob.after -= 1
                        continue
                    if knob.times is not None:
                        knob.times -= 1
                        if knob.times == 0:
                            self.knobs.remove(knob)
                    return knob
        return None

    def remember_answer(self, key, answer):
        """Keeps the answer as the route's last; gives the one before."""
        with self.lock:
            earlier = self.answers.get(key)
            self.answers[key] = answer
            return earlier

    def older_state(self, account_id, steps):
        with self.lock:
            return self.control.older_state(account_id, steps)

    def note(self, method, route):
        with self.lock:
            key = method + " " + route
            self.counts[key] = self.counts.get(key, 0) + 1

    @staticmethod
    def no_timing():
        return {"requests": 0, "answeringMs": 0.0, "answeringCpuMs": 0.0, "readingCpuMs": 0.0, "waitingMs": 0.0,
                "waits": 0}

    def note_timing(self, read_at, answered_at, previous, answering_cpu, reading_cpu):
        """One request's answering time (and the processor time of its
        answering and of its reading) and the client's time before it
        (`previous`: the connection's last answer, its time and round);
        gives this answer's."""
        with self.lock:
            self.timing["requests"] += 1
            self.timing["answeringMs"] += (answered_at - read_at) * 1e3
            self.timing["answeringCpuMs"] += answering_cpu * 1e3
            self.timing["readingCpuMs"] += reading_cpu * 1e3
            if previous is not None and previous[1] == self.timing_round:
                self.timing["waitingMs"] += (read_at - previous[0]) * 1e3
                self.timing["waits"] += 1
            return answered_at, self.timing_round

    def command(self, line):
        spec = json.loads(line)
        do = spec.get("do")
        with self.lock:
            if do == "peer":
                self.peer_port = int(spec["port"])
                return {}
            if do == "knob":
                self.knobs.append(Knob(spec))
                return {}
            if do == "clear":
                self.knobs = []
                self.release.set()
                self.release = threading.Event()
                return {}
            if do == "release":
                self.release.set()
                self.release = threading.Event()
                return {}
            if do == "count":
                method, path = spec.get("method", "*"), spec["path"]
                total = 0
                for key, count in self.counts.items():
                    seen_method, seen_route = key.split(" ", 1)
                    if matches(seen_method, seen_route, method, path):
                        total += count
                return {"count": total}
            if do == "reset-counts":
                self.counts = {}
                self.timing = self.no_timing()
                self.timing_round += 1
                self.ai_requests = []
                return {}
            if do == "timing":
                return dict(self.timing)
            if do == "gateway":
                self.gateway_reply = str(spec["text"])
                return {}
            if do == "ai-requests":
                return {"requests": [dict(entry) for entry in self.ai_requests]}
            if do == "quota":
                self.quota_devices = int(spec["devices"])
                self.quota_limit = int(spec.get("limit", 100))
                return {}
            if do == "recent-auth":
                self.recent_auth = int(spec["seconds"])
                return {}
            if do == "proof-window":
                self.proof_window = int(spec["seconds"])
                return {}
            if do == "proof-checks":
                self.proof_checks = bool(spec["on"])
                return {}
            if do == "proof-clock":
                self.proof_clock_offset = int(spec["offset"])
                return {}
            if do == "vault-locked":
                self.vault_locked = bool(spec["on"])
                return {}
            if do == "vault-echo":
                self.vault_echo = bool(spec["on"])
                return {}
            if do == "vault-clock":
                self.control.set_clock(offset=spec.get("offset"), fixed=spec.get("now"))
                return {"now": self.control.now()}
            if do == "vault":
                account = self.accounts.get(spec.get("subject", ""))
                return self.control.describe(account["id"]) if account else {"state": None}
            if do == "vault-reset":
                account = self.accounts.get(spec.get("subject", ""))
                if account is not None:
                    self.control.vaults.pop(account["id"], None)
                    self.objects.forget(account["id"])
                return {}
            if do == "vault-objects":
                account = self.accounts.get(spec.get("subject", ""))
                return self.objects.describe(account["id"] if account else None)
            if do == "object-quota":
                self.objects.set_quota(objects=spec.get("objects"), size=spec.get("bytes"))
                return {}
            if do == "vault-hostile":
                account = self.accounts.get(spec.get("subject", ""))
                if account is None:
                    raise ValueError("no such account")
                if spec["action"] in ("drop-records", "forge-record", "hide-records", "fork-records", "show-records"):
                    return self.control.hostile_records(account["id"], spec["action"], spec.get("device"),
                                                        spec.get("count"))
                if spec["action"] == "reinstate":
                    # A revoked device served again, as an approved member.
                    device = self.devices.get(spec["device"])
                    if device is None:
                        raise ValueError("no such device")
                    device["revoked"] = False
                    return self.control.hostile(account["id"], "keep-approved", spec["device"])
                return self.control.hostile(account["id"], spec["action"], spec["device"])
            if do == "delete-account":
                account = self.accounts.get(spec["subject"])
                if account is None:
                    raise ValueError("no such account")
                account["deleted"] = True
                return {}
            if do == "revoke-device":
                device = self.devices.get(spec["device"])
                if device is None:
                    raise ValueError("no such device")
                self.revoke(device)
                return {}
            if do == "labels":
                return {name: label.decode("ascii") for name, label in self.labels.items()}
            if do == "account":
                account = self.accounts.get(spec["subject"])
                if account is None:
                    return {"accountID": None, "devices": []}
                return {"accountID": account["id"], "deleted": account["deleted"],
                        "devices": [self.device_json(self.devices[d]) | {"revoked": self.devices[d]["revoked"]}
                                    for d in account["devices"]]}
        raise ValueError("unknown command %r" % do)

    # -- the API -----------------------------------------------------------

    def account_of(self, claims, bootstrap):
        """The account of the token's subject, made at its first request. A
        deleted account stays deleted until the subject's next bootstrap,
        which makes a new one."""
        account = self.accounts.get(claims["sub"])
        if account is not None and account["deleted"] and not bootstrap:
            raise Refusal(403, "account_deleted")
        if account is None or account["deleted"]:
            account = {"id": str(uuid.uuid4()), "subject": claims["sub"], "devices": [], "deleted": False}
            self.accounts[claims["sub"]] = account
        return account

    def device_json(self, device):
        seen = device["lastSeenAt"]
        return {
            "id": device["id"],
            "publicKey": b64_encode(device["publicKey"]),
            "displayName": device["displayName"],
            "platform": device["platform"],
            "lastSeenAt": rfc3339(seen) if seen is not None else None,
            "online": seen is not None and time.time() - seen <= ONLINE_WINDOW,
        }

    def revoke(self, device):
        """The device is revoked in its account and, with that, in the
        account's vault."""
        device["revoked"] = True
        self.control.revoke(device["account"], device["id"])

    def active_devices(self, account):
        return [self.devices[d] for d in account["devices"] if not self.devices[d]["revoked"]]

    def check_proof(self, request, account, label, now, path=None):
        """The proving device; `path` is the signed target (the decoded path
        without it)."""
        if not self.proof_checks:
            device = self.devices.get(request.headers.get("x-tarnwick-device", ""))
            if device is None or device["account"] != account["id"]:
                active = self.active_devices(account)
                if not active:
                    raise Refusal(403, "unknown_device")
                device = active[0]
            return device
        headers = request.headers
        values = [headers.get(name) for name in PROOF_HEADERS]
        if any(value is None for value in values):
            raise Refusal(401, "missing_device_proof")
        device_id, sent_at_text, nonce_text, signature_text = values
        device = self.devices.get(device_id)
        if device is None or device["revoked"] or device["account"] != account["id"]:
            raise Refusal(403, "unknown_device")
        if not SENT_AT.match(sent_at_text):
            raise Refusal(401, "invalid_device_proof")
        sent_at = int(sent_at_text)
        try:
            nonce = b64url_decode(nonce_text)
            signature = b64url_decode(signature_text)
        except (ValueError, binascii.Error):
            raise Refusal(401, "invalid_device_proof")
        if not 16 <= len(nonce) <= 32 or len(signature) != 64:
            raise Refusal(401, "invalid_device_proof")
        # One clock judges the sent-at and forgets the nonces seen: a nonce
        # held by real time under a moved clock would be forgotten (or kept)
        # as soon as it is remembered.
        proof_now = now + self.proof_clock_offset
        if abs(proof_now - sent_at) > self.proof_window:
            raise Refusal(401, "stale_device_proof")
        message = proof_message(label, account["id"], device_id, request.command,
                                request.decoded_path if path is None else path, nonce, sent_at, request.body)
        try:
            self.verifier(device["publicKey"]).verify(signature, message)
        except InvalidSignature:
            raise Refusal(401, "invalid_device_proof")
        if (device_id, nonce) in self.nonces:
            raise Refusal(401, "replayed_device_proof")
        self.nonces.remember((device_id, nonce), sent_at, proof_now, 2 * self.proof_window + 60)
        return device

    def verifier(self, public_key):
        """The loaded form of an enrolled key, loaded once."""
        key = self.verifiers.get(public_key)
        if key is None:
            key = self.verifiers[public_key] = Ed25519PublicKey.from_public_bytes(public_key)
        return key

    def check_recent(self, claims, now):
        auth_time = claims.get("auth_time")
        if not isinstance(auth_time, (int, float)) or isinstance(auth_time, bool) or now - auth_time >= self.recent_auth:
            raise Refusal(403, "recent_authentication_required")

    def json_body(self, request, required, optional=()):
        if not request.body:
            raise Refusal(400, "missing_body")
        media = request.headers.get("Content-Type", "").split(";")[0].strip().lower()
        if media != "application/json":
            raise Refusal(415, "unsupported_media_type")
        if len(request.body) > 4096:
            raise Refusal(413, "body_too_large")
        try:
            body = strict_json(request.body)
        except (ValueError, UnicodeDecodeError):
            raise Refusal(400, "invalid_json")
        keys = set(body)
        if not set(required) <= keys or not keys <= set(required) | set(optional):
            raise Refusal(400, "invalid_members")
        return body

    def serve(self, request):
        """Status, JSON answer (or None) for one API request."""
        now = time.time()
        method, route = request.command, request.route
        # The key set may be fetched from the peer: outside the lock.
        claims = verify_bearer(request.headers.get("Authorization"), self.keys, self.issuer, now)
        with self.lock:
            account = self.account_of(claims, route == "/v1/account/self" and method == "GET")
            if route == "/v1/account/self" and method == "GET":
                return 200, {"version": 1, "accountID": account["id"]}
            if route == "/v1/account/capabilities" and method == "GET":
                return 200, dict(CAPABILITIES)
            if route == "/v1/devices/challenges" and method == "POST":
                return self.challenge(request, account, now)
            if route == "/v1/devices" and method == "POST":
                return self.enrol(request, account, now)
            if route.startswith("/v1/vault/"):
                return self.vault(request, claims, account, now)
            proving = self.check_proof(request, account, self.labels["proof"], now)
            if route == "/v1/account/self" and method == "DELETE":
                self.check_recent(claims, now)
                account["deleted"] = True
                for device_id in account["devices"]:
                    self.revoke(self.devices[device_id])
                return 202, {"deletionID": str(uuid.uuid4())}
            if route == "/v1/device-directory" and method == "GET":
                return 200, {"devices": [self.device_json(d) for d in self.active_devices(account)]}
            if route == "/v1/devices/{id}/presence" and method == "POST":
                if request.device_id != proving["id"]:
                    raise Refusal(403, "not_this_device")
                if self.json_body(request, ()) != {}:
                    raise Refusal(400, "invalid_members")
                proving["lastSeenAt"] = now
                return 200, self.device_json(proving)
            if route == "/v1/devices/{id}" and method in ("PATCH", "DELETE"):
                target = self.devices.get(request.device_id)
                if target is None or target["revoked"] or target["account"] != account["id"]:
                    raise Refusal(404, "device_not_found")
                if method == "DELETE":
                    if request.body:
                        raise Refusal(400, "unexpected_body")
                    self.revoke(target)
                    return 204, None
                body = self.json_body(request, (), ("displayName", "platform"))
                if not body:
                    raise Refusal(400, "nothing_to_change")
                if "displayName" in body and not valid_display_name(body["displayName"]):
                    raise Refusal(400, "invalid_display_name")
                if "platform" in body and body["platform"] not in PLATFORMS:
                    raise Refusal(400, "invalid_platform")
                target.update(body)
                return 200, self.device_json(target)
        raise Refusal(404, "not_found")

    def note_ai_request(self, request):
        """The record of one request under "/v1/ai/"; its status is set once
        it is answered."""
        entry = {"method": request.command, "path": request.raw_path,
                 "authorization": request.headers.get("Authorization"), "status": None}
        with self.lock:
            self.ai_requests.append(entry)
        return entry

    def set_ai_status(self, entry, status):
        with self.lock:
            entry["status"] = status

    def gateway(self, request):
        """The model and reply text of a valid gateway request, else Refusal."""
        claims = verify_bearer(request.headers.get("Authorization"), self.keys, self.issuer, time.time())
        with self.lock:
            self.account_of(claims, False)
            reply = self.gateway_reply
        if request.route != GATEWAY_ROUTE or request.command != "POST" or request.query:
            raise Refusal(404, "not_found")
        body = self.any_json(request)
        if not isinstance(body, dict):
            raise Refusal(400, "invalid_members")
        if body.get("model") not in GATEWAY_MODELS:
            raise Refusal(400, "unknown_model")
        if not isinstance(body.get("messages"), list) or not body["messages"]:
            raise Refusal(400, "invalid_messages")
        if body.get("stream") is not True:
            raise Refusal(400, "stream_required")
        return body, reply

    def no_proof_headers(self, request):
        if any(request.headers.get(name) is not None for name in PROOF_HEADERS):
            raise Refusal(400, "unexpected_device_proof")

    def enrolment_key(self, body):
        device_id = body["deviceID"]
        if not isinstance(device_id, str) or not is_valid_identifier(device_id):
            raise Refusal(400, "invalid_device_id")
        try:
            public_key = b64_decode(body["publicKey"])
        except (ValueError, binascii.Error):
            raise Refusal(400, "invalid_public_key")
        if len(public_key) != 32:
            raise Refusal(400, "invalid_public_key")
        return device_id, public_key

    def taken(self, account, device_id, public_key):
        device = self.devices.get(device_id)
        if device is None:
            return False
        # The same device enrolling again with the same key is no conflict.
        return device["revoked"] or device["account"] != account["id"] or device["publicKey"] != public_key

    def challenge(self, request, account, now):
        self.no_proof_headers(request)
        body = self.json_body(request, ("deviceID", "publicKey"))
        device_id, public_key = self.enrolment_key(body)
        if self.taken(account, device_id, public_key):
            raise Refusal(409, "device_id_taken")
        challenge = self.labels["enrolment"] + os.urandom(32)
        self.challenges[challenge] = {"account": account["id"], "deviceID": device_id, "publicKey": public_key,
                                      "expires": now + CHALLENGE_LIFETIME}
        return 201, {"challenge": b64_encode(challenge)}

    def enrol(self, request, account, now):
        self.no_proof_headers(request)
        body = self.json_body(request, ("deviceID", "publicKey", "challenge", "signature"))
        device_id, public_key = self.enrolment_key(body)
        try:
            challenge = b64_decode(body["challenge"])
            signature = b64_decode(body["signature"])
        except (ValueError, binascii.Error):
            raise Refusal(400, "invalid_challenge")
        issued = self.challenges.pop(challenge, None)
        if (issued is None or issued["expires"] < now or issued["account"] != account["id"]
                or issued["deviceID"] != device_id or issued["publicKey"] != public_key):
            raise Refusal(400, "invalid_challenge")
        try:
            Ed25519PublicKey.from_public_bytes(public_key).verify(signature, challenge)
        except (InvalidSignature, ValueError):
            raise Refusal(400, "invalid_signature")
        if self.taken(account, device_id, public_key):
            raise Refusal(409, "device_id_taken")
        if device_id not in self.devices:
            if len(self.active_devices(account)) >= self.quota_devices:
                return 409, {"error": "device_quota_exceeded", "limit": self.quota_limit}
            self.devices[device_id] = {"id": device_id, "account": account["id"], "publicKey": public_key,
                                       "displayName": "Device " + device_id[:8], "platform": "unknown",
                                       "lastSeenAt": None, "revoked": False}
            account["devices"].append(device_id)
        return 201, {"id": device_id}

    def vault(self, request, claims, account, now):
        method = request.command
        try:
            target = vault_signing.canonical_request(method, request.target)
        except vault_signing.Refused:
            raise Refusal(400, "invalid_vault_request")
        if len(request.body) > vault_signing.request_body_cap(method, request.raw_path):
            raise Refusal(413, "body_too_large")
        if method == "GET" and request.body:
            raise Refusal(400, "unexpected_body")
        device = self.check_proof(request, account, self.labels["data"], now, path=target)
        if self.vault_locked:
            raise Refusal(403, "vault_locked")
        request.vault_account = account["id"]
        is_data = target.startswith("/v1/vault/changes") or target.startswith(vault_signing.OBJECT_PREFIX)
        if is_data and not self.vault_echo:
            try:
                return self.objects.serve(method, target, request.body, account, device)
            except vault_objects.Refusal as refusal:
                raise Refusal(refusal.status, refusal.error)
        if not is_data and not self.vault_echo:
            if method != "GET":
                media = request.headers.get("Content-Type", "").split(";")[0].strip().lower()
                if media != "application/json":
                    raise Refusal(415, "unsupported_media_type")
            self.control.issuer = self.issuer
            try:
                return self.control.serve(method, target, request.body, account, device, claims,
                                          lambda c: self.check_recent(c, now))
            except vault_control.Refusal as refusal:
                raise Refusal(refusal.status, refusal.error)
        if target == "/v1/vault/state":
            if method == "GET":
                if "vault" not in account:
                    return 404, {"error": "vault_not_found"}
                return 200, account["vault"]
            self.check_recent(claims, now)
            account["vault"] = self.any_json(request)
            return 201, account["vault"]
        return 200, {"accepted": True, "method": method, "target": target,
                     "bodySHA256": hashlib.sha256(request.body).hexdigest()}

    def any_json(self, request):
        media = request.headers.get("Content-Type", "").split(";")[0].strip().lower()
        if media != "application/json":
            raise Refusal(415, "unsupported_media_type")
        try:
            return strict_json(request.body)
        except (ValueError, UnicodeDecodeError):
            raise Refusal(400, "invalid_json")


HOP_BY_HOP = {"connection", "keep-alive", "transfer-encoding", "content-length", "te", "trailer", "upgrade",
              "proxy-connection"}


class Handler(socketserver.BaseRequestHandler):
    """HTTP/1.1 with kept connections; every answer leaves in one write."""

    def handle(self):
        raw = self.request
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        raw.settimeout(30)
        try:
            connection = self.server.tls.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError):
            return
        connection.settimeout(120)
        self.connection = connection
        self.rfile = connection.makefile("rb")
        self.keep = False
        # When this connection's last answer left (monotonic seconds) and
        # in which round of the timing.
        self.answered = None
        self.read_at = None
        try:
            while not self.server.service.stopping.is_set():
                if not self.one_request():
                    break
        except (OSError, ssl.SSLError, ConnectionError, ValueError):
            pass
        finally:
            try:
                self.rfile.close()
                connection.close()
            except OSError:
                pass

    def read_head(self):
        line = self.rfile.readline(8193)
        if not line:
            return False
        parts = line.decode("latin-1").rstrip("\r\n").split(" ")
        if len(parts) != 3 or not parts[2].startswith("HTTP/1."):
            self.keep = False
            self.answer_raw(400, b'{"error":"bad_request"}', "application/json")
            return False
        self.command, self.target, self.version = parts
        self.headers = parse_head(self.rfile)
        return True

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            body = bytearray()
            while True:
                size = int(self.rfile.readline(100).split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline(8193) not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(body)
                body += self.rfile.read(size)
                self.rfile.readline(3)
                if len(body) > MAX_REQUEST_BODY:
                    raise ConnectionError("body too large")
        length = int(self.headers.get("Content-Length", "0") or "0")
        if length < 0 or length > MAX_REQUEST_BODY:
            raise ConnectionError("body too large")
        return self.rfile.read(length) if length else b""

    def one_request(self):
        # Processor time, which a wait for the client's bytes does not take.
        reading = time.thread_time()
        if not self.read_head():
            return False
        self.body = self.read_body()
        self.read_at = time.monotonic()
        self.read_cpu = time.thread_time()
        self.reading_cpu = self.read_cpu - reading
        try:
            return self.answer_request()
        finally:
            # Answers that leave other than whole (streams, dropped ones).
            self.note_answer()

    def note_answer(self):
        """The timing of the request at hand, once, as its answer leaves:
        before it is sent, so that a client that reads it finds it noted."""
        if self.read_at is not None:
            self.answered = self.server.service.note_timing(self.read_at, time.monotonic(), self.answered,
                                                            time.thread_time() - self.read_cpu, self.reading_cpu)
            self.read_at = None

    def answer_request(self):
        split = urlsplit(self.target)
        self.raw_path, self.query = split.path, split.query
        self.keep = self.headers.get("Connection", "").lower() != "close" and self.version == "HTTP/1.1"
        try:
            self.decoded_path = unquote(self.raw_path, errors="strict")
        except UnicodeDecodeError:
            self.answer_raw(400, b'{"error":"bad_path"}', "application/json")
            return self.keep
        self.device_id = None
        self.route = self.route_of(self.raw_path)
        service = self.server.service
        service.note(self.command, self.route)
        ai_entry = service.note_ai_request(self) if self.raw_path.startswith("/v1/ai/") else None
        knob = service.take_knob(self.command, self.route)
        action = knob.action if knob else None
        if action == "stall":
            release = service.release
            while not release.wait(1):
                if service.stopping.is_set():
                    return False
            action = None
        if action == "status":
            if ai_entry is not None:
                service.set_ai_status(ai_entry, int(knob.spec.get("status", 500)))
            self.answer_raw(int(knob.spec.get("status", 500)), knob.spec.get("body", "").encode("utf-8"),
                            knob.spec.get("contentType", "application/json"))
            return self.keep
        if action == "redirect":
            self.answer_raw(int(knob.spec.get("status", 302)), b"", None,
                            extra=[("Location", knob.spec["location"])])
            return self.keep
        if ai_entry is not None:
            return self.serve_gateway(ai_entry)
        self.vault_account = None
        status, headers, body = self.carry_out()
        if action == "drop":
            return False
        answer_key = self.command + " " + self.route
        earlier = service.remember_answer(answer_key, (status, headers, body))
        if action == "replay" and earlier is not None:
            status, headers, body = earlier
        if action == "rollback" and self.vault_account is not None:
            older = service.older_state(self.vault_account, int(knob.spec.get("steps", 1)))
            if older is not None:
                body = json.dumps(older).encode("utf-8")
        if action == "flip":
            body = self.flipped(body, knob.spec.get("member", "signature"))
        if action in ("cursor-gap", "repeat-change", "skip-revision"):
            try:
                body = json.dumps(vault_objects.spoiled(action, json.loads(body))).encode("utf-8")
            except ValueError:
                pass
        content_type = None
        for name, value in headers:
            if name.lower() == "content-type":
                content_type = value
        headers = [(n, v) for n, v in headers if n.lower() != "content-type"]
        if action == "media-type":
            content_type = knob.spec.get("contentType", "text/html")
        if action == "duplicate":
            body = self.duplicated(body, knob.spec)
        if action == "oversize":
            size = int(knob.spec.get("size", 131073))
            body = body + b" " * max(0, size - len(body))
        if action == "truncate":
            self.answer_raw(status, body, content_type, extra=headers, send=len(body) // 2)
            return False
        self.answer_raw(status, body, content_type, extra=headers)
        return self.keep

    def serve_gateway(self, entry):
        """One AI gateway request: a refusal as the API's JSON error, or the
        reply streamed as Chat Completions chunks."""
        service = self.server.service
        try:
            body, reply = service.gateway(self)
        except Refusal as refusal:
            service.set_ai_status(entry, refusal.status)
            self.answer_raw(refusal.status, json.dumps({"error": refusal.error}).encode("utf-8"),
                            "application/json", extra=list(refusal.headers.items()))
            return self.keep
        except (OSError, ConnectionError, KeyError, ValueError) as error:
            service.set_ai_status(entry, 502)
            self.answer_raw(502, json.dumps({"error": "identity_provider_unavailable",
                                             "detail": str(error)}).encode("utf-8"), "application/json")
            return self.keep
        service.set_ai_status(entry, 200)
        head = ["HTTP/1.1 200 OK", "Content-Type: text/event-stream; charset=utf-8", "Cache-Control: no-cache",
                "Transfer-Encoding: chunked", "x-request-id: req_" + uuid.uuid4().hex]
        if not self.keep:
            head.append("Connection: close")
        self.connection.sendall(("\r\n".join(head) + "\r\n\r\n").encode("latin-1"))
        out = model_provider.Stream(ChunkedTarget(self.connection), {})
        model_provider.stream_chat(out, {"text": reply}, body, body["model"])
        out.end()
        return self.keep

    def route_of(self, path):
        if path.startswith("/v1/devices/") and path != "/v1/devices/challenges":
            rest = path[len("/v1/devices/"):]
            segments = rest.split("/")
            try:
                self.device_id = unquote(segments[0], errors="strict")
            except UnicodeDecodeError:
                self.device_id = None
            if len(segments) == 1:
                return "/v1/devices/{id}"
            if len(segments) == 2 and segments[1] == "presence":
                return "/v1/devices/{id}/presence"
        return path

    @staticmethod
    def flipped(body, member):
        try:
            document = json.loads(body)
        except ValueError:
            return body
        return json.dumps(vault_control.flip_member(document, member)).encode("utf-8")

    @staticmethod
    def duplicated(body, spec):
        try:
            document = json.loads(body)
        except ValueError:
            return body
        if not isinstance(document, dict) or not document:
            return body
        member = spec.get("member") or next(iter(document))
        value = spec["value"] if "value" in spec else document[member]
        text = json.dumps(document, separators=(",", ":"))
        extra = json.dumps(member) + ":" + json.dumps(value, separators=(",", ":"))
        text = text[:-1] + ("," if len(text) > 2 else "") + extra + "}"
        return text.encode("utf-8")

    def carry_out(self):
        """Status, headers and body of the request as the service answers it."""
        service = self.server.service
        if self.raw_path.startswith("/tarnwick-auth/"):
            headers = {n: v for n, v in self.headers.items() if n.lower() not in HOP_BY_HOP}
            try:
                status, answer_headers, body = service.peer_request(self.command, self.target, headers,
                                                                    self.body if self.body else None)
            except (OSError, ConnectionError, http.client.HTTPException):
                return 502, [("Content-Type", "text/plain")], b"the identity provider did not answer\n"
            return status, [(n, v) for n, v in answer_headers if n.lower() not in HOP_BY_HOP], body
        if not self.raw_path.startswith("/v1/"):
            return 404, [("Content-Type", "application/json")], b'{"error":"not_found"}'
        extra = []
        try:
            status, document = service.serve(self)
        except Refusal as refusal:
            status, document, extra = refusal.status, {"error": refusal.error}, list(refusal.headers.items())
        except (OSError, ConnectionError, KeyError, ValueError) as error:
            status, document = 502, {"error": "identity_provider_unavailable", "detail": str(error)}
        if document is None:
            return status, extra, b""
        return status, [("Content-Type", "application/json")] + extra, json.dumps(document).encode("utf-8")

    def answer_raw(self, status, body, content_type, extra=(), send=None):
        reason = http.client.responses.get(status, "Status")
        head = ["HTTP/1.1 %d %s" % (status, reason)]
        if content_type:
            head.append("Content-Type: " + content_type)
        for name, value in extra:
            head.append("%s: %s" % (name, value))
        head.append("Content-Length: %d" % len(body))
        head.append("Cache-Control: no-store")
        if not self.keep or send is not None:
            head.append("Connection: close")
        data = ("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + (body if send is None else body[:send])
        self.note_answer()
        self.connection.sendall(data)


class ChunkedTarget:
    """What the model provider's stream writes to: each flush leaves as one
    write on the connection."""

    class Writer:
        def __init__(self, connection):
            self.connection = connection
            self.pending = bytearray()

        def write(self, data):
            self.pending += data

        def flush(self):
            self.connection.sendall(bytes(self.pending))
            self.pending.clear()

    def __init__(self, connection):
        self.wfile = ChunkedTarget.Writer(connection)


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    # 0: a port the system chooses.
    parser.add_argument("--port", type=int, default=0)
    options = parser.parse_args()

    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(options.cert, options.key)
    server = Server(("127.0.0.1", options.port), Handler)
    server.tls = tls
    server.service = Service()
    port = server.server_address[1]
    server.service.origin = "https://127.0.0.1:%d" % port
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdout.write("port %d\n" % port)
    sys.stdout.flush()

    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            reply = "ok " + json.dumps(server.service.command(line))
        except (ValueError, KeyError, TypeError) as error:
            reply = "error " + str(error).replace("\n", " ")
        sys.stdout.write(reply + "\n")
        sys.stdout.flush()
    server.service.stopping.set()
    server.service.release.set()
    os._exit(0)


if __name__ == "__main__":
    main()
