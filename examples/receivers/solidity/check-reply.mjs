// node check-reply.mjs URL ADDRESS [--method M] [--path P] [--nonce TEXT] [--max-age S]
//
// Compiles SignedReplyCheck.sol (with the SignedReplies library) with solc, places it on an
// in-process EVM (chain id 1) at the address in SIGPROXY_CONTEXT_VERIFYING_CONTRACT, fetches
// URL through a proxy run with SIGPROXY_CONTEXT_CHAIN_ID=1 and that same address, and has the
// contract recover who signed the body and who signed the reply as the answer to this request.
// Prints "ok ADDRESS" and exits 0, or says what did not hold and exits 1.
import { readFileSync } from "node:fs";
import { parseArgs } from "node:util";
import solc from "solc";
import { createEVM } from "@ethereumjs/evm";
import { Address, bytesToHex, hexToBytes } from "@ethereumjs/util";
import { Interface, getAddress, hexlify, keccak256, randomBytes, toUtf8Bytes } from "ethers";

const { values: options, positionals: [url, address] } = parseArgs({
  allowPositionals: true,
  options: {
    method: { type: "string", default: "GET" }, path: { type: "string" },
    nonce: { type: "string" }, "max-age": { type: "string", default: "60" },
  },
});
const contractAddress = process.env.SIGPROXY_CONTEXT_VERIFYING_CONTRACT;
if (!url || !address || !contractAddress || (process.env.SIGPROXY_CONTEXT_CHAIN_ID ?? "1") !== "1") {
  console.error("usage: SIGPROXY_CONTEXT_CHAIN_ID=1 SIGPROXY_CONTEXT_VERIFYING_CONTRACT=0x... " +
    "node check-reply.mjs URL ADDRESS [--method M] [--path P] [--nonce TEXT] [--max-age S]");
  process.exit(2);
}

const sources = {};
for (const name of ["SignedReplies.sol", "SignedReplyCheck.sol"])
  sources[name] = { content: readFileSync(new URL(name, import.meta.url), "utf8") };
const output = JSON.parse(solc.compile(JSON.stringify({
  language: "Solidity", sources,
  settings: { outputSelection: { "*": { "*": ["abi", "evm.deployedBytecode.object"] } } },
})));
const errors = (output.errors ?? []).filter((e) => e.severity === "error");
if (errors.length > 0) {
  for (const e of errors) console.error(e.formattedMessage);
  process.exit(2);
}
const compiled = output.contracts["SignedReplyCheck.sol"].SignedReplyCheck;
const contract = new Interface(compiled.abi);
const evm = await createEVM();
if (evm.common.chainId() !== 1n) throw new Error("the EVM's chain id is not 1");
const at = new Address(hexToBytes(getAddress(contractAddress)));
await evm.stateManager.putCode(at, hexToBytes("0x" + compiled.evm.deployedBytecode.object));

async function call(name, args) {
  const data = contract.encodeFunctionData(name, args);
  const result = await evm.runCall({ to: at, data: hexToBytes(data), gasLimit: 10_000_000n });
  if (result.execResult.exceptionError) throw new Error(String(result.execResult.exceptionError.error));
  return contract.decodeFunctionResult(name, bytesToHex(result.execResult.returnValue))[0];
}

// A fresh challenge: only a reply made for this very request carries it.
const nonce = options.nonce ?? hexlify(randomBytes(16));
const res = await fetch(url, {
  method: options.method,
  headers: { "accept-encoding": "identity", "x-proxycontext-nonce": nonce },
});
const body = new Uint8Array(await res.arrayBuffer());
const h = res.headers;
const expected = getAddress(address);
function refuse(why) {
  console.error(why);
  process.exit(1);
}
if (h.get("x-proxybodyhash-signaturecode") !== "200") refuse("body not signed");
const bodyBy = await call("bodySigner", [body, "0x" + h.get("x-proxybodyhash-signature")]);
if (bodyBy !== expected) refuse("body signed by " + bodyBy);
if (h.get("x-proxycontext-signaturecode") !== "200") refuse("no context signature");
// The time exactly as the proxy writes it (BigInt would also take "0x…" or blanks, and fetch
// joins two headers of the name with ", "): the contract is handed the uint64 it was signed with.
const signedAtText = h.get("x-proxycontext-signedat") ?? "";
if (!/^(0|[1-9][0-9]*)$/.test(signedAtText) || BigInt(signedAtText) > 2n ** 64n - 1n)
  refuse(`malformed X-Proxycontext-Signedat: "${signedAtText}"`);
const reply = {
  method: options.method,
  // The path the proxy signs: the one it sent the service, without the query.
  path: options.path ?? new URL(url).pathname,
  status: res.status, body,
  signedAt: BigInt(signedAtText),
  nonce: keccak256(toUtf8Bytes(nonce)),
};
const replyBy = await call("replySigner", [reply, "0x" + h.get("x-proxycontext-signature")]);
if (replyBy !== expected)
  refuse(`not signed for ${reply.method} ${reply.path} with this nonce for this contract: recovers ${replyBy}`);
const age = Math.floor(Date.now() / 1000) - Number(reply.signedAt);
if (age > Number(options["max-age"]) || age < -5) refuse(`signed ${age} s ago, outside -5..${options["max-age"]} s`);
console.log("ok", expected);
