/*
 * Small conversions for tables of 32-bit variables: words to and from bytes and JSON, and
 * addresses to names for messages. They keep no state.
 */
#include "device_common/records.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "logging/log.hpp"

namespace device_common {

std::string_view pin_name(PinState pin) noexcept {
  switch (pin) {
    case PinState::Off: return "Off";
    case PinState::On: return "On";
    case PinState::ForcedOff: return "ForcedOff";
    case PinState::ForcedOn: return "ForcedOn";
  }
  return "Off";
}

Json json_number(float value) {
  if (!std::isfinite(value)) return nullptr;  // JSON has no NaN or infinity
  // The shortest text that reads back as the same f32, read as a double.
  const std::string text = fmt::format("{}", value);
  // Converting the float directly would show its rounding: 0.1f would come out as
  // 0.10000000149011612. By way of the text it is 0.1.
  double out = 0;
  std::from_chars(text.data(), text.data() + text.size(), out);
  return out;
}

void log_skipped_words(std::size_t first, std::size_t end, std::string_view group, std::string_view target) {
  // The end address is not included, so equal bounds log nothing.
  for (std::size_t address = first; address < end; ++address)
    LOG_ERROR(target, "Variable in address {} not updated for {}", address, group);
}

// The lowest byte comes first: 78 56 34 12 in hex gives 0x12345678, whatever the host's byte
// order.
std::uint32_t word_from_bytes(const canopen_client::Word& bytes) noexcept {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8U |
         static_cast<std::uint32_t>(bytes[2]) << 16U | static_cast<std::uint32_t>(bytes[3]) << 24U;
}

std::string variable_name(std::span<const Variable> table, std::uint32_t address) {
  if (address < table.size()) return std::string(table[address].name);
  return fmt::format("Unknown {}", address);
}

std::vector<std::string> refused_names(std::span<const Variable> table, std::span<const std::uint32_t> numbers,
                                       std::uint32_t offset) {
  std::vector<std::string> names;
  names.reserve(numbers.size());
  for (const auto number : numbers) {
    // With offset 100 and a table of 10, number 103 names entry 3, while 99 and 110 are unknown.
    // Testing against the offset first keeps the unsigned subtraction from wrapping.
    if (number >= offset && number - offset < table.size())
      names.emplace_back(table[number - offset].name);
    else
      names.push_back(fmt::format("Unknown {}", number));
  }
  return names;
}

// Only an SDO error counts as the device's refusal; other errors give false.
bool refused_by_device(const canopen_client::ClientError& write_error) noexcept {
  return write_error.is<canopen_client::ClientError::SdoError>();
}

Json json_word(std::uint32_t word, WordType type) {
  switch (type) {
    case WordType::F32: return json_number(std::bit_cast<float>(word));
    case WordType::I32: return static_cast<std::int32_t>(word);
    case WordType::U32:
    case WordType::Bits: return word;
  }
  return word;
}

}  // namespace device_common
