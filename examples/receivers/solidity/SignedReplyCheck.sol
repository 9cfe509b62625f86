// SPDX-License-Identifier: Apache-2.0
pragma solidity ^0.8.20;

import "./SignedReplies.sol";

// A contract that takes a reply relayed by sigproxy as its caller hands it over. The proxy runs
// with SIGPROXY_CONTEXT_CHAIN_ID set to this chain and SIGPROXY_CONTEXT_VERIFYING_CONTRACT to
// this contract's address, so a reply signed for another chain or contract recovers another
// address. A contract that acts on replies compares the signer with the one it trusts and
// `block.timestamp - signedAt` with its window.
contract SignedReplyCheck {
    function bodySigner(bytes calldata body, bytes calldata signature)
        external pure returns (address)
    {
        return SignedReplies.signer(SignedReplies.bodyHash(body), signature);
    }

    function replySigner(SignedReplies.Reply calldata reply, bytes calldata signature)
        external view returns (address)
    {
        bytes32 domain = SignedReplies.domainSeparator(block.chainid, address(this));
        return SignedReplies.signer(SignedReplies.digest(reply, domain), signature);
    }
}
