// node check_replies.mjs replies.json: checks each captured reply's two signatures with ethers,
// as a receiver would (or, for a reply with "contextError", its body signature and that its
// context signature failed with that text), and prints "ok NAME" or "FAIL NAME: why" for each; exits 1 after a failure.
import { readFileSync } from "node:fs";
import { getAddress, hashMessage, keccak256, toUtf8Bytes, verifyMessage, verifyTypedData, ZeroHash } from "ethers";

const types = {
  SignedReply: [
    { name: "method", type: "string" },
    { name: "path", type: "string" },
    { name: "status", type: "uint16" },
    { name: "bodyHash", type: "bytes32" },
    { name: "signedAt", type: "uint64" },
    { name: "nonce", type: "bytes32" },
  ],
};

function check(expected, reply) {
  const h = reply.headers;
  const body = Buffer.from(reply.body, "hex");
  if (h["x-proxybodyhash-signaturecode"] !== "200") return "body not signed";
  if (hashMessage(body) !== "0x" + h["x-proxybodyhash"]) return "body hash mismatch";
  const bodySigner = verifyMessage(body, "0x" + h["x-proxybodyhash-signature"]);
  if (bodySigner !== expected) return "body signed by " + bodySigner;
  if (reply.contextError !== undefined) {
    // A reply the proxy could not sign for its request: it must say so, and sign nothing.
    if (h["x-proxycontext-signaturecode"] !== "500") return "context code is not 500";
    if (h["x-proxycontext-signatureerr"] !== reply.contextError)
      return "context error is " + JSON.stringify(h["x-proxycontext-signatureerr"]);
    if (h["x-proxycontext-signature"] !== "") return "a context signature after a failure";
    return null;
  }
  if (h["x-proxycontext-signaturecode"] !== "200") return "no context signature";
  const domain = { name: "sigproxy", version: "1", ...reply.domain };
  const value = {
    method: reply.method,
    path: reply.path,
    status: reply.status,
    bodyHash: "0x" + h["x-proxybodyhash"],
    signedAt: BigInt(h["x-proxycontext-signedat"]),
    nonce: reply.nonce === null ? ZeroHash : keccak256(toUtf8Bytes(reply.nonce)),
  };
  const signer = verifyTypedData(domain, types, value, "0x" + h["x-proxycontext-signature"]);
  if (signer !== expected) return "context signed by " + signer;
  return null;
}

const { address, replies } = JSON.parse(readFileSync(process.argv[2], "utf8"));
let failed = false;
for (const reply of replies) {
  let why;
  try {
    why = check(getAddress(address), reply);
  } catch (e) {
    why = String(e.message ?? e);
  }
  console.log(why === null ? `ok ${reply.name}` : `FAIL ${reply.name}: ${why}`);
  failed ||= why !== null;
}
process.exit(failed ? 1 : 0);
