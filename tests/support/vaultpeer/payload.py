"""Vault payloads written a second time: the connection and model-profile
checks and the credential binding fingerprints.

Run as a program it reads one JSON request on standard input:

    {"cases": [{"kind": "connection", "payload": "<payload JSON text>",
                "credentialType": "password"},
               {"kind": "modelProfile", "payload": "<payload JSON text>"}]}

and writes {"results": [...]} with, for each case, either
{"fingerprint": "<hex>", "canonical": "<payload JSON text>"} or
{"error": "invalidPayload"}. "canonical" is this side's own compact,
key-sorted form of the payload, for the program to read back.
"""

import hashlib
import json
import re
import sys

from framing import LABELS, labelled_parts

INVALID = "invalidPayload"


class InvalidPayload(Exception):
    pass


def require(condition):
    if not condition:
        raise InvalidPayload()


# --- field rules -------------------------------------------------------------

# White space and line breaks: the Unicode White_Space scalars.
WHITE_SPACE = set(
    [0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000]
    + list(range(0x2000, 0x200B))
)


def forbidden_control(text):
    return any(ord(ch) < 0x20 and ch not in "\t\n\r" for ch in text)


def valid_text(text, limit, non_blank):
    if not isinstance(text, str):
        return False
    if len(text.encode("utf-8")) > limit or forbidden_control(text):
        return False
    if non_blank and all(ord(ch) in WHITE_SPACE for ch in text):
        return False
    return True


UUID = re.compile(r"\A[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\Z")


def is_identifier(text):
    return isinstance(text, str) and UUID.match(text) is not None


def key_set(obj, mandatory, optional):
    require(isinstance(obj, dict))
    for key in mandatory:
        require(key in obj)
    for key in obj:
        require(key in mandatory or key in optional)


def string(value):
    require(isinstance(value, str))
    return value


def optional_string(obj, key):
    value = obj.get(key)
    if value is None:
        return None
    return string(value)


def integer(value):
    # JSON integers only: 1.0 and 1e3 are numbers but not integers.
    require(isinstance(value, int) and not isinstance(value, bool))
    require(-(2**63) <= value < 2**63)
    return value


def lower_id(text):
    return text.lower()


# --- URI components (RFC 3986) ------------------------------------------------

UNRESERVED = set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~")
SUB_DELIMS = set("!$&'()*+,;=")
HEX = set("0123456789ABCDEFabcdef")
HOST_ALLOWED = UNRESERVED | SUB_DELIMS | set(":[]")


def well_formed(text, extra):
    i = 0
    while i < len(text):
        ch = text[i]
        if ch == "%":
            if i + 2 >= len(text) or text[i + 1] not in HEX or text[i + 2] not in HEX:
                return False
            i += 3
            continue
        if ch not in UNRESERVED and ch not in SUB_DELIMS and ch not in extra:
            return False
        i += 1
    return True


def parse_uri(text):
    """The URI's components as a dict, or None when it is no URI."""
    match = re.match(r"\A([A-Za-z][A-Za-z0-9+.\-]*):", text)
    if not match:
        return None
    out = {"scheme": match.group(1), "authority": False, "userinfo": False, "host": "", "port": None,
           "path": "", "query": False, "fragment": False}
    rest = text[match.end():]
    if "#" in rest:
        rest, fragment = rest.split("#", 1)
        if not well_formed(fragment, ":@/?"):
            return None
        out["fragment"] = True
    if "?" in rest:
        rest, query = rest.split("?", 1)
        if not well_formed(query, ":@/?"):
            return None
        out["query"] = True
    if rest.startswith("//"):
        out["authority"] = True
        rest = rest[2:]
        slash = rest.find("/")
        authority, rest = (rest, "") if slash < 0 else (rest[:slash], rest[slash:])
        if "@" in authority:
            userinfo, authority = authority.rsplit("@", 1)
            if not well_formed(userinfo, ":"):
                return None
            out["userinfo"] = True
        port = ""
        if authority.startswith("["):
            close = authority.find("]")
            if close < 0 or close == 1:
                return None
            literal = authority[1:close]
            if any(ch not in HEX and ch not in ":." and ch not in UNRESERVED and ch not in SUB_DELIMS
                   for ch in literal):
                return None
            out["host"] = authority[:close + 1]
            after = authority[close + 1:]
            if after:
                if not after.startswith(":"):
                    return None
                port = after[1:]
        else:
            host, colon, port = authority.rpartition(":")
            if not colon:
                host, port = authority, ""
            if not well_formed(host, ""):
                return None
            out["host"] = host
        if port:
            if not all("0" <= ch <= "9" for ch in port) or int(port) > 0xFFFFFFFF:
                return None
            out["port"] = int(port)
    if not well_formed(rest, ":@/"):
        return None
    out["path"] = rest
    return out


