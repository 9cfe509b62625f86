// Chunked bodies under different limits: any cut of the input decodes to the same bytes, status,
// error text and trailers as the whole.

#include <cstddef>
#include <cstdint>

#include "chunked_run.hpp"
#include "fuzz_check.hpp"
#include "http/chunked.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sigproxy;
  if (size == 0) return 0;
  // The first byte picks the limits and the side, so small limits get hit as often as framing.
  const std::uint8_t config = data[0];
  constexpr std::size_t kBodyLimits[] = {0, 1, 16, 1000};
  constexpr std::size_t kTrailerLimits[] = {http::kHeadLimit, 0, 8, 64};
  const std::size_t maxBody = kBodyLimits[config & 3];
  const std::size_t maxTrailer = kTrailerLimits[(config >> 2) & 3];
  const auto side = (config & 16) != 0 ? http::ChunkedDecoder::Side::response
                                       : http::ChunkedDecoder::Side::request;

  const auto outcome = fuzz::checkChunkedSplits(fuzz::asText(data + 1, size - 1), [&] {
    return http::ChunkedDecoder(maxBody, maxTrailer, side);
  });
  if (maxBody != 0) fuzz::require(outcome.body.size() <= maxBody, "chunked: body past its limit");
  return 0;
}
