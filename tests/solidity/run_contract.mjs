// node run_contract.mjs Contract.sol reply.json: compiles the contract with solc, places it at
// the reply's verifying contract address on an in-process EVM (chain id 1) and asks its
// replySigner who signed the reply; then asks again for the same reply with another path.
// Prints "signer 0x..." and "other path 0x...".
import { readFileSync } from "node:fs";
import solc from "solc";
import { createEVM } from "@ethereumjs/evm";
import { Address, bytesToHex, hexToBytes } from "@ethereumjs/util";
import { Interface } from "ethers";

const [sourceFile, replyFile] = process.argv.slice(2);
const input = {
  language: "Solidity",
  sources: { "reply.sol": { content: readFileSync(sourceFile, "utf8") } },
  settings: { outputSelection: { "*": { "*": ["abi", "evm.deployedBytecode.object"] } } },
};
const output = JSON.parse(solc.compile(JSON.stringify(input)));
const errors = (output.errors ?? []).filter((e) => e.severity === "error");
if (errors.length > 0) {
  for (const e of errors) console.error(e.formattedMessage);
  process.exit(2);
}
const [name] = Object.keys(output.contracts["reply.sol"]);
const compiled = output.contracts["reply.sol"][name];
const contract = new Interface(compiled.abi);

const reply = JSON.parse(readFileSync(replyFile, "utf8"));
const evm = await createEVM();
if (evm.common.chainId() !== 1n) throw new Error("the EVM's chain id is not 1");
const at = new Address(hexToBytes(reply.contract));
await evm.stateManager.putCode(at, hexToBytes("0x" + compiled.evm.deployedBytecode.object));

async function signer(path) {
  const data = contract.encodeFunctionData("replySigner", [
    reply.method, path, reply.status, "0x" + reply.body, BigInt(reply.signedAt), reply.nonce,
    "0x" + reply.signature,
  ]);
  const result = await evm.runCall({ to: at, data: hexToBytes(data), gasLimit: 1_000_000n });
  if (result.execResult.exceptionError) throw new Error(String(result.execResult.exceptionError.error));
  return contract.decodeFunctionResult("replySigner", bytesToHex(result.execResult.returnValue))[0];
}

console.log("signer", await signer(reply.path));
console.log("other path", await signer(reply.path + "x"));
