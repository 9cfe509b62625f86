"""What every part of the benchmark shares: the bodies, their paths, the test key and the
limits a helper process must stay below."""

# Bodies that differ on every request: the targets on throughput, latency and scaling use these.
BODIES = [("1k", 1 << 10), ("64k", 64 << 10), ("1m", 1 << 20)]
# One body that never changes: what the signature cache is for.
FIXED_BODY = ("1k-fixed", 1 << 10)
# The 1 KiB bodies that differ again, through a sigproxy started with the context signature on
# (CONTEXT_ENVIRONMENT): one more signature a reply. A build without that feature ignores the
# setting and runs the row like 1k.
CONTEXT_BODY = ("1k-context", 1 << 10)
CONTEXT_ENVIRONMENT = {"SIGPROXY_CONTEXT_SIGNATURE": "on"}
# The 1 KiB bodies that differ again, through a sigproxy started with the transparency log on, its
# directory beside the bench's files (benchkit/transparency_row.py): an entry made durable, by
# group commit, before each reply.
LOG_BODY = ("1k-log", 1 << 10)
ROWS = BODIES + [FIXED_BODY, CONTEXT_BODY, LOG_BODY]
SIZES = dict(ROWS)
PATHS = {"1k": "/1k", "64k": "/64k", "1m": "/1m", "1k-fixed": "/fixed/1k", "1k-context": "/1k",
         "1k-log": "/1k"}
ROW_TITLES = {"1k": "1 KiB", "64k": "64 KiB", "1m": "1 MiB", "1k-fixed": "1 KiB fixed",
              "1k-context": "1 KiB context", "1k-log": "1 KiB log"}
# The rows the signing nginx+Lua peer runs in beside the two proxies; its name in the results.
LUA_PEER_ROWS = ("1k", "64k", "1k-fixed")
LUA_PEER = "nginx+lua"
SCALING_CORES = [1, 2, 4, 8]
KECCAK_BENCH = {"1k": "BM_SignedMessageHash/1024", "64k": "BM_SignedMessageHash/65536",
                "1m": "BM_SignedMessageHash/1048576", "1k-context": "BM_SignedMessageHash/1024"}
SIGN_BENCH = "BM_SignHash"

# The benchmark signs with a test key; its settings are not a secret of any deployment.
KEY_ENVIRONMENT = {
    "key": "0123456789abcdef0123456789abcdef",
    "CipherPrivateKey": "4c8cb9161e836806581b0ab03176704435da3328a476cd9aeb392c1a1b5c47a3"
                        "ff42903023326e69de1cb0b929a861636795753b648dbf3df9a0f43984ceb16b",
}
# The key text those settings hold (tests/data/key-settings.json): the nginx+Lua peer signs with
# it, so both signers' replies recover to the same address.
KEY_TEXT = "11" * 32

# Upstream and load generator must stay below this share of their cores for a point to count.
HELPER_USE_LIMIT = 0.9
# What a core split plans for, leaving room below the limit for the host's noise.
HELPER_USE_PLANNED = 0.75


def fail(text):
    raise SystemExit(f"bench: {text}")


def format_us(value):
    return f"{value / 1000:.2f}ms" if value >= 1000 else f"{value:.0f}us"
