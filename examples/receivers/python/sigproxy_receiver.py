#!/usr/bin/env python3
"""Checking a reply relayed by sigproxy with Debian's own packages: Keccak-256 from
python3-pycryptodome, public-key recovery from python3-ecdsa; the address, the EIP-191 and the
EIP-712 hashing are done here.

    python3 sigproxy_receiver.py URL ADDRESS [--method M] [--path P] [--nonce TEXT]
                                 [--max-age S] [--body-only]

fetches URL with a fresh nonce (or the one given) and checks that the body was signed by ADDRESS
and, unless --body-only, that the reply was signed as the answer to this very request (method,
path, nonce) within --max-age seconds (default 60). Prints "ok ADDRESS" and exits 0, or says
what did not hold and exits 1. The domain comes from the same SIGPROXY_CONTEXT_CHAIN_ID and
SIGPROXY_CONTEXT_VERIFYING_CONTRACT as the proxy's.
"""

import argparse
import os
import re
import secrets
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

from Cryptodome.Hash import keccak
from ecdsa import SECP256k1, VerifyingKey
from ecdsa.util import sigdecode_string

# The largest s of a low-s signature, which is all the proxy makes: (n - 1) / 2.
MAX_LOW_S = (SECP256k1.order - 1) // 2

DOMAIN_TYPE = "EIP712Domain(string name,string version{chain}{contract})"
SIGNED_REPLY_TYPE = (b"SignedReply(string method,string path,uint16 status,bytes32 bodyHash,"
                     b"uint64 signedAt,bytes32 nonce)")


class ReplyRefused(Exception):
    """The reply does not hold what was asked of it; the message says what."""


def keccak256(data):
    return keccak.new(digest_bits=256, data=data).digest()


def body_digest(body):
    """X-Proxybodyhash: keccak256 of "\\x19Ethereum Signed Message:\\n", the length, the body."""
    return keccak256(b"\x19Ethereum Signed Message:\n" + str(len(body)).encode() + body)


def checksummed(address):
    """EIP-55: the hex digits of the 20 address bytes, upper case where the hash of the lower-case
    text has a nibble of 8 or more."""
    text = address.hex()
    nibbles = keccak256(text.encode()).hex()
    return "0x" + "".join(c.upper() if int(n, 16) >= 8 else c for c, n in zip(text, nibbles))


def recover_address(digest, signature):
    """The address whose key made `signature` (r, s, v: 65 bytes, v the raw recovery id 0 or 1, or
    27 or 28) over the 32-byte `digest`."""
    if len(signature) != 65:
        raise ReplyRefused(f"a signature of {len(signature)} bytes, not 65")
    v = signature[64] - 27 if signature[64] >= 27 else signature[64]
    if v not in (0, 1) or int.from_bytes(signature[32:64], "big") > MAX_LOW_S:
        raise ReplyRefused("a malformed signature")
    # ecdsa gives the key of the point R with even y first, then odd: the recovery id's bit.
    keys = VerifyingKey.from_public_key_recovery_with_digest(
        signature[:64], digest, SECP256k1, sigdecode=sigdecode_string)
    public = keys[v].to_string()  # x and y, 32 bytes each
    return checksummed(keccak256(public)[12:])


def domain_separator(chain_id=None, verifying_contract=None):
    """The EIP-712 domain: name "sigproxy", version "1", chainId and verifyingContract when set."""
    kind = DOMAIN_TYPE.format(chain=",uint256 chainId" if chain_id is not None else "",
                              contract=",address verifyingContract" if verifying_contract else "")
    encoded = keccak256(kind.encode()) + keccak256(b"sigproxy") + keccak256(b"1")
    if chain_id is not None:
        encoded += int(chain_id).to_bytes(32, "big")
    if verifying_contract:
        encoded += bytes(12) + bytes.fromhex(verifying_contract.removeprefix("0x"))
    return keccak256(encoded)


def context_digest(domain, method, path, status, body_hash, signed_at, nonce):
    """The EIP-712 digest of one SignedReply; `nonce` is the X-Proxycontext-Nonce text the caller
    sent, or None for none."""
    nonce_hash = bytes(32) if nonce is None else keccak256(nonce.encode())
    struct = keccak256(keccak256(SIGNED_REPLY_TYPE) + keccak256(method.encode()) + keccak256(path.encode())
                       + status.to_bytes(32, "big") + body_hash + signed_at.to_bytes(32, "big")
                       + nonce_hash)
    return keccak256(b"\x19\x01" + domain + struct)


