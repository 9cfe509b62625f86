-- The signer a user could assemble from Debian's packages: nginx's Lua module relays each request
-- through a subrequest to a keep-alive proxy_pass upstream, hashes the body in EIP-191 form with
-- Keccak-256, signs the hash with libsecp256k1 through LuaJIT's FFI, adds the four
-- X-Proxybodyhash* headers and logs the same three lines sigproxy logs.
--
-- Debian ships no C Keccak-256, so nettle's SHA-3 code absorbs the bytes (the sponge is the same)
-- and the last block gets Keccak's own padding, 0x01 ... 0x80, before the final permutation.
local ffi = require("ffi")
local bit = require("bit")

ffi.cdef[[
struct sha3_state { uint64_t a[25]; };
struct sha3_256_ctx { struct sha3_state state; unsigned index; uint8_t block[136]; };
void nettle_sha3_256_init(struct sha3_256_ctx *ctx);
void nettle_sha3_256_update(struct sha3_256_ctx *ctx, size_t length, const uint8_t *data);
void nettle_sha3_permute(struct sha3_state *state);

typedef struct secp256k1_context_struct secp256k1_context;
typedef struct { unsigned char data[65]; } secp256k1_ecdsa_recoverable_signature;
secp256k1_context *secp256k1_context_create(unsigned int flags);
int secp256k1_ec_seckey_verify(const secp256k1_context *ctx, const unsigned char *seckey);
int secp256k1_ecdsa_sign_recoverable(const secp256k1_context *ctx,
    secp256k1_ecdsa_recoverable_signature *sig, const unsigned char *msghash32,
    const unsigned char *seckey, void *noncefp, const void *ndata);
int secp256k1_ecdsa_recoverable_signature_serialize_compact(const secp256k1_context *ctx,
    unsigned char *output64, int *recid, const secp256k1_ecdsa_recoverable_signature *sig);

int open(const char *path, int flags, int mode);
long write(int fd, const void *buf, size_t count);
]]

local nettle = ffi.load("nettle")
local secp256k1 = ffi.load("secp256k1")

local RATE = 136
local CONTEXT_SIGN = 0x201
local O_WRONLY, O_CREAT, O_APPEND = 1, 64, 1024

local peer = {}

local context, seckey, log_fd
local sponge = ffi.new("struct sha3_256_ctx")
local lanes = ffi.cast("uint64_t *", sponge.block)
local signature = ffi.new("secp256k1_ecdsa_recoverable_signature")
local compact = ffi.new("unsigned char[65]")
local recid = ffi.new("int[1]")
local hex_out = ffi.new("char[130]")
local hex_digits = "0123456789abcdef"
local hex_pairs = ffi.new("char[512]")
for i = 0, 255 do
  hex_pairs[2 * i] = hex_digits:byte(bit.rshift(i, 4) + 1)
  hex_pairs[2 * i + 1] = hex_digits:byte(bit.band(i, 15) + 1)
end

local function hex(bytes, count)
  for i = 0, count - 1 do
    local pair = 2 * bytes[i]
    hex_out[2 * i] = hex_pairs[pair]
    hex_out[2 * i + 1] = hex_pairs[pair + 1]
  end
  return ffi.string(hex_out, 2 * count)
end

-- keccak256("\x19Ethereum Signed Message:\n" .. #body .. body), in the sponge's state.
local function signed_message_hash(body)
  local prefix = "\25Ethereum Signed Message:\n" .. #body
  nettle.nettle_sha3_256_init(sponge)
  nettle.nettle_sha3_256_update(sponge, #prefix, prefix)
  nettle.nettle_sha3_256_update(sponge, #body, body)
  local index = sponge.index
  ffi.fill(sponge.block + index, RATE - index)
  sponge.block[index] = 0x01
  sponge.block[RATE - 1] = bit.bor(sponge.block[RATE - 1], 0x80)
  local state = sponge.state.a
  for i = 0, RATE / 8 - 1 do
    state[i] = bit.bxor(state[i], lanes[i])
  end
  nettle.nettle_sha3_permute(sponge.state)
  return ffi.cast("const unsigned char *", state)
end

function peer.start(log_path, key_hex)
  context = secp256k1.secp256k1_context_create(CONTEXT_SIGN)
  seckey = ffi.new("unsigned char[32]")
  for i = 0, 31 do
    seckey[i] = tonumber(key_hex:sub(2 * i + 1, 2 * i + 2), 16)
  end
  assert(secp256k1.secp256k1_ec_seckey_verify(context, seckey) == 1, "not a secp256k1 key")
  log_fd = ffi.C.open(log_path, bit.bor(O_WRONLY, O_CREAT, O_APPEND), 420)
  assert(log_fd >= 0, "cannot open " .. log_path)
end

-- Headers of the upstream's reply that the relay sets itself or that belong to one hop.
local own = {["content-length"] = true, ["connection"] = true, ["keep-alive"] = true,
             ["transfer-encoding"] = true, ["date"] = true, ["server"] = true}

function peer.relay(origin_prefix)
  local uri = ngx.var.uri
  local reply = ngx.location.capture(origin_prefix .. uri)
  if reply.truncated then
    ngx.status = 500
    ngx.print("the upstream failed")
    return
  end
  local body = reply.body
  local digest = signed_message_hash(body)
  local hash_hex = hex(digest, 32)
  -- One write a request, its lines whole: those of concurrent requests never mix.
  local lines = "path " .. uri .. "\n" .. hash_hex .. "\nc.Response().Body(): " .. body .. "\n"
  ffi.C.write(log_fd, lines, #lines)

  ngx.status = reply.status
  for name, value in pairs(reply.header) do
    if not own[name:lower()] then ngx.header[name] = value end
  end
  local headers = ngx.header
  if secp256k1.secp256k1_ecdsa_sign_recoverable(context, signature, digest, seckey, nil,
                                                nil) == 1 then
    secp256k1.secp256k1_ecdsa_recoverable_signature_serialize_compact(context, compact, recid,
                                                                       signature)
    compact[64] = recid[0]
    headers["X-Proxybodyhash-Signaturecode"] = "200"
    headers["X-Proxybodyhash"] = hash_hex
    headers["X-Proxybodyhash-Signature"] = hex(compact, 65)
  else
    headers["X-Proxybodyhash-Signaturecode"] = "500"
    headers["X-Proxybodyhash-Signatureerr"] = "signing failed"
    headers["X-Proxybodyhash"] = hash_hex
    headers["X-Proxybodyhash-Signature"] = ""
  end
  headers["Content-Length"] = #body
  ngx.print(body)
end

return peer
