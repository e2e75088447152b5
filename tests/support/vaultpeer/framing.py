"""The account vault's framing and labels, written a second time.

A second implementation of the vault's byte formats, kept beside the fake
cloud service: it opens what the program made and makes what the program
must open, so that one misreading of a format has two chances to show.
Built on Debian's python3-cryptography only.
"""

import base64
import binascii
import struct

LABELS = {
    "cloudDataProof": b"tarnwick-cloud-data-proof-v1",
    "objectAAD": b"tarnwick-vault-object-aad-v1",
    "objectKey": b"tarnwick-vault-object-key-v1",
    "scopeDigest": b"tarnwick-vault-scope-v1",
    "authorizationKey": b"tarnwick-vault-authorization-key-v1",
    "memberContext": b"tarnwick-vault-member-context-v1",
    "pairingVerification": b"tarnwick-vault-pairing-verification-v1",
    "committedMemberContext": b"tarnwick-vault-member-context-v2",
    "unlockCommitment": b"tarnwick-vault-unlock-commitment-v1",
    "committedPairingVerification": b"tarnwick-vault-pairing-verification-v2",
    "memberHPKE": b"tarnwick-vault-member-hpke-v1",
    "memberSignature": b"tarnwick-vault-member-signature-v1",
    "recoveryChecksum": b"tarnwick-vault-recovery-checksum-v1",
    "recoveryKey": b"tarnwick-vault-recovery-key-v1",
    "recoveryAuthorizationKey": b"tarnwick-vault-recovery-authorization-key-v1",
    "recoveryAdditionalData": b"tarnwick-vault-recovery-aad-v1",
    "recoverySignature": b"tarnwick-vault-recovery-signature-v1",
    "recoverMember": b"tarnwick-vault-recover-member-v1",
    "epochSignature": b"tarnwick-vault-epoch-signature-v1",
    "epochSignatureWithHead": b"tarnwick-vault-epoch-signature-v2",
    "recoveryHead": b"tarnwick-vault-recovery-head-v1",
    "epochPackages": b"tarnwick-vault-epoch-packages-v1",
    "epochRecipient": b"tarnwick-vault-epoch-recipient-v1",
    "credentialBinding": b"tarnwick-vault-credential-binding-v1",
    "epochCompletion": b"tarnwick-vault-epoch-completion-v1",
    "memberStatement": b"tarnwick-vault-member-statement-v1",
    "memberConfirmation": b"tarnwick-vault-member-confirmation-v1",
    "memberFingerprint": b"tarnwick-vault-member-fingerprint-v1",
    "memberRecord": b"tarnwick-vault-member-record-v1",
    "memberRecordDigest": b"tarnwick-vault-member-record-digest-v1",
}


def labelled_parts(label, parts):
    """The label and each part, each preceded by its length (u32 big-endian)."""
    out = bytearray()
    for item in [label, *parts]:
        if isinstance(item, str):
            item = item.encode("utf-8")
        out += struct.pack(">I", len(item))
        out += item
    return bytes(out)


def be64(value):
    return struct.pack(">Q", value)


def be32(value):
    return struct.pack(">I", value)


def b64encode(data):
    return base64.b64encode(data).decode("ascii")


def b64decode_strict(text):
    """Standard padded Base64 with a single text per byte string, else ValueError."""
    if not isinstance(text, str) or len(text) % 4:
        raise ValueError("not padded Base64")
    try:
        data = base64.b64decode(text.encode("ascii"), validate=True)
    except (binascii.Error, UnicodeEncodeError) as error:
        raise ValueError("not Base64") from error
    if base64.b64encode(data).decode("ascii") != text:
        raise ValueError("not the canonical Base64 text")
    return data