def decoded_host(host):
    raw = bytearray()
    i = 0
    while i < len(host):
        if host[i] == "%":
            raw.append(int(host[i + 1:i + 3], 16))
            i += 3
        else:
            raw += host[i].encode("ascii")
            i += 1
    try:
        return bytes(raw).decode("utf-8")
    except UnicodeDecodeError:
        return None


def normalised_endpoint(components):
    scheme = components["scheme"].lower()
    host = decoded_host(components["host"])
    require(host is not None)
    encoded = ""
    for byte in host.lower().encode("utf-8"):
        ch = chr(byte)
        encoded += ch if byte < 0x80 and ch in HOST_ALLOWED else "%%%02X" % byte
    port = components["port"]
    if (scheme == "https" and port == 443) or (scheme == "http" and port == 80):
        port = None
    text = scheme + "://" + encoded
    if port is not None:
        text += ":" + str(port)
    return text + (components["path"] or "/")


# --- model profile --------------------------------------------------------------

PROFILE_MANDATORY = ["id", "name", "provider", "endpoint", "model", "protocol", "networkRoute"]
PROFILE_OPTIONAL = ["credentialID"]


def check_model_profile(doc):
    key_set(doc, PROFILE_MANDATORY, PROFILE_OPTIONAL)
    profile = {key: string(doc[key]) for key in PROFILE_MANDATORY}
    profile["credentialID"] = optional_string(doc, "credentialID")
    require(profile["networkRoute"] in ("direct", "systemProxy"))
    require(is_identifier(profile["id"]))
    require(valid_text(profile["name"], 1024, True))
    require(valid_text(profile["provider"], 128, True))
    require(valid_text(profile["model"], 512, True))
    require(valid_text(profile["protocol"], 128, True))
    endpoint = profile["endpoint"]
    require(len(endpoint.encode("utf-8")) <= 2048)
    components = parse_uri(endpoint)
    require(components is not None)
    require(components["scheme"].lower() in ("https", "http"))
    require(components["authority"])
    host = decoded_host(components["host"])
    require(host is not None and host != "")
    require(not components["userinfo"] and not components["query"] and not components["fragment"])
    if profile["credentialID"] is not None:
        require(is_identifier(profile["credentialID"]))
    return profile, components


def model_profile_fingerprint(doc):
    profile, components = check_model_profile(doc)
    parts = ["modelProfile", lower_id(profile["id"]), profile["provider"], normalised_endpoint(components), "apiKey"]
    return hashlib.sha256(labelled_parts(LABELS["credentialBinding"], parts)).digest()


# --- connection -----------------------------------------------------------------

CONNECTION_MANDATORY = ["id", "type", "displayName", "host", "port", "username", "authMethod", "credentialIDs",
                        "relations"]
CONNECTION_OPTIONAL = ["pveRealm", "pveTokenID", "rdpDomain", "parentConnectionID", "nodeID", "guestID",
                       "guestKind"]
RESOURCE_KEYS = ["connectionID", "kind", "resourceID", "displayName"]


def check_relations(value):
    require(isinstance(value, list) and len(value) <= 1024)
    for item in value:
        key_set(item, RESOURCE_KEYS, [])
        for key in RESOURCE_KEYS:
            string(item[key])
        require(is_identifier(item["connectionID"]))
        require(valid_text(item["kind"], 128, True))
        require(valid_text(item["resourceID"], 512, True))
        require(valid_text(item["displayName"], 1024, False))


