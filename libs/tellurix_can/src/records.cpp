/*
 * Decodes the input voltage word and the status PDO, and renders cached values as JSON. An
 * unavailable voltage is held as an empty optional and becomes text only in the JSON. The group
 * and record forms are left to the shared device code, driven by the family's tables.
 */
#include "tellurix_can/records.hpp"

#include "common/bytes.hpp"
#include "tellurix_can/device.hpp"

namespace tellurix_can {

void decode_word(InputVoltage& out, std::uint32_t word) noexcept {
  // The marker has the bit pattern of the lowest 32-bit integer, so that one value can never
  // appear as a voltage.
  if (word == InputVoltage::not_available)
    out.value.reset();
  else
    out.value = static_cast<std::int32_t>(word);
}

Json json_value(const InputVoltage& vin) {
  if (vin.value) return *vin.value;
  return "NotAvailable";
}

std::optional<PdoStatus> decode_status(std::span<const std::uint8_t> bytes) noexcept {
  // The reads below dereference their results unchecked; this exact length covers the last one,
  // bytes 6 and 7.
  if (bytes.size() != 8) return std::nullopt;
  PdoStatus status;
  // Bits 5 to 7 are dropped: 0x25 sets flags 0 and 2 only.
  for (unsigned bit = 0; bit < status.flags.size(); ++bit) status.flags[bit] = (bytes[0] & (1U << bit)) != 0;
  status.state = DeviceState::from_word(bytes[1]);
  status.word1 = *common::read_le<std::uint16_t>(bytes, 2);
  status.word2 = *common::read_le<std::uint16_t>(bytes, 4);
  status.word3 = *common::read_le<std::int16_t>(bytes, 6);
  return status;
}

Json json_value(const PdoStatus& status) {
  Json out = Json::object();
  out["flags"] = Json::array();
  for (const bool flag : status.flags) out["flags"].push_back(flag);
  out["state"] = device_common::json_value(status.state);
  out["word1"] = status.word1;
  out["word2"] = status.word2;
  out["word3"] = status.word3;
  return out;
}

Json measures_json(const Measures& meas, const Control& control, const Additional& additional,
                   const Inmediate& inmediate, const Raw& adc) {
  return device_common::standard_measures_json(TellurixFamily::groups, meas, control, additional, inmediate, adc, "adc");
}

Json records_json(const ConfigRecord& config, const FactoryRecord& factory) {
  return device_common::standard_records_json(TellurixFamily::records, config, factory);
}

}  // namespace tellurix_can
