// SPDX-License-Identifier: Apache-2.0
pragma solidity ^0.8.20;

// Who signed a reply relayed by sigproxy, recomputed from the reply itself: the body signature
// (X-Proxybodyhash-Signature over the EIP-191 hash of the body) and the context signature
// (X-Proxycontext-Signature over the EIP-712 SignedReply in the proxy's domain).
library SignedReplies {
    bytes32 private constant DOMAIN_TYPE = keccak256(
        "EIP712Domain(string name,string version,uint256 chainId,address verifyingContract)");
    bytes32 private constant SIGNED_REPLY_TYPE = keccak256(
        "SignedReply(string method,string path,uint16 status,bytes32 bodyHash,uint64 signedAt,"
        "bytes32 nonce)");
    // The largest s of a low-s signature: (n - 1) / 2 for the order n of secp256k1.
    uint256 private constant MAX_LOW_S =
        0x7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF5D576E7357A4501DDFE92F46681B20A0;

    struct Reply {
        string method;
        string path;
        uint16 status;
        bytes body;
        uint64 signedAt; // X-Proxycontext-Signedat
        bytes32 nonce; // keccak256 of the X-Proxycontext-Nonce sent, or zero when none was
    }

    // X-Proxybodyhash: keccak256 of "\x19Ethereum Signed Message:\n", the length in decimal,
    // the body.
    function bodyHash(bytes memory body) internal pure returns (bytes32) {
        return keccak256(
            abi.encodePacked("\x19Ethereum Signed Message:\n", decimal(body.length), body));
    }

    // The domain of a proxy run with SIGPROXY_CONTEXT_CHAIN_ID and
    // SIGPROXY_CONTEXT_VERIFYING_CONTRACT set to these.
    function domainSeparator(uint256 chainId, address verifyingContract)
        internal pure returns (bytes32)
    {
        return keccak256(abi.encode(
            DOMAIN_TYPE, keccak256("sigproxy"), keccak256("1"), chainId, verifyingContract));
    }

    function digest(Reply memory reply, bytes32 domain) internal pure returns (bytes32) {
        bytes32 signed = keccak256(abi.encode(
            SIGNED_REPLY_TYPE, keccak256(bytes(reply.method)), keccak256(bytes(reply.path)),
            reply.status, bodyHash(reply.body), reply.signedAt, reply.nonce));
        return keccak256(abi.encodePacked("\x19\x01", domain, signed));
    }

    // The signer of `signature` (r, s, v; v the raw recovery id 0 or 1 the proxy sends, or 27
    // or 28) over `hash`, or address(0) for a malformed signature.
    function signer(bytes32 hash, bytes memory signature) internal pure returns (address) {
        if (signature.length != 65) return address(0);
        bytes32 r;
        bytes32 s;
        uint8 v;
        assembly {
            r := mload(add(signature, 32))
            s := mload(add(signature, 64))
            v := byte(0, mload(add(signature, 96)))
        }
        if (v < 2) v += 27;
        if (uint256(s) > MAX_LOW_S || (v != 27 && v != 28)) return address(0);
        return ecrecover(hash, v, r, s);
    }

    function decimal(uint256 value) private pure returns (bytes memory digits) {
        if (value == 0) return "0";
        for (; value != 0; value /= 10)
            digits = abi.encodePacked(bytes1(uint8(48 + (value % 10))), digits);
    }
}