def check_connection(doc):
    key_set(doc, CONNECTION_MANDATORY, CONNECTION_OPTIONAL)
    check_relations(doc["relations"])
    c = {
        "id": string(doc["id"]),
        "type": string(doc["type"]),
        "displayName": string(doc["displayName"]),
        "host": string(doc["host"]),
        "port": integer(doc["port"]),
        "username": string(doc["username"]),
        "authMethod": string(doc["authMethod"]),
    }
    require(c["type"] in ("ssh", "pve", "rdp", "vnc", "docker"))
    require(c["authMethod"] in ("password", "pveToken", "sshPrivateKey", "none"))
    for key in ("pveRealm", "pveTokenID", "rdpDomain", "parentConnectionID", "nodeID"):
        c[key] = optional_string(doc, key)
    c["guestID"] = None if doc.get("guestID") is None else integer(doc["guestID"])
    c["guestKind"] = optional_string(doc, "guestKind")
    if c["guestKind"] is not None:
        require(c["guestKind"] in ("qemu", "lxc"))
    require(isinstance(doc["credentialIDs"], list))
    credential_ids = [string(item) for item in doc["credentialIDs"]]

    require(is_identifier(c["id"]))
    require(valid_text(c["displayName"], 1024, True))
    host = c["host"]
    require(valid_text(host, 512, True))
    require(not any(ord(ch) in WHITE_SPACE or ch in "/@?#" for ch in host))
    require(1 <= c["port"] <= 65535)
    require(valid_text(c["username"], 128, False))
    require(len(credential_ids) <= 4)
    require(all(is_identifier(item) for item in credential_ids))
    require(len({item.lower() for item in credential_ids}) == len(credential_ids))

    def short(value):
        return value is not None and valid_text(value, 128, True)

    def parent_rule():
        if c["parentConnectionID"] is None:
            require(c["nodeID"] is None and c["guestID"] is None and c["guestKind"] is None)
            return
        require(is_identifier(c["parentConnectionID"]))
        require(short(c["nodeID"]))
        if c["guestKind"] is None:
            require(c["guestID"] is None)
        else:
            require(c["guestID"] is not None and 1 <= c["guestID"] <= 2147483647)
        require(c["parentConnectionID"].lower() != c["id"].lower())

    kind, auth = c["type"], c["authMethod"]
    if kind == "pve":
        require(auth in ("password", "pveToken"))
        require(short(c["pveRealm"]))
        require(all(c[key] is None for key in ("rdpDomain", "parentConnectionID", "nodeID", "guestID", "guestKind")))
        if auth == "pveToken":
            require(short(c["pveTokenID"]))
        else:
            require(c["pveTokenID"] is None)
        return c
    require(c["pveRealm"] is None and c["pveTokenID"] is None)
    if kind == "ssh":
        require(auth in ("password", "sshPrivateKey"))
        require(c["rdpDomain"] is None)
        parent_rule()
    elif kind == "rdp":
        require(auth in ("password", "none"))
        require(c["rdpDomain"] is None or valid_text(c["rdpDomain"], 128, False))
        parent_rule()
    elif kind == "vnc":
        require(auth in ("password", "none"))
        require(c["rdpDomain"] is None)
        parent_rule()
    else:  # docker
        require(auth == "none")
        require(c["parentConnectionID"] is not None and is_identifier(c["parentConnectionID"]))
        require(all(c[key] is None for key in ("nodeID", "guestID", "guestKind", "rdpDomain")))
        require(c["parentConnectionID"].lower() != c["id"].lower())
    return c


SUITS = {
    "apiKey": lambda c: None,
    "password": lambda c: "password" if c["authMethod"] == "password" else None,
    "pveToken": lambda c: "pveToken" if c["type"] == "pve" and c["authMethod"] == "pveToken" else None,
    "sshPrivateKey": lambda c: "sshPrivateKey" if c["type"] == "ssh" and c["authMethod"] == "sshPrivateKey" else None,
    "sshKeyPassphrase":
        lambda c: "sshPrivateKey" if c["type"] == "ssh" and c["authMethod"] == "sshPrivateKey" else None,
}


def connection_fingerprint(doc, credential_type):
    c = check_connection(doc)
    require(credential_type in SUITS)
    auth_part = SUITS[credential_type](c)
    require(auth_part is not None)
    parts = [
        "connection",
        lower_id(c["id"]),
        c["type"],
        c["host"].lower(),
        str(c["port"]),
        c["username"],
        auth_part,
        c["pveRealm"] or "",
        c["pveTokenID"] or "",
        c["rdpDomain"] or "",
        credential_type,
    ]
    return hashlib.sha256(labelled_parts(LABELS["credentialBinding"], parts)).digest()


# --- the exchange -----------------------------------------------------------------

def refuse_duplicates(pairs):
    keys = [key for key, _ in pairs]
    require(len(keys) == len(set(keys)))
    return dict(pairs)


def run_case(case):
    try:
        doc = json.loads(case["payload"], object_pairs_hook=refuse_duplicates)
        if case["kind"] == "connection":
            digest = connection_fingerprint(doc, case["credentialType"])
        elif case["kind"] == "modelProfile":
            digest = model_profile_fingerprint(doc)
        else:
            raise InvalidPayload()
    except (InvalidPayload, ValueError):
        return {"error": INVALID}
    canonical = json.dumps(doc, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return {"fingerprint": digest.hex(), "canonical": canonical}


def main():
    request = json.load(sys.stdin)
    results = [run_case(case) for case in request["cases"]]
    json.dump({"results": results}, sys.stdout)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
