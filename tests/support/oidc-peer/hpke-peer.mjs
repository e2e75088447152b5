// A second HPKE implementation for the vault's tests and benchmark: RFC 9180
// base mode with DHKEM(X25519, HKDF-SHA256), HKDF-SHA256 and
// ChaCha20-Poly1305 from the npm packages @hpke/core, @hpke/dhkem-x25519 and
// @hpke/chacha20poly1305. One JSON request per line on standard input, one
// JSON answer per line on standard output; byte strings are hex. It prints
// "ready" first, once the RFC 9180 A.2.1 vector has been checked here too.
//
// Requests ("op"):
//   generate                       -> {privateKey, publicKey}
//   seal {recipientPublicKey, info, aad, plaintext}
//                                  -> {enc, ciphertext}
//   open {recipientPrivateKey, enc, info, aad, ciphertext}
//                                  -> {plaintext} or {error: "open"}
//   time {recipientPublicKey, recipientPrivateKey, info, aad, plaintext, rounds}
//                                  -> {sealNanoseconds, openNanoseconds}: the
//      total time of `rounds` single-shot seals, then of `rounds` opens of
//      the last of them, measured here (no pipe in it)
// A failed request answers {error: text}.

import { createInterface } from "node:readline";

import { CipherSuite, HkdfSha256 } from "@hpke/core";
import { Chacha20Poly1305 } from "@hpke/chacha20poly1305";
import { DhkemX25519HkdfSha256 } from "@hpke/dhkem-x25519";

const suite = new CipherSuite({
  kem: new DhkemX25519HkdfSha256(),
  kdf: new HkdfSha256(),
  aead: new Chacha20Poly1305(),
});

const bytes = (text) => Uint8Array.from(Buffer.from(text ?? "", "hex"));
const hex = (buffer) => Buffer.from(buffer).toString("hex");

async function seal(recipientPublicKey, info, aad, plaintext, ekm) {
  const key = await suite.kem.deserializePublicKey(recipientPublicKey);
  const params = { recipientPublicKey: key, info };
  if (ekm) params.ekm = ekm;
  return suite.seal(params, plaintext, aad);
}

async function open(recipientPrivateKey, enc, info, aad, ciphertext) {
  const key = await suite.kem.deserializePrivateKey(recipientPrivateKey);
  return suite.open({ recipientKey: key, enc, info }, ciphertext, aad);
}

// RFC 9180 A.2.1, base mode, the first encryption: the keys derived from
// ikmE and ikmR, the ciphertext of the sender with ikmE as its ephemeral
// key material, and the recipient opening it.
async function checkPinnedVector() {
  const v = {
    ikmE: "909a9b35d3dc4713a5e72a4da274b55d3d3821a37e5d099e74a647db583a904b",
    ikmR: "1ac01f181fdf9f352797655161c58b75c656a6cc2716dcb66372da835542e1df",
    pkEm: "1afa08d3dec047a643885163f1180476fa7ddb54c6a8029ea33f95796bf2ac4a",
    pkRm: "4310ee97d88cc1f088a5576c77ab0cf5c3ac797f3d95139c6c84b5429c59662a",
    skRm: "8057991eef8f1f1af18f4a9491d16a1ce333f695d4db8e38da75975c4478e0fb",
    info: "4f6465206f6e2061204772656369616e2055726e",
    pt: "4265617574792069732074727574682c20747275746820626561757479",
    aad: "436f756e742d30",
    ct: "1c5250d8034ec2b784ba2cfd69dbdb8af406cfe3ff938e131f0def8c8b60b4db21993c62ce81883d2dd1b51a28",
  };
  const recipient = await suite.kem.deriveKeyPair(bytes(v.ikmR));
  const derivedPublic = hex(await suite.kem.serializePublicKey(recipient.publicKey));
  const derivedPrivate = hex(await suite.kem.serializePrivateKey(recipient.privateKey));
  if (derivedPublic !== v.pkRm) throw new Error(`pkRm ${derivedPublic}`);
  // The library clamps a serialized X25519 private key (RFC 9180 7.1.2);
  // compare the unclamped bytes.
  if (derivedPrivate.slice(2, 62) !== v.skRm.slice(2, 62)) throw new Error(`skRm ${derivedPrivate}`);
  const sealed = await seal(bytes(v.pkRm), bytes(v.info), bytes(v.aad), bytes(v.pt), bytes(v.ikmE).buffer);
  if (hex(sealed.enc) !== v.pkEm) throw new Error(`enc ${hex(sealed.enc)}`);
  if (hex(sealed.ct) !== v.ct) throw new Error(`ct ${hex(sealed.ct)}`);
  const opened = await open(bytes(v.skRm), bytes(v.pkEm), bytes(v.info), bytes(v.aad), bytes(v.ct));
  if (hex(opened) !== v.pt) throw new Error(`pt ${hex(opened)}`);
}

async function answer(request) {
  switch (request.op) {
    case "generate": {
      const pair = await suite.kem.generateKeyPair();
      return {
        privateKey: hex(await suite.kem.serializePrivateKey(pair.privateKey)),
        publicKey: hex(await suite.kem.serializePublicKey(pair.publicKey)),
      };
    }
    case "seal": {
      const sealed = await seal(
        bytes(request.recipientPublicKey), bytes(request.info), bytes(request.aad), bytes(request.plaintext));
      return { enc: hex(sealed.enc), ciphertext: hex(sealed.ct) };
    }
    case "open": {
      try {
        const opened = await open(bytes(request.recipientPrivateKey), bytes(request.enc), bytes(request.info),
          bytes(request.aad), bytes(request.ciphertext));
        return { plaintext: hex(opened) };
      } catch (error) {
        return { error: "open", detail: String(error) };
      }
    }
    case "time": {
      const publicKey = bytes(request.recipientPublicKey);
      const privateKey = bytes(request.recipientPrivateKey);
      const info = bytes(request.info);
      const aad = bytes(request.aad);
      const plaintext = bytes(request.plaintext);
      const rounds = request.rounds;
      // Like the program: each seal takes the raw recipient key and each
      // open the raw private key, so the key import is part of the work.
      let sealed;
      const sealStart = process.hrtime.bigint();
      for (let i = 0; i < rounds; ++i) sealed = await seal(publicKey, info, aad, plaintext);
      const sealEnd = process.hrtime.bigint();
      const enc = new Uint8Array(sealed.enc);
      const ct = new Uint8Array(sealed.ct);
      for (let i = 0; i < rounds; ++i) await open(privateKey, enc, info, aad, ct);
      const openEnd = process.hrtime.bigint();
      return {
        sealNanoseconds: Number(sealEnd - sealStart),
        openNanoseconds: Number(openEnd - sealEnd),
      };
    }
    default:
      return { error: `unknown op ${request.op}` };
  }
}

try {
  await checkPinnedVector();
} catch (error) {
  process.stdout.write(`vector mismatch: ${error.message}\n`);
  process.exit(1);
}
process.stdout.write("ready\n");

// One request at a time, in order.
const lines = createInterface({ input: process.stdin, terminal: false });
for await (const line of lines) {
  if (!line.trim()) continue;
  let reply;
  try {
    reply = await answer(JSON.parse(line));
  } catch (error) {
    reply = { error: String(error) };
  }
  process.stdout.write(`${JSON.stringify(reply)}\n`);
}
