#include "canopen_client/error.hpp"

#include <cctype>
#include <string_view>
#include <vector>

namespace canopen_client {
namespace {

// A text payload in double quotes, with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20)
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        else
          out += c;
    }
  }
  out += '"';
  return out;
}

struct Printer {
  std::string operator()(const ClientError::CanUsb& e) const { return fmt::format("CanUsb({})", e.error); }
  std::string operator()(const ClientError::Kvaser& e) const { return fmt::format("Kvaser({})", e.error); }
  std::string operator()(const ClientError::Driver& e) const { return fmt::format("Driver({})", e.error); }
  std::string operator()(const ClientError::InvalidConversion& e) const {
    return "InvalidConversion(" + quoted(e.message) + ")";
  }
  std::string operator()(const ClientError::SdoError& e) const {
    return fmt::format("SdoError {{ index: {}, subindex: {}, reason: {} }}", e.index, e.subindex, e.reason);
  }
  std::string operator()(const ClientError::SdoErrorClient& e) const {
    return fmt::format("SdoErrorClient {{ index: {}, subindex: {}, reason: {} }}", e.index, e.subindex, e.reason);
  }
  std::string operator()(const ClientError::LssNodeConfigInvalid& e) const {
    return fmt::format("LssNodeConfigInvalid({}, {})", e.error_code, e.specific_error);
  }
  std::string operator()(const ClientError::SdoTimeout& e) const {
    return fmt::format("SdoTimeout {{ index: {}, subindex: {} }}", e.index, e.subindex);
  }
  std::string operator()(const ClientError::Timeout&) const { return "Timeout"; }
  std::string operator()(const ClientError::InvalidPdo&) const { return "InvalidPdo"; }
  std::string operator()(const ClientError::MissingDriver&) const { return "MissingDriver"; }
  std::string operator()(const ClientError::MissingNodeInformation&) const { return "MissingNodeInformation"; }
  std::string operator()(const ClientError::NodeNotConfigured&) const { return "NodeNotConfigured"; }
  std::string operator()(const ClientError::InvalidBaudRate& e) const {
    return fmt::format("InvalidBaudRate({})", e.bits_per_second);
  }
  std::string operator()(const ClientError::InvalidStructName& e) const {
    return "InvalidStructName(" + quoted(e.name) + ")";
  }
  std::string operator()(const ClientError::LogNotAvailable&) const { return "LogNotAvailable"; }
  std::string operator()(const ClientError::Other& e) const { return "Other(" + quoted(e.message) + ")"; }
  std::string operator()(const ClientError::ChannelError& e) const { return fmt::format("ChannelError({})", e.error); }
  std::string operator()(const ClientError::ChannelTimeoutError& e) const {
    return fmt::format("ChannelTimeoutError({})", e.error);
  }
  std::string operator()(const ClientError::Cancelled&) const { return "Cancelled"; }
  std::string operator()(const ClientError::InvalidNodeId& e) const { return fmt::format("InvalidNodeId({})", e.node_id); }
};

}  // namespace

std::string debug_string(const ClientError& error) { return std::visit(Printer{}, error.value); }

namespace {

// "ValueTooHigh" -> "value too high", "SDOTimeout" -> "SDO timeout": words start at a capital
// after a small letter, or at the last capital of a run followed by a small letter; acronyms stay.
std::string spaced_words(std::string_view name) {
  const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  std::vector<std::string> words;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const bool starts = i == 0 || (upper(name[i]) && (!upper(name[i - 1]) ||
                                                      (i + 1 < name.size() && !upper(name[i + 1]))));
    if (starts) words.emplace_back();
    words.back() += name[i];
  }
  std::string out;
  for (auto& word : words) {
    if (word.size() == 1 || !upper(word[1])) word[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(word[0])));
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

std::string object_text(std::uint16_t index, std::uint8_t subindex) {
  return fmt::format("0x{:04X}:{:02X}", index, subindex);
}

}  // namespace

std::string plain_text(const ClientError& error) {
  using E = ClientError;
  if (const auto* timeout = error.get_if<E::SdoTimeout>())
    return fmt::format("No answer from the device ({})", object_text(timeout->index, timeout->subindex));
  if (error.is<E::Timeout>() || error.is<E::ChannelTimeoutError>()) return "No answer in time";
  const auto refused = [](std::uint16_t index, std::uint8_t subindex, const canopen::AbortCode& reason) {
    return fmt::format("The device refused it: {} (abort 0x{:08X} at {})", spaced_words(reason.name()), reason.code(),
                       object_text(index, subindex));
  };
  if (const auto* abort = error.get_if<E::SdoError>()) return refused(abort->index, abort->subindex, abort->reason);
  if (const auto* abort = error.get_if<E::SdoErrorClient>())
    return refused(abort->index, abort->subindex, abort->reason);
  if (error.is<E::CanUsb>() || error.is<E::Kvaser>() || error.is<E::Driver>() || error.is<E::MissingDriver>())
    return fmt::format("The CAN adapter failed: {}", debug_string(error));
  if (error.is<E::ChannelError>()) return "The connection to the bus is closed";
  if (error.is<E::Cancelled>()) return "Cancelled";
  return debug_string(error);
}

}  // namespace canopen_client
