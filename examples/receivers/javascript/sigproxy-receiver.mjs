// Checking a reply relayed by sigproxy: who signed its body (X-Proxybodyhash-Signature) and who
// signed it as the answer to one request (X-Proxycontext-Signature). Each check hashes once and
// recovers the signer from that digest: ethers' hashMessage and verifyMessage would each hash the
// body again, by way of a hex string, which costs tens of milliseconds at 64 KiB.
import { TypedDataEncoder, ZeroHash, getAddress, keccak256, recoverAddress, toUtf8Bytes } from "ethers";

const SIGNED_REPLY_TYPES = {
  SignedReply: [
    { name: "method", type: "string" },
    { name: "path", type: "string" },
    { name: "status", type: "uint16" },
    { name: "bodyHash", type: "bytes32" },
    { name: "signedAt", type: "uint64" },
    { name: "nonce", type: "bytes32" },
  ],
};

export class ReplyRefused extends Error {}

// keccak256("\x19Ethereum Signed Message:\n" + the length in decimal + the body), the value of
// X-Proxybodyhash, as 0x-prefixed hex.
export function bodyDigest(body) {
  const prefix = toUtf8Bytes("\x19Ethereum Signed Message:\n" + body.length);
  const message = new Uint8Array(prefix.length + body.length);
  message.set(prefix);
  message.set(body, prefix.length);
  return keccak256(message);
}

// The EIP-712 domain the proxy signs in: name "sigproxy", version "1", and chainId and
// verifyingContract when the proxy has SIGPROXY_CONTEXT_CHAIN_ID and
// SIGPROXY_CONTEXT_VERIFYING_CONTRACT set. Read from the same variables here.
export function domainFrom(env = process.env) {
  const domain = { name: "sigproxy", version: "1" };
  if (env.SIGPROXY_CONTEXT_CHAIN_ID) domain.chainId = BigInt(env.SIGPROXY_CONTEXT_CHAIN_ID);
  if (env.SIGPROXY_CONTEXT_VERIFYING_CONTRACT)
    domain.verifyingContract = getAddress(env.SIGPROXY_CONTEXT_VERIFYING_CONTRACT);
  return domain;
}

// The EIP-712 digest of one SignedReply; `nonce` is the X-Proxycontext-Nonce text the caller
// sent, or null for none.
export function contextDigest(domain, { method, path, status, bodyHash, signedAt, nonce }) {
  return TypedDataEncoder.hash(domain, SIGNED_REPLY_TYPES, {
    method, path, status, bodyHash, signedAt,
    nonce: nonce === null ? ZeroHash : keccak256(toUtf8Bytes(nonce)),
  });
}

function header(headers, name) {
  const value = headers.get(name);
  if (value === null) throw new ReplyRefused(`no ${name} header`);
  return value;
}

// The address that signed the body whose bodyDigest is `bodyHash`; refuses a reply whose
// X-Proxybodyhash is another.
export function bodySigner(bodyHash, headers) {
  if (header(headers, "x-proxybodyhash-signaturecode") !== "200")
    throw new ReplyRefused("body not signed: " + headers.get("x-proxybodyhash-signatureerr"));
  if (bodyHash !== "0x" + header(headers, "x-proxybodyhash"))
    throw new ReplyRefused("body hash mismatch: the body is not the one signed");
  return recoverAddress(bodyHash, "0x" + header(headers, "x-proxybodyhash-signature"));
}

// The signing time exactly as the proxy writes it: decimal digits without sign, blank or leading
// zero, at most 2^64 - 1. BigInt() would also take "0x…" or blanks, and fetch joins two headers
// of the name with ", ": receivers that forgive different things would read different times.
export function signedAtOf(headers) {
  const text = header(headers, "x-proxycontext-signedat");
  if (!/^(0|[1-9][0-9]*)$/.test(text) || BigInt(text) > 2n ** 64n - 1n)
    throw new ReplyRefused(`malformed X-Proxycontext-Signedat: "${text}"`);
  return BigInt(text);
}

// The address that signed the reply as the answer to `request` ({ method, path, nonce }) with
// this status and the body whose bodyDigest is `bodyHash`. Another method, path, status, nonce,
// body or domain gives another address.
export function contextSigner(domain, request, status, bodyHash, headers) {
  if (header(headers, "x-proxycontext-signaturecode") !== "200")
    throw new ReplyRefused("no context signature: " + headers.get("x-proxycontext-signatureerr"));
  const digest = contextDigest(domain, {
    ...request, status, bodyHash,
    signedAt: signedAtOf(headers),
  });
  return recoverAddress(digest, "0x" + header(headers, "x-proxycontext-signature"));
}

// Checks a fetched reply against the signer `address` and the request it must answer; with
// `maxAge` (seconds), also that it was signed that recently (allowing `skew` seconds of clocks
// apart). Returns the signer's address, or throws ReplyRefused saying what did not hold.
export function checkReply({ address, request, status, body, headers, bodyOnly = false,
  maxAge = 60, skew = 5, domain = domainFrom(), now = Date.now() / 1000 }) {
  const expected = getAddress(address);
  // The body is hashed once; both signatures are recovered from digests made from that hash.
  const bodyHash = bodyDigest(body);
  const bodyBy = bodySigner(bodyHash, headers);
  if (bodyBy !== expected) throw new ReplyRefused("body signed by " + bodyBy);
  if (bodyOnly) return expected;
  const contextBy = contextSigner(domain, request, status, bodyHash, headers);
  if (contextBy !== expected)
    throw new ReplyRefused(`not signed for ${request.method} ${request.path} with this nonce ` +
      `in this domain: recovers ${contextBy}`);
  const age = Math.floor(now) - Number(signedAtOf(headers));
  if (age > maxAge || age < -skew)
    throw new ReplyRefused(`signed ${age} s ago, outside -${skew}..${maxAge} s`);
  return expected;
}
