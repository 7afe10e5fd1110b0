#pragma once

// The device's identity text (0xB003:00), read by the polling thread's first pass and by the
// firmware update alike.

#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "canopen_client/convert.hpp"
#include "canopen_client/error.hpp"

namespace tellurix_can {

inline constexpr std::uint16_t identity_index = 0xB003;

// The text of a read of the identity object; none when the device has no identity text (no such
// object, an empty text, or bytes that are not text), otherwise the read's failure.
[[nodiscard]] inline tl::expected<std::optional<std::string>, canopen_client::ClientError> identity_text(
    tl::expected<canopen_client::Bytes, canopen_client::ClientError> read) {
  using canopen_client::ClientError;
  auto text = std::move(read).and_then([](canopen_client::Bytes bytes) {
    return canopen_client::from_sdo_bytes<std::string>(std::move(bytes));
  });
  if (text && !text->empty()) return std::optional(std::move(*text));
  if (text || text.error().is<ClientError::InvalidConversion>()) return std::optional<std::string>{};
  const auto* sdo = text.error().get_if<ClientError::SdoError>();
  if (sdo != nullptr && sdo->reason == canopen::AbortCode::Kind::ObjectNotExists) return std::optional<std::string>{};
  return tl::unexpected(std::move(text.error()));
}

}  // namespace tellurix_can
