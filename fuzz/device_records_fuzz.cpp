// What both device families decode from a device's answers: record words into every measure
// group (pins, states, floats), the configuration and factory records with their limits as the
// SDO answers carry them (the byte form of the optional-word maps included), the second family's
// status PDO, the text stream cut from PDOs, and the JSON forms the page and the CLI print.
// The first byte chooses what the rest of the input is.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "canopen_client/convert.hpp"
#include "device_common/records.hpp"
#include "device_common/text_stream.hpp"
#include "logging/log.hpp"
#include "qdr450_canopen/json.hpp"
#include "qdr450_canopen/records.hpp"
#include "tellurix_can/records.hpp"

namespace {

// Drops the "not updated" lines of words beyond a group's end.
struct Silent final : logging::Logger {
  [[nodiscard]] bool enabled(const logging::Record&) const override { return false; }
  void log(const logging::Record&) override {}
};

std::vector<std::uint32_t> words_of(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint32_t> words;
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4)
    words.push_back(static_cast<std::uint32_t>(bytes[i] | (bytes[i + 1] << 8) | (bytes[i + 2] << 16)) |
                    (static_cast<std::uint32_t>(bytes[i + 3]) << 24));
  return words;
}

template <typename Family>
void decode_family(std::span<const std::uint32_t> words, std::span<const std::uint8_t> bytes) {
  using device_common::store_words;
  typename Family::Measures meas;
  typename Family::Control control;
  typename Family::Additional additional;
  typename Family::Inmediate inmediate;
  typename Family::Raw raw;
  store_words(meas, Family::measures_fields, words, "meas", "fuzz");
  store_words(control, Family::control_fields, words, "control", "fuzz");
  store_words(additional, Family::additional_fields, words, "additional", "fuzz");
  store_words(inmediate, Family::inmediate_fields, words, "inmediate", "fuzz");
  store_words(raw, Family::raw_fields, words, "raw", "fuzz");
  (void)Family::measures_json(meas, control, additional, inmediate, raw).dump();

  typename Family::ConfigRecord config;
  typename Family::FactoryRecord factory;
  device_common::store_entries(config, device_common::EntryPart::Value, words, "config", "fuzz");
  device_common::store_entries(factory, device_common::EntryPart::Default, words, "factory", "fuzz");
  // The limits arrive as an SDO upload's bytes: a map of optional words.
  auto limits = canopen_client::from_sdo_bytes<canopen_client::OptionalMap>(
      canopen_client::Bytes(bytes.begin(), bytes.end()));
  if (limits) {
    device_common::store_limits(config, device_common::EntryPart::Minimum, *limits, device_common::AbsentLimit::Clears,
                                "config", "fuzz");
    device_common::store_limits(factory, device_common::EntryPart::Maximum, *limits, device_common::AbsentLimit::Keeps,
                                "factory", "fuzz");
  }
  (void)Family::records_json(config, factory).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct Qdr450 {
  using Measures = qdr450_canopen::Measures;
  using Control = qdr450_canopen::Control;
  using Additional = qdr450_canopen::Additional;
  using Inmediate = qdr450_canopen::Inmediate;
  using Raw = qdr450_canopen::Raw;
  using ConfigRecord = qdr450_canopen::ConfigRecord;
  using FactoryRecord = qdr450_canopen::FactoryRecord;
  static constexpr const auto& measures_fields = qdr450_canopen::measures_fields;
  static constexpr const auto& control_fields = qdr450_canopen::control_fields;
  static constexpr const auto& additional_fields = qdr450_canopen::additional_fields;
  static constexpr const auto& inmediate_fields = qdr450_canopen::inmediate_fields;
  static constexpr const auto& raw_fields = qdr450_canopen::raw_fields;
  static auto measures_json(const Measures& m, const Control& c, const Additional& a, const Inmediate& i, const Raw& r) {
    return qdr450_canopen::measures_json(m, c, a, i, r);
  }
  static auto records_json(const ConfigRecord& c, const FactoryRecord& f) { return qdr450_canopen::records_json(c, f); }
};

struct Tellurix {
  using Measures = tellurix_can::Measures;
  using Control = tellurix_can::Control;
  using Additional = tellurix_can::Additional;
  using Inmediate = tellurix_can::Inmediate;
  using Raw = tellurix_can::Raw;
  using ConfigRecord = tellurix_can::ConfigRecord;
  using FactoryRecord = tellurix_can::FactoryRecord;
  static constexpr const auto& measures_fields = tellurix_can::measures_fields;
  static constexpr const auto& control_fields = tellurix_can::control_fields;
  static constexpr const auto& additional_fields = tellurix_can::additional_fields;
  static constexpr const auto& inmediate_fields = tellurix_can::inmediate_fields;
  static constexpr const auto& raw_fields = tellurix_can::raw_fields;
  static auto measures_json(const Measures& m, const Control& c, const Additional& a, const Inmediate& i, const Raw& r) {
    return tellurix_can::measures_json(m, c, a, i, r);
  }
  static auto records_json(const ConfigRecord& c, const FactoryRecord& f) { return tellurix_can::records_json(c, f); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    logging::set_logger(std::make_shared<Silent>());
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  const auto words = words_of(bytes);
  switch (data[0] % 4) {
    case 0: decode_family<Qdr450>(words, bytes); break;
    case 1: decode_family<Tellurix>(words, bytes); break;
    case 2: {
      // Status PDOs of 8 bytes each, and the refused-variable lists of a record write.
      for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        const auto status = tellurix_can::decode_status(bytes.subspan(i, 8));
        if (!status) __builtin_trap();
        (void)tellurix_can::json_value(*status).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      }
      if (bytes.size() % 8 != 0 && tellurix_can::decode_status(bytes)) __builtin_trap();
      (void)device_common::refused_names(tellurix_can::config_variables, words, tellurix_can::config_refused_offset);
      (void)device_common::refused_names(qdr450_canopen::config_variables, words, 1);
      break;
    }
    default: {
      // Text PDOs: pieces of at most 8 bytes, cut where the input says.
      device_common::TextStream text;
      for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = std::min<std::size_t>(1 + bytes[i] % 8, bytes.size() - i);
        (void)text.append(bytes.subspan(i, n));
        i += n;
      }
      if (text.pending() > bytes.size()) __builtin_trap();
      break;
    }
  }
  return 0;
}
