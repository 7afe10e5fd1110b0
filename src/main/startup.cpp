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
    sources->simulated = {"bus"};
    sources->open_simulated = [](const std::string&, std::uint32_t bit_rate) -> connection::BusResult {
      if (!drivers::find_bit_rate(bit_rate))
        return tl::unexpected(canopen_client::ClientError{canopen_client::ClientError::InvalidBaudRate{bit_rate}});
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