def domain_from_environment(env=os.environ):
    chain_id = env.get("SIGPROXY_CONTEXT_CHAIN_ID") or None
    return domain_separator(int(chain_id) if chain_id else None,
                            env.get("SIGPROXY_CONTEXT_VERIFYING_CONTRACT") or None)


def header(headers, name):
    value = headers.get(name)
    if value is None:
        raise ReplyRefused(f"no {name} header")
    return value


def signed_at_of(headers):
    """The signing time exactly as the proxy writes it: one header, decimal digits without sign,
    blank or leading zero, at most 2^64 - 1 (int() would also take blanks, "+" and "_")."""
    values = headers.get_all("X-Proxycontext-Signedat") if hasattr(headers, "get_all") else None
    if values is not None and len(values) > 1:
        raise ReplyRefused("the reply has more than one X-Proxycontext-Signedat header")
    text = header(headers, "X-Proxycontext-Signedat")
    if not re.fullmatch(r"0|[1-9][0-9]*", text, re.ASCII) or int(text) > 2**64 - 1:
        raise ReplyRefused(f'malformed X-Proxycontext-Signedat: "{text}"')
    return int(text)


def check_reply(address, method, path, nonce, status, headers, body, body_only=False,
                max_age=60, skew=5, domain=None, now=None):
    """Checks one reply (`headers` a mapping whose get() ignores case, as http.client's does)
    against the signer `address` and the request it must answer. Returns the signer's address or
    raises ReplyRefused."""
    expected = checksummed(bytes.fromhex(address.removeprefix("0x")))
    if header(headers, "X-Proxybodyhash-Signaturecode") != "200":
        raise ReplyRefused("body not signed: " + str(headers.get("X-Proxybodyhash-Signatureerr")))
    digest = body_digest(body)
    if digest.hex() != header(headers, "X-Proxybodyhash"):
        raise ReplyRefused("body hash mismatch: the body is not the one signed")
    body_by = recover_address(digest, bytes.fromhex(header(headers, "X-Proxybodyhash-Signature")))
    if body_by != expected:
        raise ReplyRefused("body signed by " + body_by)
    if body_only:
        return expected
    if header(headers, "X-Proxycontext-Signaturecode") != "200":
        raise ReplyRefused("no context signature: " + str(headers.get("X-Proxycontext-Signatureerr")))
    signed_at = signed_at_of(headers)
    context = context_digest(domain if domain is not None else domain_from_environment(), method,
                             path, status, digest, signed_at, nonce)
    context_by = recover_address(context, bytes.fromhex(header(headers, "X-Proxycontext-Signature")))
    if context_by != expected:
        raise ReplyRefused(f"not signed for {method} {path} with this nonce in this domain: "
                           f"recovers {context_by}")
    age = int(time.time() if now is None else now) - signed_at
    if age > max_age or age < -skew:
        raise ReplyRefused(f"signed {age} s ago, outside -{skew}..{max_age} s")
    return expected


def main():
    parser = argparse.ArgumentParser(description="Checks a reply relayed by sigproxy.")
    parser.add_argument("url")
    parser.add_argument("address")
    parser.add_argument("--method", default="GET")
    parser.add_argument("--path", help="the path the reply must answer (default: the URL's)")
    parser.add_argument("--nonce", help="the X-Proxycontext-Nonce to send (default: a fresh one)")
    parser.add_argument("--max-age", type=int, default=60)
    parser.add_argument("--body-only", action="store_true")
    args = parser.parse_args()
    # A fresh challenge: only a reply made for this very request carries it.
    nonce = args.nonce if args.nonce is not None else "0x" + secrets.token_hex(16)
    request = urllib.request.Request(args.url, method=args.method, headers={
        "Accept-Encoding": "identity", "X-Proxycontext-Nonce": nonce})
    try:
        with urllib.request.urlopen(request, timeout=30) as reply:
            status, headers, body = reply.status, reply.headers, reply.read()
    except urllib.error.HTTPError as reply:  # a 4xx or 5xx is still a signed reply
        status, headers, body = reply.code, reply.headers, reply.read()
    # The path the proxy signs: the one it sent the service, without the query.
    path = args.path if args.path is not None else (urllib.parse.urlsplit(args.url).path or "/")
    try:
        print("ok", check_reply(args.address, args.method, path, nonce, status, headers, body,
                                body_only=args.body_only, max_age=args.max_age))
    except ReplyRefused as refused:
        print(refused, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
