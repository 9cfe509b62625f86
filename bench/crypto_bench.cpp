// The per-reply signing cost: the signed-message hash of a body and the signature of that hash.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "signing/keccak.hpp"
#include "signing/signing_key.hpp"

namespace {

using namespace sigproxy;

// Printable bytes, like the bodies the relay benchmark serves.
std::string makeBody(std::size_t size) {
  std::string body(size, ' ');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 26);
  return body;
}

const signing::SigningKey& benchKey() {
  // A fixed, throwaway scalar: the cost of signing does not depend on which key signs.
  static const signing::SigningKey key = [] {
    auto parsed = signing::parseSigningKey(std::string(64, '1'));
    if (!parsed) {
      std::fprintf(stderr, "crypto_bench: %s\n", parsed.error().c_str());
      std::exit(1);
    }
    return std::move(*parsed);
  }();
  return key;
}

void BM_SignedMessageHash(benchmark::State& state) {
  const std::string body = makeBody(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    signing::Hash32 hash = signing::signedMessageHash(body);
    benchmark::DoNotOptimize(hash);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SignedMessageHash)
    ->Arg(1 << 10)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMicrosecond);

void BM_SignHash(benchmark::State& state) {
  const signing::SigningKey& key = benchKey();
  // Different hashes, so nothing the signer might cache between calls is reused.
  signing::Hash32 hash = signing::signedMessageHash("seed");
  for (auto _ : state) {
    auto signature = signing::signHash(hash, key);
    if (!signature) {
      state.SkipWithError(signature.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(*signature);
    hash[0] = static_cast<std::uint8_t>(hash[0] + 1);
  }
}
BENCHMARK(BM_SignHash)->Unit(benchmark::kMicrosecond);

}  // namespace

// The libraries measured, in the output's context (JSON "context"), for the bench's crypto lines.
int main(int argc, char** argv) {
  benchmark::AddCustomContext("hash_library", signing::keccakLibrary());
  benchmark::AddCustomContext("signature_library", std::string(signing::secp256k1Library()));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
