// Both SDO decoders on the same 8 bytes. A decoded message other than Raw encodes to bytes that
// decode to the same message, and encoding that message again gives the same bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "canopen/sdo.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  canopen::SdoFrameBytes bytes{};
  std::copy_n(data, std::min<std::size_t>(size, 8), bytes.begin());

  const canopen::SdoRequest request = canopen::decode_request(bytes);
  if (!request.is<canopen::SdoRequest::Raw>()) {
    const auto encoded = canopen::encode_request(request);
    if (!(canopen::decode_request(encoded) == request)) __builtin_trap();
    if (canopen::encode_request(canopen::decode_request(encoded)) != encoded) __builtin_trap();
  }
  const canopen::SdoResponse response = canopen::decode_response(bytes);
  if (!response.is<canopen::SdoResponse::Raw>()) {
    const auto encoded = canopen::encode_response(response);
    if (!(canopen::decode_response(encoded) == response)) __builtin_trap();
    if (canopen::encode_response(canopen::decode_response(encoded)) != encoded) __builtin_trap();
  }
  (void)canopen::debug_string(request);
  (void)canopen::hex_debug(response);
  return 0;
}
