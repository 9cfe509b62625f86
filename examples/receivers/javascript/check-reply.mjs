// node check-reply.mjs URL ADDRESS [--method M] [--path P] [--nonce TEXT] [--max-age S] [--body-only]
//
// Fetches URL through the proxy with a fresh nonce (or the one given) and checks the reply:
// its body signed by ADDRESS and, unless --body-only, signed as the answer to this very
// request (method, path, nonce) within --max-age seconds (default 60). Prints "ok ADDRESS" and
// exits 0, or says what did not hold and exits 1. The domain comes from the same
// SIGPROXY_CONTEXT_CHAIN_ID and SIGPROXY_CONTEXT_VERIFYING_CONTRACT as the proxy's.
import { parseArgs } from "node:util";
import { hexlify, randomBytes } from "ethers";
import { ReplyRefused, checkReply } from "./sigproxy-receiver.mjs";

const { values: options, positionals: [url, address] } = parseArgs({
  allowPositionals: true,
  options: {
    method: { type: "string", default: "GET" }, path: { type: "string" },
    nonce: { type: "string" }, "max-age": { type: "string", default: "60" },
    "body-only": { type: "boolean", default: false },
  },
});
if (!url || !address) {
  console.error("usage: node check-reply.mjs URL ADDRESS [--method M] [--path P] [--nonce TEXT] " +
    "[--max-age S] [--body-only]");
  process.exit(2);
}
// A fresh challenge: only a reply made for this very request carries it.
const nonce = options.nonce ?? hexlify(randomBytes(16));
// The signature covers the body as sent; fetch would decompress it first.
const res = await fetch(url, {
  method: options.method,
  headers: { "accept-encoding": "identity", "x-proxycontext-nonce": nonce },
});
const body = new Uint8Array(await res.arrayBuffer());
try {
  const signer = checkReply({
    address, status: res.status, body, headers: res.headers, bodyOnly: options["body-only"],
    maxAge: Number(options["max-age"]),
    // The path the proxy signs: the one it sent the service, without the query.
    request: { method: options.method, path: options.path ?? new URL(url).pathname, nonce },
  });
  console.log("ok", signer);
} catch (e) {
  if (!(e instanceof ReplyRefused)) throw e;
  console.error(e.message);
  process.exit(1);
}
