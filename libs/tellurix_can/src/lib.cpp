// The device object: the text lines and the record framing.

#include "common/bytes.hpp"
#include "logging/log.hpp"
#include "tellurix_can/device.hpp"

namespace tellurix_can {

void TellurixEvents::on_text(const std::string& text) { LOG_INFO(TellurixFamily::targets.lib, "TelluRix|{}", text); }

// Four fixed bytes come first, then the number of words, then the words, all little-endian.
Bytes TellurixFamily::record_payload(std::span<const std::uint32_t> values) {
  Bytes payload{0x01, 0x00, 0x01, 0x00};
  const auto append = [&](std::uint32_t word) {
    for (const auto b : common::to_le_bytes(word)) payload.push_back(b);
  };
  // The count is in words, not bytes: 16 values give a count of 16 and a 72-byte payload.
  append(static_cast<std::uint32_t>(values.size()));
  for (const auto word : values) append(word);
  return payload;
}

}  // namespace tellurix_can
