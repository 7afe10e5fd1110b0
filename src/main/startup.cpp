#include "main/startup.hpp"

#include "drivers/bit_rate.hpp"
#include "logging/log.hpp"

namespace peltagui {

std::shared_ptr<logging::LogBuffer> start_logging(std::FILE* out) {
  auto buffer = std::make_shared<logging::LogBuffer>(logging::LogBuffer::default_capacity);
  logging::set_logger(std::make_shared<logging::AppLogger>(buffer, out));
  return buffer;
}

void log_version_line(const logging::BuildInfo& info) { LOG_INFO("peltagui", "{}", logging::version_line(info)); }

}  // namespace peltagui

#include "sim/demo_network.hpp"
#include "tools/can/canopen_generic.hpp"
#include "tools/can/canopen_sniffer.hpp"

namespace peltagui {

std::shared_ptr<const connection::Sources> adapter_sources(bool simulate) {
  auto sources = std::make_shared<connection::Sources>();
  if (simulate) {
    using canopen_client::ClientError;
    // The plain simulated bus, and the same devices behind a simulated USB-CAN adapter, which
    // runs the real USB-CAN driver over a pseudo-terminal.
    sources->simulated = {std::string(simulated_bus), std::string(simulated_usb_can)};
    sources->open_simulated = [](const std::string& name, std::uint32_t bit_rate) -> connection::BusResult {
      const auto digit = drivers::usb_can_digit(bit_rate);
      if (!digit) return tl::unexpected(ClientError{ClientError::InvalidBaudRate{bit_rate}});
      if (name == simulated_usb_can) {
        auto driver = sim::open_demo_usb_can_driver(*digit);
        if (!driver) return tl::unexpected(ClientError{ClientError::CanUsb{std::move(driver.error())}});
        return canopen_client::Bus::create(std::move(*driver));
      }
      return canopen_client::Bus::create(sim::open_demo_driver());
    };
  }
  return sources;
}

generics::ToolPageResult make_tool_page(generics::ToolKind kind, std::shared_ptr<canopen_client::Bus> bus) {
  using generics::ToolKind;
  switch (kind) {
    case ToolKind::Sniffer: return tools::can::make_sniffer_page(std::move(bus));
    case ToolKind::DiagTool: return tools::can::make_diag_tool_page(std::move(bus));
    case ToolKind::EdsReader:
    case ToolKind::Qdr450:
    case ToolKind::QdrRack:
    case ToolKind::Tellurix: break;
  }
  // No page for this tool in this build yet: connecting only proves the adapter.
  return std::unique_ptr<Page>();
}

}  // namespace peltagui
