#!/usr/bin/python3
"""The fake cloud service's rules, proved against the running fake and the
OpenID peer behind it: a sign-in through the fake's front gives real tokens,
requests are made with urllib over TLS and proofs signed with Python's
cryptography.

    /usr/bin/python3 fake_cloud_selftest.py

Exits 77 (skipped) when node, the npm package or python3-cryptography is
missing, unless TARNWICK_REQUIRE_PEERS=1.
"""

import base64
import hashlib
import http.client
import io
import json
import os
import secrets
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid
from http.cookiejar import CookieJar
from urllib.parse import parse_qs, urlencode, urljoin, urlsplit

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, "oidc-peer")
SKIP = 77


def missing_peer():
    if shutil.which("node") is None:
        return "node is not installed"
    if not os.path.exists(os.path.join(PEER, "node_modules", "oidc-provider", "package.json")):
        return "the npm package oidc-provider is not installed (scripts/setup.sh runs npm ci)"
    if shutil.which("openssl") is None:
        return "the openssl program is not installed"
    try:
        import cryptography  # noqa: F401
    except ImportError:
        return "python3-cryptography is not installed"
    return None


if __name__ == "__main__":
    reason = missing_peer()
    if reason:
        print("peer missing: " + reason)
        sys.exit(1 if os.environ.get("TARNWICK_REQUIRE_PEERS") == "1" else SKIP)

from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import padding, rsa  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey  # noqa: E402

sys.dont_write_bytecode = True
sys.path.insert(0, HERE)
import fake_cloud_server as fake  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "vaultpeer"))
import control as vault_peer  # noqa: E402


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def b64(data):
    return base64.b64encode(data).decode("ascii")


def raw_public(key):
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


class Line:
    """A child that prints "port <n>" and then answers one line per command."""

    def __init__(self, arguments, cwd=None):
        self.process = subprocess.Popen(arguments, cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, bufsize=1)
        self.lock = threading.Lock()
        first = self.read_line(60)
        if not first.startswith("port "):
            raise RuntimeError("no port from %r: %r" % (arguments, first))
        self.port = int(first[5:])

    def read_line(self, limit):
        result = []
        reader = threading.Thread(target=lambda: result.append(self.process.stdout.readline()), daemon=True)
        reader.start()
        reader.join(limit)
        if not result:
            raise RuntimeError("no answer within %d s" % limit)
        return result[0].strip()

    def command(self, line):
        with self.lock:
            self.process.stdin.write(line + "\n")
            self.process.stdin.flush()
            answer = self.read_line(60)
        if not answer.startswith("ok"):
            raise RuntimeError("%s answered %s" % (line, answer))
        return answer[3:]

    def stop(self):
        try:
            self.process.stdin.close()
        except OSError:
            pass
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(10)
        self.process.stdout.close()


class Cloud:
    """The fake with the peer behind it, and the fake's commands."""

    def __init__(self):
        self.folder = tempfile.TemporaryDirectory()
        d = self.folder.name
        for arguments in (
                ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 d + "/authority.key", "-out", d + "/authority.pem", "-days", "2", "-subj", "/CN=Test authority",
                 "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
                ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 d + "/front.key", "-out", d + "/front.pem", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                 "subjectAltName=IP:127.0.0.1", "-addext", "basicConstraints=critical,CA:FALSE", "-addext",
                 "extendedKeyUsage=serverAuth", "-CA", d + "/authority.pem", "-CAkey", d + "/authority.key"]):
            subprocess.run(["openssl"] + arguments, check=True, capture_output=True, timeout=60)
        self.tls = ssl.create_default_context(cafile=d + "/authority.pem")
        self.fake = Line(["/usr/bin/python3", os.path.join(HERE, "fake_cloud_server.py"), "--cert",
                          d + "/front.pem", "--key", d + "/front.key"])
        self.origin = "https://127.0.0.1:%d" % self.fake.port
        self.issuer = self.origin + fake.REALM
        try:
            self.peer = Line(["node", os.path.join(PEER, "peer.mjs"), "--public-origin", self.origin], cwd=PEER)
        except Exception:
            self.fake.stop()
            raise
        self.do("peer", port=self.peer.port)

    def do(self, what, **members):
        return json.loads(self.fake.command(json.dumps(dict(members, do=what))))

    def stop(self):
        self.peer.stop()
        self.fake.stop()
        self.folder.cleanup()

    def connection(self):
        return http.client.HTTPSConnection("127.0.0.1", self.fake.port, context=self.tls, timeout=60)

    def request(self, method, path, body=None, headers=None, connection=None):
        """Status, headers and body of one request (on its own connection
        unless one is given)."""
        own = connection is None
        connection = connection or self.connection()
        try:
            connection.request(method, path, body=body, headers=headers or {})
            answer = connection.getresponse()
            return answer.status, answer.headers, answer.read()
        finally:
            if own:
                connection.close()

    def sign_in(self, extra=None):
        """Tokens of the test user from the authorization code flow with PKCE."""
        jar = CookieJar()
        verifier = b64url(secrets.token_bytes(32))
        challenge = b64url(hashlib.sha256(verifier.encode("ascii")).digest())
        redirect = "http://127.0.0.1:9/"
        query = {"client_id": "tarnwick-native", "response_type": "code", "scope": "openid profile offline_access",
                 "redirect_uri": redirect, "code_challenge": challenge, "code_challenge_method": "S256",
                 "state": "s", "nonce": "n", "resource": "urn:tarnwick:api"}
        query.update(extra or {})
        url = self.issuer + "/auth?" + urlencode(query)
        for _ in range(20):
            if url.startswith(redirect):
                break
            status, headers, _ = self.browse(url, jar)
            self.assert_redirect(status, url)
            url = urljoin(url, headers["Location"])
        code = parse_qs(urlsplit(url).query)["code"][0]
        body = urlencode({"grant_type": "authorization_code", "code": code, "redirect_uri": redirect,
                          "client_id": "tarnwick-native", "code_verifier": verifier,
                          "resource": "urn:tarnwick:api"})
        status, _, answer = self.request("POST", fake.REALM + "/token", body,
                                         {"Content-Type": "application/x-www-form-urlencoded"})
        if status != 200:
            raise RuntimeError("token endpoint answered %d: %s" % (status, answer))
        return json.loads(answer)

    @staticmethod
    def assert_redirect(status, url):
        if status not in (302, 303):
            raise RuntimeError("%s answered %d" % (url, status))

    def browse(self, url, jar):
        import urllib.request
        request = urllib.request.Request(url)
        jar.add_cookie_header(request)
        parts = urlsplit(url)
        headers = dict(request.header_items())
        status, answer_headers, body = self.request("GET", parts.path + ("?" + parts.query if parts.query else ""),
                                                     headers=headers)

        class Response:
            def __init__(self, headers):
                self._headers = headers

            def info(self):
                return self._headers

        jar.extract_cookies(Response(answer_headers), request)
        return status, answer_headers, body


class Device:
    """An installation: an ID and an Ed25519 key."""

    def __init__(self, device_id=None):
        self.id = device_id or str(uuid.uuid4())
        self.key = Ed25519PrivateKey.generate()
        self.public = raw_public(self.key)


class VaultMaker:
    """Statements of one vault made the way a device makes them, with the
    second implementation of the vault's formats: root keys by epoch, the
    recovery secret of the current package, approvals, plans and
    completions."""

    def __init__(self, issuer, subject, account):
        self.scope = {"issuer": issuer, "subject": subject, "accountID": account, "vaultID": str(uuid.uuid4())}
        self.roots = {1: secrets.token_bytes(32)}
        self.secret = secrets.token_bytes(32)

    def key(self, epoch, material=None):
        return vault_peer.authorization_key(material or self.roots[epoch], epoch, self.scope)

    def anchor(self, epoch):
        return vault_peer.raw_public(self.key(epoch))

    def signed_approval(self, request, key):
        approval = {"request": request, "encapsulatedKey": b64(secrets.token_bytes(32)),
                    "ciphertext": b64(secrets.token_bytes(48)), "authorizationPublicKey": b64(raw_public(key))}
        approval["signature"] = b64(key.sign(vault_peer.member_signature_message(approval)))
        return approval

    def create_statement(self, device, epoch=1, account=None, vault_id=None, expires=None):
        scope = dict(self.scope, accountID=account or self.scope["accountID"],
                     vaultID=vault_id or self.scope["vaultID"])
        material = self.roots[1]
        key = vault_peer.authorization_key(material, epoch, scope)
        package = vault_peer.make_package(scope, material, epoch, 1, self.secret, secrets.token_bytes(12))
        request = {"scope": scope, "keyEpoch": epoch, "recipientDeviceID": device.id,
                   "installationPublicKey": b64(device.public), "wrappingPublicKey": b64(secrets.token_bytes(32)),
                   "requestID": str(uuid.uuid4()), "challenge": b64(secrets.token_bytes(32)),
                   "expiresAt": expires or int(time.time()) + 300, "verificationVersion": 2,
                   "authorizationPublicKey": b64(raw_public(key))}
        return {"expectedVersion": 0, "recovery": package, "selfApproval": self.signed_approval(request, key)}

    def approve(self, request, epoch_material=None):
        return self.signed_approval(request, self.key(request["keyEpoch"], epoch_material))

    def plan(self, state, devices, expires=None):
        """The plan from the state's epoch to the next, with a package for
        each of `devices` (their keys as the state lists them)."""
        previous = state["keyEpoch"]
        following = previous + 1
        self.roots.setdefault(following, secrets.token_bytes(32))
        next_key = self.key(following)
        members = {m["deviceID"]: m for m in state["members"]}
        packages = []
        for device in devices:
            entry = members[device.id]
            request = {"scope": self.scope, "keyEpoch": following, "recipientDeviceID": device.id,
                       "installationPublicKey": entry["installationPublicKey"],
                       "wrappingPublicKey": entry["wrappingPublicKey"], "requestID": str(uuid.uuid4()),
                       "challenge": b64(secrets.token_bytes(32)), "expiresAt": expires or int(time.time()) + 300,
                       "verificationVersion": 2, "authorizationPublicKey": b64(raw_public(next_key))}
            packages.append(self.signed_approval(request, next_key))
        recovery = vault_peer.make_package(self.scope, self.roots[following], following, state["version"] + 1,
                                           self.secret, secrets.token_bytes(12))
        plan = {"scope": self.scope, "expectedVersion": state["version"], "previousEpoch": previous,
                "nextEpoch": following, "previousAnchor": b64(self.anchor(previous)),
                "nextAnchor": b64(raw_public(next_key)), "packages": packages, "recovery": recovery}
        plan["signature"] = b64(self.key(previous).sign(vault_peer.plan_message(plan)))
        return plan

    def statement(self, state, entry, material=None):
        """The membership statement of a member as the state lists it, signed
        with the state's epoch key (or one made from `material`)."""
        epoch = state["keyEpoch"]
        key = self.key(epoch, material)
        statement = {"scope": self.scope, "keyEpoch": epoch, "deviceID": entry["deviceID"],
                     "installationPublicKey": entry["installationPublicKey"],
                     "wrappingPublicKey": entry["wrappingPublicKey"], "authorizationPublicKey": b64(raw_public(key))}
        statement["signature"] = b64(key.sign(vault_peer.member_statement_message(statement)))
        return statement

    def completion(self, state, cursor, signing_epoch=None):
        completion = {"scope": self.scope, "keyEpoch": state["keyEpoch"], "expectedVersion": state["version"],
                      "expectedCursor": cursor}
        key = self.key(signing_epoch or state["keyEpoch"])
        completion["signature"] = b64(key.sign(vault_peer.completion_message(completion)))
        return completion

    def recovery_statement(self, request, version, package, secret=None):
        """The device's own request approved with the current root and
        signed with the recovery secret over the stored package."""
        epoch = request["keyEpoch"]
        approval = self.approve(request)
        signer = vault_peer.recovery_authorization_key(secret or self.secret, self.scope, epoch,
                                                       base64.b64decode(package["authorizationPublicKey"]))
        signature = signer.sign(vault_peer.recover_member_message(approval, package))
        return {"expectedVersion": version, "approval": approval, "recoverySignature": b64(signature)}


class FakeCloudTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cloud = Cloud()
        cls.tokens = cls.cloud.sign_in()
        cls.token = cls.tokens["access_token"]
        cls.account = cls.bootstrap(cls.token)
        cls.device = Device()
        status, body = cls.enrol(cls.device, cls.token)
        assert status == 201, (status, body)

    @classmethod
    def tearDownClass(cls):
        cls.cloud.stop()

    def setUp(self):
        self.cloud.do("clear")
        self.cloud.do("reset-counts")
        self.cloud.do("quota", devices=100)
        self.cloud.do("recent-auth", seconds=300)
        self.cloud.do("proof-window", seconds=300)
        self.cloud.do("proof-checks", on=True)
        self.cloud.do("vault-locked", on=False)
        self.cloud.do("proof-clock", offset=0)
        # The signing tests below send bodies that are no statements.
        self.cloud.do("vault-echo", on=True)
        self.cloud.do("vault-clock", offset=0)

    # -- helpers -----------------------------------------------------------

    @classmethod
    def bearer(cls, token, extra=None):
        return dict({"Authorization": "Bearer " + token, "Accept": "application/json"}, **(extra or {}))

    @classmethod
    def bootstrap(cls, token):
        status, _, body = cls.cloud.request("GET", "/v1/account/self", headers=cls.bearer(token))
        assert status == 200, (status, body)
        return json.loads(body)["accountID"]

    @classmethod
    def post_json(cls, path, document, token, headers=None):
        body = json.dumps(document).encode("utf-8")
        status, _, answer = cls.cloud.request(
            "POST", path, body, cls.bearer(token, dict({"Content-Type": "application/json"}, **(headers or {}))))
        return status, json.loads(answer) if answer else None

    @classmethod
    def enrol(cls, device, token, sign=None):
        status, answer = cls.post_json("/v1/devices/challenges",
                                       {"deviceID": device.id, "publicKey": b64(device.public)}, token)
        if status != 201:
            return status, answer
        challenge = base64.b64decode(answer["challenge"])
        signature = (sign or device.key.sign)(challenge)
        return cls.post_json("/v1/devices", {"deviceID": device.id, "publicKey": b64(device.public),
                                             "challenge": answer["challenge"], "signature": b64(signature)}, token)

    def signed(self, method, path, body=b"", device=None, token=None, sent_at=None, nonce=None, account=None,
               label=fake.PROOF_LABEL, sign_path=None, connection=None):
        """A device-signed request: status, headers, body."""
        device = device or self.device
        sent_at = int(time.time()) if sent_at is None else sent_at
        nonce = nonce or secrets.token_bytes(24)
        message = fake.proof_message(label, account or self.account, device.id, method,
                                     sign_path or urlsplit(path).path, nonce, sent_at, body)
        headers = self.bearer(token or self.token, {
            "X-Tarnwick-Device": device.id, "X-Tarnwick-Sent-At": str(sent_at),
            "X-Tarnwick-Nonce": b64url(nonce), "X-Tarnwick-Signature": b64url(device.key.sign(message))})
        if body:
            headers["Content-Type"] = "application/json"
        return self.cloud.request(method, path, body or None, headers, connection)

    def error_of(self, body):
        return json.loads(body)["error"]

    # -- bearer tokens -----------------------------------------------------

    def test_bearer_tokens(self):
        header, claims, _ = self.token.split(".")
        tampered = header + "." + b64url(json.dumps(dict(json.loads(base64.urlsafe_b64decode(claims + "==")),
                                                         sub="someone-else")).encode()) + "." + self.token.split(".")[2]
        for name, authorization in (("none", None), ("not bearer", "Basic abc"), ("garbage", "Bearer abc"),
                                    ("tampered claims", "Bearer " + tampered)):
            with self.subTest(name):
                headers = {"Authorization": authorization} if authorization else {}
                status, answer_headers, _ = self.cloud.request("GET", "/v1/account/self", headers=headers)
                self.assertEqual(status, 401)
                self.assertIn("Bearer", answer_headers["WWW-Authenticate"])

    def test_token_claims_at_their_boundaries(self):
        # The fake's own check, with a key set of the test's.
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        other = rsa.generate_private_key(public_exponent=65537, key_size=2048)

        class Keys:
            def key(self, kid):
                return key.public_key() if kid == "k1" else None

        issuer = "https://127.0.0.1:1" + fake.REALM
        now = 1700000000

        def token(claims, kid="k1", signer=key, alg="RS256"):
            head = b64url(json.dumps({"alg": alg, "kid": kid}).encode())
            body = b64url(json.dumps(claims).encode())
            signature = signer.sign((head + "." + body).encode(), padding.PKCS1v15(), hashes.SHA256())
            return "Bearer " + head + "." + body + "." + b64url(signature)

        good = {"iss": issuer, "aud": "tarnwick-api", "exp": now + 1, "sub": "u"}
        self.assertEqual(fake.verify_bearer(token(good), Keys(), issuer, now)["sub"], "u")
        self.assertEqual(fake.verify_bearer(token(dict(good, aud=["x", "tarnwick-api"])), Keys(), issuer, now)["sub"],
                         "u")
        for name, bad in (("expires now", token(dict(good, exp=now))),
                          ("no expiry", token({k: v for k, v in good.items() if k != "exp"})),
                          ("issuer with slash", token(dict(good, iss=issuer + "/"))),
                          ("other audience", token(dict(good, aud="tarnwick-web"))),
                          ("no subject", token(dict(good, sub=""))),
                          ("unknown key", token(good, kid="k2")),
                          ("other signer", token(good, signer=other)),
                          ("alg none", token(good, alg="none"))):
            with self.subTest(name):
                with self.assertRaises(fake.Refusal) as refused:
                    fake.verify_bearer(bad, Keys(), issuer, now)
                self.assertEqual(refused.exception.status, 401)

        # A token met before, with the same key object in the set: its
        # claims still meet the clock and the issuer, and the key set as it
        # is now decides (a key gone or replaced under the same ID).
        class Held:
            current = None

            def key(self, kid):
                return self.current if kid == "k1" else None

        held, again, kept = Held(), token(good), key.public_key()
        for name, key_now, at, wanted, passes in (
                ("first", kept, now, issuer, True),
                ("again", kept, now, issuer, True),
                ("again, expired", kept, now + 1, issuer, False),
                ("again, other issuer", kept, now, issuer + "/", False),
                ("key gone", None, now, issuer, False),
                ("other key under its ID", other.public_key(), now, issuer, False),
                ("key back", kept, now, issuer, True)):
            with self.subTest(name):
                held.current = key_now
                if passes:
                    self.assertEqual(fake.verify_bearer(again, held, wanted, at)["sub"], "u")
                else:
                    with self.assertRaises(fake.Refusal):
                        fake.verify_bearer(again, held, wanted, at)

    def test_new_peer_key_is_fetched_for_its_unknown_key_id(self):
        self.cloud.peer.command("new-key")
        try:
            fresh = self.cloud.sign_in()["access_token"]
            self.assertEqual(self.bootstrap(fresh), self.account)
            # The old key left the key set: its tokens are refused.
            status, _, _ = self.cloud.request("GET", "/v1/account/self", headers=self.bearer(self.token))
            self.assertEqual(status, 401)
        finally:
            # The class's token is signed by the old key: sign in again.
            type(self).token = self.cloud.sign_in()["access_token"]

    def test_bootstrap_is_stable_per_subject(self):
        status, _, body = self.cloud.request("GET", "/v1/account/self", headers=self.bearer(self.token))
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body), {"version": 1, "accountID": self.account})
        self.assertEqual(str(uuid.UUID(self.account)), self.account)

    # -- device-action proof -----------------------------------------------

    def test_device_proof(self):
        stranger = Device()
        nonce = secrets.token_bytes(24)
        status, _, body = self.signed("GET", "/v1/device-directory", nonce=nonce)
        self.assertEqual(status, 200, body)
        ids = [d["id"] for d in json.loads(body)["devices"]]
        self.assertIn(self.device.id, ids)
        now = int(time.time())
        cases = (
            ("replayed nonce", dict(nonce=nonce), 401, "replayed_device_proof"),
            ("stale sent-at", dict(sent_at=now - 400), 401, "stale_device_proof"),
            ("sent-at ahead", dict(sent_at=now + 400), 401, "stale_device_proof"),
            ("unknown device", dict(device=stranger), 403, "unknown_device"),
            ("other account in the message", dict(account=str(uuid.uuid4())), 401, "invalid_device_proof"),
            ("other method signed", dict(sign_path="/v1/devices"), 401, "invalid_device_proof"),
            ("other label", dict(label=fake.ENROLMENT_LABEL), 401, "invalid_device_proof"),
            ("short nonce", dict(nonce=b"x" * 15), 401, "invalid_device_proof"),
        )
        for name, change, expected, error in cases:
            with self.subTest(name):
                status, _, body = self.signed("GET", "/v1/device-directory", **change)
                self.assertEqual((status, self.error_of(body)), (expected, error))
        # A nonce refused for a bad signature is not used up.
        fresh = secrets.token_bytes(16)
        status, _, _ = self.signed("GET", "/v1/device-directory", nonce=fresh, account=str(uuid.uuid4()))
        self.assertEqual(status, 401)
        status, _, _ = self.signed("GET", "/v1/device-directory", nonce=fresh)
        self.assertEqual(status, 200)

    def test_a_replay_is_refused_under_a_moved_proof_clock(self):
        # The fake's clock moved far past the nonce limit, either way: a
        # request signed by that clock passes once, its replay is refused,
        # and a fresh nonce at the same sent-at still passes.
        for offset in (5000, -5000, 30 * 86400):
            with self.subTest(offset=offset):
                self.cloud.do("proof-clock", offset=offset)
                sent_at = int(time.time()) + offset
                nonce = secrets.token_bytes(24)
                status, _, body = self.signed("GET", "/v1/device-directory", sent_at=sent_at, nonce=nonce)
                self.assertEqual(status, 200, body)
                status, _, body = self.signed("GET", "/v1/device-directory", sent_at=sent_at, nonce=nonce)
                self.assertEqual((status, self.error_of(body)), (401, "replayed_device_proof"))
                status, _, body = self.signed("GET", "/v1/device-directory", sent_at=sent_at)
                self.assertEqual(status, 200, body)
                # Real time is no longer the fake's: a sent-at by it is stale.
                status, _, body = self.signed("GET", "/v1/device-directory")
                self.assertEqual((status, self.error_of(body)), (401, "stale_device_proof"))

    def test_request_heads_read_as_the_standard_library_reads_them(self):
        # The fake's own reading of a head against http.client's: the same
        # fields, in order, the same values, defects and payload.
        heads = {
            "plain": b"Host: a\r\nAccept: application/json\r\nX-Tarnwick-Nonce: abc\r\n\r\n",
            "blanks around values": b"A:   spaced  \r\nB:\tTabbed\tinside\r\nC:\r\nD: \r\n\r\n",
            "bare line feeds": b"A: 1\nB: 2\n\n",
            "repeated name": b"X-Tarnwick-Device: one\r\nx-tarnwick-device: two\r\n\r\n",
            "folded value": b"A: first\r\n  second\r\nB: 2\r\n\r\n",
            "leading fold": b" A: 1\r\nB: 2\r\n\r\n",
            "carriage return inside": b"A: 1\r2\r\nB: 2\r\n\r\n",
            "control inside": b"A: 1\x0b2\r\n\r\n",
            "latin-1 byte": b"A: caf\xe9\r\n\r\n",
            "no colon": b"A: 1\r\nnot a header\r\nB: 2\r\n\r\n",
            "blank in name": b"A B: 1\r\n\r\n",
            "empty name": b": 1\r\nB: 2\r\n\r\n",
            "from line": b"From someone\r\nA: 1\r\n\r\n",
            "cut before its blank line": b"A: 1\r\nB: 2",
            "nothing": b"\r\n",
        }
        for name, head in heads.items():
            with self.subTest(name):
                ours = fake.parse_head(io.BytesIO(head + b"body"))
                theirs = http.client.parse_headers(io.BytesIO(head + b"body"))
                self.assertEqual(ours.items(), theirs.items())
                for field in ("a", "B", "x-tarnwick-device", "Missing"):
                    self.assertEqual(ours.get(field), theirs.get(field))
                self.assertEqual([type(d) for d in ours.defects], [type(d) for d in theirs.defects])
                self.assertEqual(ours.get_payload(), theirs.get_payload())
                self.assertEqual(ours.get_unixfrom(), theirs.get_unixfrom())
        for name, head in (("too many fields", b"".join(b"A%d: 1\r\n" % i for i in range(101)) + b"\r\n"),
                           ("a line too long", b"A: " + b"x" * 70000 + b"\r\n\r\n")):
            with self.subTest(name):
                with self.assertRaises(http.client.HTTPException) as theirs:
                    http.client.parse_headers(io.BytesIO(head))
                with self.assertRaises(type(theirs.exception)):
                    fake.parse_head(io.BytesIO(head))

    def test_nonces_are_forgotten_once_their_sent_at_is_past_the_limit(self):
        # Each step remembers one nonce at a time "now", limit 660 (a window
        # of 300): what is held after it. At exactly the limit a nonce is
        # kept; past it, on either side, forgotten, the new one too.
        store = fake.NonceStore()
        t = 1_700_000_000
        steps = (
            (t, "early", t - 600, {"early"}),
            (t, "late", t + 600, {"early", "late"}),
            (t + 60, "middle", t + 60, {"early", "late", "middle"}),
            (t + 61, "next", t + 61, {"late", "middle", "next"}),
            (t + 61, "far ahead", t + 61 + 661, {"late", "middle", "next"}),
            (t + 61, "at the limit", t + 61 - 660, {"late", "middle", "next", "at the limit"}),
            (t - 61, "back", t - 61, {"middle", "next", "at the limit", "back"}),
        )
        for now, key, sent_at, held in steps:
            with self.subTest(key):
                store.remember(key, sent_at, now, 660)
                self.assertEqual({k for k in held if k in store}, held)
                self.assertEqual(len(store), len(held))
        # A forgotten nonce may come again, with its new sent-at.
        store.remember("early", t - 61, t - 61, 660)
        self.assertIn("early", store)

    def test_proof_window_and_headers(self):
        self.cloud.do("proof-window", seconds=1000)
        status, _, _ = self.signed("GET", "/v1/device-directory", sent_at=int(time.time()) - 900)
        self.assertEqual(status, 200)
        for header in ("X-Tarnwick-Device", "X-Tarnwick-Signature"):
            with self.subTest(header):
                headers = self.bearer(self.token, {"X-Tarnwick-Device": self.device.id, "X-Tarnwick-Sent-At": "1",
                                                   "X-Tarnwick-Nonce": b64url(b"n" * 24),
                                                   "X-Tarnwick-Signature": b64url(b"s" * 64)})
                del headers[header]
                status, _, body = self.cloud.request("GET", "/v1/device-directory", headers=headers)
                self.assertEqual((status, self.error_of(body)), (401, "missing_device_proof"))
        # A sent-at with a leading zero or a plus sign is no decimal of the
        # protocol.
        for text in ("0" + str(int(time.time())), "+" + str(int(time.time()))):
            with self.subTest(text):
                headers = self.bearer(self.token, {"X-Tarnwick-Device": self.device.id, "X-Tarnwick-Sent-At": text,
                                                   "X-Tarnwick-Nonce": b64url(b"n" * 24),
                                                   "X-Tarnwick-Signature": b64url(b"s" * 64)})
                status, _, _ = self.cloud.request("GET", "/v1/device-directory", headers=headers)
                self.assertEqual(status, 401)

    def test_proof_checks_off(self):
        self.cloud.do("proof-checks", on=False)
        status, _, body = self.cloud.request("GET", "/v1/device-directory", headers=self.bearer(self.token))
        self.assertEqual(status, 200, body)
        status, _, _ = self.cloud.request("GET", "/v1/device-directory", headers={})
        self.assertEqual(status, 401, "the bearer token is still checked")
        self.cloud.do("proof-checks", on=True)
        status, _, _ = self.cloud.request("GET", "/v1/device-directory", headers=self.bearer(self.token))
        self.assertEqual(status, 401)

    def test_timing_of_answers_and_of_the_clients_turns(self):
        # Two requests on one kept connection a known pause apart, one on
        # another: three answers, one wait between them (a connection's
        # first request has none), at least the pause long.
        self.cloud.do("reset-counts")
        kept = self.cloud.connection()
        try:
            self.assertEqual(self.cloud.request("GET", "/v1/account/self", headers=self.bearer(self.token),
                                                connection=kept)[0], 200)
            time.sleep(0.2)
            self.assertEqual(self.cloud.request("GET", "/v1/account/self", headers=self.bearer(self.token),
                                                connection=kept)[0], 200)
            self.assertEqual(self.cloud.request("GET", "/v1/account/self", headers=self.bearer(self.token))[0], 200)
            timing = self.cloud.do("timing")
            self.assertEqual((timing["requests"], timing["waits"]), (3, 1), timing)
            self.assertGreaterEqual(timing["waitingMs"], 200, timing)
            self.assertGreater(timing["answeringMs"], 0, timing)
            self.assertGreater(timing["answeringCpuMs"], 0, timing)
            self.assertGreater(timing["readingCpuMs"], 0, timing)
            # A wait that began before the counts were reset is not counted.
            time.sleep(0.1)
            self.cloud.do("reset-counts")
            self.assertEqual(self.cloud.request("GET", "/v1/account/self", headers=self.bearer(self.token),
                                                connection=kept)[0], 200)
            timing = self.cloud.do("timing")
            self.assertEqual((timing["requests"], timing["waits"], timing["waitingMs"]), (1, 0, 0.0), timing)
        finally:
            kept.close()

    def test_escaped_device_path_is_signed_decoded(self):
        other = Device("with space " + secrets.token_hex(4))
        # An identifier with a space cannot enrol; the path rule shows on a
        # device that does not exist: the proof is checked over the decoded
        # path, then the device is not found.
        escaped = "/v1/devices/" + other.id.replace(" ", "%20")
        status, _, body = self.signed("DELETE", escaped, sign_path="/v1/devices/" + other.id)
        self.assertEqual((status, self.error_of(body)), (404, "device_not_found"))
        status, _, body = self.signed("DELETE", escaped, sign_path=escaped)
        self.assertEqual((status, self.error_of(body)), (401, "invalid_device_proof"))

    # -- enrolment ---------------------------------------------------------

    def test_enrolment(self):
        device = Device()
        status, answer = self.post_json("/v1/devices/challenges",
                                        {"deviceID": device.id, "publicKey": b64(device.public)}, self.token)
        self.assertEqual(status, 201)
        challenge = base64.b64decode(answer["challenge"])
        self.assertTrue(challenge.startswith(fake.ENROLMENT_LABEL))
        self.assertLessEqual(len(challenge), 256)
        full = {"deviceID": device.id, "publicKey": b64(device.public), "challenge": answer["challenge"],
                "signature": b64(device.key.sign(challenge))}
        wrong_signature = dict(full, signature=b64(Device().key.sign(challenge)))
        status, answer = self.post_json("/v1/devices", wrong_signature, self.token)
        self.assertEqual((status, answer["error"]), (400, "invalid_signature"))
        status, answer = self.post_json("/v1/devices", full, self.token)
        self.assertEqual((status, answer["error"]), (400, "invalid_challenge"),
                         "the refused attempt used the challenge up")
        # A fresh challenge, properly signed, once.
        status, answer = self.enrol(device, self.token)
        self.assertEqual((status, answer), (201, {"id": device.id}))
        status, answer = self.post_json("/v1/devices", full, self.token)
        self.assertEqual((status, answer["error"]), (400, "invalid_challenge"))
        # The new device signs.
        status, _, body = self.signed("GET", "/v1/device-directory", device=device)
        self.assertEqual(status, 200, body)

    def test_enrolment_refusals(self):
        device = Device()
        status, answer = self.post_json("/v1/devices/challenges",
                                        {"deviceID": device.id, "publicKey": b64(device.public)}, self.token)
        challenge = answer["challenge"]
        signature = b64(device.key.sign(base64.b64decode(challenge)))
        full = {"deviceID": device.id, "publicKey": b64(device.public), "challenge": challenge,
                "signature": signature}
        cases = (
            ("challenge with a signature member", "/v1/devices/challenges",
             {"deviceID": device.id, "publicKey": b64(device.public), "signature": signature}, {}, 400),
            ("31-byte key", "/v1/devices/challenges", {"deviceID": device.id, "publicKey": b64(b"k" * 31)}, {}, 400),
            ("identifier with a slash", "/v1/devices/challenges",
             {"deviceID": "a/b", "publicKey": b64(device.public)}, {}, 400),
            ("proof headers on enrolment", "/v1/devices", full, {"X-Tarnwick-Device": device.id}, 400),
            ("challenge for another device", "/v1/devices", dict(full, deviceID=str(uuid.uuid4())), {}, 400),
        )
        for name, path, document, headers, expected in cases:
            with self.subTest(name):
                status, _ = self.post_json(path, document, self.token, headers)
                self.assertEqual(status, expected)

    def test_taken_device_id(self):
        # Another key for this device's ID, by the same account.
        impostor = Device(self.device.id)
        status, answer = self.post_json("/v1/devices/challenges",
                                        {"deviceID": impostor.id, "publicKey": b64(impostor.public)}, self.token)
        self.assertEqual((status, answer["error"]), (409, "device_id_taken"))
        # The same device with its own key enrols again without conflict.
        status, answer = self.enrol(self.device, self.token)
        self.assertEqual((status, answer), (201, {"id": self.device.id}))

    def test_quota(self):
        self.cloud.do("quota", devices=1)
        status, answer = self.enrol(Device(), self.token)
        self.assertEqual((status, answer), (409, {"error": "device_quota_exceeded", "limit": 100}))
        self.cloud.do("quota", devices=1, limit=10)
        status, answer = self.enrol(Device(), self.token)
        self.assertEqual((status, answer), (409, {"error": "device_quota_exceeded", "limit": 10}))

    # -- directory and account calls ---------------------------------------

    def test_presence_and_update(self):
        path = "/v1/devices/" + self.device.id
        status, _, body = self.signed("POST", path + "/presence", b"{}")
        self.assertEqual(status, 200, body)
        record = json.loads(body)
        self.assertEqual((record["id"], record["online"]), (self.device.id, True))
        self.assertEqual(base64.b64decode(record["publicKey"]), self.device.public)
        self.assertTrue(record["lastSeenAt"].endswith("Z"))
        cases = (
            ("rename with surrounding spaces", {"displayName": "  Laptop  "}, 200),
            ("platform only", {"platform": "linux"}, 200),
            ("64 scalars", {"displayName": "名" * 64}, 200),
            ("65 scalars", {"displayName": "名" * 65}, 400),
            ("only spaces", {"displayName": "   "}, 400),
            ("tab inside", {"displayName": "a\tb"}, 400),
            ("format character", {"displayName": "a\u200eb"}, 400),
            ("platform in capitals", {"platform": "Linux"}, 400),
            ("nothing", {}, 400),
            ("unknown member", {"name": "x"}, 400),
        )
        for name, document, expected in cases:
            with self.subTest(name):
                status, _, body = self.signed("PATCH", path, json.dumps(document).encode())
                self.assertEqual(status, expected, body)
        status, _, body = self.signed("PATCH", path, b'{"displayName":"a","displayName":"b"}')
        self.assertEqual((status, self.error_of(body)), (400, "invalid_json"))
        status, _, body = self.signed("PATCH", path, json.dumps({"displayName": "Desk"}).encode())
        self.assertEqual(json.loads(body)["displayName"], "Desk")
        status, _, body = self.signed("GET", "/v1/device-directory")
        mine = [d for d in json.loads(body)["devices"] if d["id"] == self.device.id][0]
        self.assertEqual((mine["displayName"], mine["platform"]), ("Desk", "linux"))
        # Presence for another device than the one proving is refused.
        other = Device()
        self.assertEqual(self.enrol(other, self.token)[0], 201)
        status, _, _ = self.signed("POST", "/v1/devices/" + other.id + "/presence", b"{}")
        self.assertEqual(status, 403)

    def test_revocation(self):
        device = Device()
        self.assertEqual(self.enrol(device, self.token)[0], 201)
        path = "/v1/devices/" + device.id
        status, _, body = self.signed("DELETE", path)
        self.assertEqual((status, body), (204, b""))
        status, _, body = self.signed("GET", "/v1/device-directory", device=device)
        self.assertEqual((status, self.error_of(body)), (403, "unknown_device"))
        status, _, _ = self.signed("DELETE", path)
        self.assertEqual(status, 404)
        # A revoked ID stays taken.
        self.assertEqual(self.enrol(device, self.token)[0], 409)

    def test_account_deletion_after_a_fresh_sign_in(self):
        # A sign-in the peer records as ten minutes old is not recent.
        self.cloud.peer.command("end-sessions")
        self.cloud.peer.command("auth-age 600")
        try:
            old = self.cloud.sign_in()["access_token"]
        finally:
            self.cloud.peer.command("auth-age 0")
        status, _, body = self.signed("DELETE", "/v1/account/self", token=old)
        self.assertEqual((status, json.loads(body)), (403, {"error": "recent_authentication_required"}))
        # The step-up: with max_age 300 the peer signs the user in again.
        fresh = self.cloud.sign_in({"max_age": "300"})["access_token"]

        def auth_time(token):
            return json.loads(base64.urlsafe_b64decode(token.split(".")[1] + "=="))["auth_time"]

        self.assertGreaterEqual(auth_time(fresh) - auth_time(old), 590)
        status, _, body = self.signed("DELETE", "/v1/account/self", token=fresh)
        self.assertEqual(status, 202, body)
        deletion = json.loads(body)["deletionID"]
        self.assertEqual(str(uuid.UUID(deletion)), deletion)
        self.assertEqual(self.cloud.do("count", method="DELETE", path="/v1/account/self"), {"count": 2})
        self.assertTrue(self.cloud.do("account", subject="test-user")["deleted"])
        # The account is gone with its devices until the subject's next
        # bootstrap, which makes a new one.
        status, _, body = self.signed("DELETE", "/v1/account/self", token=fresh)
        self.assertEqual((status, self.error_of(body)), (403, "account_deleted"))
        type(self).token = fresh
        account = self.bootstrap(self.token)
        self.assertNotEqual(account, self.account)
        # The other tests go on with the new account and a device in it.
        type(self).account = account
        type(self).device = Device()
        self.assertEqual(self.enrol(self.device, self.token)[0], 201)

    def test_vault_state_and_step_up(self):
        status, _, body = self.signed("GET", "/v1/vault/state", label=fake.DATA_PROOF_LABEL)
        self.assertEqual((status, self.error_of(body)), (404, "vault_not_found"))
        status, _, body = self.signed("GET", "/v1/vault/state")
        self.assertEqual(status, 401, "the device-action label is not the data proof's")
        self.cloud.do("recent-auth", seconds=0)
        status, _, body = self.signed("POST", "/v1/vault/state", b'{"state":1}', label=fake.DATA_PROOF_LABEL)
        self.assertEqual((status, self.error_of(body)), (403, "recent_authentication_required"))
        self.cloud.do("recent-auth", seconds=300)
        status, _, body = self.signed("POST", "/v1/vault/state", b'{"state":1}', label=fake.DATA_PROOF_LABEL)
        self.assertEqual(status, 201, body)
        status, _, body = self.signed("GET", "/v1/vault/state", label=fake.DATA_PROOF_LABEL)
        self.assertEqual((status, json.loads(body)), (200, {"state": 1}))

    def vault(self, method, target, body=b"", **options):
        """A vault request signed over its whole target, query included."""
        options.setdefault("label", fake.DATA_PROOF_LABEL)
        return self.signed(method, target, body, sign_path=target, **options)

    OBJECT = "/v1/vault/objects/conversation/0f8e2c4a-5b6d-4e7f-8a9b-0c1d2e3f4a5b"
    APPROVAL = "/v1/vault/unlock-requests/0F8E2C4A-5B6D-4E7F-8A9B-0C1D2E3F4A5B/approve"

    def test_vault_shapes_accepted_after_their_proof(self):
        rows = [("GET", "/v1/vault/changes?cursor=5&limit=50"), ("GET", "/v1/vault/changes"),
                ("GET", "/v1/vault/epochs?afterEpoch=0"), ("POST", "/v1/vault/epochs"),
                ("POST", "/v1/vault/epochs/complete"), ("PUT", "/v1/vault/devices/self/key"),
                ("GET", "/v1/vault/devices/self/key-package"), ("GET", "/v1/vault/unlock-requests"),
                ("POST", "/v1/vault/unlock-requests"), ("GET", "/v1/vault/recovery-package"),
                ("PUT", "/v1/vault/recovery-package"), ("POST", "/v1/vault/members/self/recover"),
                ("GET", self.OBJECT), ("PUT", self.OBJECT), ("DELETE", self.OBJECT), ("POST", self.APPROVAL)]
        for method, target in rows:
            with self.subTest(method=method, target=target):
                body = b"" if method == "GET" else b'{"x":1}'
                status, _, answer = self.vault(method, target, body)
                self.assertEqual(status, 200, answer)
                self.assertEqual(json.loads(answer), {"accepted": True, "method": method, "target": target,
                                                      "bodySHA256": hashlib.sha256(body).hexdigest()})

    def test_vault_near_misses_are_refused_before_the_proof(self):
        misses = [("GET", "/v1/vault/changes?limit=50&cursor=5"), ("GET", "/v1/vault/changes?cursor=05"),
                  ("GET", "/v1/vault/changes?limit=0"), ("GET", "/v1/vault/changes?limit=101"),
                  ("GET", "/v1/vault/changes?cursor=1&cursor=2"), ("GET", "/v1/vault/changes?page=1"),
                  ("GET", "/v1/vault/changes?cursor=%35"), ("GET", "/v1/vault/changes?"),
                  ("POST", "/v1/vault/epochs?afterEpoch=0"), ("GET", "/v1/vault/state?x=1"),
                  ("POST", self.OBJECT), ("GET", self.OBJECT.upper().replace("/V1/VAULT/OBJECTS/CONVERSATION",
                                                                             "/v1/vault/objects/conversation")),
                  ("GET", self.OBJECT + "/"), ("GET", "/v1/vault/objects/note/" + self.OBJECT[-36:]),
                  ("GET", "/v1/vault/%73tate"), ("GET", "/v1/vault/objects/../state"), ("DELETE", "/v1/vault/state"),
                  ("GET", "/v1/vault/unknown")]
        for method, target in misses:
            with self.subTest(method=method, target=target):
                status, _, answer = self.vault(method, target, b"" if method == "GET" else b"{}")
                self.assertEqual((status, self.error_of(answer)), (400, "invalid_vault_request"))

    def test_vault_proof_binds_the_whole_target_once(self):
        target = "/v1/vault/changes?cursor=5&limit=50"
        status, _, body = self.signed("GET", target, label=fake.DATA_PROOF_LABEL)
        self.assertEqual((status, self.error_of(body)), (401, "invalid_device_proof"), "the query is signed too")
        status, _, body = self.vault("GET", target, label=fake.PROOF_LABEL)
        self.assertEqual((status, self.error_of(body)), (401, "invalid_device_proof"))
        nonce = secrets.token_bytes(24)
        self.assertEqual(self.vault("GET", target, nonce=nonce)[0], 200)
        status, _, body = self.vault("GET", target, nonce=nonce)
        self.assertEqual((status, self.error_of(body)), (401, "replayed_device_proof"))
        status, _, body = self.vault("GET", target, sent_at=int(time.time()) - 600)
        self.assertEqual((status, self.error_of(body)), (401, "stale_device_proof"))
        # A fresh proof, judged by a clock ten minutes ahead.
        self.cloud.do("proof-clock", offset=600)
        status, _, body = self.vault("GET", target)
        self.assertEqual((status, self.error_of(body)), (401, "stale_device_proof"))

    def test_vault_body_caps(self):
        self.assertEqual(self.vault("PUT", self.OBJECT, b"x" * 25165824)[0], 200)
        status, _, body = self.vault("PUT", self.OBJECT, b"x" * 25165825)
        self.assertEqual((status, self.error_of(body)), (413, "body_too_large"))
        self.assertEqual(self.vault("POST", "/v1/vault/unlock-requests", b"x" * 131072)[0], 200)
        status, _, body = self.vault("POST", "/v1/vault/unlock-requests", b"x" * 131073)
        self.assertEqual((status, self.error_of(body)), (413, "body_too_large"))
        status, _, body = self.vault("GET", self.OBJECT, b"{}")
        self.assertEqual((status, self.error_of(body)), (400, "unexpected_body"))

    def test_vault_locked_on_demand(self):
        self.cloud.do("vault-locked", on=True)
        status, _, body = self.vault("GET", "/v1/vault/unlock-requests")
        self.assertEqual((status, self.error_of(body)), (403, "vault_locked"))
        status, _, body = self.vault("GET", "/v1/vault/unlock-requests", label=fake.PROOF_LABEL)
        self.assertEqual(status, 401, "the proof is checked first")
        self.cloud.do("vault-locked", on=False)
        self.cloud.do("proof-clock", offset=0)
        self.assertEqual(self.vault("GET", "/v1/vault/unlock-requests")[0], 200)

    # -- the vault's control side ------------------------------------------

    def control(self):
        """The control side on, this account without a vault, and a vault
        statement maker for it."""
        self.cloud.do("vault-echo", on=False)
        self.cloud.do("vault-reset", subject="test-user")
        return VaultMaker(self.cloud.issuer, "test-user", self.account)

    def cv(self, method, target, document=None, device=None, raw=None, **options):
        """A control request: status and the decoded answer."""
        body = raw if raw is not None else (b"" if document is None else json.dumps(document).encode("utf-8"))
        status, _, answer = self.vault(method, target, body, device=device, **options)
        return status, json.loads(answer) if answer else None

    def enrolled(self):
        device = Device()
        self.assertEqual(self.enrol(device, self.token)[0], 201)
        return device

    def created(self, maker):
        status, state = self.cv("POST", "/v1/vault/state", maker.create_statement(self.device))
        self.assertEqual(status, 200, state)
        return state

    def joined(self, maker, device):
        """A second device let in: its key published, its request approved
        by the first device."""
        wrapping = secrets.token_bytes(32)
        status, state = self.cv("PUT", "/v1/vault/devices/self/key", {"publicKey": b64(wrapping)}, device=device)
        self.assertEqual(status, 200, state)
        status, request = self.cv("POST", "/v1/vault/unlock-requests", {}, device=device)
        self.assertEqual(status, 200, request)
        status, state = self.cv("GET", "/v1/vault/state")
        approval = maker.approve(request)
        status, state = self.cv("POST", "/v1/vault/unlock-requests/%s/approve" % request["requestID"].upper(),
                                {"approval": approval, "expectedVersion": state["version"]})
        self.assertEqual(status, 200, state)
        return request, approval, state

    def test_vault_creation_is_checked_and_happens_once(self):
        maker = self.control()
        self.assertEqual(self.cv("GET", "/v1/vault/state"), (404, {"error": "vault_not_found"}))
        self.assertEqual(self.cv("GET", "/v1/vault/recovery-package")[0], 404)
        good = maker.create_statement(self.device)

        def altered(change):
            statement = json.loads(json.dumps(good))
            change(statement)
            return statement

        refusals = [
            ("not expected version 0", altered(lambda d: d.update(expectedVersion=1)), 409),
            ("package signature", altered(lambda d: d["recovery"].update(
                nonce=b64(bytes(12)))), 400),
            ("package of epoch 2", maker.create_statement(self.device, epoch=2), 400),
            ("another account's scope", maker.create_statement(self.device, account=str(uuid.uuid4())), 400),
            ("upper-case vault ID", maker.create_statement(self.device, vault_id=str(uuid.uuid4()).upper()), 400),
            ("approval signature", altered(lambda d: d["selfApproval"].update(
                ciphertext=b64(bytes(48)))), 400),
            ("another device's request", maker.create_statement(Device()), 400),
            ("expired request", maker.create_statement(self.device, expires=int(time.time()) - 1), 400),
            ("duplicate member", None, 400),
        ]
        for name, statement, status in refusals:
            with self.subTest(name):
                raw = None
                if statement is None:
                    raw = json.dumps(good).encode("utf-8")[:-1] + b',"expectedVersion":0}'
                self.assertEqual(self.cv("POST", "/v1/vault/state", statement, raw=raw)[0], status)
        self.assertEqual(self.cv("GET", "/v1/vault/state")[0], 404)

        self.cloud.do("recent-auth", seconds=0)
        self.assertEqual(self.cv("POST", "/v1/vault/state", good),
                         (403, {"error": "recent_authentication_required"}))
        self.cloud.do("recent-auth", seconds=300)
        status, state = self.cv("POST", "/v1/vault/state", good)
        self.assertEqual(status, 200, state)
        self.assertEqual((state["version"], state["keyEpoch"], state["recoveryVersion"], state["rotationFromEpoch"],
                          state["rotationRequired"]), (1, 1, 1, 0, False))
        self.assertEqual(state["scope"], maker.scope)
        self.assertEqual(state["authorizationPublicKey"], b64(maker.anchor(1)))
        self.assertEqual(state["members"], [{"deviceID": self.device.id, "installationPublicKey": b64(self.device.public),
                                             "wrappingPublicKey": good["selfApproval"]["request"]["wrappingPublicKey"],
                                             "status": "approved"}])
        self.assertEqual(self.cv("GET", "/v1/vault/state"), (200, state))
        self.assertEqual(self.cv("GET", "/v1/vault/recovery-package"), (200, good["recovery"]))
        self.assertEqual(self.cv("GET", "/v1/vault/devices/self/key-package"), (200, good["selfApproval"]))
        self.assertEqual(self.cv("POST", "/v1/vault/state", good), (409, {"error": "vault_version_conflict"}))

    def test_vault_unlock_by_approval(self):
        maker = self.control()
        self.created(maker)
        other = self.enrolled()
        self.assertEqual(self.cv("POST", "/v1/vault/unlock-requests", {}, device=other),
                         (409, {"error": "device_key_missing"}))
        self.assertEqual(self.cv("PUT", "/v1/vault/devices/self/key", {"publicKey": b64(bytes(31))}, device=other)[0],
                         400)
        wrapping = secrets.token_bytes(32)
        status, state = self.cv("PUT", "/v1/vault/devices/self/key", {"publicKey": b64(wrapping)}, device=other)
        self.assertEqual((status, state["version"], state["members"][1]["status"]), (200, 2, "pending"))
        self.assertEqual(self.cv("POST", "/v1/vault/unlock-requests", {"x": 1}, device=other)[0], 400)
        before = int(time.time())
        status, request = self.cv("POST", "/v1/vault/unlock-requests", {}, device=other)
        self.assertEqual(status, 200, request)
        self.assertEqual((request["recipientDeviceID"], request["wrappingPublicKey"], request["keyEpoch"],
                          request["authorizationPublicKey"], request["verificationVersion"]),
                         (other.id, b64(wrapping), 1, b64(maker.anchor(1)), 2))
        self.assertEqual(request["installationPublicKey"], b64(other.public))
        self.assertTrue(before + 300 <= request["expiresAt"] <= int(time.time()) + 300)

        # Only approved members list and approve.
        self.assertEqual(self.cv("GET", "/v1/vault/unlock-requests", device=other), (403, {"error": "vault_locked"}))
        self.assertEqual(self.cv("GET", "/v1/vault/unlock-requests"), (200, [request]))
        approval = maker.approve(request)
        path = "/v1/vault/unlock-requests/%s/approve" % request["requestID"]
        self.assertEqual(self.cv("POST", path, {"approval": approval, "expectedVersion": 2}, device=other),
                         (403, {"error": "vault_locked"}))
        self.assertEqual(self.cv("GET", "/v1/vault/devices/self/key-package", device=other)[0], 404)

        refusals = [
            ("stale version", {"approval": approval, "expectedVersion": 1}, 409),
            ("another request", {"approval": maker.approve(dict(request, challenge=b64(bytes(32)))),
                                 "expectedVersion": 2}, 400),
            ("signed by another key", {"approval": maker.approve(request, epoch_material=secrets.token_bytes(32)),
                                       "expectedVersion": 2}, 400),
        ]
        for name, document, status in refusals:
            with self.subTest(name):
                self.assertEqual(self.cv("POST", path, document)[0], status)
        unknown = "/v1/vault/unlock-requests/%s/approve" % uuid.uuid4()
        self.assertEqual(self.cv("POST", unknown, {"approval": approval, "expectedVersion": 2})[0], 404)

        self.cloud.do("recent-auth", seconds=0)
        self.assertEqual(self.cv("POST", path, {"approval": approval, "expectedVersion": 2}),
                         (403, {"error": "recent_authentication_required"}))
        self.cloud.do("recent-auth", seconds=300)
        status, state = self.cv("POST", path, {"approval": approval, "expectedVersion": 2})
        self.assertEqual((status, state["version"], state["members"][1]["status"]), (200, 3, "approved"))
        self.assertEqual(self.cv("GET", "/v1/vault/devices/self/key-package", device=other), (200, approval))
        # Used once.
        self.assertEqual(self.cv("POST", path, {"approval": approval, "expectedVersion": 3}),
                         (409, {"error": "unlock_request_used"}))
        self.assertEqual(self.cv("GET", "/v1/vault/unlock-requests"), (200, []))

    def test_vault_unlock_requests_live_300_seconds_and_ten_are_listed(self):
        maker = self.control()
        self.created(maker)
        other = self.enrolled()
        self.cv("PUT", "/v1/vault/devices/self/key", {"publicKey": b64(secrets.token_bytes(32))}, device=other)
        made = self.cloud.do("vault-clock", now=1_800_000_000)["now"]
        requests = [self.cv("POST", "/v1/vault/unlock-requests", {}, device=other)[1] for _ in range(12)]
        self.assertEqual({r["expiresAt"] for r in requests}, {made + 300})
        status, listed = self.cv("GET", "/v1/vault/unlock-requests")
        self.assertEqual((status, listed), (200, requests[2:]))
        self.cloud.do("vault-clock", now=made + 299)
        self.assertEqual(len(self.cv("GET", "/v1/vault/unlock-requests")[1]), 10)
        self.cloud.do("vault-clock", now=made + 300)
        self.assertEqual(self.cv("GET", "/v1/vault/unlock-requests"), (200, []))
        request = requests[0]
        path = "/v1/vault/unlock-requests/%s/approve" % request["requestID"]
        status, state = self.cv("GET", "/v1/vault/state")
        self.assertEqual(self.cv("POST", path, {"approval": maker.approve(request), "expectedVersion": state["version"]}),
                         (409, {"error": "unlock_request_expired"}))

    def test_vault_member_statements_and_the_hostile_knobs(self):
        maker = self.control()
        self.created(maker)
        other = self.enrolled()
        self.joined(maker, other)
        status, state = self.cv("GET", "/v1/vault/state")
        self.assertNotIn("memberStatements", state)
        members = {m["deviceID"]: m for m in state["members"]}
        good = maker.statement(state, members[other.id])
        forged = maker.statement(state, members[other.id], material=secrets.token_bytes(32))
        for name, statements, expected in [
            ("none", [], 400),
            ("signed by another key", [forged], 409),
            ("its signature spoiled", [dict(good, signature=b64(bytes(64)))], 400),
            ("for a device that is no member", [dict(maker.statement(state, dict(members[other.id], deviceID="x")))],
             409),
        ]:
            with self.subTest(name):
                self.assertEqual(self.cv("POST", "/v1/vault/members/statements", {"statements": statements})[0],
                                 expected)
        self.assertEqual(self.cv("POST", "/v1/vault/members/statements", {"statements": [good]}, device=other)[0], 200)
        status, kept = self.cv("GET", "/v1/vault/state")
        self.assertEqual((kept["memberStatements"], kept["version"]), ([good], state["version"]))

        # The hostile knobs change what the service lists, never a statement.
        self.cloud.do("vault-hostile", subject="test-user", action="swap-key", device=other.id)
        self.cloud.do("vault-hostile", subject="test-user", action="add-member", device="planted")
        status, lying = self.cv("GET", "/v1/vault/state")
        listed = {m["deviceID"]: m for m in lying["members"]}
        self.assertNotEqual(listed[other.id]["wrappingPublicKey"], good["wrappingPublicKey"])
        self.assertEqual(listed["planted"]["status"], "approved")
        self.assertEqual(lying["memberStatements"], [good])
        self.cloud.do("vault-hostile", subject="test-user", action="drop-statement", device=other.id)
        self.assertNotIn("memberStatements", self.cv("GET", "/v1/vault/state")[1])
        self.cloud.do("revoke-device", device=other.id)
        self.cloud.do("vault-hostile", subject="test-user", action="keep-approved", device=other.id)
        status, revived = self.cv("GET", "/v1/vault/state")
        self.assertEqual({m["deviceID"]: m["status"] for m in revived["members"]}[other.id], "approved")

        # A plan may leave approved members out: they are pending again.
        plan = maker.plan(revived, [self.device])
        status, rotated = self.cv("POST", "/v1/vault/epochs", plan)
        self.assertEqual(status, 200, rotated)
        standing = {m["deviceID"]: m["status"] for m in rotated["members"]}
        self.assertEqual((standing[other.id], standing["planted"]), ("pending", "pending"))
        self.assertEqual(self.cloud.do("vault", subject="test-user")["planRecipients"], [[self.device.id]])

        # A revoked device reinstated is served again as an approved member;
        # its open request can be handed out with the service's own key.
        self.cloud.do("revoke-device", device=other.id)
        self.assertEqual(self.cv("GET", "/v1/vault/state", device=other)[0], 403)
        self.cloud.do("vault-hostile", subject="test-user", action="reinstate", device=other.id)
        status, back = self.cv("GET", "/v1/vault/state", device=other)
        self.assertEqual((status, {m["deviceID"]: m["status"] for m in back["members"]}[other.id]), (200, "approved"))
        status, asked = self.cv("POST", "/v1/vault/unlock-requests", {}, device=other)
        self.assertEqual(status, 200, asked)
        self.cloud.do("vault-hostile", subject="test-user", action="swap-request-key", device=other.id)
        status, listed = self.cv("GET", "/v1/vault/unlock-requests")
        swapped = [r for r in listed if r["requestID"] == asked["requestID"]]
        self.assertEqual(len(swapped), 1)
        self.assertNotEqual(swapped[0]["wrappingPublicKey"], asked["wrappingPublicKey"])
        status, state = self.cv("GET", "/v1/vault/state")
        self.assertEqual({m["deviceID"]: m["wrappingPublicKey"] for m in state["members"]}[other.id],
                         swapped[0]["wrappingPublicKey"])

    def test_vault_membership_records(self):
        maker = self.control()
        self.created(maker)
        other = self.enrolled()
        self.joined(maker, other)
        status, state = self.cv("GET", "/v1/vault/state")
        self.assertNotIn("memberRecords", state)
        members = {m["deviceID"]: m for m in state["members"]}
        own = members[self.device.id]

        def record(sequence, previous, signer=None, kind="admission", material=None, subject=own):
            signer = signer or self.device
            return vault_peer.make_member_record(
                kind, maker.scope, sequence, previous, state["keyEpoch"], material or maker.roots[1], signer.id,
                signer.key, subject["deviceID"], vault_peer.b64decode_strict(subject["installationPublicKey"]),
                vault_peer.b64decode_strict(subject["wrappingPublicKey"]), 1700000000)

        first = record(0, bytes(32))
        for name, records, expected in [
            ("none", [], 400),
            ("not the first place", [record(1, bytes(32))], 409),
            ("signed by another device than the sender", [record(0, bytes(32), signer=other)], 400),
            ("signed by a key that is not the vault's", [record(0, bytes(32), material=secrets.token_bytes(32))],
             409),
            ("its installation signature spoiled", [dict(first, installationSignature=b64(bytes(64)))], 400),
            ("a rotation outside a plan", [record(0, bytes(32), kind="rotation")], 400),
        ]:
            with self.subTest(name):
                self.assertEqual(self.cv("POST", "/v1/vault/members/records", {"records": records})[0], expected)
        status, kept = self.cv("POST", "/v1/vault/members/records", {"records": [first]})
        self.assertEqual(status, 200, kept)
        self.assertEqual((kept["memberRecords"]["count"], kept["version"]), (1, state["version"]))
        self.assertEqual(kept["memberRecords"]["head"], b64(vault_peer.member_record_digest(first)))
        second = record(1, vault_peer.member_record_digest(first), subject=members[other.id])
        # The log goes on from its last entry only.
        self.assertEqual(self.cv("POST", "/v1/vault/members/records", {"records": [first]})[0], 409)
        self.assertEqual(self.cv("POST", "/v1/vault/members/records", {"records": [second]})[0], 200)
        self.assertEqual(self.cv("GET", "/v1/vault/members/records?from=0", device=other), (200, [first, second]))
        self.assertEqual(self.cv("GET", "/v1/vault/members/records?from=1"), (200, [second]))

        # A rotation nobody asked for is taken with the log's entry of the move.
        self.assertFalse(state["rotationRequired"])
        plan = maker.plan(state, [self.device, other])
        self.assertEqual(self.cv("POST", "/v1/vault/epochs", plan), (400, {"error": "member_record_missing"}))
        moved = vault_peer.make_member_record(
            "rotation", maker.scope, 2, vault_peer.member_record_digest(second), plan["nextEpoch"],
            maker.roots[plan["nextEpoch"]], self.device.id, self.device.key, self.device.id,
            vault_peer.b64decode_strict(own["installationPublicKey"]),
            vault_peer.b64decode_strict(own["wrappingPublicKey"]), 1700000001)
        status, rotated = self.cv("POST", "/v1/vault/epochs", dict(plan, memberRecord=moved))
        self.assertEqual(status, 200, rotated)
        self.assertEqual((rotated["keyEpoch"], rotated["rotationRequired"], rotated["memberRecords"]["count"]),
                         (2, True, 3))
        self.assertNotIn("memberRecord", self.cv("GET", "/v1/vault/epochs?afterEpoch=1")[1][0])

        # The log's lies: cut back, or an entry of the service's own.
        self.cloud.do("vault-hostile", subject="test-user", action="drop-records", count=2)
        self.assertEqual(self.cv("GET", "/v1/vault/state")[1]["memberRecords"]["count"], 1)
        self.cloud.do("vault-hostile", subject="test-user", action="forge-record", device="planted")
        forged = self.cv("GET", "/v1/vault/members/records?from=1")[1][0]
        self.assertEqual(forged["subjectDeviceID"], "planted")
        self.assertNotEqual(forged["authorizationPublicKey"], b64(maker.anchor(2)))

    def test_vault_revocation_rotation_and_completion(self):
        maker = self.control()
        self.created(maker)
        other = self.enrolled()
        self.joined(maker, other)
        third = self.enrolled()
        self.joined(maker, third)
        self.cloud.do("revoke-device", device=third.id)
        status, state = self.cv("GET", "/v1/vault/state")
        self.assertEqual((state["members"][2]["status"], state["rotationRequired"], state["rotationFromEpoch"],
                          state["keyEpoch"]), ("revoked", True, 1, 1))
        # A revoked device is gone from the account: its requests are refused.
        self.assertEqual(self.cv("GET", "/v1/vault/state", device=third)[0], 403)

        refusals = [
            ("a package for the revoked device", maker.plan(state, [self.device, other, third]), 400),
            ("no package for the proposer", maker.plan(state, [other]), 400),
            ("built on another version", maker.plan(dict(state, version=state["version"] - 1), [self.device, other]),
             409),
            ("expired packages", maker.plan(state, [self.device, other], expires=int(time.time()) - 1), 400),
        ]
        for name, candidate, status in refusals:
            with self.subTest(name):
                self.assertEqual(self.cv("POST", "/v1/vault/epochs", candidate)[0], status)
        plan = maker.plan(state, [self.device, other])
        self.assertEqual(self.cv("POST", "/v1/vault/epochs", plan, device=third)[0], 403)
        status, rotated = self.cv("POST", "/v1/vault/epochs", plan)
        self.assertEqual(status, 200, rotated)
        self.assertEqual((rotated["version"], rotated["keyEpoch"], rotated["rotationFromEpoch"],
                          rotated["rotationRequired"], rotated["recoveryVersion"], rotated["authorizationPublicKey"]),
                         (state["version"] + 1, 2, 1, True, state["version"] + 1, plan["nextAnchor"]))
        self.assertEqual(self.cv("GET", "/v1/vault/recovery-package"), (200, plan["recovery"]))
        self.assertEqual(self.cv("GET", "/v1/vault/epochs?afterEpoch=0", device=other), (200, [plan]))
        self.assertEqual(self.cv("GET", "/v1/vault/epochs?afterEpoch=1"), (200, [plan]))
        self.assertEqual(self.cv("GET", "/v1/vault/epochs?afterEpoch=2"), (200, []))
        # No next epoch while this one's objects are sealed again.
        self.assertEqual(self.cv("POST", "/v1/vault/epochs", dict(plan, expectedVersion=rotated["version"])),
                         (409, {"error": "rotation_running"}))

        completion = maker.completion(rotated, cursor=42)
        refusals = [
            ("signed by the old epoch", maker.completion(rotated, cursor=42, signing_epoch=1), 400),
            ("another version", maker.completion(dict(rotated, version=rotated["version"] + 1), cursor=42), 409),
            ("negative cursor", maker.completion(rotated, cursor=-1), 400),
            ("the old epoch", maker.completion(dict(rotated, keyEpoch=1), cursor=42, signing_epoch=1), 409),
        ]
        for name, candidate, status in refusals:
            with self.subTest(name):
                self.assertEqual(self.cv("POST", "/v1/vault/epochs/complete", candidate)[0], status)
        status, completed = self.cv("POST", "/v1/vault/epochs/complete", completion)
        self.assertEqual(status, 200, completed)
        self.assertEqual((completed["version"], completed["keyEpoch"], completed["rotationFromEpoch"],
                          completed["rotationRequired"]), (rotated["version"] + 1, 2, 1, False))
        # The same completion again (its answer lost) gets the state as it is.
        self.assertEqual(self.cv("POST", "/v1/vault/epochs/complete", completion), (200, completed))
        self.assertEqual(self.cv("POST", "/v1/vault/epochs/complete", maker.completion(completed, cursor=43))[0],
                         409)

    def test_vault_recovery_with_the_kit(self):
        maker = self.control()
        self.created(maker)
        newcomer = self.enrolled()
        wrapping = secrets.token_bytes(32)
        self.cv("PUT", "/v1/vault/devices/self/key", {"publicKey": b64(wrapping)}, device=newcomer)
        status, request = self.cv("POST", "/v1/vault/unlock-requests", {}, device=newcomer)
        status, package = self.cv("GET", "/v1/vault/recovery-package", device=newcomer)
        self.assertEqual(status, 200)
        status, state = self.cv("GET", "/v1/vault/state", device=newcomer)
        statement = maker.recovery_statement(request, state["version"], package)
        refusals = [
            ("stale version", dict(statement, expectedVersion=state["version"] - 1), 409),
            ("another secret", maker.recovery_statement(request, state["version"], package,
                                                         secret=secrets.token_bytes(32)),
             400),
            ("another device's request", statement, 400, self.device),
        ]
        for name, candidate, status, *device in refusals:
            with self.subTest(name):
                self.assertEqual(self.cv("POST", "/v1/vault/members/self/recover", candidate,
                                         device=(device or [newcomer])[0])[0], status)
        status, recovered = self.cv("POST", "/v1/vault/members/self/recover", statement, device=newcomer)
        self.assertEqual(status, 200, recovered)
        self.assertEqual((recovered["version"], recovered["members"][1]["status"]), (state["version"] + 1, "approved"))
        self.assertEqual(self.cv("POST", "/v1/vault/members/self/recover",
                                 dict(statement, expectedVersion=recovered["version"]), device=newcomer),
                         (409, {"error": "unlock_request_used"}))

    def test_vault_answer_knobs(self):
        maker = self.control()
        first = self.created(maker)
        other = self.enrolled()
        _, _, joined = self.joined(maker, other)
        # An older state, replayed answers, a flipped signature byte.
        self.cloud.do("knob", method="GET", path="/v1/vault/state", action="rollback", steps=1, times=1)
        status, older = self.cv("GET", "/v1/vault/state")
        self.assertEqual((status, older["version"]), (200, joined["version"] - 1))
        self.cloud.do("knob", method="GET", path="/v1/vault/state", action="rollback", steps=10, times=1)
        self.assertEqual(self.cv("GET", "/v1/vault/state"), (200, first))
        self.assertEqual(self.cv("GET", "/v1/vault/state"), (200, joined))
        self.cloud.do("knob", method="GET", path="/v1/vault/recovery-package", action="flip", times=1)
        status, package = self.cv("GET", "/v1/vault/recovery-package")
        good = self.cv("GET", "/v1/vault/recovery-package")[1]
        self.assertNotEqual(package["signature"], good["signature"])
        self.assertEqual(dict(package, signature=good["signature"]), good)
        self.cloud.do("knob", method="GET", path="/v1/vault/state", action="replay", times=1)
        self.cv("PUT", "/v1/vault/devices/self/key", {"publicKey": b64(secrets.token_bytes(32))},
                device=self.enrolled())
        self.assertEqual(self.cv("GET", "/v1/vault/state"), (200, joined))
        self.assertEqual(self.cv("GET", "/v1/vault/state")[1]["version"], joined["version"] + 1)
        # A refusal at the second matching request only.
        self.cloud.do("knob", method="GET", path="/v1/vault/state", action="status", status=409,
                      body='{"error":"vault_version_conflict"}', after=1, times=1)
        self.assertEqual(self.cv("GET", "/v1/vault/state")[0], 200)
        self.assertEqual(self.cv("GET", "/v1/vault/state"), (409, {"error": "vault_version_conflict"}))
        self.assertEqual(self.cv("GET", "/v1/vault/state")[0], 200)
        described = self.cloud.do("vault", subject="test-user")
        self.assertEqual(described["state"]["version"], joined["version"] + 1)

    # -- the vault's objects -----------------------------------------------

    KIND = "conversation"

    def envelope(self, maker, object_id, revision, epoch=1, mutation=None, size=32, kind=None):
        """An envelope of the right shape; the fake never opens one."""
        return {"cryptoVersion": 1, "vaultID": maker.scope["vaultID"], "keyEpoch": epoch, "kind": kind or self.KIND,
                "id": object_id, "payloadSchemaVersion": 2, "revision": revision,
                "mutationID": mutation or str(uuid.uuid4()), "nonce": b64(secrets.token_bytes(12)),
                "ciphertext": b64(secrets.token_bytes(size))}

    def put(self, object_id, expected, envelope, device=None, kind=None):
        return self.cv("PUT", "/v1/vault/objects/%s/%s" % (kind or self.KIND, object_id),
                       {"expectedRevision": expected, "envelope": envelope}, device=device)

    def delete(self, object_id, expected, epoch=1, mutation=None):
        return self.cv("DELETE", "/v1/vault/objects/%s/%s" % (self.KIND, object_id),
                       {"expectedRevision": expected, "keyEpoch": epoch, "mutationID": mutation or str(uuid.uuid4())})

    def get(self, object_id):
        return self.cv("GET", "/v1/vault/objects/%s/%s" % (self.KIND, object_id))

    def feed(self, cursor=0, limit=100):
        return self.cv("GET", "/v1/vault/changes?cursor=%d&limit=%d" % (cursor, limit))

    def test_vault_objects_revisions_tombstones_and_the_feed(self):
        maker = self.control()
        first_id = str(uuid.uuid4())
        self.assertEqual(self.get(first_id), (404, {"error": "vault_not_found"}))
        self.created(maker)
        self.assertEqual(self.get(first_id), (404, {"error": "object_not_found"}))
        outsider = self.enrolled()
        self.assertEqual(self.feed()[0], 200)
        status, _, answer = self.vault("GET", "/v1/vault/changes?cursor=0&limit=10", device=outsider)
        self.assertEqual((status, self.error_of(answer)), (403, "vault_locked"))

        sealed = self.envelope(maker, first_id, 1)
        status, receipt = self.put(first_id, 0, sealed)
        self.assertEqual(status, 200, receipt)
        self.assertEqual({k: receipt[k] for k in ("kind", "id", "revision", "keyEpoch", "changeCursor", "deletedAt")},
                         {"kind": self.KIND, "id": first_id, "revision": 1, "keyEpoch": 1, "changeCursor": 1,
                          "deletedAt": None})
        self.assertEqual(self.get(first_id), (200, dict(receipt, envelope=sealed)))
        # The same mutation again (its answer lost): the same receipt, no new version.
        self.assertEqual(self.put(first_id, 0, sealed), (200, receipt))
        self.assertEqual(self.put(first_id, 0, dict(sealed, nonce=b64(secrets.token_bytes(12)))),
                         (409, {"error": "mutation_conflict"}))
        self.assertEqual(self.put(first_id, 0, self.envelope(maker, first_id, 1)),
                         (409, {"error": "revision_conflict"}))
        status, second = self.put(first_id, 1, self.envelope(maker, first_id, 2))
        self.assertEqual((status, second["revision"], second["changeCursor"]), (200, 2, 2))
        other_id = str(uuid.uuid4())
        self.assertEqual(self.put(other_id, 0, self.envelope(maker, other_id, 1))[0], 200)

        # A deletion of an object the vault does not hold names a revision it does not have.
        self.assertEqual(self.delete(str(uuid.uuid4()), 1), (409, {"error": "revision_conflict"}))
        self.assertEqual(self.delete(first_id, 1), (409, {"error": "revision_conflict"}))
        mutation = str(uuid.uuid4())
        status, tombstone = self.delete(first_id, 2, mutation=mutation)
        self.assertEqual((status, tombstone["revision"], tombstone["changeCursor"]), (200, 3, 4))
        self.assertIsInstance(tombstone["deletedAt"], str)
        self.assertEqual(self.delete(first_id, 2, mutation=mutation), (200, tombstone))
        self.assertEqual(self.get(first_id), (410, {"error": "object_deleted"}))
        self.assertEqual(self.put(first_id, 3, self.envelope(maker, first_id, 4)), (410, {"error": "object_deleted"}))
        self.assertEqual(self.delete(first_id, 3), (410, {"error": "object_deleted"}))

        status, page = self.feed()
        self.assertEqual(status, 200)
        self.assertEqual(page["changes"], [receipt, second, page["changes"][2], tombstone])
        self.assertEqual((page["nextCursor"], page["hasMore"]), (4, False))
        self.assertEqual(self.feed(1, 2)[1], {"changes": [second, page["changes"][2]], "nextCursor": 3,
                                              "hasMore": True})
        self.assertEqual(self.feed(4, 100)[1], {"changes": [], "nextCursor": 4, "hasMore": False})
        self.assertEqual(self.feed(5, 100), (400, {"error": "invalid_cursor"}))
        described = self.cloud.do("vault-objects", subject="test-user")
        self.assertEqual((described["cursor"], described["live"], described["mutations"]), (4, 1, 4))

    def test_vault_feed_pages_hold_at_most_a_hundred(self):
        maker = self.control()
        self.created(maker)
        for _ in range(101):
            object_id = str(uuid.uuid4())
            self.assertEqual(self.put(object_id, 0, self.envelope(maker, object_id, 1))[0], 200)
        status, page = self.cv("GET", "/v1/vault/changes")
        self.assertEqual((status, len(page["changes"]), page["nextCursor"], page["hasMore"]), (200, 100, 100, True))
        self.assertEqual([c["changeCursor"] for c in page["changes"]], list(range(1, 101)))
        status, rest = self.feed(100)
        self.assertEqual((len(rest["changes"]), rest["nextCursor"], rest["hasMore"]), (1, 101, False))

    def test_vault_object_mutations_of_the_wrong_shape(self):
        maker = self.control()
        self.created(maker)
        object_id = str(uuid.uuid4())
        good = self.envelope(maker, object_id, 1)
        rows = [
            ("another kind in the envelope", dict(good, kind="credential"), 0, "invalid_mutation"),
            ("another id in the envelope", dict(good, id=str(uuid.uuid4())), 0, "invalid_mutation"),
            ("revision not expected + 1", dict(good, revision=2), 0, "invalid_mutation"),
            ("upper-case mutation ID", dict(good, mutationID=good["mutationID"].upper()), 0, "invalid_mutation"),
            ("crypto version 2", dict(good, cryptoVersion=2), 0, "invalid_mutation"),
            ("payload schema 1", dict(good, payloadSchemaVersion=1), 0, "invalid_mutation"),
            ("11-byte nonce", dict(good, nonce=b64(bytes(11))), 0, "invalid_mutation"),
            ("15-byte ciphertext", dict(good, ciphertext=b64(bytes(15))), 0, "invalid_mutation"),
            ("key epoch 0", dict(good, keyEpoch=0), 0, "invalid_mutation"),
            ("an unknown member", dict(good, note="x"), 0, "invalid_mutation"),
            ("another vault", dict(good, vaultID=str(uuid.uuid4())), 0, "vault_mismatch"),
        ]
        for name, envelope, expected, error in rows:
            with self.subTest(name):
                self.assertEqual(self.put(object_id, expected, envelope), (400, {"error": error}))
        credential_id = str(uuid.uuid4())
        self.assertEqual(self.put(credential_id, 0, self.envelope(maker, credential_id, 1, kind="credential",
                                                                  size=64 * 1024 + 17), kind="credential"),
                         (400, {"error": "invalid_mutation"}))
        path = "/v1/vault/objects/%s/%s" % (self.KIND, object_id)
        raw = json.dumps({"expectedRevision": 0, "envelope": good}).encode("utf-8")[:-1] + b',"expectedRevision":0}'
        self.assertEqual(self.cv("PUT", path, raw=raw), (400, {"error": "invalid_mutation"}))
        self.assertEqual(self.cv("DELETE", path, {"expectedRevision": 0, "keyEpoch": 1,
                                                  "mutationID": str(uuid.uuid4())}),
                         (400, {"error": "invalid_mutation"}))
        self.assertEqual(self.cv("DELETE", path, {"expectedRevision": 1, "keyEpoch": 1}),
                         (400, {"error": "invalid_mutation"}))
        self.assertEqual(self.cloud.do("vault-objects", subject="test-user")["cursor"], 0)

    def test_vault_object_quota_and_stale_key_epoch(self):
        maker = self.control()
        self.created(maker)
        try:
            self.cloud.do("object-quota", objects=1)
            first_id, second_id = str(uuid.uuid4()), str(uuid.uuid4())
            self.assertEqual(self.put(first_id, 0, self.envelope(maker, first_id, 1))[0], 200)
            self.assertEqual(self.put(second_id, 0, self.envelope(maker, second_id, 1)),
                             (409, {"error": "account_quota"}))
            # A new version of a held object is no new object.
            self.assertEqual(self.put(first_id, 1, self.envelope(maker, first_id, 2))[0], 200)
            self.cloud.do("object-quota", bytes=1000)
            self.assertEqual(self.put(first_id, 2, self.envelope(maker, first_id, 3, size=1200)),
                             (409, {"error": "account_quota"}))
            self.cloud.do("object-quota")
            self.assertEqual(self.put(second_id, 0, self.envelope(maker, second_id, 1))[0], 200)
        finally:
            self.cloud.do("object-quota")

        # A revocation and the plan to epoch 2: uploads under epoch 1 are stale.
        other = self.enrolled()
        self.joined(maker, other)
        self.cloud.do("revoke-device", device=other.id)
        status, state = self.cv("GET", "/v1/vault/state")
        status, rotated = self.cv("POST", "/v1/vault/epochs", maker.plan(state, [self.device]))
        self.assertEqual((status, rotated["keyEpoch"]), (200, 2), rotated)
        self.assertEqual(self.put(first_id, 2, self.envelope(maker, first_id, 3, epoch=1)),
                         (409, {"error": "vault_version_conflict"}))
        self.assertEqual(self.delete(first_id, 2, epoch=1), (409, {"error": "vault_version_conflict"}))
        self.assertEqual(self.put(first_id, 2, self.envelope(maker, first_id, 3, epoch=3)),
                         (409, {"error": "vault_version_conflict"}))
        status, receipt = self.put(first_id, 2, self.envelope(maker, first_id, 3, epoch=2))
        self.assertEqual((status, receipt["keyEpoch"]), (200, 2))

    def test_vault_object_quota_counts_what_is_live(self):
        # The quota follows every write: a deletion frees its object's place
        # and bytes, a new version replaces its old bytes.
        maker = self.control()
        self.created(maker)
        first_id, second_id, third_id = (str(uuid.uuid4()) for _ in range(3))
        try:
            self.cloud.do("object-quota", objects=2)
            self.assertEqual(self.put(first_id, 0, self.envelope(maker, first_id, 1))[0], 200)
            self.assertEqual(self.put(second_id, 0, self.envelope(maker, second_id, 1))[0], 200)
            self.assertEqual(self.put(third_id, 0, self.envelope(maker, third_id, 1)),
                             (409, {"error": "account_quota"}))
            self.assertEqual(self.delete(first_id, 1)[0], 200)
            self.assertEqual(self.put(third_id, 0, self.envelope(maker, third_id, 1))[0], 200)

            def stored():
                objects = self.cloud.do("vault-objects", subject="test-user")["objects"]
                return sum(o["bytes"] for o in objects if not o["deleted"])

            held = stored()
            bigger = self.envelope(maker, second_id, 2, size=600)
            size = len(json.dumps({"expectedRevision": 1, "envelope": bigger}).encode("utf-8"))
            old = {o["id"]: o["bytes"] for o in self.cloud.do("vault-objects", subject="test-user")["objects"]}
            # Exactly at the limit passes, a byte past it does not.
            self.cloud.do("object-quota", bytes=held - old[second_id] + size - 1)
            self.assertEqual(self.put(second_id, 1, bigger), (409, {"error": "account_quota"}))
            self.cloud.do("object-quota", bytes=held - old[second_id] + size)
            self.assertEqual(self.put(second_id, 1, bigger)[0], 200)
            self.assertEqual(stored(), held - old[second_id] + size)
            # A deletion's bytes come free for the next write.
            self.assertEqual(self.delete(third_id, 1)[0], 200)
            self.assertEqual(self.put(first_id, 0, self.envelope(maker, first_id, 1))[0], 410)
            fresh = str(uuid.uuid4())
            self.assertEqual(self.put(fresh, 0, self.envelope(maker, fresh, 1))[0], 200)
        finally:
            self.cloud.do("object-quota")

    def test_vault_feed_answer_knobs(self):
        maker = self.control()
        self.created(maker)
        object_id = str(uuid.uuid4())
        self.put(object_id, 0, self.envelope(maker, object_id, 1))
        self.put(object_id, 1, self.envelope(maker, object_id, 2))
        status, page = self.feed()
        self.assertEqual(status, 200)
        route = "/v1/vault/changes"
        self.cloud.do("knob", method="GET", path=route, action="cursor-gap", times=1)
        status, gap = self.feed()
        self.assertEqual([c["changeCursor"] for c in gap["changes"]] + [gap["nextCursor"]], [2, 3, 3])
        self.cloud.do("knob", method="GET", path=route, action="repeat-change", times=1)
        status, repeated = self.feed()
        self.assertEqual(repeated["changes"], page["changes"] + [page["changes"][-1]])
        self.cloud.do("knob", method="GET", path=route, action="skip-revision", times=1)
        self.assertEqual([c["revision"] for c in self.feed()[1]["changes"]], [1, 3])
        self.cloud.do("knob", method="GET", path="/v1/vault/objects/*", action="skip-revision", times=1)
        status, record = self.get(object_id)
        self.assertEqual((record["revision"], record["envelope"]["revision"]), (3, 3))
        self.assertEqual(self.get(object_id)[1]["revision"], 2)
        # The route's previous answer: an older page.
        self.put(object_id, 2, self.envelope(maker, object_id, 3))
        self.cloud.do("knob", method="GET", path=route, action="replay", times=1)
        self.assertEqual(self.feed(2)[1], page)
        self.assertEqual(self.feed(2)[1]["nextCursor"], 3)

    # -- knobs -------------------------------------------------------------

    def test_answer_knobs(self):
        route = "/v1/account/self"
        headers = self.bearer(self.token)
        self.cloud.do("knob", method="GET", path=route, action="status", status=503, body="busy",
                      contentType="text/plain", times=1)
        status, answer_headers, body = self.cloud.request("GET", route, headers=headers)
        self.assertEqual((status, answer_headers["Content-Type"], body), (503, "text/plain", b"busy"))
        status, _, _ = self.cloud.request("GET", route, headers=headers)
        self.assertEqual(status, 200, "times 1 applies once")

        self.cloud.do("knob", method="GET", path=route, action="redirect", location="https://example.invalid/x",
                      times=1)
        status, answer_headers, _ = self.cloud.request("GET", route, headers=headers)
        self.assertEqual((status, answer_headers["Location"]), (302, "https://example.invalid/x"))

        self.cloud.do("knob", method="GET", path=route, action="media-type", contentType="text/html", times=1)
        status, answer_headers, body = self.cloud.request("GET", route, headers=headers)
        self.assertEqual((status, answer_headers["Content-Type"], json.loads(body)["accountID"]),
                         (200, "text/html", self.account))

        self.cloud.do("knob", method="GET", path=route, action="oversize", size=131073, times=1)
        status, _, body = self.cloud.request("GET", route, headers=headers)
        self.assertEqual((status, len(body), json.loads(body)["version"]), (200, 131073, 1))

        self.cloud.do("knob", method="GET", path=route, action="duplicate", member="version", value=2, times=1)
        status, _, body = self.cloud.request("GET", route, headers=headers)
        self.assertEqual(body.count(b'"version"'), 2)
        self.assertEqual(json.loads(body)["version"], 2)

        self.cloud.do("knob", method="GET", path=route, action="truncate", times=1)
        with self.assertRaises(http.client.IncompleteRead):
            self.cloud.request("GET", route, headers=headers)

    def test_lost_answer_is_carried_out_and_counted(self):
        device = Device()
        self.assertEqual(self.enrol(device, self.token)[0], 201)
        self.cloud.do("knob", method="DELETE", path="/v1/devices/{id}", action="drop", times=1)
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            self.signed("DELETE", "/v1/devices/" + device.id)
        self.assertEqual(self.cloud.do("count", method="DELETE", path="/v1/devices/{id}"), {"count": 1})
        status, _, _ = self.signed("GET", "/v1/device-directory", device=device)
        self.assertEqual(status, 403, "the revocation was carried out")

    def test_stall_until_released(self):
        route = "/v1/account/self"
        self.cloud.do("knob", method="GET", path=route, action="stall", times=1)
        result = []
        worker = threading.Thread(
            target=lambda: result.append(self.cloud.request("GET", route, headers=self.bearer(self.token))))
        worker.start()
        # The stalled request has reached the fake once it is counted.
        deadline = time.monotonic() + 60
        while self.cloud.do("count", method="GET", path=route)["count"] < 1 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(result, [])
        self.cloud.do("release")
        worker.join(60)
        self.assertEqual(result[0][0], 200)

    def test_kept_connection_and_forwarding(self):
        connection = self.cloud.connection()
        try:
            for _ in range(3):
                status, _, body = self.cloud.request("GET", "/v1/account/self", headers=self.bearer(self.token),
                                                     connection=connection)
                self.assertEqual(status, 200)
            status, _, body = self.cloud.request("GET", fake.REALM + "/.well-known/openid-configuration",
                                                 connection=connection)
            self.assertEqual(status, 200)
            document = json.loads(body)
            self.assertEqual(document["issuer"], self.cloud.issuer)
            self.assertEqual(document["userinfo_endpoint"], self.cloud.issuer + "/userinfo")
            status, _, body = self.signed("GET", "/v1/device-directory", connection=connection)
            self.assertEqual(status, 200)
        finally:
            connection.close()
        self.assertEqual(self.cloud.do("count", method="*", path="/tarnwick-auth/*")["count"] >= 1, True)

    # -- the AI gateway ------------------------------------------------------

    def chat(self, body, token=None, path=fake.GATEWAY_ROUTE, connection=None):
        headers = {"Content-Type": "application/json", "Accept": "text/event-stream"}
        if token:
            headers["Authorization"] = "Bearer " + token
        return self.cloud.request("POST", path, json.dumps(body).encode("utf-8"), headers, connection)

    @staticmethod
    def events(body):
        return [line[len("data: "):] for line in body.decode("utf-8").split("\n") if line.startswith("data: ")]

    def test_gateway_streams_chat_completion_chunks(self):
        self.cloud.do("gateway", text="磁盘正常。")
        request = {"model": "tarnwick-flash", "stream": True, "messages": [{"role": "user", "content": "hi"}]}
        connection = self.cloud.connection()
        try:
            for _ in range(2):  # the connection is kept after a stream
                status, headers, body = self.chat(request, self.token, connection=connection)
                self.assertEqual(status, 200)
                self.assertEqual(headers["Content-Type"], "text/event-stream; charset=utf-8")
                self.assertEqual(headers["Transfer-Encoding"], "chunked")
        finally:
            connection.close()
        data = self.events(body)
        self.assertEqual(data[-1], "[DONE]")
        chunks = [json.loads(item) for item in data[:-1]]
        self.assertTrue(all(c["object"] == "chat.completion.chunk" and c["model"] == "tarnwick-flash"
                            for c in chunks))
        self.assertEqual(len({c["id"] for c in chunks}), 1, "one id for the whole stream")
        self.assertEqual(chunks[0]["choices"][0]["delta"]["role"], "assistant")
        text = "".join(c["choices"][0]["delta"].get("content") or "" for c in chunks)
        self.assertEqual(text, "磁盘正常。")
        self.assertEqual(chunks[-1]["choices"][0]["finish_reason"], "stop")

        recorded = self.cloud.do("ai-requests")["requests"]
        self.assertEqual(recorded, [{"method": "POST", "path": fake.GATEWAY_ROUTE,
                                     "authorization": "Bearer " + self.token, "status": 200}] * 2)

    def test_gateway_refusals_are_recorded(self):
        good = {"model": "tarnwick-reasoner", "stream": True, "messages": [{"role": "user", "content": "hi"}]}
        cases = (
            ("no token", good, None, fake.GATEWAY_ROUTE, 401),
            ("garbage token", good, "abc", fake.GATEWAY_ROUTE, 401),
            ("another model", dict(good, model="gpt-4o"), self.token, fake.GATEWAY_ROUTE, 400),
            ("not streamed", dict(good, stream=False), self.token, fake.GATEWAY_ROUTE, 400),
            ("no messages", dict(good, messages=[]), self.token, fake.GATEWAY_ROUTE, 400),
            ("another path", good, self.token, "/v1/ai/openai/responses", 404),
        )
        for name, body, token, path, status in cases:
            with self.subTest(name):
                self.assertEqual(self.chat(body, token, path)[0], status)
        recorded = self.cloud.do("ai-requests")["requests"]
        self.assertEqual([(r["path"], r["status"]) for r in recorded], [(c[3], c[4]) for c in cases])
        self.assertIsNone(recorded[0]["authorization"])
        self.assertEqual(recorded[1]["authorization"], "Bearer abc")
        self.cloud.do("reset-counts")
        self.assertEqual(self.cloud.do("ai-requests"), {"requests": []})


if __name__ == "__main__":
    unittest.main()
